// Decoder speed at real width, beside what this machine can do in the same run:
//   prefill tokens/s for 512- and 2048-token chunks, as achieved GFLOP/s / measured
//   ggml_mul_mat GFLOP/s;
//   one-token decode, as achieved GB/s (bytes the step must read) / measured streaming-read
//   GB/s; and the share of graph build + allocation in the token time.
//
// usage: bench_decoder [layers=4] [threads=4] [decode_steps=16] [types=f16,q8_0] [parts=prefill,decode]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "decoder-fixture.h"
#include "ggml-backend.h"
#include "tiny-tokenizer.h"
#include "velkan-impl.h"
#include "test-paths.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Best of several multi-threaded passes summing a buffer much larger than the caches.
double stream_read_gbs(int threads) {
    const size_t n = size_t(1) << 28;  // 1 GiB of floats
    std::vector<float> data(n, 1.0f);
    double best = 0.0;
    volatile float sink = 0.0f;
    for (int rep = 0; rep < 5; rep++) {
        std::vector<float> partial(threads, 0.0f);
        const auto t0 = Clock::now();
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; t++) {
            pool.emplace_back([&, t] {
                const size_t a = n / threads * t, b = t + 1 == threads ? n : n / threads * (t + 1);
                float s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0;
                for (size_t i = a; i + 8 <= b; i += 8) {
                    s0 += data[i]; s1 += data[i + 1]; s2 += data[i + 2]; s3 += data[i + 3];
                    s4 += data[i + 4]; s5 += data[i + 5]; s6 += data[i + 6]; s7 += data[i + 7];
                }
                partial[t] = s0 + s1 + s2 + s3 + s4 + s5 + s6 + s7;
            });
        }
        for (auto& th : pool) th.join();
        const double s = seconds_since(t0);
        sink = sink + std::accumulate(partial.begin(), partial.end(), 0.0f);
        best = std::max(best, double(n * sizeof(float)) / s / 1e9);
    }
    return best;
}

