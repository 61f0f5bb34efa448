/*
 * Keeps the last capacity_ ids in a deque with a count per id. Counts that drop to zero are
 * erased, so an empty counts_ means an empty window.
 */
#include "penalty-window.h"

namespace kavri_sampling {

void PenaltyWindow::push(int32_t id) {
    if (capacity_ == 0) return;
    recent_.push_back(id);
    ++counts_[id];
    if (recent_.size() > capacity_) {
        const int32_t old = recent_.front();
        recent_.pop_front();
        if (--counts_[old] == 0) counts_.erase(old);
    }
}

void PenaltyWindow::clear() {
    recent_.clear();
    counts_.clear();
}

bool PenaltyWindow::active(const Penalties& p) const {
    return !counts_.empty() && (p.repetition != 1.0f || p.frequency != 0.0f || p.presence != 0.0f);
}

float PenaltyWindow::penalise(float logit, int32_t count, const Penalties& p) {
    // For a logit of 2 with repetition 2, count 3, frequency 0.1 and presence 0.5, the result is 1
    // - 0.3 - 0.5 = 0.2.
    float l = logit > 0.0f ? logit / p.repetition : logit * p.repetition;
    return l - static_cast<float>(count) * p.frequency - p.presence;
}

}  // namespace kavri_sampling
