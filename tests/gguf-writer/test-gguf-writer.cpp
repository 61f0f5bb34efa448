// Files written by the fixture writer read back through ggml's reader and through numpy.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gguf-writer.h"
#include "test-paths.h"

namespace {

using kavri_fixture::GgufWriter;

struct Written {
    std::string path;
    std::vector<float> dense;
    std::vector<float> random;
    std::vector<float> half;
};

Written write_sample(const std::string& dir) {
    Written w;
    w.path = dir + "/sample.gguf";
    GgufWriter g;
    g.set_u32("model.depth", 3);
    g.set_i32("model.offset", -5);
    g.set_f32("model.eps", 1e-6f);
    g.set_bool("model.tied", true);
    g.set_str("model.name", "tiny");
    g.set_arr_i32("model.indexes", {3, 1, 2});
    g.set_arr_f32("model.means", {0.5f, -0.25f});
    g.set_arr_str("model.labels", {"a", "bc"});
    w.dense = {1, 2, 3, 4, 5, 6};
    g.add_tensor("blocks.0.weight", {3, 2}, w.dense);
    w.random = g.add_random_tensor("blocks.0.bias", {5}, 0.1f, 7);
    w.half = {0.5f, -1.25f, 3.0f, 1024.0f};
    g.add_tensor("embed.weight", {2, 2}, w.half, GGML_TYPE_F16);
    int32_t ids[3] = {7, -1, 42};
    g.add_raw_tensor("positions", {3}, GGML_TYPE_I32, ids, sizeof ids);
    EXPECT_EQ(g.n_tensors(), 4u);
    g.write(w.path);
    return w;
}

TEST(GgufWriter, RoundTripThroughGgmlReader) {
    Written w = write_sample(kavri_test::temp_dir("gguf_ggml"));
    ggml_context* data_ctx = nullptr;
    gguf_init_params params = {false, &data_ctx};
    gguf_context* g = gguf_init_from_file(w.path.c_str(), params);
    ASSERT_NE(g, nullptr);

    struct KeyCase {
        const char* key;
        gguf_type type;
    };
    for (const KeyCase& k : {KeyCase{"model.depth", GGUF_TYPE_UINT32}, KeyCase{"model.offset", GGUF_TYPE_INT32},
                             KeyCase{"model.eps", GGUF_TYPE_FLOAT32}, KeyCase{"model.tied", GGUF_TYPE_BOOL},
                             KeyCase{"model.name", GGUF_TYPE_STRING}, KeyCase{"model.indexes", GGUF_TYPE_ARRAY}}) {
        const int64_t id = gguf_find_key(g, k.key);
        ASSERT_GE(id, 0) << k.key;
        EXPECT_EQ(gguf_get_kv_type(g, id), k.type) << k.key;
    }
    EXPECT_EQ(gguf_get_val_u32(g, gguf_find_key(g, "model.depth")), 3u);
    EXPECT_EQ(gguf_get_val_i32(g, gguf_find_key(g, "model.offset")), -5);
    EXPECT_FLOAT_EQ(gguf_get_val_f32(g, gguf_find_key(g, "model.eps")), 1e-6f);
    EXPECT_TRUE(gguf_get_val_bool(g, gguf_find_key(g, "model.tied")));
    EXPECT_STREQ(gguf_get_val_str(g, gguf_find_key(g, "model.name")), "tiny");
    const int64_t idx = gguf_find_key(g, "model.indexes");
    EXPECT_EQ(gguf_get_arr_type(g, idx), GGUF_TYPE_INT32);
    ASSERT_EQ(gguf_get_arr_n(g, idx), 3u);
    const auto* iv = static_cast<const int32_t*>(gguf_get_arr_data(g, idx));
    EXPECT_EQ(std::vector<int32_t>(iv, iv + 3), (std::vector<int32_t>{3, 1, 2}));
    EXPECT_STREQ(gguf_get_arr_str(g, gguf_find_key(g, "model.labels"), 1), "bc");

    ggml_tensor* dense = ggml_get_tensor(data_ctx, "blocks.0.weight");
    ASSERT_NE(dense, nullptr);
    EXPECT_EQ(dense->ne[0], 3);
    EXPECT_EQ(dense->ne[1], 2);
    EXPECT_EQ(std::vector<float>(static_cast<float*>(dense->data), static_cast<float*>(dense->data) + 6), w.dense);
    ggml_tensor* half = ggml_get_tensor(data_ctx, "embed.weight");
    ASSERT_EQ(half->type, GGML_TYPE_F16);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(ggml_fp16_to_fp32(static_cast<ggml_fp16_t*>(half->data)[i]), w.half[i]);
    }
    ggml_tensor* bias = ggml_get_tensor(data_ctx, "blocks.0.bias");
    for (int i = 0; i < 5; i++) {
        const float v = static_cast<float*>(bias->data)[i];
        EXPECT_EQ(v, w.random[i]);
        EXPECT_LE(std::abs(v), 0.1f);
    }
    gguf_free(g);
    ggml_free(data_ctx);
}

