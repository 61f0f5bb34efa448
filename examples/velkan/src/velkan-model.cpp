/*
 * Builds the decoder's ggml compute graphs and manages its weight slots. The constructor creates
 * the layers and precomputes the rotary inverse frequencies. create_weight_tensors_map registers
 * each weight under its name, creates the per-layer KV caches, and starts every name as not set;
 * check_weight_set later checks that every slot is filled and marked. Both forward paths convert
 * the mask once with layer_mask, run the layers in order, and end in head. The text path embeds
 * token ids and the image path takes ready embeddings plus deepstack features.
 * ModelContext::graph_build creates the named inputs for one chunk, calls forward, and
 * finish_graph names and expands the result.
 */
#include "graph-io.h"
#include "velkan-model.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "velkan-vision.h"

namespace velkan {

namespace {

// The fused attention takes its mask in F16: converted once here rather than in every layer.
ggml_tensor* layer_mask(ModelContext* ctx, ggml_tensor* kq_mask, int64_t head_dim) {
    // The mask is returned unchanged when it is null, already F16, or fused attention will not run
    // for this head_dim and the mask's two extents.
    if (kq_mask == nullptr || kq_mask->type == GGML_TYPE_F16 ||
        !use_fused_attention(ctx, head_dim, kq_mask->ne[1], kq_mask->ne[0])) {
        return kq_mask;
    }
    // A single cast node is added to the compute context, and every layer of this graph reads it.
    return ggml_cast(ctx->ctx_compute.get(), kq_mask, GGML_TYPE_F16);
}

}  // namespace

VelkanForConditionalGeneration::VelkanForConditionalGeneration(ModelContext* ctx, const ModelConfig& config)
    : norm(ctx, config), config(config) {
    layers.resize(config.num_hidden_layers);
    for (int i = 0; i < config.num_hidden_layers; i++) {
        layers[i] = VelkanDecoderLayer(ctx, config, i);
    }
    // n_freqs is (head_dim + 1) / 2, clamped at zero. For example, head_dim 128 gives 64
    // frequencies and head_dim 0 gives none.
    const size_t n_freqs = static_cast<size_t>(std::max(config.head_dim + 1, 0) / 2);
    inv_freq = xt::xarray<float>::from_shape({n_freqs});
    for (size_t j = 0; j < n_freqs; j++) {
        const float exponent = static_cast<float>(2 * j) / config.head_dim;
        // inv_freq(j) = rope_theta^(-2j/head_dim). For example, j 0 gives 1.0, and with head_dim
        // 128, j 32 gives 1/sqrt(rope_theta).
        inv_freq(j) = 1.0f / std::pow(config.rope_theta, exponent);
    }
}

void VelkanForConditionalGeneration::create_weight_tensors_map(ModelContext* ctx) {
    const int64_t hidden = config.hidden_size;
    const int64_t vocab = config.vocab_size;
    // Only weight_slots is rebuilt. The maps use emplace, so a name already present keeps its
    // first entry.
    weight_slots.clear();
    weight_slots.push_back({"embed_tokens.weight", &embed_tokens, {hidden, vocab}, kavri::WeightKind::Table});
    for (size_t i = 0; i < layers.size(); i++) {
        layers[i].add_slots(weight_slots, join_name("layers", i));
        // No KV-cache tensors are created when context_length is zero or negative.
        if (config.context_length > 0) {
            layers[i].self_attn.create_kv_cache(ctx, static_cast<int>(i));
        }
    }
    norm.add_slots(weight_slots, "norm");
    weight_slots.push_back({"lm_head.weight", &lm_head, {hidden, vocab}, kavri::WeightKind::Matrix});
    for (const kavri::WeightSlot& slot : weight_slots) {
        // Each name maps to the address of the member pointer, so whatever writes through the map
        // fills the member itself.
        weight_tensors_kv_map.emplace(slot.name, slot.slot);
    }
    for (const auto& entry : weight_tensors_kv_map) {
        weight_set_map.emplace(entry.first, false);
    }
}

// The check stops at the first fault. The order of the unordered_map decides which name is
// reported.
bool VelkanForConditionalGeneration::check_weight_set() const {
    for (const auto& [name, slot] : weight_tensors_kv_map) {
        if (*slot == nullptr) {
            std::cerr << "Weight tensor " << name << " is nullptr" << std::endl;
            return false;
        }
        if (!weight_set_map.at(name)) {
            std::cerr << "Weight tensor " << name << " is not set" << std::endl;
            return false;
        }
    }
    return true;
}

ggml_tensor* VelkanForConditionalGeneration::head(ModelContext* ctx, ggml_tensor* x) const {
    if (x == nullptr) {
        return nullptr;
    }
    ggml_context* c = ctx->ctx_compute.get();
    // Views the last column: ne[0] values starting at (ne[1] - 1) * nb[1]. For example, x of
    // [hidden, 5] starts at 4 * nb[1]. ggml_cont copies the view contiguously for the norm, and
    // the product with lm_head gives [vocab, 1].
    ggml_tensor* last = ggml_cont(c, ggml_view_1d(c, x, x->ne[0], (x->ne[1] - 1) * x->nb[1]));
    return ggml_mul_mat(c, lm_head, norm.forward(ctx, last));
}

ggml_tensor* VelkanForConditionalGeneration::forward(ModelContext* ctx, ggml_tensor* input_ids,
                                                     ggml_tensor* input_pos, ggml_tensor* kq_mask,
                                                     int n_past) const {
    ggml_tensor* x = ggml_get_rows(ctx->ctx_compute.get(), embed_tokens, input_ids);
    kq_mask = layer_mask(ctx, kq_mask, config.head_dim);
    // The loop stops as soon as a layer returns nullptr, and head then passes nullptr on.
    for (size_t i = 0; i < layers.size() && x != nullptr; i++) {
        x = layers[i].forward(ctx, x, input_pos, kq_mask, n_past, static_cast<int>(i));
    }
    return head(ctx, x);
}

ggml_tensor* VelkanForConditionalGeneration::forward(ModelContext* ctx, ggml_tensor* cos, ggml_tensor* sin,
                                                     ggml_tensor* kq_mask, int n_past, ggml_tensor* inputs_embeds,
                                                     const std::vector<ggml_tensor*>& deepstack) const {
    size_t n_deepstack = 0;
    // The deepstack count comes from the vision config. It is bounded by deepstack.size() as well.
    if (ctx->vision_pipeline != nullptr && ctx->vision_pipeline->model) {
        n_deepstack = ctx->vision_pipeline->model->config.deepstack_visual_indexes.size();
    }
    ggml_tensor* x = inputs_embeds;
    kq_mask = layer_mask(ctx, kq_mask, config.head_dim);
    for (size_t i = 0; i < layers.size() && x != nullptr; i++) {
        x = layers[i].forward(ctx, x, cos, sin, kq_mask, n_past, static_cast<int>(i));
        // For example, with 3 deepstack indexes and 3 features, the features are added after
        // layers 0, 1 and 2 only.
        if (x != nullptr && i < n_deepstack && i < deepstack.size()) {
            x = ggml_add(ctx->ctx_compute.get(), x, deepstack[i]);
        }
    }
    return head(ctx, x);
}

namespace {

ggml_tensor* new_input(ggml_context* c, ggml_type type, int n_dims, const int64_t* ne, const std::string& name) {
    return kavri::new_input(c, type, std::vector<int64_t>(ne, ne + n_dims), name.c_str());
}

ggml_tensor* new_mask(ggml_context* c, unsigned n_tokens, unsigned n_past) {
    // The mask is ne0 = pad32(n_past + n_tokens) keys wide and ne1 = n_tokens rows high.
    const int64_t ne[2] = {pad32(int64_t(n_past) + n_tokens), int64_t(n_tokens)};
    return new_input(c, GGML_TYPE_F32, 2, ne, "kq_mask");
}

// A 4-D array shape {s0, s1, s2, s3} as the ggml shape [s3, s2, s1, s0].
ggml_tensor* new_input_like(ggml_context* c, const xt::xarray<float>& a, const std::string& name) {
    // Takes the last four array dimensions in reverse and fills the rest with 1. For example,
    // shape {2, 3} gives ne {3, 2, 1, 1}.
    int64_t ne[4] = {1, 1, 1, 1};
    const size_t d = a.dimension();
    for (size_t i = 0; i < d && i < 4; i++) {
        ne[i] = static_cast<int64_t>(a.shape()[d - 1 - i]);
    }
    return new_input(c, GGML_TYPE_F32, 4, ne, name);
}

}  // namespace

ggml_tensor* ModelContext::finish_graph(ggml_cgraph* graph, ggml_tensor* out, unsigned n_tokens, int64_t t0) {
    if (out == nullptr) {
        return nullptr;
    }
    ggml_set_name(out, "output");
    ggml_build_forward_expand(graph, out);
    // Only single-token passes add to t_model_forward_us, so the timer covers decode steps but not
    // prompt chunks.
    if (n_tokens == 1) {
        t_model_forward_us += ggml_time_us() - t0;
    }
    return out;
}

ggml_tensor* ModelContext::graph_build(ggml_cgraph* graph, unsigned n_tokens, unsigned n_past) {
    if (language_model == nullptr) {
        return nullptr;
    }
    gf = graph;
    ggml_context* c = ctx_compute.get();
    const int64_t n = n_tokens;
    ggml_tensor* input_ids = new_input(c, GGML_TYPE_I32, 1, &n, "input_ids");
    ggml_tensor* input_pos = new_input(c, GGML_TYPE_I32, 1, &n, "input_pos");
    ggml_tensor* kq_mask = new_mask(c, n_tokens, n_past);
    // t0 is taken after the inputs exist, so the timer covers only the forward graph construction.
    const int64_t t0 = ggml_time_us();
    ggml_tensor* out = language_model->forward(this, input_ids, input_pos, kq_mask, static_cast<int>(n_past));
    return finish_graph(graph, out, n_tokens, t0);
}

ggml_tensor* ModelContext::graph_build(ggml_cgraph* graph, unsigned n_tokens, unsigned n_past,
                                       const velkan_vision::InferenceResult& image) {
    if (language_model == nullptr) {
        return nullptr;
    }
    gf = graph;
    ggml_context* c = ctx_compute.get();
    // One head_dim column per token, filled later from the host cos and sin tables.
    const int64_t table_ne[2] = {language_model->config.head_dim, int64_t(n_tokens)};
    ggml_tensor* cos = new_input(c, GGML_TYPE_F32, 2, table_ne, "cos");
    ggml_tensor* sin = new_input(c, GGML_TYPE_F32, 2, table_ne, "sin");
    ggml_tensor* vision_embeds = new_input_like(c, image.image_embeds, "vision_embeds");
    std::vector<ggml_tensor*> deepstack;
    // Each deepstack input is named with its index j.
    for (size_t j = 0; j < image.deepstack_image_embeds.size(); j++) {
        deepstack.push_back(
            new_input_like(c, image.deepstack_image_embeds[j], "deepstack_image_embeds_" + std::to_string(j)));
    }
    ggml_tensor* kq_mask = new_mask(c, n_tokens, n_past);
    const int64_t t0 = ggml_time_us();
    ggml_tensor* out =
        language_model->forward(this, cos, sin, kq_mask, static_cast<int>(n_past), vision_embeds, deepstack);
    return finish_graph(graph, out, n_tokens, t0);
}

}  // namespace velkan
