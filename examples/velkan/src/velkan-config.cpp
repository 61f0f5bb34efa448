/*
 * Fills a ModelConfig from GGUF metadata and checks the result. read_model_config reads each key
 * in a fixed order and stops at the first one that reports a message, then derives the layer
 * window and the context length from what was read. validate_model_config is a separate pass over
 * the finished struct. Fields without a key keep the header's defaults.
 */
#include "velkan-config.h"

#include "gguf-keys.h"
#include "gguf.h"

namespace velkan {

namespace {

// A key of another type fails the load with a message instead of aborting in ggml.
bool read_key(std::string message, std::string& error) {
    // An empty message means the key was read or was absent; only a non-empty one carries an
    // error.
    if (message.empty()) {
        return true;
    }
    error = std::move(message);
    return false;
}

}  // namespace

bool read_model_config(const gguf_context* gguf, int n_ctx, ModelConfig& c, std::string& error) {
    // The && chain short-circuits, so the first bad key ends the read: later fields stay untouched
    // while earlier ones are already overwritten.
    const bool ok = read_key(gguf_read_u32(gguf, "bos_token_id", c.bos_token_id), error) &&
                    read_key(gguf_read_u32(gguf, "eos_token_id", c.eos_token_id), error) &&
                    read_key(gguf_read_str(gguf, "hidden_act", c.hidden_act), error) &&
                    read_key(gguf_read_u32(gguf, "hidden_size", c.hidden_size), error) &&
                    read_key(gguf_read_u32(gguf, "intermediate_size", c.intermediate_size), error) &&
                    read_key(gguf_read_u32(gguf, "max_position_embeddings", c.max_position_embeddings), error) &&
                    read_key(gguf_read_u32(gguf, "num_attention_heads", c.num_attention_heads), error) &&
                    read_key(gguf_read_u32(gguf, "num_hidden_layers", c.num_hidden_layers), error) &&
                    read_key(gguf_read_u32(gguf, "num_key_value_heads", c.num_key_value_heads), error) &&
                    read_key(gguf_read_positive_f32(gguf, "rms_norm_eps", c.rms_norm_eps), error) &&
                    read_key(gguf_read_positive_f32(gguf, "rope_theta", c.rope_theta), error) &&
                    read_key(gguf_read_bool(gguf, "tie_word_embeddings", c.tie_word_embeddings), error) &&
                    read_key(gguf_read_u32(gguf, "vocab_size", c.vocab_size), error) &&
                    read_key(gguf_read_bool(gguf, "attention_bias", c.attention_bias), error) &&
                    read_key(gguf_read_u32(gguf, "head_dim", c.head_dim), error);
    if (!ok) {
        return false;
    }
    // max_window_layers follows the file's layer count only when that key exists; otherwise it
    // keeps its default of 28, even if other keys changed.
    if (gguf_find_key(gguf, "num_hidden_layers") >= 0) {
        c.max_window_layers = c.num_hidden_layers;
    }
    // Example: n_ctx 8192 sets both fields to 8192. n_ctx -1 with max_position_embeddings 32768 in
    // the file gives context_length 32768. n_ctx -1 without the key keeps 4096. n_ctx 0 is
    // accepted here and rejected by validate_model_config.
    if (n_ctx >= 0) {
        c.context_length = n_ctx;
        c.max_position_embeddings = n_ctx;
    } else if (gguf_find_key(gguf, "max_position_embeddings") >= 0) {
        c.context_length = c.max_position_embeddings;
    }
    return true;
}

bool validate_model_config(const ModelConfig& c, std::string& error) {
    auto fail = [&](const std::string& what) {
        error = what;
        return false;
    };
    if (c.context_length <= 0) {
        return fail("Context length must be positive, got " + std::to_string(c.context_length));
    }
    if (c.hidden_size <= 0 || c.intermediate_size <= 0 || c.vocab_size <= 0 || c.num_hidden_layers < 0) {
        return fail("Model sizes must be positive (hidden_size " + std::to_string(c.hidden_size) +
                    ", intermediate_size " + std::to_string(c.intermediate_size) + ", vocab_size " +
                    std::to_string(c.vocab_size) + ", num_hidden_layers " + std::to_string(c.num_hidden_layers) + ")");
    }
    if (c.head_dim <= 0 || c.head_dim % 2 != 0) {
        return fail("head_dim must be positive and even, got " + std::to_string(c.head_dim));
    }
    // Attention heads must split evenly into key/value groups: 32 heads over 8 key/value heads
    // gives groups of 4, while 32 over 6 fails. The sign checks come first, so the modulo never
    // divides by zero.
    if (c.num_key_value_heads <= 0 || c.num_attention_heads <= 0 ||
        c.num_attention_heads % c.num_key_value_heads != 0) {
        return fail("num_attention_heads (" + std::to_string(c.num_attention_heads) +
                    ") must be a positive multiple of num_key_value_heads (" +
                    std::to_string(c.num_key_value_heads) + ")");
    }
    return true;
}

}  // namespace velkan
