// Token generation: next-token evaluation against the reference decoder, the stop reasons
// of generate, streaming, the console runs and the sampler's life in the pipeline.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "generation-test-support.h"
#include "json-grammar.h"
#include "reference-decoder.h"

using namespace gen_test;

namespace {

const char kPromptText[] = "The quick brown fox";

std::string decode(velkan::PipelineImpl& p, const std::vector<int>& ids) {
    return p.tokenizer->Decode(std::vector<int32_t>(ids.begin(), ids.end()));
}

kavri_sampler_params seeded(int seed, float temperature) {
    kavri_sampler_params params;
    params.seed = seed;
    params.temperature = temperature;
    return params;
}

class GenerationLoop : public testing::Test {
   protected:
    static void SetUpTestSuite() {
        files_ = new ModelFiles(write_chat_model("loop"));
        auto p = decoder_test::make_pipeline(*files_, 64);
        kPrompt = p->tokenize(kPromptText);
        greedy_ = next_tokens(*p, kPrompt, 8);
    }
    static void TearDownTestSuite() {
        delete files_;
        files_ = nullptr;
    }

    static ModelFiles* files_;
    static std::vector<int> kPrompt;  // the ids of kPromptText
    static std::vector<int> greedy_;  // the greedy continuation of kPrompt with no end token
};

ModelFiles* GenerationLoop::files_ = nullptr;
std::vector<int> GenerationLoop::kPrompt;
std::vector<int> GenerationLoop::greedy_;

}  // namespace

// The greedy tokens are the reference decoder's most likely ones, step after step.
TEST_F(GenerationLoop, GreedyTokensFollowTheReference) {
    ASSERT_EQ(greedy_.size(), 8u);
    const decoder_ref::Reference ref(files_->fixture);
    std::vector<int> ids = kPrompt;
    for (int token : greedy_) {
        const decoder_ref::Vec logits = ref.text_logits(ids);
        const double best = *std::max_element(logits.begin(), logits.end());
        EXPECT_NEAR(logits[token], best, 1e-3) << "step " << ids.size() - kPrompt.size();
        ids.push_back(token);
    }
}

TEST_F(GenerationLoop, NextTokenOnNothingFailsAndKeepsThePast) {
    auto p = decoder_test::make_pipeline(*files_, 64);
    ASSERT_GE(p->generate_next_token(kPrompt), 0);
    const int past = p->get_n_past();
    std::string err = stderr_of([&] { EXPECT_EQ(p->generate_next_token(std::vector<int>{}), -1); });
    EXPECT_NE(err.find("Failed to get logits tensor\n"), std::string::npos) << err;
    EXPECT_EQ(p->get_n_past(), past);

    // An id outside the vocabulary fails the same way, and the pipeline goes on afterwards.
    err = stderr_of([&] { EXPECT_EQ(p->generate_next_token(std::vector<int>{300}), -1); });
    EXPECT_NE(err.find("Failed to get logits tensor"), std::string::npos) << err;
    EXPECT_EQ(p->get_n_past(), past);
    // A braced id list picks the id-list form through the interface.
    velkan::Pipeline& interface = *p;
    EXPECT_GE(interface.generate_next_token({5}), 0);
    EXPECT_EQ(p->get_n_past(), past + 1);
}

// set_n_past(k) then one token evaluates it at position k: the same logits as a prompt
// whose token k is that token, up to the summation order of a one-row against a many-row
// matrix product (ggml's tiled kernels take the latter).
TEST_F(GenerationLoop, SetPastRewindsTheConversation) {
    auto p = decoder_test::make_pipeline(*files_, 64);
    std::vector<int> longer = kPrompt;
    longer.push_back(9);
    ASSERT_GE(p->generate_next_token(longer), 0);
    const std::vector<float> expected = p->logits;
    p->set_n_past(static_cast<int>(kPrompt.size()));
    ASSERT_GE(p->generate_next_token(std::vector<int>{9}), 0);
    ASSERT_EQ(p->logits.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_NEAR(p->logits[i], expected[i], 1e-5f) << "logit " << i;
    }
    EXPECT_EQ(p->get_n_past(), static_cast<int>(longer.size()));
}

