// The text streamer hands out only final text, and all of it.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavriproc/text-streamer.h"
#include "tiny-tokenizer.h"
#include "tokenizers-cpp.h"

namespace {

using Ids = std::vector<int>;
const std::string kReplacement = "\xEF\xBF\xBD";

bool valid_utf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) {
            return false;
        }
        for (size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += n;
    }
    return true;
}

// Forwards to the real tokenizer and records the longest id list it was asked to
// decode, to show that the streamer decodes a window and not the whole history.
class CountingTokenizer : public tokenizers::Tokenizer {
   public:
    explicit CountingTokenizer(tokenizers::Tokenizer* inner) : inner_(inner) {}
    std::vector<int32_t> Encode(const std::string& text) override { return inner_->Encode(text); }
    std::vector<std::vector<int32_t>> EncodeBatch(const std::vector<std::string>& texts) override {
        return inner_->EncodeBatch(texts);
    }
    std::string Decode(const std::vector<int32_t>& ids) override {
        longest = std::max(longest, ids.size());
        return inner_->Decode(ids);
    }
    size_t GetVocabSize() override { return inner_->GetVocabSize(); }
    std::string IdToToken(int32_t id) override { return inner_->IdToToken(id); }
    int32_t TokenToId(const std::string& token) override { return inner_->TokenToId(token); }
    size_t longest = 0;

   private:
    tokenizers::Tokenizer* inner_;
};

class TokenizerStreamer : public ::testing::Test {
   protected:
    void SetUp() override {
        tok_ = tokenizers::Tokenizer::FromBlobJSON(
            kavri_testing::make_tiny_tokenizer_json(700, {{"<|im_start|>", 600}, {"<|im_end|>", 601}}));
    }
    // With no special ids below 256, byte b is token b.
    static Ids bytes_of(const std::string& text) {
        Ids ids;
        for (unsigned char c : text) {
            ids.push_back(c);
        }
        return ids;
    }
    std::unique_ptr<tokenizers::Tokenizer> tok_;
};

struct StreamCase {
    const char* name;
    Ids ids;
    bool valid_text;  // false: the bytes themselves are broken
};

TEST_F(TokenizerStreamer, PiecesAreFinalAndAddUpToDecode) {
    ASSERT_EQ(tok_->Decode({0xE2, 0x82, 0xAC}), "\xE2\x82\xAC");
    const std::vector<StreamCase> cases = {
        {"ascii", bytes_of("Hello, world!"), true},
        {"two-byte letters", bytes_of("naïve café Ωμέγα Привет"), true},
        {"three-byte CJK", bytes_of("日本語のテキスト"), true},
        {"four-byte emoji", bytes_of("🙂🎉 ok 😀"), true},
        {"ZWJ family", bytes_of("👨\u200d👩\u200d👧\u200d👦!"), true},
        {"combining marks", bytes_of("e\u0301a\u0308"), true},
        {"encoded mixed", {}, true},
        {"with special tokens", {}, true},
        {"cut at the end", bytes_of("ok \xF0\x9F\x98"), false},
        {"broken bytes", {0xFF, 0xFF, 0x41, 0xE2, 0x82, 0x41, 0xC0, 0xAF, 0xED, 0xA0, 0x80}, false},
        {"lone continuations", {0x80, 0x80, 0xE6, 0x97, 0xA5, 0xBF}, false},
    };
    for (StreamCase c : cases) {
        if (std::string(c.name) == "encoded mixed") {
            for (int32_t id : tok_->Encode("The image shows 日本語 text and 🙂 emoji, naïve.")) c.ids.push_back(id);
        } else if (std::string(c.name) == "with special tokens") {
            for (int32_t id : tok_->Encode("<|im_start|>assistant\nΓειά 🙂<|im_end|>")) c.ids.push_back(id);
        }
        SCOPED_TRACE(c.name);
        TextStreamer streamer(nullptr, tok_.get(), true, true);
        std::string joined;
        for (int id : c.ids) {
            const std::string piece = streamer.put({id}, false);
            EXPECT_TRUE(valid_utf8(piece)) << "piece after id " << id;
            if (c.valid_text) {
                EXPECT_FALSE(piece.size() >= 3 && piece.compare(piece.size() - 3, 3, kReplacement) == 0)
                    << "piece after id " << id << " ends with a replacement character";
            }
            joined += piece;
        }
        joined += streamer.end(false);
        EXPECT_EQ(joined, tok_->Decode(c.ids));
        // end cleared the stream.
        EXPECT_EQ(streamer.end(false), "");
        EXPECT_EQ(streamer.put(bytes_of("x"), false), "x");
    }
}

TEST_F(TokenizerStreamer, ContinuesAfterThePromptAndKeepsAWindow) {
    CountingTokenizer counting(tok_.get());
    TextStreamer streamer(nullptr, &counting, true, true);
    const Ids prompt = bytes_of("Prompt with ünïcode \xE2\x82");  // ends inside a character
    streamer.put(prompt, false);
    counting.longest = 0;

    Ids generated = {0xAC};  // completes the euro sign
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        for (int id : bytes_of(i % 3 ? " word" : " 日本🙂")) generated.push_back(id);
    }
    for (int id : generated) {
        text += streamer.put({id}, false);
    }
    text += streamer.end(false);

    Ids all = prompt;
    all.insert(all.end(), generated.begin(), generated.end());
    const std::string full = tok_->Decode(all);
    const std::string prompt_text = "Prompt with ünïcode ";
    ASSERT_EQ(full.compare(0, prompt_text.size(), prompt_text), 0);
    EXPECT_EQ(text, full.substr(prompt_text.size()));
    EXPECT_LE(counting.longest, 8u);
}

TEST_F(TokenizerStreamer, WritesToItsStream) {
    for (bool skip_prompt : {true, false}) {
        std::ostringstream out;
        TextStreamer streamer(&out, tok_.get(), skip_prompt, true);
        BaseStreamer& base = streamer;
        base.put(bytes_of("Question? "));
        base.put(bytes_of("Answer \xF0\x9F"));
        EXPECT_EQ(out.str(), std::string(skip_prompt ? "" : "Question? ") + "Answer ");
        base.put(bytes_of("\x99\x82 done"));
        base.end();
        EXPECT_EQ(out.str(), std::string(skip_prompt ? "" : "Question? ") + "Answer 🙂 done");
        // After end the next ids start a new stream, prompt first.
        base.put(bytes_of("Next prompt"));
        base.put(bytes_of(" reply"));
        EXPECT_EQ(out.str(), std::string(skip_prompt ? "" : "Question? ") + "Answer 🙂 done" +
                                 (skip_prompt ? "" : "Next prompt") + " reply");
    }
}

TEST_F(TokenizerStreamer, RefusedIdsLeaveTheStreamIntact) {
    TextStreamer streamer(nullptr, tok_.get(), true, true);
    EXPECT_EQ(streamer.put(bytes_of("ab \xE2\x82"), false), "ab ");
    EXPECT_THROW(streamer.put({5, 100000}, false), std::out_of_range);
    EXPECT_EQ(streamer.put({0xAC}, false), "\xE2\x82\xAC");
    EXPECT_EQ(streamer.end(false), "");
}

TEST_F(TokenizerStreamer, ReturningFormsDoNotWrite) {
    std::ostringstream out;
    TextStreamer streamer(&out, tok_.get(), false, false);
    EXPECT_EQ(streamer.put(bytes_of("abc \xE2"), false), "abc ");
    EXPECT_EQ(streamer.end(false), kReplacement);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(streamer.put(bytes_of("x"), true), "x");
    EXPECT_EQ(out.str(), "x");
}

}  // namespace
