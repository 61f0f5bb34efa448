// The decoder network: token embeddings, decoder layers, final norm and output head,
// its GGUF weight names and the multimodal rotary positions computed on the CPU.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <xtensor/xarray.hpp>

#include "velkan-layers.h"

namespace velkan {

// No elements to read: a default (zero-dimensional) array counts as empty, although it
// holds one element.
template <typename T>
bool is_empty(const xt::xarray<T>& a) {
    return a.dimension() == 0 || a.size() == 0;
}

class VelkanForConditionalGeneration {
   public:
    ggml_tensor* embed_tokens = nullptr;  // [hidden_size, vocab_size]
    std::vector<VelkanDecoderLayer> layers;
    ggml_tensor* lm_head = nullptr;  // [hidden_size, vocab_size]
    VelkanRMSNorm norm;
    xt::xarray<float> inv_freq;
    std::unordered_map<std::string, ggml_tensor**> weight_tensors_kv_map;
    std::unordered_map<std::string, bool> weight_set_map;
    // Every slot with the shape and kind the forward needs, in map-entry order.
    WeightSlots weight_slots;
    ModelConfig config;

    VelkanForConditionalGeneration(ModelContext* ctx, const ModelConfig& config);

    // Fills the name maps and creates the KV-cache tensors in ctx->ctx_kv.
    void create_weight_tensors_map(ModelContext* ctx);
    // true when every slot is filled and loaded; otherwise names the first fault on stderr.
    bool check_weight_set() const;

    // Text chunk; returns the logits of the last position, [vocab_size, 1].
    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* input_ids, ggml_tensor* input_pos, ggml_tensor* kq_mask,
                         int n_past) const;
    // Image chunk: the image embeddings replace the token embeddings, and deepstack feature
    // i is added after layer i for i below the vision model's deepstack count.
    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* cos, ggml_tensor* sin, ggml_tensor* kq_mask, int n_past,
                         ggml_tensor* inputs_embeds, const std::vector<ggml_tensor*>& deepstack) const;

    // Three position rows {3, B, N} (temporal, height, width) and deltas {B, 1}.
    // Throws std::invalid_argument when image runs and grid rows do not match.
    std::pair<xt::xarray<int>, xt::xarray<int>> get_rope_index(const xt::xarray<int>& input_ids,
                                                               const xt::xarray<int>& image_grid_thw,
                                                               const xt::xarray<int>& video_grid_thw,
                                                               const xt::xarray<int>& attention_mask) const;
    // cos and sin tables {B, N, head_dim} for position ids {3, B, N}.
    std::pair<xt::xarray<float>, xt::xarray<float>> prepare_cos_sin(const xt::xarray<int>& position_ids) const;
    // freqs {3, B, N, F} -> {B, N, F}: height and width streams take every third index.
    xt::xarray<float> apply_interleaved_mrope(const xt::xarray<float>& freqs,
                                              const std::vector<int>& mrope_section) const;

   private:
    // Final norm and output head over the last position of x.
    ggml_tensor* head(ModelContext* ctx, ggml_tensor* x) const;
};

}  // namespace velkan
