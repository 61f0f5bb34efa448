// GBNF parsing and matching: the built-in JSON grammar, every construct on small
// grammars, parse errors with their positions, and characters split across tokens.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gbnf-grammar.h"
#include "grammar-matcher.h"
#include "json-grammar.h"
#include "synthetic-tokenizer.h"
#include "token-texts.h"
#include "token-trie.h"

using kavri_sampling::GrammarCursor;
using kavri_sampling::GrammarError;
using kavri_sampling::GrammarMatcher;
using kavri_sampling::parse_gbnf;

namespace {

// One expected outcome: the text and whether the whole of it must match the grammar.
struct MatchCase {
    const char* text;
    bool accepted;
};

// Parses the grammar once and runs every case through the same matcher, so a grammar that fails to
// parse throws GrammarError out of the whole test rather than failing one case. The text is
// printed between brackets so that trailing spaces and tabs show in the failure message.
void expect_matches(const std::string& grammar, const std::vector<MatchCase>& cases) {
    GrammarMatcher matcher(parse_gbnf(grammar));
    for (const auto& c : cases)
        EXPECT_EQ(kavri_sampling::matches(matcher, c.text), c.accepted) << "grammar: " << grammar << "\ntext: [" << c.text << "]";
}

}  // namespace

// Pins the exact text of the built-in grammar by its length, its first and last characters and its
// count of line breaks, so any edit to it shows up here.
TEST(SamplingJsonGrammar, TextIsTheBuiltInOne) {
    const std::string text = kavri::kJsonGrammar;
    EXPECT_EQ(text.size(), 698u);
    EXPECT_EQ(text.front(), '\n');
    // The text ends with a line break followed by four spaces.
    EXPECT_EQ(text.substr(text.size() - 5), "\n    ");
    size_t breaks = 0;
    for (char c : text) breaks += c == '\n';
    EXPECT_EQ(breaks, 26u);
    // Whitespace is empty, a single space, or a line break followed by at most 20 spaces or tabs.
    // So "{} " passes while "{}  " fails, because two spaces are neither form, and a line break
    // with 21 indent characters fails as well.
    EXPECT_NE(text.find(R"(ws ::= | " " | "\n" [ \t]{0,20})"), std::string::npos);
}

// Every accepted text has an object at the top, so "[]" and a bare string are refused by the root
// rule itself.
TEST(SamplingJsonGrammar, AcceptsAndRejects) {
    expect_matches(kavri::kJsonGrammar, {
        {"{}", true},
        {"{} ", true},
        {"{}\n\t\t  ", true},
        {"{\"a\":1}", true},
        {"{ \"a\" : 1 , \"b\" : [ ] }", true},
        {"{\"k\":[1,-0.5,2e+5,1E9,3e-7,true,false,null,\"x\"],\"o\":{\"n\":{}}}", true},
        {"{\"s\":\"tab\\t quote\\\" back\\\\ u\\u00e9 \\uABcd snow \xE2\x98\x83 \xE4\xB8\xAD \xF0\x9F\x98\x80\"}", true},
        {"{\"n\":1234567890123456}", true},
        {"{\"n\":-0}", true},
        {"{\"n\":0.0001}", true},
        {"{\"a\":\n  [\n    1\n  ]\n}", true},
        {"", false},
        {"[]", false},
        {"\"x\"", false},
        {"{", false},
        {"{\"a\"}", false},
        {"{\"a\":}", false},
        {"{a:1}", false},
        {"{\"a\":1,}", false},
        {"{\"a\":01}", false},
        {"{\"a\":1.}", false},
        {"{\"a\":.5}", false},
        {"{\"a\":+1}", false},
        {"{\"a\":1e10}", false},  // digits after the first exponent digit are 1-9 here
        {"{\"n\":12345678901234567}", false},
        {"{\"a\":tru}", false},
        {"{\"a\":True}", false},
        {"{\"a\":\"\x01\"}", false},
        {"{\"a\":\"\x7f\"}", false},
        {"{\"a\":\"\\q\"}", false},
        {"{\"a\":\"\\u12G4\"}", false},
        {"{\"a\":\"\\/\"}", false},
        {"{\"a\":\"\xC3\x28\"}", false},  // not UTF-8
        {"{}x", false},
        {"{}  ", false},
        {"{}\n                     ", false},  // 21 indent characters
        {"{\"a\":1}{}", false},
        {"{\"a\" 1}", false},
    });
}

