/*
 * Samples one token id per call from a logit vector. NaN logits become -inf, penalties from a
 * window of recent ids are applied, and select_token truncates and draws with a seeded generator;
 * an optional grammar restricts which ids may be drawn. With a grammar, a step first tries single
 * checks through the filter and falls back to the whole-vocabulary mask when select_token gives
 * up, or goes straight to the mask when one is cached or the caller asks for it. Each chosen id
 * enters the penalty window and the grammar, so calls must follow the output in order; reset and
 * init restart generator, window and grammar together.
 */
#include "kavri-sampling.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>

#include "candidate-selection.h"
#include "gbnf-grammar.h"
#include "grammar-filter.h"
#include "logit-math.h"
#include "penalty-window.h"

using namespace kavri_sampling;

namespace {

// Rejects NaN and infinities; the error names the setting.
void require_finite(float value, const char* name) {
    if (!std::isfinite(value)) throw std::invalid_argument(std::string("sampler setting ") + name + " is not finite");
}

}  // namespace

struct KavriSampler::Impl {
    Impl(const kavri_sampler_params& params, tokenizers::Tokenizer* tokenizer)
        : seed(static_cast<uint32_t>(params.seed)),
          window(params.penalty_last_n > 0 ? static_cast<size_t>(params.penalty_last_n) : 0) {
        require_finite(params.top_p, "top_p");
        require_finite(params.min_p, "min_p");
        require_finite(params.temperature, "temperature");
        require_finite(params.repetition_penalty, "repetition_penalty");
        require_finite(params.frequency_penalty, "frequency_penalty");
        require_finite(params.presence_penalty, "presence_penalty");
        truncation.top_k = params.top_k;
        // top_p outside (0, 1) becomes 1.0: both 0 and 1.5 give 1.0.
        truncation.top_p = params.top_p > 0.0f && params.top_p < 1.0f ? params.top_p : 1.0f;
        truncation.min_p = params.min_p;
        truncation.temperature = params.temperature;
        // A repetition penalty of zero or below becomes 1.0.
        penalties.repetition = params.repetition_penalty > 0.0f ? params.repetition_penalty : 1.0f;
        penalties.frequency = params.frequency_penalty;
        penalties.presence = params.presence_penalty;
        if (!params.grammar.empty()) {
            if (!tokenizer) throw std::invalid_argument("a grammar needs a tokenizer");
            std::vector<int32_t> eog = params.eog_token_ids;
            // Sorted because the filter finds end ids by binary search.
            std::sort(eog.begin(), eog.end());
            try {
                grammar = std::make_unique<GrammarFilter>(parse_gbnf(params.grammar), tokenizer, std::move(eog));
            } catch (const GrammarError& e) {
                // Grammar errors reach the caller as invalid_argument, with the parser's message
                // kept.
                throw std::invalid_argument(std::string("invalid grammar: ") + e.what());
            }
        }
        reset();
    }

    void reset() {
        // Reseeding with the stored seed makes the draws after each reset repeat the same
        // sequence.
        rng.seed(seed);
        window.clear();
        if (grammar) grammar->restart();
        time_us = 0;
        sampled = 0;
    }

    // Candidates in id order with NaN as -inf and the penalties applied; with a mask,
    // only the allowed ones.
    void fill_pool(const std::vector<float>& logits, const std::vector<uint8_t>* mask) {
        const size_t n = logits.size();
        pool.resize(n);
        for (size_t i = 0; i < n; ++i)
            pool[i] = {std::isnan(logits[i]) ? -std::numeric_limits<float>::infinity() : logits[i],
                       static_cast<int32_t>(i)};
        // Each id counted in the window gets its logit penalised by its count; ids outside the
        // logit vector are ignored.
        if (window.active(penalties))
            for (const auto& [id, count] : window.counts())
                if (id >= 0 && static_cast<size_t>(id) < n)
                    pool[static_cast<size_t>(id)].logit =
                        PenaltyWindow::penalise(pool[static_cast<size_t>(id)].logit, count, penalties);
        if (!mask) return;
        // Compacts in place: each candidate is copied to slot kept, which advances only when the
        // mask allows it, so refused candidates get overwritten. Example: mask 1, 0, 1 leaves ids
        // 0 and 2 in slots 0 and 1, still carrying their own ids.
        size_t kept = 0;
        for (size_t i = 0; i < n; ++i) {
            pool[kept] = pool[i];
            kept += (*mask)[i];
        }
        pool.resize(kept);
    }

