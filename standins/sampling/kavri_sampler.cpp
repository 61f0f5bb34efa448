/*
 * Samples one token id per call from a vector of logits, with optional repetition penalties and an
 * optional GBNF grammar that restricts which tokens may follow. Impl owns the checked settings,
 * the penalty window of recent ids, the seeded generator, the grammar cursor and scratch buffers
 * reused between calls. Each sample copies the logits, turns NaN into -inf, applies the penalties,
 * builds a candidate pool, lets select_token choose, then accept records the id in the window and
 * advances the grammar cursor by its bytes. reset, or init with a prompt, must come before a new
 * sequence so that the generator, cursor and window start over.
 */
#include "kavri_sampling.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>

#include "candidate_selection.h"
#include "gbnf_grammar.h"
#include "grammar_matcher.h"
#include "penalty_window.h"
#include "token_texts.h"

using namespace kavri_sampling;

namespace {

// Interned grammar entries kept before the matcher is compacted to the live state.
constexpr size_t kCompactAbove = size_t{1} << 20;

// Rejects NaN and both infinities, naming the setting in the message.
void require_finite(float value, const char* name) {
    if (!std::isfinite(value)) throw std::invalid_argument(std::string("sampler setting ") + name + " is not finite");
}

}  // namespace

struct KavriSampler::Impl {
    // A penalty_last_n of zero or less gives the window capacity 0, and PenaltyWindow::push then
    // ignores every id.
    Impl(const kavri_sampler_params& params, tokenizers::Tokenizer* tokenizer)
        : seed(static_cast<uint32_t>(params.seed)),
          window(params.penalty_last_n > 0 ? static_cast<size_t>(params.penalty_last_n) : 0),
          eog(params.eog_token_ids) {
        require_finite(params.top_p, "top_p");
        require_finite(params.min_p, "min_p");
        require_finite(params.temperature, "temperature");
        require_finite(params.repetition_penalty, "repetition_penalty");
        require_finite(params.frequency_penalty, "frequency_penalty");
        require_finite(params.presence_penalty, "presence_penalty");
        truncation.top_k = params.top_k;
        // A top_p of 0, 1 or 1.5 is stored as 1.0.
        truncation.top_p = params.top_p > 0.0f && params.top_p < 1.0f ? params.top_p : 1.0f;
        truncation.min_p = params.min_p;
        truncation.temperature = params.temperature;
        // A repetition penalty of zero or less becomes the neutral 1, because penalise divides
        // positive logits by it.
        penalties.repetition = params.repetition_penalty > 0.0f ? params.repetition_penalty : 1.0f;
        penalties.frequency = params.frequency_penalty;
        penalties.presence = params.presence_penalty;
        // Sorted so that is_eog can use binary_search.
        std::sort(eog.begin(), eog.end());
        // A grammar also needs the tokenizer, since the bytes of each candidate token are read
        // through it. Parse errors are rethrown as invalid_argument, the same type as the other
        // rejected settings.
        if (!params.grammar.empty()) {
            if (!tokenizer) throw std::invalid_argument("a grammar needs a tokenizer");
            try {
                matcher = std::make_unique<GrammarMatcher>(parse_gbnf(params.grammar));
            } catch (const GrammarError& e) {
                throw std::invalid_argument(std::string("invalid grammar: ") + e.what());
            }
            texts = std::make_unique<TokenTexts>(tokenizer);
        }
        // Puts the generator, cursor and counters into their start state before the first call.
        reset();
    }

    // Re-seeding with the stored seed means that a reset followed by the same logits repeats the
    // same draws. The window is emptied and the cursor goes back to the grammar's start state.
    // Timing counters are zeroed as well.
    void reset() {
        rng.seed(seed);
        window.clear();
        if (matcher) {
            cursor = GrammarCursor{};
            cursor.state = matcher->start();
        }
        time_us = 0;
        sampled = 0;
    }

    bool is_eog(int32_t id) const { return std::binary_search(eog.begin(), eog.end(), id); }

    // An end-of-generation token is allowed only when no UTF-8 character is half read and the
    // grammar state may stop. Any other token is tried on a copy of the cursor, so the live cursor
    // never moves here. An id without usable bytes is refused.
    bool grammar_allows(int32_t id) {
        if (is_eog(id)) return !cursor.partial.pending() && matcher->can_stop(cursor.state);
        const std::string* bytes = texts->get(id);
        if (!bytes) return false;
        GrammarCursor trial = cursor;
        return advance(*matcher, trial, *bytes);
    }

