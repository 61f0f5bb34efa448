// The recent tokens that repetition, frequency and presence penalties look at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

namespace kavri_sampling {

struct Penalties {
    float repetition = 1.0f;  // positive logits divided by it, negative ones multiplied
    float frequency = 0.0f;   // subtracted once per occurrence
    float presence = 0.0f;    // subtracted once for any occurrence
};

class PenaltyWindow {
   public:
    explicit PenaltyWindow(size_t capacity) : capacity_(capacity) {}

    void push(int32_t id);
    void clear();
    bool active(const Penalties& p) const;
    // Occurrences per token id in the window.
    const std::unordered_map<int32_t, int32_t>& counts() const { return counts_; }
    // The logit of a token that occurs count times in the window.
    static float penalise(float logit, int32_t count, const Penalties& p);

   private:
    size_t capacity_;
    std::deque<int32_t> recent_;
    std::unordered_map<int32_t, int32_t> counts_;
};

}  // namespace kavri_sampling
