// Bad requests: each one fails with a message, leaves n_past and the rotary delta as they
// were, and the pipeline keeps answering good requests correctly.
#include <gtest/gtest.h>

#include <functional>

#include "decoder-test-support.h"
#include "reference-decoder.h"

using namespace decoder_test;

namespace {

constexpr int VS = 151652;
constexpr int IMG = 151655;
constexpr int VE = 151653;

// A text request plus an image grid, patches×patch_size pixel values in a repeating pattern within
// [−0.5, 0.5), and an optional all-ones mask.
mm_process::BatchFeatures image_features(const std::vector<int>& ids, const std::vector<std::vector<uint64_t>>& grid,
                                         size_t patches, size_t patch_size, bool with_mask) {
    mm_process::BatchFeatures f = text_request(ids);
    // The column count comes from the first row, so a malformed two-column grid can be built; an
    // empty grid becomes 0×3.
    f.image_grid_thw = xt::xarray<uint64_t>::from_shape({grid.size(), grid.empty() ? size_t(3) : grid[0].size()});
    for (size_t i = 0; i < grid.size(); i++)
        for (size_t j = 0; j < grid[i].size(); j++) f.image_grid_thw(i, j) = grid[i][j];
    f.pixel_values = xt::xarray<float>::from_shape({patches, patch_size});
    for (size_t i = 0; i < f.pixel_values.size(); i++) f.pixel_values.data()[i] = float(i % 13) / 13.0f - 0.5f;
    if (with_mask) f.attention_mask = xt::ones<int32_t>({ids.size()});
    return f;
}

// A vision encoder whose runs fail (default result) or return arrays of the wrong shape.
class BrokenVision : public velkan_vision::PipelineImpl {
   public:
    explicit BrokenVision(int mode) : mode_(mode) {}
    velkan_vision::InferenceResult run(const xt::xarray<float>& pixels, const xt::xarray<int>& grid) override {
        velkan_vision::InferenceResult r = velkan_vision::PipelineImpl::run(pixels, grid);
        if (mode_ == 0) return {};
        // 4 rows of width 32: a count of embeddings other than the image's merged tokens.
        if (mode_ == 1) r.image_embeds = xt::xarray<float>::from_shape({size_t(4), size_t(32)});
        // Breaks only the second deepstack entry, with one feature vector of width 32.
        if (mode_ == 2) r.deepstack_image_embeds[1] = xt::zeros<float>({size_t(1), size_t(1), size_t(3), size_t(32)});
        return r;
    }

   private:
    int mode_;
};

class DecoderSafety : public ::testing::Test {
   protected:
    // The model files are written once for the whole suite; each test still builds its own
    // pipeline.
    static void SetUpTestSuite() { files_ = new ModelFiles(write_image_model("safety")); }
    static void TearDownTestSuite() {
        delete files_;
        files_ = nullptr;
    }

    // Every test starts from the same state: a 10-token image prompt (n_past 10, delta −2), then
    // the logits of the follow-up text {9, 10}, then n_past rewound to 10.
    void SetUp() override {
        p_ = make_pipeline(*files_, 64);
        patch_ = files_->vision_fixture.config.patch_vector_size();
        // A conversation with an image and a shifted rotary delta.
        ASSERT_TRUE(p_->evaluate_request(image_features(prompt_, {{1, 4, 4}}, 16, patch_, true)));
        ASSERT_EQ(p_->n_past, 10);
        ASSERT_EQ(p_->rope_deltas.data()[0], -2);
        ASSERT_TRUE(p_->evaluate_request(text_request({9, 10})));
        expected_ = p_->logits;
        // The rewind allows the follow-up to be repeated later and compared with these logits.
        p_->set_n_past(10);
    }

    // The request fails, nothing moves, and the follow-up text gives the same logits as before.
    void expect_refused(const mm_process::BatchFeatures& f, const char* message) {
        testing::internal::CaptureStderr();
        const bool ok = p_->evaluate_request(f);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok);
        EXPECT_NE(err.find(message), std::string::npos) << err;
        EXPECT_EQ(p_->n_past, 10);
        EXPECT_EQ(p_->rope_deltas.data()[0], -2);
        ASSERT_TRUE(p_->evaluate_request(text_request({9, 10})));
        EXPECT_LT(decoder_ref::relative_error(p_->logits, expected_), 1e-5);
        p_->set_n_past(10);
    }

