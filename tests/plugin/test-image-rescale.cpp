// The plug-in's image rescaling with the real ffprobe and ffmpeg: temporary names, probing,
// resizing, paths that a shell or ffmpeg's option parser would misread, and missing programs.
// Each case points TMPDIR at a folder of its own, so that what it leaves behind (or not) is
// seen exactly, whatever else runs beside it; the folder goes when the process exits.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <jpeglib.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include "image-files.h"
#include "image-rescale.h"
#include "kavri-plugin.h"
#include "test-images.h"
#include "test-paths.h"

namespace fs = std::filesystem;

namespace {

// ---- helpers ------------------------------------------------------------------------------

struct LogEntry {
    ml_LogLevel level;
    std::string text;
};

std::mutex g_log_mutex;
std::vector<LogEntry> g_log;

void capture_log(ml_LogLevel level, const char* text) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.push_back({level, text});
}

std::vector<LogEntry> take_log() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    std::vector<LogEntry> entries;
    entries.swap(g_log);
    return entries;
}

// Sets an environment variable for one scope and puts back what was there before.
class ScopedEnv {
   public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had_) {
            setenv(name_.c_str(), old_.c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

   private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

// Works in another folder for one scope.
class ScopedCwd {
   public:
    explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() {
        std::error_code ignored;
        fs::current_path(old_, ignored);
    }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

   private:
    fs::path old_;
};

// An RGB gradient PNG of the given size.
void write_png(const std::string& path, int width, int height) {
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            unsigned char* p = &pixels[(static_cast<size_t>(y) * width + x) * 3];
            p[0] = static_cast<unsigned char>(x * 255 / std::max(1, width - 1));
            p[1] = static_cast<unsigned char>(y * 255 / std::max(1, height - 1));
            p[2] = static_cast<unsigned char>((x + y) & 0xFF);
        }
    }
    ASSERT_NE(stbi_write_png(path.c_str(), width, height, 3, pixels.data(), width * 3), 0) << path;
}

struct Decoded {
    bool ok = false;
    bool jpeg_magic = false;
    int width = 0;
    int height = 0;
};

// Decodes a file with stb_image and tells whether it starts like a JPEG.
Decoded decode(const std::string& path) {
    Decoded d;
    std::ifstream in(path, std::ios::binary);
    unsigned char magic[3] = {0, 0, 0};
    in.read(reinterpret_cast<char*>(magic), 3);
    d.jpeg_magic = in.gcount() == 3 && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF;
    int channels = 0;
    unsigned char* pixels = stbi_load(path.c_str(), &d.width, &d.height, &channels, 3);
    d.ok = pixels != nullptr;
    stbi_image_free(pixels);
    return d;
}

// A JPEG whose first frame header declares width x height over the data of a small picture.
std::string jpeg_declaring(std::string jpeg, int width, int height) {
    const size_t sof = jpeg.find("\xFF\xC0");
    jpeg[sof + 5] = char(height >> 8), jpeg[sof + 6] = char(height);
    jpeg[sof + 7] = char(width >> 8), jpeg[sof + 8] = char(width);
    return jpeg;
}

// A PNG that declares width x height over `data_bytes` zero bytes of image data: enough data
// for the reader's checks, which walk the chunks without decoding (nothing can decode it).
std::string png_declaring_with_data(uint32_t width, uint32_t height, size_t data_bytes) {
    auto put32 = [](std::string& s, uint32_t v) {
        for (int i = 0; i < 4; i++) s += char((v >> (24 - 8 * i)) & 0xff);
    };
    auto chunk = [&](const std::string& type, const std::string& data) {
        std::string c;
        put32(c, uint32_t(data.size()));
        uint32_t crc = 0xffffffffu;
        for (unsigned char b : type + data) {
            crc ^= b;
            for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
        c += type + data;
        put32(c, crc ^ 0xffffffffu);
        return c;
    };
    std::string header;
    put32(header, width);
    put32(header, height);
    header += std::string("\x08\x02\0\0\0", 5);  // 8-bit RGB
    return "\x89PNG\r\n\x1a\n" + chunk("IHDR", header) + chunk("IDAT", std::string(data_bytes, '\0')) +
           chunk("IEND", "");
}

// A JPEG of any size, written row by row (a 16384-sided picture is never held whole): red rises
// from left to right, green from top to bottom.
void write_gradient_jpeg(const std::string& path, int width, int height) {
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, file);
    c.image_width = JDIMENSION(width);
    c.image_height = JDIMENSION(height);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 75, TRUE);
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(size_t(width) * 3);
    while (c.next_scanline < c.image_height) {
        const int y = int(c.next_scanline);
        for (int x = 0; x < width; x++) {
            row[size_t(x) * 3] = uint8_t(int64_t{x} * 255 / (width - 1));
            row[size_t(x) * 3 + 1] = uint8_t(int64_t{y} * 255 / (height - 1));
            row[size_t(x) * 3 + 2] = 64;
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    ASSERT_EQ(std::fclose(file), 0) << path;
}

// A program named ffmpeg in `bin` that runs `body` (a shell script) in place of the real one.
void write_fake_ffmpeg(const fs::path& bin, const std::string& body) {
    fs::create_directories(bin);
    std::ofstream(bin / "ffmpeg") << "#!/bin/sh\n" << body << "\n";
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
}

std::string find_program(const std::string& name) {
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (size_t at = 0; at <= path.size();) {
        const size_t end = std::min(path.find(':', at), path.size());
        const fs::path candidate = fs::path(path.substr(at, end - at)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
        at = end + 1;
    }
    return "";
}

std::set<std::string> names_starting(const fs::path& dir, const std::string& prefix) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) {
            names.insert(name);
        }
    }
    return names;
}

