// Which tokens the grammar lets through at the current point of the output: token by
// token while few are asked about, or the whole vocabulary at once through the token
// trie. Both give the same answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "gbnf-grammar.h"
#include "grammar-matcher.h"
#include "token-texts.h"
#include "token-trie.h"

namespace tokenizers {
class Tokenizer;
}

namespace kavri_sampling {

class GrammarFilter {
   public:
    // eog: sorted end-of-generation ids, allowed only where the grammar may stop.
    GrammarFilter(Grammar grammar, tokenizers::Tokenizer* tokenizer, std::vector<int32_t> eog);

    // Back to the start of the grammar.
    void restart();
    // A new step over n_ids tokens: answers of the previous step are dropped.
    void begin_step(size_t n_ids);
    // 1 allowed, 0 refused, -1 once a step has asked more than a single-check budget:
    // the whole-vocabulary mask is cheaper from there.
    int allows(int32_t id);
    // The step's mask is at hand (a state seen recently): filtering by it beats asking.
    bool mask_known() const;
    // The answer for every id of the step, 1 = allowed.
    const std::vector<uint8_t>& mask();
    // Moves past the chosen token; an end-of-generation id changes nothing.
    void accept(int32_t id);
    // The output so far is a whole match.
    bool complete() const;
    bool is_eog(int32_t id) const;

   private:
    bool check_one(int32_t id);
    const std::vector<uint8_t>* cached_mask();

    // Whole-vocabulary masks of recent grammar states: generation comes back to the
    // same state again and again (inside a string, between items).
    struct CachedMask {
        GrammarMatcher::StateId state = GrammarMatcher::kDead;
        uint64_t last_use = 0;
        std::vector<uint8_t> mask;
    };

    GrammarMatcher matcher_;
    TokenTexts texts_;
    std::unique_ptr<TokenTrie> trie_;  // built the first time a step needs a full mask
    std::vector<int32_t> eog_;
    GrammarCursor cursor_;
    size_t n_ids_ = 0;
    size_t checks_ = 0;
    const std::vector<uint8_t>* mask_ = nullptr;  // this step's mask, once known
    std::vector<CachedMask> cache_;
    std::vector<uint8_t> uncached_;  // mask for a step that ends inside a character
    uint64_t steps_ = 0;
};

}  // namespace kavri_sampling
