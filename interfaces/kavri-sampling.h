// Token sampler with optional grammar-constrained output: the settings record that
// the plug-in fills and the sampler that the decoder owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#define KAVRI_SAMPLING_API __attribute__((visibility("default")))

namespace tokenizers {
class Tokenizer;
}

// The plug-in writes the first eight settings and `grammar` by byte offset, so the
// layout below is fixed; the reserved spans keep those offsets in place. A
// default-constructed record samples plainly: no truncation, no penalties, no grammar.
// A zero in any truncation or penalty setting turns it off, so a zero-filled host
// record asks for nothing it did not set (a zero temperature still means greedy).
struct kavri_sampler_params {
    int32_t seed = 0;                  // 0x00: seeds std::mt19937; same seed, same draws
    int32_t penalty_last_n = 64;       // 0x04: recent tokens the penalties look at; 0 = none
    int32_t top_k = 0;                 // 0x08: keep the k most likely tokens; <= 0 = off
    float top_p = 1.0f;                // 0x0c: nucleus mass; outside (0, 1) = off
    float min_p = 0.0f;                // 0x10: drop tokens below min_p x the top probability; 0 = off
    float temperature = 1.0f;          // 0x14: <= 0 = greedy
    uint8_t reserved_0x18[20] = {};    // 0x18
    float repetition_penalty = 1.0f;   // 0x2c: 1 or <= 0 = off
    float frequency_penalty = 0.0f;    // 0x30: subtracted once per occurrence in the window
    float presence_penalty = 0.0f;     // 0x34: subtracted once if present in the window
    // 0x38: ids that end generation; under a grammar they are allowed only where the
    // grammar may stop, and they are the only way to stop there.
    std::vector<int32_t> eog_token_ids;
    uint8_t reserved_0x50[48] = {};    // 0x50
    std::string grammar;               // 0x80: GBNF text with a rule `root`; empty = no grammar
};

// std::string and std::vector are standard-layout in the C++ library this project
// builds with, which makes offsetof well-defined on the record.
static_assert(std::is_standard_layout<kavri_sampler_params>::value,
              "kavri_sampler_params is written by byte offset");
static_assert(offsetof(kavri_sampler_params, seed) == 0x00, "seed offset");
static_assert(offsetof(kavri_sampler_params, penalty_last_n) == 0x04, "penalty_last_n offset");
static_assert(offsetof(kavri_sampler_params, top_k) == 0x08, "top_k offset");
static_assert(offsetof(kavri_sampler_params, top_p) == 0x0c, "top_p offset");
static_assert(offsetof(kavri_sampler_params, min_p) == 0x10, "min_p offset");
static_assert(offsetof(kavri_sampler_params, temperature) == 0x14, "temperature offset");
static_assert(offsetof(kavri_sampler_params, repetition_penalty) == 0x2c, "repetition_penalty offset");
static_assert(offsetof(kavri_sampler_params, frequency_penalty) == 0x30, "frequency_penalty offset");
static_assert(offsetof(kavri_sampler_params, presence_penalty) == 0x34, "presence_penalty offset");
static_assert(offsetof(kavri_sampler_params, eog_token_ids) == 0x38, "eog_token_ids offset");
static_assert(offsetof(kavri_sampler_params, grammar) == 0x80, "grammar offset");

// Picks one token per step from a logit vector and remembers it (penalty window,
// grammar state). Steps: penalties -> grammar mask -> top-k -> top-p -> min-p ->
// temperature -> seeded draw. Not thread-safe; the tokenizer must outlive the sampler.
class KAVRI_SAMPLING_API KavriSampler {
   public:
    // Copies what it needs from params. Throws std::invalid_argument for a grammar
    // that does not parse ("invalid grammar: line L, column C: ..."), for a null
    // tokenizer when a grammar is given, and for a setting that is NaN or infinite.
    KavriSampler(const kavri_sampler_params& params, tokenizers::Tokenizer* tokenizer);
    ~KavriSampler();
    KavriSampler(const KavriSampler&) = delete;
    KavriSampler& operator=(const KavriSampler&) = delete;

    // Starts a request: like reset(), then the prompt's last ids fill the penalty window.
    void init(const std::vector<int>& tokens);

    // Chooses a token for logits (one per vocabulary entry) and accepts it. With
    // check_full_vocab false, the grammar is asked only about the candidates that can
    // survive truncation (unless a whole-vocabulary answer for the same grammar state
    // is at hand); true checks every token first. Both choose the same token for the
    // same state. Throws std::invalid_argument for empty logits and
    // std::runtime_error when the grammar leaves no token to choose.
    int sample(const std::vector<float>& logits, bool check_full_vocab);

    // Index of the largest logit (the lowest index among equals); NaN never wins.
    // Throws std::invalid_argument for empty logits or logits that are all NaN.
    static int sample_greedy(const std::vector<float>& logits);

    // Back to the state after construction: grammar at its start, empty penalty
    // window, generator re-seeded, counters cleared. Settings stay.
    void reset();

    // Tokens sampled and time spent since construction or reset, on standard output.
    void print_perf() const;

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
