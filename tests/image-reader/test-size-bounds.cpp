// Sizes that a file's data cannot bound, on the rescaling path, whose callers lift the pixel
// cap: codings that hold a huge flat picture in a few bytes keep the default 40 megapixels,
// while the bounded ones take the caller's cap. And JPEG files with stray bytes between their
// segments, which libjpeg skips.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "image-files.h"
#include "image-reader.h"
#include "independent-decoder.h"
#include "reader-checks.h"
#include "test-paths.h"

namespace {

using image_files::Picture;
using namespace reader_checks;

// As the plug-in's rescaling asks: sides up to 16384, no pixel cap of its own.
kavri_image::ImageLimits rescaling_limits() {
    kavri_image::ImageLimits limits;
    limits.max_side = 16384;
    limits.max_pixels = 16384ull * 16384ull;
    return limits;
}

// OpenJPEG's encoder takes no picture smaller than its resolution levels.
std::string small_jp2() {
    return image_files::opencv_bytes(image_files::blocks(64, 64), ".jp2",
                                     {cv::IMWRITE_JPEG2000_COMPRESSION_X1000, 1000});
}

// A bilevel grey PNG that declares width x height over zero bytes of image data, `file_bytes`
// long in all: data enough for deflate's bound, which the reader checks without decoding.
std::string bilevel_png(uint32_t width, uint32_t height, size_t file_bytes) {
    auto be32 = [](uint32_t v) {
        std::string b(4, '\0');
        for (int i = 0; i < 4; i++) b[i] = char((v >> (24 - 8 * i)) & 0xFF);
        return b;
    };
    auto chunk = [&](const std::string& type, const std::string& data) {
        uint32_t crc = 0xFFFFFFFFu;
        for (unsigned char c : type + data) {
            crc ^= c;
            for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return be32(uint32_t(data.size())) + type + data + be32(crc ^ 0xFFFFFFFFu);
    };
    const std::string header = be32(width) + be32(height) + std::string("\x01\x00\x00\x00\x00", 5);
    const size_t fixed = 8 + 25 + 12 + 12;
    return "\x89PNG\r\n\x1A\n" + chunk("IHDR", header) + chunk("IDAT", std::string(file_bytes - fixed, '\0')) +
           chunk("IEND", "");
}

struct SmallFile {
    std::string name, format;
    std::string (*declaring)(uint32_t width, uint32_t height);
};

// Small files of each coding whose data does not bound its size, declaring any size.
std::vector<SmallFile> unbounded_files() {
    return {
        {"codestream.j2k", "JPEG 2000",
         [](uint32_t w, uint32_t h) {
             return image_files::jpeg2000_declaring(image_files::jpeg2000_codestream(small_jp2()), w, h);
         }},
        {"boxed.jp2", "JPEG 2000",
         [](uint32_t w, uint32_t h) { return image_files::jpeg2000_declaring(small_jp2(), w, h); }},
        {"one-colour.webp", "WebP",
         [](uint32_t w, uint32_t h) {
             const uint8_t rgb[3] = {90, 140, 200};
             return image_files::webp_one_colour(w, h, rgb);
         }},
        {"lossy.webp", "WebP",
         [](uint32_t w, uint32_t h) {
             const Picture picture = image_files::blocks(16, 16);
             return webp_declaring(image_files::opencv_bytes(picture, ".webp", {cv::IMWRITE_WEBP_QUALITY, 90}), w, h);
         }},
        {"progressive.jpg", "JPEG",
         [](uint32_t w, uint32_t h) {
             return jpeg_declaring(image_files::jpeg_bytes(image_files::blocks(16, 16), {75, true}), w, h);
         }},
        {"arithmetic.jpg", "JPEG",
         [](uint32_t w, uint32_t h) {
             return jpeg_declaring(image_files::jpeg_bytes(image_files::blocks(16, 16), {75, false, true}), w, h);
         }},
        {"arithmetic-progressive.jpg", "JPEG",
         [](uint32_t w, uint32_t h) {
             return jpeg_declaring(image_files::jpeg_bytes(image_files::blocks(16, 16), {75, true, true}), w, h);
         }},
        {"lzw.tiff", "TIFF", [](uint32_t w, uint32_t h) { return tiff_declaring(w, h, 5); }},
        {"jpeg.tiff", "TIFF", [](uint32_t w, uint32_t h) { return tiff_declaring(w, h, 7); }},
        {"zip.exr", "OpenEXR", exr_declaring},
        {"no-channel.pic", "PIC", pic_of_no_channels},
    };
}

// Each such file declaring 8000 x 5001 pixels is refused before decoding, on the rescaling
// path with the reason, as by default without it. Below the cap a small file pays for its
// pixels with its bytes: at 8000 x 5000 these few hundred bytes are refused too, at 4096 x 4096
// (within the pixels any file may declare) it passes.
TEST(SizeBounds, UnboundedCodingsKeepTheDefaultCap) {
    const std::string dir = kavri_test::temp_dir("size-bounds-unbounded");
    for (const SmallFile& f : unbounded_files()) {
        SCOPED_TRACE(f.name);
        const std::string over = dir + "/over-" + f.name, edge = dir + "/edge-" + f.name;
        const std::string free = dir + "/free-" + f.name;
        image_files::write_file(over, f.declaring(8000, 5001));
        image_files::write_file(edge, f.declaring(8000, 5000));
        image_files::write_file(free, f.declaring(4096, 4096));
        const std::string refusal = "Image " + over + " is 8000x5001, more than 40000000 pixels";
        const std::string why = ": its " + f.format + " data does not bound its size";
        EXPECT_EQ(inspect_error(over, rescaling_limits()), refusal + why);
        EXPECT_EQ(read_error(over, rescaling_limits()), refusal + why);
        EXPECT_EQ(inspect_error(over), refusal);
        EXPECT_EQ(inspect_error(edge, rescaling_limits()),
                  "Image " + edge + " is 8000x5000, more than its " + std::to_string(image_files::read_file(edge).size()) +
                      " bytes of data can hold (16777216 pixels and 192 a byte)");
        EXPECT_EQ(inspect_error(free, rescaling_limits()), "");
        if (inspect_error(free, rescaling_limits()).empty()) {
            const kavri_image::ImageInfo info = kavri_image::inspect_image(free, rescaling_limits());
            EXPECT_EQ(info.format, f.format);
            EXPECT_EQ(info.size.width, 4096);
            EXPECT_EQ(info.size.height, 4096);
        }
    }
}

// The pixels a file may declare: 16 megapixels, and 192 more for each of its bytes, whatever its
// coding. A PNG (whose own bound, deflate's best ratio, lets a bilevel picture of 40 megapixels
// fit in 5 KB) at either side of the line, with and without the rescaling path's limits.
TEST(SizeBounds, LargePicturesArePaidForByTheirFile) {
    const std::string dir = kavri_test::temp_dir("size-bounds-paid");
    const uint32_t width = 6000, height = 5000;  // 30 MP: (30000000 - 16777216) / 192 = 68869 bytes
    const size_t least = (size_t(width) * height - (size_t(16) << 20) + 191) / 192;
    const struct {
        std::string name;
        size_t bytes;
        bool taken;
    } cases[] = {{"under.png", least - 1, false}, {"paid.png", least, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        const std::string png = bilevel_png(width, height, c.bytes);
        ASSERT_EQ(png.size(), c.bytes);
        image_files::write_file(path, png);
        const std::string refusal = "Image " + path + " is 6000x5000, more than its " + std::to_string(c.bytes) +
                                    " bytes of data can hold (16777216 pixels and 192 a byte)";
        EXPECT_EQ(inspect_error(path), c.taken ? "" : refusal);
        EXPECT_EQ(inspect_error(path, rescaling_limits()), c.taken ? "" : refusal);
    }
}

// Codings whose data bounds the size take the caller's cap: grey pictures of 8000 x 6000 (flat
// below a band of noise that pays for their pixels) in a PNG, a baseline JPEG and a deflated
// TIFF pass on the rescaling path, and only the default cap refuses them.
TEST(SizeBounds, BoundedCodingsTakeTheCallersCap) {
    const std::string dir = kavri_test::temp_dir("size-bounds-bounded");
    cv::Mat flat(6000, 8000, CV_8UC1, cv::Scalar(128));
    cv::Mat band = flat.rowRange(0, 400);
    cv::randu(band, 0, 256);
    const struct {
        std::string name;
        std::vector<int> params;
    } cases[] = {
        {"flat.png", {cv::IMWRITE_PNG_COMPRESSION, 9}},
        {"flat.jpg", {cv::IMWRITE_JPEG_QUALITY, 75}},
        {"flat.tiff", {cv::IMWRITE_TIFF_COMPRESSION, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uchar> bytes;
        ASSERT_TRUE(cv::imencode(c.name.substr(c.name.find('.')), flat, bytes, c.params));
        const std::string path = dir + "/" + c.name;
        image_files::write_file(path, std::string(bytes.begin(), bytes.end()));
        EXPECT_EQ(inspect_error(path, rescaling_limits()), "");
        EXPECT_EQ(inspect_error(path), "Image " + path + " is 8000x6000, more than 40000000 pixels");
    }
}

// Stray bytes before a segment's marker (a stuffed 0xFF 0x00 pair among them) or after the
// picture's data are skipped as libjpeg skips them: the file reads, and shows what ImageMagick
// shows. Stray bytes that run to the end in place of the data are
// still a file cut short.
TEST(SizeBounds, ReadsJpegWithStrayBytesBetweenSegments) {
    const std::string dir = kavri_test::temp_dir("size-bounds-stray");
    const Picture picture = image_files::blocks(48, 32, 8);
    const std::string jpeg = image_files::jpeg_bytes(picture, {90});
    const size_t tables = jpeg.find("\xFF\xDB"), frame = jpeg_frame(jpeg), scan = jpeg.find("\xFF\xDA");
    const size_t end = jpeg.size() - 2;
    ASSERT_NE(tables, std::string::npos);
    ASSERT_NE(scan, std::string::npos);
    auto stray = [&](size_t at, const std::string& bytes) { return jpeg.substr(0, at) + bytes + jpeg.substr(at); };
    const struct {
        std::string name, bytes;
    } read[] = {
        {"before-tables.jpg", stray(tables, "junk")},
        {"stuffed-before-frame.jpg", stray(frame, std::string("ab\xFF\x00\xFF\x00z", 7))},
        {"before-scan.jpg", stray(scan, "\x01\x02\x03")},
        {"before-end.jpg", stray(end, "tail")},
    };
    for (const auto& c : read) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        image_files::write_file(path, c.bytes);
        const std::string refused = read_error(path);
        EXPECT_EQ(refused, "");
        if (refused.empty()) {
            const Picture shown = read_picture(path);
            const Picture magick = independent::magick_picture(path);
            EXPECT_GE(independent::mean_difference(shown, magick), 0);
            EXPECT_LE(independent::mean_difference(shown, magick), 0.5);
            EXPECT_LE(image_files::max_difference(magick, picture), 8);  // ImageMagick saw the picture too
        }
    }
    const std::string cut = dir + "/stray-for-data.jpg";
    image_files::write_file(cut, jpeg.substr(0, scan) + std::string(200, '\x55'));
    EXPECT_EQ(read_error(cut), "Image file " + cut + " is truncated");
}

}  // namespace
