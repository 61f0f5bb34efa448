#include "vision-fixture.h"

#include <cmath>
#include <stdexcept>

namespace kavri_fixture {

VisionFixtureConfig VisionFixtureConfig::default_size() {
    VisionFixtureConfig c;
    c.depth = 24;
    c.hidden_size = 1024;
    c.intermediate_size = 4096;
    c.num_heads = 16;
    c.patch_size = 16;
    c.spatial_merge_size = 2;
    c.temporal_patch_size = 2;
    c.out_hidden_size = 2560;
    c.num_position_embeddings = 2304;
    c.deepstack_visual_indexes = {5, 11, 17};
    c.matrix_type = GGML_TYPE_F16;
    return c;
}

std::vector<std::pair<std::string, Shape>> vision_tensor_list(const VisionFixtureConfig& c) {
    const int64_t h = c.hidden_size, i = c.intermediate_size, o = c.out_hidden_size, u = c.merged_size();
    std::vector<std::pair<std::string, Shape>> list;
    list.push_back({"patch_embed.proj.weight", {c.patch_vector_size(), h}});
    list.push_back({"patch_embed.proj.bias", {h}});
    list.push_back({"pos_embed.weight", {h, c.num_position_embeddings}});
    for (uint32_t b = 0; b < c.depth; b++) {
        const std::string p = "blocks." + std::to_string(b) + ".";
        for (const char* proj : {"attn.q_proj", "attn.k_proj", "attn.v_proj", "attn.proj"}) {
            list.push_back({p + proj + ".weight", {h, h}});
            list.push_back({p + proj + ".bias", {h}});
        }
        list.push_back({p + "mlp.linear_fc1.weight", {h, i}});
        list.push_back({p + "mlp.linear_fc1.bias", {i}});
        list.push_back({p + "mlp.linear_fc2.weight", {i, h}});
        list.push_back({p + "mlp.linear_fc2.bias", {h}});
        for (const char* norm : {"norm1", "norm2"}) {
            list.push_back({p + norm + ".weight", {h}});
            list.push_back({p + norm + ".bias", {h}});
        }
    }
    auto merger = [&](const std::string& p, int64_t norm_width) {
        list.push_back({p + "norm.weight", {norm_width}});
        list.push_back({p + "norm.bias", {norm_width}});
        list.push_back({p + "linear_fc1.weight", {u, u}});
        list.push_back({p + "linear_fc1.bias", {u}});
        list.push_back({p + "linear_fc2.weight", {u, o}});
        list.push_back({p + "linear_fc2.bias", {o}});
    };
    merger("merger.", h);
    for (size_t k = 0; k < c.deepstack_visual_indexes.size(); k++) {
        merger("deepstack_merger_list." + std::to_string(k) + ".", u);
    }
    return list;
}

namespace {

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Values that keep activations in a sensible range through many random layers.
std::vector<float> tensor_values(const std::string& name, const Shape& ne, uint32_t seed) {
    size_t n = 1;
    for (int64_t d : ne) {
        n *= static_cast<size_t>(d);
    }
    const bool is_norm = name.find("norm") != std::string::npos;
    if (is_norm && ends_with(name, ".weight")) {
        std::vector<float> v = random_values(n, 0.2f, seed);
        for (float& x : v) {
            x += 1.0f;
        }
        return v;
    }
    if (ne.size() == 1) {
        return random_values(n, 0.1f, seed);
    }
    if (name == "pos_embed.weight") {
        return random_values(n, 0.5f, seed);
    }
    return random_values(n, std::sqrt(3.0f / static_cast<float>(ne[0])), seed);
}

}  // namespace

VisionFixture write_vision_fixture(const std::string& path, const VisionFixtureConfig& config,
                                   const VisionFixtureFaults& faults, bool keep_weights) {
    GgufWriter w(faults.tensors);
    if (config.write_keys) {
        const std::pair<const char*, uint32_t> u32_keys[] = {
            {"vision.depth", config.depth},
            {"vision.hidden_size", config.hidden_size},
            {"vision.intermediate_size", config.intermediate_size},
            {"vision.num_heads", config.num_heads},
            {"vision.patch_size", config.patch_size},
            {"vision.spatial_merge_size", config.spatial_merge_size},
            {"vision.temporal_patch_size", config.temporal_patch_size},
            {"vision.out_hidden_size", config.out_hidden_size},
            {"vision.num_position_embeddings", config.num_position_embeddings},
        };
        for (const auto& key : u32_keys) {
            auto over = faults.key_overrides.find(key.first);
            const uint32_t value = over != faults.key_overrides.end() ? over->second : key.second;
            if (faults.i32_key == key.first) {
                w.set_i32(key.first, static_cast<int32_t>(value));
            } else {
                w.set_u32(key.first, value);
            }
        }
        w.set_f32("vision.initializer_range", config.initializer_range);
        if (faults.deepstack_as_f32) {
            std::vector<float> v(config.deepstack_visual_indexes.begin(), config.deepstack_visual_indexes.end());
            w.set_arr_f32("vision.deepstack_visual_indexes", v);
        } else if (faults.deepstack_as_scalar) {
            w.set_u32("vision.deepstack_visual_indexes", 1);
        } else {
            w.set_arr_i32("vision.deepstack_visual_indexes", config.deepstack_visual_indexes);
        }
    }

    VisionFixture fixture;
    fixture.config = config;
    WrittenTensors written;
    add_listed_tensors(
        w, vision_tensor_list(config), config.seed, keep_weights,
        [&](const std::string& name, const Shape& ne) { return ne.size() == 2 && name != "pos_embed.weight" ? config.matrix_type : GGML_TYPE_F32; },
        [&](const std::string& name, const Shape& ne, uint32_t seed) { return tensor_values(name, ne, seed); }, written);
    fixture.weights = std::move(written.weights);
    fixture.shapes = std::move(written.shapes);
    w.write(path);
    return fixture;
}

}  // namespace kavri_fixture
