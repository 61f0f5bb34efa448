// KavriSampler through its public interface: the settings record as the plug-in
// writes it, the truncation settings against hand-computed distributions, penalties,
// seeds, and the grammar mask on a synthetic vocabulary.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "json-grammar.h"
#include "kavri-sampling.h"
#include "synthetic-tokenizer.h"

using sampling_fixtures::SyntheticTokenizer;

namespace {

std::vector<double> normalised(std::vector<double> w) {
    double sum = 0;
    for (double x : w) sum += x;
    for (double& x : w) x /= sum;
    return w;
}

// Frequencies of n draws, each from a fresh sampler (seed i) that first saw prompt.
std::vector<double> frequencies(const kavri_sampler_params& base, const std::vector<float>& logits, int n,
                                const std::vector<int>& prompt = {}) {
    std::vector<double> freq(logits.size(), 0.0);
    kavri_sampler_params p = base;
    for (int i = 0; i < n; ++i) {
        p.seed = i;
        KavriSampler sampler(p, nullptr);
        sampler.init(prompt);
        freq[static_cast<size_t>(sampler.sample(logits, false))] += 1.0 / n;
    }
    return freq;
}

void expect_distribution(const std::vector<double>& freq, const std::vector<double>& expected, const char* label) {
    ASSERT_EQ(freq.size(), expected.size());
    for (size_t i = 0; i < freq.size(); ++i) {
        if (expected[i] == 0.0)
            EXPECT_EQ(freq[i], 0.0) << label << " token " << i;
        else
            EXPECT_NEAR(freq[i], expected[i], 0.015) << label << " token " << i;
    }
}

template <typename T>
void write_at(kavri_sampler_params& p, size_t offset, T value) {
    std::memcpy(reinterpret_cast<char*>(&p) + offset, &value, sizeof value);
}

}  // namespace

// The plug-in copies its eight settings by byte offset into a default record.
TEST(SamplingParams, DefaultsAreOffAndOffsetsMatchTheNamedMembers) {
    kavri_sampler_params p;
    EXPECT_EQ(p.top_k, 0);
    EXPECT_EQ(p.top_p, 1.0f);
    EXPECT_EQ(p.min_p, 0.0f);
    EXPECT_EQ(p.temperature, 1.0f);
    EXPECT_EQ(p.repetition_penalty, 1.0f);
    EXPECT_EQ(p.frequency_penalty, 0.0f);
    EXPECT_EQ(p.presence_penalty, 0.0f);
    EXPECT_TRUE(p.grammar.empty());
    EXPECT_TRUE(p.eog_token_ids.empty());

    write_at<int32_t>(p, 0x00, 1234);
    write_at<int32_t>(p, 0x08, 40);
    write_at<float>(p, 0x0c, 0.9f);
    write_at<float>(p, 0x10, 0.05f);
    write_at<float>(p, 0x14, 0.7f);
    write_at<float>(p, 0x2c, 1.1f);
    write_at<float>(p, 0x30, 0.2f);
    write_at<float>(p, 0x34, 0.3f);
    *reinterpret_cast<std::string*>(reinterpret_cast<char*>(&p) + 0x80) = "root ::= \"x\"";
    EXPECT_EQ(p.seed, 1234);
    EXPECT_EQ(p.top_k, 40);
    EXPECT_EQ(p.top_p, 0.9f);
    EXPECT_EQ(p.min_p, 0.05f);
    EXPECT_EQ(p.temperature, 0.7f);
    EXPECT_EQ(p.repetition_penalty, 1.1f);
    EXPECT_EQ(p.frequency_penalty, 0.2f);
    EXPECT_EQ(p.presence_penalty, 0.3f);
    EXPECT_EQ(p.grammar, "root ::= \"x\"");
}

