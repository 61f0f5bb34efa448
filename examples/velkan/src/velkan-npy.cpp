/*
 * Reads and writes NumPy .npy files of uint16 values. read_npy_header checks the magic and version
 * and reads the 2- or 4-byte header length. It then parses the dictionary text with HeaderParser,
 * which walks a string with a cursor, and records where the data begins. read_npy_u16 checks the
 * dtype and order and compares the bytes left against the shape's byte count. It then rewinds to
 * the stream start so that xtensor parses the whole file again, and cross-checks the shape.
 * write_npy_u16 writes to a hidden temporary file beside the target, checks the size on disk, and
 * renames it over the target. A guard object deletes the temporary file when any step throws.
 */
#include "velkan-npy.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

#include <xtensor/xnpy.hpp>

namespace velkan {

namespace {

// The magic is six bytes. sizeof would count the terminating NUL, so its length is kept
// separately.
constexpr char kMagic[] = "\x93NUMPY";
constexpr size_t kMagicLength = 6;
// Real headers are a few hundred bytes; anything far larger is not a file of ours.
constexpr uint32_t kMaxHeaderLength = 1u << 16;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// b[n-1] is the most significant byte. For example, bytes {0x76, 0x00} with n 2 give 118.
uint32_t little_endian(const unsigned char* b, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = (v << 8) | b[i];
    return v;
}

// The header dictionary, a Python literal such as
// {'descr': '<u2', 'fortran_order': False, 'shape': (4, 2, 8), }
class HeaderParser {
   public:
    // Only a reference is kept, so the text must outlive the parser.
    explicit HeaderParser(const std::string& text) : s_(text) {}

    // Each of the three keys must appear exactly once. A repeat falls into the last branch and
    // fails. A trailing comma before '}' is accepted because the loop skips space and then sees
    // '}'.
    void parse(NpyHeader& h) {
        bool seen_descr = false, seen_order = false, seen_shape = false;
        expect('{');
        while (true) {
            skip_space();
            if (peek() == '}') break;
            const std::string key = quoted();
            expect(':');
            if (key == "descr" && !seen_descr) {
                skip_space();
                // A structured dtype is written as a list, so its value does not start with a
                // quote.
                if (peek() != '\'' && peek() != '"') fail("structured dtypes are not supported");
                h.descr = quoted();
                seen_descr = true;
            } else if (key == "fortran_order" && !seen_order) {
                h.fortran_order = boolean();
                seen_order = true;
            } else if (key == "shape" && !seen_shape) {
                h.shape = tuple();
                seen_shape = true;
            } else {
                fail("unexpected header key '" + key + "'");
            }
            skip_space();
            if (peek() == ',') {
                i_++;
            } else if (peek() != '}') {
                fail("malformed header");
            }
        }
        // Consumes '}'. After it only the whitespace padding of the header may follow, such as
        // spaces and a final newline.
        i_++;
        skip_space();
        if (i_ != s_.size()) fail("malformed header");
        if (!seen_descr || !seen_order || !seen_shape) fail("header lacks 'descr', 'fortran_order' or 'shape'");
    }

   private:
    // Returns '\0' past the end, so every check fails there instead of reading out of range.
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

    void skip_space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) i_++;
    }

    void expect(char c) {
        skip_space();
        if (peek() != c) fail("malformed header");
        i_++;
    }

    // There is no escape handling: the value ends at the next quote of the same kind.
    std::string quoted() {
        skip_space();
        const char q = peek();
        if (q != '\'' && q != '"') fail("malformed header");
        const size_t end = s_.find(q, i_ + 1);
        if (end == std::string::npos) fail("malformed header");
        std::string v = s_.substr(i_ + 1, end - i_ - 1);
        i_ = end + 1;
        return v;
    }

    bool boolean() {
        skip_space();
        for (const char* word : {"True", "False"}) {
            const size_t n = std::strlen(word);
            if (s_.compare(i_, n, word) == 0) {
                i_ += n;
                return word[0] == 'T';
            }
        }
        fail("malformed 'fortran_order' value");
    }

    // "()" gives zero dimensions and "(4,)" gives one.
    std::vector<size_t> tuple() {
        std::vector<size_t> dims;
        expect('(');
        while (true) {
            skip_space();
            if (peek() == ')') break;
            if (!std::isdigit(static_cast<unsigned char>(peek()))) fail("malformed 'shape' value");
            size_t v = 0;
            while (std::isdigit(static_cast<unsigned char>(peek()))) {
                const size_t digit = static_cast<size_t>(s_[i_++] - '0');
                // The check v > (max - digit) / 10 ensures that v * 10 + digit stays within
                // size_t.
                if (v > (std::numeric_limits<size_t>::max() - digit) / 10) fail("'shape' value out of range");
                v = v * 10 + digit;
            }
            dims.push_back(v);
            skip_space();
            if (peek() == ',') {
                i_++;
            } else if (peek() != ')') {
                fail("malformed 'shape' value");
            }
        }
        i_++;
        return dims;
    }

    const std::string& s_;
    size_t i_ = 0;
};

// Element count of `shape` times `element_size`, or a failure when it overflows.
size_t byte_count(const std::vector<size_t>& shape, size_t element_size) {
    // A zero dimension skips the division and gives 0 bytes. For example, shape {4, 2, 8} with
    // 2-byte elements gives 128.
    size_t n = element_size;
    for (size_t d : shape) {
        if (d != 0 && n > std::numeric_limits<size_t>::max() / d) fail("array size out of range");
        n *= d;
    }
    return n;
}

