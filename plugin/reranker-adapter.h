// The host's rerankers: a dispatcher that picks the implementation by model name, and the
// outside cross-encoder library behind it.
#pragma once

#include <memory>
#include <string>

#include "kavri-plugin.h"
#include "oskel-rerank.h"

namespace kavri {

class KavriMLReranker : public IReranker {
   public:
    int32_t rerank(const ml_RerankerRerankInput* in, ml_RerankerRerankOutput* out) override;
    int32_t do_create(const ml_RerankerCreateInput* in) override;

   private:
    std::unique_ptr<IReranker> impl;
    std::string model_name;
};

class OskelRerank : public IReranker {
   public:
    int32_t rerank(const ml_RerankerRerankInput* in, ml_RerankerRerankOutput* out) override;
    int32_t do_create(const ml_RerankerCreateInput* in) override;

   private:
    int32_t create_pipeline(const ml_RerankerCreateInput& in);
    int32_t score_documents(const ml_RerankerRerankInput& in, ml_RerankerRerankOutput* out);

    std::unique_ptr<oskel_rerank::Pipeline> rerank_pipeline;
    std::string model_path;
    std::string tokenizer_path;
};

}  // namespace kavri
