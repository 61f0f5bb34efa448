// Configuration from the "vision." keys: defaults, derived fields, and keys of the wrong type.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "gguf.h"
#include "velkan-vision.h"
#include "vision-gguf.h"

using velkan_vision::VisionConfig;

namespace {

// Lets unique_ptr call gguf_free when read's context goes out of scope.
struct GgufFree {
    void operator()(gguf_context* c) const { gguf_free(c); }
};
using Gguf = std::unique_ptr<gguf_context, GgufFree>;

struct Read {
    VisionConfig config;
    std::string error;
};

// Builds an empty GGUF context, lets the caller set keys, and reads the config. An empty error
// string means success; the config is returned either way.
Read read(const std::function<void(gguf_context*)>& set_keys) {
    Gguf g(gguf_init_empty());
    set_keys(g.get());
    Read r;
    r.error = velkan_vision::read_vision_config(g.get(), r.config);
    return r;
}

}  // namespace

// Derived fields from the defaults: head_dim 1024/16 = 64, spatial_merge_unit 2*2 = 4,
// num_grid_per_side 48 since 48² = 2304, and patch_vector_size 3*2*16*16 = 1536.
TEST(VisionConfig, DefaultsWithoutKeys) {
    const Read r = read([](gguf_context*) {});
    EXPECT_EQ(r.error, "");
    const VisionConfig& c = r.config;
    EXPECT_EQ(c.depth, 24);
    EXPECT_EQ(c.hidden_size, 1024);
    EXPECT_EQ(c.hidden_act, "gelu_pytorch_tanh");
    EXPECT_EQ(c.intermediate_size, 4096);
    EXPECT_EQ(c.num_heads, 16);
    EXPECT_EQ(c.head_dim, 64);
    EXPECT_EQ(c.in_channels, 3);
    EXPECT_EQ(c.patch_size, 16);
    EXPECT_EQ(c.spatial_merge_size, 2);
    EXPECT_EQ(c.spatial_merge_unit, 4);
    EXPECT_EQ(c.temporal_patch_size, 2);
    EXPECT_EQ(c.out_hidden_size, 2560);
    EXPECT_EQ(c.num_position_embeddings, 2304);
    EXPECT_EQ(c.num_grid_per_side, 48);
    EXPECT_FLOAT_EQ(c.initializer_range, 0.02f);
    EXPECT_EQ(c.deepstack_visual_indexes, (std::vector<int>{5, 11, 17}));
    EXPECT_EQ(c.patch_vector_size(), 1536);
    EXPECT_EQ(velkan_vision::validate_vision_config(c), "");
}

// Worked values: 1152/16 = 72, and 1000/16 = 62.5 truncated to 62. 2300 positions give 47 per
// side, since 47² = 2209 and 48² = 2304 exceeds 2300. Merge size 3 gives a unit of 9. An empty
// array is accepted; a u32 array is read as ints in its given order, not sorted.
TEST(VisionConfig, KeysAndDerivedFields) {
    struct Case {
        const char* name;
        std::function<void(gguf_context*)> keys;
        std::function<void(const VisionConfig&)> check;
    };
    const Case cases[] = {
        {"hidden_1152", [](gguf_context* g) { gguf_set_val_u32(g, "vision.hidden_size", 1152); },
         [](const VisionConfig& c) { EXPECT_EQ(c.head_dim, 72); }},
        {"hidden_1000_truncates", [](gguf_context* g) { gguf_set_val_u32(g, "vision.hidden_size", 1000); },
         [](const VisionConfig& c) { EXPECT_EQ(c.head_dim, 62); }},
        {"positions_2300", [](gguf_context* g) { gguf_set_val_u32(g, "vision.num_position_embeddings", 2300); },
         [](const VisionConfig& c) { EXPECT_EQ(c.num_grid_per_side, 47); }},
        {"merge_3", [](gguf_context* g) { gguf_set_val_u32(g, "vision.spatial_merge_size", 3); },
         [](const VisionConfig& c) { EXPECT_EQ(c.spatial_merge_unit, 9); }},
        {"deepstack_empty",
         [](gguf_context* g) { gguf_set_arr_data(g, "vision.deepstack_visual_indexes", GGUF_TYPE_INT32, nullptr, 0); },
         [](const VisionConfig& c) { EXPECT_TRUE(c.deepstack_visual_indexes.empty()); }},
        {"deepstack_i32",
         [](gguf_context* g) {
             const int32_t v[] = {7, 15, 23};
             gguf_set_arr_data(g, "vision.deepstack_visual_indexes", GGUF_TYPE_INT32, v, 3);
         },
         [](const VisionConfig& c) { EXPECT_EQ(c.deepstack_visual_indexes, (std::vector<int>{7, 15, 23})); }},
        {"deepstack_u32",
         [](gguf_context* g) {
             const uint32_t v[] = {3, 1, 2};
             gguf_set_arr_data(g, "vision.deepstack_visual_indexes", GGUF_TYPE_UINT32, v, 3);
         },
         [](const VisionConfig& c) { EXPECT_EQ(c.deepstack_visual_indexes, (std::vector<int>{3, 1, 2})); }},
        {"initializer_range", [](gguf_context* g) { gguf_set_val_f32(g, "vision.initializer_range", 0.5f); },
         [](const VisionConfig& c) { EXPECT_FLOAT_EQ(c.initializer_range, 0.5f); }},
    };
    // SCOPED_TRACE labels any failure with the case name.
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        const Read r = read(tc.keys);
        EXPECT_EQ(r.error, "");
        tc.check(r.config);
    }
}