    static ModelFiles* files_;
    std::unique_ptr<velkan::PipelineImpl> p_;
    size_t patch_ = 0;
    const std::vector<int> prompt_ = {5, 6, VS, IMG, IMG, IMG, IMG, VE, 7, 8};
    std::vector<float> expected_;
};

// The suite's shared files live here between SetUpTestSuite and TearDownTestSuite.
ModelFiles* DecoderSafety::files_ = nullptr;

}  // namespace

TEST_F(DecoderSafety, BadRequestsTable) {
    const std::vector<int> one_image = {1, VS, IMG, IMG, IMG, IMG, VE};
    struct Case {
        const char* name;
        std::function<mm_process::BatchFeatures()> request;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"token past the vocabulary", [] { return text_request({1, 151656}); }, "Token id 151656 at index 1"},
        {"negative token", [] { return text_request({-1}); }, "Token id -1 at index 0"},
        {"past the context", [] { return text_request(random_ids(55, 300, 1)); },
         "Request of 55 tokens at position 10 does not fit the context length 64"},
        {"no tokens", [] { return text_request({}); }, "Request holds no tokens"},
        {"default ids", [] { return mm_process::BatchFeatures(); }, "Request holds no tokens"},
        {"ids of two rows",
         [] {
             mm_process::BatchFeatures f;
             f.input_ids = {{1, 2}, {3, 4}};
             return f;
         },
         "single sequence"},
        {"mask of another length",
         [] {
             auto f = text_request({1, 2, 3});
             f.attention_mask = {1, 1};
             return f;
         },
         "one entry per token"},
        {"more image runs than grid rows",
         [&] {
             return image_features({VS, IMG, IMG, IMG, IMG, VE, VS, IMG, IMG, IMG, IMG, VE}, {{1, 4, 4}}, 16, patch_, false);
         },
         "2 image token runs but 1 image grid rows"},
        {"more image runs than grid rows, with mask",
         [&] {
             return image_features({VS, IMG, IMG, IMG, IMG, VE, VS, IMG, IMG, IMG, IMG, VE}, {{1, 4, 4}}, 16, patch_, true);
         },
         "2 image token runs but 1 image grid rows"},
        {"pixel rows other than the grid", [&] { return image_features(one_image, {{1, 4, 4}}, 12, patch_, false); },
         "pixel_values has 12 patch rows"},
        {"pixel width other than a patch", [&] { return image_features(one_image, {{1, 4, 4}}, 16, patch_ + 1, false); },
         "values per row"},
        {"grid whose product overflows",
         [&] { return image_features(one_image, {{1u << 30, 1u << 30, 1u << 30}}, 16, patch_, false); },
         "the image grid asks for more"},
        {"grid with a zero", [&] { return image_features(one_image, {{1, 0, 4}}, 16, patch_, false); },
         "image grid row 0 is out of range"},
        {"grid of two columns", [&] { return image_features(one_image, {{4, 4}}, 16, patch_, false); },
         "one (t, h, w) row per image"},
        {"image run shorter than the merged tokens",
         [&] { return image_features({1, VS, IMG, IMG, IMG, VE}, {{1, 4, 4}}, 16, patch_, false); },
         "do not fit its 3 image tokens"},
        {"image run shorter than the merged tokens, with mask",
         [&] { return image_features({1, VS, IMG, IMG, IMG, VE}, {{1, 4, 4}}, 16, patch_, true); },
         "has 3 image tokens, its grid needs 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused(c.request(), c.message);
    }
}

TEST_F(DecoderSafety, NegativePastIsRefused) {
    p_->set_n_past(-3);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(p_->evaluate_request(text_request({1})));
    // The captured text is discarded, but the capture still has to be ended.
    testing::internal::GetCapturedStderr();
    // A negative n_past is refused and left unchanged, not clamped.
    EXPECT_EQ(p_->n_past, -3);
    p_->set_n_past(10);
    ASSERT_TRUE(p_->evaluate_request(text_request({9, 10})));
    EXPECT_LT(decoder_ref::relative_error(p_->logits, expected_), 1e-5);
}

