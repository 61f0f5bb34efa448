// Every file the reader takes comes back as the picture it holds, whichever decoder reads it;
// a file no decoder here reads is refused with its name and the reason, never returned as a
// picture the file does not hold (a black one, say, when a codec refuses the header).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tiffio.h>

#include "image-files.h"
#include "image-reader.h"
#include "reader-checks.h"
#include "test-paths.h"
#include "variant-files.h"

namespace {

using image_files::Picture;
using image_files::TiffKind;
using namespace reader_checks;

// A picture of at most `colours` of the block colours (black and white among them).
Picture few_colours(int width, int height, int colours) {
    // The blocks picture only supplies the sides and a pixel buffer of the right length; the loops
    // below overwrite every pixel.
    Picture p = image_files::blocks(width, height, 8);
    // A strip of `colours` blocks 8 pixels wide, so its row 0 at column 8k holds the k-th block
    // colour.
    const Picture palette_source = image_files::blocks(8 * colours, 8, 8);
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            // Each 8x8 cell takes colour ((x/8 + y/8) % colours), giving diagonal bands. With 4
            // colours, pixel (20,10) is in cell (2,1), and 3 % 4 = 3 reads column 24.
            const uint8_t* c = palette_source.at(((x / 8 + y / 8) % colours) * 8, 0);
            std::copy(c, c + 3, p.rgb.begin() + (size_t(y) * width + x) * 3);
        }
    }
    return p;
}

