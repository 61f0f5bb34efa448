// End to end under the built-in JSON grammar: a synthetic byte-level vocabulary,
// uniform and adversarial random logits, many seeds and settings. A JSON parser is
// the judge: a finished output is a JSON object, a cut one a prefix of JSON text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "json-checks.h"
#include "json-grammar.h"
#include "kavri-sampling.h"
#include "synthetic-tokenizer.h"

using json = nlohmann::json;
using sampling_fixtures::SyntheticTokenizer;

namespace {

using kavri_test::is_json_object;
using kavri_test::is_json_prefix;

// Printable form of raw output for failure messages.
std::string shown(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 32 && c < 127 && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

// The built-in grammar admits two things that are valid JSON syntax but that this
// parser refuses: any four hex digits after \u (lone UTF-16 surrogates included) and
// exponents up to 16 digits (beyond a double's range). The judged copy swaps such
// escapes for \u0041 and keeps only the first exponent digit, so that the parser
// judges everything else.
std::string judged_form(const std::string& text, int& changed) {
    std::string out;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        out += c;
        if (in_string) {
            if (c == '"') {
                in_string = false;
            } else if (c == '\\' && i + 1 < text.size()) {
                out += text[++i];
                if (text[i] == 'u' && i + 4 < text.size()) {
                    const unsigned long v = std::stoul(text.substr(i + 1, 4), nullptr, 16);
                    if (v >= 0xD800 && v <= 0xDFFF) {
                        out += "0041";
                        i += 4;
                        ++changed;
                    }
                }
            }
        } else if (c == '"') {
            in_string = true;
        } else if ((c == 'e' || c == 'E') && i > 0 && text[i - 1] >= '0' && text[i - 1] <= '9') {
            if (i + 1 < text.size() && (text[i + 1] == '+' || text[i + 1] == '-')) out += text[++i];
            if (i + 1 < text.size()) out += text[++i];  // the first exponent digit
            size_t j = i + 1;
            while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
            if (j > i + 1) ++changed;
            i = j - 1;
        }
    }
    return out;
}

struct Vocabulary {
    std::vector<std::string> tokens;
    std::vector<int> invalid_heavy;  // tokens the grammar rarely takes: favoured by adversarial logits
    std::vector<int> closing;        // tokens that finish values: favoured to get finished outputs
    int eog = 0;
    int silent = 0;
};

Vocabulary make_vocabulary() {
    Vocabulary v;
    for (int b = 0; b < 256; ++b) {
        v.tokens.push_back(std::string(1, static_cast<char>(b)));
        if (b < 32 || b == 127 || (b >= 0x80 && b < 0xC0) || b >= 0xF5) v.invalid_heavy.push_back(b);
    }
    const char* pieces[] = {
        "{\"", "\":", "\",", "\"}", "},", "],", "[{", "}]", "]}", "{}", "[]", "\":\"", "\": ", ", \"", " \"",
        "true", "false", "null", "tr", "ue", "nul", "\\u", "\\n", "\\\"", "\\\\", "\\t", "\\u00", "d8", "DC",
        "12", "0.", "-1", "e-", "E+", "3e", "0000000000", "99", ".5", "\n  ", "\n\t", "  ", "\n", "key", "name",
        " value", "abc", "ab\"cd", "\"\"", "\xC3\xA9", "\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8", "\xAD", "\xF0\x9F",
        "\x98\x80", "\xF0\x9F\x98\x80", "x\x01", "\x7F\x7F", "<|im_start|>"};
    for (const char* p : pieces) v.tokens.push_back(p);
    for (const char* p : {"}", "]", "\"", "\"}", "]}", "}]", "},", "],", "1", "true", "null"})
        for (size_t i = 0; i < v.tokens.size(); ++i)
            if (v.tokens[i] == p) v.closing.push_back(static_cast<int>(i));
    for (size_t i = 0; i < v.tokens.size(); ++i)
        if (v.tokens[i] == "ab\"cd" || v.tokens[i] == "x\x01" || v.tokens[i] == "\x7F\x7F") v.invalid_heavy.push_back(static_cast<int>(i));
    v.eog = static_cast<int>(v.tokens.size());
    v.tokens.push_back("<|end|>");
    v.closing.push_back(v.eog);
    v.silent = static_cast<int>(v.tokens.size());
    v.tokens.push_back("<|pad|>");
    return v;
}

enum class Logits { Uniform, Adversarial, Closing };

}  // namespace