std::set<std::string> all_names(const fs::path& dir) { return names_starting(dir, ""); }

bool is_lower_hex(const std::string& s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// True when `path` is temp_directory_path()/prefix + six lowercase hex digits + suffix.
::testing::AssertionResult has_temp_shape(const std::string& path, const std::string& prefix,
                                          const std::string& suffix) {
    const fs::path p(path);
    if (p.parent_path() != fs::temp_directory_path()) {
        return ::testing::AssertionFailure() << path << " is not in " << fs::temp_directory_path();
    }
    const std::string name = p.filename().string();
    if (name.size() != prefix.size() + 6 + suffix.size() ||
        name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(prefix.size() + 6, suffix.size(), suffix) != 0 ||
        !is_lower_hex(name.substr(prefix.size(), 6))) {
        return ::testing::AssertionFailure() << name << " is not " << prefix << "<6 hex>" << suffix;
    }
    return ::testing::AssertionSuccess();
}

int open_descriptor_count() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("unexpected exception type: ") + e.what();
    }
    return "no exception";
}

// Every case gets a scratch folder for its images and a private TMPDIR inside it, and
// listens to the plug-in's log.
class ImageRescale : public ::testing::Test {
   protected:
    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        scratch_ = kavri_test::temp_dir("image-rescale-" + name);
        tmp_ = scratch_ / "tmp";
        fs::create_directories(tmp_);
        tmpdir_ = std::make_unique<ScopedEnv>("TMPDIR", tmp_.string());
        ASSERT_EQ(fs::temp_directory_path(), tmp_);
        take_log();
        ml_log = capture_log;
    }

    void TearDown() override {
        ml_log = nullptr;
        take_log();
        tmpdir_.reset();
    }

    std::string image(const std::string& name, int width, int height) {
        const std::string path = (scratch_ / name).string();
        fs::create_directories(fs::path(path).parent_path());
        write_png(path, width, height);
        return path;
    }

    fs::path scratch_;
    fs::path tmp_;
    std::unique_ptr<ScopedEnv> tmpdir_;
};

// ---- temporary names ----------------------------------------------------------------------

TEST_F(ImageRescale, MakeTempPathHasPrefixSixHexDigitsAndSuffix) {
    const struct {
        std::string prefix, suffix;
    } cases[] = {
        {"image-dims-", ".txt"},
        {"velkan-resized-", ".jpg"},
        {"", ""},
        {"with blank ", ".tar.gz"},
    };
    for (const auto& c : cases) {
        const std::string path = kavri::make_temp_path(c.prefix, c.suffix);
        EXPECT_TRUE(has_temp_shape(path, c.prefix, c.suffix));
        EXPECT_FALSE(fs::exists(path)) << "make_temp_path must not create " << path;
    }
    EXPECT_TRUE(all_names(tmp_).empty());
}

TEST_F(ImageRescale, TwoTempPathsDiffer) {
    EXPECT_NE(kavri::make_temp_path("x-", ".y"), kavri::make_temp_path("x-", ".y"));
}

