/*
 * Walks a compiled grammar over parse stacks of interned nodes; each state is the sorted,
 * deduplicated set of top nodes, and equal sets share one id. step keeps the stacks whose top
 * class contains the code point and expands each one recursively, until a character class or the
 * empty stack is on top. The result is cached per state, in a 128-entry table for ASCII and in a
 * hash map keyed by state and code point above it. advance feeds token bytes through a UTF-8
 * decoder, and compact rebuilds everything around one live state.
 */
#include "grammar_matcher.h"

#include <algorithm>

namespace kavri_sampling {

namespace {
constexpr GrammarMatcher::StateId kUnknown = UINT32_MAX;
}

// Mixes in each value by xor then multiply, so the order of the values changes the hash.
size_t GrammarMatcher::VectorHash::operator()(const std::vector<uint32_t>& v) const {
    uint64_t h = 1469598103934665603ull;
    for (uint32_t x : v) h = (h ^ x) * 1099511628211ull;
    return static_cast<size_t>(h);
}

GrammarMatcher::GrammarMatcher(Grammar grammar) : grammar_(std::move(grammar)) { reset_tables(); }

void GrammarMatcher::reset_tables() {
    // Node 0 stands for the empty stack and state 0 (kDead) for the empty set of stacks, so
    // interning an empty set always yields kDead.
    nodes_.assign(1, Node{0, 0});
    node_ids_.clear();
    states_.assign(1, {});
    state_ids_.clear();
    state_ids_.emplace(std::vector<uint32_t>{}, kDead);
    ascii_steps_.clear();
    ascii_steps_.resize(1);
    // Non-ASCII entries name old state ids, so they are dropped along with everything else.
    other_steps_.clear();
    started_ = false;
}

uint32_t GrammarMatcher::intern_node(uint32_t pos, uint32_t parent) {
    // pos in the high half and parent in the low half give each pair its own key.
    const uint64_t key = (uint64_t{pos} << 32) | parent;
    const auto it = node_ids_.find(key);
    if (it != node_ids_.end()) return it->second;
    const auto id = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back(Node{pos, parent});
    node_ids_.emplace(key, id);
    return id;
}

GrammarMatcher::StateId GrammarMatcher::intern_state(std::vector<uint32_t>& stacks) {
    // Sorting and removing duplicates make the set canonical and put the empty stack 0 first,
    // which can_stop relies on.
    std::sort(stacks.begin(), stacks.end());
    stacks.erase(std::unique(stacks.begin(), stacks.end()), stacks.end());
    const auto it = state_ids_.find(stacks);
    if (it != state_ids_.end()) return it->second;
    const auto id = static_cast<StateId>(states_.size());
    states_.push_back(stacks);
    state_ids_.emplace(stacks, id);
    // Each new state gets an empty ASCII slot so the table stays indexed like states_;
    // other_steps_ needs no slot because it is keyed by state.
    ascii_steps_.emplace_back();
    return id;
}

void GrammarMatcher::expand(uint32_t pos, uint32_t parent, std::vector<uint32_t>& out) {
    const GrammarElement e = grammar_.elements[pos];
    switch (e.kind) {
        case GrammarElement::Kind::Chars:
            out.push_back(intern_node(pos, parent));
            return;
        case GrammarElement::Kind::End:
            // An End with nothing below finishes the root rule; otherwise expansion resumes at the
            // return point stored in the parent node.
            if (parent == 0) {
                out.push_back(0);
            } else {
                const Node below = nodes_[parent];
                expand(below.pos, below.parent, out);
            }
            return;
        case GrammarElement::Kind::Rule: {
            // A reference in last position needs no return point: this keeps
            // right-recursive repetitions from growing the stack.
            const bool last = grammar_.elements[pos + 1].kind == GrammarElement::Kind::End;
            // Example: for s ::= "a" t "b", reaching t interns a node for the position of "b"
            // above the current parent, and every alternative of t is expanded on top of it.
            const uint32_t below = last ? parent : intern_node(pos + 1, parent);
            // Alternatives are expanded in their listed order, each on top of the same node below.
            for (uint32_t alt : grammar_.alternatives[e.arg]) expand(alt, below, out);
            return;
        }
    }
}

GrammarMatcher::StateId GrammarMatcher::start() {
    if (!started_) {
        std::vector<uint32_t> stacks;
        for (uint32_t alt : grammar_.alternatives[grammar_.root]) expand(alt, 0, stacks);
        start_ = intern_state(stacks);
        started_ = true;
    }
    return start_;
}

GrammarMatcher::StateId GrammarMatcher::step(StateId state, uint32_t cp) {
    // kDead has no stacks, so any code point leaves it dead; it is answered without caching.
    if (state == kDead) return kDead;
    if (cp < 128) {
        const auto& table = ascii_steps_[state];
        if (table && (*table)[cp] != kUnknown) return (*table)[cp];
    } else {
        // State in the high half and code point in the low half; each distinct non-ASCII code
        // point gets its own entry.
        const auto it = other_steps_.find((uint64_t{state} << 32) | cp);
        if (it != other_steps_.end()) return it->second;
    }
    std::vector<uint32_t> next;
    // A copy, because expand and intern_state push onto states_, which can move the vector being
    // read.
    const std::vector<uint32_t> stacks = states_[state];
    for (uint32_t top : stacks) {
        if (top == 0) continue;
        const Node node = nodes_[top];
        if (grammar_.classes[grammar_.elements[node.pos].arg].contains(cp)) expand(node.pos + 1, node.parent, next);
    }
    // If no stack took cp, next is empty and interns to kDead.
    const StateId result = intern_state(next);
    if (cp < 128) {
        auto& table = ascii_steps_[state];
        if (!table) {
            table = std::make_unique<std::array<StateId, 128>>();
            table->fill(kUnknown);
        }
        (*table)[cp] = result;
    } else {
        other_steps_.emplace((uint64_t{state} << 32) | cp, result);
    }
    return result;
}

bool GrammarMatcher::can_stop(StateId state) const {
    const auto& stacks = states_[state];
    // Relies on interned states being sorted, which puts the empty stack first when present.
    return !stacks.empty() && stacks.front() == 0;
}

bool GrammarMatcher::accepts_any(StateId state, uint32_t first, uint32_t last) const {
    // Tests each live class for any member in the range; the empty stack has no class and is
    // skipped.
    for (uint32_t top : states_[state]) {
        if (top == 0) continue;
        if (grammar_.classes[grammar_.elements[nodes_[top].pos].arg].intersects(first, last)) return true;
    }
    return false;
}

GrammarMatcher::StateId GrammarMatcher::compact(StateId keep) {
    // Stacks as element positions, bottom first.
    std::vector<std::vector<uint32_t>> kept;
    // Each stack of the kept state is turned into element positions, bottom first, so it can be
    // re-interned after the reset.
    for (uint32_t top : states_[keep]) {
        std::vector<uint32_t> positions;
        for (uint32_t n = top; n != 0; n = nodes_[n].parent) positions.push_back(nodes_[n].pos);
        std::reverse(positions.begin(), positions.end());
        kept.push_back(std::move(positions));
    }
    // Every other node and state id is meaningless from here on.
    reset_tables();
    std::vector<uint32_t> stacks;
    for (const auto& positions : kept) {
        uint32_t node = 0;
        for (uint32_t pos : positions) node = intern_node(pos, node);
        stacks.push_back(node);
    }
    return intern_state(stacks);
}

bool advance(GrammarMatcher& matcher, GrammarCursor& cursor, const std::string& bytes) {
    for (char c : bytes) {
        uint32_t cp = 0;
        // The decoder keeps bytes across calls, so a character split between tokens completes on
        // the later one.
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
    // Leftover bytes pass only if some completion of the character could come next from the state
    // reached.
    if (!cursor.partial.pending()) return true;
    uint32_t first = 0, last = 0;
    cursor.partial.completion_range(first, last);
    return matcher.accepts_any(cursor.state, first, last);
}

bool matches(GrammarMatcher& matcher, const std::string& text) {
    GrammarCursor cursor;
    // A fresh cursor from the start state; the text must end on a whole character where the
    // grammar may stop.
    cursor.state = matcher.start();
    return advance(matcher, cursor, text) && !cursor.partial.pending() && matcher.can_stop(cursor.state);
}

}  // namespace kavri_sampling
