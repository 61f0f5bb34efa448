#include "added-vocabulary.h"

#include "normalizer.h"
#include "utf8.h"

namespace tokenizers::detail {

AddedVocabulary::AddedVocabulary(std::vector<AddedToken> tokens, const Normalizer* normalizer)
    : tokens_(std::move(tokens)), normalizer_(normalizer) {
    for (size_t i = 0; i < tokens_.size(); ++i) {
        const AddedToken& t = tokens_[i];
        by_id_.emplace(t.id, i);
        by_content_.emplace(t.content, i);
        if (t.normalized) {
            std::string pattern = t.content;
            if (normalizer_) {
                normalizer_->normalize(pattern);
            }
            normalized_.add(pattern, i);
        } else {
            raw_.add(t.content, i);
        }
    }
}

const AddedToken* AddedVocabulary::find_id(int32_t id) const {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : &tokens_[it->second];
}

const AddedToken* AddedVocabulary::find_content(const std::string& content) const {
    auto it = by_content_.find(content);
    return it == by_content_.end() ? nullptr : &tokens_[it->second];
}

void AddedVocabulary::split(const std::string& text, std::vector<Piece>& out) const {
    std::vector<Piece> first;
    split_with(text, raw_, first);
    for (Piece& piece : first) {
        if (piece.id >= 0) {
            out.push_back(std::move(piece));
            continue;
        }
        if (normalizer_) {
            normalizer_->normalize(piece.text);
        }
        split_with(piece.text, normalized_, out);
    }
}

void AddedVocabulary::split_with(const std::string& text, const TokenMatcher& matcher,
                                 std::vector<Piece>& out) const {
    if (text.empty()) {
        return;
    }
    if (matcher.empty()) {
        out.push_back(Piece{text, -1});
        return;
    }
    size_t start_offset = 0;  // end of the last piece handed out
    size_t pos = 0;
    while (pos < text.size()) {
        size_t index, length;
        if (!matcher.match_at(text, pos, &index, &length)) {
            ++pos;
            continue;
        }
        const AddedToken& token = tokens_[index];
        size_t start = pos;
        size_t stop = pos + length;
        pos = stop;
        if (token.single_word) {
            const bool word_before = start > 0 && is_word_char(previous_code_point(text, start));
            size_t after = stop;
            const bool word_after = stop < text.size() && is_word_char(next_code_point(text, after));
            if (word_before || word_after) {
                continue;
            }
        }
        if (token.lstrip) {
            // Whitespace before the token goes with it, unless an earlier token took it.
            size_t s = start;
            size_t prev_start;
            while (s > start_offset && is_whitespace(previous_code_point(text, s, &prev_start))) {
                s = prev_start;
            }
            start = s;
        }
        if (token.rstrip) {
            size_t e = stop;
            while (e < text.size()) {
                size_t next = e;
                if (!is_whitespace(next_code_point(text, next))) {
                    break;
                }
                e = next;
            }
            stop = e;
            pos = stop;
        }
        if (start_offset < start) {
            out.push_back(Piece{text.substr(start_offset, start - start_offset), -1});
        }
        out.push_back(Piece{std::string(), token.id});
        start_offset = stop;
    }
    if (start_offset < text.size()) {
        out.push_back(Piece{text.substr(start_offset), -1});
    }
}

}  // namespace tokenizers::detail
