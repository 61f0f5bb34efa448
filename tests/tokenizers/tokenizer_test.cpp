// Hand-checked behaviour of the tokenizer on small documents; agreement with the
// reference implementation is in conformance_test.cpp.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_paths.h"
#include "tiny-tokenizer.h"
#include "tokenizers_cpp.h"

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
        {"/post_processor", {{"type", "BertProcessing"}}, "BertProcessing"},
        {"/model/type", "WordPiece", "WordPiece"},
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

}  // namespace
