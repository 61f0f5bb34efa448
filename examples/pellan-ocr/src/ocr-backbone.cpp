/*
 * Builds and runs LCNetV3: a strided stem convolution followed by five stages of blocks. The
 * detection variant returns four narrowed maps; the recognition variant returns one pooled map.
 * Each block is a depthwise LearnableRepLayer, an optional SELayer and a pointwise
 * LearnableRepLayer. Every layer has two paths. One builds separate convolution branches in (W, H,
 * C, N) and sums them. The other, used once the weights are folded, runs channels innermost (C, W,
 * H, N) through FoldedConv, and forward switches to it when the folded weights are ready.
 * add_slots names every weight after the member layout for binding.
 */
#include "ocr-backbone.h"

#include <algorithm>

#include "ocr-folded-conv.h"

namespace pellan_ocr {

namespace {

using Row = LCNetV3Config::BlockConfig;
using Pair = std::tuple<int, int>;

// Each row is {kernel, in, out, stride, use_se}, with channels before scaling. Here the first
// block of stages 3 to 6 halves both extents.
LCNetV3Config detection_blocks() {
    LCNetV3Config c;
    c.blocks2 = {{3, 16, 32, 1, false}};
    c.blocks3 = {{3, 32, 64, 2, false}, {3, 64, 64, 1, false}};
    c.blocks4 = {{3, 64, 128, 2, false}, {3, 128, 128, 1, false}};
    c.blocks5 = {{3, 128, 256, 2, false}};
    for (int i = 0; i < 4; i++) c.blocks5.push_back({5, 256, 256, 1, false});
    c.blocks6 = {{5, 256, 512, 2, true}, {5, 512, 512, 1, true}, {5, 512, 512, 1, false}, {5, 512, 512, 1, false}};
    return c;
}

// Pairs are (width, height): the recognizer shrinks mostly the height.
LCNetV3Config recognition_blocks() {
    // Unlike detection, stage 3 keeps full resolution. Of the four stride pairs, three halve the
    // height and one the width, so the map keeps more width than height.
    LCNetV3Config c;
    c.blocks2 = {{3, 16, 32, 1, false}};
    c.blocks3 = {{3, 32, 64, 1, false}, {3, 64, 64, 1, false}};
    c.blocks4 = {{3, 64, 128, Pair{1, 2}, false}, {3, 128, 128, 1, false}};
    c.blocks5 = {{3, 128, 256, Pair{2, 1}, false}};
    for (int i = 0; i < 4; i++) c.blocks5.push_back({5, 256, 256, 1, false});
    c.blocks6 = {{5, 256, 512, Pair{1, 2}, true},
                 {5, 512, 512, 1, true},
                 {5, 512, 512, Pair{1, 2}, false},
                 {5, 512, 512, 1, false}};
    return c;
}

// This is true only for a plain int stride equal to value. A pair such as (1, 2) never matches, so
// a pair stride counts as neither 1 nor 2 in the tests below.
bool is_int(const IntOrPair& v, int value) { return std::holds_alternative<int>(v) && std::get<int>(v) == value; }

// The recognition variant's final pooling window (width, height).
constexpr int kRecPoolW = 2;
constexpr int kRecPoolH = 3;

}  // namespace

// Both tables are built once at static initialization, and each LCNetV3 copies one into
// net_config.
const LCNetV3Config kDetectionBlocks = detection_blocks();
const LCNetV3Config kRecognitionBlocks = recognition_blocks();

// v is rounded to the nearest multiple of divisor: half the divisor is added and the sum truncated
// down. The result is kept at least min_value (divisor when -1), and one divisor is added back if
// rounding fell below 90% of v. Example, v = 20 and divisor 16: 8 + 20 = 28 truncates to 16, and
// since 18 > 16 the result is 32.
int make_divisible(float v, int divisor, int min_value) {
    if (min_value == -1) {
        min_value = divisor;
    }
    int n = static_cast<int>(static_cast<float>(divisor / 2) + v);
    n = n - n % divisor;
    n = std::max(min_value, n);
    if (static_cast<double>(v) * 0.9 > static_cast<double>(n)) {
        n += divisor;
    }
    return n;
}

// ---- LearnableRepLayer ----

LearnableRepLayer::LearnableRepLayer(ModelContext* ctx, int in_channels, int out_channels, int kernel_size,
                                     IntOrPair stride, int groups, int num_conv_branches, float lr_mult, float lab_lr)
    : stride(stride), lab(ctx, 1.0f, 0.0f), act(ctx, Act::HARDSWISH, 1.0f, 0.0f) {
    (void)lab_lr;
    // The identity branch exists only when the output shape can equal the input's: an int stride
    // of 1 and equal channel counts.
    if (is_int(stride, 1) && in_channels == out_channels) {
        identity = BatchNorm2d(ctx, in_channels);
    }
    for (int i = 0; i < num_conv_branches; i++) {
        conv_kxk.emplace_back(ctx, in_channels, out_channels, kernel_size, stride, groups, lr_mult);
    }
    // The 1x1 branch is built only for kernels above 1. forward detects its absence through
    // conv_1x1.bn.present().
    if (kernel_size > 1) {
        conv_1x1 = ConvBNLayer(ctx, in_channels, out_channels, 1, stride, groups, lr_mult);
    }
}

ggml_tensor* LearnableRepLayer::forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* eps) const {
    ggml_context* c = ctx->ctx_compute.get();
    // Folded weights take over: the map is made channels-innermost, run through forward_cwhn and
    // turned back.
    if (folded.ready()) {
        return to_whcn(c, forward_cwhn(ctx, to_cwhn(c, x)));
    }
    // Every branch is evaluated on its own and the results summed.
    ggml_tensor* y = conv_kxk[0].forward(ctx, x, eps);
    for (size_t j = 1; j < conv_kxk.size(); j++) {
        y = ggml_add(c, y, conv_kxk[j].forward(ctx, x, eps));
    }
    if (identity.present()) {
        y = ggml_add(c, y, identity.forward(ctx, x, eps));
    }
    if (conv_1x1.bn.present()) {
        y = ggml_add(c, y, conv_1x1.forward(ctx, x, eps));
    }
    y = lab.forward(ctx, y);
    // Stride-2 layers end after the affine block without an activation, and forward_cwhn matches
    // this.
    if (is_int(stride, 2)) {
        return y;
    }
    return act.forward(ctx, y);
}

