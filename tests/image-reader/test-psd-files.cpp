// PSD in every mode and depth the reader takes is the picture ImageMagick shows; RGB files
// that stb_image read before are the pictures it read; other modes and depths are refused by
// name, and cut planes as truncated.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <stb_image.h>

#include "image-files.h"
#include "independent-decoder.h"
#include "psd-files.h"
#include "reader-checks.h"
#include "test-paths.h"

namespace {

using image_files::Picture;
using namespace reader_checks;

// The pictures ImageMagick writes PSDs of: the blocks with a ramp in the right half (many
// colours, runs and literals), and the blocks alone (few enough colours for a table).
std::string varied_png(const std::string& dir) {
    Picture p = image_files::blocks(48, 32);
    for (int y = 0; y < p.height; y++) {
        for (int x = 24; x < p.width; x++) p.rgb[(size_t(y) * p.width + x) * 3 + 1] = uint8_t(x * 5 + y * 7);
    }
    const std::string path = dir + "/varied.png";
    image_files::write_file(path, image_files::opencv_bytes(p, ".png"));
    return path;
}

std::string blocks_png(const std::string& dir) {
    const std::string path = dir + "/blocks.png";
    image_files::write_file(path, image_files::opencv_bytes(image_files::blocks(48, 32), ".png"));
    return path;
}

// stb_image's picture of a file, as the reader gave it for PSD before it decoded PSD itself.
Picture stb_picture(const std::string& path) {
    const std::string bytes = image_files::read_file(path);
    int width = 0, height = 0, channels = 0;
    std::unique_ptr<unsigned char, void (*)(void*)> rgb(
        stbi_load_from_memory(reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()), &width, &height,
                              &channels, 3),
        stbi_image_free);
    if (!rgb) {
        throw std::runtime_error("stb_image refused " + path + ": " + stbi_failure_reason());
    }
    return {width, height, std::vector<uint8_t>(rgb.get(), rgb.get() + size_t(width) * height * 3)};
}

// Alpha opaque in the left half and clear in the right, which shows the colours as they are;
// or a ramp from clear at the top, whose white matte is undone.
const std::string kAlphaHalves = "-alpha set -channel A -fx 'i<24' +channel";
const std::string kAlphaRamp = "-alpha set -channel A -fx 'j/h' +channel";
// 16-bit samples whose low bytes vary.
const std::string kSixteenBits = "-depth 16 -evaluate Multiply 0.93";

TEST(PsdFiles, EveryModeAndDepthIsThePictureImageMagickShows) {
    const std::string dir = kavri_test::temp_dir("psd-magick");
    const std::string varied = varied_png(dir), blocks = blocks_png(dir);
    const struct {
        std::string name, options;
        unsigned mode, depth, compression, channels;
        bool from_blocks = false;
    } cases[] = {
        {"rgb8-rle", "-type TrueColor -depth 8", 3, 8, 1, 3},
        {"rgb8-raw", "-type TrueColor -depth 8 -compress None", 3, 8, 0, 3},
        {"rgb16-rle", "-type TrueColor " + kSixteenBits, 3, 16, 1, 3},
        {"rgb16-raw", "-type TrueColor -compress None " + kSixteenBits, 3, 16, 0, 3},
        {"rgba8-rle", kAlphaHalves + " -depth 8", 3, 8, 1, 4},
        {"rgba16-rle", kAlphaHalves + " " + kSixteenBits, 3, 16, 1, 4},
        {"grey8-rle", "-colorspace Gray -depth 8", 1, 8, 1, 1},
        {"grey8-raw", "-colorspace Gray -depth 8 -compress None", 1, 8, 0, 1},
        {"grey16-rle", "-colorspace Gray " + kSixteenBits, 1, 16, 1, 1},
        {"grey16-raw", "-colorspace Gray -compress None " + kSixteenBits, 1, 16, 0, 1},
        {"grey-alpha-rle", "-colorspace Gray " + kAlphaRamp + " -depth 8", 1, 8, 1, 2},
        {"cmyk8-rle", "-colorspace CMYK -depth 8", 4, 8, 1, 4},
        {"cmyk8-raw", "-colorspace CMYK -depth 8 -compress None", 4, 8, 0, 4},
        {"cmyk16-rle", "-colorspace CMYK " + kSixteenBits, 4, 16, 1, 4},
        {"cmyk-alpha-rle", "-colorspace CMYK " + kAlphaRamp + " -depth 8", 4, 8, 1, 5},
        // ImageMagick 6 refuses the one-channel indexed files it writes: held against the
        // picture the table was made from, whose colours it keeps.
        {"indexed-rle", "-type Palette", 2, 8, 1, 1, true},
        {"indexed-raw", "-type Palette -compress None", 2, 8, 0, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.options);
        const std::string path = dir + "/" + c.name + ".psd";
        psd_files::magick_convert(c.from_blocks ? blocks : varied, c.options, path);
        const psd_files::Header h = psd_files::header_of(image_files::read_file(path));
        ASSERT_EQ(h.mode, c.mode);
        ASSERT_EQ(h.depth, c.depth);
        ASSERT_EQ(h.compression, c.compression);
        ASSERT_EQ(h.channels, c.channels);
        const Picture shown = independent::magick_picture(c.from_blocks ? blocks : path);
        const double difference = independent::mean_difference(read_picture(path), shown);
        EXPECT_GE(difference, 0);
        EXPECT_LE(difference, 1.0);
    }
}

