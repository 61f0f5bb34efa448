// Peak resident memory while loading a model, against the file's size plus the memory the
// model allocates besides its weights, and the resident memory over 20 create/destroy
// rounds: in all, and per round once the C library's reuse of freed blocks has settled.
// Each model has its own program (the model libraries each carry their own copy of the
// common code); each prints its ratios.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "test-paths.h"

namespace memory_bench {


// VmRSS or VmHWM of this process in bytes.
inline double status_bytes(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::atof(line.c_str() + std::strlen(key)) * 1024.0;
        }
    }
    return 0.0;
}

// Peak resident memory restarts from the current resident memory.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

struct Model {
    const char* name;
    std::vector<std::string> files;
    double extra_bytes;  // allocated by design besides the weights
    std::function<std::function<void()>()> load;  // returns the release
};

inline void measure(const Model& m) {
    double file_bytes = 0;
    for (const std::string& f : m.files) file_bytes += static_cast<double>(std::filesystem::file_size(f));
    // Warm-up round: code pages, backend registries and the allocator's first arenas.
    m.load()();
    const double before = status_bytes("VmRSS:");
    reset_peak();
    std::function<void()> release = m.load();
    const double peak = status_bytes("VmHWM:") - before;
    release();
    const double limit = file_bytes + m.extra_bytes;
    std::printf("%-12s file %8.1f MiB  extra %7.1f MiB  load peak %8.1f MiB  ratio %.3f (limit 1.1)\n", m.name,
                mib(file_bytes), mib(m.extra_bytes), mib(peak), peak / limit);

    // The C library keeps freed blocks for reuse once its mmap threshold has risen to their size,
    // so resident memory settles over the first rounds; a leak keeps growing after that.
    constexpr int kRounds = 20, kSettle = 5;
    const double first = status_bytes("VmRSS:");
    double settled = first;
    for (int round = 1; round <= kRounds; round++) {
        m.load()();
        if (round == kSettle) settled = status_bytes("VmRSS:");
    }
    const double after = status_bytes("VmRSS:");
    std::printf("%-12s %d create/destroy rounds: resident %8.1f -> %8.1f MiB (%+.1f MiB); after round %d %+.1f KiB/round\n",
                m.name, kRounds, mib(first), mib(after), mib(after - first), kSettle,
                (after - settled) / 1024.0 / (kRounds - kSettle));
}


// Loads ggml's backends and quiets its log; the folder for the model files.
inline std::string setup(const char* name) {
    ggml_backend_load_all_from_path(kavri_test::backend_dir().c_str());
    ggml_log_set([](ggml_log_level level, const char* text, void*) {
        if (level >= GGML_LOG_LEVEL_WARN) std::fputs(text, stderr);
    }, nullptr);
    return kavri_test::temp_dir(std::string("bench-memory-") + name);
}

}  // namespace memory_bench
