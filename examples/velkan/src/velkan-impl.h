// The decoder pipeline behind velkan::Pipeline.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <xtensor/xarray.hpp>

#include "kavriproc/text-streamer.h"
#include "tokenizers-cpp.h"
#include "velkan-chunks.h"
#include "velkan-model.h"
#include "velkan-vision.h"
#include "velkan.h"

namespace velkan {

class PipelineImpl : public Pipeline {
   public:
    std::unique_ptr<ModelContext> ctx;
    std::unique_ptr<VelkanForConditionalGeneration> language_model;
    std::unique_ptr<velkan_vision::PipelineImpl> vision_pipeline;
    std::unique_ptr<tokenizers::Tokenizer> tokenizer;
    std::unique_ptr<KavriSampler> sampler;
    std::unique_ptr<TextStreamer> streamer;
    int32_t max_chunk_len = 2048;
    int32_t n_past = 0;
    xt::xarray<int> rope_deltas = xt::xarray<int>({0});
    std::vector<float> logits;
    // The causal-mask slice of the chunk being evaluated: n_tokens rows of pad32(n_past +
    // n_tokens) columns; never the whole context squared.
    xt::xarray<float> kq_mask_buffer;
    int64_t t_sampling_us = 0;
    int64_t t_graph_build_us = 0;
    int64_t t_graph_alloc_us = 0;
    int64_t t_graph_set_input_us = 0;
    int64_t t_graph_compute_us = 0;
    int64_t t_prompt_eval_ms = 0;
    int64_t t_eval_ms = 0;
    int32_t n_prompt_tokens = 0;
    int32_t n_eval = 0;

    PipelineImpl(const std::string& model_path, const std::string& tokenizer_path,
                 const std::string& vision_model_path, int n_ctx, int reserved);
    ~PipelineImpl() override;
    PipelineImpl(const PipelineImpl&) = delete;
    PipelineImpl& operator=(const PipelineImpl&) = delete;

    void free() override;
    bool is_initialized() const override;
    void print_model_info() const override;
    bool load_model(const std::string& model_path, const std::string& vision_model_path, int n_ctx) override;
    bool load_tokenizer(const std::string& tokenizer_path) override;
    // Params without end ids get the model's two end tokens: a grammar can only stop on one.
    bool set_sampler(const kavri_sampler_params& params) override;
    void reset_sampler() override;
    void reset_state() override;
    std::vector<int> tokenize(const std::string& text) const override;
    std::string detokenize(const std::vector<int>& tokens) const override;
    bool is_eog(int token) const override;
    GenerationResult run(mm_process::BatchFeatures features, int n_predict) override;
    GenerationResult run(std::string prompt, int n_predict) override;
    void generate(mm_process::BatchFeatures features, bool (*callback)(const char*, void*), void* user_data,
                  int n_predict) override;
    std::string finish_streaming() override;
    int generate_next_token(const std::vector<int>& tokens) override;
    int generate_next_token(mm_process::BatchFeatures features) override;
    int get_n_past() const override;
    void set_n_past(int n_past) override;
    void save_kv_cache(const std::string& path, int n_tokens) override;
    void load_kv_cache(const std::string& path, int n_tokens) override;
    bool init_threadpool(int n_threads) override;
    void detach_threadpool() override;
    void reset_perf() override;
    void print_perf() const override;

    void attach_threadpool(ggml_threadpool* threadpool);

    // Cuts a request into text chunks of at most max_chunk_len tokens and one chunk per
    // image run (running the vision encoder per image); may update rope_deltas. Throws
    // std::invalid_argument for a request that cannot be evaluated (see check_request).
    std::vector<MMChunk> create_chunks_from_batch_features(const mm_process::BatchFeatures& features);
    // Builds, allocates, fills and starts one chunk's graph; the output tensor holds the
    // logits of the chunk's last position. Null after a printed failure.
    ggml_tensor* forward_graph_compute(const MMChunk& chunk, int n_past);
    // Evaluates a whole request chunk by chunk into the KV cache and copies the last
    // position's logits into `logits`. On any failure nothing of the pipeline's state
    // (n_past, rope_deltas) changes and false is returned after a message.
    bool evaluate_request(const mm_process::BatchFeatures& features);
    void prepare_graph();

   private:
    // The settings of the current sampler, so that a new tokenizer gets a sampler like it.
    std::unique_ptr<kavri_sampler_params> sampler_params;

    // Preconditions of the prefix files ("save" or "load"); false after a message.
    bool kv_cache_ready(const char* verb, int n_tokens) const;
    // The token for the current logits: the sampler's, or the greedy one without a sampler.
    int sample_logits();
    // The console loop of both run forms; `features` holds the prompt ids either way.
    GenerationResult run_console(mm_process::BatchFeatures features, bool from_text, int n_predict);
    // Replaces the vision object and loads it; an empty path loads none (and is no failure).
    bool load_vision_model(const std::string& vision_model_path);
    void init_kq_mask_buffer_xt(const ModelConfig& config);
    // Fills kq_mask_buffer with the mask rows [n_past, n_past + n) over pad32 columns.
    void build_kq_mask(int n_past, int n_tokens);
    // Throws std::invalid_argument unless the images' pixels and grid fit the vision model.
    void check_image_inputs(const mm_process::BatchFeatures& features) const;
    // One vision result per grid row, from that image's rows of the pixel array.
    std::vector<velkan_vision::InferenceResult> encode_images(const mm_process::BatchFeatures& features);
    // Why the request cannot run, or an empty string.
    std::string check_request(const mm_process::BatchFeatures& features) const;
    bool copy_logits(ggml_tensor* out);
};

std::unique_ptr<tokenizers::Tokenizer> create_tokenizer_from_file(const std::string& path);
// The whole file as bytes; throws std::runtime_error("Cannot open <path>") when it cannot be read.
std::string read_file_to_string(const std::string& path);

}  // namespace velkan
