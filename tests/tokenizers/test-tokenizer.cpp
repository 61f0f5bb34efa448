// Hand-checked behaviour of the tokenizer on small documents; agreement with the
// reference implementation is in test-tokenizer-conformance.cpp.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "test-paths.h"
#include "tiny-tokenizer.h"
#include "tokenizers-cpp.h"

namespace {

using nlohmann::json;
using Ids = std::vector<int32_t>;

// A model whose vocabulary holds single characters and a few whole pieces, with no
// merges: with ignore_merges a piece found whole comes out as one id, anything else
// as one id per character. That makes pre-tokenizer cuts visible in the ids.
json piece_document(const json& pre_tokenizer) {
    json vocab = {{"a", 0}, {"b", 1}, {"c", 2}, {"-", 3}, {"a-", 4}, {"b-", 5}, {"-b", 6}, {"-c", 7}, {"--", 8}};
    return {{"normalizer", nullptr},
            {"pre_tokenizer", pre_tokenizer},
            {"decoder", nullptr},
            {"added_tokens", json::array()},
            {"model", {{"type", "BPE"}, {"ignore_merges", true}, {"vocab", vocab}, {"merges", json::array()}}}};
}

json split_on_dash(const std::string& behavior, bool invert) {
    return {{"type", "Split"}, {"pattern", {{"String", "-"}}}, {"behavior", behavior}, {"invert", invert}};
}

struct SplitCase {
    std::string behavior;
    bool invert;
    Ids ids;  // of "a-b--c"
};

TEST(TokenizerPreTokenize, SplitBehaviours) {
    // "a-b--c": gaps a, b, c and matches -, -, -; inverted, the roles swap.
    const std::vector<SplitCase> cases = {
        {"Isolated", false, {0, 3, 1, 3, 3, 2}},       // a - b - - c
        {"Removed", false, {0, 1, 2}},                 // a b c
        {"MergedWithPrevious", false, {4, 5, 3, 2}},   // a- b- - c
        {"MergedWithNext", false, {0, 6, 3, 7}},       // a -b - -c
        {"Contiguous", false, {0, 3, 1, 8, 2}},        // a - b -- c
        {"Removed", true, {3, 3, 3}},                  // - - -
        {"MergedWithPrevious", true, {0, 6, 3, 7}},    // a -b - -c
        {"MergedWithNext", true, {4, 5, 3, 2}},        // a- b- - c
        {"Isolated", true, {0, 3, 1, 3, 3, 2}},        // a - b - - c
    };
    for (const auto& c : cases) {
        auto tok = tokenizers::Tokenizer::FromBlobJSON(piece_document(split_on_dash(c.behavior, c.invert)).dump());
        EXPECT_EQ(tok->Encode("a-b--c"), c.ids) << c.behavior << (c.invert ? " inverted" : "");
    }
}

TEST(TokenizerPreTokenize, RegexWithLookAheadAndCaseFolding) {
    json vocab = {{"x", 0}, {" ", 1}, {"'S", 2}, {"  ", 3}, {"   ", 4}, {" x", 5}};
    json doc = {{"pre_tokenizer",
                 {{"type", "Split"},
                  {"pattern", {{"Regex", "(?i:'s)|\\s+(?!\\S)|\\s+|[^\\s']+|'"}}},
                  {"behavior", "Isolated"},
                  {"invert", false}}},
                {"model", {{"type", "BPE"}, {"ignore_merges", true}, {"vocab", vocab}, {"merges", json::array()}}}};
    auto tok = tokenizers::Tokenizer::FromBlobJSON(doc.dump());
    // "   x": the look-ahead leaves the last space to the run before x: "  " then " " "x".
    EXPECT_EQ(tok->Encode("   x'S"), (Ids{3, 1, 0, 2}));
    EXPECT_EQ(tok->Encode("x   "), (Ids{0, 4}));
}

// Byte-level document with merges in both forms, so that merge order shows.
json merge_document(const json& merges) {
    json vocab = json::object();
    for (const char* t : {"a", "b", "c", "ab", "bc", "abc", "Ġ", "Ġa"}) {
        vocab[t] = static_cast<int>(vocab.size());
    }
    return {{"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", true}}},
            {"decoder", {{"type", "ByteLevel"}}},
            {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}};
}

