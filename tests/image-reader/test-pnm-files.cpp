// Portable maps of every kind, maximum and PAM tuple type, written at test time by netpbm's own
// tools and ImageMagick and held against ImageMagick's reading of them; samples at the edges
// of their maxima checked by hand; headers the reader does not read refused by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "image-files.h"
#include "image-reader.h"
#include "independent-decoder.h"
#include "reader-checks.h"
#include "test-paths.h"

namespace {

using image_files::Picture;
using reader_checks::read_error;
using reader_checks::read_picture;

// Red across, green down, blue their product: most 8-bit values, so that every maximum keeps
// many samples apart.
Picture ramps(int width, int height) {
    Picture p{width, height, {}};
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            p.rgb.push_back(uint8_t(x * 255 / (width - 1)));
            p.rgb.push_back(uint8_t(y * 255 / (height - 1)));
            p.rgb.push_back(uint8_t((x * y * 7) % 256));
        }
    }
    return p;
}

std::string ppm_of(const Picture& p) {
    return "P6\n" + std::to_string(p.width) + " " + std::to_string(p.height) + "\n255\n" +
           std::string(p.rgb.begin(), p.rgb.end());
}

// Runs a pipeline of netpbm's tools or ImageMagick in `dir` (their chatter on standard error
// dropped); true when it succeeded.
bool run_in(const std::string& dir, const std::string& command) {
    return kavri_test::run_command("cd " + kavri_test::shell_quote(dir) + " && (" + command + ") 2>/dev/null") == 0;
}

// The file without its TUPLTYPE line.
std::string without_tuple_type(const std::string& pam) {
    const size_t line = pam.find("TUPLTYPE ");
    return line == std::string::npos ? pam : pam.substr(0, line) + pam.substr(pam.find('\n', line) + 1);
}

struct Written {
    std::string name;     // the file, in the test's folder
    std::string command;  // writes it from src.ppm, grey.pgm, alpha.pam, bw.pam or inverted.pgm
    std::string header;   // what its header must begin with, so that the writer made what is meant
    int tolerance = 0;    // ImageMagick 6 truncates value x 255 / maximum where the reader rounds
};

// Exact where value x 255 / maximum is whole, and for 65535 from 8-bit values (each times 257).
int tolerance_of(int max) { return 255 % max == 0 || max == 65535 ? 0 : 1; }

std::vector<Written> written_files() {
    std::vector<Written> files;
    for (int max : {1, 4, 15, 255, 1000, 4095, 65535}) {
        const std::string m = std::to_string(max);
        const int tolerance = tolerance_of(max);
        for (bool plain : {false, true}) {
            const std::string depth = "/usr/bin/pnmdepth " + std::string(plain ? "-plain " : "") + m;
            const std::string kind = plain ? "text" : "binary";
            files.push_back({"grey-" + kind + "-" + m + ".pgm", depth + " grey.pgm", plain ? "P2\n" : "P5\n",
                             tolerance});
            files.push_back({"colour-" + kind + "-" + m + ".ppm", depth + " src.ppm", plain ? "P3\n" : "P6\n",
                             tolerance});
        }
        files.push_back({"grey-" + m + ".pam", "/usr/bin/pamdepth " + m + " grey.pgm | /usr/bin/pamtopam",
                         "P7\nWIDTH 64\nHEIGHT 32\nDEPTH 1\nMAXVAL " + m + "\nTUPLTYPE GRAYSCALE\n", tolerance});
        files.push_back({"rgb-" + m + ".pam", "/usr/bin/pamdepth " + m + " src.ppm | /usr/bin/pamtopam",
                         "P7\nWIDTH 64\nHEIGHT 32\nDEPTH 3\nMAXVAL " + m + "\nTUPLTYPE RGB\n", tolerance});
        files.push_back({"grey-alpha-" + m + ".pam",
                         "/usr/bin/pamstack -tupletype=GRAYSCALE_ALPHA grey.pgm alpha.pam | /usr/bin/pamdepth " + m,
                         "P7\nWIDTH 64\nHEIGHT 32\nDEPTH 2\nMAXVAL " + m + "\nTUPLTYPE GRAYSCALE_ALPHA\n", tolerance});
        files.push_back({"rgb-alpha-" + m + ".pam",
                         "/usr/bin/pamstack -tupletype=RGB_ALPHA src.ppm alpha.pam | /usr/bin/pamdepth " + m,
                         "P7\nWIDTH 64\nHEIGHT 32\nDEPTH 4\nMAXVAL " + m + "\nTUPLTYPE RGB_ALPHA\n", tolerance});
    }
    const std::vector<Written> others = {
        {"bitmap-binary.pbm", "/usr/bin/pamtopnm bw.pam", "P4\n"},
        {"bitmap-text.pbm", "/usr/bin/pamtopnm -plain bw.pam", "P1\n"},
        {"bitmap.pam", "cat bw.pam", "P7\nWIDTH 64\nHEIGHT 32\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\n"},
        {"bitmap-alpha.pam", "/usr/bin/pamstack -tupletype=BLACKANDWHITE_ALPHA bw.pam inverted.pgm",
         "P7\nWIDTH 64\nHEIGHT 32\nDEPTH 2\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE_ALPHA\n"},
        {"grey-binary-1-inverted.pgm", "cat inverted.pgm", "P5\n64 32\n1\n"},
        {"magick-depth-4.ppm", "/usr/bin/convert src.ppm -depth 4 ppm:-", "P6\n64 32\n15\n"},
        {"magick-depth-12.pgm", "/usr/bin/convert grey.pgm -depth 12 pgm:-", "P5\n64 32\n4095\n", 1},
        {"magick-alpha.pam", "/usr/bin/convert src.ppm -alpha set -channel A -fx 'u.b' +channel pam:-",
         "P7\nWIDTH 64\nHEIGHT 32\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\n"},
        {"magick-grey-alpha.pam",
         "/usr/bin/convert src.ppm -colorspace Gray -alpha set -channel A -fx 'u.b' +channel pam:-",
         "P7\nWIDTH 64\nHEIGHT 32\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\n"},
    };
    files.insert(files.end(), others.begin(), others.end());
    return files;
}

