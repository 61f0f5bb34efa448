// Encode time of the default-size vision encoder (random F16 weights) for 256, 1024 and
// 4096 patches: ours with attention as two products around a softmax and fused
// (ggml_flash_attn_ext), and the route the shape rule picks, beside the matrix-product
// rate ggml reaches here and, in the same run, two peers on the same weights and inputs:
// PyTorch eager float32 (torch_vision.py, on Debian's OpenBLAS) and ONNX Runtime for node
// (onnx-bench.js on that module's torch.onnx.export).
//
//   bench_vision_encoder [--model M] [--threads N] [--repeats R] [--work DIR] [--no-peers] [patches ...]
//
// M: the model file, written on first use (about 0.8 GB) and reused; N: threads of every
// engine (4); R: timed runs after a warm-up, best kept (3; 1 above 1024 patches). The
// engines' outputs are compared through their sums, sums of squares and largest values.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "child-process.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "velkan-vision.h"
#include "vision-fixture.h"
#include "test-paths.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using Summary = std::map<std::string, std::vector<double>>;  // output name: sum, sum of squares, max |x|

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Multiply-adds of the matrix products count two operations; element-wise work is left out.
double encoder_flops(const velkan_vision::VisionConfig& c, double n) {
    const double h = c.hidden_size, i = c.intermediate_size, o = c.out_hidden_size;
    // u is the width after spatial merging and tokens the merged count: with a unit of 4, 1024
    // patches become 256 tokens of width 4·h.
    const double u = c.spatial_merge_unit * h, tokens = n / c.spatial_merge_unit;
    const double patch = 2.0 * n * c.patch_vector_size() * h;
    // Per block: 8·n·h² is four products of width h into h, 4·n·h·i is two products between widths
    // h and i, and 4·n²·h is the two n-by-n attention products, which is why the block cost grows
    // quadratically with patches.
    const double block = 8.0 * n * h * h + 4.0 * n * h * i + 4.0 * n * n * h;
    const double merger = 2.0 * tokens * u * u + 2.0 * tokens * u * o;
    // The merger is counted once for the final output and once more for each deepstack index.
    return patch + c.depth * block + (1.0 + c.deepstack_visual_indexes.size()) * merger;
}

// F32 activations [k, n] times an F16 weight [k, m] on the CPU backend, as the encoder's
// linear layers do; returns operations per second.
double gemm_rate(int64_t k, int64_t m, int64_t n, int threads) {
    // no_alloc is set, so the context holds only headers for the three tensors and the graph;
    // their data lives in the backend buffer allocated below.
    ggml_init_params params = {ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
    unique_ggml_context_t ctx(ggml_init(params));
    ggml_tensor* w = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, k, m);
    ggml_tensor* x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, k, n);
    // w has k columns and m rows and x has k columns and n rows, so the result is m by n: k·m·n
    // multiply-adds.
    ggml_tensor* y = ggml_mul_mat(ctx.get(), w, x);
    ggml_cgraph* gf = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(gf, y);

    unique_ggml_backend_t cpu(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    // The thread setter is looked up through the CPU device's registry; if it is absent, the
    // backend keeps its own default thread count.
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(cpu.get()));
    auto set_threads = reinterpret_cast<void (*)(ggml_backend_t, int)>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (set_threads) {
        set_threads(cpu.get(), threads);
    }
    unique_ggml_buffer_t buf(ggml_backend_alloc_ctx_tensors(ctx.get(), cpu.get()));
    // Constant inputs are enough because only the time of the product is measured.
    std::vector<ggml_fp16_t> wdata(k * m, ggml_fp32_to_fp16(0.01f));
    std::vector<float> xdata(k * n, 0.5f);
    ggml_backend_tensor_set(w, wdata.data(), 0, ggml_nbytes(w));
    ggml_backend_tensor_set(x, xdata.data(), 0, ggml_nbytes(x));

    ggml_backend_graph_compute(cpu.get(), gf);  // warm-up
    // Best call over about two seconds: on a shared machine the fastest call is the rate
    // the hardware gives, the same way the encode time is taken.
    double t = 1e30;
    const auto start = Clock::now();
    do {
        const auto t0 = Clock::now();
        ggml_backend_graph_compute(cpu.get(), gf);
        t = std::min(t, seconds_since(t0));
    } while (seconds_since(start) < 2.0);
    // Two operations per multiply-add: k = 1024, m = 4096 and n = 1024 give about 8.6e9
    // operations, so a best call of 0.05 s reports about 1.7e11 per second.
    return 2.0 * k * m * n / t;
}

