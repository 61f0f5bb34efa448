/*
 * Sets up the vision model's shared ggml state and derives the config's dependent values. The
 * ModelContext constructor picks a thread count and sizes one reusable metadata buffer for up to
 * kGraphNodes tensors plus a graph. It then creates the weight and compute contexts and a first
 * graph, initializes the backends and passes the thread count to every backend setter it gets
 * back. graph_init rebuilds the compute context over that same buffer for each new graph.
 * VisionConfig computes head_dim, spatial_merge_unit and num_grid_per_side from the sizes it is
 * given.
 */
#include <cmath>
#include <thread>

#include "backends.h"
#include "thread-count.h"
#include "velkan-vision.h"

namespace velkan_vision {

namespace {
constexpr size_t kGraphNodes = 8192;
}

ModelContext::ModelContext() {
    n_threads = kavri::default_thread_count();
    // Room for kGraphNodes tensor headers plus the graph itself; graph_init reuses this buffer, so
    // it is sized only once.
    buf_compute_meta.resize(ggml_tensor_overhead() * kGraphNodes + ggml_graph_overhead());
    ctx_data = make_unique_ggml_context(ggml_tensor_overhead() * 2048, nullptr, true);
    ctx_compute = make_unique_ggml_context(buf_compute_meta.size(), buf_compute_meta.data(), true);
    gf = ggml_new_graph_custom(ctx_compute.get(), kGraphNodes, false);

    // Accelerators first, in ggml's device order; the scheduler wants the CPU last.
    kavri::Backends b = kavri::init_backends(kavri::order_devices_as_listed);
    backend_names = std::move(b.names);
    backends = std::move(b.by_name);
    set_n_threads_fns = std::move(b.set_n_threads_fns);
    // Each setter gets its own backend and the shared n_threads.
    for (auto& entry : set_n_threads_fns) {
        entry.second(entry.first, n_threads);
    }
}

ModelContext::~ModelContext() = default;

ggml_cgraph* ModelContext::graph_init() {
    // Replacing the context over the same buffer invalidates every tensor and graph built in the
    // old one; gf is not updated here, so callers must use the returned graph.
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
    // Example: a merge size of 2 gives a unit of 4 patches per merged row.
    spatial_merge_unit = spatial_merge_size * spatial_merge_size;
    // Example: 2304 embeddings give 48 per side; for a count that is not square, the int cast
    // rounds the root down.
    num_grid_per_side = num_position_embeddings > 0
                            ? static_cast<int>(std::sqrt(static_cast<double>(num_position_embeddings)))
                            : 0;
}

}  // namespace velkan_vision
