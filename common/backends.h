// The compute backends of one model: device ordering, the backends themselves, their
// thread count and the scheduler over them.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kavri-common.h"

namespace kavri {

// One device as the backend ordering sees it.
struct DeviceEntry {
    std::string name;
    enum ggml_backend_dev_type type;
};

// Orders devices for the scheduler: returns indexes into `devices` (the CPU must come last)
// and sets `primary` to the index of the device that holds the weights (-1 when none).
using DeviceOrdering = std::vector<size_t> (*)(const std::vector<DeviceEntry>& devices, int& primary);

// GPUs in ggml's order, then accelerators (BLAS-like helpers), then the CPU; the primary is
// the first GPU, else the CPU (an accelerator only helps with some operations).
std::vector<size_t> order_devices(const std::vector<DeviceEntry>& devices, int& primary);
// Every device in ggml's order, the CPU last; the primary is the first.
std::vector<size_t> order_devices_as_listed(const std::vector<DeviceEntry>& devices, int& primary);

using SetThreadsFn = void (*)(ggml_backend*, int);

struct Backends {
    std::vector<std::string> names;  // scheduler order
    std::unordered_map<std::string, unique_ggml_backend_t> by_name;
    ggml_backend* primary = nullptr;
    ggml_backend* cpu = nullptr;
    std::vector<std::pair<ggml_backend*, SetThreadsFn>> set_n_threads_fns;
};

// Empty when ggml has a CPU device; otherwise why not, naming the folder the plug-in loads
// ggml's backends from ($KAVRI_PLUGIN_PATH/common/lib), read from the environment now.
std::string missing_cpu_backend();

// One backend per device (ggml may list several CPU variants under one CPU device: only the
// one ggml names by type is used), in `ordering`'s order; a later device of the same name
// replaces the earlier one and keeps its place. Throws when ggml has no CPU device (every
// scheduler ends on it) or no backend initialises.
Backends init_backends(DeviceOrdering ordering = order_devices);

// The primary backend alone, the others released; throws when none initialises.
unique_ggml_backend_t init_primary_backend(DeviceOrdering ordering = order_devices);

// The backend's registry function that sets its thread count, null when it has none.
SetThreadsFn find_set_n_threads(ggml_backend* backend);
void set_n_threads(const Backends& backends, int n_threads);
// One backend; nothing when its registry has no such function.
void set_n_threads(ggml_backend* backend, int n_threads);

// The backends in scheduler order.
std::vector<ggml_backend*> ordered(const std::vector<std::string>& names,
                                   const std::unordered_map<std::string, unique_ggml_backend_t>& by_name);

// A scheduler over `list` in order. With `host_device`, the CPU backend's tensors go to that
// device's host-visible buffer type, which makes copies to it cheaper. The buffer types it
// was made with go to `sched_bufts` when given.
unique_ggml_sched_t make_scheduler(const std::vector<ggml_backend*>& list, size_t graph_size,
                                   ggml_backend_dev_t host_device = nullptr,
                                   std::vector<ggml_backend_buffer_type*>* sched_bufts = nullptr);

}  // namespace kavri
