/*
 * Computes the max, the softmax sum and the weighted draw over arrays of candidates in blocks of
 * 1024. Each block's logits are copied into a flat stack buffer and reduced with eight independent
 * accumulators, so that the loops can vectorize. sum_exp and draw_index compute their weights the
 * same way, with exp_nonpositive applied to (logit - top) / temperature. draw_index makes one pass
 * for block sums and a second pass over only the block that holds the target.
 */
#include "logit-math.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace kavri_sampling {

namespace {

constexpr size_t kLanes = 8;
constexpr size_t kBlock = 1024;

// exp of one block of logits into out.
void block_weights(const Candidate* c, size_t n, float top, float inv_temperature, float* out) {
    // n must not exceed kBlock. Every caller passes min(kBlock, remaining).
    float x[kBlock];
    for (size_t i = 0; i < n; ++i) x[i] = c[i].logit;
    for (size_t i = 0; i < n; ++i) out[i] = exp_nonpositive((x[i] - top) * inv_temperature);
}

// In double: the lazy top-p walk subtracts the masses it has seen from this total.
double lane_sum(const float* w, size_t n) {
    // With n = 20, the first 16 weights go through the eight lanes and the last 4 are added after
    // the lanes are combined.
    double lanes[kLanes] = {};
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (size_t k = 0; k < kLanes; ++k) lanes[k] += w[i + k];
    double sum = 0.0;
    for (size_t k = 0; k < kLanes; ++k) sum += lanes[k];
    for (; i < n; ++i) sum += w[i];
    return sum;
}

}  // namespace

// NaN never wins, because every comparison with it is false. An empty array gives -inf.
float max_value(const float* x, size_t n) {
    float lanes[kLanes];
    std::fill(lanes, lanes + kLanes, -std::numeric_limits<float>::infinity());
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (size_t k = 0; k < kLanes; ++k) lanes[k] = x[i + k] > lanes[k] ? x[i + k] : lanes[k];
    float best = -std::numeric_limits<float>::infinity();
    for (size_t k = 0; k < kLanes; ++k) best = lanes[k] > best ? lanes[k] : best;
    for (; i < n; ++i) best = x[i] > best ? x[i] : best;
    return best;
}

float max_logit(const Candidate* c, size_t n) {
    float x[kBlock];
    float best = -std::numeric_limits<float>::infinity();
    for (size_t b = 0; b < n; b += kBlock) {
        const size_t m = std::min(kBlock, n - b);
        for (size_t i = 0; i < m; ++i) x[i] = c[b + i].logit;
        const float v = max_value(x, m);
        best = v > best ? v : best;
    }
    return best;
}

double sum_exp(const Candidate* c, size_t n, float top, float temperature) {
    float w[kBlock];
    double sum = 0.0;
    for (size_t b = 0; b < n; b += kBlock) {
        const size_t m = std::min(kBlock, n - b);
        block_weights(c + b, m, top, 1.0f / temperature, w);
        sum += lane_sum(w, m);
    }
    return sum;
}

// Block sums first, then one block scanned: the running sum over the whole vocabulary
// would be one long chain of dependent additions.
size_t draw_index(const Candidate* c, size_t n, float top, float temperature, double u) {
    float w[kBlock];
    const float inv = 1.0f / temperature;
    std::vector<double> block_sums;
    block_sums.reserve(n / kBlock + 1);
    double total = 0.0;
    for (size_t b = 0; b < n; b += kBlock) {
        const size_t m = std::min(kBlock, n - b);
        block_weights(c + b, m, top, inv, w);
        block_sums.push_back(lane_sum(w, m));
        total += block_sums.back();
    }
    // The negated test also returns n when the total is NaN.
    if (!(total > 0.0)) return n;
    // The last block with positive mass catches a target that rounding leaves at or beyond every
    // block boundary.
    size_t last_block = 0;
    for (size_t k = 0; k < block_sums.size(); ++k)
        if (block_sums[k] > 0.0) last_block = k;
    // With block sums {0.5, 0, 0.3} and u = 0.75, the target is 0.6. Block 0 is skipped (before =
    // 0.5), block 1 has no mass, and block 2, the last one with mass, is scanned.
    const double target = u * total;
    double before = 0.0;
    for (size_t k = 0;; ++k) {
        if (block_sums[k] <= 0.0) continue;
        if (k != last_block && target >= before + block_sums[k]) {
            before += block_sums[k];
            continue;
        }
        const size_t b = k * kBlock;
        const size_t m = std::min(kBlock, n - b);
        block_weights(c + b, m, top, inv, w);
        double sum = before;
        size_t last_nonzero = b;
        for (size_t i = 0; i < m; ++i) {
            // Zero weights are passed over, so an entry of weight 0 is never returned.
            if (w[i] <= 0.0f) continue;
            sum += w[i];
            last_nonzero = b + i;
            if (target < sum) return b + i;
        }
        return last_nonzero;  // rounding left the target past the block's last weight
    }
}

}  // namespace kavri_sampling
