#include "kavriproc/text-streamer.h"

#include <algorithm>

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";
// Context kept behind the returned text is at most this many tokens.
constexpr size_t kMaxTail = 8;

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Bytes of text that can no longer change as more tokens arrive: all but a cut
// UTF-8 sequence at the end, or a replacement character there, which may stand for
// a sequence that the next token completes. A cut sequence gives only one such
// character, so earlier ones are final.
size_t final_length(const std::string& text) {
    size_t end = text.size();
    // A cut multi-byte sequence: at most three bytes from a lead byte.
    for (size_t back = 1; back <= 3 && back <= end; ++back) {
        const unsigned char c = static_cast<unsigned char>(text[end - back]);
        if ((c & 0xC0) == 0x80) {
            continue;
        }
        if (c >= 0xC0) {
            const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            if (need > back) {
                end -= back;
            }
        }
        break;
    }
    if (end == text.size() && ends_with(text, kReplacement)) {
        end -= 3;
    }
    return end;
}

}  // namespace

std::string TextStreamer::put(const std::vector<int>& ids, bool write) {
    const size_t before = token_cache_.size();
    token_cache_.insert(token_cache_.end(), ids.begin(), ids.end());
    std::string text;
    try {
        text = tokenizer_->Decode(token_cache_);
    } catch (...) {
        // Ids the tokenizer refuses (unknown ids) must not poison the stream.
        token_cache_.resize(before);
        throw;
    }
    const size_t final_end = final_length(text);
    std::string piece;
    if (final_end > print_len_) {
        piece = text.substr(print_len_, final_end - print_len_);
        print_len_ = final_end;
    }

    // Slide the window: keep only the last few tokens whose own text ends the
    // window's text and still covers what is held back, so each call decodes a
    // handful of tokens however long the stream gets.
    const size_t held = text.size() - print_len_;
    const size_t n = token_cache_.size();
    for (size_t k = 1; k < n && k <= kMaxTail; ++k) {
        const std::vector<int> tail(token_cache_.end() - static_cast<std::ptrdiff_t>(k), token_cache_.end());
        const std::string tail_text = tokenizer_->Decode(tail);
        if (tail_text.size() < held || !ends_with(text, tail_text)) {
            continue;
        }
        // A tail that starts with a replacement character may begin inside a
        // character; it is safe only when decoding the two halves apart changes
        // nothing.
        if (tail_text.compare(0, 3, kReplacement) == 0) {
            const std::vector<int> head(token_cache_.begin(), token_cache_.end() - static_cast<std::ptrdiff_t>(k));
            if (tokenizer_->Decode(head) + tail_text != text) {
                continue;
            }
        }
        token_cache_ = tail;
        print_len_ = tail_text.size() - held;
        break;
    }

    if (write) {
        write_text(piece);
    }
    return piece;
}

std::string TextStreamer::end(bool write) {
    std::string rest;
    if (!token_cache_.empty()) {
        rest = tokenizer_->Decode(token_cache_).substr(print_len_);
    }
    token_cache_.clear();
    print_len_ = 0;
    if (write) {
        write_text(rest);
    }
    return rest;
}

void TextStreamer::put(const std::vector<int>& ids) {
    // A fresh stream's first ids are the prompt.
    const bool prompt = token_cache_.empty() && print_len_ == 0;
    put(ids, !(prompt && skip_prompt_));
}

void TextStreamer::end() { end(true); }

void TextStreamer::write_text(const std::string& text) {
    if (!out_ || text.empty()) {
        return;
    }
    *out_ << text;
    if (flush_) {
        out_->flush();
    }
}
