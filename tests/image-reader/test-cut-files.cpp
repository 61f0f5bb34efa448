// A cut file never hangs the reader nor comes back as another picture: every cut of every
// format ends in an error that names the file or in the whole picture. Each read runs in a
// child process under an alarm, so that a decoder that loops fails the test instead of
// stalling it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

#include "gif-bmp-files.h"
#include "image-files.h"
#include "image-reader.h"
#include "psd-files.h"
#include "test-paths.h"

namespace {

using image_files::FormatFile;
using image_files::Picture;

// A read of a few kilobytes takes milliseconds, also under the sanitizers; a read that has
// not ended after this long never will.
constexpr unsigned kHangSeconds = 20;

struct Outcome {
    enum Kind { picture, error, hang, crash } kind = crash;
    std::string message;  // the error, or what ended the child
    Picture decoded;
};

void write_all(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n <= 0) {
            _exit(3);
        }
        p += n, size -= size_t(n);
    }
}

// One read's result as the child writes it: 'P', the sides and the pixels, or 'E' and the
// message, after the record's length.
std::string record_of(const std::string& path) {
    std::string record;
    try {
        const kavri_image::Rgb8Image image = kavri_image::read_image(path);
        record = "P";
        record.append(reinterpret_cast<const char*>(&image.size), sizeof image.size);
        record.append(image.pixels.begin(), image.pixels.end());
    } catch (const std::exception& e) {
        record = std::string("E") + e.what();
    }
    const uint64_t length = record.size();
    return std::string(reinterpret_cast<const char*>(&length), sizeof length) + record;
}

Outcome outcome_of(const std::string& record) {
    if (record[0] == 'E') {
        return {Outcome::error, record.substr(1), {}};
    }
    kavri_image::ImageSize size;
    std::memcpy(&size, record.data() + 1, sizeof size);
    Outcome o{Outcome::picture, "", {size.width, size.height, {}}};
    o.decoded.rgb.assign(record.begin() + 1 + sizeof size, record.end());
    return o;
}

// The reader's results for `paths`, read one after another in a child process, each under an
// alarm of its own. A read that hangs or crashes ends its child; the next child goes on from
// the path after it.
std::vector<Outcome> read_in_children(const std::vector<std::string>& paths) {
    std::vector<Outcome> outcomes;
    while (outcomes.size() < paths.size()) {
        int fds[2];
        if (::pipe(fds) != 0) {
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            for (size_t i = outcomes.size(); i < paths.size(); i++) {
                ::alarm(kHangSeconds);
                const std::string record = record_of(paths[i]);
                ::alarm(0);
                write_all(fds[1], record.data(), record.size());
            }
            _exit(0);
        }
        ::close(fds[1]);
        std::string in;
        char buffer[65536];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
            if (n > 0) {
                in.append(buffer, size_t(n));
            } else if (errno != EINTR) {
                break;
            }
        }
        ::close(fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        uint64_t length = 0;
        for (size_t at = 0; in.size() - at >= sizeof length; at += sizeof length + length) {
            std::memcpy(&length, in.data() + at, sizeof length);
            if (in.size() - at - sizeof length < length) {
                break;
            }
            outcomes.push_back(outcome_of(in.substr(at + sizeof length, length)));
        }
        if (outcomes.size() < paths.size() && (WIFSIGNALED(status) || WIFEXITED(status))) {
            const bool hang = WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM;
            const std::string end = WIFSIGNALED(status) ? std::string("signal ") + strsignal(WTERMSIG(status))
                                                        : "exit status " + std::to_string(WEXITSTATUS(status));
            outcomes.push_back({hang ? Outcome::hang : Outcome::crash, end, {}});
        }
    }
    return outcomes;
}

Outcome read_in_child(const std::string& path) { return read_in_children({path}).front(); }

// Where a file of `size` bytes is cut: inside the first headers, every tenth, and by its last
// few bytes.
std::vector<size_t> cut_points(size_t size) {
    std::set<size_t> points = {1, 4, 8, 13, 18, 26, 40, 64, 100, 200};
    for (size_t tenth = 1; tenth <= 9; tenth++) {
        points.insert(size * tenth / 10);
    }
    for (size_t last = 1; last <= 3; last++) {
        points.insert(size - last);
    }
    std::vector<size_t> below;
    for (size_t p : points) {
        if (p > 0 && p < size) {
            below.push_back(p);
        }
    }
    return below;
}

std::vector<FormatFile> every_file(int width, int height) {
    std::vector<FormatFile> files = image_files::format_files(width, height);
    for (FormatFile& f : image_files::run_length_files(width, height)) {
        files.push_back(std::move(f));
    }
    for (FormatFile& f : psd_files::psd_kinds(width, height)) {
        files.push_back(std::move(f));
    }
    return files;
}

