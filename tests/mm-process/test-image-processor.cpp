// Image side of the multimodal stand-in: decoding, resizing, normalisation and patch layout.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include <stb_image_write.h>

#include "image-files.h"
#include "image-processor.h"
#include "mm-process.h"
#include "test-paths.h"

using mm_process::velkan::Image;
using mm_process::velkan::ImageProcessorConfig;

namespace {

// Red holds the row, green the column, blue a mix of both.
Image coordinate_image(int height, int width) {
    // Casts wrap at 256, so rows and columns are told apart only for sides up to 256; every
    // picture built here is smaller.
    Image img = Image::from_shape({size_t(height), size_t(width), size_t(3)});
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            img(y, x, 0) = static_cast<uint8_t>(y);
            img(y, x, 1) = static_cast<uint8_t>(x);
            img(y, x, 2) = static_cast<uint8_t>((7 * y + 3 * x) % 256);
        }
    }
    return img;
}

std::vector<size_t> dims(const Image& img) { return {img.shape().begin(), img.shape().end()}; }

// Expects shape [height, width, 3] with rows packed at width * 3 bytes; a failed ASSERT returns
// from this helper only.
void write_png(const std::string& path, const Image& img) {
    ASSERT_NE(stbi_write_png(path.c_str(), int(img.shape()[1]), int(img.shape()[0]), 3, img.data(),
                             int(img.shape()[1] * 3)),
              0);
}

