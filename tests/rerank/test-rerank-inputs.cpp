// Arrays score must refuse, and the calls that need a model. A refused call throws and
// leaves the pipeline as it was.
#include <functional>

#include "rerank-test-util.h"

using namespace rerank_test;

namespace {

// name serves as the test's suffix, its temp dir and its printed form; spoil turns a good batch
// into one score must refuse.
struct BadInput {
    const char* name;
    std::function<void(Batch&)> spoil;
};

// gtest prints a parameter through PrintTo, so failures show the case name instead of raw bytes.
void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

// Parameterized over BadInput; each case writes its own fixture in its own temp dir.
class RerankBadInput : public ::testing::TestWithParam<BadInput> {};

// Two rows of 6 tokens, the second with two of padding; the model has 24 positions, a
// vocabulary of 54 tokens and 2 token types.
Batch good_batch() { return make_batch({random_row(6, 1, 54), random_row(4, 2, 54)}); }

// Copies the overlapping top-left corner of a into zeros of the new shape: a smaller shape cuts, a
// larger one pads with 0.
template <typename T>
xt::xarray<T> resized(const xt::xarray<T>& a, std::vector<size_t> shape) {
    xt::xarray<T> b = xt::zeros<T>(shape);
    for (size_t r = 0; r < std::min(a.shape()[0], shape[0]); r++) {
        for (size_t i = 0; i < std::min(a.shape()[1], shape[1]); i++) {
            b(r, i) = a(r, i);
        }
    }
    return b;
}

}  // namespace

TEST_P(RerankBadInput, ThrowsInvalidArgument) {
    const std::string dir = kavri_test::temp_dir(std::string("rerank_bad_input_") + GetParam().name);
    kavri_fixture::write_rerank_fixture(dir + "/model.gguf");
    auto pipeline = pipeline_without_tokenizer();
    ASSERT_TRUE(pipeline->load_model(dir + "/model.gguf"));
    const Batch good = good_batch();
    // Scored before the bad call, so the last check can show that both refusals left the pipeline
    // unchanged.
    const xt::xarray<float> expected = pipeline->score(good.ids, good.types, good.mask);

    // good_batch uses fixed seeds, so bad starts as an exact copy of good.
    Batch bad = good_batch();
    GetParam().spoil(bad);
    EXPECT_THROW(pipeline->score(bad.ids, bad.types, bad.mask), std::invalid_argument);
    // logits checks its input as score does.
    EXPECT_THROW(pipeline->logits(bad.ids, bad.types, bad.mask), std::invalid_argument);
    EXPECT_EQ(pipeline->score(good.ids, good.types, good.mask), expected);
}

// The cases cover shape (rank, mismatched sizes, a width over 24, rows without columns), ranges
// (id 54 and -1, even in padding where the mask is 0; type 2 and -1) and the mask (0.5 and NaN
// refused, and no row may be wholly padding).
INSTANTIATE_TEST_SUITE_P(
    Rerank, RerankBadInput,
    ::testing::Values(BadInput{"ids_one_dimensional", [](Batch& b) { b.ids = xt::zeros<int32_t>({6}); }},
                      BadInput{"all_three_dimensional",
                               [](Batch& b) {
                                   b.ids = xt::zeros<int32_t>({2, 6, 1});
                                   b.types = xt::zeros<int32_t>({2, 6, 1});
                                   b.mask = xt::ones<float>({2, 6, 1});
                               }},
                      BadInput{"types_shorter",
                               [](Batch& b) {
                                   b.types = resized(b.types, {2, 5});
                               }},
                      BadInput{"mask_one_row",
                               [](Batch& b) {
                                   b.mask = resized(b.mask, {1, 6});
                               }},
                      BadInput{"id_past_vocabulary", [](Batch& b) { b.ids(1, 2) = 54; }},
                      BadInput{"negative_id", [](Batch& b) { b.ids(0, 0) = -1; }},
                      BadInput{"id_in_padding_past_vocabulary", [](Batch& b) { b.ids(1, 5) = 1000; }},
                      BadInput{"type_past_types", [](Batch& b) { b.types(0, 3) = 2; }},
                      BadInput{"negative_type", [](Batch& b) { b.types(1, 1) = -1; }},
                      BadInput{"longer_than_positions",
                               [](Batch& b) {
                                   b.ids = resized(b.ids, {2, 25});
                                   b.types = resized(b.types, {2, 25});
                                   b.mask = resized(b.mask, {2, 25});
                               }},
                      BadInput{"rows_without_columns",
                               [](Batch& b) {
                                   b.ids = xt::zeros<int32_t>({2, 0});
                                   b.types = xt::zeros<int32_t>({2, 0});
                                   b.mask = xt::zeros<float>({2, 0});
                               }},
                      BadInput{"mask_half", [](Batch& b) { b.mask(0, 2) = 0.5f; }},
                      BadInput{"mask_nan", [](Batch& b) { b.mask(1, 0) = NAN; }},
                      BadInput{"row_all_padding", [](Batch& b) { xt::view(b.mask, 1, xt::all()) = 0.0f; }}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return info.param.name; });

