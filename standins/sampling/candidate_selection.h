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
    int32_t top_k = 0;        // <= 0: off
    float top_p = 1.0f;       // >= 1: off
    float min_p = 0.0f;       // <= 0: off
    float temperature = 1.0f; // <= 0: greedy
};

// Whether the grammar lets a token through; null means every token.
using AllowedFn = std::function<bool(int32_t id)>;

// Chooses a token from pool (reordered in place): the allowed candidates, then top-k,
// top-p and min-p on their probabilities at temperature 1, then the temperature, then
// one draw from rng. Candidates are ranked by logit, lower id first among equals.
// With a predicate, only the candidates that can decide the outcome are asked: the
// result is the same as if the pool held only allowed candidates. Returns -1 when no
// candidate is allowed.
int32_t select_token(std::vector<Candidate>& pool, const Truncation& settings, const AllowedFn* allowed,
                     std::mt19937& rng);

// A uniform double in [0, 1) from two 32-bit draws, the same on every platform.
double uniform01(std::mt19937& rng);

}  // namespace kavri_sampling
