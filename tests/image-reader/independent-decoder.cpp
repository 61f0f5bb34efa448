/*
 * Runs ImageMagick's convert on a file's first frame, asking for 8-bit RGB PPM on standard output,
 * then checks and parses the text header and returns the samples as a Picture. When convert fails
 * or writes no P6 data, a second run captures its diagnostics for the exception. mean_difference
 * compares two such pictures byte by byte.
 */
#include "independent-decoder.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "test-paths.h"

namespace independent {

namespace {

// ImageMagick's own program, not a wrapper that may stand before it on PATH.
constexpr const char* kConvert = "/usr/bin/convert";

// PPM header fields are separated by whitespace and by '#' comments that run to the end of their
// line. Returns the index of the next field, or s.size().
size_t skip_blanks_and_comments(const std::string& s, size_t i) {
    while (i < s.size() && (std::isspace(static_cast<unsigned char>(s[i])) || s[i] == '#')) {
        if (s[i] == '#') {
            while (i < s.size() && s[i] != '\n') i++;
        } else {
            i++;
        }
    }
    return i;
}

}  // namespace

image_files::Picture magick_picture(const std::string& path) {
    // P6 with a maximum of 255: three bytes a pixel after a short header.
    const std::string command = std::string(kConvert) + " " + kavri_test::shell_quote(path + "[0]") +
                                " -alpha off -colorspace sRGB -depth 8 ppm:- 2>/dev/null";
    std::string out;
    const int status = kavri_test::run_command(command, &out);
    if (status != 0 || out.compare(0, 2, "P6") != 0) {
        std::string message;
        // The first run sent stderr to /dev/null, so this run sends it into the output with 2>&1
        // so the message can be quoted, cut to 300 characters.
        kavri_test::run_command(std::string(kConvert) + " " + kavri_test::shell_quote(path + "[0]") + " null: 2>&1",
                                &message);
        throw std::runtime_error("ImageMagick refused " + path + ": " + message.substr(0, 300));
    }
    size_t i = 2;
    long fields[3] = {0, 0, 0};
    for (long& field : fields) {
        i = skip_blanks_and_comments(out, i);
        size_t used = 0;
        // std::stol skips leading whitespace, and `used` counts the characters it took. For
        // "P6\n48 32\n255\n" the fields become 48, 32 and 255, and i stops on the newline at index
        // 12. The samples then start at 13, and 48 x 32 x 3 = 4608 bytes must follow.
        field = std::stol(out.substr(i, 12), &used);
        i += used;
    }
    i++;  // the one blank before the samples
    image_files::Picture p;
    p.width = int(fields[0]);
    p.height = int(fields[1]);
    const size_t bytes = size_t(p.width) * size_t(p.height) * 3;
    if (fields[2] != 255 || out.size() - i != bytes) {
        throw std::runtime_error("ImageMagick gave an unexpected PPM for " + path);
    }
    p.rgb.assign(out.begin() + long(i), out.end());
    return p;
}

double mean_difference(const image_files::Picture& a, const image_files::Picture& b) {
    if (a.width != b.width || a.height != b.height || a.rgb.size() != b.rgb.size()) {
        return -1;
    }
    double sum = 0;
    for (size_t k = 0; k < a.rgb.size(); k++) {
        sum += std::abs(int(a.rgb[k]) - int(b.rgb[k]));
    }
    // Empty pictures give 0 instead of a division by zero.
    return a.rgb.empty() ? 0 : sum / double(a.rgb.size());
}

}  // namespace independent
