#include "candidate_selection.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kavri_sampling {

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

bool ranks_before(const Candidate& a, const Candidate& b) {
    return a.logit > b.logit || (a.logit == b.logit && a.id < b.id);
}

// Hands out the pool best first. Only a front part is selected and sorted, and it
// grows fourfold whenever the caller asks past it.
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
        const auto begin = pool_.begin() + static_cast<std::ptrdiff_t>(ready_);
        const auto mid = begin + static_cast<std::ptrdiff_t>(n);
        if (mid != pool_.end()) std::nth_element(begin, mid, pool_.end(), ranks_before);
        std::sort(begin, mid, ranks_before);
        ready_ += n;
        chunk_ *= 4;
    }

    std::vector<Candidate>& pool_;
    size_t chunk_;
    size_t ready_ = 0;
    size_t next_ = 0;
};

// Number of leading entries up to and including the first prefix sum that reaches
// target; 0 when none does.
size_t count_to_reach(const std::vector<double>& prefix, double target) {
    const auto it = std::lower_bound(prefix.begin(), prefix.end(), target);
    return it == prefix.end() ? 0 : static_cast<size_t>(it - prefix.begin()) + 1;
}

int32_t draw(const std::vector<Candidate>& kept, float temperature, std::mt19937& rng) {
    size_t best = 0;
    for (size_t i = 1; i < kept.size(); ++i)
        if (ranks_before(kept[i], kept[best])) best = i;
    const double top = kept[best].logit;
    if (!std::isfinite(top)) return kept[best].id;
    std::vector<double> weights(kept.size());
    double total = 0.0;
    for (size_t i = 0; i < kept.size(); ++i) {
        weights[i] = std::exp((kept[i].logit - top) / temperature);
        total += weights[i];
    }
    const double target = uniform01(rng) * total;
    double sum = 0.0;
    size_t last = best;
    for (size_t i = 0; i < kept.size(); ++i) {
        if (weights[i] <= 0.0) continue;
        sum += weights[i];
        last = i;
        if (target < sum) return kept[i].id;
    }
    return kept[last].id;
}

int32_t first_allowed(std::vector<Candidate>& pool, const AllowedFn* allowed) {
    if (!allowed) {
        size_t best = 0;
        for (size_t i = 1; i < pool.size(); ++i)
            if (ranks_before(pool[i], pool[best])) best = i;
        return pool[best].id;
    }
    RankedCursor cursor(pool, 64);
    Candidate c;
    while (cursor.next(c))
        if ((*allowed)(c.id)) return c.id;
    return -1;
}

}  // namespace

double uniform01(std::mt19937& rng) {
    const uint32_t a = rng() >> 5;
    const uint32_t b = rng() >> 6;
    return (a * 67108864.0 + b) / 9007199254740992.0;
}

int32_t select_token(std::vector<Candidate>& pool, const Truncation& s, const AllowedFn* allowed,
                     std::mt19937& rng) {
    if (pool.empty()) return -1;
    if (s.temperature <= 0.0f) return first_allowed(pool, allowed);
    const auto ok = [&](int32_t id) { return !allowed || (*allowed)(id); };
    const bool use_k = s.top_k > 0;
    const bool use_p = s.top_p < 1.0f;
    const bool use_min = s.min_p > 0.0f;
    std::vector<Candidate> kept;

    if (!use_k && !use_p && !use_min) {
        for (const Candidate& c : pool)
            if (ok(c.id)) kept.push_back(c);
        return kept.empty() ? -1 : draw(kept, s.temperature, rng);
    }

    if (use_k) {
        RankedCursor cursor(pool, static_cast<size_t>(s.top_k) + 16);
        Candidate c;
        while (kept.size() < static_cast<size_t>(s.top_k) && cursor.next(c))
            if (ok(c.id)) kept.push_back(c);
        if (kept.empty()) return -1;
        const double top = kept.front().logit;
        if (!std::isfinite(top)) return kept.front().id;
        size_t n = kept.size();
        if (use_p) {
            std::vector<double> prefix;
            double sum = 0.0;
            for (const Candidate& k : kept) prefix.push_back(sum += std::exp(k.logit - top));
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
    float top = -std::numeric_limits<float>::infinity();
    for (const Candidate& c : pool) top = std::max(top, c.logit);
    if (!std::isfinite(top)) return first_allowed(pool, allowed);
    double total = 0.0;
    if (use_p)
        for (const Candidate& c : pool) total += std::exp(static_cast<double>(c.logit) - top);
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
        const double w = std::exp(static_cast<double>(c.logit) - top);
        if (ok(c.id)) {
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
    if (kept.empty()) return -1;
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