TEST_F(ImageRescale, CreateTempFileMakesAnEmptyPrivateFile) {
    int fd = -1;
    const std::string path = kavri::create_temp_file("image-dims-", ".txt", &fd);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(has_temp_shape(path, "image-dims-", ".txt"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    // The descriptor writes into that very file.
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    ::close(fd);
    EXPECT_EQ(fs::file_size(path), 3u);
    fs::remove(path);

    // Without a place for the descriptor, it is closed again.
    const int before = open_descriptor_count();
    const std::string other = kavri::create_temp_file("velkan-resized-", ".jpg", nullptr);
    EXPECT_EQ(open_descriptor_count(), before);
    ASSERT_EQ(::stat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    fs::remove(other);
}

TEST_F(ImageRescale, CreateTempFileFailureNamesTheFolder) {
    int fd = -1;
    const std::string message =
        error_of([&] { kavri::create_temp_file("no-such-folder/x-", ".txt", &fd); });
    EXPECT_NE(message.find((tmp_ / "no-such-folder").string()), std::string::npos) << message;
    EXPECT_EQ(fd, -1);
}

TEST_F(ImageRescale, DrawsFromManyThreadsAreValidAndUnique) {
    constexpr int kThreads = 4;
    constexpr int kPaths = 300;
    constexpr int kFiles = 100;
    std::vector<std::vector<std::string>> paths(kThreads), files(kThreads);
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            try {
                for (int i = 0; i < kPaths; ++i) {
                    paths[t].push_back(kavri::make_temp_path("thr-", ".tmp"));
                }
                for (int i = 0; i < kFiles; ++i) {
                    files[t].push_back(kavri::create_temp_file("thr-file-", ".tmp", nullptr));
                }
            } catch (const std::exception& e) {
                errors[t] = e.what();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& e : errors) {
        EXPECT_EQ(e, "");
    }

    // Names only: 1200 draws from 2^24 collide by chance now and then (about 4% of runs have
    // one pair), but a generator read without its lock repeats far more often than that.
    std::set<std::string> distinct_paths;
    for (const auto& list : paths) {
        for (const auto& p : list) {
            EXPECT_TRUE(has_temp_shape(p, "thr-", ".tmp"));
            distinct_paths.insert(p);
        }
    }
    EXPECT_GE(distinct_paths.size(), static_cast<size_t>(kThreads * kPaths - 3));

    // Files: O_EXCL makes every one new.
    std::set<std::string> distinct_files;
    for (const auto& list : files) {
        for (const auto& p : list) {
            EXPECT_TRUE(has_temp_shape(p, "thr-file-", ".tmp"));
            EXPECT_TRUE(fs::is_regular_file(p)) << p;
            distinct_files.insert(p);
        }
    }
    EXPECT_EQ(distinct_files.size(), static_cast<size_t>(kThreads * kFiles));
    EXPECT_EQ(names_starting(tmp_, "thr-file-").size(), static_cast<size_t>(kThreads * kFiles));
    for (const auto& p : distinct_files) {
        fs::remove(p);
    }
    EXPECT_TRUE(all_names(tmp_).empty());
}

// ---- probing ------------------------------------------------------------------------------

TEST_F(ImageRescale, ProbeReadsWidthAndHeight) {
    const struct { int width, height; } cases[] = {{1920, 1080}, {640, 480}, {3, 5}, {1, 1}};
    for (const auto& c : cases) {
        const std::string path =
            image("probe-" + std::to_string(c.width) + "x" + std::to_string(c.height) + ".png",
                  c.width, c.height);
        const auto before = names_starting(tmp_, "image-dims-");
        const kavri::ImageSize size = kavri::probe_image_size(path);
        EXPECT_EQ(size.width, c.width);
        EXPECT_EQ(size.height, c.height);
        EXPECT_EQ(names_starting(tmp_, "image-dims-"), before)
            << "an image-dims- file was left behind";
    }
    EXPECT_TRUE(all_names(tmp_).empty());
    EXPECT_TRUE(take_log().empty()) << "probing alone logs nothing";
}

TEST_F(ImageRescale, ProbeFailuresAreClearErrors) {
    const std::string text_txt = (scratch_ / "notes.txt").string();
    std::ofstream(text_txt) << "hello world\n";
    const std::string empty_png = (scratch_ / "empty.png").string();
    std::ofstream(empty_png).close();
    const struct {
        std::string what, path;
    } cases[] = {
        {"missing file", (scratch_ / "missing.png").string()},
        {"text file", text_txt},
        {"empty .png", empty_png},
        {"folder", scratch_.string()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { kavri::probe_image_size(c.path); }),
                  "ffprobe failed to get image dimensions")
            << c.what;
        EXPECT_TRUE(all_names(tmp_).empty()) << c.what << ": temporary files left behind";
    }
}

// What ffprobe does with text behind a .png name: its image2 reader reports a 0x0 stream and
// exits 0, so probing gives 0x0 without an error; resizing then refuses it before ffmpeg
// starts, cleanly.
TEST_F(ImageRescale, TextNamedPngProbesAsZeroAndFailsToResize) {
    const std::string path = (scratch_ / "text.png").string();
    std::ofstream(path) << "hello world\n";
    const kavri::ImageSize size = kavri::probe_image_size(path);
    EXPECT_EQ(size.width, 0);
    EXPECT_EQ(size.height, 0);
    EXPECT_TRUE(all_names(tmp_).empty());

    const std::string message = error_of([&] { kavri::resize_image(path, 1280); });
    const std::string head = "Cannot decode image " + path + ": ";
    EXPECT_EQ(message.compare(0, head.size(), head), 0) << message;
    EXPECT_TRUE(all_names(tmp_).empty());
}

// What ffmpeg would decode whole (a decompression bomb) or in part (a cut file) is refused
// before it starts, with the pre-processing's own message: the refusal the image gets when
// it goes in unscaled.
TEST_F(ImageRescale, RefusesWhatThePreprocessingRefuses) {
    const std::string bomb = (scratch_ / "bomb.png").string();
    kavri_test::write_png_declaring(bomb, 30000, 30000);
    const std::string cut = (scratch_ / "cut.jpg").string();
    kavri_test::write_cut_jpeg(cut, 96, 64);
    const struct {
        std::string path, message;
    } cases[] = {
        {bomb, "Image " + bomb + " is 30000x30000, larger than 16384 pixels on a side"},
        {cut, "Image file " + cut + " is truncated"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { kavri::resize_image(c.path, 64); }), c.message);
        EXPECT_TRUE(all_names(tmp_).empty()) << c.path;
        EXPECT_TRUE(take_log().empty()) << c.path;
    }
}

// What ffmpeg would decode whole (a decompression bomb), what it cannot take and what the
// pre-processing would refuse as the copy is refused from the file's header and structure,
// naming the host's file, before anything is decoded and with ffmpeg never started: a size
// past the reader's sides, one that the file's whole data cannot fill (deflate codes at most
// 1032 bytes in a byte, sequential Huffman JPEG two bits a block), one past ffmpeg's image
// size check, and a copy over the pre-processing's 40 megapixels. An ffmpeg that only leaves a
// mark stands in for the real one; ffprobe is not needed.
TEST_F(ImageRescale, BombsAreRefusedBeforeFfmpegStarts) {
    const fs::path bin = scratch_ / "bin";
    const fs::path mark = scratch_ / "ffmpeg-ran";
    write_fake_ffmpeg(bin, ": > '" + mark.string() + "'\nexit 1");

    const std::string png = (scratch_ / "bomb.png").string();
    kavri_test::write_png_declaring(png, 16000, 16000);
    const std::string huge = (scratch_ / "huge.png").string();
    kavri_test::write_png_declaring(huge, 20000, 100);
    kavri_test::write_noise_jpeg((scratch_ / "small.jpg").string(), 64, 64);
    const std::string jpeg = (scratch_ / "bomb.jpg").string();
    kavri_test::write_file_bytes(jpeg, jpeg_declaring(kavri_test::read_file_bytes((scratch_ / "small.jpg").string()),
                                                      16000, 12000));
    const std::string cut = (scratch_ / "cut.jpg").string();
    kavri_test::write_cut_jpeg(cut, 96, 64);
    // Sizes whose data the reader's checks accept: a byte of data for every 200 pixels.
    auto declared = [&](const std::string& name, uint32_t width, uint32_t height) {
        const std::string path = (scratch_ / name).string();
        kavri_test::write_file_bytes(path, png_declaring_with_data(width, height, size_t(width) * height / 200));
        return path;
    };
    const std::string strip = declared("strip.png", 16000, 10);
    const std::string flat = declared("flat.png", 16000, 80);  // 200:1, which the pre-processing takes
    const std::string tall = declared("tall.png", 16384, 16129);
    const std::string square = declared("square.png", 16256, 16256);
    const std::string camera = declared("camera.png", 8000, 6000);
    const struct {
        std::string path;
        int32_t max_length;
        std::string head, tail;
    } cases[] = {
        {png, 1280, "Image " + png + " is 16000x16000, more than its ", " bytes of data can hold"},
        {jpeg, 1280, "Image " + jpeg + " is 16000x12000, more than its ", " bytes of data can hold"},
        {huge, 1280, "Image " + huge + " is 20000x100, larger than 16384 pixels on a side", ""},
        {cut, 1280, "Image file " + cut + " is truncated", ""},
        {strip, 448, "Image " + strip + " is 16000x10, an aspect ratio above 200 that the pre-processing refuses",
         ""},
        {flat, 448,
         "Image " + flat + " is 16000x80; its copy at max_length 448 would be 448x2, an aspect ratio above 200 that "
         "the pre-processing refuses",
         ""},
        {tall, 1280, "Image " + tall + " is 16384x16129, larger than ffmpeg can scale", ""},
        {square, 1280, "Image " + square + " is 16256x16256, larger than ffmpeg can scale", ""},
        {camera, 8000,
         "Image " + camera + " is 8000x6000; its copy at max_length 8000 would be 8000x6000, more than 40000000 pixels",
         ""},
        {camera, 7999,
         "Image " + camera + " is 8000x6000; its copy at max_length 7999 would be 7999x5999, more than 40000000 pixels",
         ""},
    };
    ScopedEnv path("PATH", bin.string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " at " + std::to_string(c.max_length));
        const std::string message = error_of([&] { kavri::resize_image(c.path, c.max_length); });
        EXPECT_EQ(message.compare(0, c.head.size(), c.head), 0) << message;
        EXPECT_GE(message.size(), c.head.size() + c.tail.size()) << message;
        EXPECT_EQ(message.compare(message.size() - c.tail.size(), c.tail.size(), c.tail), 0) << message;
        EXPECT_FALSE(fs::exists(mark)) << "ffmpeg started";
        EXPECT_TRUE(all_names(tmp_).empty());
        EXPECT_TRUE(take_log().empty()) << "refused before any resize is logged";
    }
    // The stand-in is what runs for an image that passes, and its failure names the host's file:
    // a 200:1 picture whose copy keeps a shape the pre-processing takes, and an ordinary one.
    const std::string flat_picture = image("flat-picture.png", 16000, 80);
    EXPECT_EQ(error_of([&] { kavri::resize_image(flat_picture, 8000); })
                  .rfind("ffmpeg velkan resize failed for image " + flat_picture, 0),
              0u);
    fs::remove(mark);
    const std::string fine = image("fine.png", 64, 48);
    const std::string head = "ffmpeg velkan resize failed for image " + fine + ", command: ffmpeg ";
    EXPECT_EQ(error_of([&] { kavri::resize_image(fine, 32); }).rfind(head, 0), 0u);
    EXPECT_TRUE(fs::exists(mark));
    EXPECT_TRUE(all_names(tmp_).empty());
}