// The formats whose data the reader walks itself before stb or OpenCV decode it: cut
// anywhere past their headers (128 bytes at most here), they are refused as cut short.
bool walked(const std::string& name) {
    for (const char* prefix : {"gif", "psd", "pic", "tga", "hdr", "sun-raster", "bmp-rle8"}) {
        if (name.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// Where a walked file's picture is whole: a GIF's first image needs nothing after its data, and
// run-length BMP rows that reach the last pixel need neither the last line's end nor the end
// of the bitmap (two codes of two bytes each). A cut there or later reads.
size_t picture_end(const FormatFile& f) {
    if (f.name.rfind("gif", 0) == 0) {
        return gif_bmp_files::gif_first_image_end(f.bytes);
    }
    return f.name == "bmp-rle8" ? f.bytes.size() - 4 : f.bytes.size();
}

TEST(CutFiles, EndInAnErrorOrTheWholePicture) {
    const std::string dir = kavri_test::temp_dir("image-reader-cuts");
    for (const FormatFile& f : every_file(48, 32)) {
        SCOPED_TRACE(f.name);
        const std::string whole_path = dir + "/" + f.name + f.extension;
        image_files::write_file(whole_path, f.bytes);
        const Outcome whole = read_in_child(whole_path);
        ASSERT_EQ(whole.kind, Outcome::picture) << whole.message;
        const int difference = image_files::max_difference(whole.decoded, f.expected);
        EXPECT_GE(difference, 0);
        EXPECT_LE(difference, f.tolerance);
        std::vector<std::string> paths;
        const std::vector<size_t> sizes = cut_points(f.bytes.size());
        for (size_t size : sizes) {
            paths.push_back(dir + "/" + f.name + "-" + std::to_string(size) + f.extension);
            image_files::write_file(paths.back(), f.bytes.substr(0, size));
        }
        const std::vector<Outcome> cuts = read_in_children(paths);
        for (size_t k = 0; k < sizes.size(); k++) {
            SCOPED_TRACE("cut to " + std::to_string(sizes[k]) + " of " + std::to_string(f.bytes.size()) + " bytes");
            const Outcome& cut = cuts[k];
            const bool past_header = walked(f.name) && sizes[k] >= 128 && sizes[k] < picture_end(f);
            if (sizes[k] >= picture_end(f)) {
                EXPECT_EQ(cut.kind, Outcome::picture) << cut.message;
            }
            switch (cut.kind) {
                case Outcome::picture:
                    EXPECT_FALSE(past_header) << "a picture from a cut file";
                    EXPECT_TRUE(cut.decoded == whole.decoded) << "another picture";
                    break;
                case Outcome::error:
                    EXPECT_NE(cut.message.find(paths[k]), std::string::npos) << cut.message;
                    if (past_header) {
                        EXPECT_EQ(cut.message, "Image file " + paths[k] + " is truncated");
                    }
                    break;
                case Outcome::hang: ADD_FAILURE() << "no end after " << kHangSeconds << " s"; break;
                case Outcome::crash: ADD_FAILURE() << "the read ended by " << cut.message; break;
            }
        }
    }
}

// ---- data the decoders cannot follow ------------------------------------------------------

void put_be16(std::string& b, size_t at, uint32_t v) {
    b[at] = char(v >> 8);
    b[at + 1] = char(v);
}

// The first run-length row of an HDR file: its four-byte mark (2, 2, the width) and then the
// first channel's counts.
size_t hdr_first_row(const std::string& hdr) { return hdr.find('\n', hdr.find("-Y ")) + 1; }

// Whole files whose runs stb would follow forever or past a row's end, or whose blocks it
// does not know: refused by name before any decoder runs, in bounded time.
TEST(CutFiles, NamesRunsTheDecodersCannotFollow) {
    const std::string dir = kavri_test::temp_dir("image-reader-bad-runs");
    const std::vector<FormatFile> files = every_file(48, 32);
    auto bytes_of = [&](const std::string& name) {
        for (const FormatFile& f : files) {
            if (f.name == name) {
                return f.bytes;
            }
        }
        throw std::runtime_error("no fixture " + name);
    };
    const std::string hdr = bytes_of("hdr");
    const size_t row = hdr_first_row(hdr);
    std::string empty_run = hdr, long_run = hdr, wide_mark = hdr, last_empty = hdr;
    empty_run[row + 4] = 0;                    // a count of no pixels: stb loops on it
    long_run[row + 4] = char(128 + 127);       // a run of 127 in a row of 48
    put_be16(wide_mark, row + 2, 64);          // the mark says 64 pixels
    // The last row's last channel: a count of 0 in place of its final run, the file cut after it.
    last_empty.resize(last_empty.size() - 1);
    last_empty[last_empty.size() - 1] = 0;

    std::string psd_long = bytes_of("psd-rle");
    // The last plane's last row: its final run made longer than the pixels left.
    const size_t psd_last_run = psd_long.size() - 2;
    psd_long[psd_last_run] = char(257 - 120);

    std::string pic = bytes_of("pic-rle");
    const size_t pic_row = 104 + 8;
    pic[pic_row] = char(128 + 60);  // a mixed run of 61 in a row of 48

    std::string gif = bytes_of("gif");
    gif.insert(13 + 768, "\x07");  // a block no GIF has
    std::string gif_empty = bytes_of("gif").substr(0, 13 + 768) + ";";

    const struct {
        std::string name, bytes, message;
    } cases[] = {
        {"empty-run.hdr", empty_run, "HDR row 1 holds a run of no pixels"},
        {"last-empty-run.hdr", last_empty, "HDR row 32 holds a run of no pixels"},
        {"long-run.hdr", long_run, "HDR row 1 holds a run past its end"},
        {"wide-mark.hdr", wide_mark, "HDR row 1 is marked 64 pixels wide, not 48"},
        {"long-run.psd", psd_long, "PSD with a run past the end of plane 3"},
        {"long-run.pic", pic, "PIC with a run past the end of row 1"},
        {"unknown-block.gif", gif, "GIF with an unknown block at byte 781"},
        {"no-image.gif", gif_empty, "GIF without an image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        image_files::write_file(path, c.bytes);
        const Outcome o = read_in_child(path);
        EXPECT_EQ(o.kind, Outcome::error) << o.message;
        EXPECT_EQ(o.message, "Cannot decode image " + path + ": " + c.message);
    }
}

}  // namespace
