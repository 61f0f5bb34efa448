#include "wordpiece.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "json-fields.h"

namespace tokenizers::detail {

namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

size_t count_code_points(const std::string& s) {
    return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return !is_continuation_byte(c); }));
}

}  // namespace

WordPiece::WordPiece(const nlohmann::json& spec) {
    const std::string what = "WordPiece model";
    load_vocab(spec, what);
    unk_id_ = required_id(string_field(spec, "unk_token", "[UNK]", what), "WordPiece unk_token");
    const std::string prefix = string_field(spec, "continuing_subword_prefix", "##", what);
    max_chars_ = size_field(spec, "max_input_chars_per_word", 100, what);
    // Tokens and words are whole UTF-8, so a longest match never ends inside a character.
    for (const auto& [token, id] : vocab_) {
        word_starts_.add(token, static_cast<size_t>(id));
        if (token.size() > prefix.size() && token.compare(0, prefix.size(), prefix) == 0) {
            continuations_.add(token.substr(prefix.size()), static_cast<size_t>(id));
        }
    }
}

int32_t WordPiece::longest_piece(const std::string& word, size_t start, size_t* end) const {
    const TokenMatcher& matcher = start == 0 ? word_starts_ : continuations_;
    size_t id = 0;
    size_t length = 0;
    if (!matcher.match_at(word, start, &id, &length)) {
        return -1;
    }
    *end = start + length;
    return static_cast<int32_t>(id);
}

void WordPiece::tokenize(const std::string& word, std::vector<int32_t>& out) const {
    if (word.empty()) {
        return;
    }
    if (count_code_points(word) > max_chars_) {
        out.push_back(unk_id_);
        return;
    }
    const size_t mark = out.size();
    size_t start = 0;
    while (start < word.size()) {
        size_t end = start;
        const int32_t id = longest_piece(word, start, &end);
        if (id < 0) {
            // One piece missing makes the whole word unknown.
            out.resize(mark);
            out.push_back(unk_id_);
            return;
        }
        out.push_back(id);
        start = end;
    }
}

}  // namespace tokenizers::detail
