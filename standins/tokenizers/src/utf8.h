// UTF-8 helpers shared by the tokenizer's stages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tokenizers::detail {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is broken or cut.
size_t utf8_sequence_length(std::string_view s, size_t i);

bool is_valid_utf8(std::string_view s);

// Replaces each maximal ill-formed subpart with U+FFFD (the Unicode recommended
// practice), so a cut sequence at the end becomes exactly one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Decodes the code point at s[i] of valid UTF-8 and advances i past it.
char32_t next_code_point(std::string_view s, size_t& i);
// Decodes the code point that ends at s[end] (exclusive) of valid UTF-8.
char32_t previous_code_point(std::string_view s, size_t end, size_t* start = nullptr);

void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space.
bool is_whitespace(char32_t cp);
// Letters, numbers and '_'.
bool is_word_char(char32_t cp);
// Controls, formats, private use and surrogates, except tab, line feed and carriage
// return, which count as whitespace. Unassigned code points are not controls.
bool is_control(char32_t cp);
// ASCII punctuation and symbols, and the Unicode punctuation categories.
bool is_punctuation(char32_t cp);
// The CJK ideograph ranges whose characters stand as words of their own (the ranges
// word-piece documents were built with, not every CJK block).
bool is_cjk_ideograph(char32_t cp);
bool is_nonspacing_mark(char32_t cp);

}  // namespace tokenizers::detail
