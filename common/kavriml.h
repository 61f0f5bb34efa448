// Reusable network layers, instantiated on each model library's ModelContext.
// A ModelContext type only needs a public `ctx_compute` (unique_ggml_context_t) in which
// the current graph is being built. A layer knows its weights: add_slots(slots, prefix)
// appends each slot with its dotted GGUF name, the shape its forward needs and its kind.
#pragma once

#include <cmath>
#include <stdexcept>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "kavri-common.h"
#include "weight-binding.h"

namespace kavriml {

// An int v means (v, v); a pair is (along the width = ggml dim 0, along the height = dim 1).
using IntOrPair = std::variant<int, std::tuple<int, int>>;

inline std::tuple<int, int> to_pair(const IntOrPair& v) {
    if (std::holds_alternative<int>(v)) {
        const int x = std::get<int>(v);
        return {x, x};
    }
    return std::get<std::tuple<int, int>>(v);  // throws bad_variant_access when valueless
}

template <typename ModelContext>
class Conv2D {
   public:
    int in_channels = -1;
    int out_channels = -1;
    int groups = -1;
    std::tuple<int, int> kernel_size{0, 0};
    std::tuple<int, int> stride{0, 0};
    std::tuple<int, int> padding{0, 0};
    std::tuple<int, int> dilation{0, 0};
    bool use_bias = false;
    bool depthwise = false;
    bool transpose_hw = false;
    ggml_tensor* weight = nullptr;  // [kw, kh, in (1 when depthwise), out]
    ggml_tensor* bias = nullptr;    // [out]

    Conv2D() = default;

    Conv2D(ModelContext* /*ctx*/, int in_channels, int out_channels, IntOrPair kernel_size, IntOrPair stride,
           IntOrPair padding, IntOrPair dilation, int groups, bool bias)
        : in_channels(in_channels), out_channels(out_channels), groups(groups) {
        if (groups != 1) {
            if (groups == in_channels && out_channels == in_channels) {
                depthwise = true;
            } else {
                throw std::invalid_argument(
                    "Only support groups=1 or groups=in_channels=out_channels(depthwise), got groups=" +
                    std::to_string(groups) + ", in_channels=" + std::to_string(in_channels) +
                    ", out_channels=" + std::to_string(out_channels));
            }
        }
        use_bias = bias;
        this->kernel_size = to_pair(kernel_size);
        this->stride = to_pair(stride);
        this->padding = to_pair(padding);
        this->dilation = to_pair(dilation);
        // A kernel one wide and taller than that runs faster on the transposed image.
        transpose_hw = std::get<0>(this->kernel_size) == 1 && std::get<1>(this->kernel_size) != 1;
    }

    // A default (absent) convolution has no weights; the bias only with use_bias.
    void add_slots(kavri::WeightSlots& slots, const std::string& prefix) {
        if (in_channels == -1) {
            return;
        }
        const int64_t in = depthwise ? 1 : in_channels;
        slots.push_back({kavri::join_name(prefix, "weight"), &weight,
                         {std::get<0>(kernel_size), std::get<1>(kernel_size), in, out_channels},
                         kavri::WeightKind::Kernel});
        if (use_bias) {
            slots.push_back({kavri::join_name(prefix, "bias"), &bias, {out_channels}, kavri::WeightKind::Vector});
        }
    }

    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x) const {
        ggml_context* c = ctx->ctx_compute.get();
        auto conv = [&](ggml_tensor* w, ggml_tensor* in, int s0, int s1, int p0, int p1, int d0, int d1) {
            return depthwise ? ggml_conv_2d_dw_direct(c, w, in, s0, s1, p0, p1, d0, d1)
                             : ggml_conv_2d(c, w, in, s0, s1, p0, p1, d0, d1);
        };
        ggml_tensor* y;
        if (!transpose_hw) {
            y = conv(weight, x, std::get<0>(stride), std::get<1>(stride), std::get<0>(padding), std::get<1>(padding),
                     std::get<0>(dilation), std::get<1>(dilation));
        } else {
            ggml_tensor* wt = ggml_cont(c, ggml_transpose(c, weight));
            ggml_tensor* xt = ggml_cont(c, ggml_transpose(c, x));
            ggml_tensor* yt = conv(wt, xt, std::get<1>(stride), std::get<0>(stride), std::get<1>(padding),
                                   std::get<0>(padding), std::get<1>(dilation), std::get<0>(dilation));
            y = ggml_cont(c, ggml_transpose(c, yt));
        }
        if (use_bias && bias != nullptr) {
            y = ggml_add(c, y, ggml_reshape_4d(c, bias, 1, 1, out_channels, 1));
        }
        return y;
    }
};

