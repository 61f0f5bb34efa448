/*
 * Folds a loaded network's weights on the host into the FoldedConv layers that the
 * channels-innermost routes run. Each fold reads the stored tensors as doubles and merges batch
 * norms, reparameterisable branches, affine blocks and back-to-back 1x1 products into one kernel
 * and bias (a HostConv). It then hands that to a FoldBuilder along with a route. FoldBuilder::add
 * lays the kernel out in the form that route's graph expects and records the geometry.
 * FoldBuilder::upload allocates every folded tensor in one backend buffer, and only after that
 * succeeds writes them into their FoldedConv targets. fold_weights does this for both the detector
 * and the recognizer.
 */
#include "ocr-fold.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "ocr-det-impl.h"
#include "ocr-rec-impl.h"

namespace pellan_ocr {

namespace {

// The value the runtime writes into every graph's eps tensor.
constexpr float kFoldEps = 1e-5f;

// A depthwise kernel has one input per output channel, so its HostConv input count is 1. The bias
// is read only when the conv uses one and has a tensor.
HostConv conv_from(const kavriml::Conv2D<ModelContext>& conv) {
    HostConv h(std::get<0>(conv.kernel_size), std::get<1>(conv.kernel_size), conv.depthwise ? 1 : conv.in_channels,
               conv.out_channels);
    h.w = read_weight(conv.weight);
    if (conv.use_bias && conv.bias != nullptr) {
        h.b = read_weight(conv.bias);
    }
    return h;
}

float scalar(const ggml_tensor* t) { return static_cast<float>(read_weight(t).at(0)); }

// Every branch of a reparameterisable layer as one kernel, with the layer's affine block.
HostConv merge_rep_layer(const LearnableRepLayer& layer, bool depthwise) {
    // acc takes its size from the first kxk branch and starts at zero; add_centred checks that
    // every added branch is no larger.
    HostConv acc = conv_from(layer.conv_kxk.at(0).conv);
    std::fill(acc.w.begin(), acc.w.end(), 0.0);
    std::fill(acc.b.begin(), acc.b.end(), 0.0);
    // Convolutions with the same stride and centred padding add linearly, so summing centred
    // kernels and biases gives one equivalent conv; e.g. a 1x1 branch lands at (1, 1) of a 3x3.
    auto add = [&acc](const HostConv& h) {
        fold::add_centred(acc, h);
        for (int o = 0; o < acc.out; o++) acc.b[o] += h.b[o];
    };
    for (const ConvBNLayer& branch : layer.conv_kxk) {
        HostConv h = conv_from(branch.conv);
        fold::batch_norm(h, branch.bn, kFoldEps);
        add(h);
    }
    // The 1x1 and identity branches count only when their batch norm is present.
    if (layer.conv_1x1.bn.present()) {
        HostConv h = conv_from(layer.conv_1x1.conv);
        fold::batch_norm(h, layer.conv_1x1.bn, kFoldEps);
        add(h);
    }
    if (layer.identity.present()) {
        add(fold::identity(layer.identity, 1, 1, depthwise, kFoldEps));
    }
    // The learnable affine block scales the summed output, so it is applied once, after every
    // branch is in.
    fold::affine(acc, layer.lab);
    return acc;
}

std::tuple<int, int> stride_of(const LearnableRepLayer& layer) { return kavriml::to_pair(layer.stride); }

void fold_rep_layer(FoldBuilder& b, LearnableRepLayer& layer, bool depthwise) {
    const HostConv h = merge_rep_layer(layer, depthwise);
    const auto& conv = layer.conv_kxk.at(0).conv;
    // Padding comes from the first kxk conv, matching the kernel size that merge_rep_layer built.
    b.add(&layer.folded, depthwise ? FoldedConv::Route::Depthwise : FoldedConv::Route::Pointwise, h, stride_of(layer),
          conv.padding);
    // The activation's own scalar scale and bias are kept on the layer as plain floats, read from
    // the first element of each tensor.
    layer.act_affine = {scalar(layer.act.lab.scale), scalar(layer.act.lab.bias)};
}

void fold_backbone(FoldBuilder& b, LCNetV3& net) {
    HostConv stem = conv_from(net.conv1.conv);
    fold::batch_norm(stem, net.conv1.bn, kFoldEps);
    // The stem's batch norm is folded into its weights, and it always takes the Im2col route.
    b.add(&net.conv1.folded, FoldedConv::Route::Im2col, stem, net.conv1.conv.stride, net.conv1.conv.padding);
    for (auto* stage : {&net.blocks2, &net.blocks3, &net.blocks4, &net.blocks5, &net.blocks6}) {
        for (LCNetV3Block& block : *stage) {
            fold_rep_layer(b, block.dw_conv, true);
            fold_rep_layer(b, block.pw_conv, false);
        }
    }
    // layer_list convs have no batch norm and are folded as plain pointwise products, one target
    // per conv.
    net.layer_list_folded.resize(net.layer_list.size());
    for (size_t i = 0; i < net.layer_list.size(); i++) {
        const auto& conv = net.layer_list[i];
        b.add(&net.layer_list_folded[i], FoldedConv::Route::Pointwise, conv_from(conv), conv.stride, conv.padding);
    }
}

// `h` inside a kernel of `in` x `out` channels and `bias` values, the rest zero.
HostConv widen(const HostConv& h, int in, int out, size_t bias) {
    // Widening only pads: the target may not be smaller than h in inputs, outputs or bias length.
    GGML_ASSERT(in >= h.in && out >= h.out && bias >= h.b.size());
    HostConv r(h.kw, h.kh, in, out);
    for (int o = 0; o < h.out; o++)
        for (int i = 0; i < h.in; i++)
            for (int y = 0; y < h.kh; y++)
                for (int x = 0; x < h.kw; x++) r.at(x, y, i, o) = h.w[((size_t(o) * h.in + i) * h.kh + y) * h.kw + x];
    // The bias length is independent of out, because the transposed head layers keep their output
    // channels on the in axis.
    r.b.assign(bias, 0.0);
    std::copy(h.b.begin(), h.b.end(), r.b.begin());
    return r;
}

// The route of a convolution on channels-innermost maps.
FoldedConv::Route cwhn_route(const kavriml::Conv2D<ModelContext>& conv) {
    const auto [kw, kh] = conv.kernel_size;
    const auto [sw, sh] = conv.stride;
    const auto [pw, ph] = conv.padding;
    const auto [dw, dh] = conv.dilation;
    // Example: 3x3 with stride 1 and padding 1 is Shifted; 1x1 with padding 0 is Pointwise; 3x3
    // with padding 0, or any depthwise, strided or dilated conv, is Im2col.
    if (conv.depthwise || sw != 1 || sh != 1 || dw != 1 || dh != 1) return FoldedConv::Route::Im2col;
    if (kw == 1 && kh == 1 && pw == 0 && ph == 0) return FoldedConv::Route::Pointwise;
    return kw == 2 * pw + 1 && kh == 2 * ph + 1 ? FoldedConv::Route::Shifted : FoldedConv::Route::Im2col;
}

// A plain convolution, or one followed by a batch norm.
void fold_conv(FoldBuilder& b, FoldedConv* target, const kavriml::Conv2D<ModelContext>& conv, const BatchNorm2d* bn,
               FoldedConv::Route route = FoldedConv::Route::Im2col) {
    HostConv h = conv_from(conv);
    if (bn != nullptr) {
        fold::batch_norm(h, *bn, kFoldEps);
    }
    b.add(target, route, h, conv.stride, conv.padding);
}

}  // namespace

// ---- host values ----

std::vector<double> read_weight(const ggml_tensor* t) {
    // Only F16 and F32 are accepted. F16 is first converted row-wise to float; both end as
    // doubles, so the folding sums run in double precision.
    const int64_t n = ggml_nelements(t);
    std::vector<float> f(n);
    if (t->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> h(n);
        ggml_backend_tensor_get(t, h.data(), 0, n * sizeof(ggml_fp16_t));
        ggml_fp16_to_fp32_row(h.data(), f.data(), n);
    } else {
        GGML_ASSERT(t->type == GGML_TYPE_F32);
        ggml_backend_tensor_get(t, f.data(), 0, n * sizeof(float));
    }
    return std::vector<double>(f.begin(), f.end());
}

namespace fold {

void batch_norm(HostConv& conv, const BatchNorm2d& bn, float eps) {
    const std::vector<double> mean = read_weight(bn.running_mean), var = read_weight(bn.running_var),
                              gamma = read_weight(bn.weight), beta = read_weight(bn.bias);
    // Assumes output-major weights: each output's kernel is one contiguous run of per_out values.
    const size_t per_out = conv.w.size() / conv.out;
    for (int o = 0; o < conv.out; o++) {
        // The graph adds eps in float before its square root: the same sum here.
        const double s = gamma[o] / std::sqrt(static_cast<double>(static_cast<float>(var[o]) + eps));
        for (size_t i = 0; i < per_out; i++) conv.w[o * per_out + i] *= s;
        // Example: gamma 2, var 3, mean 0.5, beta 0.1, bias 0 gives s ≈ 1.1547 and bias -0.5 *
        // 1.1547 + 0.1 ≈ -0.477.
        conv.b[o] = (conv.b[o] - mean[o]) * s + beta[o];
    }
}

HostConv identity(const BatchNorm2d& bn, int kw, int kh, bool depthwise, float eps) {
    const int c = bn.num_features;
    HostConv h(kw, kh, depthwise ? 1 : c, c);
    // A single 1 at the kernel centre (index 1 for a 3-wide kernel, 0 for 1-wide) passes the input
    // through unchanged before the batch norm scales it.
    for (int o = 0; o < c; o++) h.at((kw - 1) / 2, (kh - 1) / 2, depthwise ? 0 : o, o) = 1.0;
    batch_norm(h, bn, eps);
    return h;
}

void add_centred(HostConv& big, const HostConv& small) {
    GGML_ASSERT(big.in == small.in && big.out == small.out && small.kw <= big.kw && small.kh <= big.kh);
    // Example: a 3x3 placed in a 5x5 starts at offset 1, and a 1x1 in a 3x3 also at offset 1.
    const int dx = (big.kw - small.kw) / 2, dy = (big.kh - small.kh) / 2;
    for (int o = 0; o < big.out; o++)
        for (int i = 0; i < big.in; i++)
            for (int y = 0; y < small.kh; y++)
                for (int x = 0; x < small.kw; x++)
                    big.at(x + dx, y + dy, i, o) += small.w[((size_t(o) * small.in + i) * small.kh + y) * small.kw + x];
}

void affine(HostConv& conv, const LearnableAffineBlock& lab) {
    // One scalar scale and shift for the whole layer: s * (W x + b) + t, so weights get s and
    // biases get s * b + t.
    const double s = read_weight(lab.scale).at(0), t = read_weight(lab.bias).at(0);
    for (double& v : conv.w) v *= s;
    for (double& v : conv.b) v = v * s + t;
}

}  // namespace fold

// ---- builder ----

void FoldBuilder::add(FoldedConv* target, FoldedConv::Route route, const HostConv& conv, std::tuple<int, int> stride,
                      std::tuple<int, int> padding) {
    Entry e;
    e.target = target;
    FoldedConv& g = e.geometry;
    g.route = route;
    // A depthwise HostConv reports 1 input, so the geometry takes the channel count from out.
    g.in = route == FoldedConv::Route::Depthwise ? conv.out : conv.in;
    g.out = conv.out;
    g.kw = conv.kw;
    g.kh = conv.kh;
    g.sw = std::get<0>(stride);
    g.sh = std::get<1>(stride);
    g.pw = std::get<0>(padding);
    g.ph = std::get<1>(padding);
    switch (route) {
        case FoldedConv::Route::Depthwise:
            // (C, 1, kw, kh): channels innermost, as ggml's vectorised depthwise kernel reads it.
            e.weight_ne = {conv.out, 1, conv.kw, conv.kh};
            e.weight.resize(conv.w.size());
            for (int c = 0; c < conv.out; c++)
                for (int y = 0; y < conv.kh; y++)
                    for (int x = 0; x < conv.kw; x++)
                        e.weight[(size_t(y) * conv.kw + x) * conv.out + c] =
                            static_cast<float>(conv.w[(size_t(c) * conv.kh + y) * conv.kw + x]);
            break;
        case FoldedConv::Route::Pointwise:
        case FoldedConv::Route::Im2col: {
            GGML_ASSERT(route == FoldedConv::Route::Im2col || (conv.kw == 1 && conv.kh == 1 && g.sw == 1 && g.sh == 1));
            const int64_t k = int64_t(conv.kw) * conv.kh * conv.in;
            // Short products (k below kOuterBelow) are stored (out, k) with outputs innermost, for
            // the outer-product form; e.g. a 1x1 with 16 inputs has k = 16.
            g.outer = k < FoldedConv::kOuterBelow;
            if (g.outer) {
                e.weight_ne = {conv.out, k};
                e.weight.resize(conv.w.size());
                for (int o = 0; o < conv.out; o++)
                    for (int64_t i = 0; i < k; i++) e.weight[i * conv.out + o] = static_cast<float>(conv.w[o * k + i]);
            } else if (route == FoldedConv::Route::Pointwise) {
                // Pointwise keeps HostConv's order, inputs innermost, as an (in, out) matrix.
                e.weight_ne = {conv.in, conv.out};
                e.weight.assign(conv.w.begin(), conv.w.end());
            } else {
                e.weight_ne = {conv.kw, conv.kh, conv.in, conv.out};
                e.weight.assign(conv.w.begin(), conv.w.end());
            }
            break;
        }
        case FoldedConv::Route::Shifted:
            GGML_ASSERT(g.sw == 1 && g.sh == 1 && conv.kw == 2 * g.pw + 1 && conv.kh == 2 * g.ph + 1);
            // Row o + out * (x + kw * y) holds one tap's weights for one output, inputs innermost,
            // so a single product against the input gives every tap's output at once.
            e.weight_ne = {conv.in, int64_t(conv.kw) * conv.kh * conv.out};
            e.weight.resize(conv.w.size());
            for (int o = 0; o < conv.out; o++)
                for (int i = 0; i < conv.in; i++)
                    for (int y = 0; y < conv.kh; y++)
                        for (int x = 0; x < conv.kw; x++)
                            e.weight[(size_t(o) + size_t(conv.out) * (x + size_t(conv.kw) * y)) * conv.in + i] =
                                static_cast<float>(conv.w[((size_t(o) * conv.in + i) * conv.kh + y) * conv.kw + x]);
            break;
        case FoldedConv::Route::Transpose: {
            // HostConv holds a transposed kernel [k, k, out, in] with `in` and `out` swapped.
            GGML_ASSERT(g.sw == conv.kw && g.sh == conv.kh && g.pw == 0 && g.ph == 0);
            g.in = conv.out;
            g.out = conv.in;
            // Stride equal to the kernel with no padding means output blocks do not overlap, so
            // each input pixel maps through one product to its own kw x kh block of outputs.
            const int64_t rows = int64_t(conv.kw) * conv.kh * g.out;
            // Like the short products above, a narrow input count switches to the transposed
            // storage.
            g.outer = g.in < FoldedConv::kOuterBelow;
            e.weight_ne = g.outer ? std::vector<int64_t>{rows, g.in} : std::vector<int64_t>{g.in, rows};
            e.weight.resize(conv.w.size());
            for (int i = 0; i < g.in; i++)
                for (int o = 0; o < g.out; o++)
                    for (int y = 0; y < conv.kh; y++)
                        for (int x = 0; x < conv.kw; x++) {
                            const size_t r = size_t(o) + size_t(g.out) * (x + size_t(conv.kw) * y);
                            e.weight[g.outer ? i * rows + r : r * g.in + i] =
                                static_cast<float>(conv.w[((size_t(i) * g.out + o) * conv.kh + y) * conv.kw + x]);
                        }
            break;
        }
        case FoldedConv::Route::None:
            GGML_ASSERT(false && "no route");
    }
    // The bias is copied unchanged, whatever its length.
    e.bias.assign(conv.b.begin(), conv.b.end());
    entries_.push_back(std::move(e));
}

bool FoldBuilder::upload(ModelContext* ctx) {
    // The context holds only tensor headers, two per entry plus one; the data lives in the backend
    // buffer allocated below.
    ctx->ctx_folded = make_unique_ggml_context(ggml_tensor_overhead() * (2 * entries_.size() + 1), nullptr, true);
    ggml_context* c = ctx->ctx_folded.get();
    std::vector<std::pair<ggml_tensor*, ggml_tensor*>> made;
    for (const Entry& e : entries_) {
        ggml_tensor* w = ggml_new_tensor(c, GGML_TYPE_F32, static_cast<int>(e.weight_ne.size()), e.weight_ne.data());
        ggml_tensor* b = ggml_new_tensor_1d(c, GGML_TYPE_F32, static_cast<int64_t>(e.bias.size()));
        made.emplace_back(w, b);
    }
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(c, ctx->backend.get());
    // On failure no target has been touched yet, so every FoldedConv keeps its earlier state.
    if (buf == nullptr) {
        std::cerr << "Failed to allocate backend memory for folded model tensors" << std::endl;
        ctx->ctx_folded.reset();
        return false;
    }
    // The buffer is owned by ctx from here on, alongside ctx_folded.
    ctx->buf_folded.reset(buf);
    for (size_t i = 0; i < entries_.size(); i++) {
        const Entry& e = entries_[i];
        auto [w, b] = made[i];
        ggml_backend_tensor_set(w, e.weight.data(), 0, ggml_nbytes(w));
        ggml_backend_tensor_set(b, e.bias.data(), 0, ggml_nbytes(b));
        *e.target = e.geometry;
        e.target->weight = w;
        e.target->bias = b;
    }
    return true;
}

// ---- networks ----

bool fold_weights(ModelContext* ctx, TextDetector& net) {
    FoldBuilder b;
    fold_backbone(b, net.backbone);
    for (auto* levels : {&net.neck.ins_conv, &net.neck.inp_conv}) {
        for (RSELayer& l : *levels) {
            // The neck convs have no batch norm; each one's route follows from its geometry, e.g.
            // the 3x3 inp_conv becomes Shifted.
            fold_conv(b, &l.folded, l.in_conv, nullptr, cwhn_route(l.in_conv));
        }
    }
    // Two 1x1 products in a row, the second without bias, are one: W2 (W1 x + b1).
    RSEFPN& neck = net.neck;
    // Fusion needs one layer_list conv per level, each pair pointwise, the second without bias,
    // and the channel counts to match.
    bool fusable = neck.ins_conv.size() == net.backbone.layer_list.size();
    for (size_t i = 0; fusable && i < neck.ins_conv.size(); i++) {
        const auto& first = net.backbone.layer_list[i];
        const auto& second = neck.ins_conv[i].in_conv;
        fusable = cwhn_route(first) == FoldedConv::Route::Pointwise &&
                  cwhn_route(second) == FoldedConv::Route::Pointwise && !second.use_bias &&
                  first.out_channels == second.in_channels;
    }
    // When fusion is not possible the list is left empty, so stages_fused() is false and the
    // detector uses the stages after layer_list.
    neck.ins_from_stages.assign(fusable ? neck.ins_conv.size() : 0, FoldedConv());
    for (size_t i = 0; i < neck.ins_from_stages.size(); i++) {
        const auto& first = net.backbone.layer_list[i];
        const auto& second = neck.ins_conv[i].in_conv;
        const HostConv a = conv_from(first), z = conv_from(second);
        HostConv m(1, 1, a.in, z.out);
        for (int o = 0; o < z.out; o++) {
            double bias = 0.0;
            for (int k = 0; k < z.in; k++) {
                const double w = z.w[size_t(o) * z.in + k];
                // Worked example: a weights [1, 2] with bias 3, z weights [4, 5] gives m rows [4,
                // 8] and [5, 10], with bias [12, 15].
                for (int i2 = 0; i2 < a.in; i2++) m.w[size_t(o) * a.in + i2] += w * a.w[size_t(k) * a.in + i2];
                bias += w * a.b[k];
            }
            m.b[o] = bias;
        }
        b.add(&neck.ins_from_stages[i], FoldedConv::Route::Pointwise, m, {1, 1}, {0, 0});
    }
    Head& h = net.head.binarize;
    // The map between the two transposed convolutions gets zero channels up to a multiple
    // of 16: ggml's tiled matrix kernels need products over such lengths, and the extra
    // channels stay zero. The map before them keeps its width: its short products run as
    // outer products, and the 3x3 convolution before it is the head's largest.
    const int mid = (h.conv1.out_channels + 15) / 16 * 16;
    {
        HostConv h1 = conv_from(h.conv1);
        fold::batch_norm(h1, h.conv_bn1, kFoldEps);
        // conv1 is 3x3 with stride 1 and padding 1 (as built in Head), so cwhn_route gives Shifted
        // here, which Head::forward_parts_cwhn relies on.
        b.add(&h.folded1, cwhn_route(h.conv1), h1, h.conv1.stride, h.conv1.padding);
    }
    {
        // Transposed kernel [k, k, out, in]: the batch norm scales along the third axis.
        const ConvTranspose2d& t = h.conv2;
        HostConv tc(t.kernel_size, t.kernel_size, t.out_channels, t.in_channels);
        tc.w = read_weight(t.weight);
        const std::vector<double> mean = read_weight(h.conv_bn2.running_mean), var = read_weight(h.conv_bn2.running_var),
                                  gamma = read_weight(h.conv_bn2.weight), beta = read_weight(h.conv_bn2.bias);
        // Without a bias tensor, the batch norm starts from a zero bias.
        std::vector<double> bias = t.use_bias ? read_weight(t.bias) : std::vector<double>(t.out_channels, 0.0);
        tc.b.assign(t.out_channels, 0.0);
        const size_t kk = size_t(t.kernel_size) * t.kernel_size;
        for (int o = 0; o < t.out_channels; o++) {
            const double s = gamma[o] / std::sqrt(static_cast<double>(static_cast<float>(var[o]) + kFoldEps));
            for (int i = 0; i < t.in_channels; i++)
                for (size_t k = 0; k < kk; k++) tc.w[(size_t(i) * t.out_channels + o) * kk + k] *= s;
            tc.b[o] = (bias[o] - mean[o]) * s + beta[o];
        }
        // HostConv's in/out name the kernel's third and fourth axes.
        HostConv swapped = tc;
        swapped.in = t.out_channels;
        swapped.out = t.in_channels;
        swapped.b = tc.b;
        // The in axis (the transposed conv's outputs) and the bias are padded to mid; the out
        // axis, its c inputs, is unchanged.
        b.add(&h.folded2, FoldedConv::Route::Transpose, widen(swapped, mid, swapped.out, mid), {t.stride, t.stride},
              {0, 0});
    }
    {
        const ConvTranspose2d& t = h.conv3;
        HostConv tc(t.kernel_size, t.kernel_size, t.out_channels, t.in_channels);
        tc.w = read_weight(t.weight);
        tc.b = t.use_bias ? read_weight(t.bias) : std::vector<double>(t.out_channels, 0.0);
        // folded3's input axis is padded to mid so that it reads folded2's widened output; its
        // single bias is kept.
        b.add(&h.folded3, FoldedConv::Route::Transpose, widen(tc, tc.in, mid, tc.in), {t.stride, t.stride}, {0, 0});
    }
    return b.upload(ctx);
}

bool fold_weights(ModelContext* ctx, TextRecognizer& net) {
    FoldBuilder b;
    fold_backbone(b, net.backbone);
    EncoderWithSVTR& e = net.head.ctc_encoder.encoder;
    // Each encoder conv is folded together with its norm and takes the default Im2col route.
    for (ConvBNLayer2* l : {&e.conv1, &e.conv2, &e.conv3, &e.conv4, &e.conv1x1}) {
        fold_conv(b, &l->folded, l->conv, &l->norm);
    }
    CTCHead& ctc = net.head.ctc_head;
    // The class count is the file's.
    HostConv fc(1, 1, ctc.in_channels, static_cast<int>(ctc.fc.weight->ne[1]));
    fc.w = read_weight(ctc.fc.weight);
    if (ctc.fc.use_bias && ctc.fc.bias != nullptr) fc.b = read_weight(ctc.fc.bias);
    // The input width is rounded up to a multiple of 16 for the tiled matrix kernels, e.g. 120
    // becomes 128; the extra inputs get zero weights.
    const int wide = (ctc.in_channels + 15) / 16 * 16;
    b.add(&ctc.folded, FoldedConv::Route::Pointwise, widen(fc, wide, fc.out, fc.out), {1, 1}, {0, 0});
    return b.upload(ctx);
}

}  // namespace pellan_ocr
