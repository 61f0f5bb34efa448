#include "rerank-fixture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace kavri_fixture {

uint32_t RerankFixtureConfig::vocab() const {
    return vocab_size != 0 ? vocab_size : static_cast<uint32_t>(rerank_fixture_vocab().size());
}

RerankFixtureConfig RerankFixtureConfig::benchmark_size() {
    RerankFixtureConfig c;
    c.num_layers = 6;
    c.num_heads = 12;
    c.hidden_size = 384;
    c.intermediate_size = 1536;
    c.max_positions = 512;
    c.vocab_size = 30000;
    c.scale = 0.5f;
    return c;
}

std::vector<std::pair<std::string, Shape>> rerank_tensor_list(const RerankFixtureConfig& c) {
    const int64_t h = c.hidden_size, i = c.intermediate_size;
    std::vector<std::pair<std::string, Shape>> list = {
        {"embeddings.word_embeddings.weight", {h, c.vocab()}},
        {"embeddings.position_embeddings.weight", {h, c.max_positions}},
        {"embeddings.token_type_embeddings.weight", {h, c.type_vocab_size}},
        {"embeddings.LayerNorm.weight", {h}},
        {"embeddings.LayerNorm.bias", {h}},
    };
    for (uint32_t l = 0; l < c.num_layers; l++) {
        const std::string p = "encoder.layer." + std::to_string(l) + ".";
        for (const char* proj :
             {"attention.self.query", "attention.self.key", "attention.self.value", "attention.output.dense"}) {
            list.push_back({p + proj + ".weight", {h, h}});
            list.push_back({p + proj + ".bias", {h}});
        }
        list.push_back({p + "attention.output.LayerNorm.weight", {h}});
        list.push_back({p + "attention.output.LayerNorm.bias", {h}});
        list.push_back({p + "intermediate.dense.weight", {h, i}});
        list.push_back({p + "intermediate.dense.bias", {i}});
        list.push_back({p + "output.dense.weight", {i, h}});
        list.push_back({p + "output.dense.bias", {h}});
        list.push_back({p + "output.LayerNorm.weight", {h}});
        list.push_back({p + "output.LayerNorm.bias", {h}});
    }
    list.push_back({"pooler.dense.weight", {h, h}});
    list.push_back({"pooler.dense.bias", {h}});
    list.push_back({"classifier.weight", {h, 1}});
    list.push_back({"classifier.bias", {1}});
    return list;
}

namespace {

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Large enough that every part matters, small enough that the classifier stays out of
// the sigmoid's flat ends.
std::vector<float> tensor_values(const std::string& name, const Shape& ne, float scale, uint32_t seed) {
    size_t n = 1;
    for (int64_t d : ne) {
        n *= static_cast<size_t>(d);
    }
    const bool is_norm = name.find("LayerNorm") != std::string::npos;
    if (is_norm && ends_with(name, ".weight")) {
        std::vector<float> v = random_values(n, 0.5f * scale, seed);
        for (float& x : v) {
            x += 1.0f;
        }
        return v;
    }
    // The head's gain stays 2 whatever the scale: steep enough that the scores follow the
    // hidden states closely, not so steep that tanh and the sigmoid flatten out.
    if (name == "pooler.dense.weight" || name == "classifier.weight") {
        return random_values(n, 2.0f * std::sqrt(3.0f / static_cast<float>(ne[0])), seed);
    }
    if (name == "pooler.dense.bias" || name == "classifier.bias") {
        return random_values(n, 0.5f, seed);
    }
    if (ne.size() == 1) {
        return random_values(n, 0.5f * scale, seed);
    }
    if (name.find("embeddings") != std::string::npos) {
        return random_values(n, scale, seed);
    }
    return random_values(n, scale * std::sqrt(3.0f / static_cast<float>(ne[0])), seed);
}

}  // namespace

RerankFixture write_rerank_fixture(const std::string& path, const RerankFixtureConfig& config,
                                   const RerankFixtureFaults& faults, bool keep_weights) {
    GgufWriter w(faults.tensors);
    const std::pair<const char*, uint32_t> u32_keys[] = {
        {"rerank.num_layers", config.num_layers},       {"rerank.num_heads", config.num_heads},
        {"rerank.hidden_size", config.hidden_size},     {"rerank.intermediate_size", config.intermediate_size},
        {"rerank.max_positions", config.max_positions}, {"rerank.type_vocab_size", config.type_vocab_size},
        {"rerank.vocab_size", config.vocab()},
    };
    for (const auto& key : u32_keys) {
        if (faults.omit_key == key.first) {
            continue;
        }
        auto over = faults.key_overrides.find(key.first);
        const uint32_t value = over != faults.key_overrides.end() ? over->second : key.second;
        if (faults.i32_key == key.first) {
            w.set_i32(key.first, static_cast<int32_t>(value));
        } else {
            w.set_u32(key.first, value);
        }
    }
    if (faults.omit_key != "rerank.layer_norm_eps") {
        if (faults.i32_key == "rerank.layer_norm_eps") {
            w.set_i32("rerank.layer_norm_eps", 0);
        } else {
            w.set_f32("rerank.layer_norm_eps", config.layer_norm_eps);
        }
    }

    RerankFixture fixture;
    fixture.config = config;
    WrittenTensors written;
    add_listed_tensors(
        w, rerank_tensor_list(config), config.seed, keep_weights,
        [&](const std::string& name, const Shape& ne) { return ne.size() == 2 ? config.matrix_type : GGML_TYPE_F32; },
        [&](const std::string& name, const Shape& ne, uint32_t seed) {
            std::vector<float> v = tensor_values(name, ne, config.scale, seed);
            if (name == faults.fill_tensor) {
                std::fill(v.begin(), v.end(), faults.fill_value);
            }
            return v;
        },
        written);
    fixture.weights = std::move(written.weights);
    fixture.shapes = std::move(written.shapes);
    w.write(path);
    if (!faults.huge_tensor.empty()) {
        declare_tensor_rows(path, faults.huge_tensor, faults.huge_rows);
    }
    if (faults.truncate_bytes > 0) {
        const uint64_t size = std::filesystem::file_size(path);
        std::filesystem::resize_file(path, size > faults.truncate_bytes ? size - faults.truncate_bytes : 0);
    }
    return fixture;
}

}  // namespace kavri_fixture