std::vector<double> summarize(const xt::xarray<float>& a) {
    // Sums are kept in double so the thousands of float outputs add up without float rounding;
    // largest tracks the magnitude.
    double sum = 0.0, squares = 0.0, largest = 0.0;
    for (float v : a) {
        sum += v;
        squares += double(v) * v;
        largest = std::max(largest, double(std::fabs(v)));
    }
    return {sum, squares, largest};
}

Summary summarize(const velkan_vision::InferenceResult& r) {
    // The key names must match what the peers print, since summary_gap looks each one up by name.
    Summary s{{"image_embeds", summarize(r.image_embeds)}};
    for (size_t k = 0; k < r.deepstack_image_embeds.size(); k++) {
        s["deepstack_" + std::to_string(k)] = summarize(r.deepstack_image_embeds[k]);
    }
    return s;
}

// Largest difference of root-mean-square values and of largest magnitudes over all outputs,
// relative to ours: F16 weights against their F32 decodings stay near 1e-3.
double summary_gap(const Summary& ours, const Summary& peer) {
    double gap = 0.0;
    for (const auto& [name, o] : ours) {
        auto p = peer.find(name);
        // A missing output or an entry not of three values makes the whole gap infinite; outputs
        // only the peer has are ignored.
        if (p == peer.end() || p->second.size() != 3) {
            return INFINITY;
        }
        // The square root of the sum of squares stands for the rms, since both sides have the same
        // element count: sums of squares of 100 and 100.2 give norms 10 and about 10.01, a gap of
        // about 1e-3.
        gap = std::max(gap, std::fabs(std::sqrt(p->second[1]) - std::sqrt(o[1])) / std::sqrt(o[1]));
        gap = std::max(gap, std::fabs(p->second[2] - o[2]) / o[2]);
    }
    return gap;
}

// A peer printing {"ms": ..., "outputs": {...}}; negative ms when it fails.
double run_peer(const std::vector<std::string>& argv, const std::vector<std::string>& env, Summary* outputs) {
    std::string out;
    // A non-zero exit status or unparseable output both end at the failure message. outputs is
    // written before ms is read, so a missing ms leaves outputs filled while still returning -1.
    if (kavri_bench::run_child(argv, &out, env) == 0) {
        try {
            const json j = json::parse(out);
            *outputs = j.at("outputs").get<Summary>();
            return j.at("ms").get<double>();
        } catch (const json::exception& e) {
            std::cerr << e.what() << "\n";
        }
    }
    std::cerr << "failed:";
    for (const std::string& a : argv) {
        std::cerr << " " << a;
    }
    std::cerr << "\n";
    return -1.0;
}

struct Peers {
    std::string python, script, onnx_js, ort_dir, blas_dir, onnx;
    // ready holds only when both install scripts returned a directory; main runs no peer
    // otherwise.
    bool ready = false;
};

