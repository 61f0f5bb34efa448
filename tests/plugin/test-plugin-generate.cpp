// Generation as a host drives it: a conversation fed turn by turn, the stop reasons and the
// callback, the profile, the context bound, grammars and sampler settings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "json-grammar.h"
#include "json-checks.h"
#include "plugin-host.h"
#include "test-paths.h"
#include "vlm-host.h"

using namespace plugin_host;
using namespace vlm_host;

namespace {

const std::string kHi = user_turn("Hi");

// A sampler record: all zero is greedy with no grammar.
ml_SamplerConfig sampler(float temperature = 0.0f, int32_t seed = 0) {
    ml_SamplerConfig s{};
    s.param0 = temperature;
    s.param7 = seed;
    return s;
}

// The host's next turn: the conversation so far, the reply, and a new user turn.
std::string next_turn(const std::string& prompt, const Turn& reply, const std::string& user) {
    return prompt + reply.full_text.value_or("") + "<|im_end|>\n" + user_turn(user);
}

std::string write_text_file(const std::string& name, const std::string& text) {
    const std::string path = kavri_test::temp_dir("generate-files") + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// A decoder whose end token is `eos_token_id`, beside the shared vision model and tokenizer.
ModelFiles model_ending_on(int32_t eos_token_id) {
    const ModelFiles& shared = shared_model();
    ModelFiles files{kavri_test::temp_dir("eos-" + std::to_string(eos_token_id)), "", shared.vision, shared.tokenizer};
    files.model = files.dir + "/model.gguf";
    write_decoder(files.model, eos_token_id);
    return files;
}

class Generate : public testing::Test {
   protected:
    void SetUp() override { vlm_ = created_vlm(shared_model()); }

    VlmPtr vlm_;
};

}  // namespace

TEST_F(Generate, Refusals) {
    ml_GenerationConfig config = generation_config(4);
    ml_VlmGenerateInput in{kHi.c_str(), &config, nullptr, nullptr};
    ml_VlmGenerateInput no_prompt{nullptr, &config, nullptr, nullptr};
    ml_VlmGenerateOutput out{};
    kavri::IVlm& vlm = *vlm_;
    const LogLine invalid = {ML_LOG_LEVEL_ERROR, "Invalid parameters for generation"};

    ml_SamplerConfig bad_grammar = sampler();
    bad_grammar.grammar_string = "root ::= (";
    ml_GenerationConfig bad_grammar_config = generation_config(4, &bad_grammar);

    const Refusal refusals[] = {
        {"no model", [&] { return make_vlm()->generate(&in, &out); }, ML_ERROR_INVALID_INPUT, {invalid}},
        {"no record", [&] { return vlm.generate(nullptr, &out); }, ML_ERROR_INVALID_INPUT, {invalid}},
        {"no output", [&] { return vlm.generate(&in, nullptr); }, ML_ERROR_INVALID_INPUT, {invalid}},
        {"no prompt", [&] { return vlm.generate(&no_prompt, &out); }, ML_ERROR_INVALID_INPUT, {invalid}},
        {"grammar that does not parse", [&] { return generate(vlm, kHi, &bad_grammar_config).status; },
         ML_ERROR_GENERATION_FAILED, {{ML_LOG_LEVEL_ERROR, "KavriML VLM generation failed: *"}}},
    };
    for (const Refusal& refusal : refusals) {
        expect_refusal(refusal);
    }
    EXPECT_EQ(out.full_text, nullptr);
    EXPECT_EQ(out.stop_reason, nullptr);
}

// Each turn feeds only the text after what the adapter has seen (the previous prompt and its
// reply). A turn cut by the budget left its last token unevaluated: the next turn feeds it
// first. The same text again, or a shorter one, feeds nothing; reset forgets everything.
TEST_F(Generate, Conversation) {
    LogCapture log;
    ml_GenerationConfig four = generation_config(4);
    const Turn first = generate(*vlm_, kHi, &four);
    ASSERT_EQ(first.status, ML_SUCCESS);
    EXPECT_EQ(first.stop_reason, "length");
    EXPECT_EQ(first.profile.prompt_tokens, token_count(kHi));
    EXPECT_EQ(first.profile.generated_tokens, 4);
    ASSERT_EQ(first.calls.size(), 5u);  // four pieces and the tail
    EXPECT_EQ(first.full_text, first.streamed());

    for (const std::string& seen : {kHi, kHi + first.full_text.value()}) {
        const Turn again = generate(*vlm_, seen, &four);
        EXPECT_EQ(again.status, ML_SUCCESS);
        EXPECT_EQ(again.stop_reason, "completed");
        EXPECT_EQ(again.full_text, std::nullopt);
        EXPECT_EQ(again.profile.prompt_tokens, 0);
        EXPECT_EQ(again.profile.generated_tokens, 0);
        EXPECT_EQ(again.profile.decode_time_us, 0);
        EXPECT_TRUE(again.calls.empty());
    }

    // Ends on its end token: nothing is left over for the next turn.
    ml_SamplerConfig yes_no = sampler();
    yes_no.grammar_string = "root ::= \"yes\" | \"no\"";
    ml_GenerationConfig until_end = generation_config(8, &yes_no);
    const std::string second_prompt = next_turn(kHi, first, "Yes or no?");
    const Turn second = generate(*vlm_, second_prompt, &until_end);
    ASSERT_EQ(second.status, ML_SUCCESS);
    EXPECT_EQ(second.stop_reason, "eos");
    EXPECT_EQ(second.profile.prompt_tokens, token_count(second_prompt.substr(kHi.size() + first.full_text->size())) + 1);

    const std::string third_prompt = next_turn(second_prompt, second, "Go on.");
    const Turn third = generate(*vlm_, third_prompt, &four);
    ASSERT_EQ(third.status, ML_SUCCESS);
    EXPECT_EQ(third.profile.prompt_tokens,
              token_count(third_prompt.substr(second_prompt.size() + second.full_text.value_or("").size())));
    EXPECT_TRUE(log.starting_with("Conversation text changed").empty()) << log.dump();

    ASSERT_EQ(vlm_->reset(), ML_SUCCESS);
    const std::string fourth_prompt = next_turn(third_prompt, third, "Again.");
    const Turn fourth = generate(*vlm_, fourth_prompt, &four);
    EXPECT_EQ(fourth.status, ML_SUCCESS);
    EXPECT_EQ(fourth.profile.prompt_tokens, token_count(fourth_prompt));
}

// The context after two turns is the one a single prompt of the whole text gives: the reply
// of the second turn is the reply to that prompt. Letters only, so that the first reply's
// text tokenizes back into the ids that were sampled.
TEST_F(Generate, TwoTurnsMatchOnePrompt) {
    ml_SamplerConfig letters = sampler();
    letters.grammar_string = "root ::= [a-z]+";
    ml_GenerationConfig first_config = generation_config(4, &letters);
    const Turn first = generate(*vlm_, kHi, &first_config);
    ASSERT_EQ(first.stop_reason, "length");
    ASSERT_EQ(first.full_text.value_or("").size(), 4u);

    // Seeded draws follow the whole distribution, which any difference of context moves.
    ml_SamplerConfig drawn = sampler(1.0f, 5);
    ml_GenerationConfig second_config = generation_config(8, &drawn);
    const std::string whole = next_turn(kHi, first, "More.");
    const Turn in_two_turns = generate(*vlm_, whole, &second_config);
    ASSERT_EQ(vlm_->reset(), ML_SUCCESS);
    const Turn at_once = generate(*vlm_, whole, &second_config);
    ASSERT_EQ(at_once.status, ML_SUCCESS);
    EXPECT_EQ(in_two_turns.full_text, at_once.full_text);
}

// A prompt that does not continue the conversation is fed whole into a fresh context.
TEST_F(Generate, EditedConversationStartsOver) {
    ml_GenerationConfig three = generation_config(3);
    const Turn first = generate(*vlm_, kHi, &three);
    ASSERT_EQ(first.status, ML_SUCCESS);
    const std::string edited = user_turn("Hello") + first.full_text.value_or("") + "<|im_end|>\n" + user_turn("More");

    LogCapture log;
    const Turn restarted = generate(*vlm_, edited, &three);
    ASSERT_EQ(restarted.status, ML_SUCCESS);
    EXPECT_TRUE(log.has(ML_LOG_LEVEL_INFO, "Conversation text changed; starting over from the whole prompt"))
        << log.dump();
    EXPECT_EQ(restarted.profile.prompt_tokens, token_count(edited));

    ASSERT_EQ(vlm_->reset(), ML_SUCCESS);
    const Turn fresh = generate(*vlm_, edited, &three);
    EXPECT_EQ(restarted.full_text, fresh.full_text);
}

// How a turn ends, what the callback receives, and the text handed back.
TEST_F(Generate, StopsAndCallback) {
    struct Case {
        const char* name;
        int32_t max_tokens;
        int refuse_at;  // the callback's call (1-based) that answers false, -1 never
        const char* stop;
        int64_t generated;
    };
    const Case cases[] = {
        {"budget of one", 1, -1, "length", 1},
        {"budget of three", 3, -1, "length", 3},
        {"callback refuses the first piece", 5, 1, "user", 1},
        {"callback refuses the second piece", 5, 2, "user", 2},
        {"callback refuses only the tail", 3, 4, "user", 3},
        {"no budget means 512", 0, 11, "user", 11},
        {"negative budget means 512", -3, 11, "user", 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(vlm_->reset(), ML_SUCCESS);
        ml_GenerationConfig config = generation_config(c.max_tokens);
        Collector collector;
        collector.refuse_at = c.refuse_at;
        const Turn turn = generate(*vlm_, kHi, &config, &collector);
        EXPECT_EQ(turn.status, ML_SUCCESS);
        EXPECT_EQ(turn.stop_reason, c.stop);
        EXPECT_EQ(turn.profile.generated_tokens, c.generated);
        // One call per piece, then the tail, also after a refusal.
        EXPECT_EQ(turn.calls.size(), static_cast<size_t>(c.generated) + 1);
        EXPECT_EQ(turn.full_text, turn.streamed());
    }

    // Without a callback the text still comes back whole.
    ASSERT_EQ(vlm_->reset(), ML_SUCCESS);
    ml_GenerationConfig three = generation_config(3);
    const Turn streamed = generate(*vlm_, kHi, &three);
    ASSERT_EQ(vlm_->reset(), ML_SUCCESS);
    ml_VlmGenerateInput in{kHi.c_str(), &three, nullptr, nullptr};
    ml_VlmGenerateOutput out{};
    ASSERT_EQ(vlm_->generate(&in, &out), ML_SUCCESS);
    ASSERT_NE(out.full_text, nullptr);
    EXPECT_EQ(std::string(out.full_text), streamed.full_text.value_or(""));
    EXPECT_STREQ(out.stop_reason, "length");
    std::free(out.full_text);
    std::free(out.stop_reason);
}

// Without settings the budget is 512 tokens.
TEST_F(Generate, NoSettingsRecord) {
    const Turn turn = generate(*vlm_, kHi, nullptr);
    EXPECT_EQ(turn.status, ML_SUCCESS);
    EXPECT_EQ(turn.stop_reason, "length");
    EXPECT_EQ(turn.profile.generated_tokens, 512);
}

// End tokens: the first greedy token of the shared model, or the second, ends the turn there.
TEST_F(Generate, EndToken) {
    const std::string prompt = user_turn("Tell me a story.");
    ml_GenerationConfig three = generation_config(3);
    const Turn plain = generate(*vlm_, prompt, &three);
    ASSERT_EQ(plain.calls.size(), 4u);
    ASSERT_NE(plain.calls[0], plain.calls[1]) << "the first two greedy tokens differ";
    struct Case {
        size_t end_at;  // index of the greedy token made the end token
        int refuse_at;
        const char* stop;
    };
    for (const Case c : {Case{0, -1, "eos"}, Case{1, -1, "eos"}, Case{1, 2, "user"}}) {
        SCOPED_TRACE(c.end_at);
        SCOPED_TRACE(c.refuse_at);
        const int32_t end = token_id_of_piece(plain.calls[c.end_at]);
        ASSERT_GE(end, 0) << plain.calls[c.end_at];
        VlmPtr vlm = created_vlm(model_ending_on(end));
        ml_GenerationConfig config = generation_config(10);
        Collector collector;
        collector.refuse_at = c.refuse_at;
        const Turn turn = generate(*vlm, prompt, &config, &collector);
        EXPECT_EQ(turn.status, ML_SUCCESS);
        EXPECT_EQ(turn.stop_reason, c.stop);
        EXPECT_EQ(turn.profile.generated_tokens, static_cast<int64_t>(c.end_at));
        // The end token is neither counted nor delivered; the tail still is.
        ASSERT_EQ(turn.calls.size(), c.end_at + 1);
        for (size_t i = 0; i < c.end_at; i++) {
            EXPECT_EQ(turn.calls[i], plain.calls[i]);
        }
        if (c.end_at == 0) {
            EXPECT_EQ(turn.full_text, std::nullopt);
        } else {
            EXPECT_EQ(turn.full_text, turn.streamed());
        }
        // The end token was never part of the text: nothing opens the next turn.
        const std::string next = next_turn(prompt, turn, "More.");
        const Turn after = generate(*vlm, next, &config);
        EXPECT_EQ(after.profile.prompt_tokens,
                  token_count(next.substr(prompt.size() + turn.full_text.value_or("").size())));
    }
}

TEST_F(Generate, ProfileRecord) {
    ml_GenerationConfig config = generation_config(3);
    const Turn turn = generate(*vlm_, kHi, &config);
    ASSERT_EQ(turn.status, ML_SUCCESS);
    const ml_ProfileData& p = turn.profile;
    EXPECT_EQ(p.reserved_0x00, 0);
    EXPECT_TRUE(turn.reserved_untouched);
    EXPECT_EQ(p.prompt_tokens, token_count(kHi));
    EXPECT_EQ(p.generated_tokens, 3);
    EXPECT_GE(p.prompt_time_us, 0);
    EXPECT_GT(p.decode_time_us, 0);
    // Rates in single precision, zero for an empty span.
    auto rate = [](int64_t tokens, int64_t us) {
        return us > 0 ? static_cast<double>(static_cast<float>(tokens) * 1000000.0f / static_cast<float>(us)) : 0.0;
    };
    EXPECT_EQ(p.prompt_tokens_per_second, rate(p.prompt_tokens, p.prompt_time_us));
    EXPECT_EQ(p.decode_tokens_per_second, rate(p.generated_tokens, p.decode_time_us));

    const Turn completed = generate(*vlm_, kHi, &config);
    EXPECT_EQ(completed.profile.reserved_0x00, 0);
    EXPECT_TRUE(completed.reserved_untouched);
    EXPECT_EQ(completed.profile.decode_time_us, 0);
    EXPECT_EQ(completed.profile.decode_tokens_per_second, 0.0);
    EXPECT_EQ(completed.profile.prompt_tokens_per_second, 0.0);
}

// Room for the prompt and two more tokens: the third sampled token is delivered but cannot be
// evaluated, and the turn fails with what was made so far streamed.
TEST_F(Generate, ContextFull) {
    const int32_t prompt = static_cast<int32_t>(token_count(kHi));
    VlmPtr vlm = created_vlm(shared_model(), prompt + 3);
    ml_GenerationConfig config = generation_config(10);
    const Refusal full = {"context full", [&] { return generate(*vlm, kHi, &config).status; },
                          ML_ERROR_CONTEXT_LENGTH_EXCEEDED,
                          {{ML_LOG_LEVEL_ERROR, "Context length exceeded"},
                           {ML_LOG_LEVEL_ERROR, "Generation failed: context_length_exceeded"}},
                          ML_LOG_LEVEL_ERROR};
    expect_refusal(full);

    ASSERT_EQ(vlm->reset(), ML_SUCCESS);
    const Turn turn = generate(*vlm, kHi, &config);
    EXPECT_EQ(turn.status, ML_ERROR_CONTEXT_LENGTH_EXCEEDED);
    EXPECT_EQ(turn.stop_reason, "context_length_exceeded");
    EXPECT_EQ(turn.full_text, std::nullopt);
    EXPECT_EQ(turn.profile.generated_tokens, 3);
    EXPECT_EQ(turn.calls.size(), 4u);
}

// A turn that fills the context mid-answer has put tokens in the model that the conversation
// text will never hold. The host, without a reset, goes on from the turn before with a shorter
// turn: the answer is the one a fresh adapter gives for that text.
TEST_F(Generate, FailedTurnThenContinuingTurn) {
    ml_SamplerConfig drawn = sampler(1.0f, 11);
    ml_GenerationConfig two = generation_config(2, &drawn);
    const Turn first_alone = generate(*vlm_, kHi, &two);
    ASSERT_EQ(first_alone.status, ML_SUCCESS);
    const std::string overflowing = next_turn(kHi, first_alone, "Tell me everything.");
    const std::string shorter = next_turn(kHi, first_alone, "Why?");
    const int32_t n_ctx = static_cast<int32_t>(token_count(overflowing)) + 6;

    VlmPtr vlm = created_vlm(shared_model(), n_ctx);
    const Turn first = generate(*vlm, kHi, &two);
    ASSERT_EQ(first.full_text, first_alone.full_text);
    ml_GenerationConfig long_answer = generation_config(100, &drawn);
    const Turn failed = generate(*vlm, overflowing, &long_answer);
    ASSERT_EQ(failed.status, ML_ERROR_CONTEXT_LENGTH_EXCEEDED);
    ASSERT_GT(failed.profile.generated_tokens, 0);

    ml_GenerationConfig four = generation_config(4, &drawn);
    const Turn after = generate(*vlm, shorter, &four);
    VlmPtr fresh = created_vlm(shared_model(), n_ctx);
    const Turn reference = generate(*fresh, shorter, &four);
    ASSERT_EQ(reference.status, ML_SUCCESS);
    EXPECT_EQ(after.status, ML_SUCCESS);
    EXPECT_EQ(after.full_text, reference.full_text);
    EXPECT_EQ(after.profile.prompt_tokens, reference.profile.prompt_tokens);
}

// A turn refused before the model took any of it leaves the conversation as it was: the
// token the turn before left unevaluated still opens the next one.
TEST_F(Generate, RefusedTurnKeepsTheConversation) {
    VlmPtr vlm = created_vlm(shared_model(), 64);
    ml_GenerationConfig two = generation_config(2);
    const Turn first = generate(*vlm, kHi, &two);
    ASSERT_EQ(first.stop_reason, "length");

    const std::string too_long = next_turn(kHi, first, std::string(64, 'x'));
    const Turn refused = generate(*vlm, too_long, &two);
    ASSERT_EQ(refused.status, ML_ERROR_CONTEXT_LENGTH_EXCEEDED);
    ASSERT_EQ(refused.profile.generated_tokens, 0);

    const std::string fits = next_turn(kHi, first, "x");
    const Turn second = generate(*vlm, fits, &two);
    EXPECT_EQ(second.status, ML_SUCCESS);
    EXPECT_EQ(second.profile.prompt_tokens,
              token_count(fits.substr(kHi.size() + first.full_text.value_or("").size())) + 1);
}

// A call from inside the adapter's own token callback is refused, and the turn it interrupts
// goes on as if it had not been made: its text, and the next turn's, are a clean adapter's.
// A callback that stops the turn still does, and the conversation goes on after it.
TEST_F(Generate, CallsFromTheCallbackAreRefused) {
    ml_VlmCreateInput create = create_input(shared_model());
    ml_SamplerConfig drawn = sampler(1.0f, 9);
    ml_GenerationConfig nested_config = generation_config(4, &drawn);
    const std::string other = user_turn("Something else.");
    struct Case {
        const char* name;
        std::function<int32_t(kavri::IVlm&)> call;
        int32_t status;
        const char* operation;
        int refuse_at;
    };
    const Case cases[] = {
        {"generate the same text", [&](kavri::IVlm& v) { return generate(v, kHi, &nested_config).status; },
         ML_ERROR_GENERATION_FAILED, "generate", -1},
        {"generate another conversation", [&](kavri::IVlm& v) { return generate(v, other, &nested_config).status; },
         ML_ERROR_GENERATION_FAILED, "generate", -1},
        {"generate, then stop the turn", [&](kavri::IVlm& v) { return generate(v, kHi, &nested_config).status; },
         ML_ERROR_GENERATION_FAILED, "generate", 2},
        {"reset", [](kavri::IVlm& v) { return v.reset(); }, ML_ERROR_GENERAL, "reset", -1},
        {"create", [&](kavri::IVlm& v) { return v.create(&create); }, ML_ERROR_MODEL_LOAD_FAILED, "create", -1},
    };
    VlmPtr clean = created_vlm(shared_model());
    ml_GenerationConfig four = generation_config(4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(clean->reset(), ML_SUCCESS);
        Collector clean_collector;
        clean_collector.refuse_at = c.refuse_at;
        const Turn expected = generate(*clean, kHi, &four, &clean_collector);
        ASSERT_EQ(expected.status, ML_SUCCESS);
        const std::string next = next_turn(kHi, expected, "More.");
        const Turn expected_next = generate(*clean, next, &four);

        ASSERT_EQ(vlm_->reset(), ML_SUCCESS);
        Collector collector;
        collector.refuse_at = c.refuse_at;
        std::vector<int32_t> nested;
        collector.during = [&] {
            if (collector.calls.size() == 1) nested.push_back(c.call(*vlm_));
        };
        LogCapture log;
        const Turn turn = generate(*vlm_, kHi, &four, &collector);
        EXPECT_EQ(nested, std::vector<int32_t>{c.status});
        EXPECT_TRUE(log.has(ML_LOG_LEVEL_ERROR, std::string(c.operation) +
                                                    " refused: the adapter is generating (called from its token "
                                                    "callback)"))
            << log.dump();
        EXPECT_EQ(turn.status, ML_SUCCESS);
        EXPECT_EQ(turn.stop_reason, expected.stop_reason);
        EXPECT_EQ(turn.calls, expected.calls);
        EXPECT_EQ(turn.full_text, expected.full_text);

        const Turn after = generate(*vlm_, next, &four);
        EXPECT_EQ(after.status, ML_SUCCESS);
        EXPECT_EQ(after.profile.prompt_tokens, expected_next.profile.prompt_tokens);
        EXPECT_EQ(after.full_text, expected_next.full_text);
    }
}

// Which grammar a turn samples under: the text over the file over the JSON switch; a file
// that cannot be read means no grammar at all.
TEST_F(Generate, GrammarChoice) {
    const std::string maybe = write_text_file("maybe.gbnf", "root ::= \"maybe\"\n");
    const std::string missing = kavri_test::temp_dir("generate-missing") + "/absent.gbnf";
    ml_GenerationConfig plain_config = generation_config(8);
    const Turn plain = generate(*vlm_, kHi, &plain_config);
    ASSERT_EQ(vlm_->reset(), ML_SUCCESS);
    ml_SamplerConfig builtin = sampler();
    builtin.grammar_string = kavri::kJsonGrammar;
    ml_GenerationConfig builtin_config = generation_config(8, &builtin);
    const Turn json_text = generate(*vlm_, kHi, &builtin_config);
    ASSERT_TRUE(kavri_test::is_json_prefix(json_text.full_text.value_or(""))) << *json_text.full_text;

    struct Case {
        const char* name;
        const char* grammar_string;
        const char* grammar_path;
        bool enable_json;
        std::set<std::string> texts;  // one of these
        const char* stop;
    };
    const std::string path_is_missing = "Failed to read grammar file: " + missing;
    const Case cases[] = {
        {"text over file and JSON", "root ::= \"yes\" | \"no\"", maybe.c_str(), true, {"yes", "no"}, "eos"},
        {"file over JSON", "", maybe.c_str(), true, {"maybe"}, "eos"},
        {"file alone", nullptr, maybe.c_str(), false, {"maybe"}, "eos"},
        {"JSON", nullptr, nullptr, true, {json_text.full_text.value_or("")}, "length"},
        {"JSON, empty names", "", "", true, {json_text.full_text.value_or("")}, "length"},
        {"unreadable file, no grammar", nullptr, missing.c_str(), true, {plain.full_text.value_or("")}, "length"},
        {"nothing asked", nullptr, nullptr, false, {plain.full_text.value_or("")}, "length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(vlm_->reset(), ML_SUCCESS);
        ml_SamplerConfig s = sampler();
        s.grammar_string = c.grammar_string;
        s.grammar_path = c.grammar_path;
        s.enable_json = c.enable_json;
        ml_GenerationConfig config = generation_config(8, &s);
        LogCapture log;
        const Turn turn = generate(*vlm_, kHi, &config);
        EXPECT_EQ(turn.status, ML_SUCCESS) << log.dump();
        EXPECT_EQ(c.texts.count(turn.full_text.value_or("")), 1u) << turn.full_text.value_or("(none)");
        EXPECT_EQ(turn.stop_reason, c.stop);
        const bool missing_file = c.grammar_path == missing.c_str();
        EXPECT_EQ(log.has(ML_LOG_LEVEL_ERROR, path_is_missing), missing_file) << log.dump();
    }
}

// The host's sampler settings reach the sampler: the truncations that leave one candidate
// and a zero temperature all give the greedy text; a seed fixes the draws; penalties stop
// the repeats of the greedy text; without a record the sampler of the last one stays.
TEST_F(Generate, SamplerSettings) {
    const int32_t n = 6;
    ml_GenerationConfig plain_config = generation_config(n);
    const Turn greedy = generate(*vlm_, kHi, &plain_config);
    const std::set<std::string> distinct(greedy.calls.begin(), greedy.calls.end() - 1);
    ASSERT_LT(distinct.size(), static_cast<size_t>(n)) << "the greedy text repeats itself";

    auto run = [&](const ml_SamplerConfig& s) {
        EXPECT_EQ(vlm_->reset(), ML_SUCCESS);
        ml_SamplerConfig copy = s;
        ml_GenerationConfig config = generation_config(n, &copy);
        return generate(*vlm_, kHi, &config);
    };
    ml_SamplerConfig top_k = sampler(1.0f, 3), top_p = sampler(1.0f, 3), min_p = sampler(1.0f, 3);
    top_k.param2 = 1;
    top_p.param1 = 1e-6f;
    min_p.param3 = 1.0f;
    for (const ml_SamplerConfig& s : {sampler(0.0f, 3), top_k, top_p, min_p}) {
        EXPECT_EQ(run(s).full_text, greedy.full_text);
    }

    const Turn seeded = run(sampler(1.0f, 7));
    EXPECT_NE(seeded.full_text, greedy.full_text);
    EXPECT_EQ(run(sampler(1.0f, 7)).full_text, seeded.full_text);
    EXPECT_NE(run(sampler(1.0f, 8)).full_text, seeded.full_text);
    // No record: the seed-7 sampler stays and starts over.
    run(sampler(1.0f, 7));
    ASSERT_EQ(vlm_->reset(), ML_SUCCESS);
    EXPECT_EQ(generate(*vlm_, kHi, &plain_config).full_text, seeded.full_text);

    ml_SamplerConfig repetition = sampler(), frequency = sampler(), presence = sampler();
    repetition.param4 = 1e6f;
    presence.param5 = 1e3f;
    frequency.param6 = 1e3f;
    for (const ml_SamplerConfig& s : {repetition, presence, frequency}) {
        const Turn turn = run(s);
        const std::set<std::string> pieces(turn.calls.begin(), turn.calls.end() - 1);
        EXPECT_EQ(pieces.size(), static_cast<size_t>(n)) << turn.full_text.value_or("");
    }
}
