// Each layer template against plain loops over the same values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <vector>

#include "graph-runner.h"
#include "kavriml.h"

namespace {

using kavri_test::GraphRunner;
using kavri_test::TestContext;
using Pair = std::tuple<int, int>;

// Fills n values with scale * sin(0.37 * i + offset). For example, ramp(3, 1.0f) gives about 0,
// 0.362 and 0.674. A different offset per operand keeps inputs, weights and biases from being
// copies of each other.
std::vector<float> ramp(size_t n, float scale, float offset = 0.0f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) {
        // Irregular but deterministic values, so transposed indexing errors show.
        v[i] = scale * std::sin(0.37f * static_cast<float>(i) + offset);
    }
    return v;
}

// Sizes are compared first, so the loop never reads past want. ASSERT_NEAR stops at the first
// element that is off and reports its index. Because this is a void helper, a failed ASSERT
// returns from the helper, not from the calling test.
void expect_near_all(const std::vector<float>& got, const std::vector<double>& want, double tol) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_NEAR(got[i], want[i], tol) << "at " << i;
    }
}

// ---------------------------------------------------------------------------------------------
// Conv2D

struct ConvCase {
    // Shown by gtest through PrintTo and used as the test-name suffix, so each name must be a
    // unique identifier.
    const char* name;
    int in, out, groups;
    // Each of these is either one int or a (w, h) Pair. The layer resolves them, and the test
    // reads the resolved values back from the layer.
    kavriml::IntOrPair kernel, stride, padding, dilation;
    bool bias;
    // Compared against the layer's transpose_hw flag. In the cases below it is true only for
    // kernel Pair{1, 3}.
    bool expect_transposed;
};

// Direct convolution: input [W, H, C, N], weight [KW, KH, Cin/g, Cout]; pairs are (w, h).
std::vector<double> conv_reference(const std::vector<float>& x, int W, int H, int C, const std::vector<float>& w,
                                   int KW, int KH, int Cout, const std::vector<float>* bias, Pair s, Pair p, Pair d,
                                   bool depthwise, int* OW, int* OH) {
    // The output size follows the usual formula, with integer division. For W=9, pw=1, dw=1, KW=3,
    // sw=1 it is (9+2-2-1)/1+1 = 9. For H=7, ph=1, KH=3, sh=2 it is (7+2-2-1)/2+1 = 4. Only batch
    // 1 is handled, and width is the fastest axis in x, w and y.
    const auto [sw, sh] = s;
    const auto [pw, ph] = p;
    const auto [dw, dh] = d;
    *OW = (W + 2 * pw - dw * (KW - 1) - 1) / sw + 1;
    *OH = (H + 2 * ph - dh * (KH - 1) - 1) / sh + 1;
    // This is accumulated in double, so the reference adds almost no rounding of its own.
    std::vector<double> y(static_cast<size_t>(*OW) * *OH * Cout, 0.0);
    for (int co = 0; co < Cout; co++) {
        for (int oy = 0; oy < *OH; oy++) {
            for (int ox = 0; ox < *OW; ox++) {
                double acc = bias ? (*bias)[co] : 0.0;
                // In depthwise mode, output channel co reads only input channel co, through weight
                // channel 0 (wcin is 1). Otherwise it sums all C input channels.
                const int c0 = depthwise ? co : 0;
                const int c1 = depthwise ? co + 1 : C;
                for (int ci = c0; ci < c1; ci++) {
                    const int wc = depthwise ? 0 : ci;
                    const int wcin = depthwise ? 1 : C;
                    for (int ky = 0; ky < KH; ky++) {
                        for (int kx = 0; kx < KW; kx++) {
                            const int ix = ox * sw - pw + kx * dw;
                            const int iy = oy * sh - ph + ky * dh;
                            // Taps that fall outside the input are skipped. This acts as zero
                            // padding.
                            if (ix < 0 || iy < 0 || ix >= W || iy >= H) continue;
                            acc += static_cast<double>(x[(static_cast<size_t>(ci) * H + iy) * W + ix]) *
                                   w[((static_cast<size_t>(co) * wcin + wc) * KH + ky) * KW + kx];
                        }
                    }
                }
                y[(static_cast<size_t>(co) * *OH + oy) * *OW + ox] = acc;
            }
        }
    }
    return y;
}