// Zero rows are accepted at width 0 or 5 and give an empty 1-D result, unlike the refused {2, 0}
// batch of rows without columns.
TEST(RerankInputs, NoDocumentsGiveNoScores) {
    const std::string dir = kavri_test::temp_dir("rerank_no_documents");
    kavri_fixture::write_rerank_fixture(dir + "/model.gguf");
    auto pipeline = pipeline_without_tokenizer();
    ASSERT_TRUE(pipeline->load_model(dir + "/model.gguf"));
    for (size_t len : {0, 5}) {
        const xt::xarray<float> s =
            pipeline->score(xt::zeros<int32_t>({size_t(0), len}), xt::zeros<int32_t>({size_t(0), len}),
                            xt::zeros<float>({size_t(0), len}));
        EXPECT_EQ(s.shape(), std::vector<size_t>{0});
    }
}

// Without load_model every call throws runtime_error, a different type from the invalid_argument
// of bad input, even when the input is good.
TEST(RerankInputs, CallsWithoutAModelThrowRuntimeError) {
    auto pipeline = pipeline_without_tokenizer();
    const Batch b = good_batch();
    EXPECT_THROW(pipeline->score(b.ids, b.types, b.mask), std::runtime_error);
    EXPECT_THROW(pipeline->encode("query", {"document"}, 1), std::runtime_error);
    EXPECT_THROW(pipeline->config(), std::runtime_error);
}

// A logit that is not a finite number gives no score: the sigmoid would turn NaN into a
// score and an infinity into a plain 0 or 1.
TEST(RerankInputs, NonFiniteLogitsFailTheScore) {
    struct Case {
        const char* name;
        const char* tensor;
        float value;
        const char* logit;
    };
    // Each fault fills a whole classifier tensor with the value; the test expects both rows'
    // logits to be non-finite and the error to name document 0, the first.
    const Case cases[] = {
        {"nan_classifier", "classifier.weight", NAN, "nan"},
        {"infinite_bias", "classifier.bias", INFINITY, "inf"},
        {"negative_infinite_bias", "classifier.bias", -INFINITY, "-inf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory per case, as each case writes its own faulted model.gguf.
        const std::string dir = kavri_test::temp_dir(std::string("rerank_non_finite_") + c.name);
        kavri_fixture::RerankFixtureFaults faults;
        faults.fill_tensor = c.tensor;
        faults.fill_value = c.value;
        // {} keeps the default fixture config; only the faults change.
        kavri_fixture::write_rerank_fixture(dir + "/model.gguf", {}, faults);
        auto pipeline = pipeline_without_tokenizer();
        ASSERT_TRUE(pipeline->load_model(dir + "/model.gguf"));
        const Batch b = good_batch();
        try {
            pipeline->score(b.ids, b.types, b.mask);
            ADD_FAILURE() << "scored";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("document 0 has a logit of ") + c.logit),
                      std::string::npos)
                << e.what();
        }
        // The raw logits stay readable.
        EXPECT_FALSE(std::isfinite(pipeline->logits(b.ids, b.types, b.mask)(1)));
    }
}
