// The reading behind the barrier wait: /proc/stat's per-CPU lines, and the work other
// programs did on the CPUs between two readings; and the wait of one computation's threads,
// with the calling thread's own setting back once it returns.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "compute-wait.h"
#include "graph-runner.h"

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

namespace {

// The calling thread's wait, through the API of the OpenMP runtime the CPU backend brought.
struct OpenMpWait {
    OpenMpWait() {
        void* runtime = dlopen("libomp.so.5", RTLD_NOW | RTLD_NOLOAD);
        if (runtime == nullptr) throw std::runtime_error("the CPU backend brought no LLVM OpenMP runtime");
        set = reinterpret_cast<void (*)(int)>(dlsym(runtime, "kmp_set_blocktime"));
        get = reinterpret_cast<int (*)()>(dlsym(runtime, "kmp_get_blocktime"));
        dlclose(runtime);  // the backend keeps it loaded
        if (set == nullptr || get == nullptr) throw std::runtime_error("no kmp_set_blocktime in the runtime");
    }
    void (*set)(int) = nullptr;
    int (*get)() = nullptr;
};

// The wait each thread of a graph computed on the CPU backend had: one custom operation whose
// every task asks the runtime from the thread it runs on.
std::vector<int> waits_inside_a_graph(const OpenMpWait& omp) {
    struct Seen {
        const OpenMpWait* omp;
        std::vector<int> waits;
    } seen{&omp, std::vector<int>(64, -1)};
    kavri_test::GraphRunner runner;
    ggml_tensor* in = runner.input({8}, std::vector<float>(8, 1.0f));
    ggml_tensor* out = ggml_map_custom1(
        runner.c(), in,
        [](ggml_tensor*, const ggml_tensor*, int ith, int nth, void* userdata) {
            auto* s = static_cast<Seen*>(userdata);
            if (ith == 0) s->waits.resize(static_cast<size_t>(nth));
            if (ith < static_cast<int>(s->waits.size())) s->waits[static_cast<size_t>(ith)] = s->omp->get();
        },
        GGML_N_TASKS_MAX, &seen);
    runner.compute(out);
    return seen.waits;
}

}  // namespace

// A host that set its own wait finds it again after each computation, whatever the guard chose
// for the computation's threads and however the computation ended.
TEST(ComputeWait, CallingThreadGetsItsOwnWaitBack) {
    const OpenMpWait omp;
    const int host_wait = 200;
    omp.set(host_wait);
    ASSERT_EQ(omp.get(), host_wait);
    const struct {
        const char* what;
        bool contended;
        int inside;
    } cases[] = {
        {"busy CPUs: every thread sleeps at once", true, 0},
        {"free CPUs: the host's wait is left alone", false, host_wait},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int> waits;
        {
            const kavri::BarrierWait wait(c.contended);
            waits = waits_inside_a_graph(omp);
        }
        ASSERT_GE(waits.size(), 2u) << "the graph ran on one thread";
        EXPECT_EQ(waits, std::vector<int>(waits.size(), c.inside));
        EXPECT_EQ(omp.get(), host_wait);
    }

    // A computation that throws puts it back as well.
    try {
        const kavri::BarrierWait wait(true);
        EXPECT_EQ(omp.get(), 0);
        throw std::runtime_error("the graph failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(omp.get(), host_wait);

    // A setting the host changes between computations is the one put back.
    omp.set(host_wait / 2);
    { const kavri::BarrierWait wait(true); }
    EXPECT_EQ(omp.get(), host_wait / 2);
}
