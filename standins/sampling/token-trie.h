// All token texts in one byte trie: finding every token that a grammar state allows
// walks shared prefixes once and drops a whole subtree at its first refused byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "grammar-matcher.h"
#include "token-texts.h"

namespace kavri_sampling {

class TokenTrie {
   public:
    // Holds the usable tokens among ids [0, n_ids).
    TokenTrie(TokenTexts& texts, size_t n_ids);

    size_t covers() const { return n_ids_; }

    // Sets mask[id] = 1 for every token whose bytes the grammar accepts after cursor,
    // as advance() would decide for that token alone. Other entries are left as they are.
    void mark_allowed(GrammarMatcher& matcher, const GrammarCursor& cursor, std::vector<uint8_t>& mask) const;

   private:
    // Nodes in depth-first order: a subtree is the range up to `end`, so a refused
    // prefix skips its subtree in one jump and the walk reads memory in order.
    struct Node {
        uint32_t end = 0;          // one past the last node of the subtree
        uint32_t first_token = 0;  // tokens ending here: tokens_[first_token, +token_count)
        uint16_t token_count = 0;
        uint16_t depth = 0;        // bytes from the root
        uint8_t byte = 0;
    };

    std::vector<Node> nodes_;  // nodes_[0] is the root (the empty prefix)
    std::vector<int32_t> tokens_;
    size_t max_depth_ = 0;
    size_t n_ids_;
};

}  // namespace kavri_sampling