// Every file as ImageMagick shows it, alpha dropped: exactly, or a step off where ImageMagick
// truncates a fraction the reader rounds.
TEST(PnmFiles, ShowWhatImageMagickShows) {
    const std::string dir = kavri_test::temp_dir("pnm-files");
    image_files::write_file(dir + "/src.ppm", ppm_of(ramps(64, 32)));
    ASSERT_TRUE(run_in(dir, "/usr/bin/ppmtopgm src.ppm > grey.pgm && /usr/bin/pamchannel -infile=src.ppm 2 > alpha.pam"
                            " && /usr/bin/pamthreshold grey.pgm > bw.pam && /usr/bin/pnminvert bw.pam > inverted.pgm"));
    for (const Written& w : written_files()) {
        SCOPED_TRACE(w.name);
        const std::string path = dir + "/" + w.name;
        ASSERT_TRUE(run_in(dir, w.command + " > " + kavri_test::shell_quote(w.name)));
        const std::string bytes = image_files::read_file(path);
        ASSERT_EQ(bytes.compare(0, w.header.size(), w.header), 0) << bytes.substr(0, 80);
        const Picture expected = independent::magick_picture(path);
        const Picture decoded = read_picture(path);
        EXPECT_GE(image_files::max_difference(decoded, expected), 0);
        EXPECT_LE(image_files::max_difference(decoded, expected), w.tolerance);
        // The same samples without a tuple type, which ImageMagick reads only with one.
        if (bytes.find("TUPLTYPE") != std::string::npos) {
            SCOPED_TRACE("without its tuple type");
            image_files::write_file(path + ".untyped", without_tuple_type(bytes));
            const Picture untyped = read_picture(path + ".untyped");
            EXPECT_GE(image_files::max_difference(untyped, expected), 0);
            EXPECT_LE(image_files::max_difference(untyped, expected), w.tolerance);
        }
    }
}