TEST(GgufWriter, RoundTripThroughNumpy) {
    Written w = write_sample(kavri_test::temp_dir("gguf_numpy"));
    std::string out;
    ASSERT_EQ(kavri_test::run_command(kavri_test::python() + " " READ_GGUF_PY " " + w.path, &out), 0) << out;
    const auto j = nlohmann::json::parse(out);
    EXPECT_EQ(j["version"], 3);
    EXPECT_EQ(j["keys"]["model.depth"]["type"], "u32");
    EXPECT_EQ(j["keys"]["model.depth"]["value"], 3);
    EXPECT_EQ(j["keys"]["model.offset"]["type"], "i32");
    EXPECT_EQ(j["keys"]["model.tied"]["type"], "bool");
    EXPECT_EQ(j["keys"]["model.name"]["value"], "tiny");
    EXPECT_EQ(j["keys"]["model.indexes"]["value"]["type"], "i32");
    EXPECT_EQ(j["keys"]["model.indexes"]["value"]["items"], nlohmann::json({3, 1, 2}));
    EXPECT_EQ(j["keys"]["model.labels"]["value"]["items"], nlohmann::json({"a", "bc"}));

    const auto& dense = j["tensors"]["blocks.0.weight"];
    EXPECT_EQ(dense["ne"], nlohmann::json({3, 2}));
    EXPECT_EQ(dense["values"].get<std::vector<float>>(), w.dense);
    EXPECT_EQ(j["tensors"]["embed.weight"]["type"], 1);
    EXPECT_EQ(j["tensors"]["embed.weight"]["values"].get<std::vector<float>>(), w.half);
    EXPECT_EQ(j["tensors"]["blocks.0.bias"]["values"].get<std::vector<float>>(), w.random);
    EXPECT_EQ(j["tensors"]["positions"]["values"].get<std::vector<float>>(), (std::vector<float>{7, -1, 42}));
}

TEST(GgufWriter, RejectsMismatchedValuesAndUnwritablePath) {
    GgufWriter g;
    EXPECT_THROW(g.add_tensor("x", {2, 2}, {1, 2, 3}), std::invalid_argument);
    EXPECT_THROW(g.add_tensor("x", {}, {}), std::invalid_argument);
    EXPECT_THROW(g.write("/nonexistent-dir/x.gguf"), std::runtime_error);
}

TEST(GgufWriter, SeededRandomIsReproducible) {
    EXPECT_EQ(kavri_fixture::random_values(16, 0.5f, 3), kavri_fixture::random_values(16, 0.5f, 3));
    EXPECT_NE(kavri_fixture::random_values(16, 0.5f, 3), kavri_fixture::random_values(16, 0.5f, 4));
}