// ggml's typed getters assert on a wrong type; the reader must refuse instead.
TEST(VisionConfig, KeysOfOtherTypesAreRefused) {
    // The reader returns the exact message as its error; every case must match it in full.
    const std::pair<std::function<void(gguf_context*)>, const char*> cases[] = {
        {[](gguf_context* g) { gguf_set_val_i32(g, "vision.depth", 24); },
         "GGUF key vision.depth has type i32, expected u32"},
        {[](gguf_context* g) { gguf_set_val_u64(g, "vision.hidden_size", 1024); },
         "GGUF key vision.hidden_size has type u64, expected u32"},
        {[](gguf_context* g) { gguf_set_val_str(g, "vision.num_heads", "16"); },
         "GGUF key vision.num_heads has type str, expected u32"},
        {[](gguf_context* g) { gguf_set_val_f64(g, "vision.initializer_range", 0.02); },
         "GGUF key vision.initializer_range has type f64, expected f32"},
        {[](gguf_context* g) { gguf_set_val_u32(g, "vision.initializer_range", 1); },
         "GGUF key vision.initializer_range has type u32, expected f32"},
        {[](gguf_context* g) {
             // Refused for its element type alone, even though 1 and 2 would fit.
             const int16_t v[] = {1, 2};
             gguf_set_arr_data(g, "vision.deepstack_visual_indexes", GGUF_TYPE_INT16, v, 2);
         },
         "GGUF key vision.deepstack_visual_indexes holds i16 elements, expected i32"},
        {[](gguf_context* g) { gguf_set_val_u32(g, "vision.patch_size", 0xffffffffu); },
         "GGUF key vision.patch_size is out of range: 4294967295"},
    };
    // Each case sets a single wrong key on an otherwise empty context.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.second);
        EXPECT_EQ(read(tc.first).error, tc.second);
    }
}

// Starts from the defaults, applies one change, recomputes derived fields, then validates. For
// example, 1056/16 gives a head size of 66, not a multiple of 4, while 1000 does not divide by 16
// at all. {23, 0} passes because order is free and 23 < 24. The depth-0 case clears the indexes so
// that only the depth message is in play.
TEST(VisionConfig, ValidationTable) {
    const std::pair<std::function<void(VisionConfig&)>, const char*> cases[] = {
        {[](VisionConfig&) {}, ""},
        {[](VisionConfig& c) { c.deepstack_visual_indexes = {}; }, ""},
        {[](VisionConfig& c) { c.deepstack_visual_indexes = {23, 0}; }, ""},
        {[](VisionConfig& c) { c.deepstack_visual_indexes = {5, 24}; }, "deepstack index 24 is outside depth 24"},
        {[](VisionConfig& c) { c.deepstack_visual_indexes = {5, 11, 5}; }, "deepstack index 5 is listed twice"},
        {[](VisionConfig& c) { c.hidden_size = 1000; }, "hidden_size 1000 is not divisible by num_heads 16"},
        {[](VisionConfig& c) { c.hidden_size = 1056; }, "head size 66 must be a multiple of 4"},
        {[](VisionConfig& c) { c.hidden_size = 1152; }, ""},
        {[](VisionConfig& c) { c.depth = 0; c.deepstack_visual_indexes = {}; }, "depth must be positive, got 0"},
        {[](VisionConfig& c) { c.temporal_patch_size = 0; }, "temporal_patch_size must be positive, got 0"},
        {[](VisionConfig& c) { c.out_hidden_size = -3; }, "out_hidden_size must be positive, got -3"},
    };
    for (const auto& tc : cases) {
        VisionConfig c;
        tc.first(c);
        // Needed after changing hidden_size, or validation would see the default head_dim of 64.
        c.compute_derived();
        const std::string err = velkan_vision::validate_vision_config(c);
        SCOPED_TRACE(tc.second);
        // An empty expectation demands exact success; otherwise the expected text must appear
        // somewhere in the error.
        if (std::string(tc.second).empty()) {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_NE(err.find(tc.second), std::string::npos) << err;
        }
    }
}

// The arguments are positional, in the order the asserts read them back. head_dim is derived as
// 256/4 = 64 and the grid as 32 from 1024 positions. The deepstack indexes are not a parameter and
// keep their defaults.
TEST(VisionConfig, ConstructorArguments) {
    const VisionConfig c(8, 256, "gelu", 512, 4, 3, 14, 2, 2, 512, 1024, 0.01f);
    EXPECT_EQ(c.depth, 8);
    EXPECT_EQ(c.hidden_act, "gelu");
    EXPECT_EQ(c.head_dim, 64);
    EXPECT_EQ(c.patch_size, 14);
    EXPECT_EQ(c.num_grid_per_side, 32);
    EXPECT_EQ(c.deepstack_visual_indexes, (std::vector<int>{5, 11, 17}));
    // The copy keeps the constructed fields.
    const VisionConfig copy = c;
    EXPECT_EQ(copy.out_hidden_size, 512);
}