// Every way generate stops: what reaches the callback, and where the conversation ends.
TEST_F(GenerationLoop, StopReasons) {
    // The same weights with the third greedy token as the end token.
    kavri_fixture::DecoderFixtureConfig with_end;
    with_end.eos_token_id = static_cast<uint32_t>(greedy_[2]);
    ASSERT_EQ(std::count(greedy_.begin(), greedy_.begin() + 2, greedy_[2]), 0);
    const ModelFiles ending = write_chat_model("loop-end", with_end);
    // A context with room for the prompt and four more tokens.
    const int prompt = static_cast<int>(kPrompt.size());
    kavri_fixture::DecoderFixtureConfig small_context;
    small_context.max_position_embeddings = static_cast<uint32_t>(prompt + 4);
    const ModelFiles small = write_chat_model("loop-small", small_context);
    auto p_small = decoder_test::make_pipeline(small, -1);
    ASSERT_EQ(p_small->language_model->config.context_length, prompt + 4);
    std::vector<int> context_end;
    testing::internal::CaptureStderr();
    context_end = next_tokens(*p_small, kPrompt, 100);
    testing::internal::GetCapturedStderr();

    struct Case {
        const char* name;
        const ModelFiles* files;
        int n_ctx;
        int n_predict;
        int refuse_at;  // the callback answers false on this call (1-based), -1 never
        std::vector<int> delivered;  // tokens whose text reaches the callback, in order
        size_t calls;                // pieces plus the tail
        int n_past;
    };
    const std::vector<Case> cases = {
        {"end token", &ending, 64, 10, -1, {greedy_[0], greedy_[1]}, 3, prompt + 2},
        {"token limit delivers the last token", files_, 64, 3, -1, {greedy_[0], greedy_[1], greedy_[2]}, 4, prompt + 2},
        {"budget of one", files_, 64, 1, -1, {greedy_[0]}, 2, prompt},
        {"budget of nothing", files_, 64, 0, -1, {}, 1, 0},
        {"callback refuses the second piece", files_, 64, 10, 2, {greedy_[0], greedy_[1]}, 3, prompt + 1},
        {"callback refuses the first piece", files_, 64, 10, 1, {greedy_[0]}, 2, prompt},
        {"context end", &small, -1, 100, -1, context_end, context_end.size() + 1, prompt + 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = decoder_test::make_pipeline(*c.files, c.n_ctx);
        Collector collector;
        collector.refuse_at = c.refuse_at;
        testing::internal::CaptureStderr();
        p->generate(decoder_test::text_request(kPrompt), &Collector::callback, &collector, c.n_predict);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(collector.calls.size(), c.calls);
        EXPECT_EQ(collector.text(), decode(*p, c.delivered));
        EXPECT_EQ(p->get_n_past(), c.n_past);
    }
    // The small context fills up: the last token evaluated sits at its final position.
    EXPECT_EQ(context_end.size(), 5u);
}

TEST_F(GenerationLoop, GenerateNeedsAnInitializedPipeline) {
    ModelFiles no_vision = *files_;
    no_vision.vision.clear();
    testing::internal::CaptureStderr();
    auto p = decoder_test::make_pipeline(no_vision, 64);
    testing::internal::GetCapturedStderr();
    Collector collector;
    const std::string err =
        stderr_of([&] { p->generate(decoder_test::text_request(kPrompt), &Collector::callback, &collector, 4); });
    EXPECT_NE(err.find("Pipeline not fully initialized\n"), std::string::npos) << err;
    EXPECT_TRUE(collector.calls.empty());
    EXPECT_EQ(p->get_n_past(), 0);
}

// Pieces are whole UTF-8 each and add up to the text of all generated tokens, also when
// sampled byte tokens split characters. The callback takes C strings: a piece reaches it
// up to its first NUL byte.
TEST_F(GenerationLoop, StreamedPiecesAreValidAndComplete) {
    auto manual = decoder_test::make_pipeline(*files_, 128);
    auto p = decoder_test::make_pipeline(*files_, 128);
    const std::vector<int> prompt = manual->tokenize("Café, naïve, 日本語: ");
    for (int seed : {1, 2, 3}) {
        SCOPED_TRACE(seed);
        ASSERT_TRUE(manual->set_sampler(seeded(seed, 1.5f)));
        ASSERT_TRUE(p->set_sampler(seeded(seed, 1.5f)));
        manual->reset_state();
        p->reset_state();

        // The plug-in's loop: the prompt as context, one piece per token, then the tail.
        std::vector<int> ids;
        std::vector<std::string> pieces;
        manual->detokenize(prompt);
        std::vector<int> pending = prompt;
        for (int i = 0; i < 40; i++) {
            const int token = manual->generate_next_token(pending);
            ASSERT_GE(token, 0);
            if (manual->is_eog(token)) break;
            ids.push_back(token);
            pieces.push_back(manual->detokenize({token}));
            pending = {token};
        }
        pieces.push_back(manual->finish_streaming());
        std::string all, as_c_strings;
        for (const std::string& piece : pieces) {
            EXPECT_TRUE(valid_utf8(piece)) << piece;
            all += piece;
            as_c_strings += piece.c_str();
        }
        EXPECT_EQ(all, decode(*manual, ids));

        Collector collector;
        p->generate(decoder_test::text_request(prompt), &Collector::callback, &collector, 40);
        EXPECT_EQ(collector.calls.size(), pieces.size());
        EXPECT_EQ(collector.text(), as_c_strings);
    }
}

// detokenize streams in context: the prompt's text is held as context, pieces follow it,
// and finish_streaming returns what is still held.
TEST_F(GenerationLoop, DetokenizeStreamsAfterThePrompt) {
    auto p = decoder_test::make_pipeline(*files_, 64);
    const std::string prompt_text = "What is in this image?";
    const std::vector<int> prompt = p->tokenize(prompt_text);
    EXPECT_EQ(decode(*p, prompt), prompt_text);
    EXPECT_EQ(p->detokenize(prompt), prompt_text);
    const std::vector<int> more = p->tokenize(" The dog sleeps.");
    std::string out;
    for (int id : more) out += p->detokenize({id});
    out += p->finish_streaming();
    EXPECT_EQ(out, " The dog sleeps.");
    EXPECT_EQ(p->finish_streaming(), "");

    // Without a streamer the tokenizer decodes directly.
    p->streamer.reset();
    EXPECT_EQ(p->detokenize(more), " The dog sleeps.");
    EXPECT_EQ(p->finish_streaming(), "");
}

TEST_F(GenerationLoop, EndTokens) {
    auto p = decoder_test::make_pipeline(*files_, 64);
    EXPECT_TRUE(p->is_eog(297));     // eos_token_id of the fixture
    EXPECT_TRUE(p->is_eog(151643));  // the end-of-text id
    EXPECT_FALSE(p->is_eog(296));
    p->free();
    EXPECT_FALSE(p->is_eog(297));
}

// Console runs print the prompt-less stream and the markers, and return every token's text.
TEST_F(GenerationLoop, ConsoleRuns) {
    auto p = decoder_test::make_pipeline(*files_, 64);
    velkan::GenerationResult r;
    std::string out = stdout_of([&] { r = p->run(decoder_test::text_request(kPrompt), 4); });
    const std::string all = decode(*p, {greedy_.begin(), greedy_.begin() + 4});
    EXPECT_EQ(r.text, all);
    EXPECT_EQ(r.n_past, static_cast<int>(kPrompt.size()) + 3);
    // The console shows the pieces of the first three tokens, never the prompt.
    EXPECT_EQ(out.find(decode(*p, kPrompt)), std::string::npos);
    EXPECT_NE(out.find("\033[32m[Reached n_predict=4]\033[0m\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Starting generation..."), std::string::npos);
    EXPECT_NE(out.find(" Performance "), std::string::npos);
    EXPECT_EQ(p->n_prompt_tokens, static_cast<int>(kPrompt.size()));
    EXPECT_EQ(p->n_eval, 4);

    // The text form encodes the prompt; the end token stops it and is not kept.
    kavri_fixture::DecoderFixtureConfig with_end;
    with_end.eos_token_id = static_cast<uint32_t>(greedy_[2]);
    const ModelFiles ending = write_chat_model("console-end", with_end);
    auto q = decoder_test::make_pipeline(ending, 64);
    const std::string prompt_text = kPromptText;
    out = stdout_of([&] { r = q->run(prompt_text, 10); });
    EXPECT_EQ(r.text, decode(*q, {greedy_[0], greedy_[1]}));
    EXPECT_NE(out.find("Starting generation...\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\033[32m[EOS]\033[0m\n"), std::string::npos) << out;
    EXPECT_EQ(q->n_eval, 3);

    // Nothing to run.
    std::string err = stderr_of([&] { r = q->run(std::string(), 4); });
    EXPECT_EQ(r.n_past, -1);
    EXPECT_EQ(r.text, "");
    EXPECT_NE(err.find("Warning: Text tokenized to empty sequence: \n"), std::string::npos) << err;

    q->streamer.reset();
    q->sampler.reset();
    q->tokenizer.reset();
    EXPECT_THROW(q->run(prompt_text, 4), std::runtime_error);
    q->free();
    err = stderr_of([&] { r = q->run(prompt_text, 4); });
    EXPECT_EQ(r.n_past, -1);
    EXPECT_NE(err.find("Model not loaded\n"), std::string::npos);
}

TEST_F(GenerationLoop, SamplerSettings) {
    auto p = decoder_test::make_pipeline(*files_, 64);
    // A fixed seed repeats itself after reset_sampler; greedy sampling without a sampler
    // is the temperature-zero choice.
    ASSERT_TRUE(p->set_sampler(seeded(42, 1.0f)));
    const std::vector<int> first = next_tokens(*p, kPrompt, 12);
    p->reset_state();
    p->reset_sampler();
    EXPECT_EQ(next_tokens(*p, kPrompt, 12), first);
    ASSERT_TRUE(p->set_sampler(seeded(42, 0.0f)));
    p->reset_state();
    EXPECT_EQ(next_tokens(*p, kPrompt, 8), greedy_);

    // A grammar that does not parse leaves the current sampler in place.
    KavriSampler* before = p->sampler.get();
    kavri_sampler_params broken;
    broken.grammar = "root ::= (";
    EXPECT_THROW(p->set_sampler(broken), std::invalid_argument);
    EXPECT_EQ(p->sampler.get(), before);

    // No tokenizer, no sampler.
    p->streamer.reset();
    p->sampler.reset();
    p->tokenizer.reset();
    bool ok = true;
    const std::string out = stdout_of([&] { ok = p->set_sampler(seeded(1, 1.0f)); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, "Tokenizer not set, skipping sampler initialization\n");
    EXPECT_EQ(p->sampler, nullptr);
    p->reset_sampler();  // nothing to reset
}

// Output under the JSON grammar is always on the way to a JSON value; the grammar stops
// generation through the model's end tokens, which set_sampler supplies.
TEST_F(GenerationLoop, JsonGrammarStreams) {
    auto p = decoder_test::make_pipeline(*files_, 64);
    for (int seed : {3, 4}) {
        SCOPED_TRACE(seed);
        kavri_sampler_params params = seeded(seed, 0.8f);
        params.grammar = kavri::kJsonGrammar;
        ASSERT_TRUE(p->set_sampler(params));
        p->reset_state();
        Collector collector;
        p->generate(decoder_test::text_request(kPrompt), &Collector::callback, &collector, 48);
        const std::string text = collector.text();
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text[0], '{') << text;
        EXPECT_TRUE(is_json_prefix(text)) << text;
    }
}

// A second tokenizer replaces the one the streamer and the sampler borrow: both are made
// anew over it, the sampler with its settings.
TEST_F(GenerationLoop, NewTokenizerRenewsItsBorrowers) {
    auto p = decoder_test::make_pipeline(*files_, 64);
    kavri_sampler_params params = seeded(5, 0.8f);
    params.grammar = kavri::kJsonGrammar;
    ASSERT_TRUE(p->set_sampler(params));
    const KavriSampler* old_sampler = p->sampler.get();
    const TextStreamer* old_streamer = p->streamer.get();
    Collector before;
    p->generate(decoder_test::text_request(kPrompt), &Collector::callback, &before, 24);

    ASSERT_TRUE(p->load_tokenizer(files_->tokenizer));
    EXPECT_NE(p->sampler.get(), old_sampler);
    EXPECT_NE(p->streamer.get(), old_streamer);
    ASSERT_NE(p->sampler, nullptr);
    // Same settings, fresh state: the same request gives the same text.
    p->reset_state();
    Collector after;
    p->generate(decoder_test::text_request(kPrompt), &Collector::callback, &after, 24);
    EXPECT_EQ(after.text(), before.text());

    // A tokenizer that cannot be read changes nothing.
    const KavriSampler* kept = p->sampler.get();
    const std::string bad = files_->dir + "/broken.json";
    std::ofstream(bad) << "{ not json";
    EXPECT_THROW(p->load_tokenizer(bad), std::runtime_error);
    EXPECT_EQ(p->sampler.get(), kept);
    EXPECT_NE(p->tokenizer, nullptr);
    EXPECT_EQ(p->detokenize({72, 105}), "Hi");
}
