#include "decoder-fixture.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tiny-tokenizer.h"

namespace kavri_fixture {

DecoderFixtureConfig DecoderFixtureConfig::image_model(uint32_t hidden) {
    DecoderFixtureConfig c;
    c.hidden_size = hidden;
    c.vocab_size = 151656;
    c.bos_token_id = 151644;
    c.eos_token_id = 151645;
    c.tie_word_embeddings = true;
    return c;
}

DecoderFixtureConfig DecoderFixtureConfig::real_width(uint32_t layers, ggml_type matrix_type) {
    DecoderFixtureConfig c;
    c.hidden_size = 2560;
    c.intermediate_size = 9728;
    c.num_attention_heads = 32;
    c.num_key_value_heads = 8;
    c.head_dim = 128;
    c.num_hidden_layers = layers;
    c.vocab_size = 151936;
    c.max_position_embeddings = 32768;
    c.bos_token_id = 151644;
    c.eos_token_id = 151645;
    c.rope_theta = 5000000.0f;
    c.tie_word_embeddings = true;
    c.matrix_type = matrix_type;
    return c;
}

std::vector<std::pair<std::string, Shape>> decoder_tensor_list(const DecoderFixtureConfig& c) {
    const int64_t h = c.hidden_size, i = c.intermediate_size, v = c.vocab_size, d = c.head_dim;
    const int64_t q = int64_t(c.num_attention_heads) * d, kv = int64_t(c.num_key_value_heads) * d;
    std::vector<std::pair<std::string, Shape>> list;
    list.push_back({"embed_tokens.weight", {h, v}});
    for (uint32_t l = 0; l < c.num_hidden_layers; l++) {
        const std::string p = "layers." + std::to_string(l) + ".";
        list.push_back({p + "self_attn.q_proj.weight", {h, q}});
        list.push_back({p + "self_attn.k_proj.weight", {h, kv}});
        list.push_back({p + "self_attn.v_proj.weight", {h, kv}});
        list.push_back({p + "self_attn.o_proj.weight", {q, h}});
        list.push_back({p + "self_attn.q_norm.weight", {d}});
        list.push_back({p + "self_attn.k_norm.weight", {d}});
        list.push_back({p + "input_layernorm.weight", {h}});
        list.push_back({p + "post_attention_layernorm.weight", {h}});
        list.push_back({p + "mlp.gate_proj.weight", {h, i}});
        list.push_back({p + "mlp.up_proj.weight", {h, i}});
        list.push_back({p + "mlp.down_proj.weight", {i, h}});
    }
    list.push_back({"norm.weight", {h}});
    if (!c.tie_word_embeddings) {
        list.push_back({"lm_head.weight", {h, v}});
    }
    return list;
}

namespace {

size_t count(const Shape& ne) {
    size_t n = 1;
    for (int64_t d : ne) n *= static_cast<size_t>(d);
    return n;
}

// Norms near one, matrices scaled so that activations stay of order one through the layers.
std::vector<float> tensor_values(const std::string& name, const Shape& ne, uint32_t seed) {
    const size_t n = count(ne);
    if (ne.size() == 1) {
        std::vector<float> v = random_values(n, 0.2f, seed);
        for (float& x : v) x += 1.0f;
        return v;
    }
    if (name == "embed_tokens.weight") {
        return random_values(n, 1.0f, seed);
    }
    return random_values(n, std::sqrt(3.0f / static_cast<float>(ne[0])), seed);
}

void write_keys(GgufWriter& w, const DecoderFixtureConfig& c, const DecoderFixtureFaults& f) {
    auto skip = [&](const char* key) { return f.omit_key == key; };
    auto wrong = [&](const char* key) { return f.wrong_type_key == key; };
    auto u32 = [&](const char* key, uint32_t v) {
        if (skip(key)) return;
        if (wrong(key)) {
            w.set_i32(key, static_cast<int32_t>(v));
        } else {
            w.set_u32(key, v);
        }
    };
    auto f32 = [&](const char* key, float v) {
        if (skip(key)) return;
        if (wrong(key)) {
            w.set_u32(key, static_cast<uint32_t>(v));
        } else {
            w.set_f32(key, v);
        }
    };
    auto boolean = [&](const char* key, bool v) {
        if (skip(key)) return;
        if (wrong(key)) {
            w.set_u32(key, v ? 1 : 0);
        } else {
            w.set_bool(key, v);
        }
    };
    u32("bos_token_id", c.bos_token_id);
    u32("eos_token_id", c.eos_token_id);
    if (!skip("hidden_act")) {
        if (wrong("hidden_act")) {
            w.set_u32("hidden_act", 0);
        } else {
            w.set_str("hidden_act", c.hidden_act);
        }
    }
    u32("hidden_size", c.hidden_size);
    u32("intermediate_size", c.intermediate_size);
    u32("max_position_embeddings", c.max_position_embeddings);
    u32("num_attention_heads", c.num_attention_heads);
    u32("num_hidden_layers", c.num_hidden_layers);
    u32("num_key_value_heads", c.num_key_value_heads);
    f32("rms_norm_eps", c.rms_norm_eps);
    f32("rope_theta", c.rope_theta);
    boolean("tie_word_embeddings", c.tie_word_embeddings);
    u32("vocab_size", c.vocab_size);
    boolean("attention_bias", c.attention_bias);
    u32("head_dim", c.head_dim);
}

}  // namespace

DecoderFixture write_decoder_fixture(const std::string& path, const DecoderFixtureConfig& config,
                                     const DecoderFixtureFaults& faults, bool keep_weights) {
    GgufWriter w(faults.tensors);
    write_keys(w, config, faults);

    DecoderFixture fixture;
    fixture.config = config;
    WrittenTensors written;
    add_listed_tensors(
        w, decoder_tensor_list(config), config.seed, keep_weights,
        [&](const std::string&, const Shape& ne) { return ne.size() == 2 ? config.matrix_type : GGML_TYPE_F32; },
        [](const std::string& name, const Shape& ne, uint32_t seed) { return tensor_values(name, ne, seed); },
        written);
    fixture.weights = std::move(written.weights);
    fixture.shapes = std::move(written.shapes);
    w.write(path);
    return fixture;
}

const std::map<std::string, int32_t>& chat_special_tokens() {
    static const std::map<std::string, int32_t> tokens = {
        {"<|endoftext|>", 151643},    {"<|im_start|>", 151644},     {"<|im_end|>", 151645},
        {"<|vision_start|>", 151652}, {"<|vision_end|>", 151653}, {"<|image_pad|>", 151655}};
    return tokens;
}

void write_model_tokenizer(const std::string& path, int32_t vocab_size,
                           const std::map<std::string, int32_t>& special_tokens) {
    // The tiny tokenizer fills a small vocabulary quickly; the ids above it are added here.
    const int32_t base = std::min(vocab_size, 300);
    std::map<std::string, int32_t> low, high;
    for (const auto& [text, id] : special_tokens) {
        (id < base ? low : high)[text] = id;
    }
    nlohmann::json doc = nlohmann::json::parse(kavri_testing::make_tiny_tokenizer_json(base, low));
    nlohmann::json& vocab = doc["model"]["vocab"];
    std::map<int32_t, std::string> by_id;
    for (const auto& [text, id] : high) {
        if (id >= vocab_size || !by_id.emplace(id, text).second || vocab.contains(text)) {
            throw std::invalid_argument("model tokenizer: special token \"" + text + "\" has a bad or repeated id " +
                                        std::to_string(id));
        }
    }
    for (int32_t id = base; id < vocab_size; id++) {
        auto special = by_id.find(id);
        vocab[special == by_id.end() ? "<|unused_" + std::to_string(id) + "|>" : special->second] = id;
    }
    for (const auto& [id, text] : by_id) {
        doc["added_tokens"].push_back({{"id", id}, {"content", text}, {"single_word", false}, {"lstrip", false},
                                       {"rstrip", false}, {"normalized", false}, {"special", true}});
    }
    std::ofstream out(path, std::ios::binary);
    out << doc.dump();
    out.close();
    if (!out) {
        throw std::runtime_error("model tokenizer: cannot write " + path);
    }
}

}  // namespace kavri_fixture