TEST(TokenizerModel, MergesApplyByRankInBothForms) {
    // Ids: a0 b1 c2 ab3 bc4 abc5 Ġ6 Ġa7.
    const json strings = {"b c", "a b", "a bc", "Ġ a"};
    const json pairs = json::array({json::array({"b", "c"}), json::array({"a", "b"}), json::array({"a", "bc"}),
                                    json::array({"Ġ", "a"})});
    for (const json* merges : {&strings, &pairs}) {
        auto tok = tokenizers::Tokenizer::FromBlobJSON(merge_document(*merges).dump());
        EXPECT_EQ(tok->Encode("abc"), (Ids{5}));  // bc first (rank 0), then a+bc
        EXPECT_EQ(tok->Encode("abab"), (Ids{3, 3}));
        EXPECT_EQ(tok->Encode("cab a"), (Ids{2, 3, 7}));
        EXPECT_EQ(tok->Decode({2, 3, 7}), "cab a");
    }
    // With "a b" ranked first, "abc" stops at ab + c: no merge makes abc from them.
    auto tok = tokenizers::Tokenizer::FromBlobJSON(merge_document(json{"a b", "b c", "a bc"}).dump());
    EXPECT_EQ(tok->Encode("abc"), (Ids{3, 2}));
}

// The reference keeps a repeated merge pair at its later rank: with "a b" listed
// again after "b c", "abc" merges b c first and comes out as a + bc; listing "b c"
// again after "a b" gives ab + c (tokenizers 0.23.2 through reference.js).
TEST(TokenizerModel, RepeatedMergeKeepsItsLaterRank) {
    // Ids: a0 b1 c2 ab3 bc4.
    auto tok = tokenizers::Tokenizer::FromBlobJSON(merge_document(json{"a b", "b c", "a b"}).dump());
    EXPECT_EQ(tok->Encode("abc"), (Ids{0, 4}));
    tok = tokenizers::Tokenizer::FromBlobJSON(merge_document(json{"b c", "a b", "b c"}).dump());
    EXPECT_EQ(tok->Encode("abc"), (Ids{3, 2}));
}

// Of two added tokens that start at the same place the longer wins, whichever is
// listed first, as in the reference: "<a>b" is one id, "<a>c" is <a> then c. (The
// reference numbers added tokens past the vocabulary in list order, so the ids
// follow it.)
TEST(TokenizerAddedTokens, LongestOverlappingTokenWins) {
    const auto added = [](int id, const char* content) {
        return json{{"id", id},        {"content", content}, {"single_word", false}, {"lstrip", false},
                    {"rstrip", false}, {"normalized", false}, {"special", false}};
    };
    for (bool short_first : {true, false}) {
        const int32_t a = short_first ? 8 : 9;   // <a>
        const int32_t ab = short_first ? 9 : 8;  // <a>b
        json doc = merge_document(json{"a b"});
        doc["added_tokens"] = short_first ? json{added(a, "<a>"), added(ab, "<a>b")}
                                          : json{added(ab, "<a>b"), added(a, "<a>")};
        auto tok = tokenizers::Tokenizer::FromBlobJSON(doc.dump());
        const char* order = short_first ? "<a> listed first" : "<a>b listed first";
        EXPECT_EQ(tok->Encode("<a>b"), (Ids{ab})) << order;
        EXPECT_EQ(tok->Encode("<a>c"), (Ids{a, 2})) << order;
        EXPECT_EQ(tok->Encode("<a>bc<a>"), (Ids{ab, 2, a})) << order;
    }
}

TEST(TokenizerModel, AddPrefixSpace) {
    json doc = merge_document(json{"Ġ a", "a b"});
    doc["pre_tokenizer"]["add_prefix_space"] = true;
    auto tok = tokenizers::Tokenizer::FromBlobJSON(doc.dump());
    EXPECT_EQ(tok->Encode("ab"), (Ids{7, 1}));  // " ab": Ġa ranks before ab
    EXPECT_EQ(tok->Encode(" ab"), (Ids{7, 1}));
}

class TokenizerTiny : public ::testing::Test {
   protected:
    void SetUp() override {
        tok_ = tokenizers::Tokenizer::FromBlobJSON(kavri_testing::make_tiny_tokenizer_json(
            600, {{"<|im_start|>", 3}, {"<|im_end|>", 599}, {"<|endoftext|>", 300}}));
    }
    std::unique_ptr<tokenizers::Tokenizer> tok_;
};

