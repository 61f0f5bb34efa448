// How reranking scales with the number of documents: peak resident memory and time of one
// encode + score call (the adapter's two calls) for 100, 1,000 and 10,000 documents of 128
// tokens each. Each count runs in a child process of its own,
// so that each peak (VmHWM) is that count's alone. Memory should stay flat and time grow
// linearly: the ratios to the 100-document run are printed beside the figures.
//
//   bench_rerank_scale [--threads N] [--layers L] [--hidden H] [--batch-tokens T] [--counts a,b,c]
//                      [--work DIR]
//
// N: CPU threads (4); L and H: encoder layers and width of the model (2 and 128, with H/32
// heads; the benchmark size is 6 and 384, which takes minutes for 10,000 documents);
// T: padded tokens per batch (the library's default), 0 for all documents in one batch.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench-args.h"
#include "child-process.h"
#include "ggml-backend.h"
#include "rerank-fixture.h"
#include "rerank-pipeline.h"
#include "test-paths.h"
#include "tokenizers-cpp.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr size_t kDocTokens = 128;
constexpr size_t kQueryTokens = 8;

double status_mib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::atof(line.c_str() + std::strlen(key)) / 1024.0;
        }
    }
    return 0.0;
}

// Texts of `n` one-token words of the fixture vocabulary (no special tokens, no pieces).
std::string words(size_t n, std::mt19937& rng) {
    const auto& vocab = kavri_fixture::rerank_fixture_vocab();
    std::vector<std::string> plain;
    for (const std::string& w : vocab) {
        if (std::isalpha(static_cast<unsigned char>(w[0]))) {
            plain.push_back(w);
        }
    }
    std::uniform_int_distribution<size_t> pick(0, plain.size() - 1);
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += (i ? " " : "") + plain[pick(rng)];
    }
    return s;
}

struct Options {
    int threads = 4;
    uint32_t layers = 2;
    uint32_t hidden = 128;
    int64_t batch_tokens = oskel_rerank::RerankPipeline::kDefaultBatchTokens;
    std::vector<size_t> counts = {100, 1000, 10000};
    std::string work;
};

std::string model_path(const Options& o) {
    return o.work + "/rerank-" + std::to_string(o.layers) + "x" + std::to_string(o.hidden) + ".gguf";
}