// Hand-built files of each kind hold a known picture, and ImageMagick shows it too (but for
// the one-channel indexed file, which it refuses).
TEST(PsdFiles, BuiltKindsAreThePicturesTheyHold) {
    const std::string dir = kavri_test::temp_dir("psd-kinds");
    for (const image_files::FormatFile& f : psd_files::psd_kinds(48, 32)) {
        SCOPED_TRACE(f.name);
        const std::string path = dir + "/" + f.name + f.extension;
        image_files::write_file(path, f.bytes);
        const Picture decoded = read_picture(path);
        EXPECT_EQ(image_files::max_difference(decoded, f.expected), 0);
        if (psd_files::header_of(f.bytes).mode != 2) {
            const double difference = independent::mean_difference(decoded, independent::magick_picture(path));
            EXPECT_GE(difference, 0);
            EXPECT_LE(difference, 1.0);
        }
    }
}

// RGB files stb_image read right stay as it read them, the undone white matte of partly
// transparent pixels included; 16-bit run-length files, which it read wrongly, are what it
// makes of the same picture stored raw.
TEST(PsdFiles, RgbFilesAreWhatStbReadBefore) {
    const std::string dir = kavri_test::temp_dir("psd-stb");
    const std::string varied = varied_png(dir);
    const struct {
        std::string name, options, raw_options;
    } cases[] = {
        {"rgb8-rle", "-type TrueColor -depth 8", ""},
        {"rgb8-raw", "-type TrueColor -depth 8 -compress None", ""},
        {"rgba8-rle", kAlphaRamp + " -depth 8", ""},
        {"rgba8-raw", kAlphaRamp + " -depth 8 -compress None", ""},
        {"rgb16-raw", "-type TrueColor -compress None " + kSixteenBits, ""},
        {"rgba16-raw", kAlphaRamp + " -compress None " + kSixteenBits, ""},
        {"rgb16-rle", "-type TrueColor " + kSixteenBits, "-type TrueColor -compress None " + kSixteenBits},
        {"rgba16-rle", kAlphaRamp + " " + kSixteenBits, kAlphaRamp + " -compress None " + kSixteenBits},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.options);
        const std::string path = dir + "/" + c.name + ".psd", raw = dir + "/" + c.name + "-raw.psd";
        psd_files::magick_convert(varied, c.options, path);
        psd_files::magick_convert(varied, c.raw_options.empty() ? c.options : c.raw_options, raw);
        ASSERT_EQ(psd_files::header_of(image_files::read_file(raw)).mode, 3u);
        EXPECT_EQ(image_files::max_difference(read_picture(path), stb_picture(raw)), 0);
    }
}

