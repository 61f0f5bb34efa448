#include <cmath>
#include <thread>

#include "velkan-vision.h"

namespace velkan_vision {

namespace {
constexpr size_t kGraphNodes = 8192;
}

ModelContext::ModelContext() {
    // A later device of the same name replaces the earlier one and keeps its place.
    auto add_backend = [this](const std::string& name, ggml_backend_t backend) {
        if (backends.count(name) == 0) {
            backend_names.push_back(name);
        }
        backends[name].reset(backend);
    };
    n_threads = static_cast<int>(std::thread::hardware_concurrency());
    buf_compute_meta.resize(ggml_tensor_overhead() * kGraphNodes + ggml_graph_overhead());
    ctx_data = make_unique_ggml_context(ggml_tensor_overhead() * 2048, nullptr, true);
    ctx_compute = make_unique_ggml_context(buf_compute_meta.size(), buf_compute_meta.data(), true);
    gf = ggml_new_graph_custom(ctx_compute.get(), kGraphNodes, false);

    // Accelerators first, in ggml's device order; the scheduler wants the CPU last.
    for (size_t i = 0; i < ggml_backend_dev_count(); i++) {
        ggml_backend_dev_t device = ggml_backend_dev_get(i);
        if (ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_CPU) {
            continue;
        }
        ggml_backend_t backend = ggml_backend_dev_init(device, nullptr);
        if (backend == nullptr) {
            continue;
        }
        add_backend(ggml_backend_dev_name(device), backend);
    }
    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (cpu != nullptr) {
        ggml_backend_t backend = ggml_backend_dev_init(cpu, nullptr);
        if (backend != nullptr) {
            add_backend(ggml_backend_dev_name(cpu), backend);
        }
    }
    CHECK(backends.size() >= 1) << "failed to initialize any ggml backend";

    for (auto& entry : backends) {
        ggml_backend* backend = entry.second.get();
        ggml_backend_dev_t device = ggml_backend_get_device(backend);
        ggml_backend_reg_t reg = device != nullptr ? ggml_backend_dev_backend_reg(device) : nullptr;
        if (reg == nullptr) {
            continue;
        }
        auto fn = reinterpret_cast<void (*)(ggml_backend*, int)>(
            ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
        if (fn != nullptr) {
            set_n_threads_fns.emplace_back(backend, fn);
        }
    }
    for (auto& entry : set_n_threads_fns) {
        entry.second(entry.first, n_threads);
    }
}

ModelContext::~ModelContext() = default;

ggml_cgraph* ModelContext::graph_init() {
    ctx_compute = make_unique_ggml_context(buf_compute_meta.size(), buf_compute_meta.data(), true);
    if (!ctx_compute) {
        return nullptr;
    }
    return ggml_new_graph_custom(ctx_compute.get(), kGraphNodes, false);
}

VisionConfig::VisionConfig(int depth, int hidden_size, std::string hidden_act, int intermediate_size, int num_heads,
                           int in_channels, int patch_size, int spatial_merge_size, int temporal_patch_size,
                           int out_hidden_size, int num_position_embeddings, float initializer_range)
    : depth(depth),
      hidden_size(hidden_size),
      hidden_act(std::move(hidden_act)),
      intermediate_size(intermediate_size),
      num_heads(num_heads),
      head_dim(0),
      in_channels(in_channels),
      patch_size(patch_size),
      spatial_merge_size(spatial_merge_size),
      spatial_merge_unit(0),
      temporal_patch_size(temporal_patch_size),
      out_hidden_size(out_hidden_size),
      num_position_embeddings(num_position_embeddings),
      num_grid_per_side(0),
      initializer_range(initializer_range),
      deepstack_visual_indexes{5, 11, 17} {
    compute_derived();
}

void VisionConfig::compute_derived() {
    // A zero head count is refused by the loader; keep the division defined until then.
    head_dim = num_heads != 0 ? hidden_size / num_heads : 0;
    spatial_merge_unit = spatial_merge_size * spatial_merge_size;
    num_grid_per_side = num_position_embeddings > 0
                            ? static_cast<int>(std::sqrt(static_cast<double>(num_position_embeddings)))
                            : 0;
}

}  // namespace velkan_vision
