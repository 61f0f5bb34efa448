// Speed of oskel-rerank's score beside two peers in the same run, on the same weights and
// batches: PyTorch eager (torch_model.py, a plain module of the network, on Debian's OpenBLAS
// unpacked by bench/peers/install-openblas.sh) and ONNX Runtime for node (bench/peers/onnx-bench.js,
// on that module's ONNX export; bench/peers/install-onnxruntime.sh). The peers run as child processes started
// with argument vectors and report their best time and their scores as JSON; the timings
// are taken and printed only when all three agree on the scores. Ours and ONNX Runtime take
// turns for K rounds, each keeping its best, so that a change in the machine's load reaches
// both. Then encode's throughput on query/document pairs, one thread, beside the reference
// tokenizer (pairs-reference.js).
//
//   bench_rerank [--repeats R] [--rounds K] [--threads N] [--seconds S] [--shapes DxT,...]
//                [--work DIR] [--fresh] [--f16] [--profile]
//
// R: timed runs after a warm-up, best kept (10); K: rounds of ours then ONNX Runtime (3);
// N: the threads of ours and of the peers (4); S: seconds of encoding per tokenizer (3);
// shapes: batches of D documents of T tokens (32x128,8x512). The model is a random-weight
// cross-encoder of the small 6-layer shape, written once into DIR (default: the temporary
// folder's kavri-bench-rerank) and reused; --fresh rewrites it. --f16 stores its matrices
// and tables as F16 (the peers compute in F32 on the same values). --profile also times
// each node of our graph on its own and prints the time by kind of node.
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
#include <map>
#include <numeric>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <xtensor/xnpy.hpp>

#include "ggml-backend.h"
#include "ggml-cpp.h"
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

constexpr size_t kDocs = 32;  // pairs of an encode call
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
Batch make_batch(size_t docs, size_t tokens) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int32_t> word(5, static_cast<int32_t>(kVocab) - 1);
    const std::vector<size_t> shape = {docs, tokens};
    Batch b{xt::zeros<int32_t>(shape), xt::zeros<int32_t>(shape), xt::ones<float>(shape)};
    std::vector<int32_t> query(kQueryTokens);
    for (int32_t& id : query) {
        id = word(rng);
    }
    const int32_t cls = kavri_fixture::rerank_fixture_token("[CLS]");
    const int32_t sep = kavri_fixture::rerank_fixture_token("[SEP]");
    for (size_t d = 0; d < docs; d++) {
        for (size_t i = 0; i < tokens; i++) {
            b.ids(d, i) = i == 0 ? cls : i == kQueryTokens || i + 1 == tokens ? sep : i < kQueryTokens ? query[i] : word(rng);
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

// Each node of a graph timed on its own, best of the calls seen, grouped by kind: the op,
// and for matrix products the operands' extents and whether the right one is contiguous.
class NodeProfile {
   public:
    ggml_status compute(ggml_backend_t backend, ggml_cgraph* gf) {
        const int n = ggml_graph_n_nodes(gf);
        whole_.push_back(0.0);
        if (best_.size() != static_cast<size_t>(n)) {
            best_.assign(static_cast<size_t>(n), 1e300);
            kinds_.assign(static_cast<size_t>(n), "");
        }
        // A one-node graph, refilled for every node.
        std::vector<uint8_t> meta(ggml_graph_overhead_custom(1, false) + ggml_tensor_overhead());
        ggml_context_ptr c(ggml_init({meta.size(), meta.data(), true}));
        ggml_cgraph* one = ggml_new_graph_custom(c.get(), 1, false);
        for (int i = 0; i < n; i++) {
            ggml_tensor* node = ggml_graph_node(gf, i);
            ggml_graph_clear(one);
            ggml_graph_add_node(one, node);
            const auto t0 = Clock::now();
            const ggml_status status = ggml_backend_graph_compute(backend, one);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (status != GGML_STATUS_SUCCESS) {
                return status;
            }
            best_[i] = std::min(best_[i], ms);
            kinds_[i] = kind(node);
            whole_.back() += ms;
        }
        return GGML_STATUS_SUCCESS;
    }

    void print(double graph_ms) const {
        std::map<std::string, std::pair<int, double>> by_kind;
        double total = 0.0;
        for (size_t i = 0; i < best_.size(); i++) {
            by_kind[kinds_[i]].first++;
            by_kind[kinds_[i]].second += best_[i];
            total += best_[i];
        }
        std::vector<std::pair<std::string, std::pair<int, double>>> rows(by_kind.begin(), by_kind.end());
        std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.second > b.second.second; });
        std::printf("\nper node, each alone, best of %zu calls: %.1f ms summed, %.1f ms for the whole graph\n",
                    whole_.size(), total, graph_ms);
        std::printf("%-64s %6s %10s %7s\n", "node kind", "nodes", "ms", "share");
        for (const auto& [k, v] : rows) {
            std::printf("%-64s %6d %10.2f %6.1f%%\n", k.c_str(), v.first, v.second, 100.0 * v.second / total);
        }
    }

   private:
    static std::string extents(const ggml_tensor* t) {
        std::string s = ggml_type_name(t->type);
        for (int d = 0; d < GGML_MAX_DIMS; d++) {
            s += (d ? "x" : " ") + std::to_string(t->ne[d]);
        }
        return s;
    }
    static std::string kind(const ggml_tensor* node) {
        std::string k = ggml_op_desc(node);
        if (node->op == GGML_OP_MUL_MAT) {
            k += " " + extents(node->src[0]) + " * " + extents(node->src[1]) +
                 (ggml_is_contiguous(node->src[1]) ? "" : " (strided)");
        } else if (node->op == GGML_OP_FLASH_ATTN_EXT) {
            k += " q " + extents(node->src[0]);
        } else if (node->op == GGML_OP_CPY || node->op == GGML_OP_CONT) {
            k += " " + extents(node);
        }
        return k;
    }

    std::vector<double> best_;
    std::vector<std::string> kinds_;
    std::vector<double> whole_;
};

