// The WordPiece model: greedy longest-match-first over a vocabulary, continuation
// pieces marked by a prefix.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model.h"
#include "token-matcher.h"

namespace tokenizers::detail {

class WordPiece : public Model {
   public:
    // Throws std::runtime_error for bad fields or an unknown token missing from the vocabulary.
    explicit WordPiece(const nlohmann::json& spec);

    void tokenize(const std::string& word, std::vector<int32_t>& out) const override;

   private:
    // The id of the longest vocabulary piece at word[start..], or -1; sets *end past it.
    int32_t longest_piece(const std::string& word, size_t start, size_t* end) const;

    int32_t unk_id_ = -1;
    size_t max_chars_ = 100;
    TokenMatcher word_starts_;     // every token, by id
    TokenMatcher continuations_;   // tokens with the prefix, without it, by id
};

}  // namespace tokenizers::detail
