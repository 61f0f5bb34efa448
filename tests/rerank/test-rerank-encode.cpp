// encode: pairs padded into one batch. With a stand-in tokenizer the padding rules are
// checked on their own; with the WordPiece fixture document the whole path from text to
// scores.
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "rerank-test-util.h"

using namespace rerank_test;

namespace {

// One id per word (10 + its length), [CLS] 2 and [SEP] 3 as the post-processor would add
// them, longest-first truncation; remembers the last max_length it was given.
class WordCountTokenizer : public tokenizers::Tokenizer {
   public:
    // pad_id is what TokenToId answers for [PAD], -1 standing for no [PAD] token; vocab is only
    // what GetVocabSize reports, which load_model compares with the model's table (see
    // TokenizerLargerThanTheVocabulary).
    explicit WordCountTokenizer(int32_t pad_id, size_t vocab = 40) : pad_id_(pad_id), vocab_(vocab) {}

    std::vector<int32_t> Encode(const std::string& text) override {
        std::istringstream in(text);
        std::vector<int32_t> ids;
        for (std::string w; in >> w;) {
            // Lengths are capped at 20, so ids run 11 through 30: "a" is 11, "ccc" 13, and any
            // word of 20 bytes or more 30, all inside the default vocabulary of 40.
            ids.push_back(10 + static_cast<int32_t>(std::min<size_t>(w.size(), 20)));
        }
        return ids;
    }
    std::vector<std::vector<int32_t>> EncodeBatch(const std::vector<std::string>& texts) override {
        std::vector<std::vector<int32_t>> out;
        for (const auto& t : texts) out.push_back(Encode(t));
        return out;
    }
    std::string Decode(const std::vector<int32_t>&) override { return ""; }
    size_t GetVocabSize() override { return vocab_; }
    std::string IdToToken(int32_t) override { return ""; }
    // Only [PAD] resolves; every other token gives -1.
    int32_t TokenToId(const std::string& token) override { return token == "[PAD]" ? pad_id_ : -1; }

    Encoding EncodeWithSpecialTokens(const std::string& first, const std::string* second, size_t max_length) override {
        // Recorded before any cutting, so a test can check which bound encode passed.
        last_max_length = max_length;
        // Expects a second text: second is dereferenced without a check.
        std::vector<int32_t> a = Encode(first), b = Encode(*second);
        // max_length 0 means no cut; otherwise the longer side loses its last token, the first
        // side on a tie, until the pair and its three specials fit: with 24 and query "q", a
        // 40-word document shrinks to 20 words, since 1 + 20 + 3 = 24.
        while (max_length > 0 && a.size() + b.size() + 3 > max_length) {
            (a.size() >= b.size() ? a : b).pop_back();
        }
        Encoding e;
        e.ids.push_back(2);
        e.ids.insert(e.ids.end(), a.begin(), a.end());
        e.ids.push_back(3);
        // [CLS], the first text and the middle [SEP] take type 0; the resize below gives the
        // second text and the closing [SEP] type 1.
        e.type_ids.assign(e.ids.size(), 0);
        e.ids.insert(e.ids.end(), b.begin(), b.end());
        e.ids.push_back(3);
        e.type_ids.resize(e.ids.size(), 1);
        return e;
    }

    // Public so tests read it through FakePipeline::tokenizer.
    size_t last_max_length = 0;

   private:
    int32_t pad_id_;
    size_t vocab_;
};

struct FakePipeline {
    // Points into the tokenizer the pipeline owns; it is valid only while pipeline lives.
    WordCountTokenizer* tokenizer;
    std::unique_ptr<oskel_rerank::RerankPipeline> pipeline;
};

// The random fixture (24 positions) behind a WordCountTokenizer.
FakePipeline fake_pipeline(const std::string& dir, int32_t pad_id) {
    kavri_fixture::write_rerank_fixture(dir + "/model.gguf");
    auto tokenizer = std::make_unique<WordCountTokenizer>(pad_id);
    // Taken before the move, which leaves tokenizer empty.
    WordCountTokenizer* raw = tokenizer.get();
    auto pipeline = std::make_unique<oskel_rerank::RerankPipeline>(std::move(tokenizer));
    // EXPECT, not ASSERT: ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(pipeline->load_model(dir + "/model.gguf"));
    return {raw, std::move(pipeline)};
}

std::string n_words(size_t n) {
    std::string s;
    // Each word is 4 bytes, so every one encodes as 14; the trailing space is dropped by the
    // stream.
    for (size_t i = 0; i < n; i++) s += "word ";
    return s;
}

}  // namespace