// Without this overload, gtest would print a failing case as raw bytes.
void PrintTo(const ConvCase& c, std::ostream* os) { *os << c.name; }

// ggml_conv_2d runs its products in F16 (im2col and the kernel), the direct depthwise one in F32.
std::vector<float> as_f16(std::vector<float> v) {
    // Each value is rounded to F16 and back, so the reference multiplies the same rounded operands
    // the graph does. A 1e-4 tolerance can then hold.
    for (float& x : v) x = ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
    return v;
}

class Conv2DTest : public ::testing::TestWithParam<ConvCase> {};

TEST_P(Conv2DTest, MatchesDirectConvolution) {
    const ConvCase& cc = GetParam();
    GraphRunner r;
    kavriml::Conv2D<TestContext> conv(&r.ctx, cc.in, cc.out, cc.kernel, cc.stride, cc.padding, cc.dilation,
                                      cc.groups, cc.bias);
    EXPECT_EQ(conv.transpose_hw, cc.expect_transposed);
    // The resolved kernel is used, because cc.kernel may be a single int that the layer expands to
    // both axes.
    const auto [KW, KH] = conv.kernel_size;
    // Width and height differ, so a swapped h/w index changes the output shape or the values.
    const int W = 9, H = 7;
    // A depthwise weight holds one input channel per output channel. This matches wcin in
    // conv_reference.
    const int wcin = conv.depthwise ? 1 : cc.in;
    std::vector<float> xv = ramp(static_cast<size_t>(W) * H * cc.in, 1.0f);
    std::vector<float> wv = ramp(static_cast<size_t>(KW) * KH * wcin * cc.out, 0.5f, 1.0f);
    std::vector<float> bv = ramp(cc.out, 0.3f, 2.0f);
    ggml_tensor* x = r.input({W, H, cc.in, 1}, xv);
    // Weights are bound after construction, the same way the loader fills the layer's tensor
    // pointers.
    conv.weight = r.input({KW, KH, wcin, cc.out}, wv);
    if (cc.bias) {
        conv.bias = r.input({cc.out}, bv);
    }
    // The graph is computed from the unrounded xv and wv. Rounding happens after, and only for the
    // reference.
    std::vector<float> got = r.compute(conv.forward(&r.ctx, x));
    int OW = 0, OH = 0;
    if (!conv.depthwise) {
        xv = as_f16(xv);
        wv = as_f16(wv);
    }
    // The reference takes the layer's own resolved stride, padding and dilation. If the layer
    // misreads a Pair, the case still fails through its output values and through the transpose_hw
    // check.
    std::vector<double> want = conv_reference(xv, W, H, cc.in, wv, KW, KH, cc.out, cc.bias ? &bv : nullptr,
                                              conv.stride, conv.padding, conv.dilation, conv.depthwise, &OW, &OH);
    expect_near_all(got, want, 1e-4);
}

// Fields follow ConvCase order: name, in, out, groups, kernel, stride, padding, dilation, bias,
// expect_transposed. The depthwise cases set groups == in == out.
INSTANTIATE_TEST_SUITE_P(
    Routes, Conv2DTest,
    ::testing::Values(
        ConvCase{"int_kernel3", 3, 4, 1, 3, 1, 1, 1, true, false},
        ConvCase{"int_kernel1", 3, 5, 1, 1, 1, 0, 1, false, false},
        ConvCase{"pair_kernel_1x1", 2, 3, 1, Pair{1, 1}, 1, 0, 1, true, false},
        ConvCase{"stride_pair_halves_height", 2, 3, 1, 3, Pair{1, 2}, 1, 1, true, false},
        ConvCase{"kernel5_stride_pair", 2, 2, 1, 5, Pair{1, 2}, 2, 1, false, false},
        ConvCase{"kernel_3x1_pad_pair", 2, 3, 1, Pair{3, 1}, 1, Pair{1, 0}, 1, true, false},
        ConvCase{"kernel_1x3_transposed", 3, 4, 1, Pair{1, 3}, 1, Pair{0, 1}, 1, true, true},
        ConvCase{"transposed_with_stride_pair", 2, 3, 1, Pair{1, 3}, Pair{1, 2}, Pair{0, 1}, 1, false, true},
        ConvCase{"transposed_dilation_pair", 2, 2, 1, Pair{1, 3}, 1, Pair{0, 2}, Pair{1, 2}, true, true},
        ConvCase{"stride2_dilation2", 3, 2, 1, 3, 2, 2, 2, true, false},
        ConvCase{"depthwise3", 4, 4, 4, 3, 1, 1, 1, true, false},
        ConvCase{"depthwise5_stride2", 4, 4, 4, 5, 2, 2, 1, false, false},
        ConvCase{"depthwise_stride_pair", 3, 3, 3, 3, Pair{2, 1}, 1, 1, true, false}),
    [](const ::testing::TestParamInfo<ConvCase>& info) { return std::string(info.param.name); });