TEST_F(TokenizerTiny, SpecialTokensSitAtTheirIds) {
    EXPECT_EQ(tok_->GetVocabSize(), 600u);
    EXPECT_EQ(tok_->Encode("<|im_start|>"), (Ids{3}));
    EXPECT_EQ(tok_->Encode("<|im_end|><|endoftext|>"), (Ids{599, 300}));
    EXPECT_EQ(tok_->TokenToId("<|im_end|>"), 599);
    EXPECT_EQ(tok_->IdToToken(300), "<|endoftext|>");
    EXPECT_EQ(tok_->Decode({3, 599}), "<|im_start|><|im_end|>");
    // Every id below the vocabulary size names a token.
    for (int32_t id = 0; id < 600; ++id) {
        EXPECT_FALSE(tok_->IdToToken(id).empty()) << id;
    }
    EXPECT_EQ(tok_->IdToToken(600), "");
    EXPECT_EQ(tok_->TokenToId("no such token"), -1);
}

TEST_F(TokenizerTiny, RoundTripsTextAndNormalizesToNfc) {
    const std::string text = "The image shows 3 cats.\n\tNaïve café, 日本語 🙂!";
    EXPECT_EQ(tok_->Decode(tok_->Encode(text)), text);
    // Decomposed input comes back composed.
    EXPECT_EQ(tok_->Decode(tok_->Encode("cafe\xCC\x81")), "caf\xC3\xA9");
    EXPECT_TRUE(tok_->Encode("").empty());
}

TEST_F(TokenizerTiny, EncodeBatchKeepsOrder) {
    std::vector<std::string> texts;
    // Enough text for the batch to be shared among threads.
    for (int i = 0; i < 400; ++i) {
        texts.push_back("line " + std::to_string(i) + std::string(static_cast<size_t>(i % 7), '!') + " ünï " +
                        std::string(static_cast<size_t>(i), 'x'));
    }
    const auto batch = tok_->EncodeBatch(texts);
    ASSERT_EQ(batch.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(batch[i], tok_->Encode(texts[i])) << i;
    }
    EXPECT_TRUE(tok_->EncodeBatch({}).empty());
}

