// The whole encoder through the pipeline against the independent numpy reference, on
// tiny generated models with out-of-order deepstack indexes.
#include <gtest/gtest.h>

#include "velkan-vision.h"
#include "vision-test-util.h"

using namespace vision_test;

namespace {

xt::xarray<float> random_pixels(size_t rows, size_t cols, uint32_t seed) {
    std::vector<float> v = kavri_fixture::random_values(rows * cols, 1.0f, seed);
    xt::xarray<float> a = xt::xarray<float>::from_shape({rows, cols});
    std::copy(v.begin(), v.end(), a.begin());
    return a;
}

size_t patch_count(const std::vector<std::vector<int>>& grids) {
    size_t n = 0;
    for (const auto& g : grids) {
        n += size_t(g[0]) * g[1] * g[2];
    }
    return n;
}

kavri_fixture::VisionFixtureConfig tiny_config() { return {}; }

kavri_fixture::VisionFixtureConfig f16_config() {
    kavri_fixture::VisionFixtureConfig c;
    c.matrix_type = GGML_TYPE_F16;
    c.seed = 21;
    return c;
}

kavri_fixture::VisionFixtureConfig wide_config() {
    // Eight heads of 8, a single tap, and a 3x3 position table (grids larger than it).
    kavri_fixture::VisionFixtureConfig c;
    c.hidden_size = 64;
    c.num_heads = 8;
    c.intermediate_size = 80;
    c.depth = 3;
    c.out_hidden_size = 16;
    c.num_position_embeddings = 9;
    c.deepstack_visual_indexes = {0};
    c.seed = 33;
    return c;
}

kavri_fixture::VisionFixtureConfig sixteen_wide_heads_config() {
    // Heads of 16: rows the fused attention kernel takes in its tiled form.
    kavri_fixture::VisionFixtureConfig c;
    c.hidden_size = 64;
    c.num_heads = 4;
    c.intermediate_size = 64;
    c.depth = 2;
    c.deepstack_visual_indexes = {1};
    c.seed = 45;
    return c;
}

struct EncoderCase {
    const char* name;
    kavri_fixture::VisionFixtureConfig (*make_config)();
    std::vector<std::vector<int>> grids;
    kavriml::AttentionRoute route = kavriml::AttentionRoute::automatic;
};

void PrintTo(const EncoderCase& c, std::ostream* os) { *os << c.name; }

class VisionEncoder : public ::testing::TestWithParam<EncoderCase> {};

}  // namespace