// Codings that hold a huge flat picture in a few bytes (a 34-byte WebP of one colour, a JPEG
// 2000 codestream of a small picture declaring a larger one) are taken only up to the
// pre-processing's 40 megapixels, though ffmpeg could take their size: the refusal names the
// host's file and why, before anything is decoded and with ffmpeg never started.
TEST_F(ImageRescale, UnboundedCodingsAreRefusedPastTheDefaultCap) {
    const fs::path bin = scratch_ / "bin";
    const fs::path mark = scratch_ / "ffmpeg-ran";
    write_fake_ffmpeg(bin, ": > '" + mark.string() + "'\nexit 1");
    const uint8_t colour[3] = {90, 140, 200};
    std::string codestream;
    for (const image_files::FormatFile& f : image_files::format_files(48, 32)) {
        codestream = f.name == "j2k" ? f.bytes : codestream;
    }
    ASSERT_FALSE(codestream.empty());
    const struct {
        std::string name, bytes, format;
    } cases[] = {
        {"flat.webp", image_files::webp_one_colour(16255, 16255, colour), "WebP"},
        {"patched.j2k", image_files::jpeg2000_declaring(codestream, 16255, 16255), "JPEG 2000"},
    };
    ScopedEnv path("PATH", bin.string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = (scratch_ / c.name).string();
        kavri_test::write_file_bytes(file, c.bytes);
        EXPECT_EQ(error_of([&] { kavri::resize_image(file, 1280); }),
                  "Image " + file + " is 16255x16255, more than 40000000 pixels: its " + c.format +
                      " data does not bound its size");
        EXPECT_FALSE(fs::exists(mark)) << "ffmpeg started";
        EXPECT_TRUE(all_names(tmp_).empty());
        EXPECT_TRUE(take_log().empty());
    }
}

