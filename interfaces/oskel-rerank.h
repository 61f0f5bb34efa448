// Reranking: a cross-encoder that scores documents against a query. Served by the outside
// library oskel-rerank.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <xtensor/xarray.hpp>

#define OSKEL_RERANK_API __attribute__((visibility("default")))

namespace oskel_rerank {

// encode's result: input ids and token-type ids {documents, length} (int32), and the
// attention mask {documents, length} as float (1 for a token, 0 for padding).
using EncodedPairs = std::tuple<xt::xarray<int32_t>, xt::xarray<int32_t>, xt::xarray<float>>;

class OSKEL_RERANK_API Pipeline {
   public:
    virtual ~Pipeline() = default;
    // Loads the cross-encoder GGUF file; false, with a message on the standard error
    // stream, when the file cannot serve (its positions too few for a query and a document
    // of one token each among them). A second call replaces the model.
    virtual bool load_model(const std::string& model_path) = 0;
    // The query paired with each document, as the model reads them: [CLS] query [SEP]
    // document [SEP], truncated longest-first to the model's maximum length, padded to the
    // longest pair rounded up to a multiple of pad_multiple (1: the longest pair).
    // Throws std::runtime_error without a loaded model, std::invalid_argument naming the
    // document (or the query) whose text is not valid UTF-8.
    virtual EncodedPairs encode(const std::string& query, const std::vector<std::string>& documents,
                                int pad_multiple) = 0;
    // One relevance score in (0, 1) per row, in row order. Throws std::invalid_argument for
    // arrays whose shapes disagree, ids or types outside the model's tables, rows longer than
    // its positions, mask values other than 0 and 1 or rows without a token;
    // std::runtime_error without a loaded model or for a row whose logit is not finite.
    // Rows are scored in batches of bounded size: memory does not grow with their number.
    virtual xt::xarray<float> score(const xt::xarray<int32_t>& input_ids, const xt::xarray<int32_t>& token_type_ids,
                                    const xt::xarray<float>& attention_mask) = 0;
};

// A pipeline with the tokenizer document loaded and no model yet; null, with a message on
// the standard error stream, when the tokenizer cannot be loaded or adds no special tokens
// around a pair of texts.
OSKEL_RERANK_API std::unique_ptr<Pipeline> create_pipeline(const std::string& tokenizer_path);

}  // namespace oskel_rerank
