// Vision GGUF files for tests and benchmarks: the "vision." keys and tensor names the
// encoder reads, random weights, and switches that break one thing at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gguf-writer.h"

namespace kavri_fixture {

struct VisionFixtureConfig {
    uint32_t depth = 4;
    uint32_t hidden_size = 32;
    uint32_t intermediate_size = 48;
    uint32_t num_heads = 4;
    uint32_t patch_size = 2;
    uint32_t spatial_merge_size = 2;
    uint32_t temporal_patch_size = 2;
    uint32_t out_hidden_size = 24;
    uint32_t num_position_embeddings = 36;
    float initializer_range = 0.02f;
    // Out of order on purpose: feature k comes from block deepstack_visual_indexes[k].
    std::vector<int32_t> deepstack_visual_indexes = {3, 1, 2};
    uint32_t in_channels = 3;  // no key: the encoder always takes RGB
    ggml_type matrix_type = GGML_TYPE_F32;  // 2-D weights; 1-D ones and the position table stay F32
    uint32_t seed = 7;
    bool write_keys = true;  // false: no "vision." keys at all

    uint32_t patch_vector_size() const { return in_channels * temporal_patch_size * patch_size * patch_size; }
    uint32_t merged_size() const { return spatial_merge_size * spatial_merge_size * hidden_size; }

    // The encoder's defaults (24 blocks of width 1024, ...) with F16 matrices.
    static VisionFixtureConfig default_size();
};

// Each switch breaks the file in one way; empty strings and false leave it intact.
struct VisionFixtureFaults {
    TensorFaults tensors;
    std::string i32_key;             // write this u32 key as i32
    // u32 keys written with these values while the tensors follow the configuration.
    std::map<std::string, uint32_t> key_overrides;
    bool deepstack_as_f32 = false;   // write the deepstack index list as an f32 array
    bool deepstack_as_scalar = false;  // write the deepstack key as one u32
};

struct VisionFixture {
    VisionFixtureConfig config;
    // Values as stored (F16 tensors rounded), storage order; empty when not kept.
    std::map<std::string, std::vector<float>> weights;
    std::map<std::string, Shape> shapes;  // ggml order

    const std::vector<float>& at(const std::string& name) const { return weights.at(name); }
};

// Writes the file; keep_weights false spares the memory of a large model.
VisionFixture write_vision_fixture(const std::string& path, const VisionFixtureConfig& config = {},
                                   const VisionFixtureFaults& faults = {}, bool keep_weights = true);

// Every tensor name and shape of a configuration, in file order.
std::vector<std::pair<std::string, Shape>> vision_tensor_list(const VisionFixtureConfig& config);

}  // namespace kavri_fixture