// ffmpeg's end of the pipe as it can go wrong: a program that exits without reading (the host
// must get EPIPE, not SIGPIPE, which would end this test's process), one that stops reading
// part way and still exits 0, and one that takes every byte and writes nothing (the
// pre-processing would then report the empty copy under its own temporary name). Each is a
// failure that names the host's file and leaves no copy; none hangs.
TEST_F(ImageRescale, FfmpegThatFailsTheCopyIsAnErrorNamingTheHostsFile) {
    const std::string big = image("big.png", 1024, 1024);  // 3 MiB of pixels, more than a socket holds
    const struct {
        const char* what;
        std::string script, head;
    } cases[] = {
        {"exits at once", "exit 1", "ffmpeg velkan resize failed for image " + big + ", command: ffmpeg "},
        {"reads a little, exits 0", "/usr/bin/head -c 1000 > /dev/null\nexit 0",
         "ffmpeg velkan resize failed for image " + big + ", command: ffmpeg "},
        {"reads everything, writes nothing", "/bin/cat > /dev/null\nexit 0",
         "ffmpeg velkan resize wrote nothing for image " + big},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path bin = scratch_ / ("bin-" + std::to_string(&c - cases));
        write_fake_ffmpeg(bin, c.script);
        ScopedEnv path("PATH", bin.string());
        const std::string message = error_of([&] { kavri::resize_image(big, 512); });
        EXPECT_EQ(message.rfind(c.head, 0), 0u) << message;
        EXPECT_TRUE(all_names(tmp_).empty());
        take_log();
    }
}