TEST_F(TokenizerTiny, DecodeReplacesBrokenBytes) {
    // Byte b's token is the first free id after the special ones, in byte order.
    const auto byte_id = [](int b) { return static_cast<int32_t>(b < 3 ? b : b < 299 ? b + 1 : b + 2); };
    ASSERT_EQ(tok_->Decode({byte_id('A')}), "A");
    struct Case {
        std::vector<int> bytes;
        std::string text;
    };
    const std::string r = "\xEF\xBF\xBD";
    const std::vector<Case> cases = {
        {{0xE2, 0x82, 0xAC}, "\xE2\x82\xAC"},          // whole: euro sign
        {{0xE2, 0x82}, r},                             // cut at the end: one replacement
        {{0xE2, 0x82, 0x41}, r + "A"},                 // cut inside: one replacement
        {{0xFF, 0x41}, r + "A"},                       // never valid
        {{0xC0, 0xAF}, r + r},                         // overlong: each byte
        {{0xED, 0xA0, 0x80}, r + r + r},               // surrogate: each byte
        {{0xF0, 0x9F, 0x98}, r},                       // cut emoji
        {{0x80, 0xF0, 0x9F, 0x98, 0x80}, r + "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        Ids ids;
        for (int b : c.bytes) {
            ids.push_back(byte_id(b));
        }
        EXPECT_EQ(tok_->Decode(ids), c.text);
    }
}

TEST_F(TokenizerTiny, BadInputRaisesErrors) {
    EXPECT_THROW(tok_->Decode({5, 600}), std::out_of_range);
    EXPECT_THROW(tok_->Decode({-1}), std::out_of_range);
    EXPECT_THROW(tok_->Encode("bad \xFF byte"), std::invalid_argument);
    EXPECT_THROW(tok_->Encode("cut \xE2\x82"), std::invalid_argument);
}

TEST(TokenizerTinyGenerator, RejectsImpossibleLayouts) {
    EXPECT_THROW(kavri_testing::make_tiny_tokenizer_json(300, {{"<a>", 5}, {"<b>", 5}}), std::invalid_argument);
    EXPECT_THROW(kavri_testing::make_tiny_tokenizer_json(300, {{"<a>", 300}}), std::invalid_argument);
    EXPECT_THROW(kavri_testing::make_tiny_tokenizer_json(257, {{"<a>", 1}, {"<b>", 2}}), std::invalid_argument);
    EXPECT_NO_THROW(kavri_testing::make_tiny_tokenizer_json(258, {{"<a>", 1}, {"<b>", 257}}));
}

// A word-piece document: lowercasing normalizer, whitespace and punctuation words,
// the classic template and the joining decoder. Ids: [PAD]0 [UNK]1 [CLS]2 [SEP]3 un4
// ##aff5 ##able6 a7 ##a8 b9 cafe10 café11 中12 文13 ,14 !15 .16 '17 s18 $19 @@aff20
// @@able21 i22 Cafe23, and pieces that only decoder cleanup cares for: n't24 'm25 's26
// 've27 're28 "do not"29 "' "30 ?31 ~32.
json word_piece_document() {
    const std::vector<std::string> tokens = {
        "[PAD]", "[UNK]", "[CLS]",  "[SEP]",  "un",  "##aff", "##able", "a",   "##a",    "b",  "cafe",
        "caf\u00e9", "\u4e2d", "\u6587", ",",    "!",   ".",     "'",      "s",   "$",      "@@aff", "@@able",
        "i",     "Cafe",  "n't",    "'m",     "'s",  "'ve",   "'re",    "do not", "' ", "?",      "~"};
    json vocab = json::object();
    json added = json::array();
    for (size_t id = 0; id < tokens.size(); ++id) {
        vocab[tokens[id]] = id;
        if (id < 4) {
            added.push_back({{"id", id}, {"content", tokens[id]}, {"special", true}, {"normalized", false}});
        }
    }
    const auto special = [](const char* id, int type_id) {
        return json{{"SpecialToken", {{"id", id}, {"type_id", type_id}}}};
    };
    const auto text = [](const char* id, int type_id) {
        return json{{"Sequence", {{"id", id}, {"type_id", type_id}}}};
    };
    return {{"added_tokens", added},
            {"normalizer",
             {{"type", "BertNormalizer"},
              {"clean_text", true},
              {"handle_chinese_chars", true},
              {"strip_accents", nullptr},
              {"lowercase", true}}},
            {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
            {"post_processor",
             {{"type", "TemplateProcessing"},
              {"single", {special("[CLS]", 0), text("A", 0), special("[SEP]", 0)}},
              {"pair", {special("[CLS]", 0), text("A", 0), special("[SEP]", 0), text("B", 1), special("[SEP]", 1)}},
              {"special_tokens",
               {{"[CLS]", {{"id", "[CLS]"}, {"ids", {2}}, {"tokens", {"[CLS]"}}}},
                {"[SEP]", {{"id", "[SEP]"}, {"ids", {3}}, {"tokens", {"[SEP]"}}}}}}}},
            {"decoder", {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}}},
            {"model",
             {{"type", "WordPiece"},
              {"unk_token", "[UNK]"},
              {"continuing_subword_prefix", "##"},
              {"max_input_chars_per_word", 100},
              {"vocab", vocab}}}};
}

// Field changes by JSON pointer, applied to the word-piece document.
using Edits = std::vector<std::pair<std::string, json>>;

std::unique_ptr<tokenizers::Tokenizer> word_piece_tokenizer(const Edits& edits = {}) {
    json doc = word_piece_document();
    for (const auto& [pointer, value] : edits) {
        doc[json::json_pointer(pointer)] = value;
    }
    return tokenizers::Tokenizer::FromBlobJSON(doc.dump());
}

struct EncodeCase {
    Edits edits;
    std::string text;
    Ids ids;
};

void expect_encodes(const std::vector<EncodeCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(word_piece_tokenizer(c.edits)->Encode(c.text), c.ids)
            << "\"" << c.text << "\" with " << json(c.edits).dump();
    }
}

