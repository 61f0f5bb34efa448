// Files the loader must refuse: each is a valid fixture broken in one way. A refused file
// gives false and a message naming the problem, never aborts, and leaves the model that was
// loaded before in place.
#include <fstream>

#include "rerank-test-util.h"

using namespace rerank_test;
using kavri_fixture::RerankFixtureConfig;
using kavri_fixture::RerankFixtureFaults;

namespace {

// One parameter of the suite. name becomes the test name and the temp-dir suffix, faults go to the
// fixture writer, and message must appear somewhere in the captured stderr.
struct BrokenCase {
    const char* name;
    RerankFixtureFaults faults;
    const char* message;  // part of what the loader writes
};

// Lets gtest print the case name in failure output and test listings instead of the struct's raw
// bytes.
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

// Each helper sets one field of a default fault set, so every case breaks the fixture in exactly
// one way.
RerankFixtureFaults omit_key(const char* key) {
    RerankFixtureFaults f;
    f.omit_key = key;
    return f;
}
RerankFixtureFaults i32_key(const char* key) {
    RerankFixtureFaults f;
    f.i32_key = key;
    return f;
}
RerankFixtureFaults override_key(const char* key, uint32_t value) {
    RerankFixtureFaults f;
    f.key_overrides[key] = value;
    return f;
}
RerankFixtureFaults omit_tensor(const char* name) {
    RerankFixtureFaults f;
    f.tensors.omit = name;
    return f;
}
RerankFixtureFaults wrong_shape(const char* name) {
    RerankFixtureFaults f;
    f.tensors.wrong_shape = name;
    return f;
}
RerankFixtureFaults f16_tensor(const char* name) {
    RerankFixtureFaults f;
    f.tensors.wrong_type = name;
    f.tensors.type = GGML_TYPE_F16;
    return f;
}
// Stored as I32, a type the common check refuses too; the reranker's own check names the layer.
RerankFixtureFaults i32_tensor(const char* name) {
    RerankFixtureFaults f;
    f.tensors.wrong_type = name;
    f.tensors.type = GGML_TYPE_I32;
    return f;
}
RerankFixtureFaults truncated(uint64_t bytes) {
    RerankFixtureFaults f;
    f.truncate_bytes = bytes;
    return f;
}
// The word table declared with 2^31 - 1 rows (256 GiB), the vocabulary key to match.
RerankFixtureFaults huge_table() {
    // Overriding the vocabulary key to match the declared rows keeps header and shape in
    // agreement. The refusal the case expects ("lies beyond") then has to come from the check on
    // where tensor data lies in the file.
    RerankFixtureFaults f = override_key("rerank.vocab_size", 0x7fffffff);
    f.huge_tensor = "embeddings.word_embeddings.weight";
    f.huge_rows = 0x7fffffff;
    return f;
}

class RerankBrokenFile : public ::testing::TestWithParam<BrokenCase> {};

// Two rows of lengths 7 and 4, so the probe batch always holds padding.
Batch probe_batch() { return make_batch({random_row(7, 3, 50), random_row(4, 4, 50)}); }

}  // namespace

// Loads a good model and takes a baseline. It then tries the broken file on the same pipeline, and
// finally on a fresh one that has never held a model.
TEST_P(RerankBrokenFile, IsRefusedAndKeepsThePreviousModel) {
    const BrokenCase& tc = GetParam();
    // A directory per case name keeps the cases' files apart.
    const std::string dir = kavri_test::temp_dir(std::string("rerank_broken_") + tc.name);
    kavri_fixture::write_rerank_fixture(dir + "/good.gguf");
    // Both files use the default config, so the only difference between them is tc.faults.
    kavri_fixture::write_rerank_fixture(dir + "/broken.gguf", {}, tc.faults);

    auto pipeline = pipeline_without_tokenizer();
    ASSERT_TRUE(pipeline->load_model(dir + "/good.gguf"));
    const Batch batch = probe_batch();
    const xt::xarray<float> before = pipeline->score(batch.ids, batch.types, batch.mask);

    ::testing::internal::CaptureStderr();
    const bool loaded = pipeline->load_model(dir + "/broken.gguf");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(loaded);
    EXPECT_NE(err.find(tc.message), std::string::npos) << err;
    EXPECT_NE(err.find("broken.gguf"), std::string::npos) << err;
    // Exact equality: the earlier model must still answer bit for bit, not merely approximately.
    EXPECT_EQ(pipeline->score(batch.ids, batch.types, batch.mask), before);

    // With no earlier model to fall back on, a refused load leaves the pipeline unable to score,
    // and score throws.
    auto fresh = pipeline_without_tokenizer();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(fresh->load_model(dir + "/broken.gguf"));
    ::testing::internal::GetCapturedStderr();
    EXPECT_THROW(fresh->score(batch.ids, batch.types, batch.mask), std::runtime_error);
}