// Cut GIFs, which ffmpeg used to turn into an empty copy that the pre-processing then reported
// under the plug-in's temporary name: wherever the cut, the reader refuses it by the host's file
// name before ffmpeg starts, and no copy is left.
TEST_F(ImageRescale, CutGifIsRefusedByTheHostsFileName) {
    const std::string gif = image_files::gif_bytes(image_files::blocks(64, 64));
    const struct {
        std::string name;
        size_t size;
        std::string message;  // after the host's path
    } cases[] = {
        {"cut-in-header.gif", 10, "Image file PATH is truncated"},
        {"cut-in-palette.gif", 400, "Image file PATH is truncated"},
        {"cut-in-data.gif", gif.size() * 6 / 10, "Image file PATH is truncated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (scratch_ / c.name).string();
        kavri_test::write_file_bytes(path, gif.substr(0, c.size));
        std::string expected = c.message;
        expected.replace(expected.find("PATH"), 4, path);
        EXPECT_EQ(error_of([&] { kavri::resize_image(path, 640); }), expected);
        EXPECT_TRUE(all_names(tmp_).empty());
    }
}

// ---- resizing -----------------------------------------------------------------------------

// A camera's photo is far past what the pre-processing decodes in memory: it is decoded at a
// quarter of its size (2000 wide, the least still at least 1280) and ffmpeg scales that. A
// wrapper that notes its arguments stands in front of the real ffmpeg.
TEST_F(ImageRescale, CameraSizedPhotoIsScaled) {
    const int width = 8000, height = 6000;
    std::vector<unsigned char> pixels(size_t(width) * height * 3);
    for (size_t i = 0; i < pixels.size(); i++) {
        pixels[i] = static_cast<unsigned char>((i / 3 % width) * 255 / width);
    }
    const std::string photo = (scratch_ / "photo.jpg").string();
    ASSERT_NE(stbi_write_jpg(photo.c_str(), width, height, 3, pixels.data(), 90), 0);
    const std::string ffmpeg = find_program("ffmpeg");
    ASSERT_FALSE(ffmpeg.empty());
    const fs::path args = scratch_ / "ffmpeg-args";
    write_fake_ffmpeg(scratch_ / "bin", "echo \"$*\" > '" + args.string() + "'\nexec '" + ffmpeg + "' \"$@\"");
    std::optional<kavri::RescaledCopy> out;
    {
        ScopedEnv path("PATH", (scratch_ / "bin").string());
        out = kavri::resize_image(photo, 1280);
    }
    const Decoded d = decode(out->path());
    EXPECT_TRUE(d.ok && d.jpeg_magic);
    EXPECT_EQ(d.width, 1280);
    EXPECT_EQ(d.height, 960);
    const std::string given = kavri_test::read_file_bytes(args.string());
    EXPECT_NE(given.find("-video_size 2000x1500 -i pipe:0 -vf scale=1280:-1 -frames:v 1 "), std::string::npos)
        << given;
    const auto log = take_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text, "Resizing image from 8000x6000 to 1280x960 (max_length: 1280)");
}

// A photo of the largest sides the reader takes, which ffmpeg refused to decode by itself: the
// reader gives it at an eighth (2048 a side) and ffmpeg scales that, the picture the right way
// round (red rises to the right, green downwards).
TEST_F(ImageRescale, LargestSidedPhotoIsScaled) {
    const std::string photo = (scratch_ / "largest.jpg").string();
    write_gradient_jpeg(photo, 16384, 16384);
    const kavri::RescaledCopy out = kavri::resize_image(photo, 1280);
    int w = 0, h = 0, channels = 0;
    unsigned char* shown = stbi_load(out.path().c_str(), &w, &h, &channels, 3);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 1280);
    auto at = [&](int x, int y, int channel) { return int(shown[(size_t(y) * w + x) * 3 + channel]); };
    EXPECT_LT(at(20, 640, 0), 40);
    EXPECT_GT(at(1260, 640, 0), 215);
    EXPECT_LT(at(640, 20, 1), 40);
    EXPECT_GT(at(640, 1260, 1), 215);
    stbi_image_free(shown);
    const auto log = take_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text, "Resizing image from 16384x16384 to 1280x1280 (max_length: 1280)");
    EXPECT_TRUE(all_names(tmp_).empty());
}

// The copy shows the picture as the reader turns it by its EXIF orientation, in each format
// that carries one (JPEG's APP1, PNG's eXIf, TIFF's tag): a white quarter of the stored
// picture lands where each orientation puts it, and the width compared with max_length is
// the turned one.
TEST_F(ImageRescale, TurnsByTheExifOrientation) {
    const int width = 64, height = 32;
    image_files::Picture stored{width, height, std::vector<uint8_t>(size_t(width) * height * 3, 0)};
    for (int y = 0; y < height / 2; y++) {
        std::fill_n(stored.rgb.begin() + size_t(y) * width * 3, width / 2 * 3, 255);  // the top-left quarter
    }
    const std::string stored_jpeg = image_files::jpeg_bytes(stored);
    for (int orientation = 1; orientation <= 8; orientation++) {
        const std::pair<std::string, std::string> files[] = {
            {".jpg", image_files::with_exif_orientation(stored_jpeg, orientation)},
            {".png", image_files::png_with_exif_orientation(stored, orientation)},
            {".tiff", image_files::tiff_with_orientation(stored, orientation)},
        };
        for (const auto& [extension, bytes] : files) {
            SCOPED_TRACE(extension + " " + std::to_string(orientation));
            const std::string path = (scratch_ / ("o" + std::to_string(orientation) + extension)).string();
            kavri_test::write_file_bytes(path, bytes);
            const bool turned = orientation >= 5;
            // Where the white quarter's centre (16, 8) goes, and the black quarter's (48, 24).
            auto place = [&](int x, int y) {
                switch (orientation) {
                    case 2: return std::pair(width - 1 - x, y);
                    case 3: return std::pair(width - 1 - x, height - 1 - y);
                    case 4: return std::pair(x, height - 1 - y);
                    case 5: return std::pair(y, x);
                    case 6: return std::pair(height - 1 - y, x);
                    case 7: return std::pair(height - 1 - y, width - 1 - x);
                    case 8: return std::pair(y, width - 1 - x);
                    default: return std::pair(x, y);
                }
            };
            const kavri::RescaledCopy out = kavri::resize_image(path, 1280);
            int w = 0, h = 0, channels = 0;
            unsigned char* shown = stbi_load(out.path().c_str(), &w, &h, &channels, 3);
            ASSERT_NE(shown, nullptr);
            EXPECT_EQ(w, turned ? height : width);
            EXPECT_EQ(h, turned ? width : height);
            const auto [wx, wy] = place(16, 8);
            const auto [bx, by] = place(48, 24);
            EXPECT_GT(shown[(size_t(wy) * w + wx) * 3], 200) << "white at " << wx << "," << wy;
            EXPECT_LT(shown[(size_t(by) * w + bx) * 3], 50) << "black at " << bx << "," << by;
            stbi_image_free(shown);

            take_log();
            const kavri::RescaledCopy scaled = kavri::resize_image(path, 16);
            EXPECT_EQ(decode(scaled.path()).width, 16);
            const auto log = take_log();
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].text, turned ? "Resizing image from 32x64 to 16x32 (max_length: 16)"
                                          : "Resizing image from 64x32 to 16x8 (max_length: 16)");
        }
    }
    EXPECT_TRUE(all_names(tmp_).empty());
}