// Query "a bb" is 11 12; the rows hold 6, 5 and 8 tokens ("" leaves [SEP] [SEP] back to back), so
// with multiple 1 the width is 8 and the padding takes pad id 1, type 0 and mask 0.
TEST(RerankEncodePadding, RowsFollowTheDocuments) {
    const std::string dir = kavri_test::temp_dir("rerank_encode_rows");
    FakePipeline f = fake_pipeline(dir, 1);
    const auto [ids, types, mask] = f.pipeline->encode("a bb", {"ccc", "", "dddd eeeee ffffff"}, 1);
    EXPECT_EQ(f.tokenizer->last_max_length, 24u);  // the model's position table
    const std::vector<size_t> shape = {3, 8};
    ASSERT_EQ(ids.shape(), shape);
    ASSERT_EQ(types.shape(), shape);
    ASSERT_EQ(mask.shape(), shape);
    const xt::xarray<int32_t> want_ids = {{2, 11, 12, 3, 13, 3, 1, 1},  //
                                          {2, 11, 12, 3, 3, 1, 1, 1},
                                          {2, 11, 12, 3, 14, 15, 16, 3}};
    const xt::xarray<int32_t> want_types = {{0, 0, 0, 0, 1, 1, 0, 0},  //
                                            {0, 0, 0, 0, 1, 0, 0, 0},
                                            {0, 0, 0, 0, 1, 1, 1, 1}};
    const xt::xarray<float> want_mask = {{1, 1, 1, 1, 1, 1, 0, 0},  //
                                         {1, 1, 1, 1, 1, 0, 0, 0},
                                         {1, 1, 1, 1, 1, 1, 1, 1}};
    EXPECT_EQ(ids, want_ids);
    EXPECT_EQ(types, want_types);
    EXPECT_EQ(mask, want_mask);
    // What encode gives, score takes.
    EXPECT_EQ(f.pipeline->score(ids, types, mask).size(), 3u);
}

TEST(RerankEncodePadding, LengthRoundsUpButNeverPastThePositions) {
    const std::string dir = kavri_test::temp_dir("rerank_encode_round");
    FakePipeline f = fake_pipeline(dir, 1);
    struct Case {
        size_t doc_words;  // the pair holds doc_words + 4 tokens (query "q")
        int multiple;
        size_t len;
    };
    // Width is the longest row rounded up to multiple, then held at 24; the "x" row (5 tokens)
    // never sets it. 5 words: 9 tokens, to 16. 17 words with 5: 21 rounds to 25, held at 24. 40
    // words: cut to 24 first.
    for (const Case& c : {Case{3, 1, 7}, Case{3, 8, 8}, Case{4, 8, 8}, Case{5, 8, 16}, Case{18, 8, 22 + 2},
                          Case{16, 5, 20}, Case{17, 5, 24}, Case{40, 7, 24}}) {
        SCOPED_TRACE(std::to_string(c.doc_words) + " words, multiple " + std::to_string(c.multiple));
        const auto enc = f.pipeline->encode("q", {n_words(c.doc_words), "x"}, c.multiple);
        EXPECT_EQ(std::get<0>(enc).shape()[1], c.len);
        // The last real token of row 0 sits at min(doc_words + 4, 24) - 1 and must be unmasked, so
        // a truncated row still fills all 24 columns.
        EXPECT_EQ(std::get<2>(enc)(0, std::min(c.doc_words + 4, size_t(24)) - 1), 1.0f);
    }
}