// Standard CRC-32, as PNG chunks carry it, over `n` bytes of `bytes` starting at `at`. The caller
// keeps at + n within the string.
uint32_t crc32_of(const std::string& bytes, size_t at, size_t n) {
    // The register starts at all ones and is inverted on return, as CRC-32 requires.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = at; i < at + n; i++) {
        crc ^= uint8_t(bytes[i]);
        // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the reflected
        // polynomial is XORed in only for set bits.
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// A PNG whose header chunk says `depth` bits of `colour_type`, with its checksum made right.
std::string png_with_header(int depth, int colour_type) {
    std::string png = image_files::opencv_bytes(image_files::blocks(16, 16), ".png");
    // In a PNG, the IHDR data starts at byte 16 after the 8-byte signature and the chunk's length
    // and type. Byte 24 is the bit depth and byte 25 the colour type.
    png[24] = char(depth), png[25] = char(colour_type);
    // The IHDR CRC at byte 29 covers the 4 type bytes and 13 data bytes from byte 12. It is
    // recomputed so that a refusal comes from the depth and colour-type pair, not from the
    // checksum.
    put_be32(png, 29, crc32_of(png, 12, 17));
    return png;
}

std::string pfm_of(int width, int height, const std::vector<float>& grey) {
    // A "Pf" header is one grey channel; the negative scale marks little-endian samples with
    // magnitude 1. The floats are appended in memory order, width times height of them.
    std::string b = "Pf\n" + std::to_string(width) + " " + std::to_string(height) + "\n-1.0\n";
    b.append(reinterpret_cast<const char*>(grey.data()), grey.size() * sizeof(float));
    return b;
}

TEST(DecodedPictures, EveryVariantIsThePictureItHolds) {
    const std::string dir = kavri_test::temp_dir("decoded-variants");
    const Picture colour = image_files::blocks(48, 32, 8);
    // The 2-bit and 4-bit palette files can hold only 4 and 16 colours, so their pictures use no
    // more than that.
    const Picture four = few_colours(48, 32, 4), sixteen = few_colours(48, 32, 16);
    const Picture bw = image_files::black_and_white(48, 32);
    const struct {
        std::string name, bytes;
        Picture expected;
        // Zero demands an exact match. Only the JPEG-compressed CMYK case allows lossy error.
        int tolerance = 0;
    } cases[] = {
        {"grey-1bit.tiff", image_files::tiff_bytes(bw, {TiffKind::grey, 1}), bw},
        {"grey-2bit.tiff", image_files::tiff_bytes(colour, {TiffKind::grey, 2}), image_files::grey_at_depth(colour, 2)},
        {"grey-4bit.tiff", image_files::tiff_bytes(colour, {TiffKind::grey, 4}), image_files::grey_at_depth(colour, 4)},
        {"palette-2bit.tiff", image_files::tiff_bytes(four, {TiffKind::palette, 2}), four},
        {"palette-4bit.tiff", image_files::tiff_bytes(sixteen, {TiffKind::palette, 4}), sixteen},
        {"palette-8bit.tiff", image_files::tiff_bytes(colour, {TiffKind::palette, 8}), colour},
        {"tiles-lzw.tiff", image_files::tiff_bytes(colour, {TiffKind::rgb, 8, COMPRESSION_LZW, 16}), colour},
        {"tiles-deflate.tiff", image_files::tiff_bytes(colour, {TiffKind::rgb, 8, COMPRESSION_ADOBE_DEFLATE, 32}), colour},
        {"cmyk.tiff", image_files::tiff_bytes(colour, {TiffKind::cmyk}), colour},
        {"cmyk-jpeg.tiff", image_files::tiff_bytes(colour, {TiffKind::cmyk, 8, COMPRESSION_JPEG}), colour, 6},
        {"floats.tiff", image_files::tiff_bytes(colour, {TiffKind::floats}), colour},
        {"mono.ras", image_files::sun_raster_bytes(bw, 1, 1), bw},
        {"grey.ras", image_files::sun_raster_bytes(colour, 8, 1), image_files::grey_at_depth(colour, 8)},
        {"palette.ras", image_files::sun_raster_bytes(colour, 8, 1, true), colour},
        {"palette-runs.ras", image_files::sun_raster_bytes(colour, 8, 2, true), colour},
        {"bgr.ras", image_files::sun_raster_bytes(colour, 24, 1), colour},
        {"bgr-runs.ras", image_files::sun_raster_bytes(colour, 24, 2), colour},
        {"rgb.ras", image_files::sun_raster_bytes(colour, 24, 3), colour},
        {"xbgr.ras", image_files::sun_raster_bytes(colour, 32, 1), colour},
        // Odd widths: rows padded to 16 bits.
        {"odd-grey.ras", image_files::sun_raster_bytes(image_files::blocks(17, 5), 8, 2),
         image_files::grey_at_depth(image_files::blocks(17, 5), 8)},
        {"odd-mono.ras", image_files::sun_raster_bytes(image_files::black_and_white(13, 9, 3), 1, 1),
         image_files::black_and_white(13, 9, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        image_files::write_file(dir + "/" + c.name, c.bytes);
        const kavri_image::Rgb8Image image = kavri_image::read_image(dir + "/" + c.name);
        // The decoded image is wrapped as a Picture so max_difference compares its sides as well
        // as its pixels.
        const Picture decoded{image.size.width, image.size.height, image.pixels};
        const int difference = image_files::max_difference(decoded, c.expected);
        // A negative result fails, and the message carries the decoded sides.
        EXPECT_GE(difference, 0) << decoded.width << "x" << decoded.height;
        EXPECT_LE(difference, c.tolerance);
    }
}

// Float samples show as value x 255, rounded and clamped: 0..1 is the usual range.
TEST(DecodedPictures, FloatSamplesAreTimes255) {
    const std::string dir = kavri_test::temp_dir("decoded-floats");
    // With a single row, PFM's bottom-to-top row order cannot change the result.
    image_files::write_file(dir + "/values.pfm", pfm_of(5, 1, {-0.5f, 0.0f, 0.25f, 1.0f, 1.5f}));
    const kavri_image::Rgb8Image image = kavri_image::read_image(dir + "/values.pfm");
    // Each grey value is tripled into RGB. -0.5 clamps to 0; 0.25 x 255 = 63.75 rounds to 64; 1.5
    // x 255 = 382.5 clamps to 255.
    const std::vector<uint8_t> expected = {0, 0, 0, 0, 0, 0, 64, 64, 64, 255, 255, 255, 255, 255, 255};
    EXPECT_EQ(image.pixels, expected);
}

TEST(DecodedPictures, FilesNoDecoderReadsAreRefusedByName) {
    const std::string dir = kavri_test::temp_dir("decoded-refused");
    std::string bad_crc = image_files::opencv_bytes(image_files::blocks(16, 16), ".png");
    // XOR with 0x55 always changes the first byte of the IHDR checksum, so the header no longer
    // matches it.
    bad_crc[29] = char(bad_crc[29] ^ 0x55);
    std::string deep_sun = image_files::sun_raster_bytes(image_files::blocks(16, 16), 8, 1);
    // A Sun raster header is eight big-endian 32-bit words, with depth as the fourth; byte 15 is
    // its low byte.
    deep_sun[15] = 4;  // depth 4
    std::string past_map = image_files::sun_raster_bytes(few_colours(32, 32, 4), 8, 1, true);
    // The 32-byte header is followed by a 12-byte map (4 colours x 3 planes), so offset 44 is the
    // first pixel and +5 the sixth pixel of row 0.
    past_map[32 + 12 + 5] = 9;  // a pixel naming colour 9 of 4
    std::string seven_bit_bmp = image_files::opencv_bytes(image_files::blocks(16, 16), ".bmp");
    // The low byte of the BMP info header's bit count: 14 file-header bytes, then size, width,
    // height and planes.
    seven_bit_bmp[28] = 7;  // bits a pixel
    const struct {
        std::string name, bytes, message;
    } cases[] = {
        {"rgb-4bit.png", png_with_header(4, 2), "PNG of colour type 2 with bit depth 4 is not read"},
        {"grey-3bit.png", png_with_header(3, 0), "PNG of colour type 0 with bit depth 3 is not read"},
        {"bad-crc.png", bad_crc, "PNG header chunk with a wrong checksum"},
        {"depth-4.ras", deep_sun, "Sun raster of depth 4 is not read"},
        {"past-map.ras", past_map, "Sun raster: a pixel names colour 9 of a map of 4"},
        {"tuple.pam", "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nTUPLTYPE FOO\nENDHDR\n" + std::string(12, 'x'),
         "PAM of tuple type FOO is not read"},
        // Headers the codecs refuse before sizing the picture.
        {"seven-bit.bmp", seven_bit_bmp, "the BMP decoder refused its data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        image_files::write_file(dir + "/" + c.name, c.bytes);
        // Each refusal reads "Cannot decode image <path>: <reason>", so the file and the reason
        // both appear.
        EXPECT_EQ(read_error(dir + "/" + c.name), "Cannot decode image " + dir + "/" + c.name + ": " + c.message);
    }
}

}  // namespace
