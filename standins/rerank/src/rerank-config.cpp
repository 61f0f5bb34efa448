#include "rerank-config.h"

#include <cmath>

#include "gguf-keys.h"

namespace oskel_rerank {

namespace {

std::string require(const gguf_context* file, const char* key) {
    return gguf_find_key(file, key) < 0 ? std::string("GGUF key ") + key + " is missing" : std::string();
}

}  // namespace

std::string read_rerank_config(const gguf_context* file, RerankConfig& config) {
    const std::pair<const char*, int32_t*> counts[] = {
        {keys::kNumLayers, &config.num_layers},       {keys::kNumHeads, &config.num_heads},
        {keys::kHiddenSize, &config.hidden_size},     {keys::kIntermediateSize, &config.intermediate_size},
        {keys::kMaxPositions, &config.max_positions}, {keys::kTypeVocabSize, &config.type_vocab_size},
        {keys::kVocabSize, &config.vocab_size},
    };
    for (const auto& key : counts) {
        std::string err = require(file, key.first);
        if (err.empty()) {
            err = gguf_read_u32(file, key.first, *key.second);
        }
        if (!err.empty()) {
            return err;
        }
        if (*key.second < 1) {
            return std::string("GGUF key ") + key.first + " must be positive, got 0";
        }
    }
    std::string err = require(file, keys::kLayerNormEps);
    if (err.empty()) {
        err = gguf_read_f32(file, keys::kLayerNormEps, config.layer_norm_eps);
    }
    if (!err.empty()) {
        return err;
    }
    if (!std::isfinite(config.layer_norm_eps) || config.layer_norm_eps <= 0.0f) {
        return std::string("GGUF key ") + keys::kLayerNormEps + " must be a positive number, got " +
               std::to_string(config.layer_norm_eps);
    }
    if (config.hidden_size % config.num_heads != 0) {
        return "hidden size " + std::to_string(config.hidden_size) + " is not divisible by " +
               std::to_string(config.num_heads) + " heads";
    }
    return "";
}

}  // namespace oskel_rerank
