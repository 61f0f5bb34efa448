// The cross-encoder against the independent numpy reference on tiny random models, and
// the properties a batch must have: padding changes nothing, rows keep their order.
#include "rerank-test-util.h"

using namespace rerank_test;
using kavri_fixture::RerankFixtureConfig;

namespace {

// Rows of different lengths, so that every batch holds padding; a third token type, when
// the model has one, in the first row.
std::vector<Row> mixed_rows(const RerankFixtureConfig& config, size_t max_len) {
    const int32_t vocab = static_cast<int32_t>(config.vocab());
    std::vector<Row> rows = {random_row(max_len, 1, vocab), random_row(5, 2, vocab),
                             random_row(max_len - 3, 3, vocab), random_row(3, 4, vocab)};
    if (config.type_vocab_size > 2) {
        rows[0].types[max_len - 2] = 2;
    }
    return rows;
}

RerankFixtureConfig f32_config() { return {}; }

RerankFixtureConfig one_head_config() {
    RerankFixtureConfig c;
    c.num_layers = 1;
    c.num_heads = 1;
    c.hidden_size = 16;
    c.intermediate_size = 24;
    c.seed = 5;
    return c;
}

RerankFixtureConfig three_types_config() {
    RerankFixtureConfig c;
    c.num_layers = 3;
    c.num_heads = 8;
    c.type_vocab_size = 3;
    c.seed = 8;
    return c;
}

// Heads of 32 and rows past 64 tokens: attention then runs in tiles of 64 queries and 64
// keys, with a partial last tile and, for the short rows, tiles of keys wholly masked.
RerankFixtureConfig long_rows_config() {
    RerankFixtureConfig c;
    c.hidden_size = 64;
    c.num_heads = 2;
    c.intermediate_size = 96;
    c.max_positions = 80;
    c.seed = 11;
    return c;
}

RerankFixtureConfig f16_config() {
    RerankFixtureConfig c;
    c.matrix_type = GGML_TYPE_F16;
    c.seed = 21;
    return c;
}

RerankFixtureConfig q8_config() {
    RerankFixtureConfig c;
    c.matrix_type = GGML_TYPE_Q8_0;
    c.seed = 23;
    return c;
}

struct ModelCase {
    const char* name;
    RerankFixtureConfig (*make_config)();
    // F32 weights: only the order of float32 sums differs. F16 and Q8_0: the matrix
    // products also round the activations to the weights' type.
    double tolerance;
};

void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

class RerankModel : public ::testing::TestWithParam<ModelCase> {};

}  // namespace

TEST_P(RerankModel, MatchesReference) {
    const ModelCase& tc = GetParam();
    const RerankFixtureConfig config = tc.make_config();
    const std::string dir = kavri_test::temp_dir(std::string("rerank_model_") + tc.name);
    kavri_fixture::write_rerank_fixture(dir + "/model.gguf", config);
    auto pipeline = pipeline_without_tokenizer();
    ASSERT_TRUE(pipeline->load_model(dir + "/model.gguf"));

    const Batch batch = make_batch(mixed_rows(config, config.max_positions));
    const Reference ref = run_reference(dir + "/model.gguf", batch, dir);
    ASSERT_EQ(ref.logits.size(), 4u);

    const xt::xarray<float> logits = pipeline->logits(batch.ids, batch.types, batch.mask);
    const xt::xarray<float> scores = pipeline->score(batch.ids, batch.types, batch.mask);
    ASSERT_EQ(scores.shape(), std::vector<size_t>{4});
    EXPECT_LT(max_abs_diff(logits, ref.logits), tc.tolerance) << "logits " << logits << " reference " << ref.logits;
    EXPECT_LT(max_abs_diff(scores, ref.scores), tc.tolerance) << "scores " << scores << " reference " << ref.scores;
}

INSTANTIATE_TEST_SUITE_P(Rerank, RerankModel,
                         ::testing::Values(ModelCase{"f32", f32_config, 1e-4},
                                           ModelCase{"one_head_one_layer", one_head_config, 1e-4},
                                           ModelCase{"eight_heads_three_types", three_types_config, 1e-4},
                                           ModelCase{"long_rows_wide_heads", long_rows_config, 1e-4},
                                           ModelCase{"f16_matrices", f16_config, 1e-2},
                                           ModelCase{"q8_0_matrices", q8_config, 5e-2}),
                         [](const ::testing::TestParamInfo<ModelCase>& info) { return info.param.name; });

