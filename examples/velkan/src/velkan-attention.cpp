/*
 * Decoder attention layer: it projects tokens to per-head queries, keys and values, normalises
 * queries and keys per head, rotates them, and attends over a per-layer KV cache. Rotation uses
 * either ggml's NEOX rope from positions or precomputed cos/sin tables, depending on the forward
 * overload. attend first copies the new keys and values into the cache at n_past, then reads views
 * spanning pad32(n_past + n_tokens) cached positions. For this reason create_kv_cache must run
 * before any graph is built, and the mask has to hide the columns past each token. Keys are cached
 * one row per position; values are cached transposed, one row per channel.
 */
#include "velkan-layers.h"

#include <cmath>
#include <stdexcept>

namespace velkan {

bool use_fused_attention(const ModelContext* ctx, int64_t head_dim, int64_t n_tokens, int64_t n_kv) {
    // A forced route overrides the shape heuristic. automatic, or any other value, defers to
    // kavriml::fused_attention_pays.
    switch (ctx->attention_route) {
        case kavriml::AttentionRoute::fused:
            return true;
        case kavriml::AttentionRoute::products:
            return false;
        default:
            return kavriml::fused_attention_pays(head_dim, n_tokens, n_kv);
    }
}

// scale is 1/sqrt(head_dim); for example, head_dim 64 gives 0.125. head_dim comes from the config
// and need not equal hidden_size / heads, so every projection is sized from num_heads * head_dim.
VelkanAttention::VelkanAttention(ModelContext* ctx, const ModelConfig& config, int layer_idx)
    : head_dim(config.head_dim),
      num_heads(config.num_attention_heads),
      num_kv_heads(config.num_key_value_heads),
      scale(1.0f / std::sqrt(static_cast<float>(config.head_dim))),
      rope_theta(config.rope_theta),
      layer_idx(layer_idx),
      attention_dropout(config.attention_dropout),
      sliding_window(config.sliding_window),
      use_sliding_window(config.use_sliding_window),
      max_window_layers(config.max_window_layers),
      n_ctx(config.context_length) {
    // Zero heads is tested first, so the modulo never divides by zero.
    if (config.num_attention_heads == 0 || config.hidden_size % config.num_attention_heads != 0) {
        throw std::runtime_error("Embedding dimension must be divisible by the number of heads");
    }
    q_proj = Linear(ctx, config.hidden_size, num_heads * head_dim, false);
    k_proj = Linear(ctx, config.hidden_size, num_kv_heads * head_dim, false);
    v_proj = Linear(ctx, config.hidden_size, num_kv_heads * head_dim, false);
    o_proj = Linear(ctx, num_heads * head_dim, config.hidden_size, false);
    // These norms cover head_dim only and are applied per head after the reshape in project.
    q_norm = VelkanRMSNorm(ctx, config.rms_norm_eps, head_dim);
    k_norm = VelkanRMSNorm(ctx, config.rms_norm_eps, head_dim);
}

void VelkanAttention::add_slots(WeightSlots& slots, const std::string& prefix) {
    kavri::add_children(slots, prefix, "q_proj", q_proj, "k_proj", k_proj, "v_proj", v_proj, "o_proj", o_proj,
                        "q_norm", q_norm, "k_norm", k_norm);
}

void VelkanAttention::create_kv_cache(ModelContext* ctx, int layer_index) {
    const int64_t kv_dim = int64_t(head_dim) * num_kv_heads;
    // The cache gets pad32(n_ctx) rows so the padded views in get_kv_cache stay inside the buffer
    // while n_past + n_tokens is at most n_ctx.
    const int64_t rows = pad32(n_ctx);
    const std::string prefix = "layer_" + std::to_string(layer_index);
    // Cache tensors live in ctx_kv, not in the compute context that is rebuilt for each graph, so
    // they persist from one graph to the next.
    k_cache = ggml_new_tensor_2d(ctx->ctx_kv.get(), kv_cache_type, kv_dim, rows);
    ggml_set_name(k_cache, (prefix + "_k_cache").c_str());
    v_cache = ggml_new_tensor_2d(ctx->ctx_kv.get(), kv_cache_type, kv_dim, rows);
    ggml_set_name(v_cache, (prefix + "_v_cache").c_str());
}

std::tuple<ggml_tensor*, ggml_tensor*, ggml_tensor*> VelkanAttention::project(ModelContext* ctx,
                                                                                ggml_tensor* x) const {
    ggml_context* c = ctx->ctx_compute.get();
    const int64_t n_tokens = x->ne[1];
    ggml_tensor* q = q_proj.forward(ctx, x);
    ggml_tensor* k = k_proj.forward(ctx, x);
    ggml_tensor* v = v_proj.forward(ctx, x);
    q = ggml_reshape_3d(c, q, head_dim, num_heads, n_tokens);
    k = ggml_reshape_3d(c, k, head_dim, num_kv_heads, n_tokens);
    // v stays flat at kv_dim values per token, because update_kv_cache transposes it as a whole.
    v = ggml_reshape_2d(c, v, int64_t(head_dim) * num_kv_heads, n_tokens);
    q = q_norm.forward(ctx, q);
    k = k_norm.forward(ctx, k);
    return {q, k, v};
}

ggml_tensor* VelkanAttention::forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* input_pos,
                                      ggml_tensor* kq_mask, int n_past, int /*layer_idx*/) const {
    ggml_context* c = ctx->ctx_compute.get();
    auto [q, k, v] = project(ctx, x);
    // With freq_scale 1, ext_factor 0 and attn_factor 1, the NEOX rotation uses plain angles from
    // rope_theta and rotates the two halves of each head.
    q = ggml_rope_ext_inplace(c, q, input_pos, nullptr, head_dim, GGML_ROPE_TYPE_NEOX, 0, rope_theta, 1.0f, 0.0f,
                              1.0f, 0.0f, 0.0f);
    k = ggml_rope_ext_inplace(c, k, input_pos, nullptr, head_dim, GGML_ROPE_TYPE_NEOX, 0, rope_theta, 1.0f, 0.0f,
                              1.0f, 0.0f, 0.0f);
    return attend(ctx, q, k, v, kq_mask, n_past);
}

