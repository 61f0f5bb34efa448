// The decoder's way through the built library: a separate shared library constructs
// PipelineImpl inline and calls the exported free, load_model, run and print_model_info.
#include <gtest/gtest.h>

#include "seam-client.h"
#include "vision-test-util.h"

using namespace vision_test;

namespace {

// -C demangles the names so they can be searched as C++ signatures. -D reads the dynamic symbol
// table. The single quotes keep a path with spaces as one argument. A non-zero exit fails the
// test, but the output is still returned.
std::string symbols(const std::string& nm_args, const std::string& lib) {
    std::string out;
    EXPECT_EQ(kavri_test::run_command("nm " + nm_args + " '" + lib + "'", &out), 0);
    return out;
}

// Names ending in "(" match any parameter list. The vtable is listed because the client constructs
// PipelineImpl inline, and that construction refers to the vtable, so the library must supply it.
const char* const kSeamSymbols[] = {
    "velkan_vision::PipelineImpl::free()",
    "velkan_vision::PipelineImpl::load_model(",
    "velkan_vision::PipelineImpl::run(",
    "velkan_vision::PipelineImpl::print_model_info() const",
    "vtable for velkan_vision::PipelineImpl",
};

}  // namespace

// Each name must be defined in the vision library and undefined in the client. This means the
// client binds to the library's copy rather than one compiled into itself.
TEST(VisionSeam, LibraryExportsWhatTheDecoderCallsByName) {
    const std::string exported = symbols("-DC --defined-only", VELKAN_VISION_LIB);
    const std::string needed = symbols("-DC --undefined-only", SEAM_CLIENT_LIB);
    for (const char* name : kSeamSymbols) {
        EXPECT_NE(exported.find(name), std::string::npos) << name << " is not exported";
        EXPECT_NE(needed.find(name), std::string::npos) << name << " is not taken from the library";
    }
}

TEST(VisionSeam, EncodesThroughTheLibrary) {
    const std::string dir = kavri_test::temp_dir("vision_seam");
    kavri_fixture::write_vision_fixture(dir + "/v.gguf");
    // The values repeat every 13 elements and run from 0 to 0.6, so the input is reproducible
    // without a random generator.
    xt::xarray<float> pixels = xt::xarray<float>::from_shape({24, 24});
    for (size_t i = 0; i < pixels.size(); i++) {
        pixels.data()[i] = static_cast<float>(i % 13) * 0.05f;
    }
    ::testing::internal::CaptureStdout();
    // stdout is captured because seam_encode also prints the model information, which the report
    // check below relies on.
    const SeamOutcome out = seam_encode(dir + "/v.gguf", pixels, grid_array({{1, 4, 6}}));
    const std::string report = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(out.loaded);
    EXPECT_EQ(out.n_deepstack_layers, 3u);
    EXPECT_NE(report.find("VELKAN VISION MODEL - COMPREHENSIVE INFORMATION"), std::string::npos);
    ASSERT_FALSE(out.result.empty());
    // The grid 1x4x6 gives 24 patches. Merging 2x2 windows leaves 6 rows of the 24-wide output.
    EXPECT_EQ(out.result.image_embeds.shape(), (std::vector<size_t>{1, 1, 6, 24}));
    ASSERT_EQ(out.result.deepstack_image_embeds.size(), 3u);
    for (const auto& f : out.result.deepstack_image_embeds) {
        EXPECT_EQ(f.shape(), (std::vector<size_t>{1, 1, 6, 24}));
    }
}

// The decoder tells a failed encode by the dimension of image_embeds.
TEST(VisionSeam, FailedEncodeIsEmpty) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Both streams are captured, so the load failure stays off the console. Only stderr is
    // checked.
    const SeamOutcome out = seam_encode("/nonexistent/vision.gguf", xt::xarray<float>::from_shape({16, 24}),
                                        grid_array({{1, 4, 4}}));
    ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(out.loaded);
    EXPECT_NE(err.find("Failed to load model from /nonexistent/vision.gguf"), std::string::npos);
    EXPECT_NE(err.find("Model not loaded"), std::string::npos);
    EXPECT_TRUE(out.result.empty());
    // A 0-dimensional xarray still reports size 1, so callers can only detect the failed encode by
    // its dimension.
    EXPECT_EQ(out.result.image_embeds.dimension(), 0u);
    EXPECT_EQ(out.result.image_embeds.size(), 1u);  // why emptiness goes by dimension
    EXPECT_TRUE(out.result.deepstack_image_embeds.empty());
}
