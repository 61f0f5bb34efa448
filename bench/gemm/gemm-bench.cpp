// F32 matrix-product rate (GFLOP/s) at the shapes that dominate two networks: the
// reranker's linear layers (in 384 or 1536, out 384 or 1536, over 512 to 4096 tokens) and
// the OCR detector's 3 x 3 convolutions as one product over all taps (in 96, out 9 x 24).
// ggml_mul_mat on the CPU backend, beside a single-threaded BLAS sgemm called directly and
// from a ggml custom op in which every graph thread multiplies its own slice of rows (no
// threads of the library's own). Each library reports the kernel it picked for this CPU.
//
//   bench_gemm [--threads N] [--min-seconds S] [--lib PATH]...
//
// N: graph threads (1 and 2 when not given); S: timing per case (0.3); PATH: a BLAS library
// with cblas_sgemm (default: Debian's single-threaded OpenBLAS and BLIS, skipped when
// absent). Libraries are opened with dlopen, so two with the same symbols share a process.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench-args.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "test-paths.h"

namespace {

using SgemmFn = void (*)(int, int, int, int, int, int, float, const float*, int, const float*, int, float, float*, int);
constexpr int kRowMajor = 101, kNoTrans = 111, kTrans = 112;

struct Blas {
    std::string name;
    SgemmFn sgemm = nullptr;
};

// The library's sgemm and the kernel it picked; null sgemm when it cannot be opened.
Blas open_blas(const std::string& path) {
    Blas b;
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        std::printf("# %s: not opened (%s)\n", path.c_str(), dlerror());
        return b;
    }
    b.name = std::filesystem::path(path).filename().string();
    b.sgemm = reinterpret_cast<SgemmFn>(dlsym(h, "cblas_sgemm"));
    if (auto config = reinterpret_cast<char* (*)()>(dlsym(h, "openblas_get_config"))) {
        auto core = reinterpret_cast<char* (*)()>(dlsym(h, "openblas_get_corename"));
        const std::string kernel = core != nullptr ? core() : "?";
        std::printf("# %s: \"%s\", kernel %s\n", path.c_str(), config(), kernel.c_str());
        b.name = "openblas-" + kernel;
    }
    if (auto arch = reinterpret_cast<int (*)()>(dlsym(h, "bli_arch_query_id"))) {
        auto arch_name = reinterpret_cast<char* (*)(int)>(dlsym(h, "bli_arch_string"));
        const std::string kernel = arch_name != nullptr ? arch_name(arch()) : "?";
        std::printf("# %s: kernel %s\n", path.c_str(), kernel.c_str());
        b.name = "blis-" + kernel;
    }
    return b;
}