ggml_tensor* LearnableRepLayer::forward_cwhn(ModelContext* ctx, ggml_tensor* x) const {
    // With an int stride of 2, the folded convolution alone ends the layer, as in forward.
    if (is_int(stride, 2)) {
        return folded.forward(ctx, x, FoldedConv::Layout::CWHN, FoldedConv::Layout::CWHN);
    }
    // Bias, hard-swish and the activation's affine block in one pass after the product.
    return bias_hardswish_affine(ctx->ctx_compute.get(), folded.forward_unbiased_cwhn(ctx, x), folded.bias,
                                 &act_affine);
}

// ---- SELayer ----

SELayer::SELayer(ModelContext* ctx, int channel, int reduction, float /*lr_mult*/)
    : channel(channel),
      reduction(reduction),
      pool(ctx, GGML_OP_POOL_AVG, 1, 1),
      conv1(ctx, channel, channel / reduction, 1, 1, 0, 1, 1, true),
      conv2(ctx, channel / reduction, channel, 1, 1, 0, 1, 1, true) {}

ggml_tensor* SELayer::gate(ModelContext* ctx, ggml_tensor* mean) const {
    ggml_context* c = ctx->ctx_compute.get();
    // A 1x1 weight's ne[2] and ne[3] are its input and output channels, so the reshape gives an
    // (in, out) matrix. mul_mat then maps the [C, N] means to [C / reduction, N] and back again.
    auto matrix = [c](const Conv2D& conv) {
        return ggml_reshape_2d(c, conv.weight, conv.weight->ne[2], conv.weight->ne[3]);
    };
    ggml_tensor* a = ggml_relu(c, ggml_add(c, ggml_mul_mat(c, matrix(conv1), mean), conv1.bias));
    a = ggml_add(c, ggml_mul_mat(c, matrix(conv2), a), conv2.bias);
    // At the default scale of 1 the graph gains no scale node.
    if (gate_scale != 1.0f) {
        a = ggml_scale(c, a, gate_scale);
    }
    return ggml_hardsigmoid(c, a);
}

