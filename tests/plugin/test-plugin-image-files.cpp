// Pictures in every format the image reader takes, as a host passes them: a chat turn reads
// them with and without rescaling, and the OCR adapter reads them; a photo's EXIF orientation
// gives the answer its copy turned by hand gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <tiffio.h>

#include "image-files.h"
#include "ocr-host.h"
#include "plugin-host.h"
#include "test-paths.h"
#include "variant-files.h"
#include "vlm-host.h"

using namespace plugin_host;
using namespace vlm_host;
namespace fs = std::filesystem;

namespace {

std::string prompt_with_image(const std::string& text) { return user_turn(picture_group() + text); }

// A turn of a few tokens on one image, after a reset: greedy unless a sampler is given.
Turn chat(kavri::IVlm& vlm, const std::string& image, int32_t max_length, ml_SamplerConfig sampler = {},
          int32_t tokens = 4) {
    EXPECT_EQ(vlm.reset(), ML_SUCCESS);
    const char* paths[] = {image.c_str()};
    ml_GenerationConfig config = generation_config(tokens, &sampler);
    config.image_paths = paths;
    config.image_count = 1;
    config.image_max_length = max_length;
    return generate(vlm, prompt_with_image("What is this?"), &config);
}

// Drawn at temperature 1 from a fixed seed: eight tokens that follow small changes of the
// model's output, where a greedy answer of the tiny model stays the same for many pictures.
Turn sampled_chat(kavri::IVlm& vlm, const std::string& image, int32_t max_length) {
    ml_SamplerConfig sampler{};
    sampler.param0 = 1.0f;
    sampler.param7 = 42;
    return chat(vlm, image, max_length, sampler, 8);
}

image_files::Picture flat(int width, int height, uint8_t value) {
    return {width, height, std::vector<uint8_t>(size_t(width) * height * 3, value)};
}

// The rescaled copies go to a temporary folder of the test's own.
class ImageFiles : public testing::Test {
   protected:
    ImageFiles()
        : dir_(kavri_test::temp_dir("image-files")),
          tmp_(kavri_test::temp_dir("image-files-tmp")),
          tmpdir_("TMPDIR", tmp_.c_str()) {}

    std::string write(const std::string& name, const std::string& bytes) {
        const std::string path = dir_ + "/" + name;
        image_files::write_file(path, bytes);
        return path;
    }

    bool tmp_empty() const { return fs::is_empty(tmp_); }

    const std::string dir_, tmp_;
    ScopedEnv tmpdir_;
};

}  // namespace

// Every format reaches the model, and with rescaling through the reader's picture, never
// falling back to the original. A lossless one gives the answer of the same picture in PNG,
// unscaled and rescaled (ffmpeg writes the same JPEG copy of the same pixels); a lossy one a
// turn of the same number of image tokens.
TEST_F(ImageFiles, ChatReadsEveryFormat) {
    VlmPtr vlm = created_vlm(shared_model());
    std::map<std::pair<std::vector<uint8_t>, int32_t>, Turn> references;  // by the picture's pixels and max_length
    for (const image_files::FormatFile& f : image_files::format_files(64, 64)) {
        SCOPED_TRACE(f.name);
        const std::string path = write(f.name + f.extension, f.bytes);
        for (int32_t max_length : {0, 640}) {
            SCOPED_TRACE(max_length);
            auto reference = references.find({f.expected.rgb, max_length});
            if (reference == references.end()) {
                const std::string png = write(f.name + "-reference.png", image_files::opencv_bytes(f.expected, ".png"));
                reference = references.emplace(std::pair(f.expected.rgb, max_length), chat(*vlm, png, max_length)).first;
                ASSERT_EQ(reference->second.status, ML_SUCCESS);
            }
            LogCapture log;
            const Turn turn = chat(*vlm, path, max_length);
            ASSERT_EQ(turn.status, ML_SUCCESS) << log.dump();
            EXPECT_TRUE(log.starting_with("Image 1 preprocessing failed").empty()) << log.dump();
            EXPECT_EQ(turn.profile.prompt_tokens, reference->second.profile.prompt_tokens);
            EXPECT_TRUE(tmp_empty());
            if (f.tolerance == 0) {
                EXPECT_EQ(turn.full_text, reference->second.full_text);
            }
        }
    }
}

// Every format is read by the OCR adapter: the forced recognizer's text over the whole picture.
TEST_F(ImageFiles, OcrReadsEveryFormat) {
    CvPtr cv = ocr_host::created_cv();
    for (const image_files::FormatFile& f : image_files::format_files(64, 64)) {
        SCOPED_TRACE(f.name);
        LogCapture log;
        const ocr_host::Reading reading = ocr_host::infer(*cv, write(f.name + f.extension, f.bytes).c_str());
        ASSERT_EQ(reading.status, ML_SUCCESS) << log.dump();
        ASSERT_EQ(reading.lines.size(), 1u);
        EXPECT_EQ(reading.lines[0].text, ocr_host::kForcedText);
    }
}

