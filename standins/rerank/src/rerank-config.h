// The cross-encoder's hyper-parameters, read from the "rerank." keys of its GGUF file.
#pragma once

#include <cstdint>
#include <string>

#include "gguf.h"

namespace oskel_rerank {

// GGUF key names; every one is required.
namespace keys {
constexpr const char* kNumLayers = "rerank.num_layers";                // u32
constexpr const char* kNumHeads = "rerank.num_heads";                  // u32
constexpr const char* kHiddenSize = "rerank.hidden_size";              // u32
constexpr const char* kIntermediateSize = "rerank.intermediate_size";  // u32
constexpr const char* kMaxPositions = "rerank.max_positions";          // u32
constexpr const char* kTypeVocabSize = "rerank.type_vocab_size";       // u32
constexpr const char* kVocabSize = "rerank.vocab_size";                // u32
constexpr const char* kLayerNormEps = "rerank.layer_norm_eps";         // f32
}  // namespace keys

struct RerankConfig {
    int32_t num_layers = 0;
    int32_t num_heads = 0;
    int32_t hidden_size = 0;
    int32_t intermediate_size = 0;
    int32_t max_positions = 0;
    int32_t type_vocab_size = 0;
    int32_t vocab_size = 0;
    float layer_norm_eps = 0.0f;

    int32_t head_dim() const { return num_heads > 0 ? hidden_size / num_heads : 0; }
};

// Reads every key into config; an error message naming the key (missing, of another
// type, out of range) or empty. config is only meaningful when the result is empty.
std::string read_rerank_config(const gguf_context* file, RerankConfig& config);

}  // namespace oskel_rerank
