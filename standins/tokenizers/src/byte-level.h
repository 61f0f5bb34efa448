// The byte-level alphabet: every byte maps to one printable character, so that
// any byte string is a string of vocabulary characters.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tokenizers::detail {

class ByteAlphabet {
   public:
    static const ByteAlphabet& get();

    // UTF-8 of the character that stands for byte b.
    const std::string& char_of(unsigned char b) const { return chars_[b]; }
    // The byte a character stands for, or -1 when it is not in the alphabet.
    int byte_of(char32_t cp) const { return cp < bytes_.size() ? bytes_[cp] : -1; }

    // Every byte of text as its character.
    void encode(std::string_view text, std::string& out) const;
    // The bytes a token stands for; false (out untouched) when a character is not
    // in the alphabet.
    bool decode(std::string_view token, std::string& out) const;

   private:
    ByteAlphabet();
    std::array<std::string, 256> chars_;
    std::array<int16_t, 512> bytes_;
};

}  // namespace tokenizers::detail