Peers prepare_peers(const std::string& model, const std::string& work) {
    Peers p;
    const std::string here = KAVRI_VISION_BENCH_DIR;
    p.python = "/usr/bin/python3";
    p.script = here + "/torch_vision.py";
    p.onnx_js = here + "/../peers/onnx-bench.js";
    p.ort_dir = kavri_bench::install(here + "/../peers/install-onnxruntime.sh");
    p.blas_dir = kavri_bench::install(here + "/../peers/install-openblas.sh");
    // The ONNX file is named after the model's stem in the work folder, for example
    // default-f16.gguf becomes default-f16.onnx.
    p.onnx = work + "/" + fs::path(model).stem().string() + ".onnx";
    p.ready = !p.ort_dir.empty() && !p.blas_dir.empty();
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    std::string work = (fs::temp_directory_path() / "kavri-bench-vision").string();
    std::string path;
    int threads = 4, repeats = 3;
    bool peers_wanted = true;
    std::vector<int> sizes;
    for (int i = 1; i < argc; i++) {
        const std::string flag = argv[i];
        // A flag that needs a value but comes last falls through to the usage message.
        const bool has_value = i + 1 < argc;
        if (flag == "--model" && has_value) {
            path = argv[++i];
        } else if (flag == "--threads" && has_value) {
            // A non-numeric value parses as 0 and is raised to 1.
            threads = std::max(1, std::atoi(argv[++i]));
        } else if (flag == "--repeats" && has_value) {
            repeats = std::max(1, std::atoi(argv[++i]));
        } else if (flag == "--work" && has_value) {
            work = argv[++i];
        } else if (flag == "--no-peers") {
            peers_wanted = false;
        } else if (!flag.empty() && std::isdigit(static_cast<unsigned char>(flag[0]))) {
            sizes.push_back(std::atoi(flag.c_str()));
        } else {
            std::cerr << "usage: bench_vision_encoder [--model M] [--threads N] [--repeats R] [--work DIR] "
                         "[--no-peers] [patches ...]\n";
            return 2;
        }
    }
    if (sizes.empty()) {
        sizes = {256, 1024, 4096};
    }
    // The work folder must exist before the default model path inside it is used.
    fs::create_directories(work);
    if (path.empty()) {
        path = work + "/default-f16.gguf";
    }
    // Backends are loaded before the model, since loading it and gemm_rate's CPU backend both need
    // them.
    ggml_backend_load_all_from_path(kavri_test::backend_dir().c_str());
    std::printf("load average at start: %s\n", kavri_bench::load_average().c_str());

    // An existing file is reused as it is, whatever configuration it was written with.
    if (!fs::exists(path)) {
        std::printf("writing %s ...\n", path.c_str());
        const auto t0 = Clock::now();
        kavri_fixture::write_vision_fixture(path, kavri_fixture::VisionFixtureConfig::default_size(), {}, false);
        std::printf("  %.1f s\n", seconds_since(t0));
    }

    velkan_vision::PipelineImpl pipeline;
    const auto t_load = Clock::now();
    if (!pipeline.load_model(path)) {
        return 1;
    }
    // The thread count reaches each backend that exposes a setter; others keep their defaults.
    for (auto& [backend, set_threads] : pipeline.ctx->set_n_threads_fns) {
        set_threads(backend, threads);
    }
    const velkan_vision::VisionConfig& config = pipeline.model->config;
    std::printf("model loaded in %.2f s (%d blocks, width %d, %d heads, F16 matrices), %d threads, backend %s\n",
                seconds_since(t_load), config.depth, config.hidden_size, config.num_heads, threads,
                pipeline.ctx->backend_names.front().c_str());

    Peers peers;
    if (peers_wanted) {
        peers = prepare_peers(path, work);
        if (!peers.ready) {
            std::cerr << "peers unavailable; timing ours alone\n";
        }
    }
    // Built even without peers, when blas_dir is empty; it is used only when peers.ready holds.
    const std::vector<std::string> torch_env = {"LD_LIBRARY_PATH=" + peers.blas_dir,
                                                "OPENBLAS_NUM_THREADS=" + std::to_string(threads)};

    using Route = kavriml::AttentionRoute;
    struct Row {
        int patches = 0;
        // Negative peer times mean the peer did not run, and gaps stay infinite until one does.
        double products = 0, fused = 0, automatic = 0, torch = -1, ort = -1, gemm = 0, flops = 0;
        double gap_torch = INFINITY, gap_ort = INFINITY;
    };
    std::vector<Row> rows;
    for (int n : sizes) {
        // The grid is h by w, both even and at least 2, near sqrt(n) on a side. 4096 gives 64×64,
        // but 1000 gives side 32, h 32 and w 1000/32 = 31 rounded down to 30, so 960 patches.
        const int side = static_cast<int>(std::lround(std::sqrt(static_cast<double>(n))));
        const int h = std::max(2, side / 2 * 2);
        const int w = std::max(2, n / h / 2 * 2);
        Row row;
        row.patches = h * w;
        xt::xarray<float> pixels =
            xt::xarray<float>::from_shape({size_t(row.patches), size_t(config.patch_vector_size())});
        for (size_t i = 0; i < pixels.size(); i++) {
            // Deterministic pixels in [-1, 0.992]: i % 255 runs 0 to 254, divided by 127.5 and
            // shifted by -1.
            pixels.data()[i] = static_cast<float>(i % 255) / 127.5f - 1.0f;
        }
        // One frame of h by w patches.
        const xt::xarray<int> grid = {{1, h, w}};
        // Above 1024 patches only one timed run is made, whatever --repeats says.
        const int runs = row.patches > 1024 ? 1 : repeats;

        Summary ours;
        // The route is set on the shared context and stays set after the call, so the automatic
        // route, timed last, is the one left in place.
        auto time_route = [&](Route route) {
            pipeline.ctx->attention_route = route;
            const velkan_vision::InferenceResult r = pipeline.run(pixels, grid);  // warm-up; sizes the allocations
            // Any failed encode ends the whole program with status 1.
            if (r.empty()) {
                std::exit(1);
            }
            // Only the automatic route's outputs are kept, as the reference the peers are compared
            // against.
            if (route == Route::automatic) {
                ours = summarize(r);
            }
            double best = 1e30;
            for (int k = 0; k < runs; k++) {
                const auto t0 = Clock::now();
                pipeline.run(pixels, grid);
                best = std::min(best, seconds_since(t0));
            }
            return best * 1e3;
        };
        row.products = time_route(Route::products);
        row.fused = time_route(Route::fused);
        row.automatic = time_route(Route::automatic);
        row.flops = encoder_flops(config, row.patches);
        // The MLP's first product is measured on the same patch count, so of_gemm compares rates
        // on matching sizes.
        row.gemm = gemm_rate(config.hidden_size, config.intermediate_size, row.patches, threads);

        if (peers.ready) {
            // Each grid shape gets its own inputs folder, which the Python peer fills with pixels,
            // positions and rotary tables.
            const std::string in_dir = work + "/inputs-" + std::to_string(h) + "x" + std::to_string(w);
            fs::create_directories(in_dir);
            std::string out;
            if (kavri_bench::run_child({peers.python, peers.script, "inputs", path, std::to_string(h), std::to_string(w),
                                        in_dir},
                                       &out) != 0) {
                return 1;
            }
            // A single ONNX file serves every size; it is exported again only if it is missing or
            // older than the model or the script, using the inputs of the size that found it
            // stale.
            const bool stale = !fs::exists(peers.onnx) || fs::last_write_time(peers.onnx) < fs::last_write_time(path) ||
                               fs::last_write_time(peers.onnx) < fs::last_write_time(peers.script);
            if (stale && kavri_bench::run_child({peers.python, peers.script, "export", path, in_dir, peers.onnx}, &out,
                                                torch_env) != 0) {
                std::cerr << "the ONNX export failed\n";
                return 1;
            }
            const std::string r = std::to_string(runs), t = std::to_string(threads);
            Summary s;
            // s is shared by both peers. If the ONNX peer fails, s may still hold the torch
            // outputs, but its gap is then ignored because its time is negative.
            row.torch = run_peer({peers.python, peers.script, "bench", path, in_dir, t, r}, torch_env, &s);
            row.gap_torch = summary_gap(ours, s);
            row.ort = run_peer({"node", peers.onnx_js, peers.ort_dir, peers.onnx, t, r, "pixels=" + in_dir + "/pixels.npy",
                                "pos_embeds=" + in_dir + "/pos_embeds.npy", "cos=" + in_dir + "/cos.npy",
                                "sin=" + in_dir + "/sin.npy", "--summary"},
                               {}, &s);
            row.gap_ort = summary_gap(ours, s);
        }
        rows.push_back(row);
        std::printf("%d patches (%dx%d) done\n", row.patches, h, w);
    }

    std::printf("\nms per encode, best of the runs after a warm-up, %d threads; GFLOP/s of the chosen route "
                "as a share of ggml_mul_mat's rate on the MLP's shape\n", threads);
    std::printf("%8s %10s %10s %10s %9s %9s %10s %10s %9s %9s %12s\n", "patches", "products", "fused", "chosen",
                "GFLOP/s", "of_gemm", "torch", "onnxrt", "vs_torch", "vs_onnx", "output_gap");
    for (const Row& r : rows) {
        // GFLOP/s of the chosen route: 2e12 operations in 1000 ms give 2000; of_gemm divides that
        // by the product rate measured above.
        const double rate = r.flops / (r.automatic * 1e-3) / 1e9;
        std::printf("%8d %10.1f %10.1f %10.1f %9.1f %9.2f", r.patches, r.products, r.fused, r.automatic, rate,
                    rate * 1e9 / r.gemm);
        auto peer = [](double ms) { return ms > 0 ? std::to_string(std::lround(ms)) : std::string("-"); };
        // The ratio text is cut to five characters, so 2.345678 prints as 2.345x.
        auto ratio = [&](double ms) { return ms > 0 ? std::to_string(ms / r.automatic).substr(0, 5) + "x" : std::string("-"); };
        // Only peers that ran count; with none, the gap prints as 0.
        const double gap = std::max(r.torch > 0 ? r.gap_torch : 0.0, r.ort > 0 ? r.gap_ort : 0.0);
        std::printf(" %10s %10s %9s %9s %12.1e\n", peer(r.torch).c_str(), peer(r.ort).c_str(), ratio(r.torch).c_str(),
                    ratio(r.ort).c_str(), gap);
    }
    std::printf("vs_*: peer time / ours (> 1: ours is faster); output_gap: largest relative gap of rms and "
                "max |x| between ours and a peer that ran\n");
    std::printf("load average at end: %s\n", kavri_bench::load_average().c_str());
    return 0;
}