std::vector<uint16_t> flat(uint16_t value) { return std::vector<uint16_t>(16 * 16, value); }

TEST(PsdFiles, ModesDepthsAndCompressionsNotReadAreRefusedByName) {
    const std::string dir = kavri_test::temp_dir("psd-refused");
    auto built = [](unsigned mode, unsigned depth, unsigned channels, unsigned compression = 0) {
        psd_files::PsdFile s = psd_files::psd_file(16, 16, mode, depth, compression,
                                                   std::vector<std::vector<uint16_t>>(channels, flat(9)));
        s.colour_data = mode == 2 ? std::string(768, '\0') : "";
        return psd_files::psd_bytes(s);
    };
    std::string version2 = built(3, 8, 3);
    version2[5] = 2;
    std::string short_table = built(2, 8, 1);
    short_table.erase(30, 384);
    put_be32(short_table, 26, 384);
    const struct {
        std::string name, bytes, message;
    } cases[] = {
        {"bitmap", built(0, 1, 1), "PSD in bitmap mode is not read"},
        {"multichannel", built(7, 8, 2), "PSD in multichannel mode is not read"},
        {"duotone", built(8, 8, 1), "PSD in duotone mode is not read"},
        {"lab", built(9, 8, 3), "PSD in Lab mode is not read"},
        {"mode-5", built(5, 8, 3), "PSD in mode 5 is not read"},
        {"rgb32", built(3, 32, 3), "PSD in RGB mode with 32-bit samples is not read"},
        {"grey1", built(1, 1, 1), "PSD in grey mode with 1-bit samples is not read"},
        {"indexed16", built(2, 16, 1), "PSD in indexed mode with 16-bit samples is not read"},
        {"rgb-two-channels", built(3, 8, 2), "PSD in RGB mode with 2 channels is not read"},
        {"cmyk-three-channels", built(4, 8, 3), "PSD in CMYK mode with 3 channels is not read"},
        {"version-2", version2, "PSD of version 2 is not read"},
        {"zip", built(3, 8, 3, 2), "PSD with ZIP compression is not read"},
        {"compression-7", built(3, 8, 3, 7), "PSD with compression 7 is not read"},
        {"short-table", short_table, "PSD in indexed mode with a colour table of 384 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name + ".psd";
        image_files::write_file(path, c.bytes);
        EXPECT_EQ(read_error(path), "Cannot decode image " + path + ": " + c.message);
    }
    const std::string bilevel = dir + "/bilevel.psd";
    psd_files::magick_convert(varied_png(dir), "-type Bilevel -depth 1", bilevel);
    EXPECT_EQ(read_error(bilevel), "Cannot decode image " + bilevel + ": PSD in bitmap mode is not read");
}

// Every plane read must be whole: the alpha plane of RGBA (its matte is undone), and the
// second byte of every 16-bit sample.
TEST(PsdFiles, CutPlanesAreRefusedAsTruncated) {
    const std::string dir = kavri_test::temp_dir("psd-cut");
    const Picture p = image_files::blocks(16, 16);
    std::vector<std::vector<uint16_t>> rgba8, rgb16;
    for (int c = 0; c < 3; c++) {
        rgba8.push_back(psd_files::plane_of(p, c, 8));
        rgb16.push_back(psd_files::plane_of(p, c, 16));
    }
    rgba8.push_back(flat(128));
    auto without_last = [](std::string bytes, size_t n) { return bytes.substr(0, bytes.size() - n); };
    const std::string rgba8_raw = psd_files::psd_bytes(psd_files::psd_file(16, 16, 3, 8, 0, rgba8));
    const std::string rgba8_rle = psd_files::psd_bytes(psd_files::psd_file(16, 16, 3, 8, 1, rgba8));
    const std::string rgb16_raw = psd_files::psd_bytes(psd_files::psd_file(16, 16, 3, 16, 0, rgb16));
    const std::string rgb16_rle = psd_files::psd_bytes(psd_files::psd_file(16, 16, 3, 16, 1, rgb16));
    // Byte counts for rows of more channels than the file holds.
    std::string counts_past_end = psd_files::psd_bytes(psd_files::psd_file(16, 16, 3, 8, 1, {rgba8[0]}));
    counts_past_end[13] = 3;
    const struct {
        std::string name, bytes;
    } cases[] = {
        {"rgba8-raw", without_last(rgba8_raw, 1)},
        {"rgba8-raw-alpha-half", without_last(rgba8_raw, 128)},
        {"rgba8-rle", without_last(rgba8_rle, 1)},
        {"rgb16-raw", without_last(rgb16_raw, 1)},
        {"rgb16-raw-half", without_last(rgb16_raw, 3 * 16 * 16)},
        {"rgb16-rle", without_last(rgb16_rle, 1)},
        {"counts-past-end", counts_past_end},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name + ".psd";
        image_files::write_file(path, c.bytes);
        EXPECT_EQ(read_error(path), "Image file " + path + " is truncated");
    }
}

// Planes past those shown (grey's alpha, RGB's fifth channel) are not read: a file cut among
// them still holds its whole picture.
TEST(PsdFiles, PlanesNotShownNeedNotBeWhole) {
    const std::string dir = kavri_test::temp_dir("psd-unread-planes");
    const Picture p = image_files::blocks(16, 16);
    std::vector<std::vector<uint16_t>> planes;
    for (int c = 0; c < 3; c++) planes.push_back(psd_files::plane_of(p, c, 8));
    const std::string grey_alpha = psd_files::psd_bytes(psd_files::psd_file(16, 16, 1, 8, 0, {planes[0], flat(128)}));
    planes.push_back(flat(255));
    planes.push_back(flat(7));
    const std::string five_channels = psd_files::psd_bytes(psd_files::psd_file(16, 16, 3, 8, 1, planes));
    const struct {
        std::string name, bytes;
        Picture shown;
    } cases[] = {
        {"grey-alpha", grey_alpha.substr(0, grey_alpha.size() - 100), psd_files::grey_of(p)},
        {"rgb-five-channels", five_channels.substr(0, five_channels.size() - 1), p},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name + ".psd";
        image_files::write_file(path, c.bytes);
        EXPECT_EQ(image_files::max_difference(read_picture(path), c.shown), 0);
    }
}

// PackBits code 128 stands for nothing, wherever it is; a run past a plane's end is refused,
// also when the plane's samples are 16-bit.
TEST(PsdFiles, RunsAreReadAsPackBitsHasThem) {
    const std::string dir = kavri_test::temp_dir("psd-runs");
    const Picture p = image_files::blocks(16, 16);
    psd_files::PsdFile file = psd_files::psd_file(16, 16, 3, 16, 1, {});
    for (int c = 0; c < 3; c++) file.planes.push_back(psd_files::plane_of(p, c, 16));
    file.no_op_codes = true;
    std::string no_ops = psd_files::psd_bytes(file);
    no_ops += '\x80';  // after the last plane: never read
    const std::string no_ops_path = dir + "/no-ops.psd";
    image_files::write_file(no_ops_path, no_ops);
    EXPECT_EQ(image_files::max_difference(read_picture(no_ops_path), p), 0);

    // Flat 16-bit planes: every row of 32 bytes packed as one run, the file's last two bytes
    // the last row's. That run made one longer, or a literal of 128, goes past plane 3's end.
    const std::vector<std::vector<uint16_t>> flat16(3, flat(0x1111));
    const std::string runs = psd_files::psd_bytes(psd_files::psd_file(16, 16, 3, 16, 1, flat16));
    ASSERT_EQ(runs.substr(runs.size() - 2), std::string("\xE1\x11", 2));
    std::string long_run = runs, long_literal = runs;
    long_run[long_run.size() - 2] = char(257 - 33);
    long_literal[long_literal.size() - 2] = char(127);
    for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"long-run", long_run},
                                      {"long-literal", long_literal}}) {
        SCOPED_TRACE(name);
        const std::string path = dir + "/" + name + ".psd";
        image_files::write_file(path, bytes);
        EXPECT_EQ(read_error(path), "Cannot decode image " + path + ": PSD with a run past the end of plane 3");
    }
}

}  // namespace
