// The stand-ins' image reader: every format it takes decodes to the written pixels, turned by
// the EXIF orientation; what it refuses before decoding (cut data, sizes past the caps, data
// too small for its size, formats it does not read) it refuses with the file and the fault.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "image-files.h"
#include "image-reader.h"
#include "reader-checks.h"
#include "test-images.h"
#include "test-paths.h"

namespace {

using image_files::Picture;
using namespace reader_checks;

bool starts_with(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }

// ---- formats ------------------------------------------------------------------------------

// Every format, from its own encoder or built byte by byte, decodes to the written picture
// (within a lossy encoder's error), and inspection reports it and its size.
TEST(ImageReader, ReadsEveryFormat) {
    const std::string dir = kavri_test::temp_dir("image-reader-formats");
    for (const image_files::FormatFile& f : image_files::format_files(48, 32)) {
        SCOPED_TRACE(f.name);
        const std::string path = dir + "/" + f.name;
        image_files::write_file(path, f.bytes);
        const kavri_image::ImageInfo info = kavri_image::inspect_image(path);
        EXPECT_EQ(info.format, f.format);
        EXPECT_EQ(info.size.width, 48);
        EXPECT_EQ(info.size.height, 32);
        EXPECT_EQ(info.orientation, 1);
        const Picture decoded = read_picture(path);
        const int difference = image_files::max_difference(decoded, f.expected);
        EXPECT_GE(difference, 0) << decoded.width << "x" << decoded.height;
        EXPECT_LE(difference, f.tolerance);
    }
}

// Whole files pass, including a JPEG with bytes after its end marker and JPEG data that
// holds 0xFF bytes (stuffed) and fill bytes before a marker.
TEST(ImageReader, ReadsWholeFiles) {
    const std::string dir = kavri_test::temp_dir("image-reader-whole");
    kavri_test::write_noise_png(dir + "/a.png", 40, 30);
    const kavri_image::Rgb8Image png = kavri_image::read_image(dir + "/a.png");
    EXPECT_EQ(png.size.width, 40);
    EXPECT_EQ(png.size.height, 30);
    EXPECT_EQ(png.pixels, kavri_test::noise_pixels(40, 30));

    kavri_test::write_noise_jpeg(dir + "/b.jpg", 33, 17);
    std::string jpeg = kavri_test::read_file_bytes(dir + "/b.jpg");
    ASSERT_NE(jpeg.find("\xff\x00", 0, 2), std::string::npos) << "no stuffed byte in the noise";
    kavri_test::write_file_bytes(dir + "/tail.jpg", jpeg + "trailing bytes");
    // A fill byte before the end marker.
    kavri_test::write_file_bytes(dir + "/fill.jpg", jpeg.substr(0, jpeg.size() - 2) + "\xff\xff\xd9");
    for (const char* name : {"b.jpg", "tail.jpg", "fill.jpg"}) {
        SCOPED_TRACE(name);
        const kavri_image::ImageInfo info = kavri_image::inspect_image(dir + "/" + name);
        EXPECT_EQ(info.size.width, 33);
        EXPECT_EQ(info.size.height, 17);
        EXPECT_EQ(kavri_image::read_image(dir + "/" + name).pixels.size(), 33u * 17u * 3u);
    }
}

// The smallest data each bound allows still passes: flat pictures coded as tightly as their
// encoders can (deflate at its best ratio, Huffman codes of one bit, progressive and
// arithmetic-coded JPEG far below the sequential bound, full-length HDR runs).
TEST(ImageReader, AcceptsTheDensestData) {
    const std::string dir = kavri_test::temp_dir("image-reader-dense");
    const Picture flat{2048, 2048, std::vector<uint8_t>(2048u * 2048u * 3u, 0)};
    cv::Mat zeros(4096, 4096, CV_8UC1, cv::Scalar(0));
    std::vector<uchar> png;
    ASSERT_TRUE(cv::imencode(".png", zeros, png, {cv::IMWRITE_PNG_COMPRESSION, 9}));
    cv::Mat hdr(64, 4064, CV_32FC3, cv::Scalar(0.5, 0.5, 0.5));
    std::vector<uchar> hdr_bytes;
    ASSERT_TRUE(cv::imencode(".hdr", hdr, hdr_bytes));
    const struct {
        std::string name, bytes;
    } cases[] = {
        {"flat.png", std::string(png.begin(), png.end())},
        {"sequential.jpg", image_files::jpeg_bytes(flat, {75, false, false, false, true})},
        {"progressive.jpg", image_files::jpeg_bytes(flat, {75, true, false, false, true})},
        {"arithmetic.jpg", image_files::jpeg_bytes(flat, {75, false, true, false, false})},
        {"deflate.tiff", image_files::opencv_bytes(flat, ".tiff", {cv::IMWRITE_TIFF_COMPRESSION, 8})},
        {"packbits.tiff", image_files::opencv_bytes(flat, ".tiff", {cv::IMWRITE_TIFF_COMPRESSION, 32773})},
        {"runs.hdr", std::string(hdr_bytes.begin(), hdr_bytes.end())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ", " + std::to_string(c.bytes.size()) + " bytes");
        image_files::write_file(dir + "/" + c.name, c.bytes);
        EXPECT_EQ(inspect_error(dir + "/" + c.name), "");
    }
    const Picture decoded = read_picture(dir + "/sequential.jpg");
    EXPECT_EQ(image_files::max_difference(decoded, flat), 0);
}

// ---- orientation --------------------------------------------------------------------------

// Each EXIF orientation of a JPEG, a PNG and a TIFF shows the stored picture turned as the tag
// says (the stored picture is what the same file gives without the tag); inspection reports
// the tag and the sides as shown, and OpenCV's own reader turns JPEGs the same way.
TEST(ImageReader, TurnsByTheExifOrientation) {
    const std::string dir = kavri_test::temp_dir("image-reader-orientation");
    const Picture stored = image_files::blocks(48, 32, 8);
    const std::string jpeg = image_files::jpeg_bytes(stored);
    image_files::write_file(dir + "/stored.jpg", jpeg);
    const Picture stored_jpeg = read_picture(dir + "/stored.jpg");
    for (int orientation = 1; orientation <= 8; orientation++) {
        SCOPED_TRACE(orientation);
        const struct {
            std::string name, bytes;
            Picture stored;
        } files[] = {
            {"o.jpg", image_files::with_exif_orientation(jpeg, orientation), stored_jpeg},
            {"o.png", image_files::png_with_exif_orientation(stored, orientation), stored},
            {"o.tiff", image_files::tiff_with_orientation(stored, orientation), stored},
        };
        for (const auto& f : files) {
            SCOPED_TRACE(f.name);
            const std::string path = dir + "/" + std::to_string(orientation) + f.name;
            image_files::write_file(path, f.bytes);
            const Picture expected = image_files::turned(f.stored, orientation);
            EXPECT_EQ(read_picture(path), expected);
            const kavri_image::ImageInfo info = kavri_image::inspect_image(path);
            EXPECT_EQ(info.orientation, orientation);
            EXPECT_EQ(info.size.width, expected.width);
            EXPECT_EQ(info.size.height, expected.height);
        }
        const cv::Mat opencv = cv::imread(dir + "/" + std::to_string(orientation) + "o.jpg", cv::IMREAD_COLOR);
        const Picture expected = image_files::turned(stored_jpeg, orientation);
        ASSERT_EQ(opencv.cols, expected.width);
        ASSERT_EQ(opencv.rows, expected.height);
        for (int y = 0; y < opencv.rows; y++) {
            for (int x = 0; x < opencv.cols; x++) {
                const uint8_t* bgr = opencv.ptr<uint8_t>(y) + x * 3;
                ASSERT_EQ(bgr[2], expected.at(x, y)[0]) << x << "," << y;
            }
        }
    }
}

// ---- refusals -----------------------------------------------------------------------------

// One refusal per row: the message (or its beginning), and whether inspection finds it too
// (every refusal but a decoder's own).
struct Refusal {
    std::string file;
    std::string message;
    kavri_image::ImageLimits limits = {};
    bool whole_message = true;
};

void expect_refusals(const std::string& dir, const std::vector<Refusal>& cases) {
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir + "/" + c.file;
        const std::string message = read_error(path, c.limits);
        if (c.whole_message) {
            EXPECT_EQ(message, c.message);
        } else {
            EXPECT_TRUE(starts_with(message, c.message)) << message;
        }
        EXPECT_EQ(inspect_error(path, c.limits), message);
    }
}

