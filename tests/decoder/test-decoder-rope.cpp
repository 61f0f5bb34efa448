// Multimodal rotary positions: the position table of a request, the interleaving of the
// three streams, and the cos/sin tables against ggml's own interleaved multi-axis rotary.
#include <gtest/gtest.h>

#include <cmath>

#include "graph-runner.h"
#include "velkan-model.h"

namespace {

// get_rope_index treats these ids as vision start and image tokens; VE gets no special handling.
constexpr int VS = 151652;  // vision start
constexpr int IMG = 151655;
constexpr int VE = 151653;  // vision end: ordinary text here

// Zero layers and a null first argument: the rotary methods under test need only the config, with
// head_dim set as given.
velkan::VelkanForConditionalGeneration make_network(int head_dim = 128) {
    velkan::ModelConfig c;
    c.num_hidden_layers = 0;
    c.head_dim = head_dim;
    return velkan::VelkanForConditionalGeneration(nullptr, c);
}

// Copies a vector into a one-dimensional xarray of the same length.
xt::xarray<int> ints(const std::vector<int>& v) {
    xt::xarray<int> a = xt::xarray<int>::from_shape({v.size()});
    std::copy(v.begin(), v.end(), a.begin());
    return a;
}

// Builds an n×3 array, one (t, h, w) row per image.
xt::xarray<int> grids(const std::vector<std::array<int, 3>>& rows) {
    xt::xarray<int> a = xt::xarray<int>::from_shape({rows.size(), size_t(3)});
    for (size_t i = 0; i < rows.size(); i++)
        for (size_t j = 0; j < 3; j++) a(i, j) = rows[i][j];
    return a;
}

// t, h and w are the expected positions of each token in the three streams; delta is the expected
// rope delta of the sequence.
struct RopeCase {
    const char* name;
    std::vector<int> ids;
    std::vector<std::array<int, 3>> grid;
    std::vector<int> mask;
    std::vector<int> t, h, w;
    int delta;
};

// ggml's interleaved multi-axis rotary on the CPU backend; positions hold 4 streams of n.
std::vector<float> ggml_imrope(const std::vector<float>& x, const std::vector<int32_t>& positions, int head_dim,
                               int heads, int n, float theta) {
    // Room for 8 tensor headers and one graph; no_alloc is true, so data arrives only with the
    // backend buffer allocated below.
    ggml_init_params params = {ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
    unique_ggml_context_t ctx(ggml_init(params));
    ggml_tensor* a = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, head_dim, heads, n);
    ggml_tensor* p = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I32, 4 * n);
    // 24+20+20 = 64 = head_dim/2 for 128, the same split that apply_interleaved_mrope is given;
    // the fourth section is empty.
    int sections[4] = {24, 20, 20, 0};
    // Arguments after theta set frequency scale 1, extrapolation factor 0, attention factor 1 and
    // both beta values 0, so this is a plain rotation with no context extension.
    ggml_tensor* out = ggml_rope_multi(ctx.get(), a, p, nullptr, head_dim, sections, GGML_ROPE_TYPE_IMROPE, 0, theta,
                                       1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    ggml_cgraph* gf = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(gf, out);
    unique_ggml_backend_t cpu(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    unique_ggml_buffer_t buf(ggml_backend_alloc_ctx_tensors(ctx.get(), cpu.get()));
    // Data can only be set after the backend buffer exists.
    ggml_backend_tensor_set(a, x.data(), 0, ggml_nbytes(a));
    ggml_backend_tensor_set(p, positions.data(), 0, ggml_nbytes(p));
    EXPECT_EQ(ggml_backend_graph_compute(cpu.get(), gf), GGML_STATUS_SUCCESS);
    std::vector<float> result(ggml_nelements(out));
    ggml_backend_tensor_get(out, result.data(), 0, ggml_nbytes(out));
    return result;
}

}  // namespace

// Worked example, "one image": x x VS take positions 0 to 2; the 1×4×4 grid merges 2×2 into 4
// tokens at t=3, h 3,3,4,4 and w 3,4,3,4. Text resumes at 3+2=5, and the delta is (8+1) − 9 = −2.
TEST(DecoderRopeIndex, CaseTable) {
    const int x = 9;
    const std::vector<RopeCase> cases = {
        {"no mask, no grid", {x, x, x, x, x}, {}, {}, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, 0},
        {"mask of ones", {x, x, x, x}, {}, {1, 1, 1, 1}, {0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}, 0},
        {"masked first token", {x, x, x, x}, {}, {0, 1, 1, 1}, {1, 0, 1, 2}, {1, 0, 1, 2}, {1, 0, 1, 2}, -1},
        {"one image",
         {x, x, VS, IMG, IMG, IMG, IMG, VE, x},
         {{1, 4, 4}},
         {},
         {0, 1, 2, 3, 3, 3, 3, 5, 6},
         {0, 1, 2, 3, 3, 4, 4, 5, 6},
         {0, 1, 2, 3, 4, 3, 4, 5, 6},
         -2},
        {"two images back to back",
         {VS, IMG, IMG, IMG, IMG, VE, VS, IMG, IMG, IMG, IMG, VE},
         {{1, 4, 4}, {1, 4, 4}},
         {},
         {0, 1, 1, 1, 1, 3, 4, 5, 5, 5, 5, 7},
         {0, 1, 1, 2, 2, 3, 4, 5, 5, 6, 6, 7},
         {0, 1, 2, 1, 2, 3, 4, 5, 6, 5, 6, 7},
         -4},
        {"vision start without image",
         {x, VS, x, VS, IMG, IMG, IMG, IMG, VE},
         {{1, 4, 4}},
         {},
         {0, 1, 2, 3, 4, 4, 4, 4, 6},
         {0, 1, 2, 3, 4, 4, 5, 5, 6},
         {0, 1, 2, 3, 4, 5, 4, 5, 6},
         -2},
        {"grid not divisible by the merge size",
         {VS, IMG, IMG, IMG, IMG, IMG, IMG},
         {{1, 6, 5}},
         {},
         {0, 1, 1, 1, 1, 1, 1},
         {0, 1, 1, 2, 2, 3, 3},
         {0, 1, 2, 1, 2, 1, 2},
         -3},
        {"two frames",
         {VS, IMG, IMG, IMG, IMG, IMG, IMG, IMG, IMG, x},
         {{2, 4, 4}},
         {},
         {0, 1, 1, 1, 1, 2, 2, 2, 2, 3},
         {0, 1, 1, 2, 2, 1, 1, 2, 2, 3},
         {0, 1, 2, 1, 2, 1, 2, 1, 2, 3},
         -6},
        {"masked padding before an image",
         {x, x, VS, IMG, IMG, IMG, IMG, VE},
         {{1, 4, 4}},
         {0, 1, 1, 1, 1, 1, 1, 1},
         {1, 0, 1, 2, 2, 2, 2, 4},
         {1, 0, 1, 2, 2, 3, 3, 4},
         {1, 0, 1, 2, 3, 2, 3, 4},
         -3},
    };
    const auto net = make_network();
    for (const RopeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty mask or grid is passed as an empty xarray.
        const auto [pos, deltas] = net.get_rope_index(ints(c.ids), c.grid.empty() ? xt::xarray<int>() : grids(c.grid),
                                                      xt::xarray<int>(), c.mask.empty() ? xt::xarray<int>() : ints(c.mask));
        // Positions come back shaped (3 streams, 1 sequence, tokens).
        ASSERT_EQ(pos.dimension(), 3u);
        ASSERT_EQ(pos.shape()[0], 3u);
        ASSERT_EQ(pos.shape()[1], 1u);
        ASSERT_EQ(pos.shape()[2], c.ids.size());
        for (size_t i = 0; i < c.ids.size(); i++) {
            EXPECT_EQ(pos(0, 0, i), c.t[i]) << "t at " << i;
            EXPECT_EQ(pos(1, 0, i), c.h[i]) << "h at " << i;
            EXPECT_EQ(pos(2, 0, i), c.w[i]) << "w at " << i;
        }
        // One delta per sequence.
        ASSERT_EQ(deltas.size(), 1u);
        EXPECT_EQ(deltas(0, 0), c.delta);
    }
}

// A single-row 2-D id array gives the same result as the 1-D form: the image starts at 2 with h
// and w 2 to 3, so the last text token sits at 2+2=4.
TEST(DecoderRopeIndex, TwoDimensionalIdsAreOneSequence) {
    const auto net = make_network();
    xt::xarray<int> ids = {{9, VS, IMG, IMG, IMG, IMG, 9}};
    const auto [pos, deltas] = net.get_rope_index(ids, grids({{1, 4, 4}}), xt::xarray<int>(), xt::xarray<int>());
    EXPECT_EQ(pos(0, 0, 6), 4);
    EXPECT_EQ(pos(2, 0, 3), 3);
    EXPECT_EQ(deltas(0, 0), -2);
}

// Each mismatch between image tokens and grid rows throws std::invalid_argument instead of
// producing positions.
TEST(DecoderRopeIndex, InputsThatBreakTheGridAreRefused) {
    const auto net = make_network();
    struct Bad {
        const char* name;
        std::vector<int> ids;
        std::vector<std::array<int, 3>> grid;
    };
    const std::vector<Bad> cases = {
        {"more images than grid rows", {VS, IMG, IMG, IMG, IMG, VS, IMG, IMG, IMG, IMG}, {{1, 4, 4}}},
        {"image run shorter than its grid", {VS, IMG, IMG, IMG, 9}, {{1, 4, 4}}},
        {"image run longer than its grid", {VS, IMG, IMG, IMG, IMG, IMG, 9}, {{1, 4, 4}}},
        {"grid smaller than one merge window", {VS, IMG, 9}, {{1, 1, 4}}},
    };
    for (const Bad& c : cases) {
        EXPECT_THROW(net.get_rope_index(ints(c.ids), grids(c.grid), xt::xarray<int>(), xt::xarray<int>()),
                     std::invalid_argument)
            << c.name;
    }
    // A grid that is not n×3, then a mask of 3 entries for 5 tokens.
    EXPECT_THROW(net.get_rope_index(ints({VS, IMG}), xt::xarray<int>({1, 4}), xt::xarray<int>(), xt::xarray<int>()),
                 std::invalid_argument);
    EXPECT_THROW(net.get_rope_index(ints({VS, IMG, IMG, IMG, IMG}), grids({{1, 4, 4}}), xt::xarray<int>(),
                                    ints({1, 1, 1})),
                 std::invalid_argument);
}

// Stream s is filled with the value s, so each output column shows which stream it was taken from.
TEST(DecoderRopeTables, InterleavingTakesEveryThirdIndex) {
    const auto net = make_network();
    xt::xarray<float> freqs = xt::zeros<float>({size_t(3), size_t(1), size_t(1), size_t(64)});
    for (size_t s = 0; s < 3; s++)
        for (size_t j = 0; j < 64; j++) freqs(s, 0, 0, j) = float(s);
    const xt::xarray<float> out = net.apply_interleaved_mrope(freqs, {24, 20, 20});
    int counts[3] = {0, 0, 0};
    for (size_t j = 0; j < 64; j++) {
        const int s = int(out(0, 0, j));
        counts[s]++;
        // Below 60, j%3 of 1 takes height and 2 takes width; everything else takes temporal. That
        // is 20 columns each for height and width, plus 20+4 for temporal.
        const int expected = (j % 3 == 1 && j < 60) ? 1 : (j % 3 == 2 && j < 60) ? 2 : 0;
        EXPECT_EQ(s, expected) << j;
    }
    EXPECT_EQ(counts[0], 24);
    EXPECT_EQ(counts[1], 20);
    EXPECT_EQ(counts[2], 20);
}

TEST(DecoderRopeTables, PositionZeroAndHalvesRepeat) {
    const auto net = make_network();
    // inv_freq(i) = theta^(−2i/head_dim): 64 entries, inv_freq(0) = 1, and the last one implies a
    // default rope_theta of 5000000.
    ASSERT_EQ(net.inv_freq.size(), 64u);
    EXPECT_FLOAT_EQ(net.inv_freq(0), 1.0f);
    EXPECT_NEAR(net.inv_freq(63), std::pow(5000000.0, -126.0 / 128.0), 1e-9);
    // Position 0 is all zeros; position 1 has t=7, h=3 and w=11.
    xt::xarray<int> pos = xt::zeros<int>({size_t(3), size_t(1), size_t(2)});
    pos(0, 0, 1) = 7;
    pos(1, 0, 1) = 3;
    pos(2, 0, 1) = 11;
    const auto [cos, sin] = net.prepare_cos_sin(pos);
    ASSERT_EQ(cos.shape()[2], 128u);
    for (size_t j = 0; j < 128; j++) {
        EXPECT_EQ(cos(0, 0, j), 1.0f);
        EXPECT_EQ(sin(0, 0, j), 0.0f);
        // Columns 64 to 127 repeat columns 0 to 63.
        EXPECT_EQ(cos(0, 1, j), cos(0, 1, j % 64));
    }
    // Column 1 rotates with the height stream, column 2 with the width stream.
    EXPECT_NEAR(cos(0, 1, 1), std::cos(3.0 * net.inv_freq(1)), 1e-6);
    EXPECT_NEAR(sin(0, 1, 2), std::sin(11.0 * net.inv_freq(2)), 1e-6);
    EXPECT_NEAR(sin(0, 1, 0), std::sin(7.0 * net.inv_freq(0)), 1e-6);
}

// The tables with the shared rotary helper equal ggml's interleaved multi-axis rotary
// (whose fourth stream covers the indexes the temporal one keeps here).
TEST(DecoderRopeTables, TablesAgreeWithInterleavedMultiAxisRope) {
    // Three heads and six tokens, with streams that differ from one another so that a wrong stream
    // choice would show.
    const int head_dim = 128, heads = 3, n = 6;
    const auto net = make_network(head_dim);
    const int t[n] = {0, 5, 5, 5, 9, 40}, h[n] = {0, 5, 6, 7, 9, 40}, w[n] = {0, 5, 6, 5, 9, 3};
    xt::xarray<int> pos = xt::zeros<int>({size_t(3), size_t(1), size_t(n)});
    for (int i = 0; i < n; i++) {
        pos(0, 0, i) = t[i];
        pos(1, 0, i) = h[i];
        pos(2, 0, i) = w[i];
    }
    const auto [cos, sin] = net.prepare_cos_sin(pos);
    const std::vector<float> x = [&] {
        std::vector<float> v(size_t(head_dim) * heads * n);
        // A fixed input that varies with the index, so every column and head takes part in the
        // comparison.
        for (size_t i = 0; i < v.size(); i++) v[i] = std::sin(0.37f * float(i)) + 0.1f * float(i % 7);
        return v;
    }();

    std::vector<float> ours;
    {
        kavri_test::GraphRunner g;
        ggml_tensor* xt_ = g.input({head_dim, heads, n}, x);
        ggml_tensor* c = g.input({head_dim, n}, std::vector<float>(cos.begin(), cos.end()));
        ggml_tensor* s = g.input({head_dim, n}, std::vector<float>(sin.begin(), sin.end()));
        ours = g.compute(kavriml::apply_rotary_cos_sin(&g.ctx, xt_, c, s));
    }
    std::vector<int32_t> p4;
    // Four streams of n each: t, h, w and then t again, so the indexes ggml gives to its fourth
    // stream rotate with temporal positions as here.
    for (const int* stream : {t, h, w, t}) p4.insert(p4.end(), stream, stream + n);
    const std::vector<float> theirs = ggml_imrope(x, p4, head_dim, heads, n, net.config.rope_theta);
    ASSERT_EQ(ours.size(), theirs.size());
    // Per-element tolerance of 2e-4 between the two ways of computing the rotation.
    for (size_t i = 0; i < ours.size(); i++) ASSERT_NEAR(ours[i], theirs[i], 2e-4) << i;
}
