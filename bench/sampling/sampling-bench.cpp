// Time per sampled token over a 151936-entry vocabulary, without a grammar and under
// the built-in JSON grammar, for the usual settings.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "json-grammar.h"
#include "kavri-sampling.h"
#include "synthetic-tokenizer.h"

using sampling_fixtures::SyntheticTokenizer;

namespace {

constexpr size_t kVocab = 151936;
constexpr int kLogitSets = 16;
// The warm-up in BM_Sample runs twice this many samples, so every generation state reached in
// timing has already been seen once.
constexpr int kMaxTokens = 256;  // a generation is restarted after this many tokens

void append_utf8(std::string& out, uint32_t cp) { SyntheticTokenizer::append_utf8(out, cp); }

// Byte tokens, words and word pieces with and without a leading space, numbers,
// punctuation and indentation runs, CJK pieces (some cut inside a character), and a
// few special tokens at the end, as a large byte-level vocabulary holds.
struct Vocabulary {
    std::vector<std::string> tokens;
    int eog = 0;

    // Ids follow push order: ids 0 to 255 are the single bytes, then fixed punctuation, numbers
    // and space runs, then generated words and CJK pieces up to kVocab - 16, then the end token
    // and the specials. The fixed seed makes every run build the same vocabulary.
    Vocabulary() {
        std::mt19937 gen(2024);
        for (int b = 0; b < 256; ++b) tokens.push_back(std::string(1, static_cast<char>(b)));
        const char* punct[] = {".", ",", "\",", "{\"", "\":", "\":\"", "\"}", "},", "],", "[{", "}]", "\n", "\n\n",
                               "  ", "    ", "\t", "();", "->", "::", "==", "!=", "\\n", "\\\"", " (", ") ", " {",
                               "}\n", " \"", "'s", "...", " -", "--", "/*", "*/", "<", ">", "</", "/>", " =", ":"};
        for (const char* p : punct) tokens.push_back(p);
        // 1000 plain numbers plus " 0" to " 99" with a leading space: 1100 tokens.
        for (int n = 0; n < 1000; ++n) {
            tokens.push_back(std::to_string(n));
            if (n < 100) tokens.push_back(" " + std::to_string(n));
        }
        // Runs of 1 to 16 spaces, each length four times, so some texts appear under several ids.
        for (int i = 0; i < 64; ++i) tokens.push_back(std::string(static_cast<size_t>(i % 16 + 1), ' '));
        const char* onsets[] = {"", "b", "c", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r", "s", "t",
                                "v", "w", "st", "tr", "ch", "th", "sh", "pr", "cl", "gr", "qu"};
        const char* vowels[] = {"a", "e", "i", "o", "u", "ea", "ou", "io", "ai", "y"};
        const char* codas[] = {"", "", "n", "r", "s", "t", "l", "ng", "ck", "nt", "rd", "ss", "tion", "ment"};
        std::uniform_int_distribution<int> syllables(1, 4), pick(0, 1000), cjk(0x4E00, 0x9FFF);
        while (tokens.size() < kVocab - 16) {
            // Kinds 0 to 6 (about 70%) make a word of 1 to 4 syllables; kinds 7 to 9 make 1 to 3
            // ideographs, and kind 9 also cuts the last one short.
            const int kind = pick(gen) % 10;
            if (kind < 7) {
                std::string w;
                const int n = syllables(gen);
                for (int s = 0; s < n; ++s) {
                    w += onsets[pick(gen) % 26];
                    w += vowels[pick(gen) % 10];
                    w += codas[pick(gen) % 14];
                }
                // Onsets and vowels are lowercase ASCII, so w[0] is always a lowercase letter and
                // this shift turns it into its capital; about one word in five is capitalized.
                if (pick(gen) % 5 == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
                // About half the words carry a leading space, as a byte-level vocabulary keeps
                // both forms.
                tokens.push_back(pick(gen) % 2 ? " " + w : w);
            } else {
                std::string t;
                const int n = 1 + pick(gen) % 3;
                for (int i = 0; i < n; ++i) append_utf8(t, static_cast<uint32_t>(cjk(gen)));
                // Code points 0x4E00 to 0x9FFF take three bytes in UTF-8, so dropping one byte
                // leaves two bytes of the last character.
                if (kind == 9) t.pop_back();  // ends inside a character
                tokens.push_back(t);
            }
        }
        // The loop above stops at kVocab - 16 tokens, so this id is always kVocab - 16 and the 15
        // specials after it fill the vocabulary exactly.
        eog = static_cast<int>(tokens.size());
        tokens.push_back("<|endoftext|>");
        while (tokens.size() < kVocab) tokens.push_back("<|special_" + std::to_string(tokens.size()) + "|>");
    }
};

// Built once on first call and shared by every benchmark; each benchmark calls this before its
// timed loop, so construction is never timed.
const Vocabulary& vocabulary() {
    static const Vocabulary v;
    return v;
}

enum class Shape { Peaked, Uniform };

// Peaked: a few dozen tokens well above a normal spread, as a trained model gives.
// Uniform: every logit nearly equal, the worst case for truncation.
const std::vector<std::vector<float>>& logit_sets(Shape shape) {
    // One cache per shape, indexed by the enum value and filled on first request.
    static std::vector<std::vector<float>> sets[2];
    auto& out = sets[static_cast<int>(shape)];
    if (out.empty()) {
        std::mt19937 gen(shape == Shape::Peaked ? 1 : 2);
        std::normal_distribution<float> spread(0.0f, shape == Shape::Peaked ? 2.0f : 0.05f);
        std::uniform_int_distribution<size_t> any(0, kVocab - 1);
        std::uniform_real_distribution<float> lift(15.0f, 25.0f);
        for (int s = 0; s < kLogitSets; ++s) {
            std::vector<float> l(kVocab);
            for (float& x : l) x = spread(gen);
            // 30 random positions are lifted by 15 to 25; a position drawn twice gets both lifts.
            if (shape == Shape::Peaked)
                for (int k = 0; k < 30; ++k) l[any(gen)] += lift(gen);
            out.push_back(std::move(l));
        }
    }
    return out;
}

struct Setting {
    int32_t top_k;
    float top_p;
    float min_p;
    float temperature;
};

// Seed and repetition penalty are the same for every setting, and the vocabulary's end token is
// the only end-of-generation id, which is what lets BM_Sample detect the end of a generation.
kavri_sampler_params params(const Setting& st, bool grammar) {
    kavri_sampler_params p;
    p.seed = 11;
    p.top_k = st.top_k;
    p.top_p = st.top_p;
    p.min_p = st.min_p;
    p.temperature = st.temperature;
    p.repetition_penalty = 1.1f;
    p.eog_token_ids = {vocabulary().eog};
    if (grammar) p.grammar = kavri::kJsonGrammar;
    return p;
}

// Steady state: token texts and grammar transitions are cached by a warm-up run first.
void BM_Sample(benchmark::State& state, const Setting& st, bool grammar, Shape shape, bool full_mask) {
    const Vocabulary& vocab = vocabulary();
    SyntheticTokenizer tok(vocab.tokens);
    KavriSampler sampler(params(st, grammar), &tok);
    const auto& sets = logit_sets(shape);
    // Cycles the logit sets and restarts at the end token, so texts and transitions are cached
    // before timing starts.
    for (int i = 0; i < 2 * kMaxTokens; ++i)
        if (sampler.sample(sets[static_cast<size_t>(i) % sets.size()], full_mask) == vocab.eog) sampler.reset();
    // Starts the timed loop from a fresh generation even if warm-up stopped mid-generation.
    sampler.reset();
    size_t step = 0;
    int produced = 0, restarts = 0;
    for (auto _ : state) {
        // step wraps over the 16 sets: step 17 uses set 1.
        const int id = sampler.sample(sets[step++ % sets.size()], full_mask);
        benchmark::DoNotOptimize(id);
        // A generation ends at the end token or after 256 tokens; the reset runs with the timer
        // paused so only sampling is measured, and the restarts counter shows how often it
        // happened.
        if (id == vocab.eog || ++produced == kMaxTokens) {
            state.PauseTiming();
            sampler.reset();
            produced = 0;
            ++restarts;
            state.ResumeTiming();
        }
    }
    state.counters["restarts"] = restarts;
}

// Fields are top_k, top_p, min_p, temperature; greedy has temperature 0, plain has temperature 1
// with top_p 1 and min_p 0.
const Setting kGreedy{0, 1.0f, 0.0f, 0.0f};
const Setting kTopK{40, 0.95f, 0.0f, 0.8f};
const Setting kTopPMinP{0, 0.9f, 0.05f, 0.8f};
const Setting kPlain{0, 1.0f, 0.0f, 1.0f};

}  // namespace

// The static greedy call on one peaked set, without sampler state or tokenizer, as a lower bound
// for the other timings.
static void BM_SampleGreedyStatic(benchmark::State& state) {
    const auto& l = logit_sets(Shape::Peaked)[0];
    for (auto _ : state) benchmark::DoNotOptimize(KavriSampler::sample_greedy(l));
}
BENCHMARK(BM_SampleGreedyStatic)->Unit(benchmark::kMicrosecond);

// A new sampler per request (as the plug-in sets one per call) and its first token:
// grammar parse plus the token texts that the first step needs.
static void BM_FirstTokenOfNewSampler(benchmark::State& state, bool full_mask) {
    const Vocabulary& vocab = vocabulary();
    const auto& l = logit_sets(Shape::Peaked)[0];
    // Tokenizer and sampler are built inside the timed loop, so each iteration pays for wrapping
    // the 151936 token texts, the grammar setup and one sample.
    for (auto _ : state) {
        SyntheticTokenizer tok(vocab.tokens);
        KavriSampler sampler(params(kTopK, true), &tok);
        benchmark::DoNotOptimize(sampler.sample(l, full_mask));
    }
}
// The two runs differ only in the full_mask argument passed to sample.
BENCHMARK_CAPTURE(BM_FirstTokenOfNewSampler, json_topk40_lazy, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FirstTokenOfNewSampler, json_topk40_full_mask, true)->Unit(benchmark::kMillisecond);

// Each capture passes setting, grammar on or off, logit shape and full_mask to BM_Sample; the name
// records the same choices.
BENCHMARK_CAPTURE(BM_Sample, no_grammar_greedy, kGreedy, false, Shape::Peaked, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Sample, no_grammar_topk40_topp095, kTopK, false, Shape::Peaked, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Sample, no_grammar_topp09_minp005, kTopPMinP, false, Shape::Peaked, false)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Sample, no_grammar_plain, kPlain, false, Shape::Peaked, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Sample, no_grammar_topp09_minp005_uniform, kTopPMinP, false, Shape::Uniform, false)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_CAPTURE(BM_Sample, json_greedy, kGreedy, true, Shape::Peaked, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Sample, json_topk40_topp095, kTopK, true, Shape::Peaked, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Sample, json_topp09_minp005, kTopPMinP, true, Shape::Peaked, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Sample, json_plain, kPlain, true, Shape::Peaked, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Sample, json_topk40_topp095_uniform, kTopK, true, Shape::Uniform, false)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Sample, json_topp09_minp005_uniform, kTopPMinP, true, Shape::Uniform, false)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Sample, json_topk40_topp095_full_mask, kTopK, true, Shape::Peaked, true)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
