/*
 * Builds the decoder's graph pieces: RMS norm, the gated feed-forward block and the pre-norm
 * decoder layer around attention. Each class registers its weights as named slots under a prefix
 * so loading can bind file tensors, and forward adds nodes to ctx_compute. A decoder layer
 * normalises its input, runs attention in text form (positions) or image form (cos/sin tables),
 * then finish adds both residuals.
 */
#include "velkan-layers.h"

namespace velkan {

VelkanRMSNorm::VelkanRMSNorm(ModelContext* /*ctx*/, const ModelConfig& config)
    : eps(config.rms_norm_eps), dim(config.hidden_size) {}

VelkanRMSNorm::VelkanRMSNorm(ModelContext* /*ctx*/, float eps, int dim) : eps(eps), dim(dim) {}

void VelkanRMSNorm::add_slots(WeightSlots& slots, const std::string& prefix) {
    // The slot is a vector of exactly dim elements, so the file's norm weight must match that
    // length.
    slots.push_back({join_name(prefix, "weight"), &weight, {dim}, kavri::WeightKind::Vector});
}

ggml_tensor* VelkanRMSNorm::forward(ModelContext* ctx, ggml_tensor* x) const {
    ggml_context* c = ctx->ctx_compute.get();
    return ggml_mul(c, ggml_rms_norm(c, x, eps), weight);
}

VelkanMLP::VelkanMLP(ModelContext* ctx, const ModelConfig& config)
    : gate_proj(ctx, config.hidden_size, config.intermediate_size, true),
      up_proj(ctx, config.hidden_size, config.intermediate_size, true),
      down_proj(ctx, config.intermediate_size, config.hidden_size, true) {}

// The projections are built with use_bias, but the file has no bias for them.
void VelkanMLP::add_slots(WeightSlots& slots, const std::string& prefix) {
    slots.push_back(gate_proj.weight_slot(join_name(prefix, "gate_proj")));
    slots.push_back(up_proj.weight_slot(join_name(prefix, "up_proj")));
    slots.push_back(down_proj.weight_slot(join_name(prefix, "down_proj")));
}

ggml_tensor* VelkanMLP::forward(ModelContext* ctx, ggml_tensor* x) const {
    ggml_tensor* up = up_proj.forward(ctx, x);
    ggml_tensor* gate = gate_proj.forward(ctx, x);
    // SwiGLU: silu(gate) times up elementwise, both intermediate_size wide, before down_proj maps
    // back to hidden_size.
    ggml_tensor* h = ggml_swiglu_split(ctx->ctx_compute.get(), gate, up);
    return down_proj.forward(ctx, h);
}

VelkanDecoderLayer::VelkanDecoderLayer(ModelContext* ctx, const ModelConfig& config, int layer_idx)
    : self_attn(ctx, config, layer_idx),
      mlp(ctx, config),
      input_layernorm(ctx, config),
      post_attention_layernorm(ctx, config) {}

void VelkanDecoderLayer::add_slots(WeightSlots& slots, const std::string& prefix) {
    kavri::add_children(slots, prefix, "self_attn", self_attn, "input_layernorm", input_layernorm,
                        "post_attention_layernorm", post_attention_layernorm, "mlp", mlp);
}

ggml_tensor* VelkanDecoderLayer::forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* input_pos,
                                         ggml_tensor* kq_mask, int n_past, int layer_idx) const {
    ggml_tensor* h = input_layernorm.forward(ctx, x);
    return finish(ctx, x, self_attn.forward(ctx, h, input_pos, kq_mask, n_past, layer_idx));
}

ggml_tensor* VelkanDecoderLayer::forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* cos, ggml_tensor* sin,
                                         ggml_tensor* kq_mask, int n_past, int layer_idx) const {
    ggml_tensor* h = input_layernorm.forward(ctx, x);
    return finish(ctx, x, self_attn.forward(ctx, h, cos, sin, kq_mask, n_past, layer_idx));
}

ggml_tensor* VelkanDecoderLayer::finish(ModelContext* ctx, ggml_tensor* x, ggml_tensor* a) const {
    // A null attention result is passed on unchanged and no feed-forward nodes are built.
    if (a == nullptr) {
        return nullptr;
    }
    ggml_context* c = ctx->ctx_compute.get();
    // r = x + attention(norm(x)); the layer returns r + mlp(norm(r)), so x and a must share one
    // shape.
    ggml_tensor* r = ggml_add(c, a, x);
    ggml_tensor* m = mlp.forward(ctx, post_attention_layernorm.forward(ctx, r));
    return ggml_add(c, m, r);
}

}  // namespace velkan
