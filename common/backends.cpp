/*
 * Creates the program's ggml backends. The CPU device is listed last among the enumerated devices,
 * and a DeviceOrdering function chooses both the start-up order and the primary device. Each
 * backend that starts is stored under its device name, in that order. The setup also records the
 * CPU backend and, for each backend that exports one, its thread-count setter. set_n_threads,
 * ordered and make_scheduler then work on that result: they fix thread counts, list the backends
 * by name order, and build a scheduler whose CPU entries can use a device's host buffer type.
 */
#include "backends.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace kavri {

namespace {

bool is_gpu(enum ggml_backend_dev_type t) { return t == GGML_BACKEND_DEVICE_TYPE_GPU || t == GGML_BACKEND_DEVICE_TYPE_IGPU; }

}  // namespace

// Puts discrete and integrated GPUs first, then accelerators, then the CPU, keeping listed order
// within each group. The primary is the first GPU or CPU in that order and never an accelerator:
// [ACCEL, GPU, CPU] gives order [1, 0, 2] and primary 1, while [ACCEL, CPU] gives [0, 1] and
// primary 1.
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

// Keeps every non-CPU device in the order listed and puts the CPU after them; the primary is
// whatever comes first, so it is -1 only for an empty list.
std::vector<size_t> order_devices_as_listed(const std::vector<DeviceEntry>& devices, int& primary) {
    std::vector<size_t> order;
    for (size_t i = 0; i < devices.size(); i++) {
        if (devices[i].type != GGML_BACKEND_DEVICE_TYPE_CPU) order.push_back(i);
    }
    for (size_t i = 0; i < devices.size(); i++) {
        if (devices[i].type == GGML_BACKEND_DEVICE_TYPE_CPU) order.push_back(i);
    }
    primary = order.empty() ? -1 : static_cast<int>(order.front());
    return order;
}

unique_ggml_backend_t init_primary_backend(DeviceOrdering ordering) {
    // The other backends are freed when b leaves scope; only the primary's owner is moved out.
    Backends b = init_backends(ordering);
    for (auto& [name, backend] : b.by_name) {
        if (backend.get() == b.primary) {
            return std::move(backend);
        }
    }
    return nullptr;
}

std::string missing_cpu_backend() {
    // An empty string means a CPU device is registered; callers treat any text as the error
    // message.
    if (ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) != nullptr) {
        return {};
    }
    const char* root = std::getenv("KAVRI_PLUGIN_PATH");
    if (root == nullptr || *root == '\0') {
        return "no CPU backend is loaded (KAVRI_PLUGIN_PATH, whose common/lib folder holds ggml's backends, is not set)";
    }
    const std::filesystem::path folder = std::filesystem::path(root) / "common/lib";
    return "no CPU backend found in " + folder.string() + " ($KAVRI_PLUGIN_PATH/common/lib)";
}

SetThreadsFn find_set_n_threads(ggml_backend* backend) {
    ggml_backend_dev_t dev = ggml_backend_get_device(backend);
    // A backend without a device or registry has no setter; the proc address itself may also come
    // back null.
    ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
    if (reg == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<SetThreadsFn>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
}

Backends init_backends(DeviceOrdering ordering) {
    // Throws before enumerating, so every later step can count on a CPU device existing.
    if (const std::string missing = missing_cpu_backend(); !missing.empty()) {
        throw std::runtime_error(missing);
    }
    std::vector<DeviceEntry> entries;
    std::vector<ggml_backend_dev_t> devs;
    for (size_t i = 0; i < ggml_backend_dev_count(); i++) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        // CPU devices are skipped here and one is appended below by type, so at most one CPU entry
        // exists and it is always last.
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

    Backends b;
    int primary = -1;
    std::string primary_name;
    // The ordering may leave devices out; a device that fails to start is skipped and cannot
    // become primary.
    for (size_t i : ordering(entries, primary)) {
        ggml_backend_t backend = ggml_backend_dev_init(devs[i], nullptr);
        if (backend == nullptr) {
            continue;
        }
        const std::string& name = entries[i].name;
        // Devices sharing a name keep one entry in names, and reset frees the earlier backend so
        // the later one wins.
        if (b.by_name.count(name) == 0) {
            b.names.push_back(name);
        }
        b.by_name[name].reset(backend);
        if (static_cast<int>(i) == primary) {
            primary_name = name;
        }
        if (entries[i].type == GGML_BACKEND_DEVICE_TYPE_CPU) {
            b.cpu = backend;
        }
    }
    // If the primary did not start, the fallback takes the last name started; both orderings start
    // the CPU last.
    CHECK(!b.by_name.empty()) << "failed to initialize any backend";
    if (primary_name.empty() || b.by_name.count(primary_name) == 0) {
        primary_name = b.names.back();  // the CPU when its device initialised
    }
    b.primary = b.by_name.at(primary_name).get();
    // Setters are gathered in names order, which is start-up order.
    for (const std::string& name : b.names) {
        ggml_backend* backend = b.by_name.at(name).get();
        if (SetThreadsFn fn = find_set_n_threads(backend)) {
            b.set_n_threads_fns.emplace_back(backend, fn);
        }
    }
    return b;
}

void set_n_threads(const Backends& backends, int n_threads) {
    for (const auto& [backend, fn] : backends.set_n_threads_fns) {
        fn(backend, n_threads);
    }
}

void set_n_threads(ggml_backend* backend, int n_threads) {
    if (SetThreadsFn fn = find_set_n_threads(backend)) {
        fn(backend, n_threads);
    }
}

// at() throws if a name has no backend, so names and by_name must come from the same Backends.
std::vector<ggml_backend*> ordered(const std::vector<std::string>& names,
                                   const std::unordered_map<std::string, unique_ggml_backend_t>& by_name) {
    std::vector<ggml_backend*> list;
    for (const std::string& name : names) {
        list.push_back(by_name.at(name).get());
    }
    return list;
}

unique_ggml_sched_t make_scheduler(const std::vector<ggml_backend*>& list, size_t graph_size,
                                   ggml_backend_dev_t host_device, std::vector<ggml_backend_buffer_type*>* sched_bufts) {
    // Each backend gets its default buffer type, except CPU backends: these use host_device's host
    // buffer type when one is given and it has one.
    std::vector<ggml_backend_buffer_type*> bufts;
    for (ggml_backend* backend : list) {
        ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(backend);
        ggml_backend_dev_t dev = ggml_backend_get_device(backend);
        if (host_device != nullptr && dev && ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU) {
            if (ggml_backend_buffer_type_t host = ggml_backend_dev_host_buffer_type(host_device)) {
                buft = host;
            }
        }
        bufts.push_back(buft);
    }
    // ggml_backend_sched_new takes a non-const array, so the const list is copied; parallel is off
    // and op offload is on.
    std::vector<ggml_backend*> backends = list;
    unique_ggml_sched_t sched(ggml_backend_sched_new(backends.data(), bufts.data(), static_cast<int>(backends.size()),
                                                     graph_size, false, true));
    // The buffer types are handed out only after the scheduler is built, in the same order as its
    // backends.
    if (sched_bufts != nullptr) *sched_bufts = std::move(bufts);
    return sched;
}

}  // namespace kavri