struct Shape {
    size_t docs = 0, tokens = 0;
};

// "32x128,8x512"; empty when malformed.
std::vector<Shape> parse_shapes(const std::string& text) {
    std::vector<Shape> shapes;
    size_t at = 0;
    while (at <= text.size()) {
        const size_t comma = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, comma - at);
        Shape sh;
        char x = 0;
        int used = 0;
        if (std::sscanf(item.c_str(), "%zu%c%zu%n", &sh.docs, &x, &sh.tokens, &used) != 3 || x != 'x' ||
            used != static_cast<int>(item.size()) || sh.docs == 0 || sh.tokens <= kQueryTokens + 1) {
            return {};
        }
        shapes.push_back(sh);
        at = comma + 1;
    }
    return shapes;
}

struct Peers {
    std::string python, torch_model, onnx_bench, ort_dir;
    std::vector<std::string> torch_env;
};

struct BenchSettings {
    int repeats = 10, rounds = 3, threads = 4;
    bool profile = false;
    std::string work, stem, model;
};

// One batch shape: scores checked against both peers, then timings; false when an engine
// fails or the scores disagree.
bool bench_shape(oskel_rerank::RerankPipeline& pipeline, const Shape& shape, const BenchSettings& set,
                 const Peers& peers) {
    const Batch b = make_batch(shape.docs, shape.tokens);
    const std::string tag = std::to_string(shape.docs) + "x" + std::to_string(shape.tokens);
    const int hardware = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    pipeline.set_n_threads(set.threads);
    Timing ours;
    {
        const xt::xarray<float> s = pipeline.score(b.ids, b.types, b.mask);  // also the warm-up
        ours.scores.assign(s.begin(), s.end());
    }

    // The peers read the batch from .npy files and the weights from the same GGUF file.
    const std::string ids = set.work + "/ids-" + tag + ".npy", types = set.work + "/types-" + tag + ".npy",
                      mask = set.work + "/mask-" + tag + ".npy";
    xt::dump_npy(ids, b.ids);
    xt::dump_npy(types, b.types);
    xt::dump_npy(mask, b.mask);
    // The export traces the module on this batch's shapes.
    const std::string onnx = set.stem + "-" + tag + ".onnx";
    const bool stale = !fs::exists(onnx) || fs::last_write_time(onnx) < fs::last_write_time(set.model) ||
                       fs::last_write_time(onnx) < fs::last_write_time(peers.torch_model);
    std::string out;
    if (stale &&
        run_child({peers.python, peers.torch_model, "export", set.model, ids, types, mask, onnx}, &out, peers.torch_env) != 0) {
        std::cerr << "the ONNX export failed\n";
        return false;
    }
    const std::string n = std::to_string(set.threads), r = std::to_string(set.repeats);
    const std::vector<std::string> ort_argv = {"node", peers.onnx_bench, peers.ort_dir, onnx, n, r,
                                               "input_ids=" + ids, "token_type_ids=" + types, "attention_mask=" + mask};
    Timing torch, ort;
    if (!run_peer({peers.python, peers.torch_model, "bench", set.model, ids, types, mask, n, r}, &torch,
                  peers.torch_env) ||
        !run_peer(ort_argv, &ort)) {
        return false;
    }

    const double d_torch = max_abs_diff(ours.scores, torch.scores);
    const double d_ort = max_abs_diff(ours.scores, ort.scores);
    const double d_peers = max_abs_diff(torch.scores, ort.scores);
    std::printf("\nscores of %zu documents x %zu tokens, max abs diff: ours-torch %.2e, ours-onnx %.2e, torch-onnx %.2e\n",
                shape.docs, shape.tokens, d_torch, d_ort, d_peers);
    // F32 through six layers differs in the last bits, F16 matrices (--f16) by about 1e-4:
    // both far below this bound.
    if (!(std::max({d_torch, d_ort, d_peers}) < 1e-3)) {
        std::cerr << "the engines disagree on the scores: no timings\n";
        return false;
    }

    // The library's default thread count, once; then ours and ONNX Runtime in turns.
    pipeline.set_n_threads(hardware);
    Timing ours_default;
    ours_default.ms = best_ms(set.repeats, [&] { pipeline.score(b.ids, b.types, b.mask); });
    pipeline.set_n_threads(set.threads);
    Timing ours_n;
    ours_n.ms = 1e300;
    for (int k = 0; k < set.rounds; k++) {
        ours_n.ms = std::min(ours_n.ms, best_ms(set.repeats, [&] { pipeline.score(b.ids, b.types, b.mask); }));
        Timing again;
        if (!run_peer(ort_argv, &again)) {
            return false;
        }
        ort.ms = std::min(ort.ms, again.ms);
    }

    std::printf("score: batch of %zu x %zu tokens, best of %d after a warm-up; ours and ONNX Runtime best of %d rounds\n",
                shape.docs, shape.tokens, set.repeats, set.rounds);
    std::printf("%-22s %8s %12s %12s %10s\n", "engine", "threads", "ms/batch", "docs/s", "ours/peer");
    const auto row = [&](const char* name, int n_threads, const Timing& t, bool peer) {
        std::printf("%-22s %8d %12.2f %12.1f", name, n_threads, t.ms, 1e3 * static_cast<double>(shape.docs) / t.ms);
        if (peer) {
            std::printf(" %9.2fx\n", t.ms / ours_n.ms);
        } else {
            std::printf(" %10s\n", "-");
        }
    };
    row("oskel-rerank (ggml)", hardware, ours_default, false);
    row("oskel-rerank (ggml)", set.threads, ours_n, false);
    row("PyTorch eager+OpenBLAS", set.threads, torch, true);
    row("ONNX Runtime", set.threads, ort, true);
    std::printf("first row: the library's default thread count; ours/peer: at the peers' %d threads, > 1: ours is faster\n",
                set.threads);

    if (set.profile) {
        NodeProfile profile;
        pipeline.set_graph_compute(
            [&profile](ggml_backend_t backend, ggml_cgraph* gf) { return profile.compute(backend, gf); });
        for (int k = 0; k < std::min(set.repeats, 3); k++) {
            pipeline.score(b.ids, b.types, b.mask);
        }
        pipeline.set_graph_compute({});
        profile.print(ours_n.ms);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    BenchSettings set;
    double seconds = 3.0;
    bool fresh = false, f16 = false;
    std::vector<Shape> shapes = parse_shapes("32x128,8x512");
    set.work = (fs::temp_directory_path() / "kavri-bench-rerank").string();
    for (int i = 1; i < argc; i++) {
        const std::string flag = argv[i];
        const bool has_value = i + 1 < argc;
        if (flag == "--fresh") {
            fresh = true;
        } else if (flag == "--f16") {
            f16 = true;
        } else if (flag == "--profile") {
            set.profile = true;
        } else if (flag == "--repeats" && has_value) {
            set.repeats = std::max(1, std::atoi(argv[++i]));
        } else if (flag == "--rounds" && has_value) {
            set.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (flag == "--threads" && has_value) {
            set.threads = std::max(1, std::atoi(argv[++i]));
        } else if (flag == "--seconds" && has_value) {
            seconds = std::atof(argv[++i]);
        } else if (flag == "--shapes" && has_value && !(shapes = parse_shapes(argv[++i])).empty()) {
        } else if (flag == "--work" && has_value) {
            set.work = argv[++i];
        } else {
            std::cerr << "usage: bench_rerank [--repeats R] [--rounds K] [--threads N] [--seconds S] [--shapes DxT,...]\n"
                         "                    [--work DIR] [--fresh] [--f16] [--profile]\n";
            return 2;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows while the peers run
    const std::string& work = set.work;
    fs::create_directories(work);
    ggml_backend_load_all_from_path(kavri_test::backend_dir().c_str());
    std::printf("load average at start: %s (%u hardware threads)\n", load_average().c_str(),
                std::thread::hardware_concurrency());

    kavri_fixture::RerankFixtureConfig config = kavri_fixture::RerankFixtureConfig::benchmark_size();
    config.vocab_size = kVocab;
    config.matrix_type = f16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    set.stem = work + "/cross-encoder-l6-h384-v" + std::to_string(kVocab) + (f16 ? "-f16" : "-f32");
    set.model = set.stem + ".gguf";
    const std::string& model = set.model;
    const std::string tokenizer = work + "/tokenizer.json";
    if (fresh || !fs::exists(model)) {
        kavri_fixture::write_rerank_fixture(model, config, {}, false);
    }
    kavri_fixture::write_rerank_tokenizer(tokenizer);

    auto pipeline = oskel_rerank::create_pipeline(tokenizer);
    if (!pipeline || !pipeline->load_model(model)) {
        return 1;
    }
    auto* own = dynamic_cast<oskel_rerank::RerankPipeline*>(pipeline.get());
    if (own == nullptr) {
        std::cerr << "create_pipeline did not return the library's pipeline\n";
        return 1;
    }

    Peers peers;
    peers.python = kavri_test::python();
    peers.torch_model = std::string(KAVRI_RERANK_BENCH_DIR) + "/torch_model.py";
    const std::string peers_dir = KAVRI_BENCH_PEERS_DIR;
    peers.onnx_bench = peers_dir + "/onnx-bench.js";
    peers.ort_dir = install(peers_dir + "/install-onnxruntime.sh");
    const std::string blas_dir = install(peers_dir + "/install-openblas.sh");
    if (peers.ort_dir.empty() || blas_dir.empty()) {
        return 1;
    }
    peers.torch_env = {"LD_LIBRARY_PATH=" + blas_dir, "OPENBLAS_NUM_THREADS=" + std::to_string(set.threads)};
    for (const Shape& shape : shapes) {
        if (!bench_shape(*own, shape, set, peers)) {
            return 1;
        }
    }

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