TEST(TokenizerWordPiece, ModelTakesLongestPiecesFirst) {
    const Edits short_words = {{"/model/max_input_chars_per_word", 5}};
    const Edits at_prefix = {{"/model/continuing_subword_prefix", "@@"}};
    const Edits keep_case = {{"/normalizer/lowercase", false}, {"/normalizer/strip_accents", false},
                             {"/model/max_input_chars_per_word", 4}};
    expect_encodes({
        {{}, "unaffable", {4, 5, 6}},
        {{}, "aaa", {7, 8, 8}},
        {{}, "xyz unaffable", {1, 4, 5, 6}},     // unknown word
        {{}, "unaffxyz", {1}},                   // one missing piece makes the whole word unknown
        {short_words, "unaffable", {1}},         // longer than the limit
        {short_words, "unaff", {4, 5}},          // at the limit
        {keep_case, "caf\u00e9", {11}},          // the limit counts characters, not bytes
        {at_prefix, "unaffable", {4, 20, 21}},   // another continuation prefix
    });
}

TEST(TokenizerWordPiece, NormalizerOptions) {
    const Edits keep_accents = {{"/normalizer/strip_accents", false}};
    const Edits keep_case = {{"/normalizer/lowercase", false}, {"/normalizer/strip_accents", true}};
    const Edits no_cjk = {{"/normalizer/handle_chinese_chars", false}};
    const Edits no_cleaning = {{"/normalizer/clean_text", false}};
    expect_encodes({
        {{}, "CAF\u00c9 Caf\u00e9", {10, 10}},                      // accents follow lowercasing when unset
        {keep_accents, "CAF\u00c9", {11}},
        {keep_case, "Caf\u00e9", {23}},
        {{}, "\u0130", {22}},                                        // dotted I lowercases to i and a mark
        {keep_accents, "\u0130", {1}},
        {{}, "a\u4e2d\u6587b", {7, 12, 13, 9}},                      // CJK ideographs stand alone
        {no_cjk, "a\u4e2d\u6587b", {1}},
        {{}, "un\x07" "aff\u200b" "able", {4, 5, 6}},                // controls and formats go
        {no_cleaning, "un\x07" "aff\u200b" "able", {1}},
        {{}, std::string("a\0\xEF\xBF\xBD" "a", 6), {7, 8}},         // so do NUL and U+FFFD
        {{}, "a\u0378a", {1}},                                       // unassigned code points stay
        {{}, "a\u3000b\tb", {7, 9, 9}},
    });
}

TEST(TokenizerWordPiece, PreTokenizerIsolatesPunctuation) {
    expect_encodes({
        {{}, "a,b!$", {7, 14, 9, 15, 19}},
        {{}, "a~b", {7, 32, 9}},  // ASCII symbols count as punctuation
        {{}, "cafe's", {10, 17, 18}},
        {{}, "  a \n b  ", {7, 9}},
        {{}, "[CLS] a[SEP]", {2, 7, 3}},  // special tokens are found before the words
    });
}

TEST(TokenizerWordPiece, DecoderJoinsPiecesAndCleansUp) {
    struct Case {
        Edits edits;
        Ids ids;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{}, {4, 5, 6, 14, 7, 15}, "unaffable, a!"},
        {{}, {2, 4, 5, 6, 3}, "[CLS] unaffable [SEP]"},
        {{}, {5, 6}, "##affable"},        // a leading continuation keeps its prefix
        {{}, {10, 17, 18, 7, 16}, "cafe ' s a."},  // cleanup looks at one token at a time
        {{}, {7, 24, 7, 25, 7, 26, 7, 27, 7, 28, 7, 29, 7, 30, 7, 31, 7, 16, 7, 14, 7, 15},
         "an't a'm a's a've a're a don't a' a? a. a, a!"},
        {{{"/decoder/cleanup", false}}, {4, 5, 6, 14, 7, 15}, "unaffable , a !"},
        {{{"/decoder/prefix", "@@"}}, {4, 20, 21, 5}, "unaffable ##aff"},
        {{}, {}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(word_piece_tokenizer(c.edits)->Decode(c.ids), c.text) << json(c.edits).dump();
    }
}

