/*
 * Runs the compiled grammar as a set of parse stacks. Each stack is a chain of interned nodes
 * (element position plus the node below it), and a state is the sorted, deduplicated list of top
 * nodes; both are interned, so equal stacks and equal states share one id. step keeps the stacks
 * whose top class contains a code point and expands each one to the next character class. Results
 * are cached per state, in a 128-entry table for ASCII and per span above it, where spans split
 * code points at every class boundary. advance feeds token bytes through a UTF-8 decoder, and
 * compact rebuilds the tables around one live state.
 */
#include "grammar-matcher.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace kavri_sampling {

namespace {
// Same value as kUnknownStep, so the inline step() and step_slow read the same mark for an
// unfilled entry.
constexpr GrammarMatcher::StateId kUnknown = UINT32_MAX;  // the header's kUnknownStep
}

// Mixes in each value by xor then multiply, so the order of the values changes the hash.
size_t GrammarMatcher::VectorHash::operator()(const std::vector<uint32_t>& v) const {
    uint64_t h = 1469598103934665603ull;
    for (uint32_t x : v) h = (h ^ x) * 1099511628211ull;
    return static_cast<size_t>(h);
}

GrammarMatcher::GrammarMatcher(Grammar grammar) : grammar_(std::move(grammar)) {
    // 128 is always a span start, so every code point from 128 up falls in some span. The other
    // starts are where a class range begins, or one past where it ends. Example: a range [0x400,
    // 0x4FF] adds 0x400 and 0x500, giving starts 128, 0x400 and 0x500, so 0x410 and 0x4AB share
    // span 1.
    upper_starts_.push_back(128);
    for (const CharClass& cls : grammar_.classes) {
        for (const auto& r : cls.ranges) {
            if (r.first > 128) upper_starts_.push_back(r.first);
            if (r.second >= 128 && r.second < 0x10FFFF) upper_starts_.push_back(r.second + 1);
        }
    }
    std::sort(upper_starts_.begin(), upper_starts_.end());
    upper_starts_.erase(std::unique(upper_starts_.begin(), upper_starts_.end()), upper_starts_.end());
    reset_tables();
}

// Index of the last start not above cp; callers pass only cp of 128 or more, so the result never
// drops below zero.
size_t GrammarMatcher::upper_span(uint32_t cp) const {
    return static_cast<size_t>(std::upper_bound(upper_starts_.begin(), upper_starts_.end(), cp) -
                               upper_starts_.begin()) - 1;
}

// Built on first use for a state. Each span is tested by its first code point only, which is
// enough because no class changes membership inside a span.
GrammarMatcher::UpperSpans& GrammarMatcher::upper(StateId state) {
    auto& spans = upper_steps_[state];
    if (!spans) {
        spans = std::make_unique<UpperSpans>();
        spans->next.assign(upper_starts_.size(), kUnknown);
        spans->accepts.assign(upper_starts_.size(), 0);
        for (size_t k = 0; k < upper_starts_.size(); ++k) {
            // Stack 0 is the empty stack and has no class to match.
            for (uint32_t top : states_[state]) {
                if (top != 0 && grammar_.classes[grammar_.elements[nodes_[top].pos].arg].contains(upper_starts_[k])) {
                    spans->accepts[k] = 1;
                    break;
                }
            }
        }
    }
    return *spans;
}

void GrammarMatcher::reset_tables() {
    // Node 0 and state 0 are reserved: node 0 stands for the empty stack and state 0 (kDead) for
    // the empty set of stacks, so interning an empty set always yields kDead.
    nodes_.assign(1, Node{0, 0});
    node_ids_.clear();
    states_.assign(1, {});
    state_ids_.clear();
    state_ids_.emplace(std::vector<uint32_t>{}, kDead);
    ascii_steps_.clear();
    // Both caches keep one slot per state, indexed like states_, starting with the slot for kDead.
    ascii_steps_.resize(1);
    upper_steps_.clear();
    upper_steps_.resize(1);
    // The start state's id is lost with the tables, so start() recomputes it on its next call.
    started_ = false;
}