// Gives the runtime_error message, or "" when the load succeeds; other exception types pass
// through.
std::string load_error(const std::string& path, const ImageProcessorConfig& config = {}) {
    try {
        mm_process::velkan::load_image(path, config);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// Patchify, then undo it by the documented layout: every pixel comes back, both frames.
TEST(VisionPreprocess, CoordinatesSurvivePatchifyAndBack) {
    const ImageProcessorConfig config;  // 16-pixel patches, 2x2 windows, 2 frames
    const Image img = coordinate_image(64, 96);
    // 64 x 96 is already a multiple of 32, so there is no resize: 1 frame of 4 x 6 patches of 16
    // pixels gives 24 rows of 3 channels x 2 frames x 16 x 16 = 1536 values.
    const auto f = mm_process::velkan::preprocess_images({img}, config);
    ASSERT_EQ(f.image_grid_thw.shape(), (std::vector<size_t>{1, 3}));
    EXPECT_EQ(f.image_grid_thw(0, 0), 1u);
    EXPECT_EQ(f.image_grid_thw(0, 1), 4u);
    EXPECT_EQ(f.image_grid_thw(0, 2), 6u);
    ASSERT_EQ(f.pixel_values.shape(), (std::vector<size_t>{24, 1536}));

    // wb is the number of 2 x 2 windows across: 6 patches / 2 = 3.
    const int p = 16, m = 2, wb = 3;
    Image back = Image::from_shape(img.shape());
    for (size_t row = 0; row < 24; row++) {
        // Row order: window row, window column, then row and column inside the window.
        const int win = int(row) / (m * m), in = int(row) % (m * m);
        // Row 5 gives win 1 and in 1, so y0 = (0 * 2 + 0) * 16 = 0 and x0 = (1 * 2 + 1) * 16 = 48.
        const int y0 = ((win / wb) * m + in / m) * p;
        const int x0 = ((win % wb) * m + in % m) * p;
        for (int col = 0; col < 1536; col++) {
            // Column order: channel, frame, row, column.
            const int ch = col / (2 * p * p), t = (col / (p * p)) % 2, py = (col / p) % p, px = col % p;
            const float v = f.pixel_values(row, col);
            // Undoes the normalisation (x / 255 - 0.5) / 0.5, rounding back to the nearest byte.
            const int value = static_cast<int>(std::lround((v * 0.5f + 0.5f) * 255.0f));
            if (t == 0) {
                back(y0 + py, x0 + px, ch) = static_cast<uint8_t>(value);
            } else {
                // The second frame must repeat the first, p * p = 256 columns earlier in the same
                // channel block.
                ASSERT_EQ(v, f.pixel_values(row, col - p * p)) << "frames differ at row " << row;
            }
        }
    }
    // Every pixel is written from frame 0 exactly once, so the rebuilt image must equal the input.
    EXPECT_EQ(back, img);
}

TEST(VisionPreprocess, Normalisation) {
    Image img = Image::from_shape({32, 32, 3});
    for (size_t i = 0; i < img.size(); i++) {
        // Interleaved channels: red 0, green 255 and blue 128 in every pixel.
        img.data()[i] = static_cast<uint8_t>(i % 3 == 0 ? 0 : i % 3 == 1 ? 255 : 128);
    }
    ImageProcessorConfig config;
    // A lower bound of 1024 pixels keeps 32 x 32 unscaled: 2 x 2 patches give 4 rows.
    config.min_pixels = 32 * 32;
    const auto f = mm_process::velkan::preprocess_images({img}, config);
    ASSERT_EQ(f.pixel_values.shape(), (std::vector<size_t>{4, 1536}));
    // Columns 0, 512 and 1024 start the red, green and blue blocks; blue 128 maps to 2 * 128 / 255
    // - 1 = 1 / 255.
    EXPECT_FLOAT_EQ(f.pixel_values(0, 0), -1.0f);         // red 0
    EXPECT_FLOAT_EQ(f.pixel_values(0, 512), 1.0f);        // green 255
    EXPECT_NEAR(f.pixel_values(0, 1024), 1.0f / 255.0f, 1e-6);  // blue 128
}

TEST(VisionPreprocess, ResizeTable) {
    const ImageProcessorConfig config;  // factor 32, 4096 .. 1048576 pixels
    struct Case {
        int h, w, want_h, want_w;
    };
    const Case cases[] = {
        {64, 96, 64, 96},        // already whole windows
        {100, 100, 96, 96},      // nearest multiple
        {50, 70, 64, 64},
        {10, 10, 64, 64},        // below the lower bound: scaled up
        {30, 100, 64, 128},      // 32x96 is below 4096: 35.05x116.85, each rounded up to 32
        {1080, 1920, 768, 1344}, // above the upper bound: scaled down, 4032 patches
        {4000, 3000, 1152, 864},
        {32, 6400, 32, 6400},    // aspect ratio 200 exactly
        {1024, 1024, 1024, 1024},  // exactly 4096 patches
    };
    for (const Case& c : cases) {
        const auto got = mm_process::velkan::smart_resize(c.h, c.w, config);
        EXPECT_EQ(got.first, c.want_h) << c.h << "x" << c.w;
        EXPECT_EQ(got.second, c.want_w) << c.h << "x" << c.w;
    }
    // 6433 / 32 is just over the aspect ratio of 200, so it is rejected, as is any side of zero or
    // below.
    EXPECT_THROW(mm_process::velkan::smart_resize(32, 6433, config), std::invalid_argument);
    EXPECT_THROW(mm_process::velkan::smart_resize(0, 10, config), std::invalid_argument);
    EXPECT_THROW(mm_process::velkan::smart_resize(10, -1, config), std::invalid_argument);
}

// Any size within the aspect bound ends in whole windows, at most 4096 patches, at least the
// lower bound, and close to its aspect ratio.
TEST(VisionPreprocess, ResizeBoundsHoldForManySizes) {
    const ImageProcessorConfig config;
    // A fixed seed keeps the 2000 sizes the same on every run.
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> side(1, 12000);
    for (int i = 0; i < 2000; i++) {
        const int h = side(rng), w = side(rng);
        // Sizes past the aspect bound are skipped, since smart_resize throws for them.
        if (std::max(h, w) > 200 * std::min(h, w)) {
            continue;
        }
        const auto got = mm_process::velkan::smart_resize(h, w, config);
        SCOPED_TRACE(std::to_string(h) + "x" + std::to_string(w));
        ASSERT_EQ(got.first % 32, 0);
        ASSERT_EQ(got.second % 32, 0);
        // At most 4096 patches of 16 x 16, that is 1048576 pixels.
        ASSERT_LE(int64_t(got.first / 16) * (got.second / 16), 4096);
        ASSERT_GE(int64_t(got.first) * got.second, config.min_pixels);
        // Compares output and input aspect ratios, only when both sides are at least 256, since
        // rounding a smaller side to 32 shifts its ratio too much.
        const double ratio = double(got.second) / got.first / (double(w) / h);
        if (std::min(got.first, got.second) >= 256) {
            ASSERT_NEAR(ratio, 1.0, 0.15);
        }
    }
}

TEST(VisionPreprocess, ResizedImagesKeepFlatColourAndGridRows) {
    Image grey = Image::from_shape({40, 40, 3});
    grey.fill(200);
    const Image coords = coordinate_image(64, 96);
    const auto f = mm_process::velkan::preprocess_images({grey, coords});
    ASSERT_EQ(f.image_grid_thw.shape(), (std::vector<size_t>{2, 3}));
    // 40 x 40 is below 4096 pixels and is scaled up to 64 x 64: 4 x 4 patches give 16 rows.
    EXPECT_EQ(f.image_grid_thw(0, 1), 4u);  // 40x40 -> 64x64
    EXPECT_EQ(f.image_grid_thw(0, 2), 4u);
    EXPECT_EQ(f.image_grid_thw(1, 1), 4u);
    EXPECT_EQ(f.image_grid_thw(1, 2), 6u);
    ASSERT_EQ(f.pixel_values.shape()[0], 16u + 24u);
    // A flat colour stays flat through resizing, so every value is the normalised 200.
    const float expected = (200.0f / 255.0f - 0.5f) / 0.5f;
    for (size_t r = 0; r < 16; r++) {
        // Samples every 37th column rather than all 1536.
        for (size_t c = 0; c < 1536; c += 37) {
            ASSERT_NEAR(f.pixel_values(r, c), expected, 1e-6) << r << "," << c;
        }
    }
    // The second image's rows follow unchanged by the first.
    const auto alone = mm_process::velkan::preprocess_images({coords});
    for (size_t r = 0; r < 24; r++) {
        for (size_t c = 0; c < 1536; c += 41) {
            ASSERT_EQ(f.pixel_values(16 + r, c), alone.pixel_values(r, c));
        }
    }
    // Four channels are refused, and an empty list yields zero rows.
    EXPECT_THROW(mm_process::velkan::preprocess_images({Image::from_shape({32, 32, 4})}), std::invalid_argument);
    EXPECT_EQ(mm_process::velkan::preprocess_images({}).pixel_values.shape()[0], 0u);
}

TEST(VisionPreprocess, DecodesPngAndJpeg) {
    const std::string dir = kavri_test::temp_dir("vision_decode");
    const Image img = coordinate_image(48, 80);
    write_png(dir + "/a.png", img);
    // PNG is lossless, so the load must match exactly.
    EXPECT_EQ(mm_process::velkan::load_image(dir + "/a.png"), img);

    Image flat = Image::from_shape({16, 24, 3});
    for (int y = 0; y < 16; y++) {
        for (int x = 0; x < 24; x++) {
            flat(y, x, 0) = 200;
            flat(y, x, 1) = 40;
            flat(y, x, 2) = 90;
        }
    }
    // JPEG at quality 95; each sample may differ by up to 4.
    ASSERT_NE(stbi_write_jpg((dir + "/b.jpg").c_str(), 24, 16, 3, flat.data(), 95), 0);
    const Image jpg = mm_process::velkan::load_image(dir + "/b.jpg");
    ASSERT_EQ(jpg.shape(), flat.shape());
    for (size_t i = 0; i < jpg.size(); i++) {
        ASSERT_NEAR(int(jpg.data()[i]), int(flat.data()[i]), 4) << i;
    }

    // A grey PNG comes back as RGB.
    std::vector<uint8_t> grey(10 * 6, 77);
    ASSERT_NE(stbi_write_png((dir + "/g.png").c_str(), 10, 6, 1, grey.data(), 10), 0);
    const Image g = mm_process::velkan::load_image(dir + "/g.png");
    EXPECT_EQ(dims(g), (std::vector<size_t>{6, 10, 3}));
    // The grey value reaches every channel, down to blue of the last pixel.
    EXPECT_EQ(g(5, 9, 2), 77);
}

// Every format of the image reader, and a photo's EXIF orientation, come in as the picture
// shows (the reader's own table, read through the pre-processing).
TEST(VisionPreprocess, DecodesEveryFormatAsShown) {
    const std::string dir = kavri_test::temp_dir("vision_decode_formats");
    std::vector<image_files::FormatFile> files = image_files::format_files(48, 32);
    const image_files::Picture stored = image_files::blocks(48, 32);
    // Orientation 8 is expected as `turned` shows it, within 3.
    files.push_back({"turned.jpg", image_files::with_exif_orientation(image_files::jpeg_bytes(stored), 8), "JPEG",
                     image_files::turned(stored, 8), 3});
    for (const image_files::FormatFile& f : files) {
        SCOPED_TRACE(f.name);
        image_files::write_file(dir + "/" + f.name, f.bytes);
        const Image img = mm_process::velkan::load_image(dir + "/" + f.name);
        // Shape [height, width, 3] becomes a Picture of width, height and the RGB bytes.
        const image_files::Picture decoded{int(img.shape()[1]), int(img.shape()[0]),
                                           std::vector<uint8_t>(img.begin(), img.end())};
        const int difference = image_files::max_difference(decoded, f.expected);
        EXPECT_GE(difference, 0) << decoded.width << "x" << decoded.height;
        EXPECT_LE(difference, f.tolerance);
    }
}

TEST(VisionPreprocess, LoadErrors) {
    const std::string dir = kavri_test::temp_dir("vision_decode_errors");
    // Makes an empty file of zero bytes.
    std::ofstream(dir + "/empty.png");
    std::ofstream(dir + "/text.png") << "not an image at all";
    // One column more than the 16384-pixel side limit.
    write_png(dir + "/wide.png", Image::from_shape({1, 16385, 3}));
    write_png(dir + "/ok.png", coordinate_image(40, 40));
    {
        std::ifstream in(dir + "/ok.png", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The first half of a valid PNG.
        std::ofstream(dir + "/cut.png", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    }
    // Matched as substrings: text.png checks only the prefix, since the decoder's reason follows
    // it, and wide.png only the size clause.
    const std::pair<std::string, std::string> cases[] = {
        {dir + "/missing.png", "Cannot open image file " + dir + "/missing.png"},
        {dir + "/empty.png", "Image file " + dir + "/empty.png is empty"},
        {dir + "/text.png", "Cannot decode image " + dir + "/text.png: "},
        {dir + "/cut.png", "Image file " + dir + "/cut.png is truncated"},
        {dir + "/wide.png", "is 16385x1, larger than 16384 pixels on a side"},
    };
    for (const auto& c : cases) {
        const std::string err = load_error(c.first);
        EXPECT_NE(err.find(c.second), std::string::npos) << c.first << ": " << err;
    }
}

// Run-length TGA: a flat picture packs 128 pixels into 4 bytes and still loads, while a few
// bytes declaring a huge picture are refused before the decoder expands them.
TEST(VisionPreprocess, RunLengthTgaLoadsUnlessItCannotFillItsSize) {
    const std::string dir = kavri_test::temp_dir("vision_decode_tga");
    Image flat = Image::from_shape({4, 1024, 3});
    std::fill(flat.begin(), flat.end(), uint8_t(120));
    // stb's global flag turns run-length coding on for this write and every later TGA write in the
    // process.
    stbi_write_tga_with_rle = 1;
    ASSERT_NE(stbi_write_tga((dir + "/flat.tga").c_str(), 1024, 4, 3, flat.data()), 0);
    EXPECT_EQ(mm_process::velkan::load_image(dir + "/flat.tga"), flat);

    std::string bytes;
    {
        std::ifstream in(dir + "/flat.tga", std::ios::binary);
        bytes.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // TGA image type 10; bytes 14 and 15 hold the height, little-endian, so 0x00 0x10 declares
    // 4096 rows.
    ASSERT_EQ(bytes[2], 10);  // run-length true colour
    bytes[14] = char(0x00);
    bytes[15] = char(0x10);  // 4096 rows where the data holds 4
    std::ofstream(dir + "/tall.tga", std::ios::binary) << bytes;
    const std::string err = load_error(dir + "/tall.tga");
    EXPECT_NE(err.find("Image file " + dir + "/tall.tga is truncated"), std::string::npos) << err;
}

TEST(VisionPreprocess, MediaOfMessagesInOrder) {
    const std::string dir = kavri_test::temp_dir("vision_mm_info");
    write_png(dir + "/a.png", coordinate_image(8, 12));
    write_png(dir + "/b.png", coordinate_image(20, 4));
    // One role is given by the constant and one by the string "user".
    mm_process::ChatMessage m1(mm_process::ChatMessage::ROLE_USER, "look");
    mm_process::MMContent a, b;
    a.type = b.type = mm_process::MMContent::TYPE_IMAGE;
    a.image = dir + "/a.png";
    b.image = dir + "/b.png";
    m1.contents = {a};
    mm_process::ChatMessage m2("user", "and");
    m2.contents = {b};
    // Images come back in message order; the tuple's second part stays empty here.
    const auto media = mm_process::velkan::process_mm_info({m1, m2});
    ASSERT_EQ(std::get<0>(media).size(), 2u);
    EXPECT_EQ(dims(std::get<0>(media)[0]), (std::vector<size_t>{8, 12, 3}));
    EXPECT_EQ(dims(std::get<0>(media)[1]), (std::vector<size_t>{20, 4, 3}));
    EXPECT_TRUE(std::get<1>(media).empty());

    mm_process::MMContent missing;
    missing.type = mm_process::MMContent::TYPE_IMAGE;
    missing.image = dir + "/nope.png";
    m1.contents = {missing};
    // A missing file throws runtime_error out of process_mm_info.
    EXPECT_THROW(mm_process::velkan::process_mm_info({m1}), std::runtime_error);
}
