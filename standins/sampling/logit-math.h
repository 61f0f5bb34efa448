// Whole-vocabulary loops written so that the compiler vectorizes them: a vocabulary
// of 150k entries is scanned several times per token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "candidate-selection.h"

namespace kavri_sampling {

// exp(x) for x <= 0 to within 1e-7 relative, exactly 0 below -87 (and for -inf).
inline float exp_nonpositive(float x) {
    const float xc = x < -87.0f ? -87.0f : x;
    const auto n = static_cast<int32_t>(xc * 1.44269504088896341f - 0.5f);
    const auto f = static_cast<float>(n);
    const float r = xc - f * 0.693359375f - f * -2.12194440e-4f;  // x - n ln 2 in two parts
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    const int32_t bits = (n + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, sizeof scale);
    const float y = p * scale;
    return x < -87.0f ? 0.0f : y;
}

// Largest logit, -inf for none (NaN never counts).
float max_logit(const Candidate* c, size_t n);
float max_value(const float* x, size_t n);

// Sum of exp((logit - top) / temperature); every logit <= top. Each term is the float
// that exp_nonpositive gives, added in double.
double sum_exp(const Candidate* c, size_t n, float top, float temperature);

// Index i drawn with probability exp((c[i].logit - top) / temperature) / sum, from
// u in [0, 1). Entries of weight 0 are never drawn. Returns n when the sum is 0.
size_t draw_index(const Candidate* c, size_t n, float top, float temperature, double u);

}  // namespace kavri_sampling
