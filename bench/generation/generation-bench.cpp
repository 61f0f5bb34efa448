// Generation speed at real width through generate: time to first token, decode tokens/s,
// and where a decode step's time goes outside ggml's compute (graph build, allocation,
// input upload, sampling, and the rest: logits copy, detokenizing, bookkeeping).
//
// usage: bench_generation [layers=4] [threads=4] [decode_tokens=32] [prompts=128,512] [type=f16]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "decoder-fixture.h"
#include "ggml-backend.h"
#include "json-grammar.h"
#include "velkan-impl.h"
#include "vision-fixture.h"
#include "test-paths.h"

namespace {

using Clock = std::chrono::steady_clock;

// The pipeline's clocks at one callback.
struct Mark {
    // Snapshot at one callback: the wall clock plus the pipeline's timing counters in
    // microseconds, copied as they stood. run only uses differences between two marks, so the
    // counters are read as running totals.
    Clock::time_point at;
    int64_t sampling_us, build_us, alloc_us, input_us, compute_us;
};

struct Pieces {
    const velkan::PipelineImpl* p = nullptr;
    Clock::time_point start;
    std::vector<Mark> marks;  // one per callback, the tail's last

    // Callback handed to generate with a Pieces as its user pointer. It ignores the text, records
    // the time and the five counters, and returns true in every case.
    static bool record(const char*, void* self) {
        auto* pieces = static_cast<Pieces*>(self);
        const velkan::PipelineImpl& p = *pieces->p;
        pieces->marks.push_back({Clock::now(), p.t_sampling_us, p.t_graph_build_us, p.t_graph_alloc_us,
                                 p.t_graph_set_input_us, p.t_graph_compute_us});
        return true;
    }
};

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// How tokens are drawn in one run: without use_sampler the pipeline's sampler is reset; grammar
// adds the JSON grammar to the sampler's parameters.
struct Sampling {
    const char* name;
    bool use_sampler;
    bool grammar;
};

// Runs the request until `decode_tokens` decode steps are measured (an end token can stop a
// run early: each run draws with another seed) and prints the figures.
void run(velkan::PipelineImpl& p, const Sampling& s, int prompt_len, int decode_tokens, bool print = true) {
    mm_process::BatchFeatures f;
    f.input_ids = xt::xarray<int32_t>::from_shape({size_t(prompt_len)});
    // A fixed prompt, the same on every run: id i is i * 7919 mod 150000, so i = 1 gives 7919 and
    // i = 20 gives 158380 - 150000 = 8380.
    for (int i = 0; i < prompt_len; i++) f.input_ids(i) = int32_t((i * 7919) % 150000);

    double ttft = 0.0, decode_ms = 0.0, steps = 0.0;
    double compute = 0.0, build = 0.0, alloc = 0.0, input = 0.0, sampling = 0.0;
    int runs = 0;
    // Stops once enough decode steps are gathered or after 64 runs, so runs that keep ending at
    // once cannot loop forever.
    for (int seed = 1; steps < decode_tokens && runs < 64; seed++) {
        if (s.use_sampler) {
            kavri_sampler_params params;
            params.seed = seed;
            params.temperature = 0.7f;
            params.top_k = 40;
            params.top_p = 0.9f;
            if (s.grammar) params.grammar = kavri::kJsonGrammar;
            // Set anew on each run because the seed changes.
            p.set_sampler(params);
        } else {
            p.sampler.reset();
        }
        p.reset_state();
        Pieces pieces;
        pieces.p = &p;
        pieces.start = Clock::now();
        // The last argument is decode_tokens + 1 - steps, one for the first token plus the steps
        // still missing. If each piece is one token and decode_tokens is 32, a first run that ends
        // after 21 pieces adds 20 steps, and the next run asks for 13, which gives at most 12 more
        // steps.
        p.generate(f, &Pieces::record, &pieces, decode_tokens + 1 - static_cast<int>(steps));
        runs++;
        const size_t n_pieces = pieces.marks.size() - 1;  // without the tail
        // A run that has no piece besides the tail adds no time and no step, but it still counts
        // in runs.
        if (n_pieces < 1) continue;
        // Between the first and the last piece: the decode steps alone.
        const Mark& a = pieces.marks.front();
        // The tail's mark is left out. The first piece arrives after the prompt has been
        // processed, so from a to b there are n_pieces - 1 decode steps: 33 pieces give 32 steps.
        const Mark& b = pieces.marks[n_pieces - 1];
        ttft += ms_between(pieces.start, a.at);
        decode_ms += ms_between(a.at, b.at);
        steps += double(n_pieces - 1);
        // Counter differences in microseconds, divided by 1e3 to give milliseconds.
        compute += (b.compute_us - a.compute_us) / 1e3;
        build += (b.build_us - a.build_us) / 1e3;
        alloc += (b.alloc_us - a.alloc_us) / 1e3;
        input += (b.input_us - a.input_us) / 1e3;
        sampling += (b.sampling_us - a.sampling_us) / 1e3;
    }
    // Used by the warm-up, whose figures are thrown away.
    if (!print) {
        return;
    }
    // Avoids a division by zero steps below.
    if (steps < 1) {
        std::printf("  %-22s prompt %4d: no decode step in %d runs\n", s.name, prompt_len, runs);
        return;
    }
    const double step_ms = decode_ms / steps;
    // Decode time per step that none of the five counters accounts for.
    const double rest = (decode_ms - compute - build - alloc - input - sampling) / steps;
    std::printf("  %-22s prompt %4d: first token %8.1f ms, decode %6.2f tokens/s (%.2f ms/token, %.0f steps, %d runs)\n",
                s.name, prompt_len, ttft / runs, 1e3 / step_ms, step_ms, steps, runs);
    std::printf("  %-22s   outside compute %5.1f%% of a step: build %.3f, alloc %.3f, input %.3f, sampling %.3f,"
                " rest %.3f ms\n",
                "", 100.0 * (decode_ms - compute) / decode_ms, build / steps, alloc / steps, input / steps,
                sampling / steps, rest);
}

}  // namespace

