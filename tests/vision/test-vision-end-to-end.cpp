// From an image file through the pre-processing stand-in and the encoder, against the
// independent reference (patches from the decoded pixels, then the numpy encoder).
#include <gtest/gtest.h>

#include <random>

#include <stb_image_write.h>

#include <xtensor/xadapt.hpp>

#include "image-processor.h"
#include "velkan-vision.h"
#include "vision-test-util.h"

using mm_process::velkan::Image;
using namespace vision_test;

namespace {

// One parameter set per image file. `extension` picks the writer: "png" selects the PNG writer,
// and anything else selects JPEG. `height` and `width` give the random image's size in pixels.
struct FileCase {
    const char* name;
    const char* extension;
    int height, width;
};

// gtest prints a parameter through this, so failures show the case name instead of raw bytes.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class VisionEndToEnd : public ::testing::TestWithParam<FileCase> {};

}  // namespace

// Both sides start from the same decoded pixels, so JPEG loss cannot make them differ. The test
// first checks the library's patches against the reference patchify, then checks the encoder
// output against the reference encoder run on those patches.
TEST_P(VisionEndToEnd, ImageFileToEmbeddings) {
    const FileCase& tc = GetParam();
    const std::string dir = kavri_test::temp_dir(std::string("vision_e2e_") + tc.name);
    const kavri_fixture::VisionFixtureConfig model_config;  // 2-pixel patches, 2x2 windows, deepstack {3, 1, 2}
    kavri_fixture::write_vision_fixture(dir + "/v.gguf", model_config);

    // The pre-processing constants follow the model's patch geometry.
    mm_process::velkan::ImageProcessorConfig proc;
    proc.patch_size = int(model_config.patch_size);
    proc.merge_size = int(model_config.spatial_merge_size);
    proc.temporal_patch_size = int(model_config.temporal_patch_size);
    // The pixel bounds sit well around the test images: 8x12 up to 12x16 is 96 to 192 pixels,
    // against 16 and 4096.
    proc.min_pixels = 16;
    proc.max_pixels = 64 * 64;

    Image img = Image::from_shape({size_t(tc.height), size_t(tc.width), size_t(3)});
    // A fixed seed writes the same image on every run, so failures reproduce.
    std::mt19937 rng(17);
    for (size_t i = 0; i < img.size(); i++) {
        img.data()[i] = static_cast<uint8_t>(rng() % 256);
    }
    const std::string path = dir + "/image." + tc.extension;
    if (std::string(tc.extension) == "png") {
        ASSERT_NE(stbi_write_png(path.c_str(), tc.width, tc.height, 3, img.data(), tc.width * 3), 0);
    } else {
        // 90 is the JPEG quality.
        ASSERT_NE(stbi_write_jpg(path.c_str(), tc.width, tc.height, 3, img.data(), 90), 0);
    }

    const Image decoded = mm_process::velkan::load_image(path, proc);
    const auto features = mm_process::velkan::preprocess_images({decoded}, proc);

    // The reference patches the decoded pixels at the size the stand-in chose.
    const auto size = mm_process::velkan::smart_resize(tc.height, tc.width, proc);
    const Image sized = mm_process::velkan::resize_image(decoded, size.first, size.second);
    xt::dump_npy(dir + "/image.npy", sized);
    // The three 2s are the fixture's patch, temporal and merge sizes. They must change together
    // with the model config.
    run_reference("patchify " + dir + "/image.npy 2 2 2 " + dir + "/pixels.npy");
    const xt::xarray<float> ref_pixels = load_npy(dir + "/pixels.npy");
    ASSERT_EQ(features.pixel_values.shape(), ref_pixels.shape());
    EXPECT_LT(max_abs_diff(features.pixel_values, ref_pixels), 1e-6f);

    // The decoder hands each image's rows and its grid row over as int.
    const xt::xarray<int> grid = xt::cast<int>(features.image_grid_thw);
    // Grid rows and columns count 2-pixel patches. A 12x16 image that keeps its size gives 6 and
    // 8.
    EXPECT_EQ(grid(0, 1), size.first / 2);
    EXPECT_EQ(grid(0, 2), size.second / 2);
    velkan_vision::PipelineImpl pipeline;
    ASSERT_TRUE(pipeline.load_model(dir + "/v.gguf"));
    const velkan_vision::InferenceResult result = pipeline.run(features.pixel_values, grid);
    ASSERT_FALSE(result.empty());
    ASSERT_EQ(result.deepstack_image_embeds.size(), 3u);

    const std::vector<std::vector<int>> grids = {{grid(0, 0), grid(0, 1), grid(0, 2)}};
    // The reference encoder reads the pixels.npy written by patchify, which already matched
    // features.pixel_values within 1e-6.
    run_reference("encoder " + dir + "/v.gguf " + dir + "/pixels.npy " + dir + grid_arg(grids));
    const xt::xarray<float> ref = load_npy(dir + "/image_embeds.npy");
    // The bound is absolute while the reference stays within ±1 and relative above that. For
    // example, if max_abs(ref) is 3, the allowance is 1.5e-2.
    EXPECT_LT(max_abs_diff(result.image_embeds, ref), 5e-3f * std::max(1.0f, max_abs(ref)));
    for (size_t k = 0; k < 3; k++) {
        const xt::xarray<float> ref_k = load_npy(dir + "/deepstack_" + std::to_string(k) + ".npy");
        EXPECT_LT(max_abs_diff(result.deepstack_image_embeds[k], ref_k), 5e-3f * std::max(1.0f, max_abs(ref_k)))
            << "deepstack " << k;
    }
}

// The files are 8x12, 12x16 and 10x14. 10x14 is not a multiple of the 4-pixel merge window, so its
// size has to be adjusted.
INSTANTIATE_TEST_SUITE_P(Vision, VisionEndToEnd,
                         ::testing::Values(FileCase{"png", "png", 8, 12}, FileCase{"jpeg", "jpg", 12, 16},
                                           FileCase{"png_resized", "png", 10, 14}),
                         [](const ::testing::TestParamInfo<FileCase>& info) { return info.param.name; });
