// Decoder building blocks: RMS norm, attention with its KV cache, feed-forward block and
// the decoder layer that joins them.
#pragma once

#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "kavriml.h"
#include "velkan-config.h"
#include "velkan-context.h"
#include "weight-binding.h"

namespace velkan {

using kavri::join_name;

using Linear = kavriml::Linear<ModelContext>;
using kavri::WeightSlots;

class VelkanRMSNorm {
   public:
    float eps = 1e-6f;
    ggml_tensor* weight = nullptr;
    int dim = 0;  // normalised elements

    VelkanRMSNorm() = default;
    // Over hidden_size elements.
    VelkanRMSNorm(ModelContext* ctx, const ModelConfig& config);
    VelkanRMSNorm(ModelContext* ctx, float eps, int dim = 0);

    void add_slots(WeightSlots& slots, const std::string& prefix);
    // Normalises over dimension 0 and scales by the weight.
    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x) const;
};

// Whether a chunk of n_tokens queries over n_kv cached positions takes ggml_flash_attn_ext
// (which wants an F16 mask) rather than two products around a softmax.
bool use_fused_attention(const ModelContext* ctx, int64_t head_dim, int64_t n_tokens, int64_t n_kv);

class VelkanAttention {
   public:
    Linear q_proj;
    Linear k_proj;
    Linear v_proj;
    Linear o_proj;
    VelkanRMSNorm q_norm;
    VelkanRMSNorm k_norm;
    int32_t head_dim = 0;
    int32_t num_heads = 0;
    int32_t num_kv_heads = 0;
    float scale = 1.0f;
    float rope_theta = 0.0f;
    int32_t layer_idx = 0;
    float attention_dropout = 0.0f;
    int32_t sliding_window = 0;
    bool use_sliding_window = false;
    int32_t max_window_layers = 0;
    bool reserved_flag = false;
    int32_t n_ctx = 0;
    ggml_tensor* k_cache = nullptr;  // [kv_dim, rows]: one position per row
    ggml_tensor* v_cache = nullptr;  // [rows, kv_dim] read as kv_dim rows of positions (transposed)
    bool v_trans = true;

    VelkanAttention() = default;
    VelkanAttention(ModelContext* ctx, const ModelConfig& config, int layer_idx);

    void add_slots(WeightSlots& slots, const std::string& prefix);
    // Both caches in `ctx->ctx_kv`, with room for `context_length` positions rounded up to
    // a multiple of 32 so that the padded views of the last positions stay inside.
    void create_kv_cache(ModelContext* ctx, int layer_index);

    // Text chunks: rotary positions from one position per token.
    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* input_pos, ggml_tensor* kq_mask, int n_past,
                         int layer_idx) const;
    // Image chunks: rotary from precomputed cos/sin tables [head_dim, n_tokens].
    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* cos, ggml_tensor* sin,
                         ggml_tensor* kq_mask, int n_past, int layer_idx) const;

   private:
    std::tuple<ggml_tensor*, ggml_tensor*, ggml_tensor*> project(ModelContext* ctx, ggml_tensor* x) const;
    ggml_tensor* attend(ModelContext* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* kq_mask,
                        int n_past) const;
    void update_kv_cache(ModelContext* ctx, ggml_tensor* k, ggml_tensor* v, int n_past, int n_tokens) const;
    std::tuple<ggml_tensor*, ggml_tensor*> get_kv_cache(ModelContext* ctx, int n_past, int n_tokens) const;
};

class VelkanMLP {
   public:
    Linear gate_proj;
    Linear up_proj;
    Linear down_proj;

    VelkanMLP() = default;
    VelkanMLP(ModelContext* ctx, const ModelConfig& config);

    void add_slots(WeightSlots& slots, const std::string& prefix);
    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x) const;
};

class VelkanDecoderLayer {
   public:
    VelkanAttention self_attn;
    VelkanMLP mlp;
    VelkanRMSNorm input_layernorm;
    VelkanRMSNorm post_attention_layernorm;

    VelkanDecoderLayer() = default;
    VelkanDecoderLayer(ModelContext* ctx, const ModelConfig& config, int layer_idx);

    void add_slots(WeightSlots& slots, const std::string& prefix);
    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* input_pos, ggml_tensor* kq_mask, int n_past,
                         int layer_idx) const;
    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* cos, ggml_tensor* sin,
                         ggml_tensor* kq_mask, int n_past, int layer_idx) const;

   private:
    // Residual attention then residual feed-forward around an attention result `a` of h.
    ggml_tensor* finish(ModelContext* ctx, ggml_tensor* x, ggml_tensor* a) const;
};

}  // namespace velkan
