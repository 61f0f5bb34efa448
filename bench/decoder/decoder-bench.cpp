// Decoder speed at real width, each figure beside an anchor measured in the same moments
// (the machine is shared, so anchor and model runs alternate and see the same load):
//   prefill tokens/s for 512- and 2048-token chunks, as achieved GFLOP/s / the GFLOP/s of
//   ggml_mul_mat over one layer's seven products at the chunk's shapes (weights of the
//   model's type, F32 activations);
//   one-token decode, as achieved GB/s (bytes the step must read) / the GB/s of a
//   multi-threaded read of a buffer as large as those bytes, and to ggml_mul_mat over one
//   layer's products at one token; the share of graph build + allocation in the token
//   time; and the first request after loading, which also pays the weights' first touches.
// Anchor buffers get the weights' page advice (kavri::advise_huge_pages).
// With KAVRI_BENCH_MARKS set, each measured phase prints its steady-clock window to stderr
// (to slice a `perf record -k CLOCK_MONOTONIC` profile with `perf report --time`).
//
// usage: bench_decoder [layers=4] [threads=4] [decode_steps=32] [types=f16,q8_0]
//                      [parts=prefill,decode] [prefill_rounds=3]
// "products" in parts also runs prefill with attention as two products (the route before
// the fused kernel).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "decoder-fixture.h"
#include "model-file.h"
#include "ggml-backend.h"
#include "tiny-tokenizer.h"
#include "velkan-impl.h"
#include "test-paths.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double now_seconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// Prints a phase's window when asked, for slicing profiles.
struct Mark {
    std::string name;
    double t0 = now_seconds();
    explicit Mark(std::string name) : name(std::move(name)) {}
    ~Mark() {
        if (std::getenv("KAVRI_BENCH_MARKS") != nullptr) {
            std::fprintf(stderr, "mark %s %.6f,%.6f\n", name.c_str(), t0, now_seconds());
        }
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// A buffer much larger than the caches, summed by `threads` threads; one pass per call.
class ReadAnchor {
   public:
    // Pages as the weights get them (kavri::advise_huge_pages), so that only the reading differs.
    ReadAnchor(size_t bytes, int threads) : n_(bytes / sizeof(float)), data_(new float[n_]), threads_(threads) {
        kavri::advise_huge_pages(data_.get(), n_ * sizeof(float));
        std::fill(data_.get(), data_.get() + n_, 1.0f);
    }

    double bytes() const { return double(n_ * sizeof(float)); }

    double pass_seconds() {
        std::vector<float> partial(threads_, 0.0f);
        const size_t n = n_;
        const auto t0 = Clock::now();
        std::vector<std::thread> pool;
        for (int t = 0; t < threads_; t++) {
            pool.emplace_back([&, t] {
                const size_t a = n / threads_ * t, b = t + 1 == threads_ ? n : n / threads_ * (t + 1);
                // Sixteen independent sums keep the loads, not the adds, the limit.
                float s[16] = {};
                size_t i = a;
                for (; i + 16 <= b; i += 16) {
                    for (int j = 0; j < 16; j++) s[j] += data_[i + j];
                }
                partial[t] = std::accumulate(s, s + 16, 0.0f);
            });
        }
        for (auto& th : pool) th.join();
        const double sec = seconds_since(t0);
        sink_ = sink_ + std::accumulate(partial.begin(), partial.end(), 0.0f);
        return sec;
    }

   private:
    size_t n_;
    std::unique_ptr<float[]> data_;
    int threads_;
    volatile float sink_ = 0.0f;
};

// One layer's seven weight products ([k, m] weights of `type`) over F32 activations of
// n tokens, as one graph on the CPU backend.
class ProductsAnchor {
   public:
    ProductsAnchor(const kavri_fixture::DecoderFixtureConfig& c, ggml_type type, int64_t n, int threads) {
        const int64_t h = c.hidden_size, q = int64_t(c.num_attention_heads) * c.head_dim,
                      kv = int64_t(c.num_key_value_heads) * c.head_dim, i = c.intermediate_size;
        const std::vector<std::pair<int64_t, int64_t>> shapes = {{h, q}, {h, kv}, {h, kv}, {q, h},
                                                                 {h, i}, {h, i},  {i, h}};
        ctx_.reset(ggml_init({ggml_tensor_overhead() * 32 + ggml_graph_overhead(), nullptr, true}));
        gf_ = ggml_new_graph(ctx_.get());
        std::vector<std::pair<ggml_tensor*, ggml_tensor*>> inputs;
        for (auto [k, m] : shapes) {
            ggml_tensor* w = ggml_new_tensor_2d(ctx_.get(), type, k, m);
            ggml_tensor* x = ggml_new_tensor_2d(ctx_.get(), GGML_TYPE_F32, k, n);
            ggml_build_forward_expand(gf_, ggml_mul_mat(ctx_.get(), w, x));
            inputs.emplace_back(w, x);
            flops_ += 2.0 * double(k) * double(m) * double(n);
            weight_bytes_ += double(ggml_row_size(type, k)) * double(m);
        }
        cpu_.reset(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
        ggml_backend_dev_t dev = ggml_backend_get_device(cpu_.get());
        auto set_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(
            ggml_backend_reg_get_proc_address(ggml_backend_dev_backend_reg(dev), "ggml_backend_set_n_threads"));
        if (set_threads) set_threads(cpu_.get(), threads);
        buf_.reset(ggml_backend_alloc_ctx_tensors(ctx_.get(), cpu_.get()));
        kavri::advise_huge_pages(ggml_backend_buffer_get_base(buf_.get()), ggml_backend_buffer_get_size(buf_.get()));
        for (auto [w, x] : inputs) {
            std::vector<float> values(size_t(ggml_nelements(w)));
            for (size_t j = 0; j < values.size(); j++) values[j] = float(j % 17) / 17.0f - 0.5f;
            std::vector<char> encoded(ggml_nbytes(w));
            ggml_quantize_chunk(type, values.data(), encoded.data(), 0, w->ne[1], w->ne[0], nullptr);
            ggml_backend_tensor_set(w, encoded.data(), 0, encoded.size());
            values.assign(size_t(ggml_nelements(x)), 0.25f);
            ggml_backend_tensor_set(x, values.data(), 0, ggml_nbytes(x));
        }
    }

    double flops() const { return flops_; }
    double weight_bytes() const { return weight_bytes_; }

    double run_seconds() {
        const auto t0 = Clock::now();
        ggml_backend_graph_compute(cpu_.get(), gf_);
        return seconds_since(t0);
    }

   private:
    unique_ggml_context_t ctx_;
    unique_ggml_backend_t cpu_;
    unique_ggml_buffer_t buf_;
    ggml_cgraph* gf_ = nullptr;
    double flops_ = 0.0;
    double weight_bytes_ = 0.0;
};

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

struct Options {
    int layers = 4;
    int threads = 4;
    int decode_steps = 32;
    int rounds = 3;
    bool prefill = true;
    bool decode = true;
    bool products = false;
};

void prefill_figures(velkan::PipelineImpl& p, const kavri_fixture::DecoderFixtureConfig& config, const Sizes& s,
                     const Options& o) {
    for (int chunk : {512, 2048}) {
        std::vector<int32_t> ids(chunk);
        for (int i = 0; i < chunk; i++) ids[i] = (i * 7919) % 151000;
        mm_process::BatchFeatures f;
        f.input_ids = xt::xarray<int32_t>::from_shape({size_t(chunk)});
        std::copy(ids.begin(), ids.end(), f.input_ids.begin());
        const double n = chunk, n_kv = double(velkan::pad32(chunk));
        const double attn = 4.0 * n * n_kv * config.num_attention_heads * config.head_dim;
        const double flops =
            (2.0 * n * s.layer_params + attn) * o.layers + 2.0 * config.hidden_size * config.vocab_size;
        ProductsAnchor anchor(config, config.matrix_type, chunk, o.threads);
        std::vector<std::pair<kavriml::AttentionRoute, const char*>> routes = {
            {kavriml::AttentionRoute::automatic, "auto"}};
        if (o.products) routes.emplace_back(kavriml::AttentionRoute::products, "products");
        for (auto [route, name] : routes) {
            p.ctx->attention_route = route;
            double best = 1e30, best_anchor = 1e30;
            std::vector<double> ratios, shares;
            for (int rep = 0; rep < o.rounds; rep++) {
                const double a = anchor.run_seconds();
                p.reset_state();
                Mark mark("prefill-" + std::to_string(chunk) + "-" + name);
                const auto t0 = Clock::now();
                if (!p.evaluate_request(f)) {
                    std::printf("prefill of %d tokens failed\n", chunk);
                    return;
                }
                const double m = seconds_since(t0);
                best = std::min(best, m);
                best_anchor = std::min(best_anchor, a);
                ratios.push_back((flops / m) / (anchor.flops() / a));
                shares.push_back(a * o.layers / m);
            }
            const double gflops = flops / best / 1e9, anchor_gflops = anchor.flops() / best_anchor / 1e9;
            std::printf("  prefill %4d, attention %-8s: %8.1f tokens/s  %7.1f GFLOP/s  = %.2f of mul_mat %.1f GFLOP/s"
                        " (median of paired ratios %.2f); the layers' products alone would take %.2f of the time\n",
                        chunk, name, n / best, gflops, gflops / anchor_gflops, anchor_gflops, median(ratios),
                        median(shares));
        }
        p.ctx->attention_route = kavriml::AttentionRoute::automatic;
    }
}

// Decode after a 512-token prompt: each step reads every layer matrix, the head and the cache.
// Every step follows one read pass of the anchor, so both see the same load.
void decode_figures(velkan::PipelineImpl& p, const kavri_fixture::DecoderFixtureConfig& config, const Sizes& s,
                    const Options& o) {
    p.reset_state();
    mm_process::BatchFeatures prompt;
    prompt.input_ids = xt::xarray<int32_t>::from_shape({size_t(512)});
    for (size_t i = 0; i < 512; i++) prompt.input_ids(i) = int32_t((i * 31) % 151000);
    p.evaluate_request(prompt);
    ReadAnchor anchor(size_t(s.layer_bytes * o.layers + s.head_bytes), o.threads);
    // What ggml's own matrix-vector products reach on one layer's weights: the ceiling
    // for a step that is nothing but those products.
    ProductsAnchor matvec(config, config.matrix_type, 1, o.threads);
    p.reset_perf();
    double total = 0.0;
    std::vector<double> step_gbs, read_gbs, matvec_gbs, ratios, ratios_matvec;
    Mark mark("decode");
    for (int step = 0; step < o.decode_steps; step++) {
        const double read = anchor.bytes() / anchor.pass_seconds();
        const double mv = matvec.weight_bytes() / matvec.run_seconds();
        mm_process::BatchFeatures one;
        one.input_ids = xt::xarray<int32_t>({int32_t(100 + step)});
        const double n_kv = double(velkan::pad32(p.n_past + 1));
        const auto t0 = Clock::now();
        if (!p.evaluate_request(one)) {
            std::printf("decode failed\n");
            return;
        }
        const double t = seconds_since(t0);
        total += t;
        const double kv_bytes = 2.0 * n_kv * config.num_key_value_heads * config.head_dim * 2.0 * o.layers;
        const double gbs = (s.layer_bytes * o.layers + s.head_bytes + kv_bytes) / t;
        step_gbs.push_back(gbs);
        read_gbs.push_back(read);
        matvec_gbs.push_back(mv);
        ratios.push_back(gbs / read);
        ratios_matvec.push_back(gbs / mv);
    }
    auto best = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()) / 1e9; };
    const double per_token = total / o.decode_steps;
    const double overhead_us = double(p.t_graph_build_us + p.t_graph_alloc_us) / o.decode_steps;
    std::printf("  decode     : %8.2f ms/token (mean); GB/s median %.1f, best %.1f\n", per_token * 1e3,
                median(step_gbs) / 1e9, best(step_gbs));
    std::printf("    read          : GB/s median %.1f, best %.1f\n", median(read_gbs) / 1e9, best(read_gbs));
    std::printf("    ggml_mul_mat x1: GB/s median %.1f, best %.1f\n", median(matvec_gbs) / 1e9, best(matvec_gbs));
    std::printf("    decode / read = %.2f (best / best), %.2f (median of paired ratios);"
                " decode / mul_mat x1 = %.2f, %.2f\n",
                best(step_gbs) / best(read_gbs), median(ratios), best(step_gbs) / best(matvec_gbs),
                median(ratios_matvec));
    std::printf("  graph build + alloc: %.0f us/token = %.1f%% of the token time\n", overhead_us,
                100.0 * overhead_us / (per_token * 1e6));
}

void run_model(ggml_type type, const Options& o) {
    const auto config = kavri_fixture::DecoderFixtureConfig::real_width(o.layers, type);
    const std::string dir = (std::filesystem::temp_directory_path() / "kavri-bench-decoder").string();
    std::filesystem::create_directories(dir);
    const std::string model = dir + "/model.gguf", tokenizer = dir + "/tokenizer.json";
    kavri_fixture::write_decoder_fixture(model, config, {}, false);
    kavri_testing::write_tiny_tokenizer(tokenizer, 300, {{"<|im_end|>", 297}});

    const int n_ctx = 4096;
    velkan::PipelineImpl p(model, tokenizer, "", n_ctx, 0);
    std::filesystem::remove(model);
    p.init_threadpool(o.threads);
    const Sizes s = sizes_of(config);

    std::printf("\n%s weights, %d layers, %d threads\n", ggml_type_name(type), o.layers, o.threads);
    {
        // The first request after loading, which also pays for first touches of the weights.
        mm_process::BatchFeatures first;
        first.input_ids = xt::xarray<int32_t>::from_shape({size_t(64)});
        for (size_t i = 0; i < 64; i++) first.input_ids(i) = int32_t((i * 7919) % 151000);
        const auto t0 = Clock::now();
        p.evaluate_request(first);
        std::printf("  first request after loading, 64 tokens: %.3f s\n", seconds_since(t0));
    }
    if (o.prefill) prefill_figures(p, config, s, o);
    if (o.decode) decode_figures(p, config, s, o);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    o.layers = argc > 1 ? std::atoi(argv[1]) : 4;
    o.threads = argc > 2 ? std::atoi(argv[2]) : 4;
    o.decode_steps = argc > 3 ? std::atoi(argv[3]) : 32;
    const std::string types = argc > 4 ? argv[4] : "f16,q8_0";
    const std::string parts = argc > 5 ? argv[5] : "prefill,decode";
    o.rounds = std::max(1, argc > 6 ? std::atoi(argv[6]) : 3);
    o.prefill = parts.find("prefill") != std::string::npos;
    o.decode = parts.find("decode") != std::string::npos;
    o.products = parts.find("products") != std::string::npos;
    ggml_log_set([](ggml_log_level level, const char* text, void*) {
        if (level >= GGML_LOG_LEVEL_WARN) std::fputs(text, stderr);
    }, nullptr);
    ggml_backend_load_all_from_path(kavri_test::backend_dir().c_str());

    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        if (types.find(ggml_type_name(type)) == std::string::npos) continue;
        run_model(type, o);
    }
    return 0;
}