uint32_t GrammarMatcher::intern_node(uint32_t pos, uint32_t parent) {
    // pos in the high half and parent in the low half give each (pos, parent) pair its own key.
    const uint64_t key = (uint64_t{pos} << 32) | parent;
    const auto it = node_ids_.find(key);
    if (it != node_ids_.end()) return it->second;
    const auto id = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back(Node{pos, parent});
    node_ids_.emplace(key, id);
    return id;
}

GrammarMatcher::StateId GrammarMatcher::intern_state(std::vector<uint32_t>& stacks) {
    // Sorting and removing duplicates make the list canonical, so the same set reached in any
    // order gets the same id. It also puts node 0, the empty stack, first, which can_stop relies
    // on.
    std::sort(stacks.begin(), stacks.end());
    stacks.erase(std::unique(stacks.begin(), stacks.end()), stacks.end());
    const auto it = state_ids_.find(stacks);
    if (it != state_ids_.end()) return it->second;
    const auto id = static_cast<StateId>(states_.size());
    states_.push_back(stacks);
    state_ids_.emplace(stacks, id);
    // A new state starts with empty cache slots; its tables are built when first needed.
    ascii_steps_.emplace_back();
    upper_steps_.emplace_back();
    return id;
}

void GrammarMatcher::expand(uint32_t pos, uint32_t parent, std::vector<uint32_t>& out) {
    // A work list, not recursion: a chain of rules as long as the grammar must not
    // exhaust the stack.
    std::vector<Node> work{Node{pos, parent}};
    while (!work.empty()) {
        const Node at = work.back();
        work.pop_back();
        const GrammarElement e = grammar_.elements[at.pos];
        switch (e.kind) {
            case GrammarElement::Kind::Chars:
                out.push_back(intern_node(at.pos, at.parent));
                break;
            case GrammarElement::Kind::End:
                // An End with nothing below finishes the root rule, so the empty stack is added;
                // otherwise matching resumes at the return point held in the parent node.
                if (at.parent == 0) {
                    out.push_back(0);
                } else {
                    work.push_back(nodes_[at.parent]);
                }
                break;
            case GrammarElement::Kind::Rule: {
                // A reference in last position needs no return point: this keeps
                // right-recursive repetitions from growing the stack.
                const bool last = grammar_.elements[at.pos + 1].kind == GrammarElement::Kind::End;
                // Example: for s ::= "a" t "b", reaching t interns a node for the position of "b"
                // above the current parent, and each alternative of t is expanded on top of that
                // node.
                const uint32_t below = last ? at.parent : intern_node(at.pos + 1, at.parent);
                const auto& alternatives = grammar_.alternatives[e.arg];
                // Reversed, so that alternatives come out in their listed order.
                for (auto alt = alternatives.rbegin(); alt != alternatives.rend(); ++alt) {
                    work.push_back(Node{*alt, below});
                }
                break;
            }
        }
    }
    // The count covers every stack collected into out, from every caller's loop, before
    // intern_state removes duplicates.
    if (out.size() > kMaxStacks) {
        throw std::runtime_error("grammar too ambiguous: more than " + std::to_string(kMaxStacks) +
                                 " ways to continue the text at once");
    }
}

GrammarMatcher::StateId GrammarMatcher::start() {
    if (!started_) {
        std::vector<uint32_t> stacks;
        // Each root alternative is expanded with the empty stack beneath it.
        for (uint32_t alt : grammar_.alternatives[grammar_.root]) expand(alt, 0, stacks);
        start_ = intern_state(stacks);
        started_ = true;
    }
    return start_;
}

GrammarMatcher::StateId GrammarMatcher::step_slow(StateId state, uint32_t cp) {
    if (state == kDead) return kDead;
    if (cp < 128) {
        // Table created on the first ASCII step from this state, with every entry unknown.
        if (!ascii_steps_[state]) {
            ascii_steps_[state] = std::make_unique<std::array<StateId, 128>>();
            ascii_steps_[state]->fill(kUnknown);
        }
        StateId known = (*ascii_steps_[state])[cp];
        if (known == kUnknown) {
            known = compute_step(state, cp);
            (*ascii_steps_[state])[cp] = known;  // the table may have moved, not its contents
        }
        return known;
    }
    // Above ASCII the cache is per span, not per code point: every code point of a span leads to
    // the same next state.
    const size_t span = upper_span(cp);
    StateId known = upper(state).next[span];
    if (known == kUnknown) {
        known = compute_step(state, cp);
        upper(state).next[span] = known;
    }
    return known;
}