// Best GFLOP/s of ggml_mul_mat of a [k, m] weight of `type` with a [k, n] F32 activation.
double mul_mat_gflops(ggml_type type, int64_t k, int64_t m, int64_t n, int threads) {
    ggml_init_params params = {ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
    unique_ggml_context_t ctx(ggml_init(params));
    ggml_tensor* w = ggml_new_tensor_2d(ctx.get(), type, k, m);
    ggml_tensor* x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, k, n);
    ggml_tensor* y = ggml_mul_mat(ctx.get(), w, x);
    ggml_cgraph* gf = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(gf, y);
    unique_ggml_backend_t cpu(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    ggml_backend_dev_t dev = ggml_backend_get_device(cpu.get());
    auto set_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(
        ggml_backend_reg_get_proc_address(ggml_backend_dev_backend_reg(dev), "ggml_backend_set_n_threads"));
    if (set_threads) set_threads(cpu.get(), threads);
    unique_ggml_buffer_t buf(ggml_backend_alloc_ctx_tensors(ctx.get(), cpu.get()));
    std::vector<float> values(size_t(k) * m);
    for (size_t i = 0; i < values.size(); i++) values[i] = float(i % 17) / 17.0f - 0.5f;
    std::vector<char> encoded(ggml_nbytes(w));
    ggml_quantize_chunk(type, values.data(), encoded.data(), 0, m, k, nullptr);
    ggml_backend_tensor_set(w, encoded.data(), 0, encoded.size());
    values.assign(size_t(k) * n, 0.25f);
    ggml_backend_tensor_set(x, values.data(), 0, ggml_nbytes(x));
    double best = 0.0;
    for (int rep = 0; rep < 5; rep++) {
        const auto t0 = Clock::now();
        ggml_backend_graph_compute(cpu.get(), gf);
        best = std::max(best, 2.0 * double(k) * double(m) * double(n) / seconds_since(t0) / 1e9);
    }
    return best;
}

struct Sizes {
    double layer_params;  // matrix parameters of one layer
    double layer_bytes;   // their bytes as stored
    double head_bytes;    // output head, as stored
};

Sizes sizes_of(const kavri_fixture::DecoderFixtureConfig& c) {
    const double h = c.hidden_size, q = double(c.num_attention_heads) * c.head_dim,
                 kv = double(c.num_key_value_heads) * c.head_dim, i = c.intermediate_size;
    Sizes s;
    s.layer_params = h * q * 2 + h * kv * 2 + 3 * h * i;
    const double per_param = double(ggml_row_size(c.matrix_type, 2560)) / 2560.0;
    s.layer_bytes = s.layer_params * per_param + 4.0 * (2 * h + 2 * c.head_dim);
    s.head_bytes = h * c.vocab_size * per_param + 4.0 * h;
    return s;
}

void run_model(ggml_type type, int layers, int threads, int decode_steps, double stream_gbs, double mm_gflops,
               bool prefill) {
    const auto config = kavri_fixture::DecoderFixtureConfig::real_width(layers, type);
    const std::string dir = (std::filesystem::temp_directory_path() / "kavri-bench-decoder").string();
    std::filesystem::create_directories(dir);
    const std::string model = dir + "/model.gguf", tokenizer = dir + "/tokenizer.json";
    kavri_fixture::write_decoder_fixture(model, config, {}, false);
    kavri_testing::write_tiny_tokenizer(tokenizer, 300, {{"<|im_end|>", 297}});

    const int n_ctx = 4096;
    velkan::PipelineImpl p(model, tokenizer, "", n_ctx, 0);
    std::filesystem::remove(model);
    p.init_threadpool(threads);
    const Sizes s = sizes_of(config);

    std::printf("\n%s weights, %d layers, %d threads\n", ggml_type_name(type), layers, threads);
    for (int chunk : {512, 2048}) {
        if (!prefill) break;
        std::vector<int32_t> ids(chunk);
        for (int i = 0; i < chunk; i++) ids[i] = (i * 7919) % 151000;
        mm_process::BatchFeatures f;
        f.input_ids = xt::xarray<int32_t>::from_shape({size_t(chunk)});
        std::copy(ids.begin(), ids.end(), f.input_ids.begin());
        const double n = chunk, n_kv = double(velkan::pad32(chunk));
        const double attn = 4.0 * n * n_kv * config.num_attention_heads * config.head_dim;
        const double flops = (2.0 * n * s.layer_params + attn) * layers + 2.0 * config.hidden_size * config.vocab_size;
        // Attention both ways in the same run; the products are the route before the fused kernel.
        for (auto [route, name] : {std::pair{kavriml::AttentionRoute::products, "products"},
                                   std::pair{kavriml::AttentionRoute::fused, "fused"}}) {
            p.ctx->attention_route = route;
            double best = 1e30;
            for (int rep = 0; rep < 2; rep++) {
                p.reset_state();
                const auto t0 = Clock::now();
                if (!p.evaluate_request(f)) {
                    std::printf("prefill of %d tokens failed\n", chunk);
                    return;
                }
                best = std::min(best, seconds_since(t0));
            }
            const double gflops = flops / best / 1e9;
            std::printf("  prefill %4d, attention %-8s: %8.1f tokens/s  %7.1f GFLOP/s  = %.2f of mul_mat %.1f GFLOP/s\n",
                        chunk, name, n / best, gflops, gflops / mm_gflops, mm_gflops);
        }
        p.ctx->attention_route = kavriml::AttentionRoute::automatic;
    }

    // Decode after a 512-token prompt: each step reads every layer matrix, the head and the cache.
    p.reset_state();
    mm_process::BatchFeatures prompt;
    prompt.input_ids = xt::xarray<int32_t>::from_shape({size_t(512)});
    for (size_t i = 0; i < 512; i++) prompt.input_ids(i) = int32_t((i * 31) % 151000);
    p.evaluate_request(prompt);
    p.reset_perf();
    double total = 0.0, bytes = 0.0;
    for (int step = 0; step < decode_steps; step++) {
        mm_process::BatchFeatures one;
        one.input_ids = xt::xarray<int32_t>({int32_t(100 + step)});
        const double n_kv = double(velkan::pad32(p.n_past + 1));
        const auto t0 = Clock::now();
        if (!p.evaluate_request(one)) {
            std::printf("decode failed\n");
            return;
        }
        total += seconds_since(t0);
        const double kv_bytes = 2.0 * n_kv * config.num_key_value_heads * config.head_dim * 2.0 * layers;
        bytes += s.layer_bytes * layers + s.head_bytes + kv_bytes;
    }
    const double per_token = total / decode_steps;
    const double gbs = bytes / total / 1e9;
    const double overhead_us = double(p.t_graph_build_us + p.t_graph_alloc_us) / decode_steps;
    std::printf("  decode     : %8.2f ms/token  %7.1f GB/s     = %.2f of streaming read %.1f GB/s\n",
                per_token * 1e3, gbs, gbs / stream_gbs, stream_gbs);
    std::printf("  graph build + alloc: %.0f us/token = %.1f%% of the token time\n", overhead_us,
                100.0 * overhead_us / (per_token * 1e6));
}

}  // namespace

int main(int argc, char** argv) {
    const int layers = argc > 1 ? std::atoi(argv[1]) : 4;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
    const int steps = argc > 3 ? std::atoi(argv[3]) : 16;
    const std::string types = argc > 4 ? argv[4] : "f16,q8_0";
    const std::string parts = argc > 5 ? argv[5] : "prefill,decode";
    ggml_log_set([](ggml_log_level level, const char* text, void*) {
        if (level >= GGML_LOG_LEVEL_WARN) std::fputs(text, stderr);
    }, nullptr);
    ggml_backend_load_all_from_path(kavri_test::backend_dir().c_str());

    const double stream = stream_read_gbs(threads);
    std::printf("streaming read: %.1f GB/s (%d threads)\n", stream, threads);
    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        if (types.find(ggml_type_name(type)) == std::string::npos) continue;
        const double mm = mul_mat_gflops(type, 2560, 9728, 512, threads);
        std::printf("ggml_mul_mat %s [2560 x 9728] x [2560 x 512]: %.1f GFLOP/s\n", ggml_type_name(type), mm);
        run_model(type, layers, threads, steps, stream, mm, parts.find("prefill") != std::string::npos);
    }
    return 0;
}
