// What the plug-in's generate costs on top of the decoder pipeline at real width: one text
// request through the plug-in opened with dlopen (as a host does) and the same calls made
// straight on velkan::Pipeline, alternated run by run. Prints time to first token, decode
// tokens/s, their ratios, and the plug-in's own share of a decode step.
//
// usage: bench_plugin [layers=4] [threads=4] [decode_tokens=32] [prompts=128,512] [type=f16] [runs=3] [seed=42]
//   threads: the CPUs this process is confined to, which size both thread pools; 0 keeps its mask
//   type: f16 or q8_0; runs: best of this many runs per path and prompt length
#include <dlfcn.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "decoder-fixture.h"
#include "ggml.h"
#include "kavri-plugin.h"
#include "sampler-settings.h"
#include "velkan.h"
#include "vision-fixture.h"
#include "vlm-host.h"

// Both thread pools are sized from the CPUs this process may use: confining it to the first
// `n` of them (as taskset does) holds both paths to the thread count asked for.
static void confine_to(int n) {
    cpu_set_t mask;
    if (n < 1 || sched_getaffinity(0, sizeof(mask), &mask) != 0) {
        return;
    }
    cpu_set_t first;
    CPU_ZERO(&first);
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < n; cpu++) {
        if (CPU_ISSET(cpu, &mask)) {
            CPU_SET(cpu, &first);
            kept++;
        }
    }
    sched_setaffinity(0, sizeof(first), &first);
}

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int32_t kNCtx = 4096;

struct Options {
    int layers = 4;
    int threads = 4;
    int decode_tokens = 32;
    std::vector<int> prompts;
    ggml_type type = GGML_TYPE_F16;
    int runs = 3;
    int seed = 42;
};

int int_arg(int argc, char** argv, int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; }

Options parse_options(int argc, char** argv) {
    Options o;
    o.layers = int_arg(argc, argv, 1, o.layers);
    o.threads = int_arg(argc, argv, 2, o.threads);
    o.decode_tokens = int_arg(argc, argv, 3, o.decode_tokens);
    std::stringstream list(argc > 4 ? argv[4] : "128,512");
    for (std::string item; std::getline(list, item, ',');) o.prompts.push_back(std::atoi(item.c_str()));
    if (argc > 5 && std::string(argv[5]) == "q8_0") o.type = GGML_TYPE_Q8_0;
    o.runs = std::max(1, int_arg(argc, argv, 6, o.runs));
    o.seed = int_arg(argc, argv, 7, o.seed);
    return o;
}

// ---- model files ----------------------------------------------------------------------------

vlm_host::ModelFiles files_in(const fs::path& dir) {
    const std::string d = dir.string();
    return {d, d + "/model.gguf", d + "/mmproj.gguf", d + "/tokenizer.json"};
}

void write_model(const vlm_host::ModelFiles& files, const Options& o) {
    const auto config = kavri_fixture::DecoderFixtureConfig::real_width(static_cast<uint32_t>(o.layers), o.type);
    kavri_fixture::write_decoder_fixture(files.model, config, {}, false);
    kavri_fixture::VisionFixtureConfig vision;
    vision.out_hidden_size = config.hidden_size;  // a small encoder: create needs one loaded
    kavri_fixture::write_vision_fixture(files.vision, vision, {}, false);
    kavri_fixture::write_model_tokenizer(files.tokenizer, static_cast<int32_t>(config.vocab_size), kavri_fixture::chat_special_tokens());
}

// Written once per layer count and type; a folder counts only once renamed into place, so an
// interrupted write is never reused.
vlm_host::ModelFiles model_files(const Options& o) {
    const fs::path dir = fs::temp_directory_path() /
                         ("kavri-bench-plugin-" + std::to_string(o.layers) + "-" + ggml_type_name(o.type));
    if (!fs::exists(dir)) {
        const fs::path partial = dir.string() + ".partial";
        fs::remove_all(partial);
        fs::create_directories(partial);
        std::printf("writing the model files into %s\n", dir.c_str());
        write_model(files_in(partial), o);
        fs::rename(partial, dir);
    }
    return files_in(dir);
}

// ---- one request, two roads -----------------------------------------------------------------

struct Request {
    std::string prompt;  // a user turn and the open assistant turn
    ml_SamplerConfig sampler{};
    int32_t max_tokens = 0;
};

ml_SamplerConfig sampler_config(int seed) {
    ml_SamplerConfig s{};
    s.param0 = 0.8f;   // temperature
    s.param1 = 0.95f;  // top-p
    s.param2 = 40;     // top-k
    s.param4 = 1.0f;   // no repetition penalty
    s.param7 = seed;
    return s;
}

// A user turn of at least `target` tokens under the model's tokenizer.
std::string prompt_of(const velkan::Pipeline& p, int target) {
    static const char* const words[] = {"the", "quick", "brown", "fox", "jumps", "over", "a", "lazy", "dog",
                                        "while", "seven", "wizards", "quietly", "mix", "strong", "potions"};
    const size_t n_words = sizeof(words) / sizeof(words[0]);
    std::string body;
    for (size_t i = 0; p.tokenize(vlm_host::user_turn(body)).size() < static_cast<size_t>(target); i++) {
        body += (body.empty() ? "" : " ") + std::string(words[i % n_words]);
    }
    return vlm_host::user_turn(body);
}