// The default fixture has hidden size 32 and two layers. So 5 heads do not divide 32, 0x80000000
// is one past the largest int32, and the file's 41 tensors fall short of what 3 layers need. The
// last argument names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Rerank, RerankBrokenFile,
    ::testing::Values(
        BrokenCase{"no_head_count", omit_key("rerank.num_heads"), "rerank.num_heads is missing"},
        BrokenCase{"no_eps", omit_key("rerank.layer_norm_eps"), "rerank.layer_norm_eps is missing"},
        BrokenCase{"hidden_as_i32", i32_key("rerank.hidden_size"), "rerank.hidden_size has type i32"},
        BrokenCase{"eps_as_i32", i32_key("rerank.layer_norm_eps"), "rerank.layer_norm_eps has type i32"},
        BrokenCase{"zero_heads", override_key("rerank.num_heads", 0), "rerank.num_heads must be positive"},
        BrokenCase{"heads_not_dividing", override_key("rerank.num_heads", 5), "not divisible by 5 heads"},
        BrokenCase{"vocab_above_int", override_key("rerank.vocab_size", 0x80000000u), "out of range"},
        BrokenCase{"billion_layers", override_key("rerank.num_layers", 1u << 30), "too few for"},
        BrokenCase{"one_layer_too_many", override_key("rerank.num_layers", 3),
                   "holds 41 tensors, too few for 3 layers"},
        BrokenCase{"missing_tensor", omit_tensor("encoder.layer.1.output.dense.bias"),
                   "tensor encoder.layer.1.output.dense.bias is missing"},
        BrokenCase{"missing_classifier", omit_tensor("classifier.weight"), "tensor classifier.weight is missing"},
        BrokenCase{"wrong_shape", wrong_shape("encoder.layer.0.attention.self.key.weight"),
                   "has shape [33, 32], expected [32, 32]"},
        BrokenCase{"positions_disagree", override_key("rerank.max_positions", 32),
                   "tensor embeddings.position_embeddings.weight has shape [32, 24], expected [32, 32]"},
        BrokenCase{"f16_norm", f16_tensor("encoder.layer.0.output.LayerNorm.weight"), "has type f16, expected f32"},
        BrokenCase{"i32_classifier", i32_tensor("classifier.weight"),
                   "tensor classifier.weight has type i32, which CPU cannot use for this layer"},
        BrokenCase{"i32_type_table", i32_tensor("embeddings.token_type_embeddings.weight"),
                   "tensor embeddings.token_type_embeddings.weight has type i32, which CPU cannot use for this layer"},
        BrokenCase{"truncated_data", truncated(100), "lies beyond"},
        BrokenCase{"huge_table", huge_table(), "lies beyond"}),
    [](const ::testing::TestParamInfo<BrokenCase>& info) { return info.param.name; });

// Tensors the network does not use (checkpoints carry some) are left alone.
TEST(RerankLoad, ExtraTensorsAreIgnored) {
    const std::string dir = kavri_test::temp_dir("rerank_extra_tensor");
    RerankFixtureFaults extra;
    // This name is written as a tensor the network never reads.
    extra.tensors.extra = "embeddings.position_ids";
    kavri_fixture::write_rerank_fixture(dir + "/plain.gguf");
    kavri_fixture::write_rerank_fixture(dir + "/extra.gguf", {}, extra);
    auto plain = pipeline_without_tokenizer();
    auto with_extra = pipeline_without_tokenizer();
    ASSERT_TRUE(plain->load_model(dir + "/plain.gguf"));
    ASSERT_TRUE(with_extra->load_model(dir + "/extra.gguf"));
    const Batch batch = probe_batch();
    // Exact equality: the extra tensor must not change any score.
    EXPECT_EQ(with_extra->score(batch.ids, batch.types, batch.mask), plain->score(batch.ids, batch.types, batch.mask));
}

// Files that are not GGUF at all.
TEST(RerankBrokenFile, NotAModelFile) {
    const std::string dir = kavri_test::temp_dir("rerank_not_gguf");
    {
        // Each stream is a temporary, closed at the end of its statement, so both files exist
        // before loading. The empty file is created by construction alone.
        std::ofstream(dir + "/text.gguf") << "this is not a model";
        std::ofstream(dir + "/empty.gguf");
    }
    auto pipeline = pipeline_without_tokenizer();
    // Covers text, an empty file, a path that does not exist, and the directory path itself (empty
    // name). Each must report "cannot load".
    for (const std::string name : {"text.gguf", "empty.gguf", "absent.gguf", ""}) {
        SCOPED_TRACE(name);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(pipeline->load_model(dir + "/" + name));
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("cannot load"), std::string::npos) << err;
    }
    const Batch batch = probe_batch();
    // No load ever succeeded, so the pipeline has no model and scoring throws.
    EXPECT_THROW(pipeline->score(batch.ids, batch.types, batch.mask), std::runtime_error);
}

// Cut anywhere, in the header or in the data, a file is refused without an abort.
TEST(RerankBrokenFile, CutAnywhere) {
    const std::string dir = kavri_test::temp_dir("rerank_cut");
    kavri_fixture::write_rerank_fixture(dir + "/good.gguf");
    std::string bytes;
    {
        std::ifstream in(dir + "/good.gguf", std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    auto pipeline = pipeline_without_tokenizer();
    const size_t size = bytes.size();
    // Steps of 7 through the first 4096 bytes, where the header lies, then steps of 997. For
    // example: 0, 7, …, 4095, 4102, 5099, and so on. Cut 0 gives an empty file; the full size is
    // never reached, so every file written is short.
    for (size_t cut = 0; cut < size; cut += cut < 4096 ? 7 : 997) {
        // trunc replaces the previous cut; write copies the first cut bytes.
        std::ofstream(dir + "/cut.gguf", std::ios::binary | std::ios::trunc).write(bytes.data(), cut);
        ::testing::internal::CaptureStderr();
        const bool loaded = pipeline->load_model(dir + "/cut.gguf");
        ::testing::internal::GetCapturedStderr();
        // Stops at the first cut that loads, reporting its offset.
        ASSERT_FALSE(loaded) << "cut at " << cut << " of " << size;
    }
    // After many refusals the pipeline still loads the whole file.
    EXPECT_TRUE(pipeline->load_model(dir + "/good.gguf"));
}
