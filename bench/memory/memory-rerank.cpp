// Reranker at the benchmark's shape (6 layers of width 384, 30000 tokens, F32).
#include "memory-probe.h"
#include "rerank-fixture.h"
#include "rerank-pipeline.h"

int main() {
    const std::string dir = memory_bench::setup("rerank");
    const std::string model = dir + "/rerank.gguf";
    kavri_fixture::write_rerank_fixture(model, kavri_fixture::RerankFixtureConfig::benchmark_size(), {}, false);
    // No extra allocation is allowed, so the ratio is taken against the file's size alone.
    memory_bench::measure({"reranker", {model}, 0.0, [&] {
                               auto p = std::make_shared<oskel_rerank::RerankPipeline>(nullptr);
                               // Aborts on a failed load, because a half-built pipeline would
                               // understate the memory.
                               if (!p->load_model(model)) std::abort();
                               return std::function<void()>([p]() mutable { p.reset(); });
                           }});
    return 0;
}