TEST(TokenizerWordPiece, SpecialTokensAndTypeIds) {
    const std::string b = "b";
    const json classic = {{"type", "BertProcessing"}, {"sep", {"[SEP]", 3}}, {"cls", {"[CLS]", 2}}};
    for (const json& processor : {word_piece_document()["post_processor"], classic}) {
        auto tok = word_piece_tokenizer({{"/post_processor", processor}});
        const auto single = tok->EncodeWithSpecialTokens("a a", nullptr, 0);
        EXPECT_EQ(single.ids, (Ids{2, 7, 7, 3})) << processor["type"];
        EXPECT_EQ(single.type_ids, (Ids{0, 0, 0, 0}));
        const auto pair = tok->EncodeWithSpecialTokens("a", &b, 0);
        EXPECT_EQ(pair.ids, (Ids{2, 7, 3, 9, 3})) << processor["type"];
        EXPECT_EQ(pair.type_ids, (Ids{0, 0, 0, 1, 1}));
        EXPECT_EQ(tok->Encode("a"), (Ids{7}));  // plain encoding adds none
    }
    // Without a post-processor nothing is added, and the second text has type 1.
    auto bare = word_piece_tokenizer({{"/post_processor", nullptr}});
    EXPECT_EQ(bare->EncodeWithSpecialTokens("a", &b, 0).ids, (Ids{7, 9}));
    EXPECT_EQ(bare->EncodeWithSpecialTokens("a", &b, 0).type_ids, (Ids{0, 1}));
    EXPECT_EQ(bare->EncodeWithSpecialTokens("a a a", nullptr, 2).ids, (Ids{7, 7}));
    EXPECT_THROW(bare->EncodeWithSpecialTokens("bad \xFF", nullptr, 0), std::invalid_argument);
    const std::string cut = "\xC3";
    EXPECT_THROW(bare->EncodeWithSpecialTokens("a", &cut, 0), std::invalid_argument);
}

TEST(TokenizerWordPiece, TruncatesLongestFirst) {
    struct Case {
        std::string first;
        std::optional<std::string> second;
        size_t max_length;
        Ids ids;
    };
    // Three special tokens around a pair, two around one text.
    const std::vector<Case> cases = {
        {"a a a a a", std::nullopt, 4, {2, 7, 7, 3}},
        {"a a a a a", std::nullopt, 2, {2, 3}},               // room for the special tokens only
        {"a a a a", "b", 5, {2, 7, 3, 9, 3}},                  // only the longer side loses
        {"", "b b b b", 5, {2, 3, 9, 9, 3}},                   // an empty side leaves the budget to the other
        {"a a a a", "", 5, {2, 7, 7, 3, 3}},
        {"a a a", "b b b", 6, {2, 7, 3, 9, 9, 3}},             // a tie gives the odd token to the second
        {"a a a a", "b b b", 6, {2, 7, 7, 3, 9, 3}},           // else to the longer side
        {"a", "b", 3, {2, 3, 3}},
        {"a", "b", 0, {2, 7, 3, 9, 3}},                        // no limit
        // Words stop once a text reaches max_length ids, so "b b b b b b" counts as 4
        // against the one word "aaaaa" of 5 pieces.
        {"aaaaa", "b b b b b b", 4, {2, 7, 3, 3}},
    };
    auto tok = word_piece_tokenizer();
    for (const auto& c : cases) {
        const std::string* second = c.second ? &*c.second : nullptr;
        const auto got = tok->EncodeWithSpecialTokens(c.first, second, c.max_length);
        EXPECT_EQ(got.ids, c.ids) << c.first << " / " << (second ? *second : "-") << " max " << c.max_length;
        EXPECT_EQ(got.type_ids.size(), got.ids.size());
    }
    const std::string b = "b";
    EXPECT_THROW(tok->EncodeWithSpecialTokens("a", nullptr, 1), std::invalid_argument);
    EXPECT_THROW(tok->EncodeWithSpecialTokens("a", &b, 2), std::invalid_argument);
}

