/*
 * Builds and tears down the pipeline object. The constructor makes the model context, loads the
 * model and vision model, then the tokenizer, and prepares the graph, throwing on the first load
 * that fails. free releases the thread pool before the context that holds it, then everything
 * else. Thread pools are created through the CPU registry and handed to ModelContext, which owns
 * them from then on.
 */
#include "velkan-impl.h"

#include <iostream>
#include <stdexcept>
#include <thread>

#include "kavri-common.h"
#include "thread-count.h"

namespace velkan {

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
        // Detaching first frees the pool while ctx and its CPU backend still exist.
        ctx->detach_threadpool();
    }
    streamer.reset();
    sampler.reset();
    sampler_params.reset();
    tokenizer.reset();
    language_model.reset();
    ctx.reset();
    if (vision_pipeline) {
        vision_pipeline->free();
        vision_pipeline.reset();
    }
}

// The vision pipeline is required too, so generate refuses to run without it.
bool PipelineImpl::is_initialized() const { return language_model && ctx && tokenizer && vision_pipeline; }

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
    // Any count below 1, whether zero or negative, selects the default thread count.
    if (n_threads < 1) {
        n_threads = kavri::default_thread_count();
    }
    // The count is stored before attaching, so attach_threadpool applies it to every backend with
    // a thread setter.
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

Pipeline* create_pipeline(const std::string& model_path, const std::string& tokenizer_path,
                          const std::string& vision_model_path, int n_ctx, int reserved) {
    // The caller owns the returned object. A failed load throws out of here rather than returning
    // null.
    return new PipelineImpl(model_path, tokenizer_path, vision_model_path, n_ctx, reserved);
}

const char* print_system_info() { return ::print_system_info(); }

}  // namespace velkan
