/*
 * Builds a byte trie of the usable token texts in two phases. First a breadth-first pass splits
 * the ids by their next byte, giving each node contiguous children. Then the nodes are laid out
 * depth first, each with an end index just past its subtree. mark_allowed walks that array in
 * order, keeping one grammar cursor per depth. It feeds each node's byte through the UTF-8 decoder
 * and the grammar, marks the tokens that end at live nodes, and jumps to end to drop a refused
 * subtree.
 */
#include "token_trie.h"

#include <algorithm>
#include <array>
#include <deque>
#include <string>

namespace kavri_sampling {

namespace {

// Breadth-first trie with contiguous children, built by a most-significant-byte
// radix sort of the ids; it is then laid out depth first.
struct WideNode {
    uint32_t first_child = 0;
    uint32_t child_count = 0;
    uint32_t first_token = 0;
    uint32_t token_count = 0;
    uint8_t byte = 0;
};

}  // namespace

TokenTrie::TokenTrie(TokenTexts& texts, size_t n_ids) : n_ids_(n_ids) {
    std::vector<int32_t> ids;
    // The pointers from TokenTexts::get stay valid for that object's lifetime, so they can be held
    // here.
    std::vector<const std::string*> text(n_ids, nullptr);
    for (size_t i = 0; i < n_ids; ++i) {
        text[i] = texts.get(static_cast<int32_t>(i));
        // Texts longer than 65535 bytes are left out, since Node::depth is a uint16_t.
        if (text[i] && text[i]->size() <= UINT16_MAX) ids.push_back(static_cast<int32_t>(i));
    }
    struct Item {
        uint32_t node;
        size_t lo, hi, depth;
    };
    std::vector<WideNode> wide(1);
    std::vector<int32_t> wide_tokens;
    std::deque<Item> queue;
    // The root covers every kept id at depth 0.
    queue.push_back({0, 0, ids.size(), 0});
    std::vector<int32_t> scratch;
    while (!queue.empty()) {
        const Item item = queue.front();
        queue.pop_front();
        const auto begin = ids.begin() + static_cast<std::ptrdiff_t>(item.lo);
        const auto end = ids.begin() + static_cast<std::ptrdiff_t>(item.hi);
        const auto byte_at = [&](int32_t id) {
            return static_cast<uint8_t>((*text[static_cast<size_t>(id)])[item.depth]);
        };
        // Ids whose text ends exactly at this depth move to the front. These are the tokens that
        // end at this node. std::partition may reorder the rest, which the sort below puts in
        // order again.
        const auto rest =
            std::partition(begin, end, [&](int32_t id) { return text[static_cast<size_t>(id)]->size() == item.depth; });
        wide[item.node].first_token = static_cast<uint32_t>(wide_tokens.size());
        wide[item.node].token_count = static_cast<uint32_t>(rest - begin);
        wide_tokens.insert(wide_tokens.end(), begin, rest);
        if (rest == end) continue;
        // Order the remaining ids by their next byte: counting sort for the wide
        // nodes near the root, a plain sort for the many narrow ones.
        if (end - rest > 256) {
            std::array<size_t, 257> start{};
            for (auto it = rest; it != end; ++it) ++start[byte_at(*it) + 1u];
            for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
            scratch.assign(static_cast<size_t>(end - rest), 0);
            for (auto it = rest; it != end; ++it) scratch[start[byte_at(*it)]++] = *it;
            std::copy(scratch.begin(), scratch.end(), rest);
        } else {
            std::sort(rest, end, [&](int32_t a, int32_t b) { return byte_at(a) < byte_at(b); });
        }
        // Children are appended one after another in this loop, so they occupy wide[first_child,
        // first_child + child_count).
        wide[item.node].first_child = static_cast<uint32_t>(wide.size());
        uint32_t children = 0;
        // Each run of equal next bytes becomes one child. For the texts "a", "ab" and "ac", the
        // root gets one child 'a'. At depth 1, "a" ends there, and 'b' and 'c' become its
        // children.
        for (auto run = rest; run != end;) {
            const uint8_t byte = byte_at(*run);
            auto stop = run;
            while (stop != end && byte_at(*stop) == byte) ++stop;
            WideNode child;
            child.byte = byte;
            const auto id = static_cast<uint32_t>(wide.size());
            wide.push_back(child);
            queue.push_back({id, static_cast<size_t>(run - ids.begin()), static_cast<size_t>(stop - ids.begin()),
                             item.depth + 1});
            ++children;
            run = stop;
        }
        wide[item.node].child_count = children;
    }

    // Depth-first layout.
    nodes_.reserve(wide.size());
    tokens_.reserve(wide_tokens.size());
    struct Visit {
        uint32_t wide_node;
        uint32_t placed;  // index in nodes_, once placed
        uint16_t depth;
        bool done;
    };
    // Each node is visited twice. The first visit places the node. The second, marked done,
    // records end as nodes_.size(), one past its last descendant.
    std::vector<Visit> stack{{0, 0, 0, false}};
    while (!stack.empty()) {
        Visit& v = stack.back();
        if (v.done) {
            nodes_[v.placed].end = static_cast<uint32_t>(nodes_.size());
            stack.pop_back();
            continue;
        }
        v.done = true;
        v.placed = static_cast<uint32_t>(nodes_.size());
        const WideNode w = wide[v.wide_node];
        Node node;
        node.byte = w.byte;
        node.depth = v.depth;
        node.first_token = static_cast<uint32_t>(tokens_.size());
        // Only the first 65535 tokens that end at one node are kept.
        node.token_count = static_cast<uint16_t>(std::min<uint32_t>(w.token_count, UINT16_MAX));
        tokens_.insert(tokens_.end(), wide_tokens.begin() + w.first_token,
                       wide_tokens.begin() + w.first_token + node.token_count);
        nodes_.push_back(node);
        max_depth_ = std::max<size_t>(max_depth_, v.depth);
        // The depth is copied before the pushes, because push_back can reallocate the stack and
        // leave v dangling.
        const uint16_t depth = v.depth;
        for (uint32_t c = w.child_count; c-- > 0;)  // pushed last-first: visited in byte order
            stack.push_back({w.first_child + c, 0, static_cast<uint16_t>(depth + 1), false});
    }
}

// Node 0, the empty prefix, is skipped, and its cursor is the given one. In depth-first order,
// at[depth - 1] always holds the cursor of the current node's parent. Mask entries are only ever
// set, never cleared. For example, with "a", "ab" and "b", if the grammar refuses 'a', the walk
// jumps from 'a' straight to 'b', skipping "ab".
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
        // A byte that cannot continue any UTF-8 sequence kills the node and its whole subtree.
        if (step == Utf8Decoder::Step::Invalid) {
            alive = false;
        } else if (step == Utf8Decoder::Step::Complete) {
            next.state = matcher.step(next.state, cp);
            alive = next.state != GrammarMatcher::kDead;
        } else {
            // Every longer token completes this character inside the same range.
            uint32_t first = 0, last = 0;
            // While a character is still open, the node lives if the grammar accepts any code
            // point the character could still complete to.
            next.partial.completion_range(first, last);
            alive = matcher.accepts_any(next.state, first, last);
        }
        if (!alive) {
            i = node.end;
            continue;
        }
        // Stored so that this node's children start from it.
        at[node.depth] = next;
        for (uint32_t t = 0; t < node.token_count; ++t) {
            const auto id = static_cast<size_t>(tokens_[node.first_token + t]);
            // Ids at or beyond mask.size() are ignored.
            if (id < mask.size()) mask[id] = 1;
        }
        ++i;
    }
}

}  // namespace kavri_sampling
