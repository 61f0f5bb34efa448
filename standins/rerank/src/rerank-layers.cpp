#include "rerank-layers.h"

#include <cmath>

#include "gelu-erf.h"

namespace oskel_rerank {

namespace {

// [hidden, 1, docs]: the first token of every document.
ggml_tensor* first_tokens(ggml_context* c, ggml_tensor* x) {
    if (x->ne[1] == 1) {
        return x;
    }
    return ggml_cont(c, ggml_view_3d(c, x, x->ne[0], 1, x->ne[2], x->nb[1], x->nb[2], 0));
}

}  // namespace

// ---- embeddings ----

Embeddings::Embeddings(const RerankConfig& config)
    : hidden(config.hidden_size),
      vocab(config.vocab_size),
      positions(config.max_positions),
      types(config.type_vocab_size),
      norm(nullptr, config.hidden_size, config.layer_norm_eps) {}

void Embeddings::add_slots(kavri::WeightSlots& slots, const std::string& prefix) {
    const auto table = kavri::WeightKind::Table;
    slots.push_back({join_name(prefix, "word_embeddings.weight"), &word, {hidden, vocab}, table});
    slots.push_back({join_name(prefix, "position_embeddings.weight"), &position, {hidden, positions}, table});
    slots.push_back({join_name(prefix, "token_type_embeddings.weight"), &token_type, {hidden, types}, table});
    norm.add_slots(slots, join_name(prefix, "LayerNorm"));
}

ggml_tensor* Embeddings::forward(GraphContext* ctx, const BatchTensors& in) const {
    ggml_context* c = ctx->ctx_compute.get();
    // Gathered rows are F32 whatever the tables' type.
    ggml_tensor* x = ggml_add(c, ggml_get_rows(c, word, in.ids), ggml_get_rows(c, token_type, in.types));
    x = ggml_reshape_3d(c, x, hidden, in.len, in.docs);
    // Every document uses positions 0 .. len-1: one gather, broadcast over the documents.
    x = ggml_add(c, x, ggml_get_rows(c, position, in.positions));
    return norm.forward(ctx, x);
}

// ---- self-attention ----

SelfAttention::SelfAttention(const RerankConfig& config)
    : hidden(config.hidden_size),
      heads(config.num_heads),
      head_dim(config.head_dim()),
      query(nullptr, config.hidden_size, config.hidden_size, true),
      key(nullptr, config.hidden_size, config.hidden_size, true),
      value(nullptr, config.hidden_size, config.hidden_size, true),
      output(nullptr, config.hidden_size, config.hidden_size, true),
      norm(nullptr, config.hidden_size, config.layer_norm_eps) {}

void SelfAttention::add_slots(kavri::WeightSlots& slots, const std::string& prefix) {
    kavri::add_children(slots, prefix, "self.query", query, "self.key", key, "self.value", value,
                        "output.dense", output, "output.LayerNorm", norm);
}

ggml_tensor* SelfAttention::forward(GraphContext* ctx, ggml_tensor* x, ggml_tensor* mask, bool first_only) const {
    ggml_context* c = ctx->ctx_compute.get();
    const int64_t len = x->ne[1];
    const int64_t docs = x->ne[2];
    ggml_tensor* x_q = first_only ? first_tokens(c, x) : x;
    const int64_t n_q = x_q->ne[1];

    // [head_dim, tokens, heads, docs] views of the projections: the fused kernel reads rows
    // through strides, so no copy is made.
    auto split_heads = [&](ggml_tensor* t, int64_t n) {
        return ggml_permute(c, ggml_reshape_4d(c, t, head_dim, heads, n, docs), 0, 2, 1, 3);
    };
    ggml_tensor* q = split_heads(query.forward(ctx, x_q), n_q);
    ggml_tensor* k = split_heads(key.forward(ctx, x), len);
    ggml_tensor* v = split_heads(value.forward(ctx, x), len);
    // Scale, padding mask (shared by the heads), softmax and the weighted sum in one op that
    // never stores the score matrix; it writes [head_dim, heads, n_q, docs].
    ggml_tensor* o = ggml_flash_attn_ext(c, q, k, v, mask, 1.0f / std::sqrt(static_cast<float>(head_dim)), 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(o, GGML_PREC_F32);
    o = ggml_reshape_3d(c, o, hidden, n_q, docs);
    return norm.forward(ctx, ggml_add(c, x_q, output.forward(ctx, o)));
}

// ---- feed-forward ----

FeedForward::FeedForward(const RerankConfig& config)
    : hidden(config.hidden_size),
      intermediate_size(config.intermediate_size),
      intermediate(nullptr, config.hidden_size, config.intermediate_size, true),
      output(nullptr, config.intermediate_size, config.hidden_size, true),
      norm(nullptr, config.hidden_size, config.layer_norm_eps) {}

void FeedForward::add_slots(kavri::WeightSlots& slots, const std::string& prefix) {
    kavri::add_children(slots, prefix, "intermediate.dense", intermediate, "output.dense", output,
                        "output.LayerNorm", norm);
}

ggml_tensor* FeedForward::forward(GraphContext* ctx, ggml_tensor* x) const {
    ggml_context* c = ctx->ctx_compute.get();
    // The exact (erf) GELU, not the tanh approximation, with the product's bias on its way.
    ggml_tensor* h = kavri::gelu_erf(c, ggml_mul_mat(c, intermediate.weight, x), intermediate.bias);
    return norm.forward(ctx, ggml_add(c, x, output.forward(ctx, h)));
}

// ---- encoder layer ----

EncoderLayer::EncoderLayer(const RerankConfig& config) : attention(config), feed_forward(config) {}

void EncoderLayer::add_slots(kavri::WeightSlots& slots, const std::string& prefix) {
    attention.add_slots(slots, join_name(prefix, "attention"));
    feed_forward.add_slots(slots, prefix);
}

ggml_tensor* EncoderLayer::forward(GraphContext* ctx, ggml_tensor* x, ggml_tensor* mask, bool first_only) const {
    return feed_forward.forward(ctx, attention.forward(ctx, x, mask, first_only));
}

// ---- pooler ----

Pooler::Pooler(const RerankConfig& config)
    : hidden(config.hidden_size), dense(nullptr, config.hidden_size, config.hidden_size, true) {}

void Pooler::add_slots(kavri::WeightSlots& slots, const std::string& prefix) {
    dense.add_slots(slots, join_name(prefix, "dense"));
}

ggml_tensor* Pooler::forward(GraphContext* ctx, ggml_tensor* x) const {
    ggml_context* c = ctx->ctx_compute.get();
    ggml_tensor* first = ggml_reshape_2d(c, first_tokens(c, x), hidden, x->ne[2]);
    return ggml_tanh(c, dense.forward(ctx, first));
}

// ---- model ----

CrossEncoder::CrossEncoder(const RerankConfig& config)
    : config(config), embeddings(config), pooler(config), classifier(nullptr, config.hidden_size, 1, true) {
    layers.reserve(static_cast<size_t>(config.num_layers));
    for (int32_t i = 0; i < config.num_layers; i++) {
        layers.emplace_back(config);
    }
}

size_t CrossEncoder::graph_size(const RerankConfig& config) {
    return 64 * static_cast<size_t>(config.num_layers) + 128;
}

kavri::WeightSlots CrossEncoder::weight_slots() {
    kavri::WeightSlots slots;
    kavri::add_children(slots, "", "embeddings", embeddings, "encoder.layer", layers, "pooler", pooler, "classifier",
                        classifier);
    return slots;
}

ggml_tensor* CrossEncoder::forward(GraphContext* ctx, const BatchTensors& in) const {
    ggml_tensor* x = embeddings.forward(ctx, in);
    for (size_t i = 0; i < layers.size(); i++) {
        x = layers[i].forward(ctx, x, in.mask, i + 1 == layers.size());
    }
    ggml_tensor* logits = classifier.forward(ctx, pooler.forward(ctx, x));
    return logits;
}

}  // namespace oskel_rerank