TEST_P(VisionEncoder, MatchesReference) {
    const EncoderCase& tc = GetParam();
    const kavri_fixture::VisionFixtureConfig config = tc.make_config();
    const std::string dir = kavri_test::temp_dir(std::string("vision_encoder_") + tc.name);
    const std::string model_path = dir + "/vision.gguf";
    kavri_fixture::write_vision_fixture(model_path, config);

    velkan_vision::PipelineImpl pipeline;
    ASSERT_TRUE(pipeline.load_model(model_path));
    pipeline.ctx->attention_route = tc.route;

    const size_t n = patch_count(tc.grids);
    const xt::xarray<float> pixels = random_pixels(n, config.patch_vector_size(), 5);
    xt::dump_npy(dir + "/pixels.npy", pixels);
    run_reference("encoder " + model_path + " " + dir + "/pixels.npy " + dir + grid_arg(tc.grids));

    const velkan_vision::InferenceResult result = pipeline.run(pixels, grid_array(tc.grids));
    ASSERT_FALSE(result.empty());
    const size_t merged = n / (config.spatial_merge_size * config.spatial_merge_size);
    const std::vector<size_t> shape = {1, 1, merged, config.out_hidden_size};
    EXPECT_EQ(result.image_embeds.shape(), shape);
    ASSERT_EQ(result.deepstack_image_embeds.size(), config.deepstack_visual_indexes.size());

    // The reference uses the stored (F16-rounded) weights; what remains (below 1e-3 here)
    // is mostly ggml's table-based GELU.
    const float tolerance = 5e-3f;
    const xt::xarray<float> ref = load_npy(dir + "/image_embeds.npy");
    EXPECT_LT(max_abs_diff(result.image_embeds, ref), tolerance * std::max(1.0f, max_abs(ref)));
    for (size_t k = 0; k < result.deepstack_image_embeds.size(); k++) {
        SCOPED_TRACE("deepstack " + std::to_string(k));
        const xt::xarray<float> ref_k = load_npy(dir + "/deepstack_" + std::to_string(k) + ".npy");
        EXPECT_EQ(result.deepstack_image_embeds[k].shape(), shape);
        EXPECT_LT(max_abs_diff(result.deepstack_image_embeds[k], ref_k), tolerance * std::max(1.0f, max_abs(ref_k)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Vision, VisionEncoder,
    ::testing::Values(EncoderCase{"square_4x4", tiny_config, {{1, 4, 4}}},
                      EncoderCase{"wide_4x6", tiny_config, {{1, 4, 6}}},
                      EncoderCase{"two_frames_2x4", tiny_config, {{2, 2, 4}}},
                      EncoderCase{"two_images", tiny_config, {{1, 4, 4}, {1, 2, 6}}},
                      EncoderCase{"f16_weights_4x6", f16_config, {{1, 4, 6}}},
                      EncoderCase{"eight_heads_6x8", wide_config, {{1, 6, 8}}},
                      // The shape rule's choice at 320 patches, and both routes forced.
                      EncoderCase{"wide_heads_16x20", sixteen_wide_heads_config, {{1, 16, 20}}},
                      EncoderCase{"wide_heads_16x20_products", sixteen_wide_heads_config, {{1, 16, 20}},
                                  kavriml::AttentionRoute::products},
                      EncoderCase{"two_images_fused", tiny_config, {{1, 4, 4}, {1, 2, 6}}, kavriml::AttentionRoute::fused}),
    [](const ::testing::TestParamInfo<EncoderCase>& info) { return info.param.name; });

// The deepstack features follow the index list, not the block order: swapping two
// entries of the list swaps which block each merger taps.
TEST(VisionEncoderOrder, FeaturesFollowTheIndexList) {
    const std::string dir = kavri_test::temp_dir("vision_encoder_order");
    kavri_fixture::VisionFixtureConfig a;  // {3, 1, 2}
    kavri_fixture::VisionFixtureConfig b;
    b.deepstack_visual_indexes = {1, 3, 2};
    kavri_fixture::write_vision_fixture(dir + "/a.gguf", a);
    kavri_fixture::write_vision_fixture(dir + "/b.gguf", b);
    velkan_vision::PipelineImpl pa, pb;
    ASSERT_TRUE(pa.load_model(dir + "/a.gguf"));
    ASSERT_TRUE(pb.load_model(dir + "/b.gguf"));
    const xt::xarray<float> pixels = random_pixels(16, a.patch_vector_size(), 9);
    const auto ra = pa.run(pixels, grid_array({{1, 4, 4}}));
    const auto rb = pb.run(pixels, grid_array({{1, 4, 4}}));
    ASSERT_EQ(ra.deepstack_image_embeds.size(), 3u);
    ASSERT_EQ(rb.deepstack_image_embeds.size(), 3u);
    // Same merger weights (same file positions), different taps: feature 2 (block 2) agrees,
    // features 0 and 1 do not.
    EXPECT_EQ(max_abs_diff(ra.deepstack_image_embeds[2], rb.deepstack_image_embeds[2]), 0.0f);
    EXPECT_GT(max_abs_diff(ra.deepstack_image_embeds[0], rb.deepstack_image_embeds[0]), 1e-3f);
    EXPECT_EQ(max_abs_diff(ra.image_embeds, rb.image_embeds), 0.0f);
}

// Runs are independent: the same input twice gives the same result, and results stay
// valid after the pipeline is freed.
TEST(VisionEncoderOrder, RepeatedRunsAndFree) {
    const std::string dir = kavri_test::temp_dir("vision_encoder_repeat");
    kavri_fixture::write_vision_fixture(dir + "/v.gguf");
    velkan_vision::PipelineImpl p;
    ASSERT_TRUE(p.load_model(dir + "/v.gguf"));
    const xt::xarray<float> small = random_pixels(8, 24, 3);
    const xt::xarray<float> big = random_pixels(24, 24, 4);
    const auto r1 = p.run(small, grid_array({{1, 2, 4}}));
    const auto r2 = p.run(big, grid_array({{1, 4, 6}}));
    const auto r3 = p.run(small, grid_array({{1, 2, 4}}));
    ASSERT_FALSE(r1.empty());
    ASSERT_FALSE(r2.empty());
    EXPECT_EQ(max_abs_diff(r1.image_embeds, r3.image_embeds), 0.0f);
    p.free();
    p.free();
    EXPECT_EQ(r3.image_embeds.shape()[2], 2u);
    EXPECT_TRUE(std::isfinite(r3.image_embeds(0, 0, 1, 5)));
}
