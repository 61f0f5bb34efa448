// Cross-encoder GGUF files and a matching tokenizer document for tests and benchmarks:
// the "rerank." keys and checkpoint tensor names the reranker reads, random weights,
// switches that break one thing at a time, and a hand-set model that counts shared words.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gguf-writer.h"

namespace kavri_fixture {

struct RerankFixtureConfig {
    uint32_t num_layers = 2;
    uint32_t num_heads = 4;
    uint32_t hidden_size = 32;
    uint32_t intermediate_size = 64;
    uint32_t max_positions = 24;
    uint32_t type_vocab_size = 2;
    uint32_t vocab_size = 0;  // 0: the fixture tokenizer's vocabulary
    float layer_norm_eps = 1e-12f;
    // Multiplies the encoder's random matrices, biases, tables and LayerNorm offsets from 1
    // (the pooler and classifier keep fixed gains): each part then moves the scores visibly.
    float scale = 1.0f;
    ggml_type matrix_type = GGML_TYPE_F32;  // matrices and tables; vectors stay F32
    uint32_t seed = 16;

    uint32_t vocab() const;
    // The benchmark's shape: 6 layers of width 384, 12 heads, 512 positions, 30000 tokens.
    static RerankFixtureConfig benchmark_size();
};

// Each switch breaks the file in one way; empty strings and zeros leave it intact.
struct RerankFixtureFaults {
    std::string omit_key;
    std::string i32_key;                            // this u32 key written as i32
    std::map<std::string, uint32_t> key_overrides;  // u32 keys written with these values
    TensorFaults tensors;
    uint64_t truncate_bytes = 0;     // cut from the end of the written file
    // The header declares this tensor with huge_rows rows (ne1); the data stay as written.
    std::string huge_tensor;
    uint64_t huge_rows = 0;
    std::string fill_tensor;  // every value of this tensor is fill_value
    float fill_value = 0.0f;
};

struct RerankFixture {
    RerankFixtureConfig config;
    // Values as stored (F16 rounded), storage order.
    std::map<std::string, std::vector<float>> weights;
    std::map<std::string, Shape> shapes;  // ggml order
};

// Every tensor name and shape of a configuration, in file order.
std::vector<std::pair<std::string, Shape>> rerank_tensor_list(const RerankFixtureConfig& config);

RerankFixture write_rerank_fixture(const std::string& path, const RerankFixtureConfig& config = {},
                                   const RerankFixtureFaults& faults = {}, bool keep_weights = true);

// ---- tokenizer ----

// The fixture vocabulary in id order: [PAD] [UNK] [CLS] [SEP] [MASK], lower-case words,
// "##" continuation pieces and punctuation.
const std::vector<std::string>& rerank_fixture_vocab();
int32_t rerank_fixture_token(const std::string& token);  // -1 when absent

// A WordPiece tokenizer document over that vocabulary: lower-casing normalizer, whitespace
// and punctuation pre-tokenizer, "[CLS] A [SEP]" / "[CLS] A [SEP] B [SEP]" post-processor
// (B and its [SEP] of type 1), WordPiece decoder.
std::string make_rerank_tokenizer_json();
// Throws std::runtime_error when the file cannot be written.
void write_rerank_tokenizer(const std::string& path);

// ---- hand-set model ----

// A model over the fixture vocabulary whose logit is about the number of document tokens
// (words and "##" pieces, not punctuation or special tokens) that also occur in the query.
// See overlap-model.cpp for how the weights do it.
void write_overlap_model(const std::string& path);
constexpr uint32_t kOverlapMaxPositions = 64;

}  // namespace kavri_fixture
