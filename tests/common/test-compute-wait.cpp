// The reading behind the barrier wait: /proc/stat's per-CPU lines, and the work other
// programs did on the CPUs between two readings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compute-wait.h"

using kavri::CpuTicks;

TEST(ComputeWait, ParsesProcStatCpuLines) {
    const std::string text =
        "cpu  100 0 50 900 0 0 0 0 0 0\n"
        "cpu0 10 1 2 100 3 4 5 6 7 8\n"  // guest columns are already in user
        "cpu1 1 2 3 4\n"                 // an old kernel: four columns
        "cpu2 1 2 3\n"                   // too few
        "cpux 1 2 3 4 5\n"
        "cpu12 0 0 0 0 0 0 0 9\n"        // steal only
        "intr 5 6 7\n"
        "cpu3 7 x 1 1\n";                // malformed after user
    const std::vector<CpuTicks> got = kavri::parse_cpu_ticks(text);
    const struct {
        int cpu;
        uint64_t busy, total;
    } want[] = {{0, 10 + 1 + 2 + 4 + 5 + 6, 10 + 1 + 2 + 4 + 5 + 6 + 100 + 3}, {1, 1 + 2 + 3, 1 + 2 + 3 + 4}, {12, 9, 9}};
    ASSERT_EQ(got.size(), std::size(want));
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].cpu, want[i].cpu) << i;
        EXPECT_EQ(got[i].busy, want[i].busy) << i;
        EXPECT_EQ(got[i].total, want[i].total) << i;
    }
    EXPECT_TRUE(kavri::parse_cpu_ticks("").empty());
}

TEST(ComputeWait, OthersLoadIsTheBusyTimeThisProcessDidNotTake) {
    // 100 ticks a second; CPUs 0-3, 1 s apart (100 ticks each); CPU 7 only in the later one.
    const std::vector<CpuTicks> before = {{0, 1000, 5000}, {1, 2000, 5000}, {2, 0, 5000}, {3, 0, 5000}};
    auto after = [&](uint64_t b0, uint64_t b1, uint64_t b2, uint64_t b3) {
        return std::vector<CpuTicks>{
            {0, 1000 + b0, 5100}, {1, 2000 + b1, 5100}, {2, b2, 5100}, {3, b3, 5100}, {7, 100, 100}};
    };
    const std::vector<int> four = {0, 1, 2, 3};
    const struct {
        const char* name;
        std::vector<CpuTicks> after;
        std::vector<int> cpus;
        double own_seconds;
        double load;
    } cases[] = {
        {"idle", after(0, 0, 0, 0), four, 0.0, 0.0},
        {"only this process, four CPUs", after(100, 100, 100, 100), four, 4.0, 0.0},
        {"two busy programs beside this one", after(100, 100, 100, 100), four, 2.0, 2.0},
        {"half of one CPU", after(50, 0, 0, 0), four, 0.0, 0.5},
        {"more CPU time than the ticks show", after(10, 0, 0, 0), four, 0.5, 0.0},
        {"other CPUs do not count", after(0, 0, 0, 100), {0, 1, 2}, 0.0, 0.0},
        {"a CPU only in one reading", after(0, 0, 0, 0), {7}, 0.0, 0.0},
        {"no CPU given", after(100, 100, 100, 100), {}, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(kavri::others_cpu_load(before, c.after, c.cpus, c.own_seconds, 100.0), c.load, 1e-9) << c.name;
    }
    // The time is the CPUs' own: half a second of ticks makes the same work twice the load.
    std::vector<CpuTicks> half = after(50, 0, 0, 0);
    for (CpuTicks& t : half) t.total -= 50;
    EXPECT_NEAR(kavri::others_cpu_load(before, half, four, 0.0, 100.0), 1.0, 1e-9);
    // Counters that went backwards (a CPU taken offline and back) are left out.
    std::vector<CpuTicks> restarted = after(100, 100, 0, 0);
    restarted[0].busy = 10;
    EXPECT_NEAR(kavri::others_cpu_load(before, restarted, four, 0.0, 100.0), 1.0, 1e-9);
}