TEST(TokenizerWordPiece, RefusesMalformedFields) {
    struct Case {
        const char* pointer;
        json value;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"/model/vocab", json::array(), "WordPiece model needs a \"vocab\" object"},
        {"/model/vocab/a", -3, "WordPiece model vocab entry \"a\""},
        {"/model/unk_token", "[NOPE]", "unk_token \"[NOPE]\""},
        {"/model/max_input_chars_per_word", -1, "max_input_chars_per_word"},
        {"/model/continuing_subword_prefix", 5, "continuing_subword_prefix"},
        {"/normalizer/lowercase", "yes", "lowercase"},
        {"/normalizer/strip_accents", 1, "strip_accents"},
        {"/decoder/cleanup", "no", "cleanup"},
        {"/decoder/prefix", false, "prefix"},
        {"/post_processor/single/1", {{"Sequence", {{"id", "B"}, {"type_id", 0}}}}, "sequence \"B\""},
        {"/post_processor/pair/1", {{"Sequence", {{"id", "C"}, {"type_id", 0}}}}, "sequence \"C\""},
        {"/post_processor/pair/0", {{"SpecialToken", {{"id", "[MISSING]"}, {"type_id", 0}}}}, "[MISSING]"},
        {"/post_processor/pair/0", {{"Other", json::object()}}, "neither Sequence nor SpecialToken"},
        {"/post_processor/single/1/Sequence/type_id", -1, "type_id"},
        {"/post_processor/special_tokens/[CLS]/ids", json{"x"}, "[CLS]"},
        {"/post_processor/special_tokens", json::array(), "special_tokens"},
        {"/post_processor/single", "[CLS] $A [SEP]", "single"},
        {"/post_processor", {{"type", "BertProcessing"}, {"sep", {"[SEP]"}}, {"cls", {"[CLS]", 2}}}, "\"sep\""},
        {"/post_processor", {{"type", "BertProcessing"}, {"sep", {"[SEP]", "3"}}, {"cls", {"[CLS]", 2}}}, "\"sep\""},
        {"/post_processor", {{"type", "BertProcessing"}, {"sep", {"[SEP]", 3}}}, "\"cls\""},
    };
    for (const auto& c : cases) {
        try {
            word_piece_tokenizer({{c.pointer, c.value}});
            ADD_FAILURE() << c.pointer << " = " << c.value.dump() << " was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.pointer << ": " << e.what();
        }
    }
}

// Each refused document names what it cannot serve.
TEST(TokenizerLoad, RefusesWhatItCannotServe) {
    const json base = merge_document(json{"a b"});
    struct Case {
        const char* pointer;
        json value;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"/normalizer", {{"type", "Lowercase"}}, "Lowercase"},
        {"/normalizer", {{"type", "Sequence"}, {"normalizers", {{{"type", "NFKC"}}}}}, "NFKC"},
        {"/pre_tokenizer", {{"type", "Whitespace"}}, "Whitespace"},
        {"/pre_tokenizer", {{"type", "Split"}, {"pattern", {{"Regex", "x"}}}, {"behavior", "Sideways"}}, "Sideways"},
        {"/pre_tokenizer", {{"type", "Split"}, {"pattern", {{"Regex", "(unclosed"}}}, {"behavior", "Isolated"}},
         "(unclosed"},
        {"/decoder", {{"type", "Metaspace"}}, "Metaspace"},
        {"/post_processor", {{"type", "RobertaProcessing"}}, "RobertaProcessing"},
        {"/model/type", "Unigram", "Unigram"},
        {"/model/byte_fallback", true, "byte_fallback"},
        {"/model/continuing_subword_prefix", "##", "continuing_subword_prefix"},
        {"/model/merges", json{"a x"}, "\"x\""},
        {"/model/merges", json{"abc"}, "abc"},
        {"/truncation", {{"max_length", 5}}, "truncation"},
        {"/added_tokens", json{{{"content", "<x>"}}}, "id"},
    };
    for (const auto& c : cases) {
        json doc = base;
        doc[json::json_pointer(c.pointer)] = c.value;
        try {
            tokenizers::Tokenizer::FromBlobJSON(doc.dump());
            ADD_FAILURE() << c.pointer << " = " << c.value.dump() << " was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.pointer << ": " << e.what();
        }
    }
    EXPECT_THROW(tokenizers::Tokenizer::FromBlobJSON("{\"model\": "), std::runtime_error);
    EXPECT_THROW(tokenizers::Tokenizer::FromBlobJSON("[]"), std::runtime_error);
    EXPECT_THROW(tokenizers::Tokenizer::FromFile(kavri_test::temp_dir("tokenizer-load") + "/missing.json"),
                 std::runtime_error);
}

// A component nested `depth` Sequences deep around one leaf, written as text: building
// it as a json value and dumping it would itself recurse that deep.
std::string nested_component(const std::string& list_key, const std::string& leaf, int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) {
        text += "{\"type\": \"Sequence\", \"" + list_key + "\": [";
    }
    text += leaf;
    for (int i = 0; i < depth; ++i) {
        text += "]}";
    }
    return text;
}

