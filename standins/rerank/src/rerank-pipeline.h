// The pipeline behind oskel_rerank::create_pipeline, with what the library's own tests
// need beyond the interface: raw logits and a pipeline without a tokenizer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ggml-cpp.h"
#include "oskel-rerank.h"
#include "rerank-config.h"
#include "tokenizers-cpp.h"

namespace oskel_rerank {

class OSKEL_RERANK_API RerankPipeline final : public Pipeline {
   public:
    // tokenizer may be null: encode then throws std::runtime_error.
    explicit RerankPipeline(std::unique_ptr<tokenizers::Tokenizer> tokenizer);
    ~RerankPipeline() override;
    RerankPipeline(const RerankPipeline&) = delete;
    RerankPipeline& operator=(const RerankPipeline&) = delete;

    bool load_model(const std::string& model_path) override;
    EncodedPairs encode(const std::string& query, const std::vector<std::string>& documents, int pad_multiple) override;
    xt::xarray<float> score(const xt::xarray<int32_t>& input_ids, const xt::xarray<int32_t>& token_type_ids,
                            const xt::xarray<float>& attention_mask) override;

    // The classifier's outputs {documents} before the sigmoid; checks and throws as score.
    xt::xarray<float> logits(const xt::xarray<int32_t>& input_ids, const xt::xarray<int32_t>& token_type_ids,
                             const xt::xarray<float>& attention_mask);
    // The loaded model's configuration; throws std::runtime_error without a model.
    const RerankConfig& config() const;
    // Threads of the CPU backend (at least 1); by default the hardware's thread count.
    void set_n_threads(int n_threads);
    // Evaluates each score graph through `compute` instead of the backend's graph compute
    // (benchmarks time its nodes); an empty function restores the default.
    using GraphCompute = std::function<ggml_status(ggml_backend_t, ggml_cgraph*)>;
    void set_graph_compute(GraphCompute compute);

   private:
    struct Model;
    // Loads into a new model; the current one is replaced only on success. Empty or the error.
    std::string try_load(const std::string& model_path);

    std::unique_ptr<tokenizers::Tokenizer> tokenizer_;
    int n_threads_ = 1;
    GraphCompute graph_compute_;
    ggml_backend_ptr backend_;      // created by the first load
    ggml_gallocr_ptr allocr_;       // compute buffers, grown as batches need
    std::unique_ptr<Model> model_;  // its weights live in a buffer of backend_
};

}  // namespace oskel_rerank