TEST(SamplingJsonGeneration, EveryOutputIsJsonOrAPrefixOfIt) {
    const Vocabulary vocab = make_vocabulary();
    SyntheticTokenizer tok(vocab.tokens, {vocab.silent});
    const int n_logits = static_cast<int>(vocab.tokens.size()) + 3;  // padded rows past the vocabulary

    struct Setting {
        int32_t top_k;
        float top_p;
        float min_p;
        float temperature;
        float repetition;
    };
    const Setting settings[] = {
        {0, 1.0f, 0.0f, 1.0f, 1.0f},  {40, 1.0f, 0.0f, 1.0f, 1.0f},  {0, 0.9f, 0.0f, 1.0f, 1.0f},
        {0, 1.0f, 0.05f, 1.5f, 1.0f}, {10, 0.8f, 0.02f, 0.8f, 1.3f}, {0, 1.0f, 0.0f, 0.0f, 1.0f},
    };
    int finished = 0, cut = 0, adjusted = 0;
    for (int seed = 0; seed < 240; ++seed) {
        const Setting& st = settings[seed % 6];
        const Logits kind = static_cast<Logits>((seed / 6) % 3);
        const bool full_vocab = (seed / 18) % 2 == 1;  // whole-vocabulary masks and their cache
        kavri_sampler_params p;
        p.seed = seed;
        p.top_k = st.top_k;
        p.top_p = st.top_p;
        p.min_p = st.min_p;
        p.temperature = st.temperature;
        p.repetition_penalty = st.repetition;
        p.grammar = kavri::kJsonGrammar;
        p.eog_token_ids = {vocab.eog};
        KavriSampler sampler(p, &tok);

        std::mt19937 gen(static_cast<uint32_t>(seed) * 7919u + 1u);
        std::uniform_real_distribution<float> u(-4.0f, 4.0f);
        std::vector<float> logits(static_cast<size_t>(n_logits));
        std::string text;
        bool ended = false;
        for (int step = 0; step < 200 && !ended; ++step) {
            for (float& l : logits) l = u(gen);
            if (kind == Logits::Adversarial)
                for (int id : vocab.invalid_heavy) logits[static_cast<size_t>(id)] += 8.0f;
            if (kind == Logits::Closing)
                for (int id : vocab.closing) logits[static_cast<size_t>(id)] += 5.0f;
            if (kind != Logits::Uniform) logits[static_cast<size_t>(vocab.silent)] += 10.0f;
            int id = -1;
            ASSERT_NO_THROW(id = sampler.sample(logits, full_vocab)) << "seed " << seed << " after " << shown(text);
            ASSERT_GE(id, 0);
            ASSERT_LT(id, vocab.silent) << "a token without text or past the vocabulary";
            if (id == vocab.eog)
                ended = true;
            else
                text += vocab.tokens[static_cast<size_t>(id)];
        }
        const std::string judged = judged_form(text, adjusted);
        if (ended) {
            ++finished;
            EXPECT_TRUE(is_json_object(judged)) << "seed " << seed << ": " << shown(text);
        } else {
            ++cut;
            EXPECT_TRUE(is_json_prefix(judged)) << "seed " << seed << ": " << shown(text);
        }
    }
    // Both endings must have been exercised for the run to mean something.
    EXPECT_GT(finished, 30);
    EXPECT_GT(cut, 30);
    std::cout << finished << " finished, " << cut << " cut at the token limit, " << adjusted
              << " surrogate escapes or long exponents adjusted for the parser" << std::endl;
}

// The judge itself: prefixes are told apart from texts that went wrong.
TEST(SamplingJsonGeneration, PrefixJudge) {
    for (const char* ok : {"", "{", "{\"a\":1", "{\"a\":tr", "{\"a\":1.", "{\"a\":\"\\u12", "{\"a\":\"\xE4\xB8", "{}"})
        EXPECT_TRUE(is_json_prefix(ok)) << ok;
    for (const char* bad : {"{\"a\":tx", "{\"a\":\"\xE4\x41", "{\"a\":1}x", "]"}) EXPECT_FALSE(is_json_prefix(bad)) << bad;
    EXPECT_TRUE(is_json_object(" {\"a\":1e+9} "));
    EXPECT_FALSE(is_json_object("[{}]"));
    EXPECT_FALSE(is_json_object("{\"a\":1"));
    int n = 0;
    EXPECT_EQ(judged_form(R"({"a\ud800":"\\ud800\uDFFF","e":[1e+99999,2E7,3e)", n),
              R"({"a\u0041":"\\ud800\u0041","e":[1e+9,2E7,3e)");
    EXPECT_EQ(n, 3);
}