// The word-piece document with one component replaced by raw JSON text.
std::string with_component(const std::string& key, const std::string& component_text) {
    json doc = word_piece_document();
    doc[key] = "@@COMPONENT@@";
    std::string text = doc.dump();
    const std::string mark = "\"@@COMPONENT@@\"";
    return text.replace(text.find(mark), mark.size(), component_text);
}

struct NestingCase {
    const char* key;
    const char* list_key;
    const char* leaf;
};

// Each Sequence is built by recursion; a hostile document nests them until the stack
// runs out. A few levels load; tens of thousands give an error naming the component.
TEST(TokenizerLoad, RefusesSequencesNestedTooDeep) {
    const std::vector<NestingCase> cases = {
        {"normalizer", "normalizers", R"({"type": "NFC"})"},
        {"pre_tokenizer", "pretokenizers", R"({"type": "BertPreTokenizer"})"},
        {"decoder", "decoders", R"({"type": "WordPiece"})"},
        {"post_processor", "processors", R"({"type": "ByteLevel"})"},
    };
    for (const auto& c : cases) {
        auto shallow = tokenizers::Tokenizer::FromBlobJSON(with_component(c.key, nested_component(c.list_key, c.leaf, 4)));
        EXPECT_EQ(shallow->Encode("un"), (Ids{4})) << c.key;
        for (int depth : {33, 50000}) {
            try {
                tokenizers::Tokenizer::FromBlobJSON(with_component(c.key, nested_component(c.list_key, c.leaf, depth)));
                ADD_FAILURE() << c.key << " nested " << depth << " deep was accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find(std::string(c.key) + " Sequence nests deeper than 32 levels"),
                          std::string::npos)
                    << e.what();
            }
        }
        EXPECT_NO_THROW(tokenizers::Tokenizer::FromBlobJSON(with_component(c.key, nested_component(c.list_key, c.leaf, 32))))
            << c.key;
    }
}

// The JSON reader keeps its own stack on the heap: a document nested 100,000 deep where
// no component is expected parses, and the part that must be a component is refused.
TEST(TokenizerLoad, DeepJsonReachesTheComponentChecks) {
    const int depth = 100000;
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    json doc = word_piece_document();
    doc["unused"] = "@@DEEP@@";
    std::string text = doc.dump();
    text.replace(text.find("\"@@DEEP@@\""), 10, deep);
    EXPECT_EQ(tokenizers::Tokenizer::FromBlobJSON(text)->Encode("un"), (Ids{4}));
    try {
        tokenizers::Tokenizer::FromBlobJSON(with_component("decoder", deep));
        ADD_FAILURE() << "a deep array as the decoder was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("decoder has no \"type\""), std::string::npos) << e.what();
    }
}

// One id for two entries would leave one of them unreachable and count both in the
// vocabulary size; such documents are refused, naming the id.
TEST(TokenizerLoad, RefusesTwoEntriesWithOneId) {
    const auto added = [](int id, const char* content) {
        return json{{"id", id}, {"content", content}, {"special", true}, {"normalized", false}};
    };
    struct Case {
        const char* what;
        Edits edits;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"WordPiece vocab", {{"/model/vocab/zz", 7}}, "share id 7"},
        {"added tokens", {{"/added_tokens/4", added(40, "<x>")}, {"/added_tokens/5", added(40, "<y>")}},
         "share id 40"},
        {"added token on a vocab id", {{"/added_tokens/4", added(7, "<x>")}}, "share id 7"},
    };
    for (const auto& c : cases) {
        try {
            word_piece_tokenizer(c.edits);
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
    json doc = merge_document(json{"a b"});
    doc["model"]["vocab"]["zz"] = 2;
    try {
        tokenizers::Tokenizer::FromBlobJSON(doc.dump());
        ADD_FAILURE() << "BPE vocab with a shared id was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("share id 2"), std::string::npos) << e.what();
    }
    // The same token listed as an added token at its vocab id is no conflict.
    auto tok = word_piece_tokenizer({{"/added_tokens/4", added(7, "a")}});
    EXPECT_EQ(tok->GetVocabSize(), 33u);
}

}  // namespace
