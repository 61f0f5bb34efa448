// The chat template as a host calls it: host messages into the prompt text, with or without
// a created model, and the refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "plugin-host.h"
#include "vlm-host.h"

using namespace plugin_host;
using namespace vlm_host;

namespace {

const char kDefaultGroup[] = "<|vision_start|><|image_pad|><|vision_end|>";

// Builds a message record that points into the vector's buffer, so the vector must outlive the
// record; the count starts as the number of items.
ml_VlmChatMessage message(const char* role, const std::vector<ml_VlmContent>& contents) {
    return {role, contents.data(), static_cast<int64_t>(contents.size())};
}

// Output and status of one template call on host records.
std::function<int32_t()> template_call(kavri::IVlm& vlm, const ml_VlmApplyChatTemplateInput* in, bool with_out) {
    // Captures the adapter by reference and the record by pointer, so both must outlive the
    // callable; it runs later, when expect_refusal invokes it.
    return [&vlm, in, with_out] {
        // Zero-initialised so formatted_text starts null; a refused call must leave it null, which
        // the check below asserts.
        ml_VlmApplyChatTemplateOutput out{};
        // When with_out is false a null output pointer is passed, which is how the "no output"
        // refusal is produced.
        const int32_t status = vlm.apply_chat_template(in, with_out ? &out : nullptr);
        EXPECT_EQ(out.formatted_text, nullptr);
        // Freed even though null is expected, so a buffer set by a failing call is not leaked.
        std::free(out.formatted_text);
        return status;
    };
}

}  // namespace

