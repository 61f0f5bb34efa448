#include "rerank-host.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "rerank-fixture.h"

namespace rerank_host {

namespace {

RerankFiles files_in(const std::string& dir) { return {dir + "/overlap.gguf", dir + "/tokenizer.json"}; }

}  // namespace

void write_shared_files(const std::string& dir) {
    std::filesystem::create_directories(dir);
    const RerankFiles files = files_in(dir);
    kavri_fixture::write_overlap_model(files.model);
    kavri_fixture::write_rerank_tokenizer(files.tokenizer);
}

const RerankFiles& shared_files() {
    static const RerankFiles files = files_in(std::string(KAVRI_HOST_ADAPTER_DIR) + "/rerank");
    return files;
}

ml_RerankerCreateInput create_input(const RerankFiles& files) {
    return {"oskel-rerank", files.model.c_str(), files.tokenizer.c_str()};
}

plugin_host::RerankerPtr created_reranker() {
    plugin_host::RerankerPtr reranker = plugin_host::make_reranker();
    if (!reranker) {
        throw std::runtime_error("the plug-in made no reranker");
    }
    const ml_RerankerCreateInput in = create_input(shared_files());
    const int32_t status = reranker->create(&in);
    if (status != ML_SUCCESS) {
        throw std::runtime_error("create failed with status " + std::to_string(status));
    }
    return reranker;
}

Scores rerank(kavri::IReranker& reranker, const char* query, const std::vector<const char*>& documents) {
    // Host values the plug-in must replace; the sentinel is the host's, never freed.
    static float sentinel[1];
    ml_RerankerRerankOutput out{sentinel, -7};
    std::vector<const char*> pointers = documents;  // the record's array is not const
    const ml_RerankerRerankInput in{query, pointers.data(), static_cast<int32_t>(pointers.size())};
    Scores scores;
    scores.status = reranker.rerank(&in, &out);
    scores.scores_null = out.scores == nullptr;
    scores.score_count = out.score_count;
    if (out.scores != nullptr && out.scores != sentinel) {
        scores.values.assign(out.scores, out.scores + out.score_count);
        std::free(out.scores);
    }
    return scores;
}

}  // namespace rerank_host
