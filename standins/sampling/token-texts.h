// The raw bytes of each token, looked up once per token and kept.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace tokenizers {
class Tokenizer;
}

namespace kavri_sampling {

// Bytes come from Decode({id}). A byte-level BPE token can hold part of a multi-byte
// character, which Decode alone turns into U+FFFD; such a token's vocabulary string
// is mapped back through the byte-level alphabet (each byte shown as one printable
// character) instead. A token whose bytes cannot be recovered either way, an id the
// tokenizer does not know, and a token without text are unusable under a grammar.
class TokenTexts {
   public:
    explicit TokenTexts(tokenizers::Tokenizer* tokenizer) : tokenizer_(tokenizer) {}

    // Null when the token is unusable under a grammar. The pointer stays valid for the
    // life of this object.
    const std::string* get(int32_t id) {
        if (id < 0) return nullptr;
        const auto i = static_cast<size_t>(id);
        if (i >= state_.size()) {
            state_.resize(i + 1, kUnknown);
            bytes_.resize(i + 1);
        }
        if (state_[i] == kUnknown) load(i);
        return state_[i] == kUsable ? &bytes_[i] : nullptr;
    }

    // Inverse of the byte-level alphabet: the bytes of a vocabulary string, or false
    // when it holds a character outside the alphabet.
    static bool unmap_byte_level(const std::string& token, std::string& bytes);

   private:
    enum : uint8_t { kUnknown, kUsable, kUnusable };
    void load(size_t id);

    tokenizers::Tokenizer* tokenizer_;
    std::deque<std::string> bytes_;  // grows at the end without moving what it holds
    std::vector<uint8_t> state_;
};

}  // namespace kavri_sampling
