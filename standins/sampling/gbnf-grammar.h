// GBNF grammars: the parser and the compiled form that the matcher walks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kavri_sampling {

// A set of code points: sorted, merged ranges, possibly negated.
struct CharClass {
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    bool negated = false;
    uint64_t ascii[2] = {0, 0};  // membership of code points below 128, negation applied

    // Sorts and merges the ranges and fills the ASCII table; call once after building.
    void finish();
    bool contains(uint32_t cp) const {
        if (cp < 128) return (ascii[cp >> 6] >> (cp & 63)) & 1u;
        return in_ranges(cp) != negated;
    }
    // Whether any code point in [first, last] is a member.
    bool intersects(uint32_t first, uint32_t last) const;

   private:
    bool in_ranges(uint32_t cp) const;
};

struct GrammarElement {
    enum class Kind : uint8_t { Chars, Rule, End };
    Kind kind;
    uint32_t arg;  // class index for Chars, rule index for Rule
};

// Every rule is a list of alternatives; an alternative is a run of elements in
// `elements` that ends with an End element.
struct Grammar {
    std::vector<GrammarElement> elements;
    std::vector<CharClass> classes;
    std::vector<std::vector<uint32_t>> alternatives;  // per rule: first element of each alternative
    std::vector<std::string> rule_names;
    uint32_t root = 0;
};

class GrammarError : public std::invalid_argument {
   public:
    GrammarError(size_t line, size_t column, const std::string& message);
    size_t line;
    size_t column;
    std::string message;
};

// Parses GBNF text whose start rule is `root`. Throws GrammarError with the line and
// column (1-based, column in bytes) of the fault.
Grammar parse_gbnf(const std::string& text);

}  // namespace kavri_sampling