TEST(ImageReader, RefusesFilesItCannotOpenOrSize) {
    const std::string dir = kavri_test::temp_dir("image-reader-files");
    kavri_test::write_png_declaring(dir + "/bomb.png", 30000, 30000);
    kavri_test::write_png_declaring(dir + "/square.png", 16384, 16384);
    kavri_test::write_png_declaring(dir + "/flat.png", 40000001, 1);
    kavri_test::write_noise_png(dir + "/whole.png", 40, 30);
    const std::string png = kavri_test::read_file_bytes(dir + "/whole.png");
    kavri_test::write_file_bytes(dir + "/empty.png", "");
    image_files::write_file(dir + "/wide.ppm", "P6\n9000 5000\n255\n" + std::string(300, 'x'));
    image_files::write_file(dir + "/wide.tiff", tiff_declaring(70000, 1000, 8));
    image_files::write_file(dir + "/wide.jpg", jpeg_declaring(image_files::jpeg_bytes(image_files::blocks(16, 16)), 65535, 1000));
    image_files::write_file(dir + "/none.ppm", "P6\n0 5\n255\n");
    kavri_image::ImageLimits small;
    small.max_file_bytes = 100;
    kavri_image::ImageLimits sided;
    sided.max_side = 16;
    const std::string d = dir + "/";
    expect_refusals(dir, {
        {"bomb.png", "Image " + d + "bomb.png is 30000x30000, more than 40000000 pixels"},
        {"square.png", "Image " + d + "square.png is 16384x16384, more than 40000000 pixels"},
        {"flat.png", "Image " + d + "flat.png is 40000001x1, more than 40000000 pixels"},
        // A raw format's data cannot be whole for such a size: the cut is found first.
        {"wide.ppm", "Image file " + d + "wide.ppm is truncated"},
        {"wide.tiff", "Image " + d + "wide.tiff is 70000x1000, more than 40000000 pixels"},
        {"wide.jpg", "Image " + d + "wide.jpg is 65535x1000, more than 40000000 pixels"},
        {"none.ppm", "Image " + d + "none.ppm has no pixels"},
        {"empty.png", "Image file " + d + "empty.png is empty"},
        {"missing.png", "Cannot open image file " + d + "missing.png: ", {}, false},
        {"whole.png", "Image file " + d + "whole.png is too large (" + std::to_string(png.size()) + " bytes)", small},
        {"whole.png", "Image " + d + "whole.png is 40x30, larger than 16 pixels on a side", sided},
    });
}

