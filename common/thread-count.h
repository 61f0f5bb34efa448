// How many compute threads a model starts when its caller names no count: one per physical
// core among the CPUs this process may run on. A process confined by taskset or a cpuset then
// starts no more threads than it may run at once, and the SMT siblings of one core (which
// share its arithmetic units) count once.
#pragma once

#include <string>
#include <vector>

namespace kavri {

// Where the kernel describes each CPU (cpuN/topology/...).
inline constexpr char kSysfsCpuRoot[] = "/sys/devices/system/cpu";

// The count for the CPUs in this process's affinity mask, under the kernel's topology.
int default_thread_count();

// The physical cores among `cpus` (see count_physical_cores), at least 1; without CPUs (a mask
// that could not be read), the machine's hardware thread count.
int default_thread_count(const std::vector<int>& cpus, const std::string& sysfs_root);

// The CPUs in this process's affinity mask, in increasing order; empty when it cannot be read.
std::vector<int> allowed_cpus();

// The physical cores among `cpus`: CPUs that share a sibling list (`sysfs_root`/cpuN/topology/
// core_cpus_list, else thread_siblings_list) count once; a CPU without a readable list counts
// as a core of its own.
int count_physical_cores(const std::vector<int>& cpus, const std::string& sysfs_root = kSysfsCpuRoot);

// A CPU list as the kernel writes it ("0-3,8,10-11"), in increasing order; empty when malformed.
std::vector<int> parse_cpu_list(const std::string& text);

}  // namespace kavri
