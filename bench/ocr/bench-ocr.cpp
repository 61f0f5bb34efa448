// Speed of the two OCR networks beside two peers in the same run, on the same weights and
// inputs: ONNX Runtime for node (bench/peers/onnx-bench.js on the ONNX export of torch_ocr.py,
// batch norms as single ops that it folds) and PyTorch eager float32 on Debian's OpenBLAS
// (torch_ocr.py). Cases: the detector at 640 x 640 and 960 x 960, the recognizer on 6 lines
// of 48 x 320. Engines alternate round by round; each keeps its best time. Then the precision
// of each engine's float32 output against the same network in float64, and the detector's
// post-processing.
//
//   bench_ocr [--repeats R] [--rounds K] [--threads N] [--work DIR] [--fresh] [--ours-only]
//             [--thread-sweep] [--only TEXT] [--node-profile] [--no-torch]
//
// R: timed runs per engine and round after a warm-up (5); K: rounds (3); N: threads of every
// engine (4). The fixtures and exports live in DIR (default: the temporary folder's
// kavri-bench-ocr) and are reused; --fresh rewrites them. --ours-only skips the peers,
// --no-torch the PyTorch one (its eager detector is slow enough to stretch a run).
// --thread-sweep times ours at 2, 4 and 8 threads, alone and beside four busy processes.
// --only keeps the cases whose name holds TEXT (a profile of one network). --node-profile
// times each node of our graph alone, after a run, and prints the time by operation and the
// slowest nodes: where ours spends it, against the whole graph's time.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>
#include <xtensor/xnpy.hpp>

#include "bench-args.h"
#include "ggml-backend.h"
#include "ocr-det-impl.h"
#include "ocr-fixtures.h"
#include "ocr-rec-impl.h"
#include "child-process.h"
#include "pellan-ocr-proc.h"
#include "test-paths.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double best_ms(int repeats, const std::function<void()>& f) {
    f();  // warm-up: first-touch allocations
    double best = 1e300;
    for (int i = 0; i < repeats; i++) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return best;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

xt::xarray<float> random_input(std::vector<size_t> shape, uint32_t seed) {
    xt::xarray<float> a = xt::zeros<float>(shape);
    std::vector<float> v = kavri_fixture::random_values(a.size(), 1.0f, seed);
    std::copy(v.begin(), v.end(), a.begin());
    return a;
}

// ggml's CPU backend thread count, through the registry (the backends are loaded at run time).
void set_threads(ggml_backend_t backend, int n) {
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(backend));
    auto fn = reinterpret_cast<ggml_backend_set_n_threads_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (fn != nullptr) {
        fn(backend, n);
    }
}

struct Case {
    std::string name;
    std::string net;  // det | rec
    std::vector<size_t> shape;
    std::string input, onnx;
    xt::xarray<float> x;
    xt::xarray<float> ours_out;
    double ours = 1e300, ort = 1e300, torch = 1e300;
};

struct Diff {
    double max_abs = 0.0, rms = 0.0;
};

Diff diff(const xt::xarray<float>& a, const xt::xarray<double>& b) {
    Diff d;
    if (a.size() != b.size()) {
        d.max_abs = d.rms = INFINITY;
        return d;
    }
    double sq = 0.0;
    for (size_t i = 0; i < a.size(); i++) {
        const double e = std::abs(static_cast<double>(a.data()[i]) - b.data()[i]);
        d.max_abs = std::max(d.max_abs, e);
        sq += e * e;
    }
    d.rms = std::sqrt(sq / std::max<size_t>(1, a.size()));
    return d;
}

// A peer that prints {"ms": ...}; its best time, or a negative value when it failed.
double run_peer(const std::vector<std::string>& argv, const std::vector<std::string>& env, json* reply = nullptr) {
    std::string out;
    if (kavri_bench::run_child(argv, &out, env) == 0) {
        try {
            const json j = json::parse(out);
            if (reply) *reply = j;
            return j.at("ms").get<double>();
        } catch (const json::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
        }
    }
    std::fprintf(stderr, "failed:");
    for (const std::string& a : argv) std::fprintf(stderr, " %s", a.c_str());
    std::fprintf(stderr, "\n");
    return -1.0;
}

