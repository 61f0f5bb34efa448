// Hyper-parameters of the decoder and how they are read from a GGUF file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"

struct gguf_context;

namespace velkan {

// Element type of the KV cache (and of the KV-cache prefix files).
inline constexpr ggml_type kv_cache_type = GGML_TYPE_F16;

struct ModelConfig {
    int32_t bos_token_id = 151644;
    int32_t eos_token_id = 151645;
    std::string hidden_act = "silu";
    int32_t hidden_size = 2560;
    int32_t intermediate_size = 9728;
    int32_t max_position_embeddings = 32768;
    int32_t max_window_layers = 28;
    int32_t num_attention_heads = 32;
    int32_t num_hidden_layers = 36;
    int32_t num_key_value_heads = 8;
    float rms_norm_eps = 1e-6f;
    float rope_theta = 5000000.0f;
    bool tie_word_embeddings = true;
    int32_t vocab_size = 151936;
    bool attention_bias = false;
    int32_t head_dim = 128;
    int32_t context_length = 4096;
    float attention_dropout = 0.0f;
    bool use_sliding_window = true;
    int32_t sliding_window = 40960;
    int32_t eot_token_id = 151643;
    int32_t spatial_merge_size = 2;
    int32_t image_token_id = 151655;
    int32_t vision_start_token_id = 151652;
    std::vector<int> mrope_section = {24, 20, 20};
};

// Overwrites the fields of `config` that have a key in `gguf`, then applies the context
// rule for `n_ctx` (>= 0 wins; < 0 takes "max_position_embeddings" when present).
// A key stored with another type than the one the field is read as fails the read:
// false, with the reason in `error`; `config` may then be partly overwritten.
bool read_model_config(const gguf_context* gguf, int n_ctx, ModelConfig& config, std::string& error);

// Hyper-parameters the graph relies on: positive sizes, whole head groups, an even head
// size and a usable context length. false with the reason in `error`.
bool validate_model_config(const ModelConfig& config, std::string& error);

// v rounded up to a multiple of 32: the attended length of a chunk and the KV-cache rows.
inline int64_t pad32(int64_t v) { return (v + 31) & ~int64_t(31); }

}  // namespace velkan
