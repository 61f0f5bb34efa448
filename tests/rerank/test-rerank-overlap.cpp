// The hand-set overlap model: its logit is about the number of document tokens that also
// occur in the query, so documents rank by the words they share with it.
#include <sstream>

#include "rerank-test-util.h"

using namespace rerank_test;

namespace {

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

struct OverlapCase {
    const char* document;
    int shared;
};

}  // namespace

TEST(RerankOverlap, LogitCountsSharedWords) {
    const std::string dir = kavri_test::temp_dir("rerank_overlap");
    kavri_fixture::write_overlap_model(dir + "/overlap.gguf");
    auto pipeline = pipeline_without_tokenizer();
    ASSERT_TRUE(pipeline->load_model(dir + "/overlap.gguf"));

    const std::vector<std::string> query = words("where is the quick brown fox ?");
    // Out of order on purpose; punctuation and special tokens never count.
    const std::vector<OverlapCase> cases = {
        {"the quick brown fox sat", 4},
        {"a lazy dog sat on a mat", 0},
        {"the dog", 1},
        {"fox , fox ?", 2},
        {"the brown dog", 2},
        {"quick red fish swim", 1},
        {"the quick brown dog", 3},
        {"", 0},
    };
    std::vector<Row> rows;
    for (const auto& c : cases) {
        rows.push_back(pair_row(query, words(c.document)));
    }
    const Batch batch = make_batch(rows);
    const xt::xarray<float> logits = pipeline->logits(batch.ids, batch.types, batch.mask);
    const xt::xarray<float> scores = pipeline->score(batch.ids, batch.types, batch.mask);
    ASSERT_EQ(logits.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        EXPECT_NEAR(logits(i), cases[i].shared, 0.15) << '"' << cases[i].document << '"';
        for (size_t j = 0; j < cases.size(); j++) {
            if (cases[i].shared > cases[j].shared) {
                EXPECT_GT(scores(i), scores(j)) << '"' << cases[i].document << "\" over \"" << cases[j].document << '"';
            }
        }
    }

    // The numbers are not an accident of ggml: the reference computes them too.
    const Reference ref = run_reference(dir + "/overlap.gguf", batch, dir);
    EXPECT_LT(max_abs_diff(logits, ref.logits), 1e-3);
}

// Long documents: the count holds up to the last position, and a shared word at the end
// counts as one at the start does.
TEST(RerankOverlap, LongDocuments) {
    const std::string dir = kavri_test::temp_dir("rerank_overlap_long");
    kavri_fixture::write_overlap_model(dir + "/overlap.gguf");
    auto pipeline = pipeline_without_tokenizer();
    ASSERT_TRUE(pipeline->load_model(dir + "/overlap.gguf"));

    const std::vector<std::string> query = words("green tree");
    const size_t room = kavri_fixture::kOverlapMaxPositions - query.size() - 3;
    std::vector<std::string> filler(room, "water");
    std::vector<std::string> first = filler, last = filler, both = filler;
    first[0] = "tree";
    last[room - 1] = "tree";
    both[0] = "green";
    both[room - 1] = "tree";
    const Batch batch =
        make_batch({pair_row(query, filler), pair_row(query, first), pair_row(query, last), pair_row(query, both)});
    ASSERT_EQ(batch.ids.shape()[1], kavri_fixture::kOverlapMaxPositions);
    const xt::xarray<float> logits = pipeline->logits(batch.ids, batch.types, batch.mask);
    EXPECT_NEAR(logits(0), 0.0, 0.15);
    EXPECT_NEAR(logits(1), 1.0, 0.15);
    EXPECT_NEAR(logits(2), 1.0, 0.15);
    EXPECT_NEAR(logits(3), 2.0, 0.15);
}
