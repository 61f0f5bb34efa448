// Console reports of the vision library.
#include <gtest/gtest.h>

#include <iomanip>
#include <iostream>

#include "velkan-vision.h"
#include "vision-test-util.h"

using namespace vision_test;

namespace {

// This returns everything print_model_info wrote to stdout, so the tests can search it as a
// string.
std::string model_report(const velkan_vision::PipelineImpl& p) {
    ::testing::internal::CaptureStdout();
    p.print_model_info();
    return ::testing::internal::GetCapturedStdout();
}

std::string result_report(const velkan_vision::InferenceResult& r) {
    ::testing::internal::CaptureStdout();
    r.print();
    const std::string s = ::testing::internal::GetCapturedStdout();
    // Without this reset, later output in the same test binary would keep fixed notation.
    std::cout << std::defaultfloat << std::setprecision(6);  // print() leaves cout in fixed notation
    return s;
}

}  // namespace

// Each expected line is searched for as a fragment, not the whole report. The colour codes and
// padding inside a fragment must match byte for byte, but extra lines elsewhere are allowed.
TEST(VisionReport, ModelInformationOfTinyModel) {
    const std::string dir = kavri_test::temp_dir("vision_report");
    kavri_fixture::write_vision_fixture(dir + "/v.gguf");
    velkan_vision::PipelineImpl p;
    ASSERT_TRUE(p.load_model(dir + "/v.gguf"));
    // The worked numbers are as follows. The position table {36, 32} is the 6x6 grid by the hidden
    // size, and 36 × 32 = 1152. The rotary dimension 4 gives 2 inverse frequencies, half its size.
    // The depth of 4 matches the 4 blocks, and the index list {3, 1, 2} gives 3 mergers.
    const std::string report = model_report(p);
    // 2 + 16 x 4 + 6 + 6 x 3 slots; the position table's flag counts among the loaded ones.
    const char* const lines[] = {
        "\n" "================================================================================\n"
        "\033[1;34mVELKAN VISION MODEL - COMPREHENSIVE INFORMATION\033[0m\n",
        "\n\033[1;32m\U0001f4d0 MODEL ARCHITECTURE\033[0m\n--------------------------------------------------\n",
        "  \033[1;33mDepth (Layers):\033[0m              4\n",
        "  \033[1;33mHead Dimension:\033[0m              8\n",
        "  \033[1;33mHidden Activation:\033[0m           gelu_pytorch_tanh\n",
        "  \033[1;33mOutput Hidden Size:\033[0m          24\n",
        "\n\033[1;32m\U0001f5bc\ufe0f  VISION CONFIGURATION\033[0m\n",
        "  \033[1;33mPatch Size:\033[0m                  2\n",
        "  \033[1;33mNum Grid Per Side:\033[0m           6\n",
        "  \033[1;33mDeepstack Visual Indexes:\033[0m    [3, 1, 2]\n",
        "  \033[1;33mNum Deepstack Layers:\033[0m        3\n",
        "  \033[1;33mPatch Embedding:\033[0m             \u2713 Loaded\n",
        "  \033[1;33mVision Blocks:\033[0m               4 blocks\n",
        "  \033[1;33mDeepstack Mergers:\033[0m           3 mergers\n",
        "  \033[1;33mShape:\033[0m                       {36, 32}\n",
        "  \033[1;33mTotal Elements:\033[0m              1152\n",
        "  \033[1;33mTotal Weight Tensors:\033[0m        90\n",
        "  \033[1;33mLoaded Tensors:\033[0m              91\n",
        "  \033[1;33mLoad Status:\033[0m                 \u2713 Complete\n",
        "  \033[1;33mRotary Dimension:\033[0m            4\n",
        "  \033[1;33mRotary Theta:\033[0m                10000\n",
        "  \033[1;33mInv Freq Shape:\033[0m              [2]\n",
        "  \033[1;33mPrimary Backend:\033[0m             CPU\n",
        "\033[1;34mEND OF MODEL INFORMATION\033[0m\n================================================================================\n",
    };
    // On a miss, the message prints the whole report, so a changed label or column width is easy
    // to spot.
    for (const char* line : lines) {
        EXPECT_NE(report.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << report;
    }
}

// An unloaded pipeline must print exactly one line. EXPECT_EQ compares the full output, so any
// extra text fails this test.
TEST(VisionReport, NotLoaded) {
    velkan_vision::PipelineImpl p;
    EXPECT_EQ(model_report(p), "Model not loaded\n");
}

TEST(VisionReport, ResultSummary) {
    velkan_vision::InferenceResult r;
    // The shape [1, 1, 2, 3] gives six elements, fewer than the ten the value line asks for.
    r.image_embeds = xt::xarray<float>::from_shape({1, 1, 2, 3});
    for (size_t i = 0; i < 6; i++) {
        r.image_embeds.data()[i] = static_cast<float>(i) - 1.0f;  // -1 .. 4, mean 1.5
    }
    // Doubling makes the deepstack maximum 8, which tells its line apart from the result's maximum
    // of 4.
    r.deepstack_image_embeds = {r.image_embeds * 2.0f};
    const std::string s = result_report(r);
    const char* const lines[] = {
        "\033[1;32mResult shape: \033[0m[1, 1, 2, 3]\n",
        // Reductions print through xtensor's own formatter, values through the stream.
        "\033[1;32mResult min: \033[0m-1.\n",
        "\033[1;32mResult max: \033[0m 4.\n",
        "\033[1;32mResult mean: \033[0m 1.5\n",
        "\033[1;32mDeepstack features: \033[0m1 layers\n",
        "\033[1;32mDeepstack feature 0 shape: \033[0m[1, 1, 2, 3]\n",
        "\033[1;32mDeepstack feature 0 max: \033[0m 8.\n",
        "\033[1;32mResult first 10 values: \033[0m-1.0000 0.0000 1.0000 2.0000 3.0000 4.0000 \n",
    };
    // The value line shows that only the six elements present are printed, each with four decimals
    // and a trailing space.
    for (const char* line : lines) {
        EXPECT_NE(s.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << s;
    }
}

// A failed run's result prints without reading its uninitialised element.
TEST(VisionReport, EmptyResultSummary) {
    // A default-constructed result has a 0-dimensional image_embeds, which still holds one
    // element. The report must print "(empty)" instead of reading that element. It must print no
    // deepstack lines at all and leave the value line blank.
    const std::string s = result_report(velkan_vision::InferenceResult{});
    EXPECT_NE(s.find("\033[1;32mResult shape: \033[0m[]\n"), std::string::npos) << s;
    EXPECT_NE(s.find("\033[1;32mResult min: \033[0m(empty)\n"), std::string::npos) << s;
    EXPECT_EQ(s.find("Deepstack"), std::string::npos) << s;
    EXPECT_NE(s.find("\033[1;32mResult first 10 values: \033[0m\n"), std::string::npos) << s;
}