// Times of one call.
struct Run {
    double first_ms = 0.0;  // call start to the first piece
    double step_ms = 0.0;   // median time between the pieces after the first
    int steps = 0;          // decode steps between the first and the last piece
    ml_ProfileData profile{};
};

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The median, so that a step the other jobs on the machine preempted does not count.
double median(std::vector<double> values) {
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end());
    return *mid;
}

// `pieces` generated pieces lead `at`; the streamer's tail follows them.
Run timing(Clock::time_point start, const std::vector<Clock::time_point>& at, size_t pieces) {
    pieces = std::min(pieces, at.size());
    if (pieces < 1) {
        throw std::runtime_error("no piece was generated");
    }
    std::vector<double> steps;
    for (size_t i = 1; i < pieces; i++) {
        steps.push_back(ms_between(at[i - 1], at[i]));
    }
    Run run;
    run.first_ms = ms_between(start, at.front());
    run.steps = static_cast<int>(steps.size());
    run.step_ms = steps.empty() ? 0.0 : median(steps);
    return run;
}

// The host's callback, with the time of each call.
struct Stamps {
    vlm_host::Collector collector;
    std::vector<Clock::time_point> at;

    Stamps() {
        collector.during = [this] { at.push_back(Clock::now()); };
    }
    Stamps(const Stamps&) = delete;
    Stamps& operator=(const Stamps&) = delete;
};

// Path A: the host's road.
Run run_plugin(kavri::IVlm& vlm, const Request& r) {
    if (vlm.reset() != ML_SUCCESS) {
        throw std::runtime_error("the plug-in's reset failed");
    }
    ml_SamplerConfig sampler = r.sampler;
    ml_GenerationConfig config = vlm_host::generation_config(r.max_tokens, &sampler);
    Stamps stamps;
    const Clock::time_point start = Clock::now();
    const vlm_host::Turn turn = vlm_host::generate(vlm, r.prompt, &config, &stamps.collector);
    if (turn.status != ML_SUCCESS) {
        throw std::runtime_error("the plug-in's generate failed with status " + std::to_string(turn.status));
    }
    Run run = timing(start, stamps.at, static_cast<size_t>(turn.profile.generated_tokens));
    run.profile = turn.profile;
    return run;
}

mm_process::BatchFeatures text_features(const std::vector<int>& ids) {
    mm_process::BatchFeatures f;
    f.input_ids = xt::xarray<int32_t>::from_shape({ids.size()});
    std::copy(ids.begin(), ids.end(), f.input_ids.begin());
    f.attention_mask = xt::ones<int32_t>({ids.size()});  // as the processor gives it
    return f;
}

// The pipeline calls the plug-in makes for one text turn; returns the pieces generated.
size_t direct_generate(velkan::Pipeline& p, const Request& r, vlm_host::Collector& collector) {
    p.set_sampler(kavri::sampler_params(r.sampler));
    const mm_process::BatchFeatures features = text_features(p.tokenize(r.prompt));
    std::vector<int> pending(features.input_ids.begin(), features.input_ids.end());
    p.detokenize(pending);
    size_t generated = 0;
    for (int32_t i = 0; i < r.max_tokens; i++) {
        const int token = i == 0 ? p.generate_next_token(features) : p.generate_next_token(pending);
        if (token < 0) {
            throw std::runtime_error("the pipeline failed to generate a token");
        }
        if (p.is_eog(token)) {
            break;
        }
        const std::string piece = p.detokenize({token});
        generated++;
        if (!vlm_host::Collector::callback(piece.c_str(), &collector)) {
            break;
        }
        pending = {token};
    }
    const std::string tail = p.finish_streaming();
    vlm_host::Collector::callback(tail.c_str(), &collector);
    return generated;
}

// Path B: straight on the pipeline.
Run run_direct(velkan::Pipeline& p, const Request& r) {
    p.reset_state();
    Stamps stamps;
    const Clock::time_point start = Clock::now();
    const size_t generated = direct_generate(p, r, stamps.collector);
    return timing(start, stamps.at, generated);
}

// ---- measuring ------------------------------------------------------------------------------

// Best time to first token and best step time (with that run's steps and profile) over runs,
// and the slowest step time, to show how much the machine's other jobs moved the runs.
struct Best {
    double first_ms = std::numeric_limits<double>::infinity();
    double worst_step_ms = 0.0;
    Run step{};

    void add(const Run& run) {
        first_ms = std::min(first_ms, run.first_ms);
        if (run.steps < 1) {
            return;
        }
        worst_step_ms = std::max(worst_step_ms, run.step_ms);
        if (step.steps == 0 || run.step_ms < step.step_ms) {
            step = run;
        }
    }
    double spread_percent() const { return step.steps > 0 ? 100.0 * (worst_step_ms / step.step_ms - 1.0) : 0.0; }
};

