// How the threads of a graph wait for each other. ggml's CPU backend ends every node with a
// barrier. Spinning there is fastest while the CPUs are free; once other programs share them,
// the spinning threads hold the CPUs the slowest thread needs and a call takes ten times or
// more its time alone, while threads that sleep at once lose only the CPUs' share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavri {

// Held by the calling thread for one graph's computation. While other programs used the
// calling thread's CPUs since the last choice (at least half a CPU of their work, measured
// from /proc/stat over a quarter second or more), the OpenMP team that thread starts sleeps
// at once at every barrier, and the thread's own setting comes back when the guard goes, on
// every path out; while they left the CPUs free, the team keeps the thread's own wait (the
// runtime's short spin, unless the host chose another) and the runtime is not touched. Set
// per calling thread through the API of the LLVM OpenMP runtime that serves ggml's CPU
// backend, so neither the environment nor the host's own OpenMP threads change; does
// nothing when no such runtime is loaded.
class BarrierWait {
public:
    BarrierWait();
    // With the answer to "do other programs use the CPUs?" given instead of measured.
    explicit BarrierWait(bool contended);
    ~BarrierWait();
    BarrierWait(const BarrierWait&) = delete;
    BarrierWait& operator=(const BarrierWait&) = delete;

private:
    bool open_runtime();
    void hold(bool contended);

    void* runtime_ = nullptr;
    void (*set_blocktime_)(int) = nullptr;
    int (*get_blocktime_)() = nullptr;
    int own_setting_ = 0;
    bool changed_ = false;
};

// One CPU's clock ticks as /proc/stat counts them.
struct CpuTicks {
    int cpu = -1;
    uint64_t busy = 0;   // user, nice, system, irq, softirq, steal
    uint64_t total = 0;  // busy, idle and iowait
};

// The per-CPU lines ("cpuN user nice system idle iowait irq softirq steal ...") of
// /proc/stat's text, in file order; the all-CPU line and malformed lines are skipped.
std::vector<CpuTicks> parse_cpu_ticks(const std::string& proc_stat);

// How many CPUs' worth of work programs other than this one did on `cpus` between two
// readings, given this process's CPU seconds in between; the time is the CPUs' own tick
// count. 0 when none of `cpus` is in both readings or no tick passed; never below 0.
double others_cpu_load(const std::vector<CpuTicks>& before, const std::vector<CpuTicks>& after,
                       const std::vector<int>& cpus, double own_cpu_seconds, double ticks_per_second);

}  // namespace kavri
