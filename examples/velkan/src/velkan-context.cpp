#include "velkan-context.h"

#include <algorithm>
#include <iostream>

namespace velkan {

namespace {

constexpr size_t kComputeTensors = 12288;
constexpr size_t kKvTensors = 2048;
constexpr size_t kInitialGraphNodes = 8192;
constexpr size_t kMinGraphNodes = 65536;
constexpr size_t kSchedGraphSize = 8192;

bool is_gpu(enum ggml_backend_dev_type t) { return t == GGML_BACKEND_DEVICE_TYPE_GPU || t == GGML_BACKEND_DEVICE_TYPE_IGPU; }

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

std::vector<size_t> order_devices(const std::vector<DeviceEntry>& devices, int& primary) {
    std::vector<size_t> order;
    for (size_t i = 0; i < devices.size(); i++) {
        if (is_gpu(devices[i].type)) order.push_back(i);
    }
    for (size_t i = 0; i < devices.size(); i++) {
        if (devices[i].type == GGML_BACKEND_DEVICE_TYPE_ACCEL) order.push_back(i);
    }
    for (size_t i = 0; i < devices.size(); i++) {
        if (devices[i].type == GGML_BACKEND_DEVICE_TYPE_CPU) order.push_back(i);
    }
    primary = -1;
    for (size_t i : order) {
        if (is_gpu(devices[i].type) || devices[i].type == GGML_BACKEND_DEVICE_TYPE_CPU) {
            primary = static_cast<int>(i);
            break;
        }
    }
    return order;
}

ModelContext::ModelContext(int reserved) : reserved(reserved) {
    buf_compute_meta.resize(ggml_tensor_overhead() * kComputeTensors + ggml_graph_overhead());
    ctx_kv = make_unique_ggml_context(ggml_tensor_overhead() * kKvTensors, nullptr, true);
    ctx_compute = make_unique_ggml_context(buf_compute_meta.size(), buf_compute_meta.data(), true);
    gf = ggml_new_graph_custom(ctx_compute.get(), kInitialGraphNodes, false);
    init_backends();
    init_scheduler();
}

void ModelContext::init_backends() {
    // Every device except the CPU, then the CPU itself (ggml may register several CPU
    // variants under one CPU device; only the one ggml names by type is used).
    std::vector<DeviceEntry> entries;
    std::vector<ggml_backend_dev_t> devs;
    for (size_t i = 0; i < ggml_backend_dev_count(); i++) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        if (ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU) {
            continue;
        }
        devs.push_back(dev);
        entries.push_back({ggml_backend_dev_name(dev), ggml_backend_dev_type(dev)});
    }
    if (ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU)) {
        devs.push_back(cpu);
        entries.push_back({ggml_backend_dev_name(cpu), GGML_BACKEND_DEVICE_TYPE_CPU});
    }

    int primary = -1;
    std::string primary_name;
    for (size_t i : order_devices(entries, primary)) {
        ggml_backend_t backend = ggml_backend_dev_init(devs[i], nullptr);
        if (backend == nullptr) {
            continue;
        }
        const std::string& name = entries[i].name;
        if (backends.count(name) == 0) {
            backend_names.push_back(name);
        }
        backends[name].reset(backend);
        if (static_cast<int>(i) == primary) {
            primary_name = name;
        }
    }
    CHECK(backends.size() >= 1) << "failed to initialize any backend";
    if (primary_name.empty() || backends.count(primary_name) == 0) {
        primary_name = backend_names.back();  // the CPU when its device initialised
    }
    backend_primary = backends.at(primary_name).get();

    for (auto& [name, backend] : backends) {
        ggml_backend_dev_t dev = ggml_backend_get_device(backend.get());
        ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
        if (reg == nullptr) {
            continue;
        }
        auto fn = reinterpret_cast<void (*)(ggml_backend*, int)>(
            ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
        if (fn != nullptr) {
            set_n_threads_fns.emplace_back(backend.get(), fn);
        }
    }
}

void ModelContext::init_scheduler() {
    sched_bufts.clear();
    sched_backends.clear();
    ggml_backend_dev_t primary_dev = ggml_backend_get_device(backend_primary);
    for (const std::string& name : backend_names) {
        ggml_backend* backend = backends.at(name).get();
        ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(backend);
        ggml_backend_dev_t dev = ggml_backend_get_device(backend);
        if (dev && ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU) {
            // CPU tensors in the accelerator's host-visible memory make the copies cheaper.
            if (ggml_backend_buffer_type_t host = primary_dev ? ggml_backend_dev_host_buffer_type(primary_dev) : nullptr) {
                buft = host;
            }
            backend_cpu = backend;
        }
        sched_bufts.push_back(buft);
        sched_backends.push_back(backend);
    }
    sched.reset(ggml_backend_sched_new(sched_backends.data(), sched_bufts.data(),
                                       static_cast<int>(sched_backends.size()), kSchedGraphSize, false, true));
}

size_t ModelContext::graph_size() const { return std::max(kMinGraphNodes, size_t(5) * size_t(std::max(n_tensors, 0))); }

void ModelContext::reset_compute_context() {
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
    ggml_backend_sched_reset(sched.get());
    if (!ggml_backend_sched_reserve(sched.get(), gf)) {
        std::cerr << "Failed to allocate compute buffers" << std::endl;
        return nullptr;
    }
    return gf;
}

ggml_status ModelContext::graph_compute() {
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