TEST_F(ImageRescale, WideImageIsScaledToMaxLength) {
    const std::string input = image("wide.png", 1920, 1080);
    const kavri::RescaledCopy out = kavri::resize_image(input, 1280);

    EXPECT_EQ(out.path(), "/proc/self/fd/" + std::to_string(out.fd()));
    const Decoded d = decode(out.path());
    EXPECT_TRUE(d.ok) << stbi_failure_reason();
    EXPECT_TRUE(d.jpeg_magic);
    EXPECT_EQ(d.width, 1280);
    EXPECT_EQ(d.height, 720);
    // ffmpeg wrote into the file made for it, which keeps its mode and has no name left.
    struct stat st {};
    ASSERT_EQ(::fstat(out.fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 0u);

    const auto log = take_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].level, ML_LOG_LEVEL_INFO);
    EXPECT_EQ(log[0].text, "Resizing image from 1920x1080 to 1280x720 (max_length: 1280)");

    EXPECT_TRUE(all_names(tmp_).empty());
}

TEST_F(ImageRescale, ScaledSizesAndTheirLogLines) {
    const struct {
        int width, height;
        int32_t max_length;
        const char* log;
    } cases[] = {
        {1000, 750, 333, "Resizing image from 1000x750 to 333x249 (max_length: 333)"},
        {641, 480, 640, "Resizing image from 641x480 to 640x479 (max_length: 640)"},
        {400, 1200, 100, "Resizing image from 400x1200 to 100x300 (max_length: 100)"},
    };
    for (const auto& c : cases) {
        const std::string input =
            image("scaled-" + std::to_string(c.max_length) + ".png", c.width, c.height);
        const kavri::RescaledCopy out = kavri::resize_image(input, c.max_length);
        const Decoded d = decode(out.path());
        EXPECT_TRUE(d.ok && d.jpeg_magic) << c.log;
        EXPECT_EQ(d.width, c.max_length) << c.log;
        // The log truncates; ffmpeg's -1 rounds. They agree to within one row.
        const int logged_height = static_cast<int>(int64_t{c.max_length} * c.height / c.width);
        EXPECT_LE(std::abs(d.height - logged_height), 1) << c.log;
        const auto log = take_log();
        ASSERT_EQ(log.size(), 1u) << c.log;
        EXPECT_EQ(log[0].text, c.log);
    }
    EXPECT_TRUE(all_names(tmp_).empty());
}

TEST_F(ImageRescale, ImageNoWiderThanMaxLengthIsOnlyReencoded) {
    const struct {
        int width, height;
        int32_t max_length;
        const char* log;
    } cases[] = {
        {1280, 720, 1280, "Image width 1280 <= max_length 1280, no resize needed"},
        {640, 480, 1280, "Image width 640 <= max_length 1280, no resize needed"},
    };
    for (const auto& c : cases) {
        const std::string input =
            image("small-" + std::to_string(c.width) + ".png", c.width, c.height);
        const kavri::RescaledCopy out = kavri::resize_image(input, c.max_length);
        EXPECT_NE(out.path(), input);
        const Decoded d = decode(out.path());
        EXPECT_TRUE(d.ok) << c.log;
        EXPECT_TRUE(d.jpeg_magic) << c.log << ": re-encoded as JPEG";
        EXPECT_EQ(d.width, c.width);
        EXPECT_EQ(d.height, c.height);
        const auto log = take_log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].level, ML_LOG_LEVEL_INFO);
        EXPECT_EQ(log[0].text, c.log);
        EXPECT_TRUE(fs::exists(input)) << "the input stays";
    }
    EXPECT_TRUE(all_names(tmp_).empty());
}

TEST_F(ImageRescale, ResizeWorksWhileTheHostListensToNothing) {
    ml_log = nullptr;
    const kavri::RescaledCopy out = kavri::resize_image(image("quiet.png", 320, 200), 160);
    const Decoded d = decode(out.path());
    EXPECT_EQ(d.width, 160);
    EXPECT_EQ(d.height, 100);
}