TEST(Conv2D, ConstructorRoutesAndErrors) {
    // No graph is built here. The constructor only sets flags or throws, so a null context is
    // enough.
    TestContext* ctx = nullptr;
    kavriml::Conv2D<TestContext> dw(ctx, 8, 8, 3, 1, 1, 1, 8, true);
    EXPECT_TRUE(dw.depthwise);
    kavriml::Conv2D<TestContext> plain(ctx, 1, 1, 3, 1, 1, 1, 1, true);
    EXPECT_FALSE(plain.depthwise);  // groups 1 wins even though in == out == groups
    try {
        // groups=2 is neither 1 nor equal to both channel counts.
        kavriml::Conv2D<TestContext> bad(ctx, 4, 8, 3, 1, 1, 1, 2, true);
        FAIL() << "no throw";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "Only support groups=1 or groups=in_channels=out_channels(depthwise), got groups=2, "
                     "in_channels=4, out_channels=8");
    }
    // groups equals in_channels but not out_channels, which is still refused.
    EXPECT_THROW((kavriml::Conv2D<TestContext>(ctx, 8, 16, 3, 1, 1, 1, 8, true)), std::invalid_argument);

    // A default-built layer marks its sizes as -1 and holds no weight.
    kavriml::Conv2D<TestContext> def;
    EXPECT_EQ(def.in_channels, -1);
    EXPECT_EQ(def.out_channels, -1);
    EXPECT_EQ(def.groups, -1);
    EXPECT_EQ(def.weight, nullptr);
}

TEST(Conv2D, UseBiasWithoutBoundBiasAddsNothing) {
    GraphRunner r;
    // use_bias is true, but bias is never assigned. Forward must then skip the add: 1x1 weight 2
    // maps {1,2,3,4} to {2,4,6,8}.
    kavriml::Conv2D<TestContext> conv(&r.ctx, 1, 1, 1, 1, 0, 1, 1, true);
    ggml_tensor* x = r.input({2, 2, 1, 1}, {1, 2, 3, 4});
    conv.weight = r.input({1, 1, 1, 1}, {2});
    std::vector<float> got = r.compute(conv.forward(&r.ctx, x));
    expect_near_all(got, {2, 4, 6, 8}, 1e-6);
}

// ---------------------------------------------------------------------------------------------
// LayerNorm and Linear

struct NormCase {
    int dim, rows;
    // The {4, 1, 0.1f} case uses an eps large enough to change the result visibly. A dropped eps
    // would then fail.
    float eps;
};

void PrintTo(const NormCase& c, std::ostream* os) { *os << "dim" << c.dim << "_rows" << c.rows; }

class LayerNormTest : public ::testing::TestWithParam<NormCase> {};