// Every fault as the writer applies it, whichever add call feeds the tensor.
TEST(GgufWriter, AppliesTensorFaults) {
    struct Read {
        ggml_type type;
        std::vector<int64_t> ne;
        std::vector<uint8_t> bytes;
    };
    struct FaultCase {
        const char* name;
        kavri_fixture::TensorFaults faults;
        std::map<std::string, Read> want;  // every tensor of the file
    };
    auto f32 = [](std::vector<float> v) {
        std::vector<uint8_t> b(v.size() * sizeof(float));
        std::memcpy(b.data(), v.data(), b.size());
        return b;
    };
    auto i32 = [](std::vector<int32_t> v) {
        std::vector<uint8_t> b(v.size() * sizeof(int32_t));
        std::memcpy(b.data(), v.data(), b.size());
        return b;
    };
    auto f16 = [](std::vector<float> v) {
        std::vector<uint8_t> b(v.size() * sizeof(ggml_fp16_t));
        ggml_fp32_to_fp16_row(v.data(), reinterpret_cast<ggml_fp16_t*>(b.data()), static_cast<int64_t>(v.size()));
        return b;
    };
    const Read w = {GGML_TYPE_F32, {3, 2}, f32({1, 2, 3, 4, 5, 6})};
    const Read ids = {GGML_TYPE_I32, {2}, i32({7, 8})};
    kavri_fixture::TensorFaults omit, extra, wider, reshaped, raw_wider, to_i32, to_f16;
    omit.omit = "w";
    extra.extra = "unused";
    wider.wrong_shape = "w";
    reshaped.wrong_shape = "w";
    reshaped.shape = {2, 2};
    raw_wider.wrong_shape = "ids";
    to_i32.wrong_type = "w";
    to_f16.wrong_type = "w";
    to_f16.type = GGML_TYPE_F16;
    const FaultCase cases[] = {
        {"none", {}, {{"w", w}, {"ids", ids}}},
        {"omit", omit, {{"ids", ids}}},
        {"extra", extra, {{"unused", {GGML_TYPE_I32, {4}, i32({0, 1, 2, 3})}}, {"w", w}, {"ids", ids}}},
        {"one wider", wider, {{"w", {GGML_TYPE_F32, {4, 2}, f32({1, 2, 3, 4, 5, 6, 0, 0})}}, {"ids", ids}}},
        {"given shape", reshaped, {{"w", {GGML_TYPE_F32, {2, 2}, f32({1, 2, 3, 4})}}, {"ids", ids}}},
        {"raw wider", raw_wider, {{"w", w}, {"ids", {GGML_TYPE_I32, {3}, i32({0, 0, 0})}}}},
        {"i32", to_i32, {{"w", {GGML_TYPE_I32, {3, 2}, i32({0, 0, 0, 0, 0, 0})}}, {"ids", ids}}},
        {"f16", to_f16, {{"w", {GGML_TYPE_F16, {3, 2}, f16({1, 2, 3, 4, 5, 6})}}, {"ids", ids}}},
    };
    const std::string dir = kavri_test::temp_dir("gguf_faults");
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/faults.gguf";
        GgufWriter g(c.faults);
        EXPECT_EQ(g.add_tensor("w", {3, 2}, {1, 2, 3, 4, 5, 6}), c.want.count("w") == 1);
        const int32_t raw[] = {7, 8};
        EXPECT_TRUE(g.add_raw_tensor("ids", {2}, GGML_TYPE_I32, raw, sizeof raw));
        g.write(path);

        ggml_context* data_ctx = nullptr;
        gguf_context* file = gguf_init_from_file(path.c_str(), {false, &data_ctx});
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(gguf_get_n_tensors(file), static_cast<int64_t>(c.want.size()));
        for (const auto& [name, want] : c.want) {
            SCOPED_TRACE(name);
            ggml_tensor* t = ggml_get_tensor(data_ctx, name.c_str());
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->type, want.type);
            EXPECT_EQ(std::vector<int64_t>(t->ne, t->ne + ggml_n_dims(t)), want.ne);
            ASSERT_EQ(ggml_nbytes(t), want.bytes.size());
            EXPECT_EQ(std::memcmp(t->data, want.bytes.data(), want.bytes.size()), 0);
        }
        gguf_free(file);
        ggml_free(data_ctx);
    }
}

}  // namespace