TEST(SamplingGreedy, PicksTheLargestLogit) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<float> logits;
        int expected;
    };
    const Case cases[] = {
        {{1.0f, 3.0f, 2.0f}, 1},
        {{2.0f, 5.0f, 5.0f}, 1},
        {{nan, -1.0f}, 1},
        {{-inf, -inf, -3.0f}, 2},
        {{-2.0f}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(KavriSampler::sample_greedy(c.logits), c.expected);
    EXPECT_THROW(KavriSampler::sample_greedy({}), std::invalid_argument);
    EXPECT_THROW(KavriSampler::sample_greedy({nan, nan}), std::invalid_argument);
}

// Probabilities 0.5, 0.25, 0.15, 0.1; each row names the distribution that the
// settings must leave, worked out by hand.
TEST(SamplingSettings, TruncationAndTemperatureGiveTheExpectedDistribution) {
    const std::vector<float> logits = {std::log(0.5f), std::log(0.25f), std::log(0.15f), std::log(0.1f)};
    struct Case {
        const char* label;
        int top_k;
        float top_p;
        float min_p;
        float temperature;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {"plain", 0, 1.0f, 0.0f, 1.0f, {0.5, 0.25, 0.15, 0.1}},
        {"greedy", 0, 1.0f, 0.0f, 0.0f, {1, 0, 0, 0}},
        {"negative temperature is greedy", 40, 0.9f, 0.0f, -1.0f, {1, 0, 0, 0}},
        {"top-k 1", 1, 1.0f, 0.0f, 1.0f, {1, 0, 0, 0}},
        {"top-k 2", 2, 1.0f, 0.0f, 1.0f, {2.0 / 3, 1.0 / 3, 0, 0}},
        {"top-p 0.7", 0, 0.7f, 0.0f, 1.0f, {2.0 / 3, 1.0 / 3, 0, 0}},
        {"top-p 0.8", 0, 0.8f, 0.0f, 1.0f, normalised({0.5, 0.25, 0.15, 0})},
        {"top-p 0 is off", 0, 0.0f, 0.0f, 1.0f, {0.5, 0.25, 0.15, 0.1}},
        {"min-p 0.4", 0, 1.0f, 0.4f, 1.0f, {2.0 / 3, 1.0 / 3, 0, 0}},
        {"top-k 3 then top-p 0.8 within it", 3, 0.8f, 0.0f, 1.0f, {2.0 / 3, 1.0 / 3, 0, 0}},
        // Top-k 3 keeps 0.5, 0.25, 0.15; min-p 0.4 of the best (0.2) drops 0.15.
        {"top-k 3 then min-p 0.4 within it", 3, 1.0f, 0.4f, 1.0f, {2.0 / 3, 1.0 / 3, 0, 0}},
        {"temperature 2", 0, 1.0f, 0.0f, 2.0f,
         normalised({std::sqrt(0.5), std::sqrt(0.25), std::sqrt(0.15), std::sqrt(0.1)})},
        {"top-k 2 then temperature 0.5", 2, 1.0f, 0.0f, 0.5f, {0.8, 0.2, 0, 0}},
        {"top-p 0.95 then min-p 0.25", 0, 0.95f, 0.25f, 1.0f, normalised({0.5, 0.25, 0.15, 0})},
    };
    for (const auto& c : cases) {
        kavri_sampler_params p;
        p.top_k = c.top_k;
        p.top_p = c.top_p;
        p.min_p = c.min_p;
        p.temperature = c.temperature;
        expect_distribution(frequencies(p, logits, 20000), c.expected, c.label);
    }
}

TEST(SamplingSettings, SameSeedSameSequenceAndResetStartsOver) {
    std::mt19937 gen(7);
    std::normal_distribution<float> normal(0.0f, 2.0f);
    std::vector<std::vector<float>> steps(200, std::vector<float>(1000));
    for (auto& s : steps)
        for (float& l : s) l = normal(gen);
    kavri_sampler_params p;
    p.seed = 42;
    p.top_k = 50;
    p.top_p = 0.95f;
    p.temperature = 0.8f;
    p.repetition_penalty = 1.2f;
    const auto run = [&](KavriSampler& s) {
        std::vector<int> out;
        for (const auto& l : steps) out.push_back(s.sample(l, false));
        return out;
    };
    KavriSampler a(p, nullptr), b(p, nullptr);
    const auto first = run(a);
    EXPECT_EQ(run(b), first);
    a.reset();
    EXPECT_EQ(run(a), first);
    p.seed = 43;
    KavriSampler c(p, nullptr);
    EXPECT_NE(run(c), first);
}

// Window [0, 0, 2]; repetition 2, frequency 0.5, presence 0.25:
// token 0: 2 / 2 - 2 * 0.5 - 0.25 = -0.25; token 2: -1 * 2 - 0.5 - 0.25 = -2.75.
TEST(SamplingPenalties, HandComputedCase) {
    const std::vector<float> logits = {2.0f, 1.0f, -1.0f, 0.5f};
    kavri_sampler_params p;
    p.repetition_penalty = 2.0f;
    p.frequency_penalty = 0.5f;
    p.presence_penalty = 0.25f;
    const std::vector<double> penalised = {-0.25, 1.0, -2.75, 0.5};
    std::vector<double> expected;
    for (double l : penalised) expected.push_back(std::exp(l));
    expect_distribution(frequencies(p, logits, 20000, {0, 0, 2}), normalised(expected), "penalised");

    p.temperature = 0.0f;
    KavriSampler greedy(p, nullptr);
    greedy.init({0, 0, 2});
    EXPECT_EQ(greedy.sample(logits, false), 1);
}

// Logits 1.0 and 0.9 with frequency penalty 0.2: the window length decides which wins.
TEST(SamplingPenalties, OnlyTheRecentWindowCounts) {
    const std::vector<float> logits = {1.0f, 0.9f};
    struct Case {
        int32_t last_n;
        std::vector<int> prompt;
        int expected;
    };
    const Case cases[] = {
        {4, {0, 0, 0, 1}, 1},  // 1.0 - 0.6 against 0.9 - 0.2
        {1, {0, 0, 0, 1}, 0},  // only token 1 in the window
        {0, {0, 0, 0, 0}, 0},  // no window
        {64, {}, 0},
    };
    for (const auto& c : cases) {
        kavri_sampler_params p;
        p.temperature = 0.0f;
        p.frequency_penalty = 0.2f;
        p.penalty_last_n = c.last_n;
        KavriSampler s(p, nullptr);
        s.init(c.prompt);
        EXPECT_EQ(s.sample(logits, false), c.expected) << "last_n " << c.last_n;
    }
    // Sampled tokens enter the window too: with presence 0.5 and a window of one, the
    // greedy choice alternates.
    kavri_sampler_params p;
    p.temperature = 0.0f;
    p.presence_penalty = 0.5f;
    p.penalty_last_n = 1;
    KavriSampler s(p, nullptr);
    std::vector<int> seq;
    for (int i = 0; i < 4; ++i) seq.push_back(s.sample(logits, false));
    EXPECT_EQ(seq, (std::vector<int>{0, 1, 0, 1}));
}

TEST(SamplingSettings, RejectsBadInput) {
    kavri_sampler_params p;
    p.temperature = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THROW(KavriSampler(p, nullptr), std::invalid_argument);
    kavri_sampler_params q;
    q.grammar = "root ::= \"a\"";
    EXPECT_THROW(KavriSampler(q, nullptr), std::invalid_argument);
    KavriSampler plain(kavri_sampler_params{}, nullptr);
    EXPECT_THROW(plain.sample({}, false), std::invalid_argument);
}

TEST(SamplingPerf, PrintsCountAndTime) {
    KavriSampler s(kavri_sampler_params{}, nullptr);
    for (int i = 0; i < 3; ++i) s.sample({0.0f, 1.0f}, false);
    testing::internal::CaptureStdout();
    s.print_perf();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("3 tokens sampled in "), std::string::npos) << out;
    s.reset();
    testing::internal::CaptureStdout();
    s.print_perf();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("0 tokens sampled"), std::string::npos);
}

