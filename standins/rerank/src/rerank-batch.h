// Host-side batches: the padded arrays encode returns, and the checks and graph inputs of
// the arrays score takes.
#pragma once

#include <cstdint>
#include <vector>

#include "oskel-rerank.h"
#include "rerank-config.h"
#include "tokenizers-cpp.h"

namespace oskel_rerank {

// Pads every pair to the longest, rounded up to a multiple of pad_multiple but never past
// max_length (the longest pair always fits: the tokenizer truncated to max_length).
// Padding is pad_id with type 0 and mask 0. No pairs give {0, 0} arrays.
EncodedPairs pad_pairs(const std::vector<tokenizers::Tokenizer::Encoding>& pairs, int pad_multiple, int32_t pad_id,
                       size_t max_length);

// What the graph reads for one batch, in ggml order.
struct HostBatch {
    int64_t docs = 0;
    int64_t len = 0;
    std::vector<int32_t> ids;        // [len * docs]
    std::vector<int32_t> types;      // [len * docs]
    std::vector<int32_t> positions;  // [len]
    std::vector<float> mask;         // [len, len, 1, docs]
};

// Checks the arrays score takes and returns each row's length up to its last token.
// Throws std::invalid_argument naming the first problem: shapes that are not {docs, len}
// alike, more tokens than the position table, ids or types outside their vocabularies,
// mask values other than 0 and 1, a row without any token.
std::vector<int64_t> check_rows(const RerankConfig& config, const xt::xarray<int32_t>& input_ids,
                                const xt::xarray<int32_t>& token_type_ids, const xt::xarray<float>& attention_mask);

// Rows [first, first + count) of checked arrays, cut to their first len columns.
HostBatch make_host_batch(const xt::xarray<int32_t>& input_ids, const xt::xarray<int32_t>& token_type_ids,
                          const xt::xarray<float>& attention_mask, size_t first, size_t count, int64_t len);

// Consecutive rows, padded to the longest of them.
struct RowRange {
    size_t first = 0;
    size_t count = 0;
    int64_t len = 0;
};

// Splits rows of these lengths, in order, into ranges of at most max_tokens padded tokens
// (a longer row goes alone), so that a batch's memory does not grow with the rows.
std::vector<RowRange> plan_batches(const std::vector<int64_t>& lengths, int64_t max_tokens);

}  // namespace oskel_rerank