template <typename ModelContext>
class LayerNorm {
   public:
    ggml_tensor* weight = nullptr;
    ggml_tensor* bias = nullptr;
    float eps = 1e-5f;
    int dim = 0;

    LayerNorm() = default;
    LayerNorm(ModelContext* /*ctx*/, int dim, float eps) : eps(eps), dim(dim) {}

    void add_slots(kavri::WeightSlots& slots, const std::string& prefix) {
        slots.push_back({kavri::join_name(prefix, "weight"), &weight, {dim}, kavri::WeightKind::Vector});
        slots.push_back({kavri::join_name(prefix, "bias"), &bias, {dim}, kavri::WeightKind::Vector});
    }

    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x) const {
        ggml_context* c = ctx->ctx_compute.get();
        return ggml_add(c, ggml_mul(c, ggml_norm(c, x, eps), weight), bias);
    }
};

template <typename ModelContext>
class Linear {
   public:
    bool use_bias = false;
    ggml_tensor* weight = nullptr;  // [in, out]
    ggml_tensor* bias = nullptr;    // [out]
    int in = 0;
    int out = 0;

    Linear() = default;
    Linear(ModelContext* /*ctx*/, int in, int out, bool bias) : use_bias(bias), in(in), out(out) {}

    kavri::WeightSlot weight_slot(const std::string& prefix) {
        return {kavri::join_name(prefix, "weight"), &weight, {in, out}, kavri::WeightKind::Matrix};
    }
    // The bias only with use_bias.
    void add_slots(kavri::WeightSlots& slots, const std::string& prefix) {
        slots.push_back(weight_slot(prefix));
        if (use_bias) {
            slots.push_back({kavri::join_name(prefix, "bias"), &bias, {out}, kavri::WeightKind::Vector});
        }
    }

    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x) const {
        ggml_context* c = ctx->ctx_compute.get();
        ggml_tensor* y = ggml_mul_mat(c, weight, x);
        if (use_bias && bias != nullptr) {
            y = ggml_add(c, y, bias);
        }
        return y;
    }
};

template <typename ModelContext>
class SelfAttention {
   public:
    int head_dim = 0;

    SelfAttention() = default;
    explicit SelfAttention(int head_dim) : head_dim(head_dim) {}

    // q, k, v: [head_dim, tokens, heads, batch]; mask: [n_kv, n_q] or broadcastable to the scores.
    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask) const {
        ggml_context* c = ctx->ctx_compute.get();
        const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
        k = ggml_scale_inplace(c, k, scale);
        ggml_tensor* kq = ggml_mul_mat(c, k, q);
        if (mask != nullptr) {
            if (mask->ne[2] == 1 && mask->ne[3] == 1) {
                mask = ggml_reshape_4d(c, mask, mask->ne[0], 1, 1, mask->ne[1]);
            }
            kq = ggml_add_inplace(c, kq, mask);
        }
        kq = ggml_soft_max_inplace(c, kq);
        ggml_tensor* vt = ggml_cont(c, ggml_permute(c, v, 1, 0, 2, 3));
        return ggml_mul_mat(c, kq, vt);
    }
};

// How full attention is evaluated: as two matrix products around a softmax over the whole
// score matrix, or fused (ggml_flash_attn_ext), which never stores the scores.
enum class AttentionRoute { automatic, products, fused };

// The fused kernel's tiled form takes 64 queries at a time and rows of a whole number of
// SIMD vectors; below 64 queries or with other widths it falls back to a row-at-a-time form
// slower than the products. Above a few hundred tokens the score matrix no longer stays in
// cache and the fused route wins (bench/vision measures both).
inline bool fused_attention_pays(int64_t head_dim, int64_t n_q, int64_t n_kv) {
    return head_dim % 16 == 0 && n_q >= 64 && n_kv >= 256;
}