ggml_tensor* SELayer::forward(ModelContext* ctx, ggml_tensor* x) const {
    ggml_context* c = ctx->ctx_compute.get();
    // The reshape below needs a contiguous tensor.
    if (!ggml_is_contiguous(x)) {
        x = ggml_cont(c, x);
    }
    const int64_t C = x->ne[2], N = x->ne[3];
    // Flattening W and H into one axis lets ggml_mean average each channel's pixels in a single
    // reduction.
    ggml_tensor* mean = ggml_mean(c, ggml_reshape_3d(c, x, x->ne[0] * x->ne[1], C, N));  // [1, C, N]
    ggml_tensor* g = gate(ctx, ggml_reshape_2d(c, mean, C, N));
    // The gate is shaped (1, 1, C, N) so it broadcasts over each channel's W by H pixels.
    return ggml_mul(c, x, ggml_reshape_4d(c, g, 1, 1, C, N));
}

ggml_tensor* SELayer::forward_cwhn(ModelContext* ctx, ggml_tensor* x) const {
    ggml_context* c = ctx->ctx_compute.get();
    const int64_t C = x->ne[0], W = x->ne[1], H = x->ne[2], N = x->ne[3];
    // Channels innermost, a pixel mean is an outer product with a constant row: row by row
    // (one product per image row, rows in parallel), then over the few rows of each image.
    ggml_tensor* weights = ggml_fill_inplace(c, ggml_new_tensor_3d(c, GGML_TYPE_F32, 1, W, H * N), 1.0f / float(W));
    ggml_tensor* rows = ggml_out_prod(c, ggml_reshape_3d(c, x, C, W, H * N), weights);  // (C, 1, H * N)
    // Permuting to (H, C, N) and copying puts H innermost, so ggml_mean averages the row means
    // into (1, C, N). Rows of equal length make the mean of row means equal the pixel mean.
    rows = ggml_cont(c, ggml_permute(c, ggml_reshape_3d(c, rows, C, H, N), 1, 0, 2, 3));  // (H, C, N)
    ggml_tensor* g = gate(ctx, ggml_reshape_2d(c, ggml_mean(c, rows), C, N));
    // With channels leading, the gate is shaped (C, 1, 1, N) to broadcast over W and H.
    return ggml_mul(c, x, ggml_reshape_4d(c, g, C, 1, 1, N));
}

// ---- LCNetV3Block ----

LCNetV3Block::LCNetV3Block(ModelContext* ctx, int in_channels, int out_channels, IntOrPair stride, int dw_size,
                           bool use_se, int conv_kxk_num, float lr_mult, float lab_lr)
    : use_se(use_se),
      dw_conv(ctx, in_channels, in_channels, dw_size, stride, in_channels, conv_kxk_num, lr_mult, lab_lr),
      pw_conv(ctx, in_channels, out_channels, 1, 1, 1, conv_kxk_num, lr_mult, lab_lr) {
    // se stays default-constructed without use_se; forward, forward_cwhn and add_slots all test
    // use_se before using it.
    if (use_se) {
        se = SELayer(ctx, in_channels, 4, lr_mult);
    }
}

ggml_tensor* LCNetV3Block::forward_cwhn(ModelContext* ctx, ggml_tensor* x) const {
    ggml_tensor* y = dw_conv.forward_cwhn(ctx, x);
    if (use_se) {
        y = se.forward_cwhn(ctx, y);
    }
    return pw_conv.forward_cwhn(ctx, y);
}

ggml_tensor* LCNetV3Block::forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* eps) const {
    // The channels-innermost path runs only when both rep layers are folded.
    if (dw_conv.folded.ready() && pw_conv.folded.ready()) {
        ggml_context* c = ctx->ctx_compute.get();
        return to_whcn(c, forward_cwhn(ctx, to_cwhn(c, x)));
    }
    ggml_tensor* y = dw_conv.forward(ctx, x, eps);
    if (use_se) {
        y = se.forward(ctx, y);
    }
    return pw_conv.forward(ctx, y, eps);
}

// ---- LCNetV3 ----