ggml_tensor* VelkanAttention::forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* cos, ggml_tensor* sin,
                                      ggml_tensor* kq_mask, int n_past, int /*layer_idx*/) const {
    auto [q, k, v] = project(ctx, x);
    // The same tables rotate both q and k; the layer index argument is unused.
    q = kavriml::apply_rotary_cos_sin(ctx, q, cos, sin);
    k = kavriml::apply_rotary_cos_sin(ctx, k, cos, sin);
    return attend(ctx, q, k, v, kq_mask, n_past);
}

ggml_tensor* VelkanAttention::attend(ModelContext* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                     ggml_tensor* kq_mask, int n_past) const {
    if (k_cache == nullptr || v_cache == nullptr) {
        // A null result reaches forward_graph_compute as a failed graph build.
        return nullptr;  // the loader refuses a model without a cache; nothing to attend over
    }
    ggml_context* c = ctx->ctx_compute.get();
    const int n_tokens = static_cast<int>(q->ne[2]);
    // Expanding q, k and v first places their computation ahead of the cache copies in the graph
    // order.
    ggml_build_forward_expand(ctx->gf, q);
    ggml_build_forward_expand(ctx->gf, k);
    ggml_build_forward_expand(ctx->gf, v);

    // The copies go into the graph before the views that read them.
    update_kv_cache(ctx, k, v, n_past, n_tokens);
    // From here on, k and v are cache views over all padded positions, not only over the new
    // tokens.
    std::tie(k, v) = get_kv_cache(ctx, n_past, n_tokens);

    ggml_tensor* qp = ggml_permute(c, q, 0, 2, 1, 3);  // [head_dim, n_tokens, heads]
    ggml_tensor* kp = ggml_permute(c, k, 0, 2, 1, 3);  // [head_dim, n_kv, kv_heads]
    // n_kv is the padded length. Columns past n_past + n_tokens hold stale or unwritten data, and
    // only the mask keeps them out of the result.
    const int64_t n_kv = kp->ne[1];
    ggml_tensor* out = nullptr;
    if (use_fused_attention(ctx, head_dim, n_tokens, n_kv)) {
        // The fused kernel wants one row of features per position; the cache keeps values
        // transposed for the decode product, so prefill copies them back once per layer.
        const int64_t kv_dim = int64_t(head_dim) * num_kv_heads;
        // One channel's row in the value cache: ne[1] positions times the element size.
        const size_t v_row = size_t(v_cache->ne[1]) * ggml_element_size(v_cache);
        ggml_tensor* vt = ggml_view_2d(c, v_cache, n_kv, kv_dim, v_row, 0);  // [n_kv, kv_dim]
        // Transposing back gives [kv_dim, n_kv]. ggml_cont makes it contiguous so the reshape can
        // split the channels into heads.
        ggml_tensor* vrows = ggml_reshape_3d(c, ggml_cont(c, ggml_transpose(c, vt)), head_dim, num_kv_heads, n_kv);
        ggml_tensor* vp = ggml_permute(c, vrows, 0, 2, 1, 3);  // [head_dim, n_kv, kv_heads]
        if (kq_mask->type != GGML_TYPE_F16) {
            // ggml's flash-attention kernel takes its mask as F16.
            kq_mask = ggml_cast(c, kq_mask, GGML_TYPE_F16);
        }
        // Both routes let ggml broadcast the num_kv_heads key and value heads over the num_heads
        // query heads.
        ggml_tensor* kqv = ggml_flash_attn_ext(c, qp, kp, vp, kq_mask, scale, 0.0f, 0.0f);  // [head_dim, heads, n_tokens]
        ggml_flash_attn_ext_set_prec(kqv, GGML_PREC_F32);
        out = ggml_reshape_2d(c, kqv, int64_t(num_heads) * head_dim, n_tokens);
    } else {
        // The cached value view is [n_kv, kv_heads, head_dim]. Permuting to [n_kv, head_dim,
        // kv_heads] lets mul_mat contract over positions.
        ggml_tensor* vp = ggml_permute(c, v, 0, 2, 1, 3);  // [n_kv, head_dim, kv_heads]
        // kq is [n_kv, n_tokens, heads] and is kept in F32 for the softmax.
        ggml_tensor* kq = ggml_mul_mat(c, kp, qp);
        ggml_mul_mat_set_prec(kq, GGML_PREC_F32);
        // The scores are multiplied by scale and then the mask is added, so -inf entries become
        // zero weights.
        kq = ggml_soft_max_ext(c, kq, kq_mask, scale, 0.0f);
        ggml_tensor* kqv = ggml_mul_mat(c, vp, kq);  // [head_dim, n_tokens, heads]
        // Permuting back to [head_dim, heads, n_tokens] and flattening gives one row of all heads
        // per token for o_proj.
        out = ggml_cont_2d(c, ggml_permute(c, kqv, 0, 2, 1, 3), int64_t(num_heads) * head_dim, n_tokens);
    }
    ggml_build_forward_expand(ctx->gf, out);
    return o_proj.forward(ctx, out);
}

