#include "token-trie.h"

#include <algorithm>
#include <array>
#include <string>

namespace kavri_sampling {

TokenTrie::TokenTrie(TokenTexts& texts, size_t n_ids) : n_ids_(n_ids) {
    // The usable tokens' bytes side by side, so that the sort below reads one buffer.
    struct Key {
        uint32_t offset;
        uint32_t size;
        int32_t id;
    };
    std::string bytes;
    std::vector<Key> keys;
    for (size_t i = 0; i < n_ids; ++i) {
        const std::string* t = texts.get(static_cast<int32_t>(i));
        if (!t || t->size() > UINT16_MAX) continue;
        keys.push_back({static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(t->size()), static_cast<int32_t>(i)});
        bytes += *t;
    }

    // Most-significant-byte radix sort that emits the nodes depth first as it goes:
    // a range of keys sharing `depth` bytes is one node.
    struct Range {
        size_t lo, hi;
        uint16_t depth;
        uint8_t byte;
    };
    std::vector<Range> todo{{0, keys.size(), 0, 0}};
    std::vector<Key> scratch;
    while (!todo.empty()) {
        const Range r = todo.back();
        todo.pop_back();
        const auto begin = keys.begin() + static_cast<std::ptrdiff_t>(r.lo);
        const auto end = keys.begin() + static_cast<std::ptrdiff_t>(r.hi);
        const auto rest = std::partition(begin, end, [&](const Key& k) { return k.size == r.depth; });
        Node node;
        node.byte = r.byte;
        node.depth = r.depth;
        node.first_token = static_cast<uint32_t>(tokens_.size());
        node.token_count = static_cast<uint16_t>(std::min<std::ptrdiff_t>(rest - begin, UINT16_MAX));
        for (auto it = begin; it != begin + node.token_count; ++it) tokens_.push_back(it->id);
        nodes_.push_back(node);
        max_depth_ = std::max<size_t>(max_depth_, r.depth);
        if (rest == end) continue;
        const auto byte_at = [&](const Key& k) { return static_cast<uint8_t>(bytes[k.offset + r.depth]); };
        if (end - rest > 64) {
            std::array<size_t, 257> start{};
            for (auto it = rest; it != end; ++it) ++start[byte_at(*it) + 1u];
            for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
            scratch.resize(static_cast<size_t>(end - rest));
            for (auto it = rest; it != end; ++it) scratch[start[byte_at(*it)]++] = *it;
            std::copy(scratch.begin(), scratch.end(), rest);
        } else {
            std::sort(rest, end, [&](const Key& a, const Key& b) { return byte_at(a) < byte_at(b); });
        }
        // Children go on the stack last byte first, so the smallest is taken next.
        for (auto stop = end; stop != rest;) {
            const uint8_t byte = byte_at(*(stop - 1));
            auto run = stop;
            while (run != rest && byte_at(*(run - 1)) == byte) --run;
            todo.push_back({static_cast<size_t>(run - keys.begin()), static_cast<size_t>(stop - keys.begin()),
                            static_cast<uint16_t>(r.depth + 1), byte});
            stop = run;
        }
    }

    // A subtree ends at the next node that is no deeper.
    std::vector<uint32_t> open;
    for (uint32_t i = 0; i < nodes_.size(); ++i) {
        while (!open.empty() && nodes_[open.back()].depth >= nodes_[i].depth) {
            nodes_[open.back()].end = i;
            open.pop_back();
        }
        open.push_back(i);
    }
    for (uint32_t i : open) nodes_[i].end = static_cast<uint32_t>(nodes_.size());
}

void TokenTrie::mark_allowed(GrammarMatcher& matcher, const GrammarCursor& cursor, std::vector<uint8_t>& mask) const {
    // at[d]: the cursor after the first d bytes of the current path.
    std::vector<GrammarCursor> at(max_depth_ + 1);
    at[0] = cursor;
    size_t i = 1;
    while (i < nodes_.size()) {
        const Node& node = nodes_[i];
        GrammarCursor next = at[node.depth - 1u];
        uint32_t cp = 0;
        const auto step = next.partial.push(node.byte, cp);
        bool alive;
        if (step == Utf8Decoder::Step::Invalid) {
            alive = false;
        } else if (step == Utf8Decoder::Step::Complete) {
            next.state = matcher.step(next.state, cp);
            alive = next.state != GrammarMatcher::kDead;
        } else {
            // Every longer token completes this character inside the same range.
            uint32_t first = 0, last = 0;
            next.partial.completion_range(first, last);
            alive = matcher.accepts_any(next.state, first, last);
        }
        if (!alive) {
            i = node.end;
            continue;
        }
        at[node.depth] = next;
        for (uint32_t t = 0; t < node.token_count; ++t) {
            const auto id = static_cast<size_t>(tokens_[node.first_token + t]);
            if (id < mask.size()) mask[id] = 1;
        }
        ++i;
    }
}

}  // namespace kavri_sampling