LCNetV3::LCNetV3(ModelContext* ctx, float scale, int conv_kxk_num, const std::vector<float>& lr_mult_list, float lab_lr,
                 bool det)
    : det(det) {
    // There is one multiplier for the stem (index 0) and one per stage: stage k of blocks uses
    // index k + 1.
    GGML_ASSERT(lr_mult_list.size() == 6);
    net_config = det ? kDetectionBlocks : kRecognitionBlocks;
    // Scaled channel counts are rounded to multiples of 16. Example, scale 0.95: 16 * 0.95 = 15.2,
    // then 8 + 15.2 truncates to 23 and 23 rounds down to 16.
    auto md = [](float v) { return make_divisible(v, 16, -1); };
    conv1 = ConvBNLayer(ctx, 3, md(16 * scale), 3, 2, 1, lr_mult_list[0]);

    // The table's stages pair by index with the block vectors below.
    const auto table = net_config.stages();
    std::vector<std::vector<LCNetV3Block>*> blocks = {&blocks2, &blocks3, &blocks4, &blocks5, &blocks6};
    for (size_t k = 0; k < blocks.size(); k++) {
        for (const Row& row : *table[k]) {
            blocks[k]->emplace_back(ctx, md(row.in_channels * scale), md(row.out_channels * scale), row.stride,
                                    row.kernel_size, row.use_se, conv_kxk_num, lr_mult_list[k + 1], lab_lr);
        }
    }
    // Recognition reports one output of 512 scaled channels; detection replaces it.
    out_channels = {md(512 * scale)};
    if (det) {
        out_channels.clear();
        // k starts at 1 because detection outputs come from stages 3 to 6, not from stage 2.
        for (size_t k = 1; k < table.size(); k++) {
            out_channels.push_back(md(table[k]->back().out_channels * scale));
        }
        // Each output is narrowed by a 1x1 convolution to a truncated scaled width, not a
        // divisible one. Example, scale 0.75 gives 12, 18, 42 and 360.
        const int m[4] = {16, 24, 56, 480};
        std::vector<int> narrowed;
        for (int i = 0; i < 4; i++) {
            const int out = static_cast<int>(m[i] * scale);
            layer_list.emplace_back(ctx, out_channels[i], out, 1, 1, 0, 1, 1, true);
            narrowed.push_back(out);
        }
        out_channels = narrowed;
    }
}

std::vector<ggml_tensor*> LCNetV3::forward_folded(ModelContext* ctx, ggml_tensor* x, FoldedConv::Layout layout,
                                                  bool narrowed) const {
    // The inference form runs channels innermost from the stem on: every 1x1 convolution
    // is then one matrix product, and the outputs leave through theirs.
    using L = FoldedConv::Layout;
    ggml_context* c = ctx->ctx_compute.get();
    std::vector<ggml_tensor*> outs;
    // The stem reads (W, H, C, N) and writes (C, W, H, N), so every block after it runs
    // forward_cwhn.
    ggml_tensor* y = conv1.folded.forward(ctx, x, L::WHCN, L::CWHN);
    for (const auto* stage : stages()) {
        for (const LCNetV3Block& b : *stage) {
            y = b.forward_cwhn(ctx, y);
        }
        // Stage 2 yields no output, which leaves four maps for the four narrowing convolutions.
        if (det && stage != &blocks2) {
            outs.push_back(y);
        }
    }
    if (det) {
        for (size_t i = 0; i < layer_list_folded.size(); i++) {
            // Narrowed maps leave the folded 1x1 convolution already in layout; unnarrowed maps
            // are converted only when layout is WHCN.
            outs[i] = narrowed ? layer_list_folded[i].forward(ctx, outs[i], L::CWHN, layout)
                               : (layout == L::CWHN ? outs[i] : to_whcn(c, outs[i]));
        }
        return outs;
    }
    // Recognition converts back to (W, H, C, N) and averages non-overlapping windows 2 wide and 3
    // high.
    return {ggml_pool_2d(c, to_whcn(c, y), GGML_OP_POOL_AVG, kRecPoolW, kRecPoolH, kRecPoolW, kRecPoolH, 0, 0)};
}

