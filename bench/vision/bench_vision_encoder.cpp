// Encode time of the default-size vision encoder (random F16 weights) for 256, 1024 and
// 4096 patches, beside the work it does and the matrix-product rate ggml reaches here.
//
//   bench_vision_encoder [model.gguf] [patches ...]
//
// The model file is written on first use (about 0.8 GB) and reused afterwards.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "velkan-vision.h"
#include "vision-fixture.h"
#include "test_paths.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Multiply-adds of the matrix products count two operations; element-wise work is left out.
double encoder_flops(const velkan_vision::VisionConfig& c, double n) {
    const double h = c.hidden_size, i = c.intermediate_size, o = c.out_hidden_size;
    const double u = c.spatial_merge_unit * h, tokens = n / c.spatial_merge_unit;
    const double patch = 2.0 * n * c.patch_vector_size() * h;
    const double block = 8.0 * n * h * h + 4.0 * n * h * i + 4.0 * n * n * h;
    const double merger = 2.0 * tokens * u * u + 2.0 * tokens * u * o;
    return patch + c.depth * block + (1.0 + c.deepstack_visual_indexes.size()) * merger;
}

// F32 activations [k, n] times an F16 weight [k, m] on the CPU backend, as the encoder's
// linear layers do; returns operations per second.
double gemm_rate(int64_t k, int64_t m, int64_t n, int threads) {
    ggml_init_params params = {ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, k, m);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, n);
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);

    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(cpu));
    auto set_threads = reinterpret_cast<void (*)(ggml_backend_t, int)>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (set_threads) {
        set_threads(cpu, threads);
    }
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    std::vector<ggml_fp16_t> wdata(k * m, ggml_fp32_to_fp16(0.01f));
    std::vector<float> xdata(k * n, 0.5f);
    ggml_backend_tensor_set(w, wdata.data(), 0, ggml_nbytes(w));
    ggml_backend_tensor_set(x, xdata.data(), 0, ggml_nbytes(x));

    ggml_backend_graph_compute(cpu, gf);  // warm-up
    // Best call over about two seconds: on a shared machine the fastest call is the rate
    // the hardware gives, the same way the encode time is taken.
    double t = 1e30;
    const auto start = Clock::now();
    do {
        const auto t0 = Clock::now();
        ggml_backend_graph_compute(cpu, gf);
        t = std::min(t, seconds_since(t0));
    } while (seconds_since(start) < 2.0);

    ggml_backend_buffer_free(buf);
    ggml_backend_free(cpu);
    ggml_free(ctx);
    return 2.0 * k * m * n / t;
}

}  // namespace

int main(int argc, char** argv) {
    ggml_backend_load_all_from_path(kavri_test::backend_dir().c_str());
    const std::string path =
        argc > 1 ? argv[1] : (std::filesystem::temp_directory_path() / "kavri-bench-vision-default-f16.gguf").string();
    std::vector<int> sizes;
    for (int i = 2; i < argc; i++) {
        sizes.push_back(std::atoi(argv[i]));
    }
    if (sizes.empty()) {
        sizes = {256, 1024, 4096};
    }

    if (!std::filesystem::exists(path)) {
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
    const velkan_vision::VisionConfig& config = pipeline.model->config;
    const int threads = static_cast<int>(std::thread::hardware_concurrency());
    std::printf("model loaded in %.2f s (%d blocks, width %d, F16 matrices), %d threads, backend %s\n",
                seconds_since(t_load), config.depth, config.hidden_size, threads,
                pipeline.ctx->backend_names.front().c_str());
    std::printf("%8s %6s %10s %10s %12s %12s %12s %7s\n", "patches", "grid", "encode_s", "GFLOP", "GFLOP/s",
                "gemm_GFLOP/s", "ratio", "runs");

    for (int n : sizes) {
        const int side = static_cast<int>(std::lround(std::sqrt(static_cast<double>(n))));
        const int h = std::max(2, side / 2 * 2);
        const int w = n / h / 2 * 2;
        const int patches = h * w;
        xt::xarray<float> pixels = xt::xarray<float>::from_shape({size_t(patches), size_t(config.patch_vector_size())});
        for (size_t i = 0; i < pixels.size(); i++) {
            pixels.data()[i] = static_cast<float>(i % 255) / 127.5f - 1.0f;
        }
        const xt::xarray<int> grid = {{1, h, w}};

        if (pipeline.run(pixels, grid).empty()) {  // warm-up; also sizes the allocations once
            return 1;
        }
        const int runs = patches <= 256 ? 5 : patches <= 1024 ? 3 : 2;
        double best = 1e30;
        for (int r = 0; r < runs; r++) {
            const auto t0 = Clock::now();
            pipeline.run(pixels, grid);
            best = std::min(best, seconds_since(t0));
        }
        const double flops = encoder_flops(config, patches);
        const double gemm = gemm_rate(config.hidden_size, config.intermediate_size, patches, threads);
        std::printf("%8d %3dx%-3d %10.3f %10.1f %12.1f %12.1f %12.3f %7d\n", patches, h, w, best, flops / 1e9,
                    flops / best / 1e9, gemm / 1e9, flops / best / gemm, runs);
    }
    return 0;
}
