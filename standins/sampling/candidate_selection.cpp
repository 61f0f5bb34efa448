#include "candidate_selection.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "logit_math.h"

namespace kavri_sampling {

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

struct RankOrder {
    bool operator()(const Candidate& a, const Candidate& b) const {
        return a.logit > b.logit || (a.logit == b.logit && a.id < b.id);
    }
};

// Hands out the pool best first. Only a front part is selected and sorted; it grows
// fourfold whenever the caller asks past it. Before a selection, a threshold read off
// a sample of the unserved entries moves about four chunks' worth of the best to the
// start in one pass, so that the selection works on a few hundred entries instead of
// the whole vocabulary.
class RankedCursor {
   public:
    RankedCursor(std::vector<Candidate>& pool, size_t first_chunk) : pool_(pool), chunk_(first_chunk) {}

    bool next(Candidate& out) {
        if (next_ == ready_) {
            if (ready_ == pool_.size()) return false;
            grow();
        }
        out = pool_[next_++];
        return true;
    }

   private:
    void grow() {
        const size_t n = std::min(chunk_, pool_.size() - ready_);
        if (ready_ + n > front_) split_front(n);
        // Everything in the front outranks everything behind it.
        const size_t end = ready_ + n <= front_ ? front_ : pool_.size();
        const auto begin = pool_.begin() + static_cast<std::ptrdiff_t>(ready_);
        const auto mid = begin + static_cast<std::ptrdiff_t>(n);
        const auto stop = pool_.begin() + static_cast<std::ptrdiff_t>(end);
        if (mid != stop) std::nth_element(begin, mid, stop, RankOrder());
        std::sort(begin, mid, RankOrder());
        ready_ += n;
        chunk_ *= 4;
    }

    void split_front(size_t n) {
        constexpr size_t kSamples = 1024;
        const size_t rest = pool_.size() - ready_;
        front_ = pool_.size();
        if (rest < 16 * kSamples || 4 * n >= rest / 4) return;
        const size_t stride = rest / kSamples;
        std::vector<float> sample(kSamples);
        for (size_t i = 0; i < kSamples; ++i) sample[i] = pool_[ready_ + i * stride].logit;
        const size_t rank = std::min(kSamples - 1, 4 * n * kSamples / rest + 1);
        std::nth_element(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(rank), sample.end(),
                         [](float a, float b) { return a > b; });
        const float threshold = sample[rank];
        const auto front = std::partition(pool_.begin() + static_cast<std::ptrdiff_t>(ready_), pool_.end(),
                                          [threshold](const Candidate& c) { return c.logit > threshold; });
        front_ = static_cast<size_t>(front - pool_.begin());
    }

    std::vector<Candidate>& pool_;
    size_t chunk_;
    size_t ready_ = 0;
    size_t next_ = 0;
    size_t front_ = 0;  // pool_[ready_, front_) outranks pool_[front_, end)
};

// Number of leading entries up to and including the first prefix sum that reaches
// target; 0 when none does.
size_t count_to_reach(const std::vector<double>& prefix, double target) {
    const auto it = std::lower_bound(prefix.begin(), prefix.end(), target);
    return it == prefix.end() ? 0 : static_cast<size_t>(it - prefix.begin()) + 1;
}

// Lowest id among the candidates of the highest logit.
int32_t best_of(const std::vector<Candidate>& kept, float top) {
    int32_t best = kNoCandidate;
    for (const Candidate& c : kept)
        if (c.logit == top && (best < 0 || c.id < best)) best = c.id;
    return best;
}

int32_t draw(const std::vector<Candidate>& kept, float temperature, std::mt19937& rng) {
    const float top = max_logit(kept.data(), kept.size());
    if (!std::isfinite(top)) return best_of(kept, top);
    const size_t i = draw_index(kept.data(), kept.size(), top, temperature, uniform01(rng));
    return i < kept.size() ? kept[i].id : best_of(kept, top);
}

int32_t first_allowed(std::vector<Candidate>& pool, const AllowedFn* allowed) {
    if (!allowed) return best_of(pool, max_logit(pool.data(), pool.size()));
    RankedCursor cursor(pool, 64);
    Candidate c;
    while (cursor.next(c)) {
        const int answer = (*allowed)(c.id);
        if (answer < 0) return kGaveUp;
        if (answer > 0) return c.id;
    }
    return kNoCandidate;
}

}  // namespace

double uniform01(std::mt19937& rng) {
    const uint32_t a = rng() >> 5;
    const uint32_t b = rng() >> 6;
    return (a * 67108864.0 + b) / 9007199254740992.0;
}