std::string shape_of(const ggml_tensor* t) {
    std::string s = ggml_type_name(t->type);
    for (int i = 0; i < ggml_n_dims(t); i++) s += (i ? "x" : " ") + std::to_string(t->ne[i]);
    if (!ggml_is_contiguous(t)) s += "(v)";
    return s;
}

// Each node of the last graph run on `ctx` computed alone (its inputs are still in place),
// best of `repeats`: the time by operation and the slowest nodes.
void profile_nodes(pellan_ocr::ModelContext* ctx, int repeats, double whole_ms) {
    ggml_cgraph* gf = ctx->gf;
    const size_t meta = ggml_tensor_overhead() * 4 + ggml_graph_overhead_custom(1, false);
    struct Node {
        double ms;
        std::string what;
    };
    std::vector<Node> nodes;
    std::map<std::string, std::pair<double, int>> by_op;
    double total = 0.0;
    for (int i = 0; i < ggml_graph_n_nodes(gf); i++) {
        ggml_tensor* t = ggml_graph_node(gf, i);
        std::vector<char> buf(meta);
        ggml_init_params p = {meta, buf.data(), true};
        ggml_context* c = ggml_init(p);
        ggml_cgraph* one = ggml_new_graph_custom(c, 1, false);
        ggml_graph_add_node(one, t);
        double best = 1e300;
        for (int r = 0; r < repeats; r++) {
            const auto t0 = Clock::now();
            ggml_backend_graph_compute(ctx->backend.get(), one);
            best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        ggml_free(c);
        std::string what = std::string(ggml_op_desc(t)) + " -> " + shape_of(t) + " <-";
        for (int k = 0; k < GGML_MAX_SRC && t->src[k] != nullptr; k++) what += " " + shape_of(t->src[k]);
        by_op[ggml_op_desc(t)].first += best;
        by_op[ggml_op_desc(t)].second++;
        total += best;
        nodes.push_back({best, what});
    }
    std::printf("\nnodes alone: %.1f ms in %zu nodes (whole graph %.1f ms)\n", total, nodes.size(), whole_ms);
    std::vector<std::pair<std::string, std::pair<double, int>>> ops(by_op.begin(), by_op.end());
    std::sort(ops.begin(), ops.end(), [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
    for (const auto& [op, v] : ops) {
        std::printf("  %-16s %8.2f ms %5.1f %% %4d nodes\n", op.c_str(), v.first, 100.0 * v.first / total, v.second);
    }
    std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.ms > b.ms; });
    std::printf("slowest nodes\n");
    for (size_t i = 0; i < std::min<size_t>(30, nodes.size()); i++) {
        std::printf("  %7.2f ms  %s\n", nodes[i].ms, nodes[i].what.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    int repeats = 5, rounds = 3, threads = 4;
    bool fresh = false, ours_only = false, sweep = false, node_profile = false, no_torch = false;
    std::string only;
    std::string work = (fs::temp_directory_path() / "kavri-bench-ocr").string();
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto next = [&] { return kavri_bench::flag_value(argc, argv, i); };
        if (a == "--repeats") {
            repeats = kavri_bench::count_value(argc, argv, i);
        } else if (a == "--rounds") {
            rounds = kavri_bench::count_value(argc, argv, i);
        } else if (a == "--threads") {
            threads = kavri_bench::count_value(argc, argv, i);
        } else if (a == "--work") {
            work = next();
        } else if (a == "--fresh") {
            fresh = true;
        } else if (a == "--ours-only") {
            ours_only = true;
        } else if (a == "--thread-sweep") {
            sweep = true;
        } else if (a == "--no-torch") {
            no_torch = true;
        } else if (a == "--node-profile") {
            node_profile = true;
        } else if (a == "--only") {
            only = next();
        } else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    fs::create_directories(work);
    const std::string det_path = work + "/det.gguf", rec_path = work + "/rec.gguf";
    if (fresh || !fs::exists(det_path)) kavri_fixture::write_ocr_detector(det_path);
    if (fresh || !fs::exists(rec_path)) kavri_fixture::write_ocr_recognizer(rec_path);

    // ggml's backends from the test support's folder, as the tests load them.
    ggml_backend_load_all_from_path(kavri_test::backend_dir().c_str());
    pellan_ocr::TextDetectorPipelineImpl det;
    pellan_ocr::TextRecognizerPipelineImpl rec;
    if (!det.load_model(det_path) || !rec.load_model(rec_path)) {
        std::fprintf(stderr, "cannot load the fixtures\n");
        return 1;
    }
    auto ours_threads = [&](int n) {
        set_threads(det.model_ctx->backend.get(), n);
        set_threads(rec.model_ctx->backend.get(), n);
    };
    ours_threads(threads);

    std::vector<Case> cases(3);
    cases[0].name = "detector 640x640", cases[0].net = "det", cases[0].shape = {1, 3, 640, 640};
    cases[1].name = "detector 960x960", cases[1].net = "det", cases[1].shape = {1, 3, 960, 960};
    cases[2].name = "recognizer 6x48x320", cases[2].net = "rec", cases[2].shape = {6, 3, 48, 320};
    for (size_t i = 0; i < cases.size(); i++) {
        Case& c = cases[i];
        c.x = random_input(c.shape, 11 + static_cast<uint32_t>(i));
        c.input = work + "/" + c.net + "-" + std::to_string(c.shape[0]) + "x" + std::to_string(c.shape[2]) + "x" +
                  std::to_string(c.shape[3]);
        c.onnx = c.input + ".onnx";
        c.input += ".npy";
        xt::dump_npy(c.input, c.x);
    }
    cases.erase(std::remove_if(cases.begin(), cases.end(),
                               [&](const Case& c) { return c.name.find(only) == std::string::npos; }),
                cases.end());
    auto run_ours = [&](const Case& c) {
        return c.net == "det" ? det.run(c.x) : rec.run(c.x);
    };

    const std::string python = "/usr/bin/python3";
    const std::string torch_script = KAVRI_OCR_BENCH_DIR "/torch_ocr.py";
    const std::string peers = KAVRI_BENCH_PEERS_DIR;
    std::string ort_dir, blas_dir;
    std::vector<std::string> torch_env;
    const std::string n = std::to_string(threads), r = std::to_string(repeats);
    if (!ours_only) {
        ort_dir = kavri_bench::install(peers + "/install-onnxruntime.sh");
        blas_dir = kavri_bench::install(peers + "/install-openblas.sh");
        if (ort_dir.empty() || blas_dir.empty()) return 1;
        torch_env = {"LD_LIBRARY_PATH=" + blas_dir, "OPENBLAS_NUM_THREADS=" + n, "OMP_NUM_THREADS=" + n};
        for (const Case& c : cases) {
            const std::string gguf = c.net == "det" ? det_path : rec_path;
            const bool stale = !fs::exists(c.onnx) || fs::last_write_time(c.onnx) < fs::last_write_time(gguf) ||
                               fs::last_write_time(c.onnx) < fs::last_write_time(torch_script);
            std::string out;
            if (stale &&
                kavri_bench::run_child({python, torch_script, "export", gguf, c.net, c.input, c.onnx}, &out, torch_env)) {
                std::fprintf(stderr, "the ONNX export of %s failed\n", c.name.c_str());
                return 1;
            }
        }
    }

    std::string blas = "-";
    for (int round = 0; round < rounds; round++) {
        for (Case& c : cases) {
            c.ours = std::min(c.ours, best_ms(repeats, [&] { c.ours_out = run_ours(c).output; }));
            if (ours_only) continue;
            const std::string gguf = c.net == "det" ? det_path : rec_path;
            json reply;
            const double t = no_torch ? 0.0 : run_peer({python, torch_script, "bench", gguf, c.net, c.input, c.input + ".torch.npy", n, r},
                                      torch_env, &reply);
            const double o = run_peer({"node", peers + "/onnx-bench.js", ort_dir, c.onnx, n, r, "input=" + c.input,
                                       "--out", "output=" + c.input + ".ort.npy"},
                                      {});
            if (t < 0 || o < 0) return 1;
            if (!no_torch) blas = reply.value("blas", "?");
            c.torch = std::min(c.torch, t);
            c.ort = std::min(c.ort, o);
        }
    }

    std::printf("OCR networks, %d threads, best of %d runs in each of %d alternating rounds\n", threads, repeats,
                rounds);
    if (!ours_only) std::printf("PyTorch's BLAS: %s\n", blas.c_str());
    std::printf("%-22s %10s %10s %10s %12s %12s\n", "case", "ours ms", "ORT ms", "torch ms", "ORT/ours", "torch/ours");
    for (const Case& c : cases) {
        if (ours_only) {
            std::printf("%-22s %10.1f\n", c.name.c_str(), c.ours);
        } else {
            std::printf("%-22s %10.1f %10.1f %10.1f %11.2fx %11.2fx\n", c.name.c_str(), c.ours, c.ort, c.torch,
                        c.ort / c.ours, c.torch / c.ours);
        }
    }
    std::printf("ratios > 1: ours is faster\n");

    if (!ours_only) {
        // Each engine's float32 output against the same network in float64: how much of a
        // difference is the network's own sensitivity and how much an engine's rounding.
        std::printf("\nprecision against float64 (max abs / rms)\n%-22s %22s %22s %22s\n", "case", "ours", "torch f32",
                    "ORT");
        for (const Case& c : cases) {
            if (c.name == "detector 640x640") continue;
            const std::string gguf = c.net == "det" ? det_path : rec_path;
            std::string out;
            if (kavri_bench::run_child({python, torch_script, "eval64", gguf, c.net, c.input, c.input + ".f64.npy"}, &out,
                                       torch_env)) {
                return 1;
            }
            const auto want = xt::load_npy<double>(c.input + ".f64.npy");
            const xt::xarray<float> torch32 =
                no_torch ? xt::xarray<float>() : xt::xarray<float>(xt::load_npy<float>(c.input + ".torch.npy"));
            const auto ort32 = xt::load_npy<float>(c.input + ".ort.npy");
            const Diff a = diff(c.ours_out, want), b = diff(torch32, want), d = diff(ort32, want);
            std::printf("%-22s %10.2e / %9.2e %10.2e / %9.2e %10.2e / %9.2e\n", c.name.c_str(), a.max_abs, a.rms,
                        b.max_abs, b.rms, d.max_abs, d.rms);
        }
    }

    if (node_profile) {
        for (const Case& c : cases) {
            std::printf("\n%s", c.name.c_str());
            run_ours(c);
            profile_nodes(c.net == "det" ? det.model_ctx.get() : rec.model_ctx.get(), repeats, c.ours);
        }
    }

    if (sweep) {
        std::printf("\nours by thread count, ms (alone | beside 4 busy processes)\n%-22s", "case");
        const std::vector<int> counts = {2, 4, 8};
        for (int t : counts) std::printf(" %8d thr alone/busy", t);
        std::printf("\n");
        std::vector<std::vector<double>> alone(cases.size()), busy(cases.size());
        for (size_t i = 0; i < cases.size(); i++) {
            for (int t : counts) {
                ours_threads(t);
                alone[i].push_back(best_ms(repeats, [&] { run_ours(cases[i]); }));
            }
        }
        {
            kavri_bench::BusyProcesses load(4);
            for (size_t i = 0; i < cases.size(); i++) {
                for (int t : counts) {
                    ours_threads(t);
                    busy[i].push_back(best_ms(repeats, [&] { run_ours(cases[i]); }));
                }
            }
        }
        for (size_t i = 0; i < cases.size(); i++) {
            std::printf("%-22s", cases[i].name.c_str());
            for (size_t k = 0; k < counts.size(); k++) std::printf(" %10.1f / %9.1f", alone[i][k], busy[i][k]);
            std::printf("\n");
        }
        ours_threads(threads);
    }

    {
        // A 960 x 960 page with 200 text boxes in 20 rows of 10.
        const size_t side = 960;
        xt::xarray<float> map = xt::zeros<float>({size_t{1}, size_t{1}, side, side});
        for (size_t rr = 0; rr < 20; rr++)
            for (size_t cc = 0; cc < 10; cc++)
                for (size_t y = rr * 48 + 10; y < rr * 48 + 30; y++)
                    for (size_t x = cc * 96 + 8; x < cc * 96 + 80; x++) map(0, 0, y, x) = 0.9f;
        xt::xarray<float> image = xt::ones<float>({side, side, size_t{3}}) * 128.0f;
        auto proc = pellan_ocr_proc::create_text_detector_proc({});
        pellan_ocr_proc::Shape shape{static_cast<int64_t>(side), static_cast<int64_t>(side), 1.0f, 1.0f};
        size_t boxes = 0;
        const double ms = best_ms(repeats, [&] { boxes = proc->postprocess(image, map, shape).size(); });
        std::printf("\npost-processing, %zu boxes: %.2f ms\n", boxes, ms);
    }
    std::printf("load average at end: %s\n", load_average().c_str());
    return 0;
}