std::vector<ggml_tensor*> LCNetV3::forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* eps) const {
    // Folded weights divert the whole net, and the detection maps come out in (W, H, C, N) as they
    // do on this path.
    if (folded()) {
        return forward_folded(ctx, x, FoldedConv::Layout::WHCN);
    }
    std::vector<ggml_tensor*> outs;
    ggml_tensor* y = conv1.forward(ctx, x, eps);
    for (const LCNetV3Block& b : blocks2) {
        y = b.forward(ctx, y, eps);
    }
    for (const auto* stage : {&blocks3, &blocks4, &blocks5, &blocks6}) {
        for (const LCNetV3Block& b : *stage) {
            y = b.forward(ctx, y, eps);
        }
        if (det) {
            outs.push_back(y);
        }
    }
    if (det) {
        for (size_t i = 0; i < layer_list.size(); i++) {
            outs[i] = layer_list[i].forward(ctx, outs[i]);
        }
        return outs;
    }
    return {
        ggml_pool_2d(ctx->ctx_compute.get(), y, GGML_OP_POOL_AVG, kRecPoolW, kRecPoolH, kRecPoolW, kRecPoolH, 0, 0)};
}

int64_t LCNetV3::output_extent(int64_t in, bool height) const {
    // Only one component of a stride pair counts: (1, 2) contributes 1 to the width and 2 to the
    // height.
    auto component = [height](const IntOrPair& v) {
        const auto p = kavriml::to_pair(v);
        return height ? std::get<1>(p) : std::get<0>(p);
    };
    // The extent is replayed through the stem and then every block's convolution, each with
    // padding (k - 1) / 2 for kernel k.
    int64_t n = conv_output_size(in, 3, 2, 1);
    for (const auto* stage : net_config.stages()) {
        for (const Row& row : *stage) {
            n = conv_output_size(n, row.kernel_size, component(row.stride), (row.kernel_size - 1) / 2);
        }
    }
    if (!det && n > 0) {
        const int k = height ? kRecPoolH : kRecPoolW;
        // An extent below the pool window gives 0 directly: a height under 3 before pooling yields
        // no rows.
        n = n >= k ? conv_output_size(n, k, k, 0) : 0;
    }
    return n;
}

// ---- weight names ----

void LearnableRepLayer::add_slots(kavri::WeightSlots& slots, const std::string& prefix) {
    // Names follow the members, so branch i of conv_kxk is named prefix.conv_kxk.i.
    kavri::add_children(slots, prefix, "identity", identity, "conv_kxk", conv_kxk, "conv_1x1", conv_1x1, "lab", lab,
                        "act", act);
}

void SELayer::add_slots(kavri::WeightSlots& slots, const std::string& prefix) {
    kavri::add_children(slots, prefix, "conv1", conv1, "conv2", conv2);
}

void LCNetV3Block::add_slots(kavri::WeightSlots& slots, const std::string& prefix) {
    dw_conv.add_slots(slots, join_name(prefix, "dw_conv"));
    // SE weights are named only when the block was built with an SE layer.
    if (use_se) {
        se.add_slots(slots, join_name(prefix, "se"));
    }
    pw_conv.add_slots(slots, join_name(prefix, "pw_conv"));
}

void LCNetV3::add_slots(kavri::WeightSlots& slots, const std::string& prefix) {
    kavri::add_children(slots, prefix, "conv1", conv1, "blocks2", blocks2, "blocks3", blocks3, "blocks4", blocks4,
                        "blocks5", blocks5, "blocks6", blocks6);
    // layer_list is filled only for detection, so its names are added only then.
    if (det) {
        kavri::add_children(slots, prefix, "layer_list", layer_list);
    }
}

// Each map_ function passes the layer to bind_slots with its prefix.
void map_LearnableRepLayer(WeightMap& map, const std::string& prefix, LearnableRepLayer& layer) {
    bind_slots(map, prefix, layer);
}

void map_LCNetV3Block(WeightMap& map, const std::string& prefix, LCNetV3Block& block) {
    bind_slots(map, prefix, block);
}

void map_LCNetV3(WeightMap& map, const std::string& prefix, LCNetV3& net) { bind_slots(map, prefix, net); }

}  // namespace pellan_ocr