int32_t select_token(std::vector<Candidate>& pool, const Truncation& s, const AllowedFn* allowed,
                     std::mt19937& rng) {
    if (pool.empty()) return kNoCandidate;
    if (s.temperature <= 0.0f) return first_allowed(pool, allowed);
    const bool use_k = s.top_k > 0;
    const bool use_p = s.top_p < 1.0f;
    const bool use_min = s.min_p > 0.0f;
    std::vector<Candidate> kept;

    if (!use_k && !use_p && !use_min) {
        if (!allowed) return draw(pool, s.temperature, rng);
        for (const Candidate& c : pool) {
            const int answer = (*allowed)(c.id);
            if (answer < 0) return kGaveUp;
            if (answer > 0) kept.push_back(c);
        }
        return kept.empty() ? kNoCandidate : draw(kept, s.temperature, rng);
    }

    if (use_k) {
        RankedCursor cursor(pool, static_cast<size_t>(s.top_k) + 16);
        Candidate c;
        while (kept.size() < static_cast<size_t>(s.top_k) && cursor.next(c)) {
            const int answer = allowed ? (*allowed)(c.id) : 1;
            if (answer < 0) return kGaveUp;
            if (answer > 0) kept.push_back(c);
        }
        if (kept.empty()) return kNoCandidate;
        const float top = kept.front().logit;
        if (!std::isfinite(top)) return kept.front().id;
        size_t n = kept.size();
        if (use_p) {
            std::vector<double> prefix;
            double sum = 0.0;
            for (const Candidate& k : kept) prefix.push_back(sum += exp_nonpositive(k.logit - top));
            n = std::max<size_t>(1, count_to_reach(prefix, s.top_p * sum));
        }
        if (use_min) {
            const double cut = top + std::log(static_cast<double>(s.min_p));
            size_t m = 1;
            while (m < n && kept[m].logit >= cut) ++m;
            n = std::min(n, m);
        }
        kept.resize(n);
        return draw(kept, s.temperature, rng);
    }

    // Top-p and min-p over every allowed token. Without a predicate the normaliser is
    // known; with one it lies between the allowed mass seen and the total less the
    // refused mass seen, and the walk goes on until both bounds give the same cut.
    const float top = max_logit(pool.data(), pool.size());
    if (!std::isfinite(top)) return first_allowed(pool, allowed);
    const double total = use_p ? sum_exp(pool.data(), pool.size(), top, 1.0f) : 0.0;
    const bool exact = allowed == nullptr;
    const double p = s.top_p;

    RankedCursor cursor(pool, 64);
    std::vector<double> prefix;
    double allowed_mass = 0.0, refused_mass = 0.0, cut = 0.0;
    size_t min_p_end = kNone, n = kNone;
    Candidate c;
    while (cursor.next(c)) {
        if (use_min && !kept.empty() && min_p_end == kNone && c.logit < cut) {
            min_p_end = kept.size();
            if (!use_p) break;
        }
        const double w = exp_nonpositive(c.logit - top);
        const int answer = allowed ? (*allowed)(c.id) : 1;
        if (answer < 0) return kGaveUp;
        if (answer > 0) {
            // Allowed weights far below the top of the whole pool lose their precision:
            // the caller decides over the allowed candidates alone instead.
            if (kept.empty() && !exact && w < 1e-20) return kGaveUp;
            if (min_p_end == kNone) {
                if (kept.empty()) cut = c.logit + std::log(static_cast<double>(s.min_p));
                kept.push_back(c);
                prefix.push_back(allowed_mass + w);
            }
            allowed_mass += w;
        } else {
            refused_mass += w;
        }
        if (!use_p || kept.empty()) continue;
        const double lower = exact ? total : allowed_mass;
        const double upper = exact ? total : std::max(lower, total - refused_mass);
        if (min_p_end == kNone && prefix.back() < p * upper) continue;
        const size_t j_low = count_to_reach(prefix, p * lower);
        if (min_p_end != kNone && (j_low == 0 || j_low >= min_p_end)) {
            n = min_p_end;
            break;
        }
        const size_t j_up = count_to_reach(prefix, p * upper);
        if (j_up != 0 && j_up == j_low) {
            n = j_up;
            break;
        }
    }
    if (kept.empty()) return kNoCandidate;
    if (n == kNone) {
        // Every candidate was seen (or min-p alone decided): the allowed mass is exact.
        n = kept.size();
        if (use_p) {
            const size_t j = count_to_reach(prefix, p * allowed_mass);
            if (j != 0) n = std::min(n, j);
        }
    }
    kept.resize(std::max<size_t>(1, std::min(n, kept.size())));
    return draw(kept, s.temperature, rng);
}

}  // namespace kavri_sampling
