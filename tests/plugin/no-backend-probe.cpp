// Creates each kind of adapter twice in a process where nothing loaded ggml backends before,
// with KAVRI_PLUGIN_PATH as the environment gives it, and prints each create's status and
// log lines: what a host sees when that folder holds no backend.
#include <cstdio>
#include <functional>
#include <string>
#include <utility>

#include "ocr-host.h"
#include "plugin-host.h"
#include "rerank-host.h"
#include "vlm-host.h"

using namespace plugin_host;

namespace {

void report(const char* kind, const std::function<int32_t()>& create) {
    for (int round = 0; round < 2; round++) {
        LogCapture log;
        const int32_t status = create();
        std::printf("%s %d\n", kind, static_cast<int>(status));
        for (const LogLine& line : log.lines()) {
            std::printf("log %d %s\n", static_cast<int>(line.level), line.text.c_str());
        }
        std::fflush(stdout);
    }
}

}  // namespace

int main() {
    report("vlm", [] {
        const ml_VlmCreateInput in = vlm_host::create_input(vlm_host::shared_model());
        return make_vlm()->create(&in);
    });
    report("ocr", [] {
        const ml_CVCreateInput in = ocr_host::create_input(ocr_host::shared_files());
        return make_cv()->create(&in);
    });
    report("reranker", [] {
        const ml_RerankerCreateInput in = rerank_host::create_input(rerank_host::shared_files());
        return make_reranker()->create(&in);
    });
    return 0;
}
