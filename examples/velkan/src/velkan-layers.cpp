#include "velkan-layers.h"

namespace velkan {

void WeightSlots::add(const std::string& name, ggml_tensor** slot, std::vector<int64_t> ne) const {
    slots.emplace(name, slot);
    shapes.emplace(name, std::move(ne));
}

void register_linear(const WeightSlots& w, const std::string& prefix, Linear& linear, int64_t in, int64_t out) {
    w.add(join_name(prefix, "weight"), &linear.weight, {in, out});
}

VelkanRMSNorm::VelkanRMSNorm(ModelContext* /*ctx*/, const ModelConfig& config) : eps(config.rms_norm_eps) {}

VelkanRMSNorm::VelkanRMSNorm(ModelContext* /*ctx*/, float eps) : eps(eps) {}

void VelkanRMSNorm::register_weights(const WeightSlots& w, const std::string& prefix, int64_t dim) {
    w.add(join_name(prefix, "weight"), &weight, {dim});
}

ggml_tensor* VelkanRMSNorm::forward(ModelContext* ctx, ggml_tensor* x) const {
    ggml_context* c = ctx->ctx_compute.get();
    return ggml_mul(c, ggml_rms_norm(c, x, eps), weight);
}

VelkanMLP::VelkanMLP(ModelContext* ctx, const ModelConfig& config)
    : gate_proj(ctx, config.hidden_size, config.intermediate_size, true),
      up_proj(ctx, config.hidden_size, config.intermediate_size, true),
      down_proj(ctx, config.intermediate_size, config.hidden_size, true) {}

void VelkanMLP::register_weights(const WeightSlots& w, const std::string& prefix, const ModelConfig& config) {
    register_linear(w, join_name(prefix, "gate_proj"), gate_proj, config.hidden_size, config.intermediate_size);
    register_linear(w, join_name(prefix, "up_proj"), up_proj, config.hidden_size, config.intermediate_size);
    register_linear(w, join_name(prefix, "down_proj"), down_proj, config.intermediate_size, config.hidden_size);
}

ggml_tensor* VelkanMLP::forward(ModelContext* ctx, ggml_tensor* x) const {
    ggml_tensor* up = up_proj.forward(ctx, x);
    ggml_tensor* gate = gate_proj.forward(ctx, x);
    ggml_tensor* h = ggml_swiglu_split(ctx->ctx_compute.get(), gate, up);
    return down_proj.forward(ctx, h);
}

VelkanDecoderLayer::VelkanDecoderLayer(ModelContext* ctx, const ModelConfig& config, int layer_idx)
    : self_attn(ctx, config, layer_idx),
      mlp(ctx, config),
      input_layernorm(ctx, config),
      post_attention_layernorm(ctx, config) {}

void VelkanDecoderLayer::register_weights(const WeightSlots& w, const std::string& prefix,
                                          const ModelConfig& config) {
    self_attn.register_weights(w, join_name(prefix, "self_attn"), config);
    input_layernorm.register_weights(w, join_name(prefix, "input_layernorm"), config.hidden_size);
    post_attention_layernorm.register_weights(w, join_name(prefix, "post_attention_layernorm"), config.hidden_size);
    mlp.register_weights(w, join_name(prefix, "mlp"), config);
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
    if (a == nullptr) {
        return nullptr;
    }
    ggml_context* c = ctx->ctx_compute.get();
    ggml_tensor* r = ggml_add(c, a, x);
    ggml_tensor* m = mlp.forward(ctx, post_attention_layernorm.forward(ctx, r));
    return ggml_add(c, m, r);
}

}  // namespace velkan
