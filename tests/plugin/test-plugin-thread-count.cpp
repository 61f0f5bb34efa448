// The threads a model runs on follow the CPUs the process may use, whatever the machine has:
// each adapter kind, made and used in a child process confined to two CPUs (as by taskset),
// leaves two threads that compute, the caller's and one started beside it; and while another
// program keeps those CPUs busy, the threads sleep as soon as they wait instead of spinning,
// and the host's own OpenMP wait is what it was once each call returns.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ocr-host.h"
#include "plugin-host.h"
#include "rerank-host.h"
#include "vlm-host.h"

using namespace plugin_host;

namespace {

int threads_of_this_process() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n++;
    return n;
}

// What a use leaves alive: the adapter, whose threads are counted before it goes.
using Kept = std::shared_ptr<void>;

// What the child reports once `use` has returned.
using Report = std::function<std::string()>;

std::string thread_count_report() { return "threads " + std::to_string(threads_of_this_process()); }

// CPU time this process takes while its caller sleeps: waiting threads that spin show here.
std::string idle_cpu_report() {
    timespec before{}, after{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    const double ms = (after.tv_sec - before.tv_sec) * 1e3 + (after.tv_nsec - before.tv_nsec) / 1e6;
    return ms < 50 ? "idle" : "busy for " + std::to_string(ms) + " ms of CPU while idle";
}

// Runs `use` in a child process confined to the first `n_cpus` CPUs of this one's mask, with
// no OpenMP wait setting in its environment; returns what `report` says after `use`, or what
// went wrong.
std::string run_confined(int n_cpus, const std::function<Kept()>& use, const Report& report_fn) {
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string report;
        try {
            cpu_set_t mask;
            CPU_ZERO(&mask);
            if (sched_getaffinity(0, sizeof(mask), &mask) != 0) throw std::runtime_error("no affinity mask");
            cpu_set_t narrow;
            CPU_ZERO(&narrow);
            for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < n_cpus; cpu++) {
                if (CPU_ISSET(cpu, &mask)) {
                    CPU_SET(cpu, &narrow);
                    kept++;
                }
            }
            if (sched_setaffinity(0, sizeof(narrow), &narrow) != 0) throw std::runtime_error("cannot confine");
            // The test runner asks OpenMP to wait passively; a host does not.
            unsetenv("OMP_WAIT_POLICY");
            unsetenv("KMP_BLOCKTIME");
            const Kept adapter = use();
            report = report_fn();
        } catch (const std::exception& e) {
            report = e.what();
        }
        [[maybe_unused]] const ssize_t written = write(fds[1], report.data(), report.size());
        _exit(0);
    }
    close(fds[1]);
    std::string report;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) report.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return report;
}

// One call of each adapter kind, keeping the adapter.
struct AdapterUse {
    const char* kind;
    std::function<Kept()> use;
};

std::vector<AdapterUse> adapter_uses() {
    return {
        {"vision-language, one image",
         [] {
             NoLog quiet;
             auto vlm = vlm_host::created_vlm(vlm_host::shared_model());
             const char* images[] = {ocr_host::shared_files().image.c_str()};
             ml_GenerationConfig config = vlm_host::generation_config(2);
             config.image_paths = images;
             config.image_count = 1;
             const vlm_host::Turn turn =
                 vlm_host::generate(*vlm, vlm_host::user_turn(vlm_host::picture_group() + "What is it?"), &config);
             if (turn.status != ML_SUCCESS) throw std::runtime_error("generate: " + std::to_string(turn.status));
             return Kept(std::move(vlm));
         }},
        {"OCR",
         [] {
             NoLog quiet;
             auto cv = ocr_host::created_cv();
             const ocr_host::Reading reading = ocr_host::infer(*cv, ocr_host::shared_files().image.c_str());
             if (reading.status != ML_SUCCESS) throw std::runtime_error("infer: " + std::to_string(reading.status));
             return Kept(std::move(cv));
         }},
        {"reranker",
         [] {
             NoLog quiet;
             auto reranker = rerank_host::created_reranker();
             const rerank_host::Scores scores = rerank_host::rerank(*reranker, "red apple", {"a red apple", "sky"});
             if (scores.status != ML_SUCCESS) throw std::runtime_error("rerank: " + std::to_string(scores.status));
             return Kept(std::move(reranker));
         }},
    };
}

}  // namespace

TEST(ThreadCount, EachAdapterComputesOnTheCpusItMayUse) {
    cpu_set_t mask;
    ASSERT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
    if (CPU_COUNT(&mask) < 2) GTEST_SKIP() << "this process may use fewer than two CPUs";
    ensure_plugin_path();
    ASSERT_EQ(threads_of_this_process(), 1) << "the child must start from this thread alone";

    for (const AdapterUse& kind : adapter_uses()) {
        EXPECT_EQ(run_confined(2, kind.use, thread_count_report), "threads 2") << kind.kind;
    }
}

// A program that keeps one CPU of this process's mask busy until destroyed.
class BusyNeighbour {
public:
    BusyNeighbour() : pid_(fork()) {
        if (pid_ == 0) {
            for (volatile unsigned long i = 0;; i++) {
            }
        }
        if (pid_ < 0) throw std::runtime_error("cannot start a busy process");
    }
    ~BusyNeighbour() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_;
};

// Two calls while a neighbour keeps a CPU busy: the first sees the CPUs before the
// neighbour's work shows; the next one knows.
Kept use_beside_busy(const AdapterUse& kind) {
    BusyNeighbour neighbour;
    kind.use();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return kind.use();
}

TEST(ThreadCount, ThreadsSleepWhenTheirCpusAreBusy) {
    cpu_set_t mask;
    ASSERT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
    if (CPU_COUNT(&mask) < 2) GTEST_SKIP() << "this process may use fewer than two CPUs";
    ensure_plugin_path();
    for (const AdapterUse& kind : adapter_uses()) {
        EXPECT_EQ(run_confined(2, [&] { return use_beside_busy(kind); }, idle_cpu_report), "idle") << kind.kind;
    }
}

// A host built with the same OpenMP runtime sets the wait of the thread it calls from, and
// finds that wait again for its own parallel regions after calls made beside busy programs,
// while the model's threads, which had waited by sleeping, stay asleep.
TEST(ThreadCount, HostKeepsItsOwnWaitBesideBusyPrograms) {
    cpu_set_t mask;
    ASSERT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
    if (CPU_COUNT(&mask) < 2) GTEST_SKIP() << "this process may use fewer than two CPUs";
    ensure_plugin_path();
    constexpr int kHostWait = 150;  // not the runtime's default
    int (*get_wait)() = nullptr;  // set in the child, read by its report
    for (const AdapterUse& kind : adapter_uses()) {
        const auto use = [&]() -> Kept {
            void* runtime = dlopen("libomp.so.5", RTLD_NOW);  // kept open: the child exits
            if (runtime == nullptr) throw std::runtime_error("no LLVM OpenMP runtime");
            const auto set_wait = reinterpret_cast<void (*)(int)>(dlsym(runtime, "kmp_set_blocktime"));
            get_wait = reinterpret_cast<int (*)()>(dlsym(runtime, "kmp_get_blocktime"));
            if (set_wait == nullptr || get_wait == nullptr) throw std::runtime_error("no kmp_set_blocktime");
            set_wait(kHostWait);
            return use_beside_busy(kind);
        };
        const Report report = [&] { return idle_cpu_report() + ", host's wait " + std::to_string(get_wait()); };
        EXPECT_EQ(run_confined(2, use, report), "idle, host's wait " + std::to_string(kHostWait)) << kind.kind;
    }
}
