// Resident memory of the plug-in's adapters over create/use/destroy rounds, opened with
// dlopen as a host opens it: each kind (vision-language, OCR, reranker) is created on the
// host tests' model files, used once and destroyed, 20 times. Reports the resident size
// after the first round and after the last, and the growth per round past the first few
// (allocator warm-up), which a leak would make a steady positive figure.
//
//   bench_adapter_memory [--rounds N]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "ocr-host.h"
#include "plugin-host.h"
#include "rerank-host.h"
#include "vlm-host.h"

namespace {

double resident_mib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct Kind {
    const char* name;
    std::function<bool()> round;  // create, use once, destroy; false when a call failed
};

}  // namespace

int main(int argc, char** argv) {
    int rounds = 20;
    for (int i = 1; i < argc; i++) {
        const std::string flag = argv[i];
        if (flag == "--rounds" && i + 1 < argc) {
            rounds = std::max(5, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: bench_adapter_memory [--rounds N]\n");
            return 2;
        }
    }
    plugin_host::ensure_plugin_path();
    plugin_host::NoLog quiet;
    const std::vector<Kind> kinds = {
        {"vision-language", [] {
             auto vlm = vlm_host::created_vlm(vlm_host::shared_model());
             ml_GenerationConfig config = vlm_host::generation_config(4);
             return vlm_host::generate(*vlm, vlm_host::user_turn("hello"), &config).status == 0;
         }},
        {"OCR", [] {
             auto cv = ocr_host::created_cv();
             return ocr_host::infer(*cv, ocr_host::shared_files().image.c_str()).status == 0;
         }},
        {"reranker", [] {
             auto reranker = rerank_host::created_reranker();
             return rerank_host::rerank(*reranker, "red apple", {"a red apple", "blue sky"}).status == 0;
         }},
    };
    constexpr int kWarmup = 3;
    std::printf("%-16s %8s %12s %12s %16s\n", "adapter", "rounds", "first MiB", "last MiB", "KiB/round after");
    for (const Kind& kind : kinds) {
        std::vector<double> rss;
        for (int r = 0; r < rounds; r++) {
            if (!kind.round()) {
                std::fprintf(stderr, "%s: a call failed in round %d\n", kind.name, r + 1);
                return 1;
            }
            rss.push_back(resident_mib());
        }
        const double growth = (rss.back() - rss[kWarmup - 1]) * 1024.0 / (rounds - kWarmup);
        std::printf("%-16s %8d %12.1f %12.1f %16.1f\n", kind.name, rounds, rss.front(), rss.back(), growth);
    }
    std::printf("KiB/round after: resident growth per round after the first %d rounds; about 0 without a leak\n",
                kWarmup);
    return 0;
}