    int sample(const std::vector<float>& logits, bool check_full_vocab) {
        const auto t0 = std::chrono::steady_clock::now();
        if (logits.empty()) throw std::invalid_argument("sample: empty logits");
        // Stays kGaveUp unless one of the paths below picks a token.
        int32_t token = kGaveUp;
        if (!grammar) {
            fill_pool(logits, nullptr);
            token = select_token(pool, truncation, nullptr, rng);
        } else {
            grammar->begin_step(logits.size());
            // Single checks are tried only when the caller did not ask for the full vocabulary and
            // no cached mask is at hand.
            if (!check_full_vocab && !grammar->mask_known()) {
                // The filter returns -1 once its single-check budget for the step is spent.
                const AllowedFn allowed = [this](int32_t id) { return grammar->allows(id); };
                fill_pool(logits, nullptr);
                token = select_token(pool, truncation, &allowed, rng);
            }
            // Reached directly, or after the single-check path gave up.
            if (token == kGaveUp) {
                fill_pool(logits, &grammar->mask());
                token = select_token(pool, truncation, nullptr, rng);
            }
        }
        // A negative result means nothing could be drawn; a complete output with no end id to draw
        // gets its own message.
        if (token < 0) {
            if (grammar && grammar->complete())
                throw std::runtime_error("grammar: the output is complete but no end-of-generation token is set");
            throw std::runtime_error("grammar: no token can continue the output");
        }
        // The id enters the penalty window before the grammar takes it; end-of-generation ids
        // enter the window too.
        window.push(token);
        if (grammar) grammar->accept(token);
        // The time covers the whole call, mask building included.
        time_us += std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
        ++sampled;
        return token;
    }

    // settings
    uint32_t seed;
    Truncation truncation;
    Penalties penalties;
    PenaltyWindow window;
    std::unique_ptr<GrammarFilter> grammar;  // null without a grammar

    // state
    std::mt19937 rng;
    int64_t time_us = 0;
    int64_t sampled = 0;

    // scratch kept between calls
    std::vector<Candidate> pool;
};

KavriSampler::KavriSampler(const kavri_sampler_params& params, tokenizers::Tokenizer* tokenizer)
    : impl_(std::make_unique<Impl>(params, tokenizer)) {}

KavriSampler::~KavriSampler() = default;

void KavriSampler::init(const std::vector<int>& tokens) {
    impl_->reset();
    // The grammar is restarted but not advanced by these ids; they only fill the penalty window.
    for (int id : tokens) impl_->window.push(id);
}

int KavriSampler::sample(const std::vector<float>& logits, bool check_full_vocab) {
    return impl_->sample(logits, check_full_vocab);
}

int KavriSampler::sample_greedy(const std::vector<float>& logits) {
    // The largest value first (NaN never compares greater), then its first index.
    const float top = max_value(logits.data(), logits.size());
    for (size_t i = 0; i < logits.size(); ++i)
        if (logits[i] == top) return static_cast<int>(i);
    throw std::invalid_argument("sample_greedy: no logit to choose from");
}

void KavriSampler::reset() { impl_->reset(); }

void KavriSampler::print_perf() const {
    const double ms = static_cast<double>(impl_->time_us) / 1000.0;
    std::ostringstream line;
    line << "KavriSampler: " << impl_->sampled << " tokens sampled in " << std::fixed << std::setprecision(2) << ms
         << " ms";
    // The per-token average is printed only when something was sampled, so there is no division by
    // zero.
    if (impl_->sampled > 0)
        line << " (" << std::setprecision(3) << ms / static_cast<double>(impl_->sampled) << " ms per token)";
    std::cout << line.str() << std::endl;
}
