// GIF and BMP files read as their decoders show them: a GIF's first image needs nothing after
// it, run-length BMP data that reaches every pixel needs no end code, bit-field BMPs read
// whatever their header size; and pixels their data leaves uncoded cost no more than the data
// can hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gif-bmp-files.h"
#include "image-files.h"
#include "image-reader.h"
#include "independent-decoder.h"
#include "reader-checks.h"
#include "test-paths.h"

namespace {

using image_files::Picture;
using namespace gif_bmp_files;
using reader_checks::inspect_error;
using reader_checks::read_error;
using reader_checks::read_picture;

// The plug-in's rescaling checks files with sides up to 16384 and no pixel cap of its own.
const kavri_image::ImageLimits kRescaling{256ull << 20, uint64_t(16384) * 16384, 16384};

std::string without_last(const std::string& bytes, size_t n) { return bytes.substr(0, bytes.size() - n); }

// Each file as ImageMagick shows `reference`, a file it reads as the decoders read `bytes`.
struct Shown {
    std::string name, bytes, reference;
};

void expect_shown(const std::string& dir, const std::vector<Shown>& cases) {
    for (const Shown& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name, reference = dir + "/reference-" + c.name;
        image_files::write_file(path, c.bytes);
        image_files::write_file(reference, c.reference);
        ASSERT_EQ(read_error(path), "");
        const double difference = independent::mean_difference(read_picture(path), independent::magick_picture(reference));
        EXPECT_EQ(difference, 0);
    }
}

TEST(GifBmpFiles, PicturesWholeBeforeTheirEndMarksRead) {
    const std::string dir = kavri_test::temp_dir("gif-bmp-ends");
    const Picture colour = image_files::blocks(48, 32, 8);
    const std::string gif = image_files::gif_bytes(colour);
    const std::string animated = image_files::gif_animated_bytes(colour, image_files::blocks(48, 32, 4));
    const size_t first_end = gif_first_image_end(animated);
    std::string unknown_after = gif;
    unknown_after.insert(gif_first_image_end(gif), "\x07");
    const Indexed bands = gif_bmp_files::bands(21, 5);
    const std::string rle8 = bmp_rle_bytes(bands, false), rle4 = bmp_rle_bytes(bands, true);
    const std::string runs = image_files::bmp_rle8_bytes(colour);
    expect_shown(dir, {
        {"no-trailer.gif", without_last(gif, 1), without_last(gif, 1)},
        {"animated-no-trailer.gif", without_last(animated, 1), without_last(animated, 1)},
        // stb reads nothing after the first image.
        {"animated-cut-in-second.gif", animated.substr(0, first_end + (animated.size() - first_end) / 2), animated},
        {"animated-cut-after-first.gif", animated.substr(0, first_end), animated},
        {"unknown-after-image.gif", unknown_after, gif},
        // Rows of runs and literal pixels, without the end of the bitmap, or without the last
        // line's end too.
        {"rle8-no-end.bmp", without_last(rle8, 2), rle8},
        {"rle8-no-line-end.bmp", without_last(rle8, 4), rle8},
        {"rle8-half-line-end.bmp", without_last(rle8, 3), rle8},
        {"rle4-no-end.bmp", without_last(rle4, 2), rle4},
        {"rle4-no-line-end.bmp", without_last(rle4, 4), rle4},
        {"runs-no-end.bmp", without_last(runs, 2), runs},
        {"runs-no-line-end.bmp", without_last(runs, 4), runs},
    });
}

TEST(GifBmpFiles, PicturesCutBeforeTheirLastPixelAreTruncated) {
    const std::string dir = kavri_test::temp_dir("gif-bmp-cuts");
    const Picture colour = image_files::blocks(48, 32, 8);
    const std::string gif = image_files::gif_bytes(colour);
    const std::string animated = image_files::gif_animated_bytes(colour, image_files::blocks(48, 32, 4));
    const Indexed bands = gif_bmp_files::bands(21, 5);
    const std::string rle8 = bmp_rle_bytes(bands, false), rle4 = bmp_rle_bytes(bands, true);
    const struct {
        std::string name, bytes;
    } cases[] = {
        {"no-empty-sub-block.gif", gif.substr(0, gif_first_image_end(gif) - 1)},
        {"cut-in-image.gif", gif.substr(0, gif.size() / 2)},
        {"animated-no-empty-sub-block.gif", animated.substr(0, gif_first_image_end(animated) - 1)},
        {"cut-in-control.gif", gif_with_control(gif, 4, true).substr(0, 13 + 768 + 5)},
        // The last row's literal pixels cut short, or missing.
        {"rle8-cut-in-last-row.bmp", without_last(rle8, 5)},
        {"rle8-no-last-literal.bmp", without_last(rle8, 4 + 20)},
        {"rle4-cut-in-last-row.bmp", without_last(rle4, 5)},
        {"runs-cut-in-last-row.bmp", without_last(image_files::bmp_rle8_bytes(colour), 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        image_files::write_file(path, c.bytes);
        EXPECT_EQ(read_error(path), "Image file " + path + " is truncated");
    }
}

// stb skips a graphic control block of a length other than 4 by that length alone, with no
// sub-blocks after it: the image follows, and an empty sub-block there is a block it does not
// know.
TEST(GifBmpFiles, GraphicControlOfAnotherLengthIsSkippedAsStbSkipsIt) {
    const std::string dir = kavri_test::temp_dir("gif-control");
    const Picture colour = image_files::blocks(48, 32, 8);
    const std::string gif = image_files::gif_bytes(colour);
    for (int length : {2, 5, 44}) {
        SCOPED_TRACE(length);
        const std::string path = dir + "/control-" + std::to_string(length) + ".gif";
        image_files::write_file(path, gif_with_control(gif, length, false));
        ASSERT_EQ(read_error(path), "");
        EXPECT_TRUE(read_picture(path) == colour);
        image_files::write_file(path, gif_with_control(gif, length, true));
        EXPECT_EQ(read_error(path), "Cannot decode image " + path + ": GIF with an unknown block at byte " +
                                        std::to_string(13 + 768 + 3 + length));
    }
}

// ImageMagick shows a 4-bit field v as 16 v; the reader as 17 v, so that 15 is full.
Picture four_bit_fields_widened(Picture p) {
    for (uint8_t& c : p.rgb) c = uint8_t(c + c / 16);
    return p;
}

// ImageMagick writes 16-bit bit fields and 32-bit pixels in 124-byte headers; the same pixels
// in 108- and 40-byte headers, and 32-bit masks in another order, read alike.
TEST(GifBmpFiles, BitFieldBmpsReadAsImageMagickShowsThem) {
    const std::string dir = kavri_test::temp_dir("bmp-bit-fields");
    const std::string png = dir + "/blocks.png";
    image_files::write_file(png, image_files::opencv_bytes(image_files::blocks(37, 21, 4), ".png"));
    std::vector<std::pair<std::string, std::string>> files;
    for (const char* subtype : {"RGB565", "RGB555", "ARGB4444", "ARGB1555", "ARGB8888"}) {
        const std::string v5 = magick_bmp(png, subtype), name = subtype;
        files.push_back({name + "-v5.bmp", v5});
        files.push_back({name + "-v4.bmp", bmp_v4_of(v5)});
        files.push_back({name + "-v3.bmp", bmp_v3_of(v5)});
    }
    files.push_back({"rgba-masks.bmp", bmp_rgba_masks_of(magick_bmp(png, "ARGB8888"))});
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        const std::string path = dir + "/" + name;
        image_files::write_file(path, bytes);
        ASSERT_EQ(read_error(path), "");
        Picture shown = independent::magick_picture(path);
        if (name.rfind("ARGB4444", 0) == 0) {
            shown = four_bit_fields_widened(shown);
        }
        // The reader rounds v x 255 / 31, ImageMagick repeats the bits: a level apart at most.
        // OpenCV reads the 5-5-5 and 5-6-5 fields of 40-byte headers, widening them by shifting
        // (31 shows as 248).
        const bool opencv = name.find("555-v3") != std::string::npos || name.find("565-v3") != std::string::npos;
        const int difference = image_files::max_difference(read_picture(path), shown);
        EXPECT_GE(difference, 0);
        EXPECT_LE(difference, opencv ? 7 : 1);
    }
}

// Over a megapixel, a file is read only if the pixels its codes stand for are counted right:
// LZW strings, runs and literal pixels.
TEST(GifBmpFiles, MegapixelsOfCompressedDataRead) {
    const std::string dir = kavri_test::temp_dir("gif-bmp-megapixels");
    const std::string png = dir + "/blocks.png";
    image_files::write_file(png, image_files::opencv_bytes(image_files::blocks(1104, 1000, 8), ".png"));
    const Indexed bands = gif_bmp_files::bands(1100, 1000);
    const std::string gif = magick_gif(png), rle8 = bmp_rle_bytes(bands, false), rle4 = bmp_rle_bytes(bands, true);
    const std::string runs = image_files::bmp_rle8_bytes(image_files::blocks(1104, 1000, 8));
    expect_shown(dir, {
        {"lzw.gif", gif, gif},
        {"literals.bmp", rle8, rle8},
        {"literals-4bit.bmp", rle4, rle4},
        {"runs.bmp", runs, runs},
    });
}

// A file whose uncoded pixels outnumber its coded ones by more than a megapixel is refused by
// its data, before any pixel is decoded; within that margin it reads, the rest as background.
// A GIF past the default pixel cap meets that cap first even where a caller lifts it: LZW
// codes do not bound the size.
TEST(GifBmpFiles, UncodedPixelsAreBoundedByTheirData) {
    const std::string dir = kavri_test::temp_dir("gif-bmp-uncoded");
    const Picture colour = image_files::blocks(48, 32, 8);  // 1536 pixels coded
    const std::string gif = image_files::gif_bytes(colour);  // a code a pixel
    const std::string png = dir + "/blocks.png";
    image_files::write_file(png, image_files::opencv_bytes(colour, ".png"));
    const std::string lzw = magick_gif(png);  // codes of many pixels
    std::string moves;
    for (int k = 0; k < 300; k++) moves += std::string("\0\2\xFF\xFF", 4);
    const struct {
        std::string name, bytes;
        kavri_image::ImageLimits limits;
        std::string why = " bytes of data can hold";
    } refused[] = {
        {"screen.gif", gif_on_screen(gif, 16255, 16255), kRescaling, ": its GIF data does not bound its size"},
        {"screen-rescaling.gif", gif_on_screen(gif, 6300, 6300), kRescaling},
        {"screen-ocr.gif", gif_on_screen(gif, 6300, 6300), {}},
        {"image.gif", gif_declaring(gif, 16255, 16255), kRescaling, ": its GIF data does not bound its size"},
        {"image-rescaling.gif", gif_declaring(gif, 6300, 6300), kRescaling},
        {"screen-past-margin.gif", gif_on_screen(lzw, 1028, 1024), {}},
        {"end-code.bmp", bmp_rle_declaring(16255, 16255, std::string("\0\1", 2)), kRescaling},
        {"moves.bmp", bmp_rle_declaring(16255, 16255, moves + std::string("\0\1", 2)), kRescaling},
        {"end-code-past-margin.bmp", bmp_rle_declaring(1025, 1024, std::string("\0\1", 2)), {}},
        {"moves-past-margin.bmp", bmp_rle_declaring(1025, 1024, moves.substr(0, 16) + std::string("\0\1", 2)), {}},
        {"image-past-margin.gif", gif_declaring(lzw, 1028, 1024), {}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        image_files::write_file(path, c.bytes);
        const std::string message = inspect_error(path, c.limits);
        EXPECT_EQ(message.rfind("Image " + path + " is ", 0), 0u) << message;
        EXPECT_NE(message.find(c.why), std::string::npos) << message;
        EXPECT_EQ(read_error(path, c.limits), message);
    }

    // At the margin: 1536 pixels coded, 1536 + 1048576 not.
    const std::string screen = dir + "/screen-margin.gif";
    image_files::write_file(screen, gif_on_screen(lzw, 1027, 1024));
    Picture on_screen{1027, 1024, std::vector<uint8_t>(size_t(1027) * 1024 * 3, 0)};
    for (int y = 0; y < colour.height; y++) {
        std::copy(colour.at(0, y), colour.at(0, y) + 3 * colour.width, on_screen.rgb.begin() + size_t(y) * 1027 * 3);
    }
    EXPECT_TRUE(read_picture(screen) == on_screen);
    // The image as wide as the screen: its 1536 pixels fill the first rows as they come.
    const std::string image = dir + "/image-margin.gif";
    image_files::write_file(image, gif_declaring(lzw, 1027, 1024));
    Picture in_image{1027, 1024, colour.rgb};
    in_image.rgb.resize(size_t(1027) * 1024 * 3, 0);
    EXPECT_TRUE(read_picture(image) == in_image);
    const std::string end_code = dir + "/end-code-margin.bmp";
    image_files::write_file(end_code, bmp_rle_declaring(1024, 1024, std::string("\0\1", 2)));
    const Picture first_colour = gif_bmp_files::bands(1, 1).picture();  // what the skipped pixels show
    Picture filled{1024, 1024, {}};
    for (int k = 0; k < 1024 * 1024; k++) filled.rgb.insert(filled.rgb.end(), first_colour.rgb.begin(), first_colour.rgb.end());
    EXPECT_TRUE(read_picture(end_code) == filled);
}

}  // namespace
