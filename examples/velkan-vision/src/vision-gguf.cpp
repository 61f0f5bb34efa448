/*
 * Fills a VisionConfig from the "vision." keys of a GGUF file and checks that the result can size
 * the network. read_vision_config overwrites the integer fields in table order, then reads the
 * initializer range and the deepstack indexes, and recomputes the derived fields.
 * validate_vision_config works only on a finished config and returns the first problem it meets as
 * a message, or an empty string. Reading must come before validation, because validation also
 * checks head_dim, which is a derived field.
 */
#include "vision-gguf.h"

#include "gguf-keys.h"

#include <climits>
#include <cstring>
#include <set>

namespace velkan_vision {

std::string read_vision_config(const gguf_context* file, VisionConfig& config) {
    // Each entry pairs a key with the field it overwrites. in_channels and hidden_act are not read
    // here, so they keep whatever the caller's config held.
    const std::pair<const char*, int*> u32_keys[] = {
        {"vision.depth", &config.depth},
        {"vision.hidden_size", &config.hidden_size},
        {"vision.intermediate_size", &config.intermediate_size},
        {"vision.num_heads", &config.num_heads},
        {"vision.patch_size", &config.patch_size},
        {"vision.spatial_merge_size", &config.spatial_merge_size},
        {"vision.temporal_patch_size", &config.temporal_patch_size},
        {"vision.out_hidden_size", &config.out_hidden_size},
        {"vision.num_position_embeddings", &config.num_position_embeddings},
    };
    for (const auto& key : u32_keys) {
        std::string err = gguf_read_u32(file, key.first, *key.second);
        // Returning here skips compute_derived, and fields read from earlier keys are already
        // overwritten.
        if (!err.empty()) {
            return err;
        }
    }
    std::string err = gguf_read_positive_f32(file, "vision.initializer_range", config.initializer_range);
    if (err.empty()) {
        // The deepstack list is read only after the range read succeeds, so a bad range leaves the
        // caller's previous indexes in place.
        err = gguf_read_i32_array(file, "vision.deepstack_visual_indexes", config.deepstack_visual_indexes);
    }
    // This runs whether or not the last two reads failed, so the derived fields match the stored
    // ones on both of those paths.
    config.compute_derived();
    return err;
}

std::string validate_vision_config(const VisionConfig& c) {
    const std::pair<const char*, int> positive[] = {
        {"depth", c.depth},
        {"hidden_size", c.hidden_size},
        {"intermediate_size", c.intermediate_size},
        {"num_heads", c.num_heads},
        {"in_channels", c.in_channels},
        {"patch_size", c.patch_size},
        {"spatial_merge_size", c.spatial_merge_size},
        {"temporal_patch_size", c.temporal_patch_size},
        {"out_hidden_size", c.out_hidden_size},
        {"num_position_embeddings", c.num_position_embeddings},
    };
    for (const auto& p : positive) {
        if (p.second <= 0) {
            return std::string("Invalid vision configuration: ") + p.first + " must be positive, got " +
                   std::to_string(p.second);
        }
    }
    // Products that size tensors must stay within int.
    if (static_cast<int64_t>(c.in_channels) * c.temporal_patch_size * c.patch_size * c.patch_size > INT_MAX ||
        static_cast<int64_t>(c.spatial_merge_size) * c.spatial_merge_size * c.hidden_size > INT_MAX) {
        return "Invalid vision configuration: patch or merge size too large";
    }
    if (c.hidden_size % c.num_heads != 0) {
        return "Invalid vision configuration: hidden_size " + std::to_string(c.hidden_size) +
               " is not divisible by num_heads " + std::to_string(c.num_heads);
    }
    // The rotary tables are 4 * (head_dim / 4) wide and must cover the whole head.
    if (c.head_dim % 4 != 0) {
        return "Invalid vision configuration: head size " + std::to_string(c.head_dim) +
               " must be a multiple of 4 for the rotary tables";
    }
    // Tracks indexes already met. For example, {5, 11, 5} with depth 24 fails at the second 5.
    std::set<int> seen;
    for (int index : c.deepstack_visual_indexes) {
        // Each index names a block, so it must lie in [0, depth). An empty list passes.
        if (index < 0 || index >= c.depth) {
            return "Invalid vision configuration: deepstack index " + std::to_string(index) + " is outside depth " +
                   std::to_string(c.depth);
        }
        if (!seen.insert(index).second) {
            return "Invalid vision configuration: deepstack index " + std::to_string(index) + " is listed twice";
        }
    }
    return "";
}

}  // namespace velkan_vision
