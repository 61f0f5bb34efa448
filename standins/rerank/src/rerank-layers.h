// The cross-encoder's layers: each knows its weights (GGUF names and shapes under one
// prefix) and builds its part of the graph with forward(ctx, x).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml-cpp.h"
#include "kavriml.h"
#include "rerank-config.h"
#include "weight-binding.h"

namespace oskel_rerank {

// The graph being built; the kavriml layers reach it through ctx_compute.
struct GraphContext {
    ggml_context_ptr ctx_compute;
};

using Linear = kavriml::Linear<GraphContext>;
using LayerNorm = kavriml::LayerNorm<GraphContext>;

using kavri::join_name;

// Graph inputs of one padded batch of `docs` rows of `len` tokens.
struct BatchTensors {
    int64_t len = 0;
    int64_t docs = 0;
    ggml_tensor* ids = nullptr;        // I32 [len * docs]
    ggml_tensor* types = nullptr;      // I32 [len * docs]
    ggml_tensor* positions = nullptr;  // I32 [len]
    ggml_tensor* mask = nullptr;       // F16 [len keys, len queries, 1, docs]: 0, or -inf for padding
};

class Embeddings {
   public:
    int64_t hidden, vocab, positions, types;
    ggml_tensor* word = nullptr;        // [hidden, vocab]
    ggml_tensor* position = nullptr;    // [hidden, positions]
    ggml_tensor* token_type = nullptr;  // [hidden, types]
    LayerNorm norm;

    explicit Embeddings(const RerankConfig& config);
    void add_slots(kavri::WeightSlots& slots, const std::string& prefix);
    // [hidden, len, docs]
    ggml_tensor* forward(GraphContext* ctx, const BatchTensors& in) const;
};

class SelfAttention {
   public:
    int64_t hidden, heads, head_dim;
    Linear query, key, value, output;
    LayerNorm norm;

    explicit SelfAttention(const RerankConfig& config);
    void add_slots(kavri::WeightSlots& slots, const std::string& prefix);
    // x [hidden, len, docs] -> [hidden, len, docs], or [hidden, 1, docs] with first_only:
    // then only each document's first token asks (the pooler reads nothing else).
    ggml_tensor* forward(GraphContext* ctx, ggml_tensor* x, ggml_tensor* mask, bool first_only) const;
};

class FeedForward {
   public:
    int64_t hidden, intermediate_size;
    Linear intermediate, output;
    LayerNorm norm;

    explicit FeedForward(const RerankConfig& config);
    void add_slots(kavri::WeightSlots& slots, const std::string& prefix);
    ggml_tensor* forward(GraphContext* ctx, ggml_tensor* x) const;
};

class EncoderLayer {
   public:
    SelfAttention attention;
    FeedForward feed_forward;

    explicit EncoderLayer(const RerankConfig& config);
    void add_slots(kavri::WeightSlots& slots, const std::string& prefix);
    ggml_tensor* forward(GraphContext* ctx, ggml_tensor* x, ggml_tensor* mask, bool first_only) const;
};

// tanh(dense(first token)) -> [hidden, docs]
class Pooler {
   public:
    int64_t hidden;
    Linear dense;

    explicit Pooler(const RerankConfig& config);
    void add_slots(kavri::WeightSlots& slots, const std::string& prefix);
    ggml_tensor* forward(GraphContext* ctx, ggml_tensor* x) const;
};

class CrossEncoder {
   public:
    RerankConfig config;
    Embeddings embeddings;
    std::vector<EncoderLayer> layers;
    Pooler pooler;
    Linear classifier;

    explicit CrossEncoder(const RerankConfig& config);
    // The weight slots point into this object.
    CrossEncoder(const CrossEncoder&) = delete;
    CrossEncoder& operator=(const CrossEncoder&) = delete;

    // Every weight slot with its GGUF name and shape, in checkpoint order.
    kavri::WeightSlots weight_slots();
    static constexpr int64_t kWeightsPerLayer = 16;
    // Graph nodes one batch needs.
    static size_t graph_size(const RerankConfig& config);
    // Logits [1, docs].
    ggml_tensor* forward(GraphContext* ctx, const BatchTensors& in) const;
};

}  // namespace oskel_rerank
