// Added tokens: strings recognised whole in the text before pre-tokenization.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "token-matcher.h"

namespace tokenizers::detail {

class Normalizer;

struct AddedToken {
    std::string content;
    int32_t id = -1;
    bool special = false;
    bool single_word = false;
    bool lstrip = false;
    bool rstrip = false;
    bool normalized = true;
};

// A piece of the input: either text still to encode, or one recognised token.
struct Piece {
    std::string text;
    int32_t id = -1;
};

class AddedVocabulary {
   public:
    AddedVocabulary(std::vector<AddedToken> tokens, const Normalizer* normalizer);

    // Cuts text into recognised tokens and the text between them, normalizing the
    // text between as it goes: tokens that ask for it are matched after that.
    void split(const std::string& text, std::vector<Piece>& out) const;

    const std::vector<AddedToken>& tokens() const { return tokens_; }
    const AddedToken* find_id(int32_t id) const;
    const AddedToken* find_content(const std::string& content) const;

   private:
    void split_with(const std::string& text, const TokenMatcher& matcher, std::vector<Piece>& out) const;

    std::vector<AddedToken> tokens_;
    const Normalizer* normalizer_;
    TokenMatcher raw_;
    TokenMatcher normalized_;
    std::unordered_map<int32_t, size_t> by_id_;
    std::unordered_map<std::string, size_t> by_content_;
};

}  // namespace tokenizers::detail
