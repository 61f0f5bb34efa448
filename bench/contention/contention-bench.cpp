// The models on a machine they share with other programs, as a host application runs them:
//   OCR of one 960 x 720 page (the plug-in's OCR adapter, hand-set networks), a rerank of 32
//   documents of about 128 tokens (the reranker adapter, the 6-layer benchmark model), one
//   vision encode of 1024 patches (the default-size encoder) and 128 decoded tokens (the
//   vision-language adapter, a 4-layer real-width decoder);
// each alone on the CPUs given, then beside 2 and 4 busy processes (`sh -c 'while :; do :;
// done'`) on those CPUs, the three adapters at once on three host threads, and each under a
// 2-CPU mask, where it counts the threads that run the model against the CPUs allowed.
// Targets: beside 2 busy processes at most 2.25x the time alone, beside 4 at most 3x; the
// three adapters together within the sum of their times alone.
//
//   bench_contention [--cpus LIST] [--runs R] [--only NAME] [--work DIR] [--alone]
//
// LIST: the CPUs the runs are confined to (default: the last 4 of this process's mask);
// R: timed runs after a warm-up, median kept (3); NAME: one of ocr, rerank, vision, decode;
// DIR: where the model files are written once and reused (the temporary folder's
// kavri-bench-contention). --alone: only the times alone, to compare builds.
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <stb_image_write.h>

#include "child-process.h"
#include "decoder-fixture.h"
#include "ocr-fixtures.h"
#include "ocr-rigged.h"
#include "plugin-host.h"
#include "rerank-fixture.h"
#include "test-paths.h"
#include "thread-count.h"
#include "velkan-vision.h"
#include "vision-fixture.h"
#include "vlm-host.h"

// ---- threads started --------------------------------------------------------------------------
// Every thread any library of this process starts passes here (the program exports the symbol,
// so ggml's backends and an OpenMP runtime reach it before the C library's): the number alive,
// and the most alive at once since the last reset.

