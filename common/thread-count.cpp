/*
 * Picks a default thread count of one per physical core among the CPUs this process may run on.
 * allowed_cpus reads the affinity mask, and default_thread_count passes those CPUs to
 * count_physical_cores. That function reads each CPU's sibling list from the topology files,
 * parses it with parse_cpu_list and keys the core by the list's lowest CPU. If the mask cannot be
 * read, the count falls back to the hardware thread count. A CPU whose sibling list is unreadable
 * or does not name it counts as its own core.
 */
#include "thread-count.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

namespace kavri {

// The kernel's files end in a newline, so trailing newlines and spaces are trimmed first. getline
// never yields the empty item after a trailing comma, so that case is rejected at once; an empty
// item in the middle, as in "0,,1", is rejected inside the loop.
std::vector<int> parse_cpu_list(const std::string& text) {
    std::string list = text;
    while (!list.empty() && (list.back() == '\n' || list.back() == ' ')) list.pop_back();
    if (list.empty() || list.back() == ',') return {};
    std::vector<int> cpus;
    std::string item;
    std::istringstream in(list);
    while (std::getline(in, item, ',')) {
        if (item.empty()) return {};
        const size_t dash = item.find('-');
        try {
            size_t used = 0;
            const int first = std::stoi(item.substr(0, dash), &used);
            // stoi skips leading blanks and stops at the first non-digit, so the parsed length
            // must reach the dash or the item's end: "3x" and "3 -5" are rejected. "-5" has an
            // empty head, so stoi throws and the catch returns an empty list.
            if (used != (dash == std::string::npos ? item.size() : dash)) return {};
            int last = first;
            if (dash != std::string::npos) {
                const std::string tail = item.substr(dash + 1);
                last = std::stoi(tail, &used);
                if (used != tail.size()) return {};
            }
            // Example: "10-11" gives first 10 and last 11, so both CPUs are pushed; "5-3" is
            // rejected.
            if (first < 0 || last < first) return {};
            for (int cpu = first; cpu <= last; cpu++) cpus.push_back(cpu);
        } catch (const std::exception&) {
            return {};
        }
    }
    // Sorting and dropping duplicates keeps the result increasing even for unordered or
    // overlapping items, such as "8,0-3,2".
    std::sort(cpus.begin(), cpus.end());
    cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
    return cpus;
}

std::vector<int> allowed_cpus() {
    // The mask may be wider than cpu_set_t on large machines: grow until the kernel takes it.
    for (int n_cpus = 1024; n_cpus <= (1 << 20); n_cpus *= 2) {
        // CPU_ALLOC sizes the set for n_cpus CPUs, and the deleter calls CPU_FREE on every return
        // path.
        std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(n_cpus), [](cpu_set_t* s) { CPU_FREE(s); });
        if (!set) return {};
        const size_t size = CPU_ALLOC_SIZE(n_cpus);
        CPU_ZERO_S(size, set.get());
        if (sched_getaffinity(0, size, set.get()) != 0) {
            // EINVAL means the kernel's mask is wider than the given size, so the loop doubles
            // n_cpus (1024, 2048, ... up to 2^20) and retries. Any other error returns an empty
            // list.
            if (errno == EINVAL) continue;
            return {};
        }
        std::vector<int> cpus;
        for (int cpu = 0; cpu < n_cpus; cpu++) {
            if (CPU_ISSET_S(cpu, size, set.get())) cpus.push_back(cpu);
        }
        return cpus;
    }
    return {};
}

int count_physical_cores(const std::vector<int>& cpus, const std::string& sysfs_root) {
    // A core is named by the lowest CPU of its sibling list.
    std::set<int> cores;
    for (int cpu : cpus) {
        int core = cpu;
        for (const char* name : {"core_cpus_list", "thread_siblings_list"}) {
            std::ifstream in(sysfs_root + "/cpu" + std::to_string(cpu) + "/topology/" + name);
            std::string text;
            if (in && std::getline(in, text)) {
                const std::vector<int> siblings = parse_cpu_list(text);
                if (std::find(siblings.begin(), siblings.end(), cpu) != siblings.end()) {
                    // Sibling lists come back sorted, so front() is the lowest CPU: with "2,6",
                    // CPUs 2 and 6 both map to core 2 and count once. A list that lacks the CPU
                    // itself is passed over, and the next file is tried.
                    core = siblings.front();
                    break;
                }
            }
        }
        cores.insert(core);
    }
    return static_cast<int>(cores.size());
}

int default_thread_count(const std::vector<int>& cpus, const std::string& sysfs_root) {
    if (cpus.empty()) {
        // hardware_concurrency may report 0, so the result is held to at least 1.
        return std::max(1u, std::thread::hardware_concurrency());
    }
    return std::max(1, count_physical_cores(cpus, sysfs_root));
}

int default_thread_count() { return default_thread_count(allowed_cpus(), kSysfsCpuRoot); }

}  // namespace kavri
