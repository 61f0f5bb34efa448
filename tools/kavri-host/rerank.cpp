#include "rerank.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <numeric>
#include <vector>

#include "plugin-library.h"

namespace kavri_host {

namespace {

std::unique_ptr<kavri::IReranker> create_reranker(kavri::Plugin& plugin, const RerankOptions& o) {
    std::unique_ptr<kavri::IReranker> reranker(plugin.create_reranker());
    if (!reranker) {
        throw HostError("the plug-in offers no reranker");
    }
    const ml_RerankerCreateInput in{"oskel-rerank", o.model.c_str(), o.tokenizer.c_str()};
    check_status(reranker->create(&in), "loading the reranker");
    return reranker;
}

std::vector<float> score(kavri::IReranker& reranker, const RerankOptions& o) {
    std::vector<const char*> documents;
    for (const std::string& document : o.documents) {
        documents.push_back(document.c_str());
    }
    const ml_RerankerRerankInput in{o.query.c_str(), documents.data(), static_cast<int32_t>(documents.size())};
    ml_RerankerRerankOutput out{};
    const int32_t status = reranker.rerank(&in, &out);
    const PluginMemory<float> scores(out.scores);
    check_status(status, "reranking");
    if (!scores || out.score_count != static_cast<int32_t>(documents.size())) {
        throw HostError("the reranker gave " + std::to_string(scores ? out.score_count : 0) + " score(s) for " +
                        std::to_string(documents.size()) + " document(s)");
    }
    return std::vector<float>(scores.get(), scores.get() + out.score_count);
}

}  // namespace

void run_rerank(kavri::Plugin& plugin, const RerankOptions& o) {
    const std::unique_ptr<kavri::IReranker> reranker = create_reranker(plugin, o);
    const std::vector<float> scores = score(*reranker, o);
    std::vector<size_t> order(scores.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return scores[a] > scores[b]; });
    std::printf("query: %s\n", o.query.c_str());
    for (size_t i : order) {
        std::printf("  %.4f  %s\n", scores[i], o.documents[i].c_str());
    }
    std::fflush(stdout);
}

}  // namespace kavri_host
