// Shared helpers of the reranker tests: batches, the numpy reference and fixtures.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>
#include <xtensor/xarray.hpp>
#include <xtensor/xio.hpp>
#include <xtensor/xnpy.hpp>
#include <xtensor/xview.hpp>

#include "rerank-fixture.h"
#include "rerank-pipeline.h"
#include "test-paths.h"

namespace rerank_test {

// One row: its tokens and their types; rows are padded with id 0, type 0, mask 0.
struct Row {
    std::vector<int32_t> ids;
    std::vector<int32_t> types;
};

// Three arrays of one {rows, columns} shape; mask is 1.0 over each row's own tokens and 0.0 over
// the padding after them.
struct Batch {
    xt::xarray<int32_t> ids;
    xt::xarray<int32_t> types;
    xt::xarray<float> mask;
};

// The width is the longest row, or len when that is larger, so len can only add padding columns:
// rows of 6 and 4 tokens with len 0 give {2, 6}, the second row zero from column 4 on. With no
// rows the shape is {0, 0} whatever len is.
inline Batch make_batch(const std::vector<Row>& rows, size_t len = 0) {
    for (const Row& r : rows) {
        len = std::max(len, r.ids.size());
    }
    const std::vector<size_t> shape = {rows.size(), rows.empty() ? 0 : len};
    Batch b{xt::zeros<int32_t>(shape), xt::zeros<int32_t>(shape), xt::zeros<float>(shape)};
    for (size_t r = 0; r < rows.size(); r++) {
        for (size_t i = 0; i < rows[r].ids.size(); i++) {
            b.ids(r, i) = rows[r].ids[i];
            b.types(r, i) = rows[r].types[i];
            b.mask(r, i) = 1.0f;
        }
    }
    return b;
}

// [CLS] query [SEP] document [SEP] with types 0 then 1, from fixture-vocabulary tokens.
inline Row pair_row(const std::vector<std::string>& query, const std::vector<std::string>& doc) {
    Row r;
    // A token missing from the fixture vocabulary fails the test, but its negative id is still
    // pushed, so the row keeps its length.
    auto add = [&](const std::string& token, int32_t type) {
        const int32_t id = kavri_fixture::rerank_fixture_token(token);
        EXPECT_GE(id, 0) << token;
        r.ids.push_back(id);
        r.types.push_back(type);
    };
    add("[CLS]", 0);
    for (const auto& t : query) add(t, 0);
    add("[SEP]", 0);
    for (const auto& t : doc) add(t, 1);
    add("[SEP]", 1);
    return r;
}

// A row of `n` tokens: [CLS], ids drawn from the word range, [SEP] splitting the types.
inline Row random_row(size_t n, uint32_t seed, int32_t vocab) {
    std::vector<float> u = kavri_fixture::random_values(n, 1.0f, seed);
    Row r;
    const size_t split = n / 2;
    for (size_t i = 0; i < n; i++) {
        // For u in [-1, 1] this maps to 5 through vocab - 1: with vocab 54, u = 1 gives 5 + 48 =
        // 53, the last id.
        int32_t id = 5 + static_cast<int32_t>((u[i] + 1.0f) * 0.5f * static_cast<float>(vocab - 6));
        // Position 0, the split and the last position then take ids 2 and 3; with n = 6 the split
        // is 3, giving ids 2, w, w, 3, w, 3 and types 0, 0, 0, 0, 1, 1.
        if (i == 0) id = 2;
        if (i == split || i + 1 == n) id = 3;
        r.ids.push_back(id);
        // The test is i > split, so the middle 3 keeps type 0 with the first segment.
        r.types.push_back(i > split ? 1 : 0);
    }
    return r;
}

// Runs the reference's `command` on `batch` (through .npy files in dir); false on failure.
inline bool call_reference(const std::string& command, const std::string& model, const Batch& batch,
                           const std::string& dir, const std::string& extra = "") {
    // Each call rewrites the three files in dir; run_reference then reads the outputs of the score
    // command from that same dir.
    xt::dump_npy(dir + "/ids.npy", batch.ids);
    xt::dump_npy(dir + "/types.npy", batch.types);
    xt::dump_npy(dir + "/mask.npy", batch.mask);
    std::string out;
    // Only the model path is quoted; 2>&1 folds stderr into out, so the failed expectation below
    // shows the reference's own error.
    const std::string cmd = kavri_test::python() + " " + RERANK_REFERENCE_PY + " " + command + " " +
                            kavri_test::shell_quote(model) + " " + dir + "/ids.npy " + dir + "/types.npy " + dir +
                            "/mask.npy " + dir + " " + extra + " 2>&1";
    const int rc = kavri_test::run_command(cmd, &out);
    EXPECT_EQ(rc, 0) << cmd << "\n" << out;
    return rc == 0;
}

struct Reference {
    xt::xarray<double> logits;
    xt::xarray<double> scores;
};

inline Reference run_reference(const std::string& model, const Batch& batch, const std::string& dir) {
    if (!call_reference("score", model, batch, dir)) {
        // Empty arrays; the failed expectation in call_reference has already marked the test.
        return {};
    }
    return {xt::load_npy<double>(dir + "/logits.npy"), xt::load_npy<double>(dir + "/scores.npy")};
}

// Compares in storage order through data(); on a size mismatch the failure is recorded and only
// the common prefix is compared, and empty inputs give 0.
template <typename A, typename B>
double max_abs_diff(const A& a, const B& b) {
    EXPECT_EQ(a.size(), b.size());
    double m = 0.0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); i++) {
        m = std::max(m, std::fabs(static_cast<double>(a.data()[i]) - static_cast<double>(b.data()[i])));
    }
    return m;
}

inline std::unique_ptr<oskel_rerank::RerankPipeline> pipeline_without_tokenizer() {
    return std::make_unique<oskel_rerank::RerankPipeline>(nullptr);
}

}  // namespace rerank_test
