// The default thread count: CPU lists as the kernel writes them, and physical cores counted
// from a topology folder laid out like /sys/devices/system/cpu.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "test-paths.h"
#include "thread-count.h"

namespace fs = std::filesystem;

TEST(ThreadCount, ParsesCpuLists) {
    const struct {
        const char* text;
        std::vector<int> cpus;
    } cases[] = {
        {"0", {0}},
        {"0-3", {0, 1, 2, 3}},
        {"0-1,8-9\n", {0, 1, 8, 9}},
        {"5,2,3", {2, 3, 5}},
        {"4-4", {4}},
        {"", {}},
        {"1,", {}},
        {"3-1", {}},
        {"a", {}},
        {"1-x", {}},
        {"-2", {}},
        {"2 3", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kavri::parse_cpu_list(c.text), c.cpus) << '"' << c.text << '"';
    }
}

namespace {

// A topology folder: for each CPU, the text of its core_cpus_list and of its
// thread_siblings_list (an empty text leaves that file out).
std::string write_topology(const std::string& name, const std::map<int, std::pair<std::string, std::string>>& lists) {
    const std::string root = kavri_test::temp_dir("thread-count-" + name);
    fs::remove_all(root);
    for (const auto& [cpu, texts] : lists) {
        const fs::path dir = fs::path(root) / ("cpu" + std::to_string(cpu)) / "topology";
        fs::create_directories(dir);
        if (!texts.first.empty()) std::ofstream(dir / "core_cpus_list") << texts.first << "\n";
        if (!texts.second.empty()) std::ofstream(dir / "thread_siblings_list") << texts.second << "\n";
    }
    return root;
}

// Four cores of two hardware threads each: CPU n and n + 4 share a core.
std::map<int, std::pair<std::string, std::string>> four_two_way_cores() {
    std::map<int, std::pair<std::string, std::string>> smt;
    for (int cpu = 0; cpu < 8; cpu++) {
        const std::string list = std::to_string(cpu % 4) + "," + std::to_string(cpu % 4 + 4);
        smt[cpu] = {list, list};
    }
    return smt;
}

}  // namespace

TEST(ThreadCount, CountsPhysicalCoresAmongTheCpusGiven) {
    const std::string two_way = write_topology("smt", four_two_way_cores());
    // Older kernels write thread_siblings_list alone, in ranges.
    const std::string siblings_only = write_topology("siblings", {{0, {"", "0-1"}}, {1, {"", "0-1"}}, {2, {"", "2-3"}}});
    // A list that names other CPUs but not the one it belongs to is not believed.
    const std::string odd = write_topology("odd", {{0, {"1", ""}}, {1, {"1", ""}}});

    const struct {
        const char* what;
        std::string root;
        std::vector<int> cpus;
        int cores;
    } cases[] = {
        {"every CPU", two_way, {0, 1, 2, 3, 4, 5, 6, 7}, 4},
        {"one core's two threads", two_way, {1, 5}, 1},
        {"two cores, one thread each", two_way, {0, 1}, 2},
        {"three CPUs on two cores", two_way, {2, 6, 3}, 2},
        {"sibling lists alone", siblings_only, {0, 1, 2}, 2},
        {"a CPU without topology is a core", siblings_only, {0, 1, 9}, 2},
        {"no topology folder at all", two_way + "/missing", {0, 1, 2}, 3},
        {"a list without its own CPU", odd, {0, 1}, 2},
        {"no CPUs", two_way, {}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kavri::count_physical_cores(c.cpus, c.root), c.cores) << c.what;
    }
}

// The count a model starts: one thread per core, however many of a core's hardware threads
// the affinity mask holds.
TEST(ThreadCount, DefaultCountIsOneThreadPerCore) {
    // CPU 8 has no topology files.
    const std::string root = write_topology("default", four_two_way_cores());
    const struct {
        const char* what;
        std::vector<int> cpus;
        int threads;
    } cases[] = {
        {"every CPU", {0, 1, 2, 3, 4, 5, 6, 7}, 4},
        {"both threads of one core and one of another", {1, 5, 2}, 2},
        {"one core's two threads", {3, 7}, 1},
        {"a CPU without topology is a core", {0, 4, 8}, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kavri::default_thread_count(c.cpus, root), c.threads) << c.what;
    }
    // No mask to go by: the machine's hardware threads, and never none.
    EXPECT_EQ(kavri::default_thread_count({}, root), std::max(1, static_cast<int>(std::thread::hardware_concurrency())));
}

// The mask this process runs under, read back after it was narrowed on this thread.
TEST(ThreadCount, FollowsTheAffinityMask) {
    const std::vector<int> all = kavri::allowed_cpus();
    ASSERT_FALSE(all.empty());
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(all.back(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    const std::vector<int> narrowed = kavri::allowed_cpus();
    const int count = kavri::default_thread_count();
    sched_setaffinity(0, sizeof(saved), &saved);
    EXPECT_EQ(narrowed, std::vector<int>{all.back()});
    EXPECT_EQ(count, 1);
    EXPECT_EQ(kavri::allowed_cpus(), all);
}