TEST_F(DecoderSafety, BrokenVisionResultsAreRefused) {
    const char* messages[] = {"Vision encoder returned no embeddings for image 0",
                              "Vision embeddings of image 0 do not fit", "Deepstack features of image 0"};
    for (int mode = 0; mode < 3; mode++) {
        SCOPED_TRACE(mode);
        auto broken = std::make_unique<BrokenVision>(mode);
        testing::internal::CaptureStderr();
        // Loading the fixture's vision model lets the real run inside BrokenVision succeed.
        ASSERT_TRUE(broken->load_model(files_->vision));
        testing::internal::GetCapturedStderr();
        // The pipeline owns the encoder while ctx holds a raw pointer to it, so both must be
        // switched together, and restored after each mode.
        std::unique_ptr<velkan_vision::PipelineImpl> good = std::move(p_->vision_pipeline);
        p_->vision_pipeline = std::move(broken);
        p_->ctx->vision_pipeline = p_->vision_pipeline.get();
        expect_refused(image_features({1, VS, IMG, IMG, IMG, IMG, VE}, {{1, 4, 4}}, 16, patch_, true), messages[mode]);
        p_->vision_pipeline = std::move(good);
        p_->ctx->vision_pipeline = p_->vision_pipeline.get();
    }
}

// A chunk that fails after earlier chunks of the same request succeeded stops the request
// and rewinds n_past and the rotary delta.
TEST_F(DecoderSafety, FailedInnerChunkRestoresState) {
    // The abort setter is backend-specific, so it is looked up by name in the CPU backend's
    // registry.
    ggml_backend_dev_t dev = ggml_backend_get_device(p_->ctx->backend_cpu);
    auto set_abort = reinterpret_cast<ggml_backend_set_abort_callback_t>(
        ggml_backend_reg_get_proc_address(ggml_backend_dev_backend_reg(dev), "ggml_backend_set_abort_callback"));
    ASSERT_NE(set_abort, nullptr);
    // Aborts every graph once the first chunk of the request has advanced n_past.
    static velkan::PipelineImpl* watched = nullptr;
    watched = p_.get();
    // Aborts any graph once n_past exceeds 10. The text chunk {1, 2} moves it to 12, so the image
    // chunk that follows fails.
    set_abort(p_->ctx->backend_cpu, [](void*) { return watched->n_past > 10; }, nullptr);

    // Text before the image, the image, text after: the image chunk fails.
    const auto request = image_features({1, 2, VS, IMG, IMG, IMG, IMG, VE, 3}, {{1, 4, 4}}, 16, patch_, true);
    testing::internal::CaptureStderr();
    const bool ok = p_->evaluate_request(request);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("graph_compute failed with error"), std::string::npos) << err;
    EXPECT_EQ(p_->n_past, 10);
    EXPECT_EQ(p_->rope_deltas.data()[0], -2);

    // The same holds for a long text request whose second chunk fails.
    p_->max_chunk_len = 4;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(p_->evaluate_request(text_request({1, 2, 3, 4, 5, 6})));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(p_->n_past, 10);

    // The abort callback is cleared before the good request, which would otherwise abort too.
    set_abort(p_->ctx->backend_cpu, nullptr, nullptr);
    ASSERT_TRUE(p_->evaluate_request(text_request({9, 10})));
    EXPECT_LT(decoder_ref::relative_error(p_->logits, expected_), 1e-5);
}

TEST(DecoderSafetyText, ImagesWithoutAVisionModelAreRefused) {
    const ModelFiles files = write_text_model("no_vision", kavri_fixture::DecoderFixtureConfig::image_model(32));
    auto p = make_pipeline(files, 64);
    testing::internal::CaptureStderr();
    // The request is refused before anything is evaluated: n_past stays 0 and plain text still
    // works afterwards.
    EXPECT_FALSE(p->evaluate_request(image_features({VS, IMG, IMG, IMG, IMG}, {{1, 4, 4}}, 16, 24, true)));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("no vision model is loaded"), std::string::npos) << err;
    EXPECT_EQ(p->n_past, 0);
    EXPECT_FALSE(eval_text(*p, {1, 2, 3}).empty());
}