// One row of grey samples as text (P2) and binary (P5), each shown as round(value x 255 /
// maximum) worked out here; a maximum of 65535 shows the high byte, and a value above the
// maximum shows as the maximum.
TEST(PnmFiles, SamplesAreScaledByTheirMaximum) {
    const std::string dir = kavri_test::temp_dir("pnm-samples");
    const struct {
        unsigned max;
        std::vector<unsigned> values;
        std::vector<uint8_t> shown;
    } cases[] = {
        {1, {0, 1, 2}, {0, 255, 255}},
        {4, {0, 1, 2, 3, 4, 9}, {0, 64, 128, 191, 255, 255}},
        {15, {0, 1, 7, 8, 14, 15, 16}, {0, 17, 119, 136, 238, 255, 255}},
        {255, {0, 1, 127, 254, 255}, {0, 1, 127, 254, 255}},
        {1000, {0, 1, 2, 500, 998, 999, 1000, 1001, 65535}, {0, 0, 1, 128, 254, 255, 255, 255, 255}},
        {4095, {0, 8, 9, 2047, 2048, 4094, 4095}, {0, 0, 1, 127, 128, 255, 255}},
        {65535, {0, 255, 256, 0x12FF, 0xFEFF, 0xFF00, 65535}, {0, 0, 1, 0x12, 0xFE, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        const std::string head = " " + std::to_string(c.values.size()) + " 1\n" + std::to_string(c.max) + "\n";
        std::string text = "P2" + head, binary = "P5" + head;
        for (unsigned v : c.values) {
            text += std::to_string(v) + (v % 2 ? "\t" : " \r\n");
            if (c.max > 255) {
                binary += char(v >> 8);
            }
            binary += char(v & 0xFF);
        }
        std::vector<uint8_t> expected;
        for (uint8_t s : c.shown) {
            expected.insert(expected.end(), {s, s, s});
        }
        for (const auto& [name, bytes] : {std::pair{"text", text}, std::pair{"binary", binary}}) {
            SCOPED_TRACE(std::string(name) + " of maximum " + std::to_string(c.max));
            const std::string path = dir + "/" + name + "-" + std::to_string(c.max) + ".pgm";
            image_files::write_file(path, bytes);
            EXPECT_EQ(read_picture(path).rgb, expected);
        }
    }
    // Text numbers of any length, past any value a sample can hold.
    image_files::write_file(dir + "/long.pgm", "P2 3 1 1000 0000000000000000000500 99999999999999999999 7\n");
    EXPECT_EQ(read_picture(dir + "/long.pgm").rgb, (std::vector<uint8_t>{128, 128, 128, 255, 255, 255, 2, 2, 2}));
    // Comments among text samples, which the format keeps to its header but writers put there
    // and other readers skip, are skipped too.
    image_files::write_file(dir + "/comment.pgm", "P2\n3 1\n255\n1 # a comment\n 25# another\n7\n");
    EXPECT_EQ(read_picture(dir + "/comment.pgm").rgb, (std::vector<uint8_t>{1, 1, 1, 25, 25, 25, 7, 7, 7}));
    // A bitmap's 1 is black, in any of its three kinds; a PAM's is white.
    const std::vector<uint8_t> black_white = {0, 0, 0, 255, 255, 255};
    const struct {
        std::string name, bytes;
    } bitmaps[] = {
        {"text.pbm", "P1\n2 1\n10"},  // digits need no blank between them, nor after the last
        {"column.pbm", "P1 1 2 1 0\n"},
        {"binary.pbm", "P4\n2 1\n\x80"},
        {"bitmap.pam",
         "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n" + std::string("\0\1", 2)},
    };
    for (const auto& b : bitmaps) {
        SCOPED_TRACE(b.name);
        image_files::write_file(dir + "/" + b.name, b.bytes);
        EXPECT_EQ(read_picture(dir + "/" + b.name).rgb, black_white);
    }
}

// PAM headers whose samples the reader cannot place, and text data that is not numbers and
// blanks, are refused by name; text data whose numbers run out (or may have been cut, at the
// file's end) as truncated.
TEST(PnmFiles, RefusesWhatItDoesNotRead) {
    const std::string dir = kavri_test::temp_dir("pnm-refused");
    const std::string not_numbers = "PNM text data with a character other than digits and blanks, at sample ";
    auto pam = [](const std::string& depth, const std::string& tuple_type, size_t samples) {
        return "P7\nWIDTH 2\nHEIGHT 1\nDEPTH " + depth + "\nMAXVAL 255\n" +
               (tuple_type.empty() ? "" : "TUPLTYPE " + tuple_type + "\n") + "ENDHDR\n" + std::string(samples, 'x');
    };
    const struct {
        std::string name, bytes, message;
    } cases[] = {
        {"cmyk.pam", pam("4", "CMYK", 8), "PAM of tuple type CMYK is not read"},
        {"two-lines.pam", pam("3", "RGB\nTUPLTYPE EXTRA", 6), "PAM of tuple type RGB EXTRA is not read"},
        {"rgb-4.pam", pam("4", "RGB", 8), "PAM of tuple type RGB with depth 4 is not read"},
        {"grey-alpha-1.pam", pam("1", "GRAYSCALE_ALPHA", 2),
         "PAM of tuple type GRAYSCALE_ALPHA with depth 1 is not read"},
        {"bitmap-3.pam", pam("3", "BLACKANDWHITE", 6), "PAM of tuple type BLACKANDWHITE with depth 3 is not read"},
        {"depth-5.pam", pam("5", "", 10), "PAM of depth 5 is not read"},
        {"letter.ppm", "P3\n1 1\n255\n1 2x 3\n", not_numbers + "2"},
        {"sign.pgm", "P2\n2 1\n255\n1 -2\n", not_numbers + "2"},
        {"letter.pbm", "P1\n3 1\n0 1 x\n", not_numbers + "3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        image_files::write_file(dir + "/" + c.name, c.bytes);
        EXPECT_EQ(read_error(dir + "/" + c.name), "Cannot decode image " + dir + "/" + c.name + ": " + c.message);
    }
    const struct {
        std::string name, bytes;
    } cut[] = {
        {"cut-number.pgm", "P2\n2 1\n255\n1 25"},        // "25" may be the start of "250"
        {"few-numbers.pgm", "P2\n2 2\n255\n1000 1\n"},  // characters enough for four samples, two numbers
        {"few-digits.pbm", "P1\n2 2\n1 1 1 \n"},
        {"few-numbers.ppm", "P3\n1 1\n65535\n1 2        \n"},
    };
    for (const auto& c : cut) {
        SCOPED_TRACE(c.name);
        image_files::write_file(dir + "/" + c.name, c.bytes);
        EXPECT_EQ(read_error(dir + "/" + c.name), "Image file " + dir + "/" + c.name + " is truncated");
    }
}

}  // namespace