// A JPEG stored sideways with orientation 6 (turn clockwise to show) and a copy turned by hand:
// flat 8 x 8 blocks at full quality, 4:4:4, so that every decoder gives both exactly the same
// pixels. Their answers agree unscaled, re-encoded and scaled; the stored picture's differs.
TEST_F(ImageFiles, OrientedPhotoAnswersAsItsTurnedCopy) {
    const image_files::Picture stored = image_files::blocks(64, 32, 8);
    const std::string stored_jpeg = image_files::jpeg_bytes(stored);
    const std::string oriented = write("oriented.jpg", image_files::with_exif_orientation(stored_jpeg, 6));
    const std::string turned = write("turned.jpg", image_files::jpeg_bytes(image_files::turned(stored, 6)));
    const std::string unturned = write("stored.jpg", stored_jpeg);
    // What the pictures hold, as OpenCV shows them.
    const cv::Mat a = cv::imread(oriented, cv::IMREAD_COLOR), b = cv::imread(turned, cv::IMREAD_COLOR);
    ASSERT_EQ(a.size(), cv::Size(32, 64));
    ASSERT_EQ(cv::norm(a, b, cv::NORM_INF), 0);

    VlmPtr vlm = created_vlm(shared_model());
    for (int32_t max_length : {0, 640, 24}) {
        SCOPED_TRACE(max_length);
        LogCapture log;
        const Turn from_exif = chat(*vlm, oriented, max_length);
        const Turn by_hand = chat(*vlm, turned, max_length);
        ASSERT_EQ(from_exif.status, ML_SUCCESS) << log.dump();
        ASSERT_EQ(by_hand.status, ML_SUCCESS) << log.dump();
        EXPECT_TRUE(log.starting_with("Image 1 preprocessing failed").empty()) << log.dump();
        EXPECT_EQ(from_exif.full_text, by_hand.full_text);
        EXPECT_EQ(from_exif.profile.prompt_tokens, by_hand.profile.prompt_tokens);
        EXPECT_NE(chat(*vlm, unturned, max_length).full_text, from_exif.full_text);
        if (max_length == 24) {
            EXPECT_TRUE(log.has(ML_LOG_LEVEL_INFO, "Resizing image from 32x64 to 24x48 (max_length: 24)")) << log.dump();
        }
    }
    EXPECT_TRUE(tmp_empty());
}

// Formats that ffmpeg, decoding them itself, showed otherwise than the reader: PFM (upside down),
// tiled TIFF (black), CMYK JPEG-compressed TIFF (white) and an animated GIF (refused, so the turn
// fell back to the original). Each gives the answer of its picture stored as PNG, unscaled,
// re-encoded and scaled, while those wrong pictures give other answers. The answers are
// sampled, so that they tell pictures apart.
TEST_F(ImageFiles, RescaledCopyShowsWhatTheReaderShows) {
    const image_files::Picture picture = image_files::blocks(64, 64);
    const image_files::Picture upside_down = image_files::turned(picture, 4);
    const std::string tiled_lzw = dir_ + "/tiled-lzw.tiff", tiled_deflate = dir_ + "/tiled-deflate.tiff";
    const std::string cmyk = dir_ + "/cmyk-jpeg.tiff";
    using image_files::TiffKind;
    image_files::write_file(tiled_lzw, image_files::tiff_bytes(picture, {TiffKind::rgb, 8, COMPRESSION_LZW, 16}));
    image_files::write_file(tiled_deflate,
                            image_files::tiff_bytes(picture, {TiffKind::rgb, 8, COMPRESSION_ADOBE_DEFLATE, 16}));
    // Cyan, magenta and yellow the complements of red, green and blue, no black: the picture
    // shows unchanged.
    image_files::write_file(cmyk, image_files::tiff_bytes(picture, {TiffKind::cmyk, 8, COMPRESSION_JPEG}));
    const std::string files[] = {
        write("picture.pfm", image_files::opencv_float_bytes(picture, ".pfm")),
        tiled_lzw,
        tiled_deflate,
        cmyk,
        write("animated.gif", image_files::gif_animated_bytes(picture, upside_down)),
    };
    const std::string png = write("picture.png", image_files::opencv_bytes(picture, ".png"));
    // What the TIFF files hold, as OpenCV shows them.
    const cv::Mat shown = cv::imread(png, cv::IMREAD_COLOR);
    for (const std::string& tiff : {tiled_lzw, tiled_deflate, cmyk}) {
        ASSERT_EQ(cv::norm(cv::imread(tiff, cv::IMREAD_COLOR), shown, cv::NORM_INF), 0) << tiff;
    }
    const std::string wrong[] = {
        write("upside-down.png", image_files::opencv_bytes(upside_down, ".png")),
        write("black.png", image_files::opencv_bytes(flat(64, 64, 0), ".png")),
        write("white.png", image_files::opencv_bytes(flat(64, 64, 255), ".png")),
    };

    VlmPtr vlm = created_vlm(shared_model());
    for (int32_t max_length : {0, 640, 48}) {
        SCOPED_TRACE(max_length);
        LogCapture log;
        const Turn reference = sampled_chat(*vlm, png, max_length);
        ASSERT_EQ(reference.status, ML_SUCCESS) << log.dump();
        for (const std::string& other : wrong) {
            EXPECT_NE(sampled_chat(*vlm, other, max_length).full_text, reference.full_text) << other;
        }
        for (const std::string& file : files) {
            SCOPED_TRACE(file);
            const Turn turn = sampled_chat(*vlm, file, max_length);
            ASSERT_EQ(turn.status, ML_SUCCESS) << log.dump();
            EXPECT_EQ(turn.full_text, reference.full_text);
            EXPECT_EQ(turn.profile.prompt_tokens, reference.profile.prompt_tokens);
        }
        EXPECT_TRUE(log.starting_with("Image 1 preprocessing failed").empty()) << log.dump();
        if (max_length == 48) {
            EXPECT_EQ(log.starting_with("Resizing image from 64x64 to 48x48 (max_length: 48)").size(), 9u)
                << log.dump();
        }
    }
    EXPECT_TRUE(tmp_empty());
}
