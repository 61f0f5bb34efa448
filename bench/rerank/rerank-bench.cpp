// Speed of oskel-rerank's score beside two peers in the same run, on the same weights and
// batch: PyTorch eager (torch_model.py, a plain module of the network, on Debian's OpenBLAS
// unpacked by bench/peers/install-openblas.sh) and ONNX Runtime for node (bench/peers/onnx-bench.js,
// on that module's ONNX export; bench/peers/install-onnxruntime.sh). The peers run as child processes started
// with argument vectors and report their best time and their scores as JSON; the timings
// are taken and printed only when all three agree on the scores. Then encode's throughput
// on query/document pairs, one thread, beside the reference tokenizer (pairs-reference.js).
//
//   bench_rerank [--repeats R] [--threads N] [--seconds S] [--work DIR] [--fresh] [--f16]
//
// R: timed runs after a warm-up, best kept (10); N: the peers' threads (4); S: seconds of
// encoding per tokenizer (3). The model is a random-weight cross-encoder of the small
// 6-layer shape, written once into DIR (default: the temporary folder's
// kavri-bench-rerank) and reused; --fresh rewrites it. --f16 stores its matrices and
// tables as F16 (the peers compute in F32 on the same values).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <numeric>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <xtensor/xnpy.hpp>

#include "ggml-backend.h"
#include "child-process.h"
#include "oskel-rerank.h"
#include "rerank-pipeline.h"
#include "rerank-fixture.h"
#include "test-paths.h"

namespace {

using kavri_bench::install;
using kavri_bench::run_child;
using kavri_bench::load_average;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr size_t kDocs = 32;
constexpr size_t kTokens = 128;
constexpr size_t kQueryTokens = 16;  // [CLS] and the query's words
constexpr uint32_t kVocab = 30522;

struct Batch {
    xt::xarray<int32_t> ids;
    xt::xarray<int32_t> types;
    xt::xarray<float> mask;
};

struct Timing {
    double ms = 0.0;
    std::vector<double> scores;
};

// The best of `repeats` timed runs after a warm-up: the machine is shared, and the least
// disturbed run is the one that says most about the code.
double best_ms(int repeats, const std::function<void()>& f) {
    double best = 1e300;
    for (int i = 0; i < repeats; i++) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return best;
}

// A child that prints {"ms": ..., "scores": [...]} or {"ms": ..., "outputs": {"scores": [...]}}; false,
// with its command, when it fails.
bool run_peer(const std::vector<std::string>& argv, Timing* t, const std::vector<std::string>& env = {}) {
    std::string out;
    if (run_child(argv, &out, env) == 0) {
        try {
            const json j = json::parse(out);
            t->ms = j.at("ms").get<double>();
            t->scores = (j.contains("outputs") ? j.at("outputs") : j).at("scores").get<std::vector<double>>();
            return true;
        } catch (const json::exception& e) {
            std::cerr << e.what() << "\n";
        }
    }
    std::cerr << "failed:";
    for (const std::string& a : argv) {
        std::cerr << " " << a;
    }
    std::cerr << "\n";
    return false;
}

// [CLS] query [SEP] document [SEP]: the same query in every row, random word ids drawn
// from the whole vocabulary, no padding.
Batch make_batch() {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int32_t> word(5, static_cast<int32_t>(kVocab) - 1);
    const std::vector<size_t> shape = {kDocs, kTokens};
    Batch b{xt::zeros<int32_t>(shape), xt::zeros<int32_t>(shape), xt::ones<float>(shape)};
    std::vector<int32_t> query(kQueryTokens);
    for (int32_t& id : query) {
        id = word(rng);
    }
    const int32_t cls = kavri_fixture::rerank_fixture_token("[CLS]");
    const int32_t sep = kavri_fixture::rerank_fixture_token("[SEP]");
    for (size_t d = 0; d < kDocs; d++) {
        for (size_t i = 0; i < kTokens; i++) {
            b.ids(d, i) = i == 0 ? cls : i == kQueryTokens || i + 1 == kTokens ? sep : i < kQueryTokens ? query[i] : word(rng);
            b.types(d, i) = i > kQueryTokens ? 1 : 0;
        }
    }
    return b;
}

// Text over a word-piece vocabulary's words: some capitalised, some with a suffix that the
// tokenizer splits off, some followed by punctuation.
std::string make_text(std::mt19937& rng, size_t words, const std::vector<std::string>& vocab) {
    std::vector<std::string> plain, suffixes, marks;
    for (const std::string& t : vocab) {
        if (t.rfind("##", 0) == 0) {
            suffixes.push_back(t.substr(2));
        } else if (t.size() == 1 && std::ispunct(static_cast<unsigned char>(t[0]))) {
            marks.push_back(t);
        } else if (t.front() != '[') {
            plain.push_back(t);
        }
    }
    std::string text;
    for (size_t w = 0; w < words; w++) {
        std::string word = plain[rng() % plain.size()];
        if (rng() % 5 == 0) {
            word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
        }
        if (rng() % 4 == 0) {
            word += suffixes[rng() % suffixes.size()];
        }
        text += (w ? " " : "") + word;
        if (rng() % 8 == 0) {
            text += marks[rng() % marks.size()];
        }
    }
    return text;
}

double max_abs_diff(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) {
        return INFINITY;
    }
    double m = 0.0;
    for (size_t i = 0; i < a.size(); i++) {
        m = std::max(m, std::fabs(a[i] - b[i]));
    }
    return m;
}

