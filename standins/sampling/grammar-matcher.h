// Walks a compiled grammar one code point at a time. A state is the set of parse
// stacks still alive; stacks and states are interned, and transitions are cached,
// so repeated checks from the same state cost a table look-up per character.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "gbnf-grammar.h"
#include "utf8-decoder.h"

namespace kavri_sampling {

class GrammarMatcher {
   public:
    using StateId = uint32_t;
    static constexpr StateId kDead = 0;  // no stack left: nothing can follow

    explicit GrammarMatcher(Grammar grammar);

    const Grammar& grammar() const { return grammar_; }

    // The state before any text.
    StateId start();
    // The state after one more code point (kDead when the grammar rejects it).
    StateId step(StateId state, uint32_t cp) {
        if (cp < 128 && ascii_steps_[state]) {
            const StateId known = (*ascii_steps_[state])[cp];
            if (known != kUnknownStep) return known;
        }
        return step_slow(state, cp);
    }
    // The text so far is a complete match.
    bool can_stop(StateId state) const;
    // Some code point in [first, last] can come next.
    bool accepts_any(StateId state, uint32_t first, uint32_t last);

    // Interned entries, to bound memory: compact() drops every state but `keep`
    // (whose new id it returns).
    size_t interned() const { return nodes_.size() + states_.size(); }
    StateId compact(StateId keep);

   private:
    struct Node {
        uint32_t pos;     // next element to match
        uint32_t parent;  // node below, 0 for the bottom of the stack
    };

    static constexpr StateId kUnknownStep = UINT32_MAX;
    // Parse stacks one state may hold: an ambiguous grammar can multiply them with
    // every character, and each step costs one expansion per stack.
    static constexpr size_t kMaxStacks = 1024;
    StateId step_slow(StateId state, uint32_t cp);
    uint32_t intern_node(uint32_t pos, uint32_t parent);
    StateId intern_state(std::vector<uint32_t>& stacks);
    // Adds every stack that results from continuing at pos with parent below it,
    // resolved until a character class (or the empty stack) is on top. Throws
    // std::runtime_error once `out` holds more than kMaxStacks entries.
    void expand(uint32_t pos, uint32_t parent, std::vector<uint32_t>& out);
    void reset_tables();

    struct VectorHash {
        size_t operator()(const std::vector<uint32_t>& v) const;
    };

    Grammar grammar_;
    std::vector<Node> nodes_;
    std::unordered_map<uint64_t, uint32_t> node_ids_;
    std::vector<std::vector<uint32_t>> states_;  // sorted top nodes; node 0 = empty stack
    std::unordered_map<std::vector<uint32_t>, StateId, VectorHash> state_ids_;
    // Code points from 128 up fall into spans that every class treats alike; a state
    // keeps its steps and answers per span.
    struct UpperSpans {
        std::vector<StateId> next;
        std::vector<uint8_t> accepts;
    };
    UpperSpans& upper(StateId state);
    size_t upper_span(uint32_t cp) const;
    StateId compute_step(StateId state, uint32_t cp);

    std::vector<uint32_t> upper_starts_;  // first code point of each span, ascending
    std::vector<std::unique_ptr<std::array<StateId, 128>>> ascii_steps_;
    std::vector<std::unique_ptr<UpperSpans>> upper_steps_;
    StateId start_ = kDead;
    bool started_ = false;
};

// Grammar state plus the bytes of a character that a token left unfinished.
struct GrammarCursor {
    GrammarMatcher::StateId state = GrammarMatcher::kDead;
    Utf8Decoder partial;
};

// Feeds bytes to the cursor; false when they are not well-formed UTF-8 or the grammar
// cannot continue with them (a trailing partial character must be completable).
bool advance(GrammarMatcher& matcher, GrammarCursor& cursor, const std::string& bytes);

// The whole text is a complete match.
bool matches(GrammarMatcher& matcher, const std::string& text);

}  // namespace kavri_sampling