TEST(RerankEncodePadding, PadIdAndEdgeCases) {
    const std::string dir = kavri_test::temp_dir("rerank_encode_edges");
    {
        FakePipeline no_pad = fake_pipeline(dir, -1);  // no [PAD] token: id 0
        // Row 0 is 2 11 3 11 3 and row 1 is 2 11 3 11 11 11 3, so columns 5 and 6 of row 0 are
        // padding.
        const auto enc = no_pad.pipeline->encode("q", {"a", "a b c"}, 1);
        EXPECT_EQ(std::get<0>(enc)(0, 5), 0);
        EXPECT_EQ(std::get<0>(enc)(0, 6), 0);
    }
    FakePipeline f = fake_pipeline(dir, 7);
    EXPECT_EQ(std::get<0>(f.pipeline->encode("q", {"a", "a b c"}, 1))(0, 5), 7);

    // No documents give {0, 0} arrays whatever the multiple, and score accepts them.
    const auto none = f.pipeline->encode("query", {}, 8);
    EXPECT_EQ(std::get<0>(none).shape(), (std::vector<size_t>{0, 0}));
    EXPECT_EQ(std::get<1>(none).shape(), (std::vector<size_t>{0, 0}));
    EXPECT_EQ(std::get<2>(none).shape(), (std::vector<size_t>{0, 0}));
    EXPECT_EQ(f.pipeline->score(std::get<0>(none), std::get<1>(none), std::get<2>(none)).size(), 0u);

    // A multiple below 1 is refused as invalid_argument, zero as well as negative.
    EXPECT_THROW(f.pipeline->encode("q", {"a"}, 0), std::invalid_argument);
    EXPECT_THROW(f.pipeline->encode("q", {"a"}, -3), std::invalid_argument);
}