// Unmasked attention of every token over every token of its sequence, the core shared by
// the vision encoder and the OCR recognizer. q, k, v: [head_dim, heads, tokens, batch] (views
// with contiguous rows will do); returns [head_dim * heads, tokens, batch].
template <typename ModelContext>
ggml_tensor* full_attention(ModelContext* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale,
                            AttentionRoute route = AttentionRoute::automatic) {
    ggml_context* c = ctx->ctx_compute.get();
    const int64_t head_dim = q->ne[0], heads = q->ne[1], tokens = q->ne[2], batch = q->ne[3];
    if (route == AttentionRoute::automatic) {
        route = fused_attention_pays(head_dim, tokens, tokens) ? AttentionRoute::fused : AttentionRoute::products;
    }
    if (route == AttentionRoute::fused) {
        // The kernel reads rows through strides and writes [head_dim, heads, tokens, batch].
        ggml_tensor* o = ggml_flash_attn_ext(c, ggml_permute(c, q, 0, 2, 1, 3), ggml_permute(c, k, 0, 2, 1, 3),
                                             ggml_permute(c, v, 0, 2, 1, 3), nullptr, scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(o, GGML_PREC_F32);
        return ggml_reshape_3d(c, o, head_dim * heads, tokens, batch);
    }
    // [head_dim, tokens, heads, batch]
    q = ggml_cont(c, ggml_permute(c, q, 0, 2, 1, 3));
    k = ggml_cont(c, ggml_permute(c, k, 0, 2, 1, 3));
    v = ggml_cont(c, ggml_permute(c, v, 0, 2, 1, 3));
    k = ggml_scale_inplace(c, k, scale);
    ggml_tensor* kq = ggml_soft_max_inplace(c, ggml_mul_mat(c, k, q));  // [keys, queries, heads, batch]
    ggml_tensor* vt = ggml_cont(c, ggml_permute(c, v, 1, 0, 2, 3));     // [tokens, head_dim, heads, batch]
    ggml_tensor* o = ggml_mul_mat(c, kq, vt);                           // [queries, head_dim, heads, batch]
    o = ggml_cont(c, ggml_permute(c, o, 2, 0, 1, 3));                   // [head_dim, heads, queries, batch]
    return ggml_reshape_3d(c, o, head_dim * heads, tokens, batch);
}

namespace detail {

inline ggml_tensor* rotate_half(ggml_context* c, ggml_tensor* x,
                                const char* odd_message = "Hidden dimension must be even for rotary embeddings") {
    const int64_t d = x->ne[0];
    if (d % 2 != 0) {
        throw std::runtime_error(odd_message);
    }
    const int64_t h = d / 2;
    ggml_tensor* x1 = ggml_view_3d(c, x, h, x->ne[1], x->ne[2], x->nb[1], x->nb[2], 0);
    ggml_tensor* x2 = ggml_view_3d(c, x, h, x->ne[1], x->ne[2], x->nb[1], x->nb[2], h * x->nb[0]);
    return ggml_concat(c, ggml_scale_inplace(c, ggml_cont(c, x2), -1.0f), ggml_cont(c, x1), 0);
}

}  // namespace detail

// [-x2, x1] along dimension 0, for x = [d, r, t].
template <typename ModelContext>
ggml_tensor* rotate_half(ModelContext* ctx, ggml_tensor* x) {
    return detail::rotate_half(ctx->ctx_compute.get(), x);
}

// x·cos + rotate_half(x)·sin, x = [head_dim, heads, tokens], cos/sin = [head_dim, tokens].
template <typename ModelContext>
ggml_tensor* apply_rotary_cos_sin(ModelContext* ctx, ggml_tensor* x, ggml_tensor* cos, ggml_tensor* sin) {
    ggml_context* c = ctx->ctx_compute.get();
    ggml_tensor* cos3 = ggml_reshape_3d(c, cos, cos->ne[0], 1, cos->ne[1]);
    ggml_tensor* sin3 = ggml_reshape_3d(c, sin, sin->ne[0], 1, sin->ne[1]);
    ggml_tensor* a = ggml_mul(c, x, cos3);
    ggml_tensor* r = detail::rotate_half(c, x);
    return ggml_add(c, a, ggml_mul(c, r, sin3));
}

}  // namespace kavriml
