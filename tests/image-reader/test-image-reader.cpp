// The stand-ins' image reader: what it refuses before decoding (declared size, cut data) and
// that what it accepts decodes to the written pixels.
#include <gtest/gtest.h>

#include <string>

#include "image-reader.h"
#include "test-images.h"
#include "test-paths.h"

namespace {

std::string error_of(const std::string& path, const kavri_image::ImageLimits& limits = {}) {
    try {
        kavri_image::read_image(path, limits);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(ImageReader, RefusesBeforeDecoding) {
    const std::string dir = kavri_test::temp_dir("image-reader-refusals");
    kavri_test::write_png_declaring(dir + "/bomb.png", 30000, 30000);
    kavri_test::write_png_declaring(dir + "/square.png", 16384, 16384);
    kavri_test::write_png_declaring(dir + "/flat.png", 40000001, 1);
    kavri_test::write_png_declaring(dir + "/at-limit.png", 8000, 5000);
    kavri_test::write_cut_jpeg(dir + "/cut.jpg", 64, 48, 0.6);
    kavri_test::write_cut_jpeg(dir + "/no-end.jpg", 64, 48, 0.999);
    kavri_test::write_noise_png(dir + "/whole.png", 40, 30);
    const std::string png = kavri_test::read_file_bytes(dir + "/whole.png");
    kavri_test::write_file_bytes(dir + "/cut.png", png.substr(0, png.size() - 12));  // no end chunk
    kavri_test::write_file_bytes(dir + "/empty.png", "");
    kavri_test::write_file_bytes(dir + "/text.png", "not an image");
    kavri_image::ImageLimits small;
    small.max_file_bytes = 100;
    kavri_image::ImageLimits sided;
    sided.max_side = 16;

    const struct {
        std::string file;
        std::string message;
        kavri_image::ImageLimits limits;
    } cases[] = {
        {"bomb.png", "Image " + dir + "/bomb.png is 30000x30000, more than 40000000 pixels", {}},
        {"square.png", "Image " + dir + "/square.png is 16384x16384, more than 40000000 pixels", {}},
        {"flat.png", "Image " + dir + "/flat.png is 40000001x1, more than 40000000 pixels", {}},
        // A declared size within the bounds reaches the decoder, which finds 8 x 8 pixels of data.
        {"at-limit.png", "Cannot decode image " + dir + "/at-limit.png: ", {}},
        {"cut.jpg", "Image file " + dir + "/cut.jpg is truncated", {}},
        {"no-end.jpg", "Image file " + dir + "/no-end.jpg is truncated", {}},
        {"cut.png", "Image file " + dir + "/cut.png is truncated", {}},
        {"empty.png", "Image file " + dir + "/empty.png is empty", {}},
        {"text.png", "Cannot decode image " + dir + "/text.png: ", {}},
        {"missing.png", "Cannot open image file " + dir + "/missing.png: ", {}},
        {"whole.png", "Image file " + dir + "/whole.png is too large (" + std::to_string(png.size()) + " bytes)", small},
        {"whole.png", "Image " + dir + "/whole.png is 40x30, larger than 16 pixels on a side", sided},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string message = error_of(dir + "/" + c.file, c.limits);
        EXPECT_EQ(message.compare(0, c.message.size(), c.message), 0) << message;
        std::string inspected;
        try {
            kavri_image::inspect_image(dir + "/" + c.file, c.limits);
        } catch (const std::runtime_error& e) {
            inspected = e.what();
        }
        // Inspection refuses the same files, bar the one only decoding finds.
        if (c.file != "at-limit.png") {
            EXPECT_EQ(inspected, message);
        } else {
            EXPECT_EQ(inspected, "");
        }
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
        const kavri_image::ImageSize size = kavri_image::inspect_image(dir + "/" + name);
        EXPECT_EQ(size.width, 33);
        EXPECT_EQ(size.height, 17);
        EXPECT_EQ(kavri_image::read_image(dir + "/" + name).pixels.size(), 33u * 17u * 3u);
    }
}

}  // namespace