GrammarMatcher::StateId GrammarMatcher::compute_step(StateId state, uint32_t cp) {
    std::vector<uint32_t> next;
    // A copy, because expand and intern_state push onto states_, which can move the vector being
    // read.
    const std::vector<uint32_t> stacks = states_[state];
    for (uint32_t top : stacks) {
        if (top == 0) continue;
        const Node node = nodes_[top];
        // A stack whose class takes cp moves past that element, and its expansion lands in next.
        // Stacks that refuse cp drop out; if all do, next stays empty and the result is kDead.
        if (grammar_.classes[grammar_.elements[node.pos].arg].contains(cp)) expand(node.pos + 1, node.parent, next);
    }
    return intern_state(next);
}

bool GrammarMatcher::can_stop(StateId state) const {
    const auto& stacks = states_[state];
    // Relies on interned states being sorted, which puts the empty stack 0 first when present.
    return !stacks.empty() && stacks.front() == 0;
}

bool GrammarMatcher::accepts_any(StateId state, uint32_t first, uint32_t last) {
    // Ranges that start in ASCII are tested against the classes directly; from 128 up, the
    // precomputed per-span flags answer, span by span.
    if (first < 128) {
        for (uint32_t top : states_[state])
            if (top != 0 && grammar_.classes[grammar_.elements[nodes_[top].pos].arg].intersects(first, last))
                return true;
        return false;
    }
    const UpperSpans& spans = upper(state);
    const size_t end = upper_span(last);
    for (size_t k = upper_span(first); k <= end; ++k)
        if (spans.accepts[k]) return true;
    return false;
}

GrammarMatcher::StateId GrammarMatcher::compact(StateId keep) {
    // Stacks as element positions, bottom first.
    std::vector<std::vector<uint32_t>> kept;
    // Each stack of the kept state is turned into its element positions, so it can be re-interned
    // after the tables are cleared.
    for (uint32_t top : states_[keep]) {
        std::vector<uint32_t> positions;
        for (uint32_t n = top; n != 0; n = nodes_[n].parent) positions.push_back(nodes_[n].pos);
        std::reverse(positions.begin(), positions.end());
        kept.push_back(std::move(positions));
    }
    // Every other node and state id is meaningless from here on; holders of old ids must drop
    // them.
    reset_tables();
    std::vector<uint32_t> stacks;
    for (const auto& positions : kept) {
        uint32_t node = 0;
        // Rebuilt bottom first, starting on node 0, so parents are interned before the nodes above
        // them.
        for (uint32_t pos : positions) node = intern_node(pos, node);
        stacks.push_back(node);
    }
    return intern_state(stacks);
}

bool advance(GrammarMatcher& matcher, GrammarCursor& cursor, const std::string& bytes) {
    for (char c : bytes) {
        uint32_t cp = 0;
        // The decoder keeps bytes across calls, so a character split between two tokens completes
        // on the later one.
        switch (cursor.partial.push(static_cast<uint8_t>(c), cp)) {
            case Utf8Decoder::Step::Invalid:
                return false;
            case Utf8Decoder::Step::Partial:
                break;
            case Utf8Decoder::Step::Complete:
                cursor.state = matcher.step(cursor.state, cp);
                if (cursor.state == GrammarMatcher::kDead) return false;
                break;
        }
    }
    // Leftover bytes pass only if some completion of the character could be taken next from the
    // state reached.
    if (!cursor.partial.pending()) return true;
    uint32_t first = 0, last = 0;
    cursor.partial.completion_range(first, last);
    return matcher.accepts_any(cursor.state, first, last);
}

bool matches(GrammarMatcher& matcher, const std::string& text) {
    GrammarCursor cursor;
    // A fresh cursor from the start state; the text must leave no partial character and end where
    // the grammar may stop.
    cursor.state = matcher.start();
    return advance(matcher, cursor, text) && !cursor.partial.pending() && matcher.can_stop(cursor.state);
}

}  // namespace kavri_sampling