// Each call builds its own grammar, so a failure points at a single construct.
TEST(SamplingGbnf, EveryConstructOnSmallGrammars) {
    // Literal escapes.
    expect_matches(R"(root ::= "a\n\t\r\\\"\x41\u00e9\U0001F600")",
                   {{"a\n\t\r\\\"A\xC3\xA9\xF0\x9F\x98\x80", true}, {"a", false}});
    // Classes with ranges, escapes and negation; the any-character dot.
    expect_matches("root ::= [a-cx-z0-9_]+", {{"abz_09", true}, {"d", false}, {"", false}});
    // The negated class takes any character except a, b, c and a line break, multi-byte characters
    // included. The star also allows the empty text.
    expect_matches(R"(root ::= [^a-c\n]*)", {{"xyz\xE2\x98\x83", true}, {"", true}, {"xa", false}, {"x\ny", false}});
    expect_matches(R"(root ::= [\]\-\\]+)", {{"]-\\", true}, {"a", false}});
    expect_matches(R"(root ::= [\x30-\x32\u00e9])", {{"1", true}, {"\xC3\xA9", true}, {"3", false}});
    // The dot takes one whole character, so é (two bytes) and the four-byte emoji each count once.
    // "a!" has only one character before "!" and fails.
    expect_matches(R"(root ::= . . "!")", {{"\xC3\xA9\xF0\x9F\x98\x80!", true}, {"a!", false}});
    // The grammar text may hold UTF-8 directly, and class ranges run over code points from α to ω.
    expect_matches(R"(root ::= "é" [α-ω]+)", {{"\xC3\xA9\xCE\xB1\xCE\xB2", true}, {"e\xCE\xB1", false}});
    // Postfix operators.
    expect_matches(R"(root ::= "a"? "b"* "c"+)",
                   {{"c", true}, {"abbcc", true}, {"bbc", true}, {"", false}, {"aac", false}, {"ab", false}});
    // An exact count, {3}, refuses both fewer and more repeats.
    expect_matches(R"(root ::= "x"{3})", {{"xxx", true}, {"xx", false}, {"xxxx", false}});
    // {2,} sets a minimum and no maximum.
    expect_matches(R"(root ::= "x"{2,})", {{"xx", true}, {"xxxxx", true}, {"x", false}});
    // {1,3} sets both bounds.
    expect_matches(R"(root ::= "x"{1,3})", {{"x", true}, {"xxx", true}, {"", false}, {"xxxx", false}});
    // The count repeats the whole literal "ab", so "aba" fails even though it starts with a
    // repeat.
    expect_matches(R"(root ::= "ab"{,2})", {{"", true}, {"abab", true}, {"aba", false}, {"ababab", false}});
    // Spaces are allowed inside the braces.
    expect_matches(R"(root ::= [0-9]{ 2 , 3 })", {{"12", true}, {"123", true}, {"1", false}});
    // Grouping and alternation; recursion that is not left recursion.
    expect_matches(R"(root ::= ("ab" | "cd")* "!" | "?")",
                   {{"abcd!", true}, {"!", true}, {"?", true}, {"ab?", false}, {"ac!", false}});
    // The raw-string delimiter g is needed because the grammar contains )". Recursion sits after
    // the "(" here, so it is not left recursion.
    expect_matches(R"g(root ::= "(" root ")" | "")g", {{"", true}, {"(())", true}, {"(()", false}, {")(", false}});
    // Comments, rules over several lines, empty alternatives, use before definition.
    expect_matches(R"(# leading comment
root ::= greeting   # trailing comment
         name
greeting ::= "hi" | "hello"
  |
name ::= ( | " " [a-z]+ )
)",
                   {{"hi", true}, {"hello bob", true}, {"", true}, {" al", true}, {"hi ", false}, {"hey", false}});
}