    // check_full_vocab tests every id against the grammar before selection. Otherwise the full
    // pool goes to select_token together with the grammar predicate.
    int sample(const std::vector<float>& logits, bool check_full_vocab) {
        const auto t0 = std::chrono::steady_clock::now();
        if (logits.empty()) throw std::invalid_argument("sample: empty logits");
        work.assign(logits.begin(), logits.end());
        // NaN logits become -inf, so they compare below every real logit.
        for (float& l : work)
            if (std::isnan(l)) l = -std::numeric_limits<float>::infinity();
        // Skipped when the window is empty or all three penalties are at their neutral values.
        if (window.active(penalties)) window.apply(penalties, work);

        pool.clear();
        const AllowedFn allowed = [this](int32_t id) { return grammar_allows(id); };
        const AllowedFn* predicate = nullptr;
        if (matcher && check_full_vocab) {
            for (size_t i = 0; i < work.size(); ++i)
                if (grammar_allows(static_cast<int32_t>(i))) pool.push_back({work[i], static_cast<int32_t>(i)});
        } else {
            // Without a grammar, or when the vocabulary is not checked up front, every id becomes
            // a candidate.
            pool.resize(work.size());
            for (size_t i = 0; i < work.size(); ++i) pool[i] = {work[i], static_cast<int32_t>(i)};
            if (matcher) predicate = &allowed;
        }
        const int32_t token = select_token(pool, truncation, predicate, rng);
        // A negative id means nothing could be chosen. When the grammar could have stopped but no
        // end-of-generation ids are set, the error names that cause instead.
        if (token < 0) {
            if (matcher && !cursor.partial.pending() && matcher->can_stop(cursor.state) && eog.empty())
                throw std::runtime_error("grammar: the output is complete but no end-of-generation token is set");
            throw std::runtime_error("grammar: no token can continue the output");
        }
        accept(token);
        time_us += std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
        ++sampled;
        return token;
    }

    // The token goes into the penalty window even when it ends generation. An end-of-generation
    // token does not move the grammar cursor. Any other token is expected to have passed
    // grammar_allows, so its bytes are present and the grammar accepts them.
    void accept(int32_t token) {
        window.push(token);
        if (!matcher || is_eog(token)) return;
        const bool ok = advance(*matcher, cursor, *texts->get(token));
        if (!ok) throw std::logic_error("grammar: accepted a token the grammar refuses");
        // Once more than 2^20 (1,048,576) entries are interned, the matcher is compacted and the
        // cursor takes the state that compact returns.
        if (matcher->interned() > kCompactAbove) cursor.state = matcher->compact(cursor.state);
    }

    // settings
    uint32_t seed;
    Truncation truncation;
    Penalties penalties;
    PenaltyWindow window;
    std::vector<int32_t> eog;
    std::unique_ptr<GrammarMatcher> matcher;  // null without a grammar
    std::unique_ptr<TokenTexts> texts;

    // state
    std::mt19937 rng;
    GrammarCursor cursor;
    int64_t time_us = 0;
    int64_t sampled = 0;

    // scratch kept between calls
    std::vector<float> work;
    // Candidates as {logit, id}. Under check_full_vocab the pool holds only the ids the grammar
    // allows.
    std::vector<Candidate> pool;
};

KavriSampler::KavriSampler(const kavri_sampler_params& params, tokenizers::Tokenizer* tokenizer)
    : impl_(std::make_unique<Impl>(params, tokenizer)) {}

KavriSampler::~KavriSampler() = default;

// Prompt ids only fill the penalty window. They do not advance the grammar, which starts from its
// start state.
void KavriSampler::init(const std::vector<int>& tokens) {
    impl_->reset();
    for (int id : tokens) impl_->window.push(id);
}

int KavriSampler::sample(const std::vector<float>& logits, bool check_full_vocab) {
    return impl_->sample(logits, check_full_vocab);
}

// Does not touch the window, generator, grammar or timing. The strict > keeps the lowest index on
// ties, so {1, NaN, 3, 3} gives 2. Empty input, or input that is all NaN, throws.
int KavriSampler::sample_greedy(const std::vector<float>& logits) {
    int best = -1;
    for (size_t i = 0; i < logits.size(); ++i) {
        if (std::isnan(logits[i])) continue;
        if (best < 0 || logits[i] > logits[static_cast<size_t>(best)]) best = static_cast<int>(i);
    }
    if (best < 0) throw std::invalid_argument("sample_greedy: no logit to choose from");
    return best;
}

void KavriSampler::reset() { impl_->reset(); }

// For example, 500 tokens in 1234 us print as "1.23 ms (0.002 ms per token)". The per-token part
// is left out when nothing was sampled, which avoids a division by zero.
void KavriSampler::print_perf() const {
    const double ms = static_cast<double>(impl_->time_us) / 1000.0;
    std::ostringstream line;
    line << "KavriSampler: " << impl_->sampled << " tokens sampled in " << std::fixed << std::setprecision(2) << ms
         << " ms";
    if (impl_->sampled > 0)
        line << " (" << std::setprecision(3) << ms / static_cast<double>(impl_->sampled) << " ms per token)";
    std::cout << line.str() << std::endl;
}