void VelkanAttention::update_kv_cache(ModelContext* ctx, ggml_tensor* k, ggml_tensor* v, int n_past,
                                      int n_tokens) const {
    if (k_cache == nullptr || v_cache == nullptr) {
        return;
    }
    ggml_context* c = ctx->ctx_compute.get();
    const int64_t kv_dim = int64_t(head_dim) * num_kv_heads;
    const size_t es = ggml_element_size(k_cache);
    // A flat view of n_tokens rows starting at row n_past; it relies on the cache rows being
    // contiguous.
    ggml_tensor* k_dst = ggml_view_1d(c, k_cache, int64_t(n_tokens) * kv_dim, size_t(n_past) * k_cache->nb[1]);
    ggml_build_forward_expand(ctx->gf, ggml_cpy(c, k, k_dst));

    // Transposed values: one row of all positions per channel.
    const size_t v_row = size_t(v_cache->ne[1]) * es;
    // n_tokens columns starting at column n_past in every channel row. For example, n_past 10 and
    // n_tokens 3 write columns 10 to 12 of each of the kv_dim rows.
    ggml_tensor* v_dst = ggml_view_2d(c, v_cache, n_tokens, kv_dim, v_row, size_t(n_past) * es);
    ggml_build_forward_expand(ctx->gf, ggml_cpy(c, ggml_transpose(c, v), v_dst));
}

std::tuple<ggml_tensor*, ggml_tensor*> VelkanAttention::get_kv_cache(ModelContext* ctx, int n_past,
                                                                     int n_tokens) const {
    if (k_cache == nullptr || v_cache == nullptr) {
        return {nullptr, nullptr};
    }
    ggml_context* c = ctx->ctx_compute.get();
    const int64_t n_kv = pad32(int64_t(n_past) + n_tokens);
    const size_t es = ggml_element_size(k_cache);
    const size_t v_row = size_t(v_cache->ne[1]) * es;
    // Keys are read as [head_dim, kv_heads, n_kv], each position one cache row.
    ggml_tensor* k = ggml_view_3d(c, k_cache, head_dim, num_kv_heads, n_kv, size_t(head_dim) * es, k_cache->nb[1], 0);
    // Values are read as [n_kv, kv_heads, head_dim]: one channel row holds all positions, and
    // heads are head_dim rows apart.
    ggml_tensor* v = ggml_view_3d(c, v_cache, n_kv, num_kv_heads, head_dim, size_t(head_dim) * v_row, v_row, 0);
    return {k, v};
}

}  // namespace velkan