TEST_P(LayerNormTest, MatchesLoops) {
    const NormCase nc = GetParam();
    GraphRunner r;
    kavriml::LayerNorm<TestContext> ln(&r.ctx, nc.dim, nc.eps);
    // A scale of 3 gives rows a mean and spread far from 0 and 1, so both normalisation steps
    // matter.
    std::vector<float> xv = ramp(static_cast<size_t>(nc.dim) * nc.rows, 3.0f);
    std::vector<float> wv = ramp(nc.dim, 1.0f, 0.5f);
    std::vector<float> bv = ramp(nc.dim, 0.2f, 1.5f);
    ggml_tensor* x = r.input({nc.dim, nc.rows}, xv);
    ln.weight = r.input({nc.dim}, wv);
    ln.bias = r.input({nc.dim}, bv);
    std::vector<float> got = r.compute(ln.forward(&r.ctx, x));

    std::vector<double> want(xv.size());
    for (int row = 0; row < nc.rows; row++) {
        double mean = 0, var = 0;
        for (int i = 0; i < nc.dim; i++) mean += xv[row * nc.dim + i];
        mean /= nc.dim;
        // This is the population variance: it divides by dim, not dim - 1.
        for (int i = 0; i < nc.dim; i++) var += std::pow(xv[row * nc.dim + i] - mean, 2);
        var /= nc.dim;
        for (int i = 0; i < nc.dim; i++) {
            want[row * nc.dim + i] = (xv[row * nc.dim + i] - mean) / std::sqrt(var + nc.eps) * wv[i] + bv[i];
        }
    }
    expect_near_all(got, want, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Shapes, LayerNormTest,
                         ::testing::Values(NormCase{8, 3, 1e-5f}, NormCase{33, 2, 1e-6f}, NormCase{4, 1, 0.1f}));

// The default constructor must still carry the usual 1e-5 epsilon.
TEST(LayerNorm, DefaultEps) { EXPECT_FLOAT_EQ(kavriml::LayerNorm<TestContext>().eps, 1e-5f); }

struct LinearCase {
    int in, out, tokens;
    // use_bias goes to the constructor. bind_bias decides whether a bias tensor is assigned. A
    // bias is expected in the output only when both are true.
    bool use_bias, bind_bias;
};

void PrintTo(const LinearCase& c, std::ostream* os) {
    *os << c.in << "x" << c.out << (c.use_bias ? "_bias" : "") << (c.bind_bias ? "_bound" : "");
}

class LinearTest : public ::testing::TestWithParam<LinearCase> {};

TEST_P(LinearTest, MatchesLoops) {
    const LinearCase lc = GetParam();
    GraphRunner r;
    kavriml::Linear<TestContext> lin(&r.ctx, lc.in, lc.out, lc.use_bias);
    std::vector<float> xv = ramp(static_cast<size_t>(lc.in) * lc.tokens, 1.0f);
    std::vector<float> wv = ramp(static_cast<size_t>(lc.in) * lc.out, 0.7f, 0.3f);
    std::vector<float> bv = ramp(lc.out, 0.5f, 2.0f);
    ggml_tensor* x = r.input({lc.in, lc.tokens}, xv);
    // The weight is [in, out] with in fastest, so the reference reads row o at wv[o * in + i].
    lin.weight = r.input({lc.in, lc.out}, wv);
    if (lc.bind_bias) lin.bias = r.input({lc.out}, bv);
    std::vector<float> got = r.compute(lin.forward(&r.ctx, x));

    std::vector<double> want(static_cast<size_t>(lc.out) * lc.tokens);
    for (int t = 0; t < lc.tokens; t++) {
        for (int o = 0; o < lc.out; o++) {
            double acc = (lc.use_bias && lc.bind_bias) ? bv[o] : 0.0;
            for (int i = 0; i < lc.in; i++) acc += static_cast<double>(wv[o * lc.in + i]) * xv[t * lc.in + i];
            want[t * lc.out + o] = acc;
        }
    }
    expect_near_all(got, want, 1e-4);
}

// The four cases cover every combination of use_bias and bind_bias.
INSTANTIATE_TEST_SUITE_P(Bias, LinearTest,
                         ::testing::Values(LinearCase{5, 3, 4, true, true}, LinearCase{16, 7, 1, false, true},
                                           LinearCase{6, 6, 3, true, false}, LinearCase{32, 8, 5, false, false}));

// ---------------------------------------------------------------------------------------------
// SelfAttention

// q: [d, n_q, h], k, v: [d, n_kv, h]; mask [n_kv, n_q, h] (or null). Output layout [n_q, d, h].
std::vector<double> attention_reference(const std::vector<float>& q, const std::vector<float>& k,
                                        const std::vector<float>& v, const std::vector<float>* mask, int d, int nq,
                                        int nkv, int h, bool mask_per_head) {
    std::vector<double> out(static_cast<size_t>(nq) * d * h);
    // The scale is applied to k before the dot product, and the mask is added after scaling.
    const double scale = 1.0 / std::sqrt(static_cast<double>(d));
    for (int hh = 0; hh < h; hh++) {
        for (int i = 0; i < nq; i++) {
            std::vector<double> s(nkv);
            // Subtracting the row maximum keeps every exp at or below 1. A -inf score becomes
            // exp(-inf) = 0. Each row needs at least one finite score, otherwise mx is -inf and
            // the row turns into NaN.
            double mx = -1e300;
            for (int j = 0; j < nkv; j++) {
                double acc = 0;
                for (int c = 0; c < d; c++) acc += q[(hh * nq + i) * d + c] * (k[(hh * nkv + j) * d + c] * scale);
                // With mask_per_head false, every head reads mask slice 0.
                if (mask) acc += (*mask)[((mask_per_head ? hh : 0) * nq + i) * nkv + j];
                s[j] = acc;
                mx = std::max(mx, acc);
            }
            double sum = 0;
            for (auto& e : s) sum += (e = std::exp(e - mx));
            for (int c = 0; c < d; c++) {
                double acc = 0;
                for (int j = 0; j < nkv; j++) acc += s[j] / sum * v[(hh * nkv + j) * d + c];
                // Queries are the fastest axis of the output, which gives the [n_q, d, h] layout.
                out[(hh * d + c) * nq + i] = acc;
            }
        }
    }
    return out;
}

TEST(SelfAttention, NoMaskAndPerHeadMask) {
    const int d = 8, nq = 3, nkv = 5, h = 2;
    // Each pass builds its own GraphRunner, so the masked and unmasked graphs share no tensors.
    for (bool with_mask : {false, true}) {
        GraphRunner r;
        kavriml::SelfAttention<TestContext> attn(d);
        auto qv = ramp(d * nq * h, 1.0f), kv = ramp(d * nkv * h, 1.0f, 1.0f), vv = ramp(d * nkv * h, 1.0f, 2.0f);
        std::vector<float> mv(nkv * nq * h, 0.0f);
        for (size_t i = 0; i < mv.size(); i += 3) mv[i] = -INFINITY;  // every query keeps some keys
        ggml_tensor* q = r.input({d, nq, h}, qv);
        ggml_tensor* k = r.input({d, nkv, h}, kv);
        ggml_tensor* v = r.input({d, nkv, h}, vv);
        ggml_tensor* m = with_mask ? r.input({nkv, nq, h}, mv) : nullptr;  // ne[2] > 1: added unchanged
        auto got = r.compute(attn.forward(&r.ctx, q, k, v, m));
        // mask_per_head is true because the mask has one [n_kv, n_q] slice per head.
        expect_near_all(got, attention_reference(qv, kv, vv, with_mask ? &mv : nullptr, d, nq, nkv, h, true), 1e-4);
    }
}

TEST(SelfAttention, TwoDimensionalMaskIsReshapedOverTheLastAxis) {
    // Queries along ne[3]: scores are [n_kv, 1, 1, n_q], the shape a 2-D mask is reshaped to.
    const int d = 4, nq = 3, nkv = 4;
    GraphRunner r;
    kavriml::SelfAttention<TestContext> attn(d);
    // One query per ne[3] slot. k and v are repeated for each slot, so every query sees the same
    // four keys.
    auto qv = ramp(d * nq, 1.0f);
    auto k1 = ramp(d * nkv, 1.0f, 1.0f), v1 = ramp(d * nkv, 1.0f, 2.0f);
    std::vector<float> kv, vv;
    for (int i = 0; i < nq; i++) {
        kv.insert(kv.end(), k1.begin(), k1.end());
        vv.insert(vv.end(), v1.begin(), v1.end());
    }
    std::vector<float> mv(nkv * nq, 0.0f);  // causal-style 2-D mask [n_kv, n_q]
    for (int i = 0; i < nq; i++)
        for (int j = i + 2; j < nkv; j++) mv[i * nkv + j] = -INFINITY;
    ggml_tensor* q = r.input({d, 1, 1, nq}, qv);
    ggml_tensor* k = r.input({d, nkv, 1, nq}, kv);
    ggml_tensor* v = r.input({d, nkv, 1, nq}, vv);
    ggml_tensor* m = r.input({nkv, nq}, mv);
    auto got = r.compute(attn.forward(&r.ctx, q, k, v, m));
    // Reference: one head, each query against the shared keys with its mask row.
    auto want = attention_reference(qv, k1, v1, &mv, d, nq, nkv, 1, false);
    // got is [1, d, 1, nq]; the reference is [nq, d].
    ASSERT_EQ(got.size(), want.size());
    // got holds query i's d values contiguously. The reference has queries fastest, so the indices
    // are swapped.
    for (int i = 0; i < nq; i++)
        for (int c = 0; c < d; c++) ASSERT_NEAR(got[i * d + c], want[c * nq + i], 1e-4) << i << "," << c;
}

// ---------------------------------------------------------------------------------------------
// full_attention

struct FullAttentionCase {
    const char* name;
    int d, heads, tokens, batch;
    kavriml::AttentionRoute route;
    bool strided;  // q, k, v as views into one [d, 3 x heads, tokens, batch] tensor
};

void PrintTo(const FullAttentionCase& c, std::ostream* os) { *os << c.name; }

class FullAttentionTest : public ::testing::TestWithParam<FullAttentionCase> {};

// Every route and layout against plain loops: the products, the fused kernel's tiled form
// (64 queries or more, rows of whole SIMD vectors) and its row-at-a-time form, the shape
// rule's choice, a batch of sequences, and strided views as the recognizer passes them.
TEST_P(FullAttentionTest, MatchesLoops) {
    const FullAttentionCase& p = GetParam();
    const int d = p.d, h = p.heads, n = p.tokens, b = p.batch;
    // This is the element count of one operand. Strided mode packs three of them.
    const size_t part = static_cast<size_t>(d) * h * n * b;
    auto qv = ramp(part, 1.0f), kv = ramp(part, 1.0f, 1.0f), vv = ramp(part, 1.0f, 2.0f);
    GraphRunner r;
    ggml_tensor *q, *k, *v;
    if (p.strided) {
        std::vector<float> all(3 * part);
        // qv is [d, h, n, b], so row = tb * h + head. Each (token, batch) row of all holds the q
        // heads, then the k heads, then the v heads.
        for (size_t row = 0; row < part / d; row++) {  // row = (token, batch) x head
            const size_t head = row % h, tb = row / h;
            for (int c = 0; c < d; c++) {
                all[(tb * 3 * h + head) * d + c] = qv[row * d + c];
                all[(tb * 3 * h + h + head) * d + c] = kv[row * d + c];
                all[(tb * 3 * h + 2 * h + head) * d + c] = vv[row * d + c];
            }
        }
        ggml_tensor* t = r.input({d, 3 * h, n, b}, all);
        auto view = [&](int i) {
            // The views keep the packed tensor's strides, so each operand skips the other two
            // blocks between tokens. For h=3, view(1) starts 3 * nb[1] bytes in, at token 0's
            // first k head.
            return ggml_view_4d(r.c(), t, d, h, n, b, t->nb[1], t->nb[2], t->nb[3], size_t(i) * h * t->nb[1]);
        };
        q = view(0), k = view(1), v = view(2);
    } else {
        q = r.input({d, h, n, b}, qv);
        k = r.input({d, h, n, b}, kv);
        v = r.input({d, h, n, b}, vv);
    }
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    ggml_tensor* out = kavriml::full_attention(&r.ctx, q, k, v, scale, p.route);
    // The heads are merged into the first axis: [d * h, n, b].
    ASSERT_EQ(out->ne[0], d * h);
    ASSERT_EQ(out->ne[1], n);
    ASSERT_EQ(out->ne[2], b);
    const std::vector<float> got = r.compute(out);

    // Element (c, head, token, batch) of a [d, h, n, b] operand.
    auto at = [&](const std::vector<float>& a, int c, int head, int t, int bb) {
        return static_cast<double>(a[((static_cast<size_t>(bb) * n + t) * h + head) * d + c]);
    };
    // The largest absolute error is tracked and checked once at the end. A failure therefore
    // reports the worst case instead of stopping at the first one.
    double worst = 0.0;
    for (int bb = 0; bb < b; bb++) {
        for (int head = 0; head < h; head++) {
            for (int i = 0; i < n; i++) {
                std::vector<double> s(n);
                double mx = -1e300, sum = 0.0;
                for (int j = 0; j < n; j++) {
                    double acc = 0.0;
                    for (int c = 0; c < d; c++) acc += at(qv, c, head, i, bb) * at(kv, c, head, j, bb);
                    s[j] = acc * scale;
                    mx = std::max(mx, s[j]);
                }
                for (double& e : s) sum += (e = std::exp(e - mx));
                for (int c = 0; c < d; c++) {
                    double acc = 0.0;
                    for (int j = 0; j < n; j++) acc += s[j] / sum * at(vv, c, head, j, bb);
                    // Output index: head blocks of d values sit inside each (token, batch) row of
                    // d * h values.
                    const size_t idx = (static_cast<size_t>(bb) * n + i) * d * h + static_cast<size_t>(head) * d + c;
                    worst = std::max(worst, std::abs(got[idx] - acc));
                }
            }
        }
    }
    EXPECT_LT(worst, 1e-4);
}

// fused_row_at_a_time uses the same shape as products_batch_strided, so the two fused forms and
// the products route are checked on the same data. The two automatic cases differ in token count
// and layout.
INSTANTIATE_TEST_SUITE_P(
    Routes, FullAttentionTest,
    ::testing::Values(
        FullAttentionCase{"products", 8, 2, 5, 1, kavriml::AttentionRoute::products, false},
        FullAttentionCase{"products_batch_strided", 15, 3, 7, 2, kavriml::AttentionRoute::products, true},
        FullAttentionCase{"fused_row_at_a_time", 15, 3, 7, 2, kavriml::AttentionRoute::fused, true},
        FullAttentionCase{"fused_tiled", 64, 2, 130, 1, kavriml::AttentionRoute::fused, false},
        FullAttentionCase{"fused_tiled_batch_strided", 32, 2, 70, 2, kavriml::AttentionRoute::fused, true},
        FullAttentionCase{"automatic_large", 16, 2, 300, 1, kavriml::AttentionRoute::automatic, false},
        FullAttentionCase{"automatic_small", 16, 2, 40, 1, kavriml::AttentionRoute::automatic, true}),
    [](const ::testing::TestParamInfo<FullAttentionCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Rotary helpers

TEST(Rotary, RotateHalfWorkedExampleAndOddWidth) {
    GraphRunner r;
    ggml_tensor* x = r.input({4, 1, 1}, {1, 2, 3, 4});
    // rotate_half moves the negated second half in front of the first half: [1,2,3,4] becomes
    // [-3,-4,1,2]. The tolerance is 0, so the result must be exact.
    expect_near_all(r.compute(kavriml::rotate_half(&r.ctx, x)), {-3, -4, 1, 2}, 0);

    // A second runner keeps the error path apart from the graph computed above.
    GraphRunner r2;
    ggml_tensor* odd = r2.input({5, 1, 1}, std::vector<float>(5, 1.0f));
    try {
        kavriml::rotate_half(&r2.ctx, odd);
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Hidden dimension must be even for rotary embeddings");
    }
    ggml_tensor* cs = r2.input({5, 1}, std::vector<float>(5, 1.0f));
    // The rotary apply must refuse an odd width as well, not only rotate_half.
    EXPECT_THROW(kavriml::apply_rotary_cos_sin(&r2.ctx, odd, cs, cs), std::runtime_error);
}

TEST(Rotary, ApplyCosSinMatchesLoops) {
    const int d = 6, heads = 3, tokens = 4;
    GraphRunner r;
    auto xv = ramp(d * heads * tokens, 1.0f);
    auto cv = ramp(d * tokens, 1.0f, 0.2f), sv = ramp(d * tokens, 1.0f, 0.9f);
    ggml_tensor* x = r.input({d, heads, tokens}, xv);
    // cos and sin are per token and shared by all heads, so they are indexed t * d + i with no
    // head term.
    ggml_tensor* c = r.input({d, tokens}, cv);
    ggml_tensor* s = r.input({d, tokens}, sv);
    auto got = r.compute(kavriml::apply_rotary_cos_sin(&r.ctx, x, c, s));
    std::vector<double> want(xv.size());
    for (int t = 0; t < tokens; t++)
        for (int hh = 0; hh < heads; hh++)
            for (int i = 0; i < d; i++) {
                const float* row = &xv[(t * heads + hh) * d];
                // For d=6, i=0 takes -row[3] and i=3 takes row[0], the same rotation as
                // rotate_half.
                const double rot = i < d / 2 ? -row[i + d / 2] : row[i - d / 2];
                want[(t * heads + hh) * d + i] = row[i] * cv[t * d + i] + rot * sv[t * d + i];
            }
    expect_near_all(got, want, 1e-5);
}

}  // namespace
