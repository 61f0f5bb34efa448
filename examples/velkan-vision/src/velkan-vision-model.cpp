/*
 * Builds the vision encoder's graph. Flattened patches are projected to the hidden width,
 * optionally summed with position embeddings and passed through pre-norm transformer blocks with
 * rotary attention. A final merger then folds each window of spatial_merge_unit rows into the
 * output width. Each block index listed in deepstack_visual_indexes also feeds its own merger,
 * whose result becomes a named extra graph output. Every module exposes add_slots; weight_slots
 * collects them under child names joined to the prefix, and create_weight_tensors_map turns that
 * list into the name-to-slot map and an all-false set map that loading fills in.
 */
#include <cmath>
#include <iostream>
#include <stdexcept>

#include "velkan-vision.h"
#include "weight-binding.h"

namespace velkan_vision {

namespace {

using kavri::join_name;

constexpr float kNormEps = 1e-6f;
constexpr const char* kOddRotaryMessage = "First dimension must be even for rotary embeddings";

}  // namespace

// ---- patch embedding ----

VelkanVisionPatchEmbed::VelkanVisionPatchEmbed(ModelContext* ctx, const VisionConfig& config)
    : patch_size(config.patch_size),
      temporal_patch_size(config.temporal_patch_size),
      in_channels(config.in_channels),
      embed_width(config.hidden_size),
      proj(ctx, config.patch_vector_size(), config.hidden_size, true) {}

ggml_tensor* VelkanVisionPatchEmbed::forward(ModelContext* ctx, ggml_tensor* x) const {
    // The patches arrive flattened, so the projection is one matrix product.
    return proj.forward(ctx, x);
}

void VelkanVisionPatchEmbed::add_slots(kavri::WeightSlots& slots, const std::string& prefix) {
    proj.add_slots(slots, join_name(prefix, "proj"));
}

// ---- attention ----

VelkanVisionAttention::VelkanVisionAttention(ModelContext* ctx, const VisionConfig& config)
    : dim(config.hidden_size),
      num_heads(config.num_heads),
      head_dim(config.head_dim),
      scale(1.0f / std::sqrt(static_cast<float>(config.head_dim))),
      q_proj(ctx, config.hidden_size, config.hidden_size, true),
      k_proj(ctx, config.hidden_size, config.hidden_size, true),
      v_proj(ctx, config.hidden_size, config.hidden_size, true),
      proj(ctx, config.hidden_size, config.hidden_size, true) {}

// kOddRotaryMessage is handed to the helper for the case where the first dimension is odd.
ggml_tensor* VelkanVisionAttention::ggml_rotate_half(ModelContext* ctx, ggml_tensor* x) const {
    return kavriml::detail::rotate_half(ctx->ctx_compute.get(), x, kOddRotaryMessage);
}

ggml_tensor* VelkanVisionAttention::apply_rotary_pos_emb_vision(ModelContext* ctx, ggml_tensor* x, ggml_tensor* cos,
                                                                ggml_tensor* sin) const {
    ggml_context* c = ctx->ctx_compute.get();
    ggml_tensor* r = ggml_rotate_half(ctx, x);
    // Computes x * cos + rotate_half(x) * sin; cos and sin must broadcast to the (head_dim,
    // num_heads, n) shape of x.
    return ggml_add(c, ggml_mul(c, x, cos), ggml_mul(c, r, sin));
}

ggml_tensor* VelkanVisionAttention::forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* cos_emb,
                                            ggml_tensor* sin_emb) const {
    ggml_context* c = ctx->ctx_compute.get();
    // x is (hidden, n): one column per patch row.
    const int64_t n = x->ne[1];

    // Example: hidden 1024 with 16 heads gives q of shape (64, 16, n).
    ggml_tensor* q = ggml_reshape_3d(c, q_proj.forward(ctx, x), head_dim, num_heads, n);
    ggml_tensor* k = ggml_reshape_3d(c, k_proj.forward(ctx, x), head_dim, num_heads, n);
    ggml_tensor* v = ggml_reshape_3d(c, v_proj.forward(ctx, x), head_dim, num_heads, n);

    // Rotary positions are applied only when both tables are given; with either one null, q and k
    // stay position-free.
    if (cos_emb != nullptr && sin_emb != nullptr) {
        q = apply_rotary_pos_emb_vision(ctx, q, cos_emb, sin_emb);
        k = apply_rotary_pos_emb_vision(ctx, k, cos_emb, sin_emb);
    }

    // No mask: every patch of the call attends to every other one.
    ggml_tensor* o = kavriml::full_attention(ctx, q, k, v, scale, ctx->attention_route);
    return proj.forward(ctx, o);
}

