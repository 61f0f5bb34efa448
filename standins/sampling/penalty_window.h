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
    // Adjusts the logits of the tokens in the window (ids outside logits are ignored).
    void apply(const Penalties& p, std::vector<float>& logits) const;

   private:
    size_t capacity_;
    std::deque<int32_t> recent_;
    std::unordered_map<int32_t, int32_t> counts_;
};

}  // namespace kavri_sampling