// The f32 fixture makes every piece count: leaving out the padding mask, any bias (the
// key bias aside: softmax ignores a score shift shared by a whole row) or any LayerNorm
// moves some reference score by more than 100 times the tolerance above, so a library
// that dropped one could not pass MatchesReference.
TEST(RerankFixture, EveryPartMovesTheScores) {
    const RerankFixtureConfig config = f32_config();
    const std::string dir = kavri_test::temp_dir("rerank_ablation");
    kavri_fixture::write_rerank_fixture(dir + "/model.gguf", config);
    const Batch batch = make_batch(mixed_rows(config, config.max_positions));
    std::vector<std::string> parts = {"mask", "bias:embeddings.LayerNorm.bias", "norm:embeddings.LayerNorm",
                                      "bias:pooler.dense.bias", "bias:classifier.bias"};
    for (int layer = 0; layer < 2; layer++) {
        const std::string p = "encoder.layer." + std::to_string(layer) + ".";
        for (const char* bias :
             {"attention.self.query", "attention.self.value", "attention.output.dense", "attention.output.LayerNorm",
              "intermediate.dense", "output.dense", "output.LayerNorm"}) {
            parts.push_back("bias:" + p + bias + ".bias");
        }
        parts.push_back("norm:" + p + "attention.output.LayerNorm");
        parts.push_back("norm:" + p + "output.LayerNorm");
    }
    std::string args;
    for (const auto& part : parts) {
        args += " " + part;
    }
    const Reference ref = run_reference(dir + "/model.gguf", batch, dir);
    ASSERT_TRUE(call_reference("ablate", dir + "/model.gguf", batch, dir, args));
    const xt::xarray<double> ablated = xt::load_npy<double>(dir + "/ablated.npy");
    ASSERT_EQ(ablated.shape(), (std::vector<size_t>{parts.size(), 4}));
    for (size_t k = 0; k < parts.size(); k++) {
        double moved = 0.0;
        for (size_t r = 0; r < 4; r++) {
            moved = std::max(moved, std::fabs(ablated(k, r) - ref.scores(r)));
        }
        EXPECT_GT(moved, 100 * 1e-4) << parts[k];
    }
}

// A row's score does not depend on its neighbours, on how much padding the batch adds, or
// on where in the batch it sits.
TEST(RerankBatch, RowsAreIndependentOfTheBatch) {
    const RerankFixtureConfig config = f32_config();
    const std::string dir = kavri_test::temp_dir("rerank_batch");
    kavri_fixture::write_rerank_fixture(dir + "/model.gguf", config);
    auto pipeline = pipeline_without_tokenizer();
    ASSERT_TRUE(pipeline->load_model(dir + "/model.gguf"));
    const std::vector<Row> rows = mixed_rows(config, config.max_positions - 4);

    std::vector<float> alone;
    for (const Row& row : rows) {
        const Batch one = make_batch({row});
        const xt::xarray<float> s = pipeline->logits(one.ids, one.types, one.mask);
        ASSERT_EQ(s.size(), 1u);
        alone.push_back(s(0));
    }
    const Batch tight = make_batch(rows);
    const Batch padded = make_batch(rows, config.max_positions);
    const Batch reversed = make_batch({rows.rbegin(), rows.rend()});
    const xt::xarray<float> a = pipeline->logits(tight.ids, tight.types, tight.mask);
    const xt::xarray<float> b = pipeline->logits(padded.ids, padded.types, padded.mask);
    const xt::xarray<float> c = pipeline->logits(reversed.ids, reversed.types, reversed.mask);
    ASSERT_EQ(a.size(), rows.size());
    ASSERT_EQ(b.size(), rows.size());
    ASSERT_EQ(c.size(), rows.size());
    for (size_t r = 0; r < rows.size(); r++) {
        SCOPED_TRACE("row " + std::to_string(r));
        EXPECT_NEAR(a(r), alone[r], 1e-5);
        EXPECT_NEAR(b(r), alone[r], 1e-5);
        EXPECT_NEAR(c(rows.size() - 1 - r), alone[r], 1e-5);
    }
    // The rows differ from each other, so an order mix-up could not go unseen.
    EXPECT_GT(std::fabs(alone[0] - alone[1]), 1e-2);
    EXPECT_GT(std::fabs(alone[2] - alone[3]), 1e-2);
}

