// Vision-language decoder: loads a GGUF language model with its vision encoder and
// tokenizer, evaluates requests into a KV cache and generates text token by token.
#pragma once

#include <string>
#include <vector>

#include "kavri-sampling.h"
#include "mm-process.h"

#define VELKAN_API __attribute__((visibility("default")))

namespace velkan {

// Result of the console generation runs.
struct GenerationResult {
    int n_past = -1;  // tokens in the KV cache after the run, -1 when it did not happen
    std::string text;
};

class VELKAN_API Pipeline {
   public:
    virtual void free() = 0;
    virtual ~Pipeline() {}
    virtual bool is_initialized() const = 0;
    virtual void print_model_info() const = 0;
    virtual bool load_model(const std::string& model_path, const std::string& vision_model_path, int n_ctx) = 0;
    virtual bool load_tokenizer(const std::string& tokenizer_path) = 0;
    virtual bool set_sampler(const kavri_sampler_params& params) = 0;
    virtual void reset_sampler() = 0;
    virtual void reset_state() = 0;
    virtual std::vector<int> tokenize(const std::string& text) const = 0;
    virtual std::string detokenize(const std::vector<int>& tokens) const = 0;
    virtual bool is_eog(int token) const = 0;
    virtual GenerationResult run(mm_process::BatchFeatures features, int n_predict) = 0;
    virtual GenerationResult run(std::string prompt, int n_predict) = 0;
    virtual void generate(mm_process::BatchFeatures features, bool (*callback)(const char*, void*), void* user_data,
                          int n_predict) = 0;
    virtual std::string finish_streaming() = 0;
    virtual int generate_next_token(const std::vector<int>& tokens) = 0;
    virtual int generate_next_token(mm_process::BatchFeatures features) = 0;
    virtual int get_n_past() const = 0;
    virtual void set_n_past(int n_past) = 0;
    virtual void save_kv_cache(const std::string& path, int n_tokens) = 0;
    virtual void load_kv_cache(const std::string& path, int n_tokens) = 0;
    virtual bool init_threadpool(int n_threads) = 0;
    virtual void detach_threadpool() = 0;
    virtual void reset_perf() = 0;
    virtual void print_perf() const = 0;
};

// A fully loaded pipeline (model, vision encoder, tokenizer, reserved graphs), owned by the
// caller and deleted through the virtual destructor. Throws std::runtime_error when any
// part cannot be loaded.
VELKAN_API Pipeline* create_pipeline(const std::string& model_path, const std::string& tokenizer_path,
                                     const std::string& vision_model_path, int n_ctx, int reserved);

// Features of every loaded ggml backend, one line.
VELKAN_API const char* print_system_info();

}  // namespace velkan