int main(int argc, char** argv) {
    // Positional arguments, each with a default. atoi turns text that is not a number into 0.
    const int layers = argc > 1 ? std::atoi(argv[1]) : 4;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
    const int decode_tokens = argc > 3 ? std::atoi(argv[3]) : 32;
    std::vector<int> prompts;
    {
        // A comma-separated list: "128,512" gives {128, 512}.
        std::stringstream list(argc > 4 ? argv[4] : "128,512");
        for (std::string item; std::getline(list, item, ',');) prompts.push_back(std::atoi(item.c_str()));
    }
    const std::string type_name = argc > 5 ? argv[5] : "f16";
    // Any type name other than q8_0 selects F16.
    const ggml_type type = type_name == "q8_0" ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;

    // Only warnings and more severe messages are printed, to stderr.
    ggml_log_set([](ggml_log_level level, const char* text, void*) {
        if (level >= GGML_LOG_LEVEL_WARN) std::fputs(text, stderr);
    }, nullptr);
    ggml_backend_load_all_from_path(kavri_test::backend_dir().c_str());

    const auto config = kavri_fixture::DecoderFixtureConfig::real_width(layers, type);
    const std::string dir = (std::filesystem::temp_directory_path() / "kavri-bench-generation").string();
    std::filesystem::create_directories(dir);
    const std::string model = dir + "/model.gguf", vision = dir + "/vision.gguf", tokenizer = dir + "/tokenizer.json";
    kavri_fixture::write_decoder_fixture(model, config, {}, false);
    kavri_fixture::VisionFixtureConfig vision_config;
    vision_config.out_hidden_size = config.hidden_size;  // a small encoder: generate needs one loaded
    kavri_fixture::write_vision_fixture(vision, vision_config, {}, false);
    kavri_fixture::write_model_tokenizer(tokenizer, static_cast<int32_t>(config.vocab_size),
                                         {{"<|endoftext|>", 151643}, {"<|im_start|>", 151644}, {"<|im_end|>", 151645}});

    velkan::PipelineImpl p(model, tokenizer, vision, 4096, 0);
    // The temporary folder is deleted once the pipeline has been built.
    std::filesystem::remove_all(dir);
    p.init_threadpool(threads);

    std::printf("%s weights, %d layers of width %u, vocabulary %u, %d threads, %d decode tokens\n",
                ggml_type_name(type), layers, config.hidden_size, config.vocab_size, threads, decode_tokens);
    const Sampling samplings[] = {
        {"greedy", false, false},
        {"top-k/top-p sampler", true, false},
        {"sampler + JSON grammar", true, true},
    };
    for (int prompt_len : prompts) {
        // Short and silent, with 4 decode tokens, so that the first graphs of this prompt size do
        // not count in the figures below.
        run(p, samplings[0], prompt_len, 4, false);  // warm-up: first graphs of each size
        for (const Sampling& s : samplings) run(p, s, prompt_len, decode_tokens);
    }
    return 0;
}