TEST_F(ImageRescale, FailedResizeLeavesNoTemporaryFile) {
    const std::string garbage = (scratch_ / "garbage.jpg").string();
    std::ofstream(garbage) << "\xFF\xD8\xFF not really a JPEG";
    const struct {
        std::string what, path;
    } cases[] = {
        {"missing input", (scratch_ / "missing.png").string()},
        {"garbage behind a JPEG signature", garbage},
        {"text behind a .png name",
         [&] {
             const std::string p = (scratch_ / "words.png").string();
             std::ofstream(p) << "words";
             return p;
         }()},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(kavri::resize_image(c.path, 1280), std::runtime_error) << c.what;
        EXPECT_TRUE(names_starting(tmp_, "velkan-resized-").empty()) << c.what;
        EXPECT_TRUE(all_names(tmp_).empty()) << c.what;
    }
    EXPECT_EQ(error_of([&] { kavri::resize_image(cases[0].path, 1280); }),
              "Cannot open image file " + cases[0].path + ": No such file or directory");
}

// ---- hostile paths ------------------------------------------------------------------------

// Names that a shell would run, that ffmpeg's option parser would take as options, and that
// its protocol lookup would take as a protocol: each is only a file, and nothing gets run.
TEST_F(ImageRescale, HostilePathsAreOnlyFileNames) {
    const fs::path marker = scratch_ / "PWNED";
    const std::string marker_b = (scratch_ / "PWNED-backtick").string();
    const std::vector<std::string> names = {
        "-v.png",
        "-y",
        "data:image.png",
        "subfile:x.png",
        "a;b|c&d \"q\" 'single' $HOME.png",
        "-i \"q\" ;x:y $(touch " + marker.string() + ") `touch " + marker_b + "`.png",
    };
    ScopedCwd cwd(scratch_);
    for (const std::string& name : names) {
        if (fs::path(name).has_parent_path()) {
            fs::create_directories(fs::path(name).parent_path());
        }
        write_png(name, 320, 240);
        // Relative (where a leading '-' or "proto:" would matter) and absolute.
        for (const std::string& path : {name, (scratch_ / name).string()}) {
            const bool relative = path == name;
            if (relative) {
                const kavri::ImageSize size = kavri::probe_image_size(path);
                EXPECT_EQ(size.width, 320) << path;
                EXPECT_EQ(size.height, 240) << path;
            }

            const kavri::RescaledCopy out = kavri::resize_image(path, 160);
            const Decoded d = decode(out.path());
            EXPECT_TRUE(d.ok && d.jpeg_magic) << path;
            EXPECT_EQ(d.width, 160) << path;
            EXPECT_EQ(d.height, 120) << path;

            if (relative) {  // the re-encode-only command too
                const kavri::RescaledCopy same = kavri::resize_image(path, 320);
                EXPECT_EQ(decode(same.path()).width, 320) << path;
            }
            take_log();
            EXPECT_TRUE(all_names(tmp_).empty()) << path;
        }
    }
    EXPECT_FALSE(fs::exists(marker)) << "a shell ran the name";
    EXPECT_FALSE(fs::exists(marker_b)) << "a shell ran the name";
}

// ---- missing programs ---------------------------------------------------------------------

TEST_F(ImageRescale, MissingProgramsAreClearErrorsAndLeaveNothing) {
    const std::string input = image("present.png", 64, 48);
    const fs::path empty_bin = scratch_ / "empty-bin";
    fs::create_directories(empty_bin);
    {
        ScopedEnv path("PATH", empty_bin.string());
        EXPECT_EQ(error_of([&] { kavri::probe_image_size(input); }),
                  "ffprobe failed to get image dimensions");
        EXPECT_TRUE(all_names(tmp_).empty());
        const std::string head = "ffmpeg velkan resize failed for image " + input + ", command: ffmpeg ";
        EXPECT_EQ(error_of([&] { kavri::resize_image(input, 32); }).rfind(head, 0), 0u);
        EXPECT_TRUE(all_names(tmp_).empty());
        const auto log = take_log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].text, "Resizing image from 64x48 to 32x24 (max_length: 32)");
    }
    // And with PATH back, the same image goes through.
    const kavri::RescaledCopy out = kavri::resize_image(input, 32);
    EXPECT_EQ(decode(out.path()).width, 32);
}


// ---- a host that dies ---------------------------------------------------------------------

// A host killed while ffmpeg writes the copy (kill -9, the OOM killer) leaves nothing in the
// temporary folder: the copy lost its name before ffmpeg started. An ffmpeg that kills its
// parent stands in; the host is a child process of this test.
TEST_F(ImageRescale, HostKilledDuringTheCopyLeavesNothing) {
    const std::string input = image("killed.png", 640, 480);
    write_fake_ffmpeg(scratch_ / "killer", "/bin/cat > /dev/null\necho partial\nkill -9 $PPID\nsleep 5");
    const pid_t host = ::fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        ::setenv("PATH", (scratch_ / "killer").c_str(), 1);
        try {
            kavri::resize_image(input, 320);
        } catch (...) {
        }
        ::_exit(3);  // not killed: the fake did not run as planned
    }
    int status = 0;
    ASSERT_EQ(::waitpid(host, &status, 0), host);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_TRUE(all_names(tmp_).empty());
}

}  // namespace