// --- grammar ----------------------------------------------------------------------

namespace {

struct Generated {
    std::vector<int> ids;
    std::string text;
    bool ended = false;
};

Generated generate(KavriSampler& s, SyntheticTokenizer& tok, const std::vector<float>& logits, int eog, int limit) {
    Generated g;
    for (int i = 0; i < limit; ++i) {
        const int id = s.sample(logits, false);
        g.ids.push_back(id);
        if (id == eog) {
            g.ended = true;
            break;
        }
        g.text += tok.bytes(id);
    }
    return g;
}

}  // namespace

TEST(SamplingGrammar, MasksTokensTheGrammarCannotContinue) {
    // 0 "b", 1 "a", 2 "ab", 3 "" (empty), 4 "<|pad|>" (decodes to nothing), 5 end.
    SyntheticTokenizer tok({"b", "a", "ab", "", "<|pad|>", "<|end|>"}, {4});
    kavri_sampler_params p;
    p.temperature = 0.0f;
    p.grammar = "root ::= \"a\" \"b\"";
    p.eog_token_ids = {5};
    KavriSampler s(p, &tok);
    // The end token and the empty ones rank first, "b" next: none may come before "ab".
    const std::vector<float> logits = {5.0f, 1.0f, 2.0f, 9.0f, 9.0f, 8.0f};
    const Generated g = generate(s, tok, logits, 5, 10);
    EXPECT_EQ(g.ids, (std::vector<int>{2, 5}));

    // Greedy order "a" then "b" when "ab" ranks low.
    KavriSampler t(p, &tok);
    const Generated h = generate(t, tok, {5.0f, 1.0f, -3.0f, 9.0f, 9.0f, 8.0f}, 5, 10);
    EXPECT_EQ(h.ids, (std::vector<int>{1, 0, 5}));
}