struct EncodeRun {
    std::string label;
    oskel_rerank::Pipeline& pipeline;
    std::string tokenizer;
    std::vector<std::string> vocab;
};

std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// encode's pairs per second, one thread, beside the reference tokenizer when it is
// installed (ref_dir not empty); false when the two encode the pairs differently.
bool time_encode(const EncodeRun& run, const std::string& ref_dir, const std::string& work, double seconds,
                 uint32_t max_length) {
    // One query against documents of about a hundred words, as the pipeline pads them.
    std::mt19937 rng(11);
    const std::string query = make_text(rng, 8, run.vocab);
    std::vector<std::string> docs;
    size_t pair_bytes = 0;
    for (size_t d = 0; d < kDocs; d++) {
        docs.push_back(make_text(rng, 100, run.vocab));
        pair_bytes += query.size() + docs.back().size();
    }
    const auto encoded = run.pipeline.encode(query, docs, 1);  // also the warm-up
    const auto& encoded_mask = std::get<2>(encoded);
    const double tokens_per_pair = std::accumulate(encoded_mask.begin(), encoded_mask.end(), 0.0) / kDocs;
    size_t calls = 0;
    const auto t0 = Clock::now();
    double elapsed = 0.0;
    do {
        run.pipeline.encode(query, docs, 1);
        calls++;
        elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    } while (elapsed < seconds);
    const double pairs_per_s = static_cast<double>(calls * kDocs) / elapsed;
    const double mb_per_s = static_cast<double>(calls * pair_bytes) / elapsed / 1e6;

    std::printf("\nencode, %s: %zu pairs a call, %.1f tokens and %.0f bytes a pair, one thread, %.1f s each\n",
                run.label.c_str(), kDocs, tokens_per_pair, static_cast<double>(pair_bytes) / kDocs, seconds);
    std::printf("%-34s %12s %12s %10s\n", "tokenizer (same ids)", "pairs/s", "MB/s", "ours/peer");
    std::printf("%-34s %12.0f %12.2f %10s\n", "oskel-rerank encode", pairs_per_s, mb_per_s, "-");
    // The reference tokenizer on the same document and pairs; optional, so a failure is only reported.
    const std::string pairs = work + "/pairs.json";
    std::ofstream(pairs, std::ios::binary) << json{{"query", query}, {"documents", docs}}.dump();
    std::string ref_out;
    if (!ref_dir.empty() &&
        run_child({"node", std::string(KAVRI_RERANK_BENCH_DIR) + "/pairs-reference.js", ref_dir, run.tokenizer, pairs,
                   std::to_string(max_length),
                   std::to_string(seconds)},
                  &ref_out, {"TOKENIZERS_PARALLELISM=false"}) == 0) {
        const json ref = json::parse(ref_out);
        const auto& ids = std::get<0>(encoded);
        std::vector<std::vector<int32_t>> rows(ids.shape()[0]);  // without the padding
        for (size_t d = 0; d < rows.size(); d++) {
            for (size_t i = 0; i < ids.shape()[1] && encoded_mask(d, i) > 0.0f; i++) {
                rows[d].push_back(ids(d, i));
            }
        }
        if (ref.at("ids") != json(rows)) {
            std::cerr << "the reference tokenizer encodes the pairs differently\n";
            return false;
        }
        const double ref_pairs = ref.at("pairs_per_s").get<double>();
        std::printf("%-34s %12.0f %12.2f %9.2fx\n", "reference (node, one call a pair)", ref_pairs, ref.at("mb_per_s").get<double>(),
                    pairs_per_s / ref_pairs);
    } else {
        std::printf("%-34s %12s\n", "reference (node)", "failed");
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int repeats = 10, threads = 4;
    double seconds = 3.0;
    bool fresh = false, f16 = false;
    std::string work = (fs::temp_directory_path() / "kavri-bench-rerank").string();
    for (int i = 1; i < argc; i++) {
        const std::string flag = argv[i];
        const bool has_value = i + 1 < argc;
        if (flag == "--fresh") {
            fresh = true;
        } else if (flag == "--f16") {
            f16 = true;
        } else if (flag == "--repeats" && has_value) {
            repeats = std::max(1, std::atoi(argv[++i]));
        } else if (flag == "--threads" && has_value) {
            threads = std::max(1, std::atoi(argv[++i]));
        } else if (flag == "--seconds" && has_value) {
            seconds = std::atof(argv[++i]);
        } else if (flag == "--work" && has_value) {
            work = argv[++i];
        } else {
            std::cerr << "usage: bench_rerank [--repeats R] [--threads N] [--seconds S] [--work DIR] [--fresh] [--f16]\n";
            return 2;
        }
    }
    fs::create_directories(work);
    ggml_backend_load_all_from_path(kavri_test::backend_dir().c_str());
    std::printf("load average at start: %s (%u hardware threads)\n", load_average().c_str(),
                std::thread::hardware_concurrency());

    kavri_fixture::RerankFixtureConfig config = kavri_fixture::RerankFixtureConfig::benchmark_size();
    config.vocab_size = kVocab;
    config.matrix_type = f16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    const std::string stem = work + "/cross-encoder-l6-h384-v" + std::to_string(kVocab) + (f16 ? "-f16" : "-f32");
    const std::string model = stem + ".gguf";
    const std::string onnx = stem + "-" + std::to_string(kDocs) + "x" + std::to_string(kTokens) + ".onnx";
    const std::string tokenizer = work + "/tokenizer.json";
    if (fresh || !fs::exists(model)) {
        kavri_fixture::write_rerank_fixture(model, config, {}, false);
    }
    kavri_fixture::write_rerank_tokenizer(tokenizer);

    auto pipeline = oskel_rerank::create_pipeline(tokenizer);
    if (!pipeline || !pipeline->load_model(model)) {
        return 1;
    }
    const Batch b = make_batch();
    Timing ours;
    {
        const xt::xarray<float> s = pipeline->score(b.ids, b.types, b.mask);  // also the warm-up
        ours.scores.assign(s.begin(), s.end());
    }

    // The peers read the batch from .npy files and the weights from the same GGUF file.
    const std::string ids = work + "/ids.npy", types = work + "/types.npy", mask = work + "/mask.npy";
    xt::dump_npy(ids, b.ids);
    xt::dump_npy(types, b.types);
    xt::dump_npy(mask, b.mask);
    const std::string python = kavri_test::python();
    const std::string here = KAVRI_RERANK_BENCH_DIR;
    const std::string torch_model = here + "/torch_model.py";
    const std::string peers = KAVRI_BENCH_PEERS_DIR;
    const std::string ort_dir = install(peers + "/install-onnxruntime.sh");
    const std::string blas_dir = install(peers + "/install-openblas.sh");
    if (ort_dir.empty() || blas_dir.empty()) {
        return 1;
    }
    const std::string n = std::to_string(threads), r = std::to_string(repeats);
    const std::vector<std::string> torch_env = {"LD_LIBRARY_PATH=" + blas_dir, "OPENBLAS_NUM_THREADS=" + n};
    // The export traces the module on this batch's shapes.
    const bool stale = !fs::exists(onnx) || fs::last_write_time(onnx) < fs::last_write_time(model) ||
                       fs::last_write_time(onnx) < fs::last_write_time(torch_model);
    std::string out;
    if (stale && run_child({python, torch_model, "export", model, ids, types, mask, onnx}, &out, torch_env) != 0) {
        std::cerr << "the ONNX export failed\n";
        return 1;
    }
    Timing torch, ort;
    if (!run_peer({python, torch_model, "bench", model, ids, types, mask, n, r}, &torch, torch_env) ||
        !run_peer({"node", peers + "/onnx-bench.js", ort_dir, onnx, n, r, "input_ids=" + ids, "token_type_ids=" + types,
                   "attention_mask=" + mask},
                  &ort)) {
        return 1;
    }

    const double d_torch = max_abs_diff(ours.scores, torch.scores);
    const double d_ort = max_abs_diff(ours.scores, ort.scores);
    const double d_peers = max_abs_diff(torch.scores, ort.scores);
    std::printf("scores of %zu documents x %zu tokens, max abs diff: ours-torch %.2e, ours-onnx %.2e, torch-onnx %.2e\n",
                kDocs, kTokens, d_torch, d_ort, d_peers);
    // F32 through six layers differs in the last bits, F16 matrices (--f16) by about 1e-4:
    // both far below this bound.
    if (!(std::max({d_torch, d_ort, d_peers}) < 1e-3)) {
        std::cerr << "the engines disagree on the scores: no timings\n";
        return 1;
    }
    ours.ms = best_ms(repeats, [&] { pipeline->score(b.ids, b.types, b.mask); });
    // The same pipeline again on the peers' thread count.
    auto* own = dynamic_cast<oskel_rerank::RerankPipeline*>(pipeline.get());
    if (own == nullptr) {
        std::cerr << "create_pipeline did not return the library's pipeline\n";
        return 1;
    }
    own->set_n_threads(threads);
    Timing ours_n;
    ours_n.ms = best_ms(repeats, [&] { pipeline->score(b.ids, b.types, b.mask); });

    std::printf("\nscore: batch of %zu x %zu tokens, best of %d after a warm-up\n", kDocs, kTokens, repeats);
    std::printf("%-22s %8s %12s %12s %10s\n", "engine", "threads", "ms/batch", "docs/s", "ours/peer");
    const auto row = [&](const char* name, const std::string& n_threads, const Timing& t) {
        std::printf("%-22s %8s %12.2f %12.1f", name, n_threads.c_str(), t.ms, 1e3 * kDocs / t.ms);
        if (&t == &ours || &t == &ours_n) {
            std::printf(" %10s\n", "-");
        } else {
            std::printf(" %9.2fx\n", t.ms / ours_n.ms);
        }
    };
    row("oskel-rerank (ggml)", std::to_string(std::thread::hardware_concurrency()), ours);
    row("oskel-rerank (ggml)", n, ours_n);
    row("PyTorch eager+OpenBLAS", n, torch);
    row("ONNX Runtime", n, ort);
    std::printf("first row: the library's default thread count; ours/peer: at the peers' %s threads, > 1: ours is faster\n",
                n.c_str());

    // encode on the fixture's small document, then on the public uncased vocabulary's
    // full-size document that the reference installation builds.
    const std::string ref_dir = install(KAVRI_REFERENCE_INSTALL);
    EncodeRun fixture_run{"fixture vocabulary", *pipeline, tokenizer, kavri_fixture::rerank_fixture_vocab()};
    if (!time_encode(fixture_run, ref_dir, work, seconds, config.max_positions)) {
        return 1;
    }
    const std::string uncased = ref_dir.empty() ? "" : ref_dir + "/wordpiece/uncased.json";
    auto full = uncased.empty() ? nullptr : oskel_rerank::create_pipeline(uncased);
    if (full && full->load_model(model)) {
        EncodeRun full_run{"uncased vocabulary (30522)", *full, uncased, read_lines(ref_dir + "/wordpiece/vocab.txt")};
        if (!time_encode(full_run, ref_dir, work, seconds, config.max_positions)) {
            return 1;
        }
    } else {
        std::printf("\nencode on the full-size document: unavailable (reference installation failed)\n");
    }
    std::printf("\nload average at end: %s\n", load_average().c_str());
    return 0;
}