namespace {

std::atomic<int> g_alive{0};
std::atomic<int> g_peak{0};

struct Start {
    void* (*routine)(void*);
    void* arg;
};

void* counted(void* p) {
    const Start start = *static_cast<Start*>(p);
    delete static_cast<Start*>(p);
    const int now = ++g_alive;
    for (int peak = g_peak.load(); now > peak && !g_peak.compare_exchange_weak(peak, now);) {
    }
    struct Leave {
        ~Leave() { --g_alive; }
    } leave;
    return start.routine(start.arg);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                                      void* (*routine)(void*), void* arg) {
    using Fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_create"));
    auto* start = new Start{routine, arg};
    const int rc = real(thread, attr, counted, start);
    if (rc != 0) delete start;
    return rc;
}

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

std::string cpu_list(const std::vector<int>& cpus) {
    std::string s;
    for (int c : cpus) s += (s.empty() ? "" : ",") + std::to_string(c);
    return s;
}

// Confines this thread, and every thread and process it starts from now on, to `cpus`.
void confine(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    if (sched_setaffinity(0, sizeof(set), &set) != 0) {
        throw std::runtime_error("cannot confine this process to CPUs " + cpu_list(cpus));
    }
}

// ---- model files ------------------------------------------------------------------------------

struct Files {
    std::string dir;
    std::string ocr_det, ocr_rec, ocr_dict, page;
    std::string rerank_model, rerank_tokenizer;
    std::string vision;
    vlm_host::ModelFiles vlm;
};

Files files_in(const std::string& dir) {
    Files f;
    f.dir = dir;
    f.ocr_det = dir + "/ocr-det.gguf";
    f.ocr_rec = dir + "/ocr-rec.gguf";
    f.ocr_dict = dir + "/ocr-dict.txt";
    f.page = dir + "/page.png";
    f.rerank_model = dir + "/rerank-l6.gguf";
    f.rerank_tokenizer = dir + "/rerank-tokenizer.json";
    f.vision = dir + "/vision-default-f16.gguf";
    f.vlm = {dir + "/vlm", dir + "/vlm/model.gguf", dir + "/vlm/mmproj.gguf", dir + "/vlm/tokenizer.json"};
    return f;
}

void write_files(const Files& f) {
    fs::create_directories(f.vlm.dir);
    // OCR: the main job's hand-set networks (one region over the page, read as three letters).
    {
        std::ofstream dict(f.ocr_dict);
        for (char c = '!'; c <= '~'; c++) dict << c << '\n';
    }
    kavri_fixture::write_ocr_detector(f.ocr_det, ocr_test::detector_forcing(30.0f));
    const int64_t classes = ('~' - '!' + 1) + 2;
    kavri_fixture::write_ocr_recognizer(f.ocr_rec, ocr_test::recognizer_forcing(classes, 40, 5, 57));
    {
        const int w = 960, h = 720;
        std::mt19937 rng(1);
        std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
        for (uint8_t& v : px) v = static_cast<uint8_t>(rng() & 0xff);
        if (stbi_write_png(f.page.c_str(), w, h, 3, px.data(), w * 3) == 0) throw std::runtime_error("cannot write page");
    }
    // Reranker: the benchmark's six layers over the fixture vocabulary.
    kavri_fixture::RerankFixtureConfig rerank = kavri_fixture::RerankFixtureConfig::benchmark_size();
    rerank.vocab_size = static_cast<uint32_t>(kavri_fixture::rerank_fixture_vocab().size());
    kavri_fixture::write_rerank_fixture(f.rerank_model, rerank, {}, false);
    kavri_fixture::write_rerank_tokenizer(f.rerank_tokenizer);
    // Vision encoder of the default size (about 0.8 GB).
    kavri_fixture::write_vision_fixture(f.vision, kavri_fixture::VisionFixtureConfig::default_size(), {}, false);
    // Vision-language: four real-width layers, a small encoder beside them.
    const auto decoder = kavri_fixture::DecoderFixtureConfig::real_width(4, GGML_TYPE_F16);
    kavri_fixture::write_decoder_fixture(f.vlm.model, decoder, {}, false);
    kavri_fixture::VisionFixtureConfig small;
    small.out_hidden_size = decoder.hidden_size;
    kavri_fixture::write_vision_fixture(f.vlm.vision, small, {}, false);
    kavri_fixture::write_model_tokenizer(f.vlm.tokenizer, static_cast<int32_t>(decoder.vocab_size),
                                         kavri_fixture::chat_special_tokens());
}

// Written once; a folder counts only once renamed into place.
Files model_files(const std::string& work) {
    const std::string dir = work + "/models";
    if (!fs::exists(dir)) {
        const std::string partial = dir + ".partial";
        fs::remove_all(partial);
        std::printf("writing the model files into %s\n", dir.c_str());
        std::fflush(stdout);
        write_files(files_in(partial));
        fs::rename(partial, dir);
    }
    return files_in(dir);
}

// ---- workloads --------------------------------------------------------------------------------

// A workload made ready (models loaded) and one timed call on it; `run` throws on failure.
struct Workload {
    std::string name;
    std::function<void()> run;
};

std::vector<std::string> rerank_documents() {
    std::vector<std::string> words;
    for (const std::string& w : kavri_fixture::rerank_fixture_vocab()) {
        if (w.size() > 2 && std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
            words.push_back(w);
        }
    }
    std::vector<std::string> docs;
    std::mt19937 rng(7);
    for (int d = 0; d < 32; d++) {
        std::string doc;
        for (int i = 0; i < 120; i++) doc += (i ? " " : "") + words[rng() % words.size()];
        docs.push_back(doc);
    }
    return docs;
}

Workload ocr_workload(const Files& f) {
    std::shared_ptr<kavri::ICv> cv(plugin_host::make_cv());
    ml_CVCreateInput in{};
    in.model_name = "pellanocr";
    in.detection_model_path = f.ocr_det.c_str();
    in.recognition_model_path = f.ocr_rec.c_str();
    in.character_dict_path = f.ocr_dict.c_str();
    if (!cv || cv->create(&in) != ML_SUCCESS) throw std::runtime_error("the OCR adapter's create failed");
    const std::string page = f.page;
    return {"ocr", [cv, page] {
                ml_CVInferInput q{};
                q.image_path = page.c_str();
                ml_CVInferOutput out{};
                if (cv->infer(&q, &out) != ML_SUCCESS || out.result_count != 1) {
                    throw std::runtime_error("the OCR call failed");
                }
                for (int32_t i = 0; i < out.result_count; i++) std::free(out.results[i].text);
                std::free(out.results);
            }};
}

Workload rerank_workload(const Files& f) {
    std::shared_ptr<kavri::IReranker> reranker(plugin_host::make_reranker());
    ml_RerankerCreateInput in{"oskel-rerank", f.rerank_model.c_str(), f.rerank_tokenizer.c_str()};
    if (!reranker || reranker->create(&in) != ML_SUCCESS) throw std::runtime_error("the reranker's create failed");
    auto docs = std::make_shared<std::vector<std::string>>(rerank_documents());
    return {"rerank", [reranker, docs] {
                std::vector<const char*> ptrs;
                for (const std::string& d : *docs) ptrs.push_back(d.c_str());
                ml_RerankerRerankInput q{"which documents mention the river and the mountain", ptrs.data(),
                                         static_cast<int32_t>(ptrs.size())};
                ml_RerankerRerankOutput out{};
                if (reranker->rerank(&q, &out) != ML_SUCCESS || out.score_count != 32) {
                    throw std::runtime_error("the rerank call failed");
                }
                std::free(out.scores);
            }};
}

Workload vision_workload(const Files& f) {
    auto pipeline = std::make_shared<velkan_vision::PipelineImpl>();
    if (!pipeline->load_model(f.vision)) throw std::runtime_error("the vision encoder did not load");
    const int patch_vector = pipeline->model->config.patch_vector_size();
    auto pixels = std::make_shared<xt::xarray<float>>(xt::xarray<float>::from_shape({1024, size_t(patch_vector)}));
    for (size_t i = 0; i < pixels->size(); i++) pixels->data()[i] = static_cast<float>(i % 255) / 127.5f - 1.0f;
    return {"vision", [pipeline, pixels] {
                const xt::xarray<int> grid = {{1, 32, 32}};
                if (pipeline->run(*pixels, grid).empty()) throw std::runtime_error("the vision encode failed");
            }};
}

Workload decode_workload(const Files& f) {
    std::shared_ptr<kavri::IVlm> vlm(plugin_host::make_vlm());
    ml_VlmCreateInput in{};
    in.model_path = f.vlm.model.c_str();
    in.n_ctx = 1024;
    if (!vlm || vlm->create(&in) != ML_SUCCESS) throw std::runtime_error("the vision-language adapter's create failed");
    return {"decode", [vlm] {
                if (vlm->reset() != ML_SUCCESS) throw std::runtime_error("reset failed");
                ml_SamplerConfig sampler{};
                sampler.param0 = 0.8f;
                sampler.param1 = 0.95f;
                sampler.param2 = 40;
                sampler.param4 = 1.0f;
                sampler.param7 = 42;
                ml_GenerationConfig config = vlm_host::generation_config(128, &sampler);
                const vlm_host::Turn turn =
                    vlm_host::generate(*vlm, vlm_host::user_turn("Tell me a long story."), &config);
                if (turn.status != ML_SUCCESS) throw std::runtime_error("generate failed");
            }};
}

using Maker = std::function<Workload(const Files&)>;

const std::vector<std::pair<std::string, Maker>>& makers() {
    static const std::vector<std::pair<std::string, Maker>> list = {
        {"ocr", ocr_workload}, {"rerank", rerank_workload}, {"vision", vision_workload}, {"decode", decode_workload}};
    return list;
}

double timed(const std::function<void()>& f) {
    const auto t0 = Clock::now();
    f();
    return ms_since(t0);
}

double median_ms(const Workload& w, int runs) {
    std::vector<double> t;
    for (int i = 0; i < runs; i++) t.push_back(timed(w.run));
    return median(t);
}

// ---- the 2-CPU run: a child process of its own, confined before any model is made ------------

int mask_child(const std::string& work, const std::vector<int>& cpus, const std::string& only) {
    confine(cpus);
    const Files f = model_files(work);
    for (const auto& [name, make] : makers()) {
        if (!only.empty() && name != only) continue;
        int threads = 0;
        {
            Workload w = make(f);
            w.run();  // the first call starts what the model keeps
            g_peak = g_alive.load();
            w.run();
            threads = g_peak.load() + 1;  // and the calling thread
        }
        std::printf("%s %d\n", name.c_str(), threads);
        std::fflush(stdout);
    }
    return 0;
}

void log_to_stderr(ml_LogLevel level, const char* text) {
    if (level >= ML_LOG_LEVEL_WARN) std::fprintf(stderr, "[plug-in] %s\n", text != nullptr ? text : "");
}

}  // namespace