// A byte-level vocabulary splits 中 (E4 B8 AD) over tokens; Decode of each piece is
// U+FFFD, so the sampler has to recover the bytes from the vocabulary strings.
TEST(SamplingGrammar, CharacterAcrossTokenBoundaries) {
    // 0 "x", 1 E4, 2 E4 B8, 3 AD, 4 B8, 5 end.
    SyntheticTokenizer tok({"x", "\xE4", "\xE4\xB8", "\xAD", "\xB8", "<|end|>"});
    ASSERT_EQ(tok.Decode({1}), "\xEF\xBF\xBD");
    kavri_sampler_params p;
    p.temperature = 0.0f;
    p.grammar = "root ::= \"\xE4\xB8\xAD\"";
    p.eog_token_ids = {5};
    // Ranking: x, end, AD, E4, B8, E4 B8. After E4 the grammar takes B8 but not AD
    // (E4 AD .. is not the character).
    {
        const std::vector<float> l = {9.0f, 6.0f, 4.0f, 7.0f, 5.0f, 8.0f};
        KavriSampler s(p, &tok);
        const Generated g = generate(s, tok, l, 5, 10);
        EXPECT_EQ(g.ids, (std::vector<int>{1, 4, 3, 5}));
        EXPECT_EQ(g.text, "\xE4\xB8\xAD");
    }
    {
        const std::vector<float> l = {9.0f, 4.0f, 6.0f, 7.0f, 5.0f, 8.0f};
        KavriSampler s(p, &tok);
        EXPECT_EQ(generate(s, tok, l, 5, 10).ids, (std::vector<int>{2, 3, 5}));
    }
}

TEST(SamplingGrammar, EndOfGenerationOnlyWhereTheGrammarMayStop) {
    // 0 "a", 1 "b", 2 end, 3 second end id.
    SyntheticTokenizer tok({"a", "b", "<|end|>", "<|eot|>"});
    kavri_sampler_params p;
    p.grammar = "root ::= \"a\"+ \"b\"?";
    p.eog_token_ids = {2, 3};
    for (int seed = 0; seed < 50; ++seed) {
        p.seed = seed;
        KavriSampler s(p, &tok);
        std::mt19937 gen(static_cast<uint32_t>(seed));
        std::uniform_real_distribution<float> u(-3.0f, 3.0f);
        std::string text;
        for (int i = 0; i < 40; ++i) {
            const int id = s.sample({u(gen), u(gen), u(gen) + 2.0f, u(gen)}, false);
            if (id == 2 || id == 3) break;
            text += tok.bytes(id);
        }
        // a+ b? : at least one a, and a b only at the very end.
        ASSERT_FALSE(text.empty());
        const size_t other = text.find_first_not_of('a');
        EXPECT_NE(text.front(), 'b') << text;
        EXPECT_TRUE(other == std::string::npos || (other == text.size() - 1 && text.back() == 'b')) << text;
    }
    // Once complete with nowhere to go, only an end id is left; without one the sampler
    // says so instead of choosing an unconstrained token.
    p.temperature = 0.0f;
    p.grammar = "root ::= \"a\"";
    p.eog_token_ids = {};
    KavriSampler s(p, &tok);
    EXPECT_EQ(s.sample({1.0f, 5.0f, 9.0f, 9.0f}, false), 0);
    try {
        s.sample({1.0f, 5.0f, 9.0f, 9.0f}, false);
        ADD_FAILURE() << "sampled past the end of the grammar";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("no end-of-generation token"), std::string::npos) << e.what();
    }
}