// One message: text items set its text (the last one wins), media items follow the turn's
// opening in order, and only the exact type "image" is an image.
TEST(ChatTemplate, ItemsOfOneMessage) {
    VlmPtr vlm = make_vlm();  // no model: the template needs none
    // The image group used when no model exists; "two images" expects one group per image, placed
    // before the text whatever the item order.
    const std::string group = kDefaultGroup;
    struct Case {
        const char* name;
        std::vector<ml_VlmContent> contents;
        std::optional<int64_t> count;  // the record's count when it differs from the items'
        std::string body;
    };
    const std::vector<Case> cases = {
        {"text, image, text", {{"text", "first"}, {"image", "a.png"}, {"text", "second"}}, {}, group + "second"},
        {"two images", {{"image", "a.png"}, {"text", "Compare."}, {"image", "b.png"}}, {}, group + group + "Compare."},
        {"type in other case", {{"Image", "a.png"}}, {}, "a.png"},
        {"no type", {{nullptr, "plain"}}, {}, "plain"},
        {"other type", {{"caption", "plain"}}, {}, "plain"},
        {"no text", {{"text", "gone"}, {"text", nullptr}}, {}, ""},
        {"count below the items", {{"text", "kept"}, {"image", "a.png"}}, 1, "kept"},
        {"count zero", {{"text", "unread"}}, 0, ""},
        {"count negative", {{"text", "unread"}}, -3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ml_VlmChatMessage m = message("user", c.contents);
        // A set count replaces the item count, so fewer items are read. For "count below the
        // items", a count of 1 reads only the "kept" text and never reaches the image. A count of
        // 0 or -3 reads nothing, so the body is empty.
        m.content_count = c.count.value_or(m.content_count);
        std::string text;
        // The capture starts before the call so that any line logged during a successful template
        // shows up in the emptiness check below.
        LogCapture log;
        ASSERT_EQ(apply_template(*vlm, {m}, &text), ML_SUCCESS) << log.dump();
        EXPECT_EQ(text, user_turn(c.body));
        EXPECT_TRUE(log.lines().empty()) << log.dump();
    }
}

TEST(ChatTemplate, Conversation) {
    VlmPtr vlm = make_vlm();
    const std::vector<ml_VlmContent> system = {{"text", "Be brief."}}, hi = {{"text", "Hi"}},
                                     hello = {{"text", "Hello."}}, why = {{"text", "Why?"}};
    std::string text;
    // Earlier turns are rendered with their own role and closed by an end marker. The expected
    // text is therefore three literal turns followed by user_turn for the final message.
    ASSERT_EQ(apply_template(*vlm,
                             {message("system", system), message("user", hi), message("assistant", hello),
                              message("user", why)},
                             &text),
              ML_SUCCESS);
    EXPECT_EQ(text,
              "<|im_start|>system\nBe brief.<|im_end|>\n"
              "<|im_start|>user\nHi<|im_end|>\n"
              "<|im_start|>assistant\nHello.<|im_end|>\n" +
                  user_turn("Why?"));
}

// With a model, images are framed by the texts of its tokenizer's markers.
TEST(ChatTemplate, CreatedAdapterUsesItsTokenizersMarkers) {
    VlmPtr vlm = created_vlm(shared_model());
    const std::vector<ml_VlmContent> contents = {{"image", "a.png"}, {"text", "What is this?"}};
    std::string text;
    ASSERT_EQ(apply_template(*vlm, {message("user", contents)}, &text), ML_SUCCESS);
    // The group comes from picture_group() rather than kDefaultGroup, because a created model
    // takes its image markers from its tokenizer.
    EXPECT_EQ(text, user_turn(picture_group() + "What is this?"));
}

TEST(ChatTemplate, Refusals) {
    VlmPtr vlm = make_vlm();
    const std::vector<ml_VlmContent> hi = {{"text", "Hi"}};
    const std::vector<ml_VlmContent> video = {{"video", "clip.mp4"}, {"text", "Watch."}};
    const std::vector<ml_VlmContent> audio = {{"audio", "talk.wav"}};
    const ml_VlmChatMessage second_without_role[] = {message("user", hi), message(nullptr, hi)};
    const ml_VlmChatMessage with_video[] = {message("user", video)};
    const ml_VlmChatMessage with_audio[] = {message("user", audio)};

    // Builds an input that holds only the messages pointer and count; every other field stays
    // zeroed.
    auto input = [](const ml_VlmChatMessage* messages, int32_t count) {
        ml_VlmApplyChatTemplateInput in{};
        in.messages = messages;
        in.message_count = count;
        return in;
    };
    // The same two-message array serves several cases. With a count of 1, only the valid first
    // message is read, which makes "ok" a usable input for the null-output case. With a count of
    // 2, reading reaches the role-less message at index 1, which produces "Message 1 has no role".
    const ml_VlmApplyChatTemplateInput ok = input(second_without_role, 1), no_messages = input(nullptr, 1),
                                       none = input(second_without_role, 0), negative = input(second_without_role, -1),
                                       no_role = input(second_without_role, 2), video_in = input(with_video, 1),
                                       audio_in = input(with_audio, 1);
    const LogLine invalid = {ML_LOG_LEVEL_ERROR, "Invalid input parameters for chat template"};
    // Video and audio items are not rejected by the input checks. They fail later, during template
    // application, so they return ML_ERROR_GENERAL and log this exception line instead of the
    // invalid-input line.
    const LogLine exception = {ML_LOG_LEVEL_ERROR, "Exception during chat template application: *"};
    const Refusal refusals[] = {
        {"no record", template_call(*vlm, nullptr, true), ML_ERROR_INVALID_INPUT, {invalid}},
        {"no output", template_call(*vlm, &ok, false), ML_ERROR_INVALID_INPUT, {invalid}},
        {"no messages", template_call(*vlm, &no_messages, true), ML_ERROR_INVALID_INPUT, {invalid}},
        {"count zero", template_call(*vlm, &none, true), ML_ERROR_INVALID_INPUT, {invalid}},
        {"count negative", template_call(*vlm, &negative, true), ML_ERROR_INVALID_INPUT, {invalid}},
        {"message without role", template_call(*vlm, &no_role, true), ML_ERROR_INVALID_INPUT,
         {{ML_LOG_LEVEL_ERROR, "Message 1 has no role"}}},
        {"video item", template_call(*vlm, &video_in, true), ML_ERROR_GENERAL, {exception}},
        {"audio item", template_call(*vlm, &audio_in, true), ML_ERROR_GENERAL, {exception}},
    };
    // Each refusal runs its call and is checked against its expected status and log lines.
    for (const Refusal& refusal : refusals) {
        expect_refusal(refusal);
    }
}
