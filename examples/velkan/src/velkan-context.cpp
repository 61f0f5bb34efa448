/*
 * Owns the ggml state of a decoder pipeline and runs its graphs. Construction sizes the metadata
 * buffer, creates the KV and compute contexts and a first graph, then sets up the backends and the
 * scheduler built from them. Each chunk is reserved with graph_reserve, which rebuilds ctx_compute
 * and the graph, and is then run with graph_compute on the stored gf. An attached CPU thread pool
 * is owned here and freed when it is replaced or detached.
 */
#include "velkan-context.h"

#include "backends.h"
#include "compute-wait.h"

#include <algorithm>
#include <iostream>

namespace velkan {

namespace {

constexpr size_t kComputeTensors = 12288;
constexpr size_t kKvTensors = 2048;
constexpr size_t kInitialGraphNodes = 8192;
constexpr size_t kMinGraphNodes = 65536;
constexpr size_t kSchedGraphSize = 8192;

// Resolves a CPU-registry function by name. It returns null when there is no CPU device, no
// registry or no such symbol, so callers simply skip the call.
template <typename Fn>
Fn cpu_proc(const char* name) {
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (dev == nullptr) {
        return nullptr;
    }
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
    return reg ? reinterpret_cast<Fn>(ggml_backend_reg_get_proc_address(reg, name)) : nullptr;
}

}  // namespace

ModelContext::ModelContext(int reserved) : reserved(reserved) {
    buf_compute_meta.resize(ggml_tensor_overhead() * kComputeTensors + ggml_graph_overhead());
    ctx_kv = make_unique_ggml_context(ggml_tensor_overhead() * kKvTensors, nullptr, true);
    ctx_compute = make_unique_ggml_context(buf_compute_meta.size(), buf_compute_meta.data(), true);
    gf = ggml_new_graph_custom(ctx_compute.get(), kInitialGraphNodes, false);
    // Backends must exist first, because init_scheduler reads backend_names, backends and
    // backend_primary.
    init_backends();
    init_scheduler();
}

void ModelContext::init_backends() {
    kavri::Backends b = kavri::init_backends(kavri::order_devices);
    backend_names = std::move(b.names);
    backends = std::move(b.by_name);
    backend_primary = b.primary;
    backend_cpu = b.cpu;
    set_n_threads_fns = std::move(b.set_n_threads_fns);
}

void ModelContext::init_scheduler() {
    // CPU tensors in the accelerator's host-visible memory make the copies cheaper.
    sched_backends = kavri::ordered(backend_names, backends);
    sched = kavri::make_scheduler(sched_backends, kSchedGraphSize, ggml_backend_get_device(backend_primary),
                                  &sched_bufts);
}

// For example, 20000 tensors give 100000 nodes, while 1000 tensors give 5000 and are raised to
// 65536. A negative count is treated as zero.
size_t ModelContext::graph_size() const { return std::max(kMinGraphNodes, size_t(5) * size_t(std::max(n_tensors, 0))); }

void ModelContext::reset_compute_context() {
    // The metadata needs room for the fixed tensor budget plus a graph of graph_size() nodes. The
    // buffer only ever grows, so a smaller later need reuses it.
    const size_t needed = ggml_tensor_overhead() * kComputeTensors + ggml_graph_overhead_custom(graph_size(), false);
    if (buf_compute_meta.size() < needed) {
        ctx_compute.reset();  // it lives in the buffer that is about to move
        buf_compute_meta.resize(needed);
    }
    ctx_compute = make_unique_ggml_context(buf_compute_meta.size(), buf_compute_meta.data(), true);
}

ggml_cgraph* ModelContext::graph_init() {
    reset_compute_context();
    if (!ctx_compute) {
        return nullptr;
    }
    return ggml_new_graph_custom(ctx_compute.get(), graph_size(), false);
}

// The built graph is stored in gf, and graph_compute runs whichever graph was reserved last.
ggml_cgraph* ModelContext::graph_reserve(unsigned n_tokens, unsigned n_past) {
    gf = graph_init();
    if (gf == nullptr) {
        std::cerr << "Failed to build graph" << std::endl;
        return nullptr;
    }
    if (graph_build(gf, n_tokens, n_past) == nullptr) {
        std::cerr << "Failed to build graph" << std::endl;
        return nullptr;
    }
    // The scheduler is reset so the reservation starts from a cleared state rather than the
    // previous graph's.
    ggml_backend_sched_reset(sched.get());
    if (!ggml_backend_sched_reserve(sched.get(), gf)) {
        std::cerr << "Failed to allocate compute buffers" << std::endl;
        return nullptr;
    }
    return gf;
}

ggml_status ModelContext::graph_compute() {
    const kavri::BarrierWait barrier_wait;
    // The scheduler is not reset here; generate_next_token's step guard does that after the step.
    // A failure is only logged, and the status is returned.
    const ggml_status status = ggml_backend_sched_graph_compute_async(sched.get(), gf);
    if (status != GGML_STATUS_SUCCESS) {
        std::cerr << "graph_compute_async failed with error " << static_cast<int>(status) << std::endl;
    }
    return status;
}

void ModelContext::free_threadpool(ggml_threadpool* pool) {
    if (auto fn = cpu_proc<void (*)(ggml_threadpool*)>("ggml_threadpool_free")) {
        fn(pool);
    }
}

void ModelContext::hand_pool_to_cpu(ggml_threadpool* pool) {
    if (backend_cpu == nullptr) {
        return;
    }
    ggml_backend_dev_t dev = ggml_backend_get_device(backend_cpu);
    ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
    // This is the same registry lookup as cpu_proc, but made on backend_cpu's own device. A
    // missing symbol leaves the backend's pool unchanged.
    auto set_pool = reg ? reinterpret_cast<void (*)(ggml_backend*, ggml_threadpool*)>(
                              ggml_backend_reg_get_proc_address(reg, "ggml_backend_cpu_set_threadpool"))
                        : nullptr;
    if (set_pool != nullptr) {
        set_pool(backend_cpu, pool);
    }
}

void ModelContext::attach_threadpool(ggml_threadpool* pool) {
    ggml_threadpool* old = threadpool;
    threadpool = pool;
    hand_pool_to_cpu(pool);
    if (n_threads > 0) {  // a caller's own pool may come before any thread count is known
        // Every backend that registered a thread-count setter is given the pipeline's count again,
        // alongside the new pool.
        for (auto& [backend, fn] : set_n_threads_fns) {
            fn(backend, n_threads);
        }
    }
    if (old != nullptr && old != pool) {
        free_threadpool(old);
    }
}

void ModelContext::detach_threadpool() {
    if (threadpool == nullptr) {
        return;
    }
    ggml_threadpool* old = threadpool;
    threadpool = nullptr;
    hand_pool_to_cpu(nullptr);
    free_threadpool(old);
}

}  // namespace velkan
