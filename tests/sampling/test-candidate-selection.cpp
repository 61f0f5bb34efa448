// Candidate selection against a grammar-like predicate: asking only the candidates
// that matter must choose what selection over the allowed candidates alone chooses.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "candidate-selection.h"
#include "logit-math.h"

using kavri_sampling::AllowedFn;
using kavri_sampling::Candidate;
using kavri_sampling::select_token;
using kavri_sampling::Truncation;

namespace {

std::vector<Candidate> pool_of(const std::vector<float>& logits, const std::vector<uint8_t>* keep) {
    std::vector<Candidate> pool;
    for (size_t i = 0; i < logits.size(); ++i)
        if (!keep || (*keep)[i]) pool.push_back({logits[i], static_cast<int32_t>(i)});
    return pool;
}

}  // namespace

TEST(SamplingCandidates, PredicateAgreesWithPrefilteredPool) {
    const Truncation settings[] = {
        {0, 1.0f, 0.0f, 1.0f},  {0, 0.9f, 0.0f, 1.0f}, {0, 0.3f, 0.0f, 0.7f}, {0, 1.0f, 0.05f, 1.0f},
        {0, 0.95f, 0.2f, 1.4f}, {5, 1.0f, 0.0f, 1.0f}, {50, 0.8f, 0.01f, 0.9f}, {0, 1.0f, 0.0f, 0.0f},
        {1, 1.0f, 0.0f, 2.0f},
    };
    int compared = 0, asked_less = 0, gave_up = 0;
    for (int seed = 0; seed < 300; ++seed) {
        std::mt19937 gen(static_cast<uint32_t>(seed));
        // Large pools (the cursor's sampled threshold), small ones, peaked and flat ones.
        const size_t n = seed % 3 == 0 ? 40000 : 50 + static_cast<size_t>(seed) * 7;
        std::normal_distribution<float> spread(0.0f, seed % 2 ? 0.3f : 3.0f);
        std::vector<float> logits(n);
        for (float& l : logits) l = spread(gen);
        for (int k = 0; k < 5; ++k) logits[gen() % n] += 12.0f;
        const double allowed_share = seed % 5 == 0 ? 0.01 : seed % 5 == 1 ? 0.99 : 0.5;
        std::bernoulli_distribution coin(allowed_share);
        std::vector<uint8_t> keep(n);
        for (auto& k : keep) k = coin(gen);
        if (seed % 7 == 0) keep[0] = 1;

        for (const Truncation& s : settings) {
            size_t asked = 0;
            const AllowedFn allowed = [&](int32_t id) {
                ++asked;
                return static_cast<int>(keep[static_cast<size_t>(id)]);
            };
            std::vector<Candidate> lazy_pool = pool_of(logits, nullptr);
            std::vector<Candidate> full_pool = pool_of(logits, &keep);
            std::mt19937 rng_a(static_cast<uint32_t>(seed)), rng_b(static_cast<uint32_t>(seed));
            const int32_t lazy = select_token(lazy_pool, s, &allowed, rng_a);
            const int32_t full = select_token(full_pool, s, nullptr, rng_b);
            if (lazy == kavri_sampling::kGaveUp) {
                ++gave_up;  // the sampler then selects over the allowed candidates alone
                continue;
            }
            ASSERT_EQ(lazy, full) << "seed " << seed << " top_k " << s.top_k << " top_p " << s.top_p << " min_p "
                                  << s.min_p << " temperature " << s.temperature;
            ASSERT_TRUE(lazy < 0 || keep[static_cast<size_t>(lazy)]);
            ++compared;
            asked_less += asked < n;
        }
    }
    // Most selections must have decided without asking about every candidate.
    EXPECT_GT(asked_less, compared / 2);
    EXPECT_LT(gave_up, compared / 100);
}

TEST(SamplingCandidates, GivingUpAndNothingAllowed) {
    std::vector<Candidate> pool;
    for (int i = 0; i < 10; ++i) pool.push_back({static_cast<float>(i), i});
    std::mt19937 rng(1);
    const AllowedFn never = [](int32_t) { return 0; };
    const AllowedFn give_up = [](int32_t) { return -1; };
    for (const Truncation& s : {Truncation{0, 1.0f, 0.0f, 1.0f}, Truncation{3, 1.0f, 0.0f, 1.0f},
                                Truncation{0, 0.5f, 0.0f, 1.0f}, Truncation{0, 1.0f, 0.0f, 0.0f}}) {
        std::vector<Candidate> a = pool, b = pool;
        EXPECT_EQ(select_token(a, s, &never, rng), kavri_sampling::kNoCandidate);
        EXPECT_EQ(select_token(b, s, &give_up, rng), kavri_sampling::kGaveUp);
    }
    // Allowed candidates 100 below a refused top: their weights would vanish, so the
    // walk leaves the choice to a selection over the allowed ones.
    std::vector<Candidate> far = {{100.0f, 0}, {0.0f, 1}, {-0.5f, 2}};
    const AllowedFn not_first = [](int32_t id) { return id == 0 ? 0 : 1; };
    EXPECT_EQ(select_token(far, Truncation{0, 0.9f, 0.0f, 1.0f}, &not_first, rng), kavri_sampling::kGaveUp);
}

// The vectorised exponential stays within 1e-6 of the library one, and is 0 below -87.
TEST(SamplingCandidates, FastExponential) {
    double worst = 0.0;
    for (float x = -87.0f; x <= 0.0f; x += 0.0137f) {
        const double exact = std::exp(static_cast<double>(x));
        worst = std::max(worst, std::abs(kavri_sampling::exp_nonpositive(x) - exact) / exact);
    }
    EXPECT_LT(worst, 1e-6);
    EXPECT_EQ(kavri_sampling::exp_nonpositive(-88.0f), 0.0f);
    EXPECT_EQ(kavri_sampling::exp_nonpositive(-std::numeric_limits<float>::infinity()), 0.0f);
    EXPECT_EQ(kavri_sampling::exp_nonpositive(0.0f), 1.0f);
}