// End ids given out of order still name end tokens: id 2 is refused before "a",
// chosen right after it, and its text never reaches the grammar.
TEST(SamplingGrammar, EndOfGenerationIdsInAnyOrder) {
    // 0 "a", 1 "b", 2 end, 3 "c", 4 "d", 5 second end id.
    SyntheticTokenizer tok({"a", "b", "<|end|>", "c", "d", "<|eot|>"});
    kavri_sampler_params p;
    p.temperature = 0.0f;
    p.grammar = "root ::= \"a\"";
    p.eog_token_ids = {5, 2};
    const std::vector<float> logits = {1.0f, 3.0f, 9.0f, 2.0f, 0.0f, 5.0f};
    for (bool full_vocab : {false, true}) {
        const char* mode = full_vocab ? "full mask" : "single checks";
        KavriSampler s(p, &tok);
        std::vector<int> ids;
        try {
            for (int i = 0; i < 2; ++i) ids.push_back(s.sample(logits, full_vocab));
        } catch (const std::exception& e) {
            ADD_FAILURE() << mode << ": " << e.what();
        }
        EXPECT_EQ(ids, (std::vector<int>{0, 2})) << mode;
    }
}

TEST(SamplingGrammar, InvalidGrammarThrowsWithPosition) {
    SyntheticTokenizer tok({"a"});
    kavri_sampler_params p;
    p.grammar = "root ::= \"a\" value\n";
    try {
        KavriSampler s(p, &tok);
        ADD_FAILURE() << "constructed";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "invalid grammar: line 1, column 14: undefined rule 'value'");
    }
}

// Logits longer than the tokenizer's vocabulary (padded rows) name no text: never
// chosen under a grammar.
TEST(SamplingGrammar, IdsBeyondTheVocabularyAreMasked) {
    SyntheticTokenizer tok({"a", "<|end|>"});
    kavri_sampler_params p;
    p.temperature = 0.0f;
    p.grammar = "root ::= \"a\"*";
    p.eog_token_ids = {1};
    KavriSampler s(p, &tok);
    EXPECT_EQ(s.sample({0.0f, -1.0f, 5.0f, 6.0f}, false), 0);
}