// Calls build their graphs afresh: a smaller batch after a larger one, and a second
// model loaded into the same pipeline, give what a fresh pipeline gives.
TEST(RerankBatch, RepeatedCallsAndReload) {
    const std::string dir = kavri_test::temp_dir("rerank_reload");
    RerankFixtureConfig other = three_types_config();
    kavri_fixture::write_rerank_fixture(dir + "/a.gguf", f32_config());
    kavri_fixture::write_rerank_fixture(dir + "/b.gguf", other);
    const int32_t vocab = static_cast<int32_t>(f32_config().vocab());
    const Batch big = make_batch(mixed_rows(f32_config(), 24));
    const Batch small = make_batch({random_row(6, 9, vocab)});

    auto fresh_a = pipeline_without_tokenizer();
    auto fresh_b = pipeline_without_tokenizer();
    ASSERT_TRUE(fresh_a->load_model(dir + "/a.gguf"));
    ASSERT_TRUE(fresh_b->load_model(dir + "/b.gguf"));
    const xt::xarray<float> small_a = fresh_a->score(small.ids, small.types, small.mask);
    const xt::xarray<float> small_b = fresh_b->score(small.ids, small.types, small.mask);

    auto p = pipeline_without_tokenizer();
    ASSERT_TRUE(p->load_model(dir + "/a.gguf"));
    p->score(big.ids, big.types, big.mask);
    EXPECT_EQ(p->score(small.ids, small.types, small.mask), small_a);
    ASSERT_TRUE(p->load_model(dir + "/b.gguf"));
    EXPECT_EQ(p->config().num_layers, 3);
    EXPECT_EQ(p->score(small.ids, small.types, small.mask), small_b);
    EXPECT_GT(std::fabs(small_a(0) - small_b(0)), 1e-3);
}

// Rows are scored in batches of a bounded number of padded tokens: whatever the budget, the
// scores are those of one batch, in row order, and the compute buffers stay the size one
// full batch needs however many rows come.
TEST(RerankBatch, BoundedBatchesMatchOneBatch) {
    const RerankFixtureConfig config = f32_config();
    const std::string dir = kavri_test::temp_dir("rerank_bounded_batches");
    kavri_fixture::write_rerank_fixture(dir + "/model.gguf", config);
    const int32_t vocab = static_cast<int32_t>(config.vocab());
    // Lengths 3 to 24 in a scrambled order, so that batches cut rows of every length.
    std::vector<Row> rows;
    for (uint32_t r = 0; r < 37; r++) {
        rows.push_back(random_row(3 + (r * 7) % 22, 100 + r, vocab));
    }
    const Batch batch = make_batch(rows, config.max_positions);

    auto one_batch = pipeline_without_tokenizer();
    ASSERT_TRUE(one_batch->load_model(dir + "/model.gguf"));
    one_batch->set_batch_tokens(int64_t(1) << 40);
    const xt::xarray<float> want = one_batch->score(batch.ids, batch.types, batch.mask);
    ASSERT_EQ(want.size(), rows.size());

    // 1: a row a batch; 24: one full row or several short ones; 100: a few of each.
    for (int64_t budget : {1, 24, 30, 100}) {
        SCOPED_TRACE("budget " + std::to_string(budget));
        auto p = pipeline_without_tokenizer();
        ASSERT_TRUE(p->load_model(dir + "/model.gguf"));
        p->set_batch_tokens(budget);
        const xt::xarray<float> got = p->score(batch.ids, batch.types, batch.mask);
        ASSERT_EQ(got.size(), want.size());
        for (size_t r = 0; r < rows.size(); r++) {
            EXPECT_NEAR(got(r), want(r), 1e-6) << "row " << r;
        }
    }

    // 4 rows of 24 tokens a batch: 8 rows and 400 rows need the same buffers.
    auto bounded = pipeline_without_tokenizer();
    ASSERT_TRUE(bounded->load_model(dir + "/model.gguf"));
    bounded->set_batch_tokens(4 * 24);
    const std::vector<Row> full(8, random_row(24, 7, vocab));
    const Batch few = make_batch(full);
    bounded->score(few.ids, few.types, few.mask);
    const size_t few_bytes = bounded->compute_buffer_size();
    EXPECT_GT(few_bytes, 0u);
    const Batch many = make_batch(std::vector<Row>(400, full[0]));
    const xt::xarray<float> s = bounded->score(many.ids, many.types, many.mask);
    EXPECT_EQ(bounded->compute_buffer_size(), few_bytes);
    EXPECT_EQ(s(399), s(0));
}
