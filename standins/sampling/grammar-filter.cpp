/*
 * Answers, for each sampling step, which token ids the grammar lets follow the current cursor. It
 * does this either by trying single tokens against a copy of the cursor or by marking the whole
 * vocabulary through a token trie built on first need. begin_step clears the per-step budget and
 * picks up a cached mask when the cursor's state was masked before; allows, mask and accept then
 * share cursor_, mask_ and the cache. accept must follow each chosen token so the cursor stays in
 * step with the output; once the matcher has interned too much, accept compacts it and drops every
 * cached mask.
 */
#include "grammar-filter.h"

#include <algorithm>
#include <stdexcept>

namespace kavri_sampling {

namespace {
// Single checks per step before the whole vocabulary is marked through the trie.
constexpr size_t kChecksBeforeMask = 128;
// Interned grammar entries kept before the matcher is compacted to the live state.
constexpr size_t kCompactAbove = size_t{1} << 20;
// Number of whole-vocabulary masks kept; when all slots are taken, the least recently used slot is
// refilled.
constexpr size_t kCachedMasks = 16;
}  // namespace

GrammarFilter::GrammarFilter(Grammar grammar, tokenizers::Tokenizer* tokenizer, std::vector<int32_t> eog)
    : matcher_(std::move(grammar)), texts_(tokenizer), eog_(std::move(eog)) {
    // push_back must never reallocate, because mask_ points into a cache entry; the cache never
    // grows past kCachedMasks, so the reservation holds.
    cache_.reserve(kCachedMasks);  // masks are handed out by address
    restart();
}

void GrammarFilter::restart() {
    // Replacing the whole cursor also drops any unfinished UTF-8 bytes left by the last token.
    cursor_ = GrammarCursor{};
    cursor_.state = matcher_.start();
    mask_ = nullptr;
}

void GrammarFilter::begin_step(size_t n_ids) {
    n_ids_ = n_ids;
    checks_ = 0;
    ++steps_;
    // A cached mask counts only if its length equals this step's id count.
    mask_ = cached_mask();
}

const std::vector<uint8_t>* GrammarFilter::cached_mask() {
    // With bytes of a character still pending, the state alone does not decide which tokens fit,
    // so no cached mask applies.
    if (cursor_.partial.pending()) return nullptr;
    for (CachedMask& c : cache_) {
        if (c.state == cursor_.state && c.mask.size() == n_ids_) {
            c.last_use = steps_;
            return &c.mask;
        }
    }
    return nullptr;
}

// binary_search needs eog_ sorted; the sampler sorts the ids before building the filter.
bool GrammarFilter::is_eog(int32_t id) const { return std::binary_search(eog_.begin(), eog_.end(), id); }

bool GrammarFilter::complete() const { return !cursor_.partial.pending() && matcher_.can_stop(cursor_.state); }

bool GrammarFilter::check_one(int32_t id) {
    if (is_eog(id)) return complete();
    const std::string* bytes = texts_.get(id);
    if (!bytes) return false;
    // The trial copy takes the token, so a refused token leaves the real cursor untouched.
    GrammarCursor trial = cursor_;
    return advance(matcher_, trial, *bytes);
}

bool GrammarFilter::mask_known() const { return mask_ != nullptr; }

int GrammarFilter::allows(int32_t id) {
    // Negative ids and ids past the step's count are refused.
    if (id < 0 || static_cast<size_t>(id) >= n_ids_) return 0;
    if (mask_) return (*mask_)[static_cast<size_t>(id)];
    // checks_ keeps counting after the budget: with kChecksBeforeMask at 128, the 129th call and
    // every later one return -1 until begin_step clears it.
    if (++checks_ > kChecksBeforeMask) return -1;
    return check_one(id) ? 1 : 0;
}

const std::vector<uint8_t>& GrammarFilter::mask() {
    if (mask_) return *mask_;
    // A mask made while a character is pending goes to uncached_, since it depends on the partial
    // bytes and not just the state.
    std::vector<uint8_t>* target = &uncached_;
    if (!cursor_.partial.pending()) {
        CachedMask* slot = nullptr;
        if (cache_.size() < kCachedMasks) {
            cache_.push_back({});
            slot = &cache_.back();
        } else {
            // The slot last handed out in the earliest step is the one refilled.
            slot = &*std::min_element(cache_.begin(), cache_.end(), [](const CachedMask& a, const CachedMask& b) {
                return a.last_use < b.last_use;
            });
        }
        // Matches nothing until filled: the cursor never rests in the dead state.
        slot->state = GrammarMatcher::kDead;
        target = &slot->mask;
    }
    // The trie is rebuilt only when a step has more ids than it covers; smaller steps reuse it.
    if (!trie_ || trie_->covers() < n_ids_) trie_ = std::make_unique<TokenTrie>(texts_, n_ids_);
    // Every id starts refused; mark_allowed sets the allowed ones.
    target->assign(n_ids_, 0);
    trie_->mark_allowed(matcher_, cursor_, *target);
    // End ids follow the grammar's end, not their text.
    const bool stop = complete();
    for (int32_t id : eog_)
        if (id >= 0 && static_cast<size_t>(id) < n_ids_) (*target)[static_cast<size_t>(id)] = stop ? 1 : 0;
    // Only a cache slot gets the state stamped, which makes it findable by cached_mask from now
    // on; uncached_ never matches.
    for (CachedMask& c : cache_) {
        if (&c.mask == target) {
            c.state = cursor_.state;
            c.last_use = steps_;
        }
    }
    mask_ = target;
    return *mask_;
}

void GrammarFilter::accept(int32_t id) {
    // Cleared first, so no answer of the finished step survives into the next.
    mask_ = nullptr;
    if (is_eog(id)) return;
    const std::string* bytes = texts_.get(id);
    if (!bytes || !advance(matcher_, cursor_, *bytes))
        throw std::logic_error("grammar: accepted a token the grammar refuses");
    if (matcher_.interned() > kCompactAbove) {
        // Compaction renumbers states, so the cursor takes the new id of its own state.
        cursor_.state = matcher_.compact(cursor_.state);
        cache_.clear();  // state ids are new
    }
}

}  // namespace kavri_sampling
