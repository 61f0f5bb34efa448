// Reranking as a host drives it: the hand-set model and tokenizer files for the create
// record, and rerank calls whose score arrays are copied out and freed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plugin-host.h"

namespace rerank_host {

// Written once at build time (adapter_host_models): a model whose scores rise with the
// words a document shares with the query, and its tokenizer.
struct RerankFiles {
    std::string model;
    std::string tokenizer;
};

void write_shared_files(const std::string& dir);
const RerankFiles& shared_files();

// An "oskel-rerank" create record on `files`.
ml_RerankerCreateInput create_input(const RerankFiles& files);
// A new adapter created on the shared files; throws std::runtime_error when create fails.
plugin_host::RerankerPtr created_reranker();

// One rerank call's outputs, copied; the array the plug-in allocated is freed with free().
struct Scores {
    int32_t status = 0;
    bool scores_null = false;
    int32_t score_count = 0;
    std::vector<float> values;
};

Scores rerank(kavri::IReranker& reranker, const char* query, const std::vector<const char*>& documents);

}  // namespace rerank_host