// Each error must carry its message and a 1-based line and column.
TEST(SamplingGbnf, ParseErrorsNameTheFaultAndPlace) {
    struct ErrorCase {
        const char* grammar;
        const char* message;
        size_t line;
        size_t column;
    };
    // The column points at the offending token. In "root ::= foo" the prefix is 9 characters, so
    // foo starts at column 10, and escape errors point at the backslash in column 11. Left
    // recursion is reported at the start of a rule, including a cycle that runs through other
    // rules or through a prefix that can be empty, such as "a"?.
    const ErrorCase cases[] = {
        {"root ::= foo", "undefined rule 'foo'", 1, 10},
        {"root ::= a\na ::= a \"x\"", "left recursion in rule 'a'", 2, 1},
        {"root ::= b \"x\"\nb ::= c\nc ::= root | \"y\"", "left recursion in rule 'root'", 1, 1},
        {"root ::= n root \"x\"\nn ::= \"a\"?", "left recursion in rule 'root'", 1, 1},
        {"root ::= (\"a\"?)*", "repeated expression can match empty text", 1, 10},
        {"root ::= \"abc", "unterminated string literal", 1, 10},
        {"root ::= [abc", "unterminated character class", 1, 10},
        {"root ::= \"\\q\"", "unknown escape '\\q'", 1, 11},
        {"root ::= \"\\x4\"", "expected 2 hex digits in escape", 1, 11},
        {"root ::= \"\\U00110000\"", "code point beyond U+10FFFF", 1, 11},
        {"root ::= (\"a\"", "expected ')'", 1, 10},
        {"root ::= ( \"a\"\n b ::= \"c\" )", "expected ')'", 2, 2},
        {"root ::= \"a\")", "unexpected ')'", 1, 13},
        {"root ::= \"a\"\nroot ::= \"b\"", "rule 'root' defined twice", 2, 1},
        {"a ::= \"x\"", "missing rule 'root'", 1, 1},
        {"  # nothing but a comment\n", "missing rule 'root'", 1, 1},
        {"root \"x\"", "expected '::='", 1, 6},
        {"::= \"x\"", "expected rule name", 1, 1},
        {"root ::= [z-a]", "invalid character range", 1, 11},
        {"root ::= \"a\"{3,2}", "repetition maximum below minimum", 1, 13},
        {"root ::= \"a\"{99999}", "repetition count above 4096", 1, 13},
        {"root ::= \"a\"{}", "expected a count in '{}'", 1, 13},
        {"root ::= \"a\"{2", "expected '}'", 1, 15},
        {"root ::= \"a\" @", "unexpected character '@'", 1, 14},
        {"root ::= \"\xFF\"", "invalid UTF-8 in grammar text", 1, 11},
    };
    // If parsing unexpectedly succeeds, ADD_FAILURE records it and the loop goes on to the next
    // case.
    for (const auto& c : cases) {
        try {
            parse_gbnf(c.grammar);
            ADD_FAILURE() << "parsed: " << c.grammar;
        } catch (const GrammarError& e) {
            EXPECT_EQ(e.message, c.message) << c.grammar;
            EXPECT_EQ(e.line, c.line) << c.grammar;
            EXPECT_EQ(e.column, c.column) << c.grammar;
            // what() joins the position and the message in a fixed "line L, column C: message"
            // form.
            EXPECT_EQ(std::string(e.what()), "line " + std::to_string(c.line) + ", column " +
                                                 std::to_string(c.column) + ": " + c.message);
        }
    }
}

// A token may end inside a character: the bytes so far must still be able to become
// a character the grammar takes, and the next token must finish it.
TEST(SamplingGbnf, CharactersSplitAcrossTokens) {
    // The grammar is "a" followed by one Greek lowercase letter, U+03B1 to U+03C9.
    GrammarMatcher matcher(parse_gbnf("root ::= \"a\" [α-ω]"));
    GrammarCursor after_a;
    after_a.state = matcher.start();
    ASSERT_TRUE(kavri_sampling::advance(matcher, after_a, "a"));

    struct SplitCase {
        std::vector<std::string> tokens;
        bool accepted;  // every token accepted in turn
        bool complete;  // and the text is then a whole match
    };
    const SplitCase cases[] = {
        {{"\xCE", "\xB1"}, true, true},   // alpha in two pieces
        {{"\xCF", "\x89"}, true, true},   // omega
        {{"\xCE\xB1"}, true, true},
        {{"\xCE"}, true, false},          // could still become alpha..omicron
        {{"\xD0"}, false, false},         // only Cyrillic can follow D0
        {{"\xCE", "\x80"}, false, false},  // U+0380 is outside the class
        {{"\xC0"}, false, false},         // never a valid lead byte
        {{"\xED\xA0"}, false, false},     // would be a surrogate
        {{"\xCE", "a"}, false, false},    // lead byte without its continuation
    };
    for (size_t k = 0; k < sizeof(cases) / sizeof(cases[0]); ++k) {
        const SplitCase& c = cases[k];
        GrammarCursor cursor = after_a;
        bool ok = true;
        // Tokens are fed in turn, stopping at the first one refused. ok then stays false and later
        // tokens are not tried.
        for (size_t i = 0; i < c.tokens.size() && ok; ++i) ok = kavri_sampling::advance(matcher, cursor, c.tokens[i]);
        EXPECT_EQ(ok, c.accepted) << "case " << k;
        if (ok) {
            // A whole match needs no unfinished character bytes left pending and a grammar state
            // that may stop. A lone CE is accepted but still pending, so it is not complete.
            EXPECT_EQ(!cursor.partial.pending() && matcher.can_stop(cursor.state), c.complete) << "case " << k;
        }
    }
}