// dst[rows, out] = x[rows, in] * w[out, in]^T, the rows split evenly over the graph's threads.
void sliced_sgemm(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const auto* blas = static_cast<const Blas*>(userdata);
    const ggml_tensor* w = dst->src[0];
    const ggml_tensor* x = dst->src[1];
    const int64_t k = x->ne[0], n = w->ne[1], rows = x->ne[1];
    const int64_t r0 = rows * ith / nth, r1 = rows * (ith + 1) / nth;
    if (r1 > r0) {
        blas->sgemm(kRowMajor, kNoTrans, kTrans, int(r1 - r0), int(n), int(k), 1.0f,
                    static_cast<const float*>(x->data) + r0 * k, int(k), static_cast<const float*>(w->data), int(k),
                    0.0f, static_cast<float*>(dst->data) + r0 * n, int(n));
    }
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Median seconds per call after a warm-up, over at least 5 calls and min_seconds.
template <typename F>
double time_it(F&& f, double min_seconds) {
    f();
    std::vector<double> runs;
    const auto start = std::chrono::steady_clock::now();
    while (seconds_since(start) < min_seconds || runs.size() < 5) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        runs.push_back(seconds_since(t0));
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

struct Shape {
    int out, in, rows;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> thread_counts = {1, 2};
    double min_seconds = 0.3;
    std::vector<std::string> libs;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--threads") {
            thread_counts = {kavri_bench::count_value(argc, argv, i)};
        } else if (a == "--min-seconds") {
            min_seconds = std::atof(kavri_bench::flag_value(argc, argv, i).c_str());
        } else if (a == "--lib") {
            libs.push_back(kavri_bench::flag_value(argc, argv, i));
        } else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (libs.empty()) {
        libs = {"/usr/lib/x86_64-linux-gnu/openblas-serial/libopenblas.so.0",
                "/usr/lib/x86_64-linux-gnu/blis-serial/libblis.so.4"};
    }
    std::vector<Blas> blas;
    for (const std::string& l : libs) {
        Blas b = open_blas(l);
        if (b.sgemm != nullptr) blas.push_back(b);
    }

    ggml_backend_load_all_from_path(kavri_test::backend_dir().c_str());
    ggml_backend_ptr backend(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    if (!backend) {
        std::fprintf(stderr, "no CPU backend\n");
        return 1;
    }
    std::printf("# ggml backend %s\n", ggml_backend_name(backend.get()));
    auto set_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(ggml_backend_reg_get_proc_address(
        ggml_backend_dev_backend_reg(ggml_backend_get_device(backend.get())), "ggml_backend_set_n_threads"));

    const std::vector<Shape> shapes = {{384, 384, 512},    {384, 384, 4096},   {1536, 384, 512}, {1536, 384, 4096},
                                       {384, 1536, 512},   {384, 1536, 4096},  {216, 96, 14884}, {216, 96, 58564}};
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);

    std::printf("%7s %5s %5s %6s %7s", "threads", "out", "in", "rows", "ggml");
    for (const Blas& b : blas) std::printf("  %22s %22s", (b.name + " direct").c_str(), (b.name + " sliced").c_str());
    std::printf("\nGFLOP/s; sliced: one slice of rows per graph thread, (x) its rate over ggml's\n");

    for (int nt : thread_counts) {
        if (set_threads != nullptr) set_threads(backend.get(), nt);
        for (const Shape& s : shapes) {
            ggml_init_params ip = {ggml_tensor_overhead() * 16 + ggml_graph_overhead() * 4, nullptr, true};
            ggml_context_ptr ctx(ggml_init(ip));
            ggml_tensor* w = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, s.in, s.out);
            ggml_tensor* x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, s.in, s.rows);
            ggml_tensor* y_ref = ggml_mul_mat(ctx.get(), w, x);
            ggml_cgraph* g_ref = ggml_new_graph(ctx.get());
            ggml_build_forward_expand(g_ref, y_ref);
            std::vector<ggml_tensor*> y_sliced;
            std::vector<ggml_cgraph*> g_sliced;
            for (Blas& b : blas) {
                ggml_tensor* args[2] = {w, x};
                ggml_tensor* y = ggml_custom_4d(ctx.get(), GGML_TYPE_F32, s.out, s.rows, 1, 1, args, 2, sliced_sgemm,
                                                GGML_N_TASKS_MAX, &b);
                y_sliced.push_back(y);
                g_sliced.push_back(ggml_new_graph(ctx.get()));
                ggml_build_forward_expand(g_sliced.back(), y);
            }
            ggml_backend_buffer_ptr buf(ggml_backend_alloc_ctx_tensors(ctx.get(), backend.get()));
            std::vector<float> hw(size_t(s.in) * s.out), hx(size_t(s.in) * s.rows);
            for (float& v : hw) v = dist(rng);
            for (float& v : hx) v = dist(rng);
            ggml_backend_tensor_set(w, hw.data(), 0, ggml_nbytes(w));
            ggml_backend_tensor_set(x, hx.data(), 0, ggml_nbytes(x));

            const double gflop = 2.0 * s.out * s.in * s.rows * 1e-9;
            const double t_ref = time_it([&] { ggml_backend_graph_compute(backend.get(), g_ref); }, min_seconds);
            std::vector<float> ref(size_t(s.out) * s.rows), got(ref.size()), direct(ref.size());
            ggml_backend_tensor_get(y_ref, ref.data(), 0, ggml_nbytes(y_ref));
            std::printf("%7d %5d %5d %6d %7.1f", nt, s.out, s.in, s.rows, gflop / t_ref);
            for (size_t i = 0; i < blas.size(); i++) {
                std::string d = "-";
                if (nt == 1) {
                    const double t = time_it(
                        [&] {
                            blas[i].sgemm(kRowMajor, kNoTrans, kTrans, s.rows, s.out, s.in, 1.0f, hx.data(), s.in,
                                          hw.data(), s.in, 0.0f, direct.data(), s.out);
                        },
                        min_seconds);
                    d = std::to_string(int(std::lround(gflop / t)));
                }
                const double t = time_it([&] { ggml_backend_graph_compute(backend.get(), g_sliced[i]); }, min_seconds);
                ggml_backend_tensor_get(y_sliced[i], got.data(), 0, ggml_nbytes(y_sliced[i]));
                double gap = 0.0;
                for (size_t j = 0; j < got.size(); j++) gap = std::max(gap, double(std::fabs(got[j] - ref[j])));
                char sliced[64];
                std::snprintf(sliced, sizeof(sliced), "%.0f (%.2fx)%s", gflop / t, t_ref / t, gap > 1e-3 ? " DIFFERS" : "");
                std::printf("  %22s %22s", d.c_str(), sliced);
            }
            std::printf("\n");
            std::fflush(stdout);
        }
    }
    return 0;
}