void VelkanVisionAttention::add_slots(kavri::WeightSlots& slots, const std::string& prefix) {
    kavri::add_children(slots, prefix, "q_proj", q_proj, "k_proj", k_proj, "v_proj", v_proj, "proj", proj);
}

// ---- MLP ----

VelkanVisionMLP::VelkanVisionMLP(ModelContext* ctx, const VisionConfig& config)
    : hidden_size(config.hidden_size),
      intermediate_size(config.intermediate_size),
      linear_fc1(ctx, config.hidden_size, config.intermediate_size, true),
      linear_fc2(ctx, config.intermediate_size, config.hidden_size, true) {}

ggml_tensor* VelkanVisionMLP::forward(ModelContext* ctx, ggml_tensor* x) const {
    // Always the tanh-approximated GELU, whatever the configuration names.
    ggml_tensor* h = ggml_gelu(ctx->ctx_compute.get(), linear_fc1.forward(ctx, x));
    return linear_fc2.forward(ctx, h);
}

void VelkanVisionMLP::add_slots(kavri::WeightSlots& slots, const std::string& prefix) {
    kavri::add_children(slots, prefix, "linear_fc1", linear_fc1, "linear_fc2", linear_fc2);
}

// ---- block ----

VelkanVisionBlock::VelkanVisionBlock(ModelContext* ctx, const VisionConfig& config, int layer_idx)
    : layer_idx(layer_idx),
      norm1(ctx, config.hidden_size, kNormEps),
      norm2(ctx, config.hidden_size, kNormEps),
      attn(ctx, config),
      mlp(ctx, config) {}

ggml_tensor* VelkanVisionBlock::forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* cos_emb,
                                        ggml_tensor* sin_emb) const {
    ggml_context* c = ctx->ctx_compute.get();
    // Pre-norm residual: attention sees norm1(x) and its output is added to the un-normalized x;
    // the MLP and norm2 do the same on x1.
    ggml_tensor* x1 = ggml_add(c, x, attn.forward(ctx, norm1.forward(ctx, x), cos_emb, sin_emb));
    return ggml_add(c, x1, mlp.forward(ctx, norm2.forward(ctx, x1)));
}

void VelkanVisionBlock::add_slots(kavri::WeightSlots& slots, const std::string& prefix) {
    kavri::add_children(slots, prefix, "attn", attn, "mlp", mlp, "norm1", norm1, "norm2", norm2);
}

// ---- merger ----

VelkanVisionPatchMerger::VelkanVisionPatchMerger(ModelContext* ctx, const VisionConfig& config,
                                                 bool norm_after_merge)
    : hidden_size(config.spatial_merge_unit * config.hidden_size),
      out_hidden_size(config.out_hidden_size),
      norm_after_merge(norm_after_merge),
      norm_size(norm_after_merge ? config.spatial_merge_unit * config.hidden_size : config.hidden_size),
      norm(ctx, norm_size, kNormEps),
      linear_fc1(ctx, hidden_size, hidden_size, true),
      linear_fc2(ctx, hidden_size, config.out_hidden_size, true) {}

ggml_tensor* VelkanVisionPatchMerger::forward(ModelContext* ctx, ggml_tensor* x) const {
    ggml_context* c = ctx->ctx_compute.get();
    // Rows arrive in merge-window order, so regrouping a window is a plain reshape.
    if (norm_after_merge) {
        x = ggml_reshape_2d(c, x, hidden_size, ggml_nelements(x) / hidden_size);
        x = norm.forward(ctx, x);
    } else {
        x = norm.forward(ctx, x);
        x = ggml_reshape_2d(c, x, hidden_size, ggml_nelements(x) / hidden_size);
    }
    ggml_tensor* h = ggml_gelu(c, linear_fc1.forward(ctx, x));
    return linear_fc2.forward(ctx, h);
}

void VelkanVisionPatchMerger::add_slots(kavri::WeightSlots& slots, const std::string& prefix) {
    kavri::add_children(slots, prefix, "norm", norm, "linear_fc1", linear_fc1, "linear_fc2", linear_fc2);
}

// ---- model ----