// A tokenizer whose ids the model's embedding table cannot hold is refused at load.
TEST(RerankEncodePadding, TokenizerLargerThanTheVocabulary) {
    const std::string dir = kavri_test::temp_dir("rerank_encode_vocab");
    kavri_fixture::write_rerank_fixture(dir + "/model.gguf");
    // The fixture's vocabulary holds 54 tokens, far fewer than the 1000 this tokenizer reports.
    oskel_rerank::RerankPipeline pipeline(std::make_unique<WordCountTokenizer>(1, 1000));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(pipeline.load_model(dir + "/model.gguf"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("the tokenizer has 1000 tokens"), std::string::npos) << err;
}

// ---- the WordPiece fixture document ----

namespace {

// {rows, columns} of fixture-vocabulary ids.
xt::xarray<int32_t> token_rows(const std::vector<std::vector<std::string>>& rows) {
    // The column count comes from row 0, so every row must be as long; a token missing from the
    // vocabulary fails the test and stores its negative id.
    xt::xarray<int32_t> a = xt::zeros<int32_t>({rows.size(), rows.empty() ? size_t(0) : rows[0].size()});
    for (size_t r = 0; r < rows.size(); r++) {
        for (size_t i = 0; i < rows[r].size(); i++) {
            a(r, i) = kavri_fixture::rerank_fixture_token(rows[r][i]);
            EXPECT_GE(a(r, i), 0) << rows[r][i];
        }
    }
    return a;
}

// Returns null when create_pipeline fails, and returns the pipeline even when load_model failed;
// callers ASSERT on null themselves.
std::unique_ptr<oskel_rerank::Pipeline> text_pipeline(const std::string& dir, const std::string& model) {
    kavri_fixture::write_rerank_tokenizer(dir + "/tokenizer.json");
    auto pipeline = oskel_rerank::create_pipeline(dir + "/tokenizer.json");
    EXPECT_NE(pipeline, nullptr);
    if (pipeline) {
        EXPECT_TRUE(pipeline->load_model(model));
    }
    return pipeline;
}

}  // namespace

TEST(RerankEncodeText, PairsAsTheModelReadsThem) {
    const std::string dir = kavri_test::temp_dir("rerank_text_pairs");
    kavri_fixture::write_rerank_fixture(dir + "/model.gguf");
    auto pipeline = text_pipeline(dir, dir + "/model.gguf");
    ASSERT_NE(pipeline, nullptr);
    // Shows lowercasing, "?" split from its word, "jumps" as jump ##s, "zebra" as [UNK] and the
    // empty document as [SEP] [SEP]; the width is the longest row, 13.
    const auto [ids, types, mask] = pipeline->encode("Where is the FOX?", {"the quick fox jumps", "", "zebra"}, 1);
    const xt::xarray<int32_t> want_ids = token_rows(
        {{"[CLS]", "where", "is", "the", "fox", "?", "[SEP]", "the", "quick", "fox", "jump", "##s", "[SEP]"},
         {"[CLS]", "where", "is", "the", "fox", "?", "[SEP]", "[SEP]", "[PAD]", "[PAD]", "[PAD]", "[PAD]", "[PAD]"},
         {"[CLS]", "where", "is", "the", "fox", "?", "[SEP]", "[UNK]", "[SEP]", "[PAD]", "[PAD]", "[PAD]", "[PAD]"}});
    const xt::xarray<int32_t> want_types = {{0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1},
                                            {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
                                            {0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0}};
    EXPECT_EQ(ids, want_ids);
    EXPECT_EQ(types, want_types);
    // Comparing the mask with ids != 0 requires [PAD] to be id 0 and no real token in these rows
    // to be 0.
    EXPECT_EQ(xt::xarray<int32_t>(xt::cast<int32_t>(mask)), xt::xarray<int32_t>(xt::not_equal(want_ids, 0)));

    const auto empty_query = pipeline->encode("", {"fox"}, 1);
    // An empty query still gives [CLS] [SEP] ahead of the document.
    EXPECT_EQ(std::get<0>(empty_query), token_rows({{"[CLS]", "[SEP]", "fox", "[SEP]"}}));
    EXPECT_EQ(pipeline->score(std::get<0>(empty_query), std::get<1>(empty_query), std::get<2>(empty_query)).size(), 1u);

}

// Text that is not UTF-8 is refused naming the text: the document's index, or the query.
TEST(RerankEncodeText, InvalidTextIsNamed) {
    const std::string dir = kavri_test::temp_dir("rerank_text_invalid");
    kavri_fixture::write_rerank_fixture(dir + "/model.gguf");
    auto pipeline = text_pipeline(dir, dir + "/model.gguf");
    ASSERT_NE(pipeline, nullptr);
    struct Case {
        std::string query;
        std::vector<std::string> documents;
        const char* named;
    };
    // Texts are checked query first, then documents in order, and the first bad one is named: in
    // the third case document 2 is also bad but document 1 is reported, and in the last the query
    // wins over document 1.
    const Case cases[] = {
        {"fox", {"bad \xff byte", "ok"}, "encode: document 0: "},
        {"fox", {"ok", "fine", "cut \xc3"}, "encode: document 2: "},
        {"fox", {"ok", "\xed\xa0\x80 surrogate", "\xff"}, "encode: document 1: "},
        {"bad \xc3", {"ok", "\xff"}, "encode: the query: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named);
        try {
            pipeline->encode(c.query, c.documents, 1);
            ADD_FAILURE() << "encoded";
        } catch (const std::invalid_argument& e) {
            // rfind(named, 0) == 0 tests that the message starts with named.
            EXPECT_EQ(std::string(e.what()).rfind(c.named, 0), 0u) << e.what();
            EXPECT_NE(std::string(e.what()).find("not valid UTF-8"), std::string::npos) << e.what();
        }
    }
}

// Long texts are cut longest-first to the position table: a long document gives way
// before the query does, and every row still scores.
TEST(RerankEncodeText, LongTextsFitThePositionTable) {
    const std::string dir = kavri_test::temp_dir("rerank_text_long");
    kavri_fixture::write_rerank_fixture(dir + "/model.gguf");  // 24 positions
    auto pipeline = text_pipeline(dir, dir + "/model.gguf");
    ASSERT_NE(pipeline, nullptr);
    std::string long_text;
    for (int i = 0; i < 60; i++) long_text += "red fish ";
    // The query with [CLS] and two [SEP] takes 7 of 24 positions, leaving the document 17 tokens;
    // the width is 24, the cap, under multiple 8.
    const auto [ids, types, mask] = pipeline->encode("where is the fox", {long_text, "the sun"}, 8);
    ASSERT_EQ(ids.shape(), (std::vector<size_t>{2, 24}));
    EXPECT_EQ(ids(0, 23), kavri_fixture::rerank_fixture_token("[SEP]"));
    EXPECT_EQ(ids(0, 4), kavri_fixture::rerank_fixture_token("fox"));  // the query is whole
    EXPECT_EQ(ids(0, 5), kavri_fixture::rerank_fixture_token("[SEP]"));
    // Every column of the cut row is a real token.
    EXPECT_EQ(xt::sum(xt::view(mask, 0, xt::all()))(), 24.0f);

    // The query is now the longer side, so it is cut to 24 - 3 - 2 = 19 tokens and "the sun" lands
    // at 21 and 22, before the [SEP] at 23.
    const auto long_query = pipeline->encode(long_text, {"the sun"}, 1);
    EXPECT_EQ(std::get<0>(long_query).shape()[1], 24u);
    // The document stays whole: ... [SEP] the sun [SEP].
    EXPECT_EQ(std::get<0>(long_query)(0, 21), kavri_fixture::rerank_fixture_token("the"));
    EXPECT_EQ(std::get<0>(long_query)(0, 22), kavri_fixture::rerank_fixture_token("sun"));
    // Scores the first batch, whose long row was cut to the position table.
    const xt::xarray<float> s = pipeline->score(ids, types, mask);
    EXPECT_EQ(s.size(), 2u);
}

// From text to ranking: the overlap model orders documents by the words they share with
// the query, whatever their case and punctuation.
TEST(RerankEncodeText, RanksBySharedWords) {
    const std::string dir = kavri_test::temp_dir("rerank_text_rank");
    kavri_fixture::write_overlap_model(dir + "/overlap.gguf");
    auto pipeline = text_pipeline(dir, dir + "/overlap.gguf");
    ASSERT_NE(pipeline, nullptr);
    const std::vector<std::string> docs = {"A lazy dog sat on the mat.", "The quick brown fox jumps!",
                                           "Red fish swim in the river.", "QUICK, quick fox."};
    // shared with the query (the, quick, brown, fox): 1, 4 ("jumps" is jump ##s), 1, 3
    const auto enc = pipeline->encode("Where is the quick brown fox?", docs, 4);
    // Repeats count: document 3 shares 3 through "quick" twice and "fox", while documents 0 and 2
    // share only "the", hence the near-equal pair.
    const xt::xarray<float> s = pipeline->score(std::get<0>(enc), std::get<1>(enc), std::get<2>(enc));
    ASSERT_EQ(s.size(), 4u);
    EXPECT_GT(s(1), s(3));
    EXPECT_GT(s(3), s(0));
    EXPECT_GT(s(3), s(2));
    EXPECT_NEAR(s(0), s(2), 1e-3);
}

// What can never score is refused when it is loaded: a tokenizer that does not mark the
// pair (no post-processor, or one that adds no special tokens), and a position table too
// short for [CLS] query [SEP] document [SEP] with one token each.
TEST(RerankEncodeText, TokenizerWithoutAPairTemplateGivesNoPipeline) {
    const std::string dir = kavri_test::temp_dir("rerank_text_no_pair");
    struct Case {
        const char* name;
        nlohmann::json post_processor;
    };
    // Template pieces that put the two texts in with types 0 and 1 but add no special token.
    const nlohmann::json seq_a = {{"Sequence", {{"id", "A"}, {"type_id", 0}}}};
    const nlohmann::json seq_b = {{"Sequence", {{"id", "B"}, {"type_id", 1}}}};
    const Case cases[] = {
        {"none", nullptr},
        {"byte_level", {{"type", "ByteLevel"}}},
        {"template_without_specials",
         {{"type", "TemplateProcessing"}, {"single", {seq_a}}, {"pair", {seq_a, seq_b}}, {"special_tokens", {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json doc = nlohmann::json::parse(kavri_fixture::make_rerank_tokenizer_json());
        // nullptr becomes a JSON null, removing the post-processor in the "none" case.
        doc["post_processor"] = c.post_processor;
        const std::string path = dir + "/" + c.name + ".json";
        // Each case gets its own file, named after the case, and the error must name that path.
        std::ofstream(path) << doc.dump();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(oskel_rerank::create_pipeline(path), nullptr);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(path), std::string::npos) << err;
        EXPECT_NE(err.find("post_processor adds no special tokens around a pair"), std::string::npos) << err;
    }
}

TEST(RerankEncodeText, PositionsTooFewForAPairAreRefused) {
    const std::string dir = kavri_test::temp_dir("rerank_text_positions");
    kavri_fixture::write_rerank_tokenizer(dir + "/tokenizer.json");
    // The shortest pair, [CLS] q [SEP] d [SEP], needs 5 positions, so 1, 3 and 4 are refused and 5
    // just loads.
    for (uint32_t positions : {1u, 3u, 4u, 5u}) {
        SCOPED_TRACE(positions);
        kavri_fixture::RerankFixtureConfig config;
        config.max_positions = positions;
        const std::string model = dir + "/positions-" + std::to_string(positions) + ".gguf";
        kavri_fixture::write_rerank_fixture(model, config);
        auto pipeline = oskel_rerank::create_pipeline(dir + "/tokenizer.json");
        ASSERT_NE(pipeline, nullptr);
        ::testing::internal::CaptureStderr();
        const bool loaded = pipeline->load_model(model);
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (positions < 5) {
            EXPECT_FALSE(loaded);
            EXPECT_NE(err.find("GGUF key rerank.max_positions is " + std::to_string(positions) +
                               ", fewer than the 5 positions"),
                      std::string::npos)
                << err;
            // The failed load leaves no model, so encode throws runtime_error rather than
            // invalid_argument.
            EXPECT_THROW(pipeline->encode("fox", {"cat"}, 1), std::runtime_error);
        } else {
            ASSERT_TRUE(loaded) << err;
            // The shortest pair fits whole; longer texts are cut to one token each.
            const auto pair = pipeline->encode("fox", {"cat"}, 1);
            EXPECT_EQ(std::get<0>(pair), token_rows({{"[CLS]", "fox", "[SEP]", "cat", "[SEP]"}}));
            // Longest-first cutting at 5 positions leaves one token per text: "the red fox" keeps
            // "the" and "a cat sat" keeps "a".
            const auto cut = pipeline->encode("the red fox", {"a cat sat", "dog"}, 1);
            EXPECT_EQ(std::get<0>(cut), token_rows({{"[CLS]", "the", "[SEP]", "a", "[SEP]"},
                                                    {"[CLS]", "the", "[SEP]", "dog", "[SEP]"}}));
            const xt::xarray<float> s = pipeline->score(std::get<0>(cut), std::get<1>(cut), std::get<2>(cut));
            // The rows differ only in the document token, so the scores must differ.
            EXPECT_NE(s(0), s(1));
        }
    }
}

TEST(RerankEncodeText, UnreadableTokenizerGivesNoPipeline) {
    const std::string dir = kavri_test::temp_dir("rerank_text_bad_tokenizer");
    // Truncated JSON; the loop also tries a path that does not exist, and both must fail naming
    // the path.
    std::ofstream(dir + "/broken.json") << "{\"model\": ";
    for (const std::string& path : {dir + "/broken.json", dir + "/absent.json"}) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(oskel_rerank::create_pipeline(path), nullptr);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(path), std::string::npos) << err;
    }
}