// Lazy checking (only the candidates that can matter, token by token and then through
// the whole-vocabulary mask once many were asked) and checking the whole vocabulary
// first must choose the same tokens.
TEST(SamplingGrammar, CandidateChecksAgreeWithFullVocabularyMask) {
    std::vector<std::string> vocab;
    for (int b = 0; b < 128; ++b) vocab.push_back(std::string(1, static_cast<char>(b)));
    // Words that only a string takes: outside strings the walk has to go far.
    for (int i = 0; i < 3000; ++i) vocab.push_back((i % 2 ? " w" : "w") + std::to_string(i));
    for (const char* t : {"{\"", "\":", "\",", "\"}", "},", "],", "[{", "true", "false", "null", "\\u", "12", "0.",
                          "e-", " \"", "\n  ", "key", "\xC3\xA9", "\xE4\xB8", "\xAD", "ab\"cd", "[]", "{}", "-1"})
        vocab.push_back(t);
    const int eog = static_cast<int>(vocab.size());
    vocab.push_back("<|end|>");
    SyntheticTokenizer tok(vocab);

    struct Setting {
        int32_t top_k;
        float top_p;
        float min_p;
        float temperature;
    };
    const Setting settings[] = {
        {0, 1.0f, 0.0f, 1.0f}, {0, 0.9f, 0.0f, 1.0f},  {0, 0.5f, 0.0f, 0.7f}, {0, 1.0f, 0.05f, 1.0f},
        {0, 0.9f, 0.1f, 1.3f}, {5, 1.0f, 0.0f, 1.0f},  {40, 0.8f, 0.02f, 0.8f}, {0, 1.0f, 0.0f, 0.0f},
    };
    int compared = 0;
    for (const auto& st : settings) {
        for (int seed = 0; seed < 25; ++seed) {
            kavri_sampler_params p;
            p.seed = seed;
            p.top_k = st.top_k;
            p.top_p = st.top_p;
            p.min_p = st.min_p;
            p.temperature = st.temperature;
            p.grammar = kavri::kJsonGrammar;
            p.eog_token_ids = {eog};
            KavriSampler lazy(p, &tok), full(p, &tok);
            std::mt19937 gen(static_cast<uint32_t>(1000 + seed));
            std::normal_distribution<float> normal(0.0f, seed % 2 ? 1.0f : 4.0f);
            std::vector<float> logits(vocab.size());
            for (int step = 0; step < 40; ++step) {
                for (float& l : logits) l = normal(gen);
                const int a = lazy.sample(logits, false);
                const int b = full.sample(logits, true);
                ASSERT_EQ(a, b) << "seed " << seed << " step " << step;
                ++compared;
                if (a == eog) break;
            }
        }
    }
    EXPECT_GT(compared, 4000);
}

TEST(SamplingGrammar, ResetAndInitReturnToTheGrammarStart) {
    SyntheticTokenizer tok({"a", "b", "<|end|>"});
    kavri_sampler_params p;
    p.temperature = 0.0f;
    p.grammar = "root ::= \"a\" \"b\"";
    p.eog_token_ids = {2};
    KavriSampler s(p, &tok);
    const std::vector<float> logits = {1.0f, 2.0f, 3.0f};
    EXPECT_EQ(s.sample(logits, false), 0);
    EXPECT_EQ(s.sample(logits, false), 1);
    s.reset();
    EXPECT_EQ(s.sample(logits, false), 0);
    s.init({1, 1});
    EXPECT_EQ(s.sample(logits, false), 0);
}

// With the project's tokenizer on a byte-level document: a token holding part of a
// character decodes to U+FFFD, and the sampler still sees its bytes.
TEST(SamplingGrammar, ByteLevelTokenizerDocument) {
    // Byte-level strings: "ä¸" is E4 B8, "Ń" is AD (a byte shown as U+0143).
    const nlohmann::json vocab = {{"ä¸", 0}, {"Ń", 1}, {"ä", 2}, {"¸", 3}, {"x", 4}, {"<|end|>", 5}};
    const nlohmann::json doc = {
        {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", true}}},
        {"decoder", {{"type", "ByteLevel"}}},
        {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", nlohmann::json::array()}}}};
    auto tok = tokenizers::Tokenizer::FromBlobJSON(doc.dump());
    ASSERT_EQ(tok->Decode({0}).find("\xEF\xBF\xBD"), 0u);
    kavri_sampler_params p;
    p.temperature = 0.0f;
    p.grammar = "root ::= \"\xE4\xB8\xAD\"";
    p.eog_token_ids = {5};
    KavriSampler s(p, tok.get());
    const std::vector<float> logits = {1.0f, 3.0f, 0.5f, 0.2f, 9.0f, 8.0f};
    std::vector<int32_t> ids;
    for (int i = 0; i < 5; ++i) {
        ids.push_back(s.sample(logits, false));
        if (ids.back() == 5) break;
    }
    EXPECT_EQ(ids, (std::vector<int32_t>{0, 1, 5}));
    ids.pop_back();
    EXPECT_EQ(tok->Decode(ids), "\xE4\xB8\xAD");
}
