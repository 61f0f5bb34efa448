// CPU position tables against the independent numpy reference, and the worked example.
#include <gtest/gtest.h>

#include "velkan-vision.h"
#include "vision-test-util.h"

using velkan_vision::VelkanVisionModel;
using velkan_vision::VisionConfig;
using namespace vision_test;

namespace {

// A default-configuration model with a random position table (no weights, no backend).
struct DefaultModel {
    VelkanVisionModel model{nullptr, VisionConfig()};
    DefaultModel() {
        const auto& c = model.config;
        std::vector<float> v = kavri_fixture::random_values(size_t(c.num_position_embeddings) * c.hidden_size, 1.0f, 11);
        model.pos_embed_array = xt::xarray<float>::from_shape(
            {size_t(c.num_position_embeddings), size_t(c.hidden_size)});
        std::copy(v.begin(), v.end(), model.pos_embed_array.begin());
    }
};

DefaultModel& default_model() {
    static DefaultModel m;
    return m;
}

}  // namespace

TEST(VisionPositions, InverseFrequenciesAndAngleTable) {
    const auto& rot = default_model().model.rotary_embedding;
    EXPECT_EQ(rot.dim, 32);
    EXPECT_FLOAT_EQ(rot.theta, 10000.0f);
    ASSERT_EQ(rot.inv_freq.size(), 16u);
    for (int i = 0; i < 16; i++) {
        EXPECT_NEAR(rot.inv_freq(i), std::pow(10000.0, -i / 16.0), 1e-7 * std::max(1.0, rot.inv_freq(i) * 1.0)) << i;
    }
    EXPECT_NEAR(rot.inv_freq(1), 0.5623413f, 1e-6);
    EXPECT_NEAR(rot.inv_freq(15), 0.0001778279f, 1e-9);
    const xt::xarray<float> freq = rot.forward(5);
    ASSERT_EQ(freq.shape()[0], 5u);
    ASSERT_EQ(freq.shape()[1], 16u);
    EXPECT_FLOAT_EQ(freq(3, 1), 3.0f * rot.inv_freq(1));
    EXPECT_EQ(rot.forward(0).size(), 0u);
}

// The worked example: default configuration, one image (1, 4, 4).
TEST(VisionPositions, WorkedExample) {
    const VelkanVisionModel& model = default_model().model;
    const xt::xarray<int> grid = grid_array({{1, 4, 4}});
    const auto cs = model.rot_pos_emb(grid);
    ASSERT_EQ(cs.first.shape(), (std::vector<size_t>{16, 1, 64}));
    ASSERT_EQ(cs.second.shape(), (std::vector<size_t>{16, 1, 64}));

    // Row i holds [row angles, column angles] twice; recover the (y, x) pair from the
    // first frequency (inv_freq[0] = 1, so the angle is the position itself).
    const int pairs[16][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3},
                              {2, 0}, {2, 1}, {3, 0}, {3, 1}, {2, 2}, {2, 3}, {3, 2}, {3, 3}};
    const auto& inv = model.rotary_embedding.inv_freq;
    for (int i = 0; i < 16; i++) {
        for (int j = 0; j < 16; j++) {
            for (int rep = 0; rep < 2; rep++) {
                EXPECT_FLOAT_EQ(cs.first(i, 0, rep * 32 + j), std::cos(static_cast<float>(pairs[i][0]) * inv(j)));
                EXPECT_FLOAT_EQ(cs.second(i, 0, rep * 32 + 16 + j),
                                std::sin(static_cast<float>(pairs[i][1]) * inv(j)));
            }
        }
    }

    // Output row 6 is the patch (1, 2): rows 751, 752, 799, 800 with about 2/9, 1/9, 4/9, 2/9.
    const xt::xarray<float> pos = model.fast_pos_embed_interpolate(grid);
    ASSERT_EQ(pos.shape(), (std::vector<size_t>{16, 1024}));
    const auto& table = model.pos_embed_array;
    for (size_t c = 0; c < 1024; c += 97) {
        const double expected = table(751, c) * (2.0 / 9) + table(752, c) * (1.0 / 9) + table(799, c) * (4.0 / 9) +
                                table(800, c) * (2.0 / 9);
        EXPECT_NEAR(pos(6, c), expected, 1e-4) << c;
    }
    // Corners of the image sample the table's corners exactly.
    for (size_t c = 0; c < 1024; c += 101) {
        EXPECT_FLOAT_EQ(pos(0, c), table(0, c));
        EXPECT_FLOAT_EQ(pos(15, c), table(2303, c));
        EXPECT_FLOAT_EQ(pos(5, c), table(47, c));  // patch (0, 3)
    }
}