// Bytes from the stream's position to its end, or -1 when the stream cannot seek.
std::streamoff bytes_left(std::istream& in) {
    const std::streampos here = in.tellg();
    // When the stream cannot tell or seek, the error flags are cleared and -1 tells the caller to
    // skip its size check.
    if (here < 0 || !in.seekg(0, std::ios::end)) {
        in.clear();
        return -1;
    }
    const std::streamoff left = in.tellg() - here;
    in.seekg(here);
    return left;
}

}  // namespace

NpyHeader read_npy_header(std::istream& in) {
    // Eight bytes are read: the six magic bytes, then the major and minor version.
    unsigned char lead[kMagicLength + 2];
    if (!in.read(reinterpret_cast<char*>(lead), sizeof(lead)) || std::memcmp(lead, kMagic, kMagicLength) != 0) {
        fail("not a NumPy .npy file");
    }
    NpyHeader h;
    h.major = lead[kMagicLength];
    h.minor = lead[kMagicLength + 1];
    int length_bytes = 0;
    // Version 1.0 stores the header length in 2 bytes and version 2.0 in 4 bytes; any other
    // version is rejected.
    if (h.major == 1 && h.minor == 0) {
        length_bytes = 2;
    } else if (h.major == 2 && h.minor == 0) {
        length_bytes = 4;
    } else {
        fail("unsupported .npy version " + std::to_string(h.major) + "." + std::to_string(h.minor));
    }
    unsigned char len_bytes[4] = {};
    if (!in.read(reinterpret_cast<char*>(len_bytes), length_bytes)) fail("truncated .npy header");
    const uint32_t length = little_endian(len_bytes, length_bytes);
    // The length is capped before the string is allocated.
    if (length > kMaxHeaderLength) fail(".npy header of " + std::to_string(length) + " bytes is too long");
    std::string text(length, '\0');
    if (!in.read(text.data(), length)) fail("truncated .npy header");
    HeaderParser(text).parse(h);
    // For example, version 1.0 with a 118-byte header gives 6 + 2 + 2 + 118 = 128.
    h.data_offset = kMagicLength + 2 + length_bytes + length;
    return h;
}

void check_npy_u16(const NpyHeader& header) {
    if (header.descr != "<u2") fail("dtype '" + header.descr + "', expected '<u2' (little-endian uint16)");
    if (header.fortran_order) fail("Fortran-ordered arrays are not supported");
}

xt::xarray<uint16_t> read_npy_u16(std::istream& in, const NpyHeader& header) {
    check_npy_u16(header);
    const size_t data_bytes = byte_count(header.shape, sizeof(uint16_t));

    // Clears flags left by earlier reads, such as eof, so that seekg can work. The offset is
    // correct only when the header was read from the stream start.
    in.clear();
    in.seekg(static_cast<std::streamoff>(header.data_offset));
    const std::streamoff left = bytes_left(in);
    // Truncation is caught before xtensor allocates. On an unseekable stream, the !in check after
    // loading catches it instead.
    if (left >= 0 && static_cast<uint64_t>(left) < data_bytes) {
        fail("file is truncated: " + std::to_string(left) + " of " + std::to_string(data_bytes) + " data bytes");
    }
    // Rewinds to 0 because xtensor parses the header itself.
    in.seekg(0);
    xt::xarray<uint16_t> values = xt::load_npy<uint16_t>(in);
    if (!in) fail("file is truncated: fewer than " + std::to_string(data_bytes) + " data bytes");
    if (std::vector<size_t>(values.shape().begin(), values.shape().end()) != header.shape) {
        fail("malformed header");
    }
    return values;
}

void write_npy_u16(const std::string& path, const xt::xarray<uint16_t>& values) {
    namespace fs = std::filesystem;
    const fs::path target(path);
    // The temporary file is created in the target's folder so the rename does not cross
    // filesystems.
    const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    // A hidden name ending in six X's, which mkstemp replaces as it creates the file exclusively.
    std::string name = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        fail("cannot create a temporary file in " + dir.string() + ": " + std::strerror(errno));
    }
    // Gives the file mode 0644 in place of mkstemp's owner-only mode. The descriptor is closed
    // next and the file is reopened by name.
    fchmod(fd, 0644);
    close(fd);
    // Removes the temporary file unless it became the target.
    struct Temporary {
        std::string path;
        bool kept = false;
        // Runs during unwinding from any fail below, which removes the partial file.
        ~Temporary() {
            if (!kept) std::remove(path.c_str());
        }
    } temporary{name};

    // Reset so the later message reports only errno set by the write steps.
    errno = 0;
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    if (!out) {
        fail("cannot open " + name + " for writing");
    }
    xt::detail::dump_npy_stream(out, values);
    out.flush();
    // Bytes written after the flush, compared with the size on disk after close to catch a short
    // write.
    const std::streamoff written = out.tellp();
    out.close();
    std::error_code ec;
    const uintmax_t on_disk = fs::file_size(name, ec);
    if (out.fail() || written < 0 || ec || on_disk != static_cast<uintmax_t>(written)) {
        fail("cannot write " + path + ": " + (errno != 0 ? std::strerror(errno) : "short write"));
    }
    // The rename replaces any existing target. If it fails, the guard removes the temporary file.
    fs::rename(name, target, ec);
    if (ec) {
        fail("cannot rename " + name + " to " + path + ": " + ec.message());
    }
    temporary.kept = true;
}

}  // namespace velkan