// One count, in this process: prints {"docs", "ms", "loaded_mib", "peak_mib"}.
int child(const Options& o, size_t docs) {
    ggml_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    ggml_backend_load_all_from_path(kavri_test::backend_dir().c_str());
    std::mt19937 rng(11);
    const std::string query = words(kQueryTokens, rng);
    std::vector<std::string> documents;
    for (size_t i = 0; i < docs; i++) {
        documents.push_back(words(kDocTokens, rng));
    }
    oskel_rerank::RerankPipeline pipeline(tokenizers::Tokenizer::FromFile(o.work + "/tokenizer.json"));
    pipeline.set_n_threads(o.threads);
    pipeline.set_batch_tokens(o.batch_tokens > 0 ? o.batch_tokens : int64_t(1) << 40);
    if (!pipeline.load_model(model_path(o))) {
        return 1;
    }
    const double loaded = status_mib("VmRSS:");
    const auto t0 = Clock::now();
    const auto inputs_of = pipeline.encode(query, documents, 1);
    const xt::xarray<float> scores = pipeline.score(std::get<0>(inputs_of), std::get<1>(inputs_of), std::get<2>(inputs_of));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (scores.size() != docs || std::get<2>(inputs_of).shape()[1] != kDocTokens + kQueryTokens + 3) {
        std::cerr << "unexpected shapes\n";
        return 1;
    }
    // encode's three arrays, which the interface hands back whole: they grow with the documents.
    const double inputs = static_cast<double>(std::get<0>(inputs_of).size()) * 12.0 / (1024.0 * 1024.0);
    std::cout << json{{"docs", docs}, {"ms", ms}, {"loaded_mib", loaded}, {"peak_mib", status_mib("VmHWM:")},
                      {"inputs_mib", inputs}}.dump()
              << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    o.work = (std::filesystem::temp_directory_path() / "kavri-bench-rerank-scale").string();
    size_t child_docs = 0;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto value = [&] { return kavri_bench::flag_value(argc, argv, i); };
        if (a == "--threads") {
            o.threads = kavri_bench::count_value(argc, argv, i);
        } else if (a == "--layers") {
            o.layers = static_cast<uint32_t>(kavri_bench::count_value(argc, argv, i));
        } else if (a == "--hidden") {
            o.hidden = static_cast<uint32_t>(std::max(32, std::atoi(value().c_str()) / 32 * 32));
        } else if (a == "--batch-tokens") {
            o.batch_tokens = std::atoll(value().c_str());
        } else if (a == "--counts") {
            o.counts.clear();
            std::stringstream list(value());
            for (std::string n; std::getline(list, n, ',');) {
                o.counts.push_back(std::stoul(n));
            }
        } else if (a == "--work") {
            o.work = value();
        } else if (a == "--child") {
            child_docs = std::stoul(value());
        } else {
            std::cerr << "usage: bench_rerank_scale [--threads N] [--layers L] [--hidden H] [--batch-tokens T] "
                         "[--counts a,b,c] [--work DIR]\n";
            return 2;
        }
    }
    if (child_docs > 0) {
        return child(o, child_docs);
    }

    std::filesystem::create_directories(o.work);
    kavri_fixture::RerankFixtureConfig config = kavri_fixture::RerankFixtureConfig::benchmark_size();
    config.num_layers = o.layers;
    config.hidden_size = o.hidden;
    config.num_heads = o.hidden / 32;
    config.intermediate_size = 4 * o.hidden;
    kavri_fixture::write_rerank_fixture(model_path(o), config, {}, false);
    kavri_fixture::write_rerank_tokenizer(o.work + "/tokenizer.json");

    std::printf("reranker scaling: %u layers of width %u (%u heads, 512 positions, 30000 tokens), documents of %zu "
                "tokens, query of %zu, %d threads, batches of %s tokens; load average %s\n",
                config.num_layers, config.hidden_size, config.num_heads, kDocTokens, kQueryTokens, o.threads,
                o.batch_tokens > 0 ? std::to_string(o.batch_tokens).c_str() : "all", kavri_bench::load_average().c_str());
    // Resident memory once the model is loaded, the peak of the call, encode's arrays, and the
    // rest of the peak (compute buffers and batches: flat). Ratios to the first count: peak
    // memory and time per document (linear time: 1).
    std::printf("%10s %10s %12s %11s %10s %11s %12s %11s %11s\n", "documents", "time ms", "ms/document",
                "loaded MiB", "peak MiB", "inputs MiB", "rest of peak", "peak ratio", "time ratio");
    double first_ms = 0.0, first_peak = 0.0;
    size_t first_docs = 0;
    for (size_t docs : o.counts) {
        std::string out;
        const std::vector<std::string> args = {
            argv[0], "--child", std::to_string(docs), "--threads", std::to_string(o.threads),
            "--layers", std::to_string(o.layers), "--hidden", std::to_string(o.hidden), "--batch-tokens", std::to_string(o.batch_tokens),
            "--work", o.work};
        if (kavri_bench::run_child(args, &out) != 0) {
            std::printf("%10zu failed\n", docs);
            std::fflush(stdout);
            continue;
        }
        // The child's report is its last line.
        while (!out.empty() && out.back() == '\n') {
            out.pop_back();
        }
        const json j = json::parse(out.substr(out.find_last_of('\n') + 1));
        const double ms = j.at("ms").get<double>(), peak = j.at("peak_mib").get<double>();
        const double loaded = j.at("loaded_mib").get<double>(), inputs = j.at("inputs_mib").get<double>();
        if (first_docs == 0) {
            first_docs = docs;
            first_ms = ms;
            first_peak = peak;
        }
        const double ratio = (ms / static_cast<double>(docs)) / (first_ms / static_cast<double>(first_docs));
        std::printf("%10zu %10.0f %12.2f %11.1f %10.1f %11.1f %12.1f %11.2f %11.2f\n", docs, ms,
                    ms / static_cast<double>(docs), loaded, peak, inputs, peak - loaded - inputs, peak / first_peak,
                    ratio);
        std::fflush(stdout);
    }
    return 0;
}