// A file cut short, in every format, is refused before decoding (the decoders would fill the
// rest with grey or zeros, fail part way, or loop): cut to 60%, and by its last byte.
// test-cut-files.cpp cuts every format at many more points.
TEST(ImageReader, RefusesCutFiles) {
    const std::string dir = kavri_test::temp_dir("image-reader-cut");
    std::vector<Refusal> cases;
    auto cut = [&](const std::string& name, const std::string& bytes) {
        image_files::write_file(dir + "/" + name, bytes);
        cases.push_back({name, "Image file " + dir + "/" + name + " is truncated"});
    };
    for (const image_files::FormatFile& f : image_files::format_files(48, 32)) {
        // A text body needs only a character per sample and a blank between samples; a BMP's
        // last row may end without its padding, its run-length rows without their end codes,
        // and a GIF without its trailer.
        const bool text = f.name == "pbm-text" || f.name == "ppm-text";
        cut(f.name + "-60", f.bytes.substr(0, f.bytes.size() * (text ? 3 : 6) / 10));
        if (!text && f.name != "bmp" && f.name != "bmp-rle8" && f.name != "gif") {
            cut(f.name + "-1", f.bytes.substr(0, f.bytes.size() - 1));
        }
    }
    kavri_test::write_cut_jpeg(dir + "/no-end.jpg", 64, 48, 0.999);
    cases.push_back({"no-end.jpg", "Image file " + dir + "/no-end.jpg is truncated"});
    // A sequential JPEG that codes only one of its three components.
    std::string jpeg = image_files::jpeg_bytes(image_files::blocks(16, 16));
    const size_t scan = jpeg.find("\xFF\xDA");
    jpeg[scan + 4] = 1;  // one component in the scan
    cut("one-component.jpg", jpeg.substr(0, scan + 5) + jpeg.substr(scan + 9));
    // An uncompressed TIFF's last strip that holds, and says it holds, a byte less than its rows.
    const std::string tiff = image_files::tiff_with_orientation(image_files::blocks(16, 16), 1, 8);
    std::string short_strip = tiff.substr(0, tiff.size() - 1);
    const size_t last_count = 8 + 2 + 12 * 10 + 4 + 6 + 4 * 2 + 4;
    put_le32(short_strip, last_count, 8 * 16 * 3 - 1);
    cut("short-strip.tiff", short_strip);
    // An extended WebP whose last chunk (EXIF data after the image) runs past the end.
    const std::string webp = image_files::opencv_bytes(image_files::blocks(16, 16), ".webp", {cv::IMWRITE_WEBP_QUALITY, 101});
    std::string extended = webp.substr(0, 12) + "VP8X" + std::string("\x0A\0\0\0\x08\0\0\0\x0F\0\0\x0F\0\0", 14) +
                           webp.substr(12) + "EXIF" + std::string("\x40\0\0\0", 4) + std::string(16, '\0');
    put_le32(extended, 4, uint32_t(extended.size() - 8));
    cut("long-chunk.webp", extended);
    expect_refusals(dir, cases);
}