// Long runs of a repetition keep one interned state: the matcher does not grow with
// the length of the text.
TEST(SamplingGbnf, RepetitionDoesNotGrowTheState) {
    // The JSON grammar, with the cursor moved inside a string value before the state count is
    // taken.
    GrammarMatcher matcher(parse_gbnf(kavri::kJsonGrammar));
    GrammarCursor cursor;
    cursor.state = matcher.start();
    ASSERT_TRUE(kavri_sampling::advance(matcher, cursor, "{\"k\":\""));
    // A snapshot of the interned state count once the repetition is already running.
    const size_t before = matcher.interned();
    // There are 2000 chunks of 4 bytes each, the escape \n included. A bound of 16 new states
    // shows the count does not follow the length of the text.
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(kavri_sampling::advance(matcher, cursor, "ab\\n"));
    EXPECT_LT(matcher.interned(), before + 16);
    // Compaction keeps the live state usable.
    cursor.state = matcher.compact(cursor.state);
    EXPECT_TRUE(kavri_sampling::advance(matcher, cursor, "\"}"));
    // Closing the string and the object leaves a state where the grammar may stop.
    EXPECT_TRUE(matcher.can_stop(cursor.state));
}

// The trie marks exactly the tokens that a check of each token alone accepts, at every
// point of a JSON text that passes through strings, numbers, escapes and characters
// split across tokens.
TEST(SamplingGbnf, TrieMarksWhatSingleChecksAccept) {
    // Ids 0 to 255 are the single bytes, so the byte id equals the byte value. The pieces after
    // them add multi-byte splits, the empty token, invalid sequences and duplicate texts.
    std::vector<std::string> vocab;
    for (int b = 0; b < 256; ++b) vocab.push_back(std::string(1, static_cast<char>(b)));
    for (const char* t : {"{\"", "\":", "\",", "\"}", "true", "tr", "\\u", "\\u00", "12", "0.", "e-", "E+",
                          " \"", "\n  ", "\xC3\xA9", "\xE4\xB8", "\xE4\xB8\xAD", "\xAD", "\xF0\x9F", "\x98\x80",
                          "ab\"cd", "{}", "[]", "-1", "", "\xC0\x80", "\xED\xA0\x80", "12", "true"})  // repeats too
        vocab.push_back(t);
    sampling_fixtures::SyntheticTokenizer tok(vocab);
    kavri_sampling::TokenTexts texts(&tok);
    // The trie is built over the texts as the tokenizer yields them, covering every id in the
    // vocabulary.
    kavri_sampling::TokenTrie trie(texts, vocab.size());
    GrammarMatcher matcher(parse_gbnf(kavri::kJsonGrammar));

    // The text mixes a non-ASCII key, an exponent, -0, escapes, a raw multi-byte character and one
    // trailing space, the single space that the whitespace rule allows.
    const std::string text = "{\"k\xC3\xA9y\": [1.5e-3, -0, true, \"a\\u00e9\\n\xE4\xB8\xAD\"],\n  \"o\":{}} ";
    GrammarCursor cursor;
    cursor.state = matcher.start();
    size_t allowed_somewhere = 0;
    // pos runs up to text.size() inclusive, so the state after the whole text is compared too.
    for (size_t pos = 0; pos <= text.size(); ++pos) {
        // A fresh zeroed mask at each position, where mark_allowed sets nonzero entries for the
        // allowed tokens.
        std::vector<uint8_t> mask(vocab.size(), 0);
        trie.mark_allowed(matcher, cursor, mask);
        for (size_t id = 0; id < vocab.size(); ++id) {
            GrammarCursor trial = cursor;
            // The empty token never counts as accepted, so the trie must leave it unmarked. Each
            // trial works on a copy, leaving the real cursor untouched.
            const bool single = !vocab[id].empty() && kavri_sampling::advance(matcher, trial, vocab[id]);
            ASSERT_EQ(mask[id] != 0, single) << "at byte " << pos << ", token " << id;
            allowed_somewhere += single;
        }
        if (pos < text.size()) {
            // The text is fed one byte at a time, so the masks are also compared at positions
            // inside a multi-byte character.
            ASSERT_TRUE(kavri_sampling::advance(matcher, cursor, text.substr(pos, 1))) << pos;
        }
    }
    EXPECT_TRUE(matcher.can_stop(cursor.state));
    // A lower bound on the accepted checks, so the comparison cannot pass by everything being
    // refused.
    EXPECT_GT(allowed_somewhere, 1000u);
}
