#include "velkan-impl.h"

#include <iostream>
#include <stdexcept>
#include <thread>

#include "kavri-common.h"

namespace velkan {

namespace {

// Operations whose behaviour arrives with token generation, prefix files and reports.
void not_available(const char* what) { std::cerr << what << " is not available in this build" << std::endl; }

}  // namespace

PipelineImpl::PipelineImpl(const std::string& model_path, const std::string& tokenizer_path,
                           const std::string& vision_model_path, int n_ctx, int reserved) {
    ctx = std::make_unique<ModelContext>(reserved);
    if (!load_model(model_path, vision_model_path, n_ctx)) {
        std::cerr << "Failed to load model from " << model_path << std::endl;
        throw std::runtime_error("Model loading failed");
    }
    if (!load_tokenizer(tokenizer_path)) {
        std::cerr << "Failed to load tokenizer from " << tokenizer_path << std::endl;
        throw std::runtime_error("Tokenizer loading failed");
    }
    prepare_graph();
}

PipelineImpl::~PipelineImpl() { free(); }

void PipelineImpl::free() {
    if (ctx) {
        ctx->detach_threadpool();
    }
    streamer.reset();
    sampler.reset();
    tokenizer.reset();
    language_model.reset();
    ctx.reset();
    if (vision_pipeline) {
        vision_pipeline->free();
        vision_pipeline.reset();
    }
}

bool PipelineImpl::is_initialized() const { return language_model && ctx && tokenizer && vision_pipeline; }

void PipelineImpl::print_model_info() const { not_available("print_model_info"); }

bool PipelineImpl::set_sampler(const kavri_sampler_params& /*params*/) {
    not_available("set_sampler");
    return false;
}

void PipelineImpl::reset_sampler() {}

void PipelineImpl::reset_state() {
    reset_perf();
    n_past = 0;
    rope_deltas = xt::xarray<int>({0});
}

std::vector<int> PipelineImpl::tokenize(const std::string& /*text*/) const {
    not_available("tokenize");
    return {};
}

std::string PipelineImpl::detokenize(const std::vector<int>& /*tokens*/) const {
    not_available("detokenize");
    return {};
}

bool PipelineImpl::is_eog(int /*token*/) const { return false; }

GenerationResult PipelineImpl::run(mm_process::BatchFeatures /*features*/, int /*n_predict*/) {
    not_available("run");
    return {};
}

GenerationResult PipelineImpl::run(std::string /*prompt*/, int /*n_predict*/) {
    not_available("run");
    return {};
}

void PipelineImpl::generate(mm_process::BatchFeatures /*features*/, bool (*/*callback*/)(const char*, void*),
                            void* /*user_data*/, int /*n_predict*/) {
    not_available("generate");
}

std::string PipelineImpl::finish_streaming() { return {}; }

int PipelineImpl::generate_next_token(const std::vector<int>& /*tokens*/) {
    not_available("generate_next_token");
    return -1;
}

int PipelineImpl::generate_next_token(mm_process::BatchFeatures /*features*/) {
    not_available("generate_next_token");
    return -1;
}

int PipelineImpl::get_n_past() const { return n_past; }

void PipelineImpl::set_n_past(int value) { n_past = value; }

void PipelineImpl::save_kv_cache(const std::string& /*path*/, int /*n_tokens*/) { not_available("save_kv_cache"); }

void PipelineImpl::load_kv_cache(const std::string& /*path*/, int /*n_tokens*/) { not_available("load_kv_cache"); }

bool PipelineImpl::init_threadpool(int n_threads) {
    if (!ctx) {
        std::cerr << "Model context not initialized" << std::endl;
        return false;
    }
    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (cpu == nullptr) {
        std::cerr << "no CPU backend found\n";
        return false;
    }
    auto threadpool_new = reinterpret_cast<ggml_threadpool* (*)(ggml_threadpool_params*)>(
        ggml_backend_reg_get_proc_address(ggml_backend_dev_backend_reg(cpu), "ggml_threadpool_new"));
    if (threadpool_new == nullptr) {
        std::cerr << "Failed to get ggml_threadpool_new function pointer";
        return false;
    }
    if (n_threads < 1) {
        n_threads = static_cast<int>(std::thread::hardware_concurrency());
    }
    ctx->n_threads = n_threads;
    ggml_threadpool_params params = ggml_threadpool_params_default(n_threads);
    ggml_threadpool* pool = threadpool_new(&params);
    if (pool == nullptr) {
        std::cerr << "threadpool create failed : n_threads " << params.n_threads << std::endl;
        return false;
    }
    ctx->attach_threadpool(pool);
    return true;
}

void PipelineImpl::detach_threadpool() {
    if (ctx) {
        ctx->detach_threadpool();
    }
}

void PipelineImpl::attach_threadpool(ggml_threadpool* threadpool) {
    if (ctx) {
        ctx->attach_threadpool(threadpool);
    }
}

void PipelineImpl::reset_perf() {
    t_sampling_us = 0;
    t_graph_build_us = 0;
    t_graph_alloc_us = 0;
    t_graph_set_input_us = 0;
    t_graph_compute_us = 0;
    t_prompt_eval_ms = 0;
    t_eval_ms = 0;
    n_prompt_tokens = 0;
    n_eval = 0;
    if (ctx) {
        ctx->t_model_forward_us = 0;
    }
}

void PipelineImpl::print_perf() const { not_available("print_perf"); }

Pipeline* create_pipeline(const std::string& model_path, const std::string& tokenizer_path,
                          const std::string& vision_model_path, int n_ctx, int reserved) {
    return new PipelineImpl(model_path, tokenizer_path, vision_model_path, n_ctx, reserved);
}

const char* print_system_info() { return ::print_system_info(); }

}  // namespace velkan
