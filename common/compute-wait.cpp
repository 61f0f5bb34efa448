#include "compute-wait.h"

#include "thread-count.h"

#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

namespace kavri {

namespace {

// The soname ggml's CPU backend links when it is built against LLVM's OpenMP runtime, and
// its per-thread setting of how many milliseconds a waiting thread spins before it sleeps.
constexpr const char* kOpenMpRuntime = "libomp.so.5";
using SetBlocktimeFn = void (*)(int);
using GetBlocktimeFn = int (*)();

// Shorter windows are below the resolution of the kernel's tick counts.
constexpr double kMinWindowSeconds = 0.25;
constexpr double kContendedLoad = 0.5;

double own_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double monotonic_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Reading {
    std::vector<CpuTicks> ticks;
    double own_seconds = 0;
    double at = 0;
};

bool read_cpu_ticks(Reading& out) {
    std::ifstream in("/proc/stat");
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    out.ticks = parse_cpu_ticks(text.str());
    out.own_seconds = own_cpu_seconds();
    out.at = monotonic_seconds();
    return !out.ticks.empty();
}

// Whether other programs used the CPUs: one answer for the process, renewed once a window
// has passed since the reading it was taken from. Between renewals a graph costs a clock
// read, not a read of /proc/stat.
class CpuWatch {
public:
    bool contended() {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool first = baseline_.ticks.empty();
        if (!first && monotonic_seconds() - baseline_.at < kMinWindowSeconds) {
            return contended_;
        }
        Reading now;
        if (!read_cpu_ticks(now)) {
            return true;  // nothing to measure with: the wait that cannot collapse
        }
        if (!first) {
            const double tps = static_cast<double>(sysconf(_SC_CLK_TCK));
            contended_ = others_cpu_load(baseline_.ticks, now.ticks, allowed_cpus(),
                                         now.own_seconds - baseline_.own_seconds, tps) >= kContendedLoad;
        }
        baseline_ = std::move(now);
        return contended_;
    }

private:
    std::mutex mutex_;
    Reading baseline_;  // no ticks until the first reading
    bool contended_ = false;
};

CpuWatch& cpu_watch() {
    static CpuWatch watch;
    return watch;
}

}  // namespace

std::vector<CpuTicks> parse_cpu_ticks(const std::string& proc_stat) {
    std::vector<CpuTicks> out;
    std::istringstream lines(proc_stat);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
        std::istringstream fields(line.substr(3));
        CpuTicks t;
        uint64_t v[8] = {};
        if (!(fields >> t.cpu)) continue;
        int n = 0;
        while (n < 8 && fields >> v[n]) n++;
        if (n < 4) continue;  // user nice system idle at the least
        // user nice system idle iowait irq softirq steal
        t.busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
        t.total = t.busy + v[3] + v[4];
        out.push_back(t);
    }
    return out;
}

double others_cpu_load(const std::vector<CpuTicks>& before, const std::vector<CpuTicks>& after,
                       const std::vector<int>& cpus, double own_cpu_seconds, double ticks_per_second) {
    std::unordered_map<int, CpuTicks> first;
    for (const CpuTicks& t : before) first[t.cpu] = t;
    double busy = 0, elapsed = 0;
    int counted = 0;
    for (const CpuTicks& b : after) {
        const auto a = first.find(b.cpu);
        if (a == first.end() || std::find(cpus.begin(), cpus.end(), b.cpu) == cpus.end()) continue;
        if (b.busy < a->second.busy || b.total < a->second.total) continue;  // counters restarted
        busy += static_cast<double>(b.busy - a->second.busy);
        elapsed += static_cast<double>(b.total - a->second.total);
        counted++;
    }
    if (counted == 0 || elapsed <= 0 || ticks_per_second <= 0) return 0;
    const double seconds = elapsed / counted / ticks_per_second;
    return std::max(0.0, (busy / ticks_per_second - own_cpu_seconds) / seconds);
}

BarrierWait::BarrierWait() {
    if (open_runtime()) {
        hold(cpu_watch().contended());
    }
}

BarrierWait::BarrierWait(bool contended) {
    if (open_runtime()) {
        hold(contended);
    }
}

BarrierWait::~BarrierWait() {
    if (changed_) {
        set_blocktime_(own_setting_);
    }
    if (runtime_ != nullptr) {
        dlclose(runtime_);
    }
}

bool BarrierWait::open_runtime() {
    // Looked up each time: the runtime arrives with the CPU backend, loaded after start-up.
    // The handle keeps it loaded until the setting is put back.
    runtime_ = dlopen(kOpenMpRuntime, RTLD_NOW | RTLD_NOLOAD);
    if (runtime_ == nullptr) {
        return false;
    }
    set_blocktime_ = reinterpret_cast<SetBlocktimeFn>(dlsym(runtime_, "kmp_set_blocktime"));
    get_blocktime_ = reinterpret_cast<GetBlocktimeFn>(dlsym(runtime_, "kmp_get_blocktime"));
    return set_blocktime_ != nullptr && get_blocktime_ != nullptr;
}

void BarrierWait::hold(bool contended) {
    // Free CPUs leave the runtime alone: setting even its default value marks it as chosen,
    // and a chosen wait no longer drops to sleeping when the runtime itself runs more
    // threads than there are CPUs. Putting the setting back marks it too, which only
    // matters to a thread that had chosen nothing.
    if (!contended) {
        return;
    }
    own_setting_ = get_blocktime_();
    set_blocktime_(0);
    changed_ = true;
}

}  // namespace kavri
