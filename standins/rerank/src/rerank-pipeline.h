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

struct HostBatch;

class OSKEL_RERANK_API RerankPipeline final : public Pipeline {
   public:
    // tokenizer may be null: encode then throws std::runtime_error. Throws
    // std::invalid_argument for a tokenizer that adds no special tokens around a pair: the
    // model could not tell the query from the document.
    explicit RerankPipeline(std::unique_ptr<tokenizers::Tokenizer> tokenizer);
    ~RerankPipeline() override;
    RerankPipeline(const RerankPipeline&) = delete;
    RerankPipeline& operator=(const RerankPipeline&) = delete;

    bool load_model(const std::string& model_path) override;
    EncodedPairs encode(const std::string& query, const std::vector<std::string>& documents, int pad_multiple) override;
    xt::xarray<float> score(const xt::xarray<int32_t>& input_ids, const xt::xarray<int32_t>& token_type_ids,
                            const xt::xarray<float>& attention_mask) override;

    // The classifier's outputs {documents} before the sigmoid, computed in batches of at
    // most batch_tokens padded tokens; checks and throws as score.
    xt::xarray<float> logits(const xt::xarray<int32_t>& input_ids, const xt::xarray<int32_t>& token_type_ids,
                             const xt::xarray<float>& attention_mask);
    // The loaded model's configuration; throws std::runtime_error without a model.
    const RerankConfig& config() const;
    // Threads of the CPU backend (at least 1); by default the hardware's thread count.
    void set_n_threads(int n_threads);
    // Padded tokens per graph (at least 1; a longer row goes alone): bounds the compute
    // buffers whatever the number of rows.
    void set_batch_tokens(int64_t batch_tokens);
    // Bytes of the compute buffers the batches so far have needed.
    size_t compute_buffer_size() const;

    static constexpr int64_t kDefaultBatchTokens = 2048;
    // Evaluates each score graph through `compute` instead of the backend's graph compute
    // (benchmarks time its nodes); an empty function restores the default.
    using GraphCompute = std::function<ggml_status(ggml_backend_t, ggml_cgraph*)>;
    void set_graph_compute(GraphCompute compute);

   private:
    struct Model;
    // Loads into a new model; the current one is replaced only on success. Empty or the error.
    std::string try_load(const std::string& model_path);
    // Logits of one batch into out[0 .. b.docs).
    void batch_logits(const HostBatch& b, float* out);

    std::unique_ptr<tokenizers::Tokenizer> tokenizer_;
    size_t pair_special_tokens_ = 0;  // what the tokenizer adds around a query and a document
    int n_threads_ = 1;
    int64_t batch_tokens_ = kDefaultBatchTokens;
    GraphCompute graph_compute_;
    ggml_backend_ptr backend_;      // created by the first load
    ggml_gallocr_ptr allocr_;       // compute buffers, grown as batches need
    std::unique_ptr<Model> model_;  // its weights live in a buffer of backend_
};

}  // namespace oskel_rerank