int main(int argc, char** argv) {
    std::string work = (fs::temp_directory_path() / "kavri-bench-contention").string();
    std::string only;
    std::vector<int> cpus;
    int runs = 3;
    bool child = false;
    bool alone_only = false;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const bool has = i + 1 < argc;
        if (a == "--cpus" && has) {
            cpus = kavri::parse_cpu_list(argv[++i]);
        } else if (a == "--runs" && has) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--only" && has) {
            only = argv[++i];
        } else if (a == "--work" && has) {
            work = argv[++i];
        } else if (a == "--alone") {
            alone_only = true;
        } else if (a == "--mask-child") {
            child = true;
        } else {
            std::fprintf(stderr, "usage: bench_contention [--cpus LIST] [--runs R] [--only NAME] [--work DIR] [--alone]\n");
            return 2;
        }
    }
    ml_log = log_to_stderr;
    plugin_host::ensure_plugin_path();
    ggml_backend_load_all_from_path(kavri_test::backend_dir().c_str());
    try {
        if (child) return mask_child(work, cpus, only);

        const std::vector<int> mask = kavri::allowed_cpus();
        if (cpus.empty()) cpus.assign(mask.end() - std::min<size_t>(4, mask.size()), mask.end());
        fs::create_directories(work);
        const Files f = model_files(work);
        confine(cpus);
        std::printf("CPUs %s (%d threads by the policy), load average at start %s, median of %d runs after a warm-up\n",
                    cpu_list(cpus).c_str(), kavri::default_thread_count(), kavri_bench::load_average().c_str(), runs);

        std::vector<Workload> loads;
        for (const auto& [name, make] : makers()) {
            if (only.empty() || name == only) loads.push_back(make(f));
        }
        struct Row {
            double alone = 0, busy2 = 0, busy4 = 0;
        };
        std::vector<Row> rows(loads.size());
        for (size_t i = 0; i < loads.size(); i++) {
            loads[i].run();  // warm-up
            rows[i].alone = median_ms(loads[i], runs);
            if (alone_only) {
                std::printf("%-8s alone %10.1f ms\n", loads[i].name.c_str(), rows[i].alone);
                continue;
            }
            {
                kavri_bench::BusyProcesses busy(2);
                rows[i].busy2 = median_ms(loads[i], runs);
            }
            {
                kavri_bench::BusyProcesses busy(4);
                rows[i].busy4 = median_ms(loads[i], runs);
            }
            std::printf("  %s done (load average %s)\n", loads[i].name.c_str(), kavri_bench::load_average().c_str());
            std::fflush(stdout);
        }
        if (alone_only) return 0;
        std::printf("\n%-8s %10s %12s %7s %12s %7s\n", "workload", "alone ms", "2 busy ms", "ratio", "4 busy ms",
                    "ratio");
        for (size_t i = 0; i < loads.size(); i++) {
            const Row& r = rows[i];
            std::printf("%-8s %10.1f %12.1f %6.2fx%s %12.1f %6.2fx%s\n", loads[i].name.c_str(), r.alone, r.busy2,
                        r.busy2 / r.alone, r.busy2 / r.alone <= 2.25 ? " " : "!", r.busy4, r.busy4 / r.alone,
                        r.busy4 / r.alone <= 3.0 ? " " : "!");
        }
        std::printf("targets: 2 busy <= 2.25x, 4 busy <= 3x (! marks a miss)\n");

        // The three adapters at once, each on a host thread of its own.
        std::vector<size_t> adapters;
        for (size_t i = 0; i < loads.size(); i++) {
            if (loads[i].name != "vision") adapters.push_back(i);
        }
        if (adapters.size() == 3) {
            double sum_alone = 0;
            for (size_t i : adapters) sum_alone += rows[i].alone;
            std::vector<double> together;
            for (int r = 0; r < runs; r++) {
                together.push_back(timed([&] {
                    std::vector<std::thread> threads;
                    std::vector<std::string> errors(adapters.size());
                    for (size_t k = 0; k < adapters.size(); k++) {
                        threads.emplace_back([&, k] {
                            try {
                                loads[adapters[k]].run();
                            } catch (const std::exception& e) {
                                errors[k] = e.what();
                            }
                        });
                    }
                    for (std::thread& t : threads) t.join();
                    for (const std::string& e : errors) {
                        if (!e.empty()) throw std::runtime_error(e);
                    }
                }));
            }
            const double t = median(together);
            std::printf("\nocr + rerank + decode at once on three host threads: %.1f ms, sum alone %.1f ms, ratio %.2f%s\n",
                        t, sum_alone, t / sum_alone, t <= sum_alone ? "" : " (target <= 1)");
        }
        loads.clear();

        // Threads under a 2-CPU mask, in a fresh process.
        const std::vector<int> two(cpus.end() - std::min<size_t>(2, cpus.size()), cpus.end());
        std::string out;
        std::vector<std::string> child_args = {"/proc/self/exe", "--mask-child", "--cpus", cpu_list(two), "--work", work};
        if (!only.empty()) child_args.insert(child_args.end(), {"--only", only});
        std::vector<char> exe(4096);
        const ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size() - 1);
        if (n > 0) child_args[0] = std::string(exe.data(), static_cast<size_t>(n));
        if (kavri_bench::run_child(child_args, &out) != 0) throw std::runtime_error("the 2-CPU run failed");
        std::printf("\nunder a mask of %zu CPUs (%s): the most threads alive in a call (the caller's included)\n%s",
                    two.size(), cpu_list(two).c_str(), out.c_str());
        std::printf("load average at end %s\n", kavri_bench::load_average().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_contention: %s\n", e.what());
        return 1;
    }
    return 0;
}
