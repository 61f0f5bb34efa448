// Truncation and the seeded draw over a pool of candidate tokens.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace kavri_sampling {

struct Candidate {
    float logit;
    int32_t id;
};

struct Truncation {
    int32_t top_k = 0;         // <= 0: off
    float top_p = 1.0f;        // >= 1: off
    float min_p = 0.0f;        // <= 0: off
    float temperature = 1.0f;  // <= 0: greedy
};

// Whether the grammar lets a token through: 1 yes, 0 no, -1 too many questions asked
// for this step (select_token then gives up and the caller decides for all at once).
using AllowedFn = std::function<int(int32_t id)>;

constexpr int32_t kNoCandidate = -1;
constexpr int32_t kGaveUp = -2;

// Chooses a token from pool, which comes in id order and is reordered in place: the
// allowed candidates, then top-k, top-p and min-p on their probabilities at
// temperature 1, then the temperature, then one draw from rng. Candidates are ranked
// by logit, lower id first among equals. With a predicate, only the candidates that
// can decide the outcome are asked, and the result is the one a pool of the allowed
// candidates alone would give. Returns kNoCandidate when nothing is allowed and
// kGaveUp when the predicate gave up or the walk cannot bound the allowed mass (no
// finite top, or allowed candidates too far below it); rng is used only when a token
// is returned. Top-k draws in rank order, the other truncations in id order.
int32_t select_token(std::vector<Candidate>& pool, const Truncation& settings, const AllowedFn* allowed,
                     std::mt19937& rng);

// A uniform double in [0, 1) from two 32-bit draws, the same on every platform.
double uniform01(std::mt19937& rng);

}  // namespace kavri_sampling