VelkanVisionModel::VelkanVisionModel(ModelContext* ctx, const VisionConfig& config)
    : config(config),
      spatial_merge_size(config.spatial_merge_size),
      patch_size(config.patch_size),
      spatial_merge_unit(config.spatial_merge_unit),
      num_grid_per_side(config.num_grid_per_side),
      patch_embed(ctx, config),
      merger(ctx, config, false) {
    // The rotary table covers half of head_dim; a zero head count gives 0 instead of dividing by
    // zero.
    rotary_embedding = VelkanVisionRotaryEmbedding(ctx, config.num_heads != 0 ? (config.hidden_size / config.num_heads) / 2 : 0,
                                                   10000.0f);
    // A negative depth reserves nothing and the loop builds no blocks.
    blocks.reserve(config.depth > 0 ? config.depth : 0);
    for (int i = 0; i < config.depth; i++) {
        blocks.emplace_back(ctx, config, i);
    }
    deepstack_merger_list.reserve(config.deepstack_visual_indexes.size());
    // One merger per listed index, including repeated indexes.
    for (size_t k = 0; k < config.deepstack_visual_indexes.size(); k++) {
        deepstack_merger_list.emplace_back(ctx, config, true);
    }
}

kavri::WeightSlots VelkanVisionModel::weight_slots() {
    kavri::WeightSlots slots;
    kavri::add_children(slots, "", "patch_embed", patch_embed, "blocks", blocks, "merger", merger,
                        "deepstack_merger_list", deepstack_merger_list);
    return slots;
}

// Every slot from weight_slots is keyed by its name; a repeated name keeps the last slot.
void VelkanVisionModel::create_weight_tensors_map(ModelContext* /*ctx*/) {
    for (const kavri::WeightSlot& slot : weight_slots()) {
        weight_tensors_kv_map[slot.name] = slot.slot;
    }
    for (const auto& entry : weight_tensors_kv_map) {
        // Each flag starts false, and bind_weights sets a flag to true only after its tensor is
        // uploaded.
        weight_set_map[entry.first] = false;
    }
    // Kept on the CPU in pos_embed_array, so it has a flag but no slot.
    weight_set_map["pos_embed.weight"] = false;
}

bool VelkanVisionModel::check_weight_set() const {
    for (const auto& entry : weight_tensors_kv_map) {
        // at() always finds the name, because create_weight_tensors_map gave every slot a flag.
        if (*entry.second == nullptr) {
            std::cerr << "Weight tensor " << entry.first << " is nullptr" << std::endl;
            return false;
        }
        if (!weight_set_map.at(entry.first)) {
            std::cerr << "Weight tensor " << entry.first << " is not set" << std::endl;
            return false;
        }
    }
    return true;
}

ggml_tensor* VelkanVisionModel::forward(ModelContext* ctx, ggml_tensor* pixel_values, ggml_tensor* cos_emb,
                                        ggml_tensor* sin_emb, ggml_tensor* pos_embeds) const {
    ggml_context* c = ctx->ctx_compute.get();
    ggml_tensor* x = patch_embed.forward(ctx, pixel_values);
    // Position embeddings are optional; a null pos_embeds skips the addition.
    if (pos_embeds != nullptr) {
        x = ggml_add(c, x, pos_embeds);
    }
    const std::vector<int>& taps = config.deepstack_visual_indexes;
    for (size_t i = 0; i < blocks.size(); i++) {
        x = blocks[i].forward(ctx, x, cos_emb, sin_emb);
        // Only the first listed position of a block index feeds a merger.
        for (size_t k = 0; k < taps.size() && k < deepstack_merger_list.size(); k++) {
            // Example: with taps {5, 11, 17}, blocks 5, 11 and 17 feed mergers 0, 1 and 2, and the
            // other blocks feed none.
            if (taps[k] != static_cast<int>(i)) {
                continue;
            }
            ggml_tensor* t = deepstack_merger_list[k].forward(ctx, x);
            // Nothing downstream reads t, so it has to be expanded into gf here or it would never
            // be computed; the name lets callers find it in the graph.
            ggml_build_forward_expand(ctx->gf, t);
            ggml_set_name(t, ("deepstack_" + std::to_string(k)).c_str());
            ggml_set_output(t);
            break;
        }
    }
    // The final merger's result is the main output; the deepstack taps sit beside it in gf.
    return merger.forward(ctx, x);
}

}  // namespace velkan_vision
