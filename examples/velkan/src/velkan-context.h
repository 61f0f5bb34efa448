// ggml state of one decoder pipeline: backends, scheduler, weight and KV-cache memory,
// the graph-metadata buffer and the CPU thread pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "backends.h"
#include "kavri-common.h"
#include "kavriml.h"

namespace velkan_vision {
class PipelineImpl;
struct InferenceResult;
}  // namespace velkan_vision

namespace velkan {

class VelkanForConditionalGeneration;

// Backend order: GPUs, then accelerators, then the CPU; the primary device (the first GPU,
// else the CPU) holds the KV cache and the weights.
using kavri::DeviceEntry;
using kavri::order_devices;

struct ModelContext {
    std::vector<no_init<char>> buf_compute_meta;
    std::unordered_map<std::string, unique_ggml_context_t> weight_ctxs;
    unique_ggml_context_t ctx_kv;
    unique_ggml_context_t ctx_compute;
    ggml_cgraph* gf = nullptr;
    std::unique_ptr<ggml_backend_sched, ggml_backend_sched_deleter> sched;
    std::vector<std::string> backend_names;
    std::unordered_map<std::string, unique_ggml_backend_t> backends;
    std::unordered_map<std::string, unique_ggml_buffer_t> weight_buffers;
    std::vector<ggml_backend_buffer_type*> sched_bufts;
    std::vector<ggml_backend*> sched_backends;
    ggml_backend* backend_cpu = nullptr;
    ggml_backend* backend_primary = nullptr;
    unique_ggml_buffer_t buf_kv;
    int32_t n_threads = -1;
    ggml_threadpool* threadpool = nullptr;
    std::vector<std::pair<ggml_backend*, void (*)(ggml_backend*, int)>> set_n_threads_fns;
    int32_t reserved = 0;
    VelkanForConditionalGeneration* language_model = nullptr;
    velkan_vision::PipelineImpl* vision_pipeline = nullptr;
    int32_t n_tensors = 0;
    int64_t t_model_forward_us = 0;
    // Chosen per chunk from its size unless set; the benchmark compares the routes.
    kavriml::AttentionRoute attention_route = kavriml::AttentionRoute::automatic;

    explicit ModelContext(int reserved);
    ~ModelContext() = default;
    ModelContext(const ModelContext&) = delete;
    ModelContext& operator=(const ModelContext&) = delete;

    // Nodes of every chunk graph: at least 65536, more for files with many tensors.
    size_t graph_size() const;

    ggml_cgraph* graph_init();
    ggml_cgraph* graph_reserve(unsigned n_tokens, unsigned n_past);
    ggml_status graph_compute();

    // Text chunk: inputs "input_ids", "input_pos", "kq_mask"; returns "output" or null.
    ggml_tensor* graph_build(ggml_cgraph* gf, unsigned n_tokens, unsigned n_past);
    // Image chunk: inputs "cos", "sin", "vision_embeds", "deepstack_image_embeds_<j>", "kq_mask".
    ggml_tensor* graph_build(ggml_cgraph* gf, unsigned n_tokens, unsigned n_past,
                             const velkan_vision::InferenceResult& image);

    // The CPU backend gets the new pool (or none) before the old one is freed, so it never
    // holds a freed pool; attaching the pool already attached frees nothing.
    void attach_threadpool(ggml_threadpool* pool);
    void detach_threadpool();

   private:
    void init_backends();
    void init_scheduler();
    // Gives the CPU backend `pool` (or none) through its registry.
    void hand_pool_to_cpu(ggml_threadpool* pool);
    // Releases a pool through the CPU registry.
    static void free_threadpool(ggml_threadpool* pool);
    // Re-creates ctx_compute over buf_compute_meta, growing the buffer when a graph of
    // graph_size() nodes would not fit.
    void reset_compute_context();
    ggml_tensor* finish_graph(ggml_cgraph* gf, ggml_tensor* out, unsigned n_tokens, int64_t t0);
};

}  // namespace velkan