// Both tables against numpy, for square, non-square, multi-frame, multi-image and
// larger-than-table grids.
TEST(VisionPositions, MatchNumpyReference) {
    const VelkanVisionModel& model = default_model().model;
    const std::string dir = kavri_test::temp_dir("vision_positions");
    xt::dump_npy(dir + "/table.npy", model.pos_embed_array);

    const std::vector<std::vector<std::vector<int>>> cases = {
        {{1, 4, 4}}, {{1, 4, 6}}, {{1, 10, 2}}, {{2, 4, 4}}, {{1, 4, 4}, {1, 6, 8}}, {{2, 2, 6}, {1, 8, 2}},
        {{1, 64, 50}},
    };
    for (const auto& grids : cases) {
        SCOPED_TRACE(grid_arg(grids));
        run_reference("positions " + dir + "/table.npy 2 32 " + dir + grid_arg(grids));
        const xt::xarray<int> grid = grid_array(grids);
        const xt::xarray<float> pos = model.fast_pos_embed_interpolate(grid);
        const auto cs = model.rot_pos_emb(grid);
        const xt::xarray<float> ref_pos = load_npy(dir + "/pos_embeds.npy");
        const xt::xarray<float> ref_cos = load_npy(dir + "/cos.npy");
        const xt::xarray<float> ref_sin = load_npy(dir + "/sin.npy");
        ASSERT_EQ(pos.shape(), ref_pos.shape());
        ASSERT_EQ(cs.first.shape(), ref_cos.shape());
        ASSERT_EQ(cs.second.shape(), ref_sin.shape());
        EXPECT_LT(max_abs_diff(pos, ref_pos), 1e-6f);
        // Angles reach 63 radians; one float ulp there is about 4e-6.
        EXPECT_LT(max_abs_diff(cs.first, ref_cos), 2e-5f);
        EXPECT_LT(max_abs_diff(cs.second, ref_sin), 2e-5f);
    }
}

TEST(VisionPositions, FramesRepeatAndImagesFollowEachOther) {
    const VelkanVisionModel& model = default_model().model;
    const xt::xarray<float> one = model.fast_pos_embed_interpolate(grid_array({{1, 4, 6}}));
    const xt::xarray<float> two = model.fast_pos_embed_interpolate(grid_array({{2, 4, 6}}));
    const auto cs_one = model.rot_pos_emb(grid_array({{1, 4, 6}}));
    const auto cs_two = model.rot_pos_emb(grid_array({{2, 4, 6}}));
    ASSERT_EQ(two.shape()[0], 48u);
    for (size_t r = 0; r < 24; r++) {
        for (size_t c = 0; c < 1024; c += 31) {
            EXPECT_EQ(two(r, c), one(r, c));
            EXPECT_EQ(two(24 + r, c), one(r, c));
        }
        for (size_t c = 0; c < 64; c++) {
            EXPECT_EQ(cs_two.first(24 + r, 0, c), cs_one.first(r, 0, c));
            EXPECT_EQ(cs_two.second(24 + r, 0, c), cs_one.second(r, 0, c));
        }
    }
    // Two images: the second image's rows equal that image alone.
    const xt::xarray<float> second = model.fast_pos_embed_interpolate(grid_array({{1, 2, 2}}));
    const xt::xarray<float> both = model.fast_pos_embed_interpolate(grid_array({{1, 4, 6}, {1, 2, 2}}));
    ASSERT_EQ(both.shape()[0], 28u);
    for (size_t r = 0; r < 4; r++) {
        for (size_t c = 0; c < 1024; c += 17) {
            EXPECT_EQ(both(24 + r, c), second(r, c));
        }
    }
}

TEST(VisionPositions, EdgeGrids) {
    const VelkanVisionModel& model = default_model().model;
    // No rows: empty tables of the right width.
    const xt::xarray<int> none = xt::xarray<int>::from_shape({0, 3});
    EXPECT_EQ(model.fast_pos_embed_interpolate(none).shape(), (std::vector<size_t>{0, 1024}));
    const auto cs = model.rot_pos_emb(none);
    EXPECT_EQ(cs.first.shape(), (std::vector<size_t>{0, 1, 64}));
    // t = 0 adds nothing.
    EXPECT_EQ(model.fast_pos_embed_interpolate(grid_array({{0, 4, 4}, {1, 2, 2}})).shape()[0], 4u);
    // h not a multiple of the merge size: only whole windows get rows from the
    // interpolation, the rotary table keeps one row per patch with angle 0 after them.
    EXPECT_EQ(model.fast_pos_embed_interpolate(grid_array({{1, 5, 4}})).shape()[0], 16u);
    const auto odd = model.rot_pos_emb(grid_array({{1, 5, 4}}));
    ASSERT_EQ(odd.first.shape()[0], 20u);
    for (size_t c = 0; c < 64; c++) {
        EXPECT_EQ(odd.first(19, 0, c), 1.0f);
        EXPECT_EQ(odd.second(19, 0, c), 0.0f);
    }
}
