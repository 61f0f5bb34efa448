// Decoder GGUF files for tests and benchmarks: the fifteen configuration keys and the
// tensor names the decoder reads, random weights, and switches that break one thing at
// a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gguf-writer.h"

namespace kavri_fixture {

struct DecoderFixtureConfig {
    uint32_t hidden_size = 32;
    uint32_t intermediate_size = 48;
    uint32_t num_attention_heads = 4;
    uint32_t num_key_value_heads = 2;  // grouped: two query heads per cached head
    uint32_t head_dim = 16;            // query width 64, unlike the hidden size
    uint32_t num_hidden_layers = 2;
    uint32_t vocab_size = 300;         // room for the tiny tokenizer's 256 byte tokens
    uint32_t max_position_embeddings = 256;
    uint32_t bos_token_id = 296;
    uint32_t eos_token_id = 297;
    float rms_norm_eps = 1e-6f;
    float rope_theta = 10000.0f;
    bool tie_word_embeddings = false;
    bool attention_bias = false;
    std::string hidden_act = "silu";
    ggml_type matrix_type = GGML_TYPE_F32;  // 2-D weights; norms stay F32
    uint32_t seed = 11;

    // Large enough for image requests (image id 151655, vision start 151652), with tied
    // embeddings; `hidden` must equal the vision encoder's output width.
    static DecoderFixtureConfig image_model(uint32_t hidden);
    // The benchmark's real width: hidden 2560, 32 query / 8 cached heads of 128, vocabulary 151936.
    static DecoderFixtureConfig real_width(uint32_t layers, ggml_type matrix_type);
};

// Each switch breaks the file in one way; empty strings leave it intact.
struct DecoderFixtureFaults {
    TensorFaults tensors;
    std::string wrong_type_key;  // write this key with another GGUF type
    std::string omit_key;        // leave this key out
};

struct DecoderFixture {
    DecoderFixtureConfig config;
    // Values as the model sees them (F16/Q8_0 tensors decoded), storage order; empty when not kept.
    std::map<std::string, std::vector<float>> weights;
    std::map<std::string, Shape> shapes;  // ggml order

    const std::vector<float>& at(const std::string& name) const { return weights.at(name); }
};

// Writes the file; keep_weights false spares the memory of a large model.
DecoderFixture write_decoder_fixture(const std::string& path, const DecoderFixtureConfig& config = {},
                                     const DecoderFixtureFaults& faults = {}, bool keep_weights = true);

// A tokenizer document for a model of `vocab_size` ids: the tiny tokenizer's byte tokens and
// merges in the first ids, each special token at its id, and a filler token at every other
// id, so that any id the model can sample decodes. Throws like write_tiny_tokenizer.
void write_model_tokenizer(const std::string& path, int32_t vocab_size,
                           const std::map<std::string, int32_t>& special_tokens);

// The special tokens of the vision-language chat format at the ids its pre-processing uses.
const std::map<std::string, int32_t>& chat_special_tokens();

// Every tensor name and shape of a configuration, in file order ("lm_head.weight" only
// when the embeddings are not tied).
std::vector<std::pair<std::string, Shape>> decoder_tensor_list(const DecoderFixtureConfig& config);

}  // namespace kavri_fixture
