#include "candidate-selection.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "logit-math.h"

namespace kavri_sampling {

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

struct RankOrder {
    bool operator()(const Candidate& a, const Candidate& b) const {
        return a.logit > b.logit || (a.logit == b.logit && a.id < b.id);
    }
};

// Moves the entries of pool[lo, end) whose logit beats a threshold to the front of
// that range and returns where they stop; the threshold is read off a sample so that
// about `want` entries beat it. Returns lo when the range is too small to bother.
size_t split_by_sample(std::vector<Candidate>& pool, size_t lo, size_t want) {
    constexpr size_t kSamples = 1024;
    const size_t rest = pool.size() - lo;
    if (rest < 16 * kSamples || want >= rest / 4) return lo;
    const size_t stride = rest / kSamples;
    std::vector<float> sample(kSamples);
    for (size_t i = 0; i < kSamples; ++i) sample[i] = pool[lo + i * stride].logit;
    const size_t rank = std::min(kSamples - 1, want * kSamples / rest + 1);
    std::nth_element(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(rank), sample.end(),
                     [](float a, float b) { return a > b; });
    const float threshold = sample[rank];
    const auto front = std::partition(pool.begin() + static_cast<std::ptrdiff_t>(lo), pool.end(),
                                      [threshold](const Candidate& c) { return c.logit > threshold; });
    return static_cast<size_t>(front - pool.begin());
}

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
        const size_t front = split_by_sample(pool_, ready_, 4 * n);
        front_ = front == ready_ ? pool_.size() : front;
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
    if (!allowed) {
        // In id order the first entry of the top logit has the lowest id.
        const float top = max_logit(pool.data(), pool.size());
        for (const Candidate& c : pool)
            if (c.logit == top) return c.id;
        return pool.front().id;
    }
    RankedCursor cursor(pool, 64);
    Candidate c;
    while (cursor.next(c)) {
        const int answer = (*allowed)(c.id);
        if (answer < 0) return kGaveUp;
        if (answer > 0) return c.id;
    }
    return kNoCandidate;
}

// Puts candidates in id order: a sort for few, a pass over the id range for many.
void order_by_id(std::vector<Candidate>& kept) {
    if (kept.size() <= 4096) {
        std::sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) { return a.id < b.id; });
        return;
    }
    int32_t top_id = 0;
    for (const Candidate& c : kept) top_id = std::max(top_id, c.id);
    std::vector<float> by_id(static_cast<size_t>(top_id) + 1);
    std::vector<uint8_t> present(by_id.size(), 0);
    for (const Candidate& c : kept) {
        by_id[static_cast<size_t>(c.id)] = c.logit;
        present[static_cast<size_t>(c.id)] = 1;
    }
    size_t k = 0;
    for (size_t id = 0; id < by_id.size(); ++id)
        if (present[id]) kept[k++] = {by_id[id], static_cast<int32_t>(id)};
}

// Number of best-ranked entries whose mass first reaches target; they end up at the
// front of pool, in no particular order. The best few hundred are split off first
// (the usual, peaked case ends there); on a flat distribution, where the nucleus is
// most of the vocabulary, the range is halved by selection instead of sorted.
size_t nucleus_count(std::vector<Candidate>& pool, float top, double target) {
    size_t lo = 0, hi = pool.size();
    double above = 0.0;  // mass of pool[0, lo)
    for (size_t want = 256;; want *= 4) {
        const size_t front = split_by_sample(pool, lo, want);
        if (front == lo) break;
        const double mass = sum_exp(pool.data() + lo, front - lo, top, 1.0f);
        if (above + mass >= target) {
            hi = front;
            break;
        }
        above += mass;
        lo = front;
    }
    const auto at = [&](size_t i) { return pool.begin() + static_cast<std::ptrdiff_t>(i); };
    while (hi - lo > 2048) {
        const size_t mid = lo + (hi - lo) / 2;
        std::nth_element(at(lo), at(mid), at(hi), RankOrder());
        const double mass = sum_exp(pool.data() + lo, mid - lo, top, 1.0f);
        if (above + mass >= target) {
            hi = mid;
        } else {
            above += mass;
            lo = mid;
        }
    }
    std::sort(at(lo), at(hi), RankOrder());
    double sum = above;
    for (size_t i = lo; i < hi; ++i) {
        sum += exp_nonpositive(pool[i].logit - top);
        if (sum >= target) return i + 1;
    }
    return hi;
}

// Top-p then min-p over a pool that holds only allowed candidates.
int32_t nucleus_of_all(std::vector<Candidate>& pool, const Truncation& s, std::mt19937& rng) {
    const float top = max_logit(pool.data(), pool.size());
    if (!std::isfinite(top)) return first_allowed(pool, nullptr);
    size_t n = pool.size();
    if (s.top_p < 1.0f) n = nucleus_count(pool, top, s.top_p * sum_exp(pool.data(), pool.size(), top, 1.0f));
    // The best-ranked candidate is in the nucleus and survives min-p whatever its value.
    int32_t best = kNoCandidate;
    for (size_t i = 0; i < n; ++i)
        if (pool[i].logit == top && (best < 0 || pool[i].id < best)) best = pool[i].id;
    std::vector<Candidate> kept;
    const double cut = s.min_p > 0.0f ? top + std::log(static_cast<double>(s.min_p)) : -HUGE_VAL;
    for (size_t i = 0; i < n; ++i)
        if (pool[i].logit >= cut || pool[i].id == best) kept.push_back(pool[i]);
    order_by_id(kept);
    return draw(kept, s.temperature, rng);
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

    // Top-p and min-p over every allowed token: the kept set is drawn from in id order.
    if (!allowed) return nucleus_of_all(pool, s, rng);
    // With a predicate the normaliser lies between the allowed mass seen and the total
    // less the refused mass seen; the walk goes on until both bounds give the same cut.
    const float top = max_logit(pool.data(), pool.size());
    if (!std::isfinite(top)) return kGaveUp;  // no weights to bound with
    const double total = use_p ? sum_exp(pool.data(), pool.size(), top, 1.0f) : 0.0;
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
        const int answer = (*allowed)(c.id);
        if (answer < 0) return kGaveUp;
        if (answer > 0) {
            // Allowed weights far below the top of the whole pool lose their precision:
            // the caller decides over the allowed candidates alone instead.
            if (kept.empty() && w < 1e-20) return kGaveUp;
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
        const double lower = allowed_mass;
        const double upper = std::max(lower, total - refused_mass);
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
    order_by_id(kept);
    return draw(kept, s.temperature, rng);
}

}  // namespace kavri_sampling