struct Row {
    int prompt_tokens_b = 0;
    Best a, b;
};

Row measure(kavri::IVlm& vlm, velkan::Pipeline& p, const Request& r, int runs) {
    run_plugin(vlm, r);  // warm-up: each context's first graphs of these sizes
    run_direct(p, r);
    Row row;
    row.prompt_tokens_b = static_cast<int>(p.tokenize(r.prompt).size());
    // A B, B A, ...: neither path always runs first, after the other has filled the caches.
    for (int i = 0; i < runs; i++) {
        if (i % 2 == 0) {
            row.a.add(run_plugin(vlm, r));
            row.b.add(run_direct(p, r));
        } else {
            row.b.add(run_direct(p, r));
            row.a.add(run_plugin(vlm, r));
        }
    }
    return row;
}

void print_header() {
    std::printf("\n%6s | %26s | %28s | %8s | %5s | %11s | %s\n", "prompt", "first token ms: A    B  A/B",
                "decode tok/s: A     B   A/B", "plug-in", "steps", "run spread", "A's profile: prompt tokens,");
    std::printf("%6s | %26s | %28s | %8s | %5s | %11s | %s\n", "tokens", "", "", "share", "A / B", "A / B",
                "prompt tok/s, decode tok/s");
}

void print_row(const Row& row) {
    const Run& a = row.a.step;
    const Run& b = row.b.step;
    if (a.steps < 1 || b.steps < 1) {
        std::printf("%6d | an end token came first in every run: no decode step to compare\n", row.prompt_tokens_b);
        return;
    }
    const double share = 100.0 * (a.step_ms - b.step_ms) / a.step_ms;
    std::printf("%6d | %8.1f %8.1f %7.3f | %8.2f %8.2f %7.3f | %7.2f%% | %2d/%-2d | %4.0f%%/%3.0f%% | %lld, %.0f, %.2f\n",
                row.prompt_tokens_b, row.a.first_ms, row.b.first_ms, row.a.first_ms / row.b.first_ms,
                1e3 / a.step_ms, 1e3 / b.step_ms, b.step_ms / a.step_ms, share, a.steps, b.steps,
                row.a.spread_percent(), row.b.spread_percent(), static_cast<long long>(a.profile.prompt_tokens),
                a.profile.prompt_tokens_per_second, a.profile.decode_tokens_per_second);
    if (a.profile.prompt_tokens != row.prompt_tokens_b) {
        std::printf("       note: the plug-in fed %lld prompt tokens, the pipeline %d\n",
                    static_cast<long long>(a.profile.prompt_tokens), row.prompt_tokens_b);
    }
}

void log_to_stderr(ml_LogLevel level, const char* text) {
    if (level >= ML_LOG_LEVEL_WARN) {
        std::fprintf(stderr, "[plug-in] %s\n", text != nullptr ? text : "");
    }
}

plugin_host::VlmPtr plugin_vlm(const vlm_host::ModelFiles& files) {
    plugin_host::VlmPtr vlm = plugin_host::make_vlm();  // sets KAVRI_PLUGIN_PATH when unset
    if (!vlm) {
        throw std::runtime_error("the plug-in made no adapter");
    }
    ml_VlmCreateInput in{};
    in.model_path = files.model.c_str();  // the plug-in finds the other files beside it
    in.n_ctx = kNCtx;
    const int32_t status = vlm->create(&in);
    if (status != ML_SUCCESS) {
        throw std::runtime_error("the plug-in's create failed with status " + std::to_string(status));
    }
    return vlm;
}

void run_all(const Options& o) {
    const vlm_host::ModelFiles files = model_files(o);
    plugin_host::VlmPtr vlm = plugin_vlm(files);  // loads ggml's backends for both paths
    std::unique_ptr<velkan::Pipeline> pipeline(
        velkan::create_pipeline(files.model, files.tokenizer, files.vision, kNCtx, 0));
    if (!pipeline->init_threadpool(-1)) {  // the plug-in's call: the same pool size
        throw std::runtime_error("the pipeline's thread pool failed");
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof(allowed), &allowed);
    std::printf("%s weights, %d layers at real width, %d CPUs for each pool (machine shared with other jobs),"
                " %d decode tokens, best of %d runs, seed %d\n",
                ggml_type_name(o.type), o.layers, CPU_COUNT(&allowed), o.decode_tokens, o.runs,
                o.seed);
    std::printf("A: generate through the plug-in (dlopen); B: the same calls on velkan::Pipeline.\n"
                "Decode: a run's median time between pieces, best run; share: (A step - B step) / A step;\n"
                "run spread: the slowest run's step time over the best one's.\n");
    print_header();
    for (int target : o.prompts) {
        const Request r{prompt_of(*pipeline, target), sampler_config(o.seed), o.decode_tokens};
        print_row(measure(*vlm, *pipeline, r, o.runs));
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse_options(argc, argv);
    confine_to(o.threads);
    ml_log = log_to_stderr;
    try {
        run_all(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_plugin: %s\n", e.what());
        return 1;
    }
    return 0;
}