// Whole data that cannot fill its declared size however it is coded: deflate codes at most
// 1032 bytes in a byte, a sequential Huffman JPEG takes two bits a block.
TEST(ImageReader, RefusesDataTooSmallForItsSize) {
    const std::string dir = kavri_test::temp_dir("image-reader-bombs");
    kavri_test::write_png_declaring(dir + "/bomb.png", 8000, 5000);
    const std::string jpeg = image_files::jpeg_bytes(image_files::blocks(64, 64), {75, false, false, false, true});
    image_files::write_file(dir + "/bomb.jpg", jpeg_declaring(jpeg, 4000, 4000));
    image_files::write_file(dir + "/bomb.tiff", tiff_declaring(4000, 4000, 8));  // deflate
    std::vector<Refusal> cases;
    for (const auto& [file, size] : std::vector<std::pair<std::string, std::string>>{
             {"bomb.png", "8000x5000"}, {"bomb.jpg", "4000x4000"}, {"bomb.tiff", "4000x4000"}}) {
        cases.push_back({file, "Image " + dir + "/" + file + " is " + size + ", more than its ", {}, false});
    }
    expect_refusals(dir, cases);
    for (const Refusal& c : cases) {
        const std::string message = read_error(dir + "/" + c.file);
        EXPECT_NE(message.find(" bytes of data can hold"), std::string::npos) << message;
    }
}

// Formats without an end mark end where their runs fill the declared size, walked run by run
// as their decoders read them: runs that end first are a file cut short (or a forged size),
// refused before decoding.
TEST(ImageReader, RefusesRunsTooFewForTheSize) {
    const std::string dir = kavri_test::temp_dir("image-reader-runs");
    std::string tga = image_files::format_files(48, 32).back().bytes;  // run-length TGA
    tga[14] = char(0x00), tga[15] = char(0x20);                          // 8192 rows
    image_files::write_file(dir + "/tall.tga", tga);
    std::string sun = image_files::opencv_bytes(image_files::blocks(16, 16), ".sr");
    put_be32(sun, 4, 3000), put_be32(sun, 8, 3000), put_be32(sun, 20, 2);  // run-length type
    image_files::write_file(dir + "/tall.sr", sun);
    cv::Mat hdr(32, 48, CV_32FC3, cv::Scalar(0.5, 0.5, 0.5));
    std::vector<uchar> hdr_bytes;
    ASSERT_TRUE(cv::imencode(".hdr", hdr, hdr_bytes));
    std::string radiance(hdr_bytes.begin(), hdr_bytes.end());
    radiance.replace(radiance.find("-Y 32 +X 48"), 11, "-Y 32000 +X 48");
    image_files::write_file(dir + "/tall.hdr", radiance);
    std::vector<Refusal> cases;
    for (const char* file : {"tall.tga", "tall.sr", "tall.hdr"}) {
        cases.push_back({file, "Image file " + dir + "/" + file + " is truncated"});
    }
    expect_refusals(dir, cases);
}

// Formats no decoder here reads are refused by name; what no signature names is unknown.
TEST(ImageReader, NamesTheFormatsItDoesNotRead) {
    const std::string dir = kavri_test::temp_dir("image-reader-unread");
    std::string animated = image_files::opencv_bytes(image_files::blocks(16, 16), ".webp", {cv::IMWRITE_WEBP_QUALITY, 101});
    // A VP8X header with the animation flag in front of the image chunk.
    std::string vp8x = std::string("VP8X") + std::string("\x0A\0\0\0", 4) + std::string("\x02\0\0\0", 4) +
                       std::string("\x0F\0\0\x0F\0\0", 6);
    animated = animated.substr(0, 12) + vp8x + animated.substr(12);
    put_le32(animated, 4, uint32_t(animated.size() - 8));
    std::string exr = image_files::opencv_float_bytes(image_files::blocks(16, 16), ".exr");
    std::string multi_part = exr;
    multi_part[5] = char(multi_part[5] | 0x10);
    std::string dicom(128, '\0');
    dicom += "DICM" + std::string(64, '\0');
    const struct {
        std::string name, bytes, message;
    } cases[] = {
        {"photo.heic", std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24), "HEIF images are not read"},
        {"photo.avif", std::string("\0\0\0\x1C" "ftypavif\0\0\0\0avifmif1miaf", 28), "AVIF images are not read"},
        {"bare.jxl", std::string("\xFF\x0A\xFA\x7F\x01\x90\x08", 7), "JPEG XL images are not read"},
        {"boxed.jxl", std::string("\0\0\0\x0CJXL \r\n\x87\n", 12), "JPEG XL images are not read"},
        {"icon.ico", std::string("\0\0\1\0\1\0\x10\x10", 8), "ICO images are not read"},
        {"scan.dcm", dicom, "DICOM images are not read"},
        {"picture.qoi", std::string("qoif\0\0\0\x10\0\0\0\x10\3\0", 14), "QOI images are not read"},
        {"animated.webp", animated, "animated WebP images are not read"},
        {"parts.exr", multi_part, "multi-part OpenEXR images are not read"},
        {"text.png", "not an image", "unknown image type"},
        {"bad.pam", "P7\nWIDTH 4\nHEIGHT x\nENDHDR\n", "bad PAM header"},
        {"bad.ppm", "P6\n4 4\n25x\n", "bad PNM header"},
    };
    std::vector<Refusal> refusals;
    for (const auto& c : cases) {
        image_files::write_file(dir + "/" + c.name, c.bytes);
        refusals.push_back({c.name, "Cannot decode image " + dir + "/" + c.name + ": " + c.message});
    }
    expect_refusals(dir, refusals);
}

}  // namespace
