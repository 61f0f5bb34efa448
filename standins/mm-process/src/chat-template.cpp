// The chat template: ChatML-style role turns, images framed by the tokenizer's markers.
#include <stdexcept>

#include "mm-process.h"

namespace mm_process {
namespace velkan {

namespace {

const char kTurnStart[] = "<|im_start|>";
const char kTurnEnd[] = "<|im_end|>";

// Each message becomes one turn: the start marker, the role and a newline, then one framed image
// per content item, then the text, the end marker and a newline. Images always come before the
// text of their turn. Any item that is not an image aborts the whole render with
// std::invalid_argument naming the message index.
std::string render(const std::vector<ChatMessage>& messages, bool add_generation_prompt,
                   const VisionMarkers& markers) {
    std::string prompt;
    for (size_t m = 0; m < messages.size(); m++) {
        const ChatMessage& message = messages[m];
        prompt += kTurnStart + message.role + "\n";
        for (const MMContent& item : message.contents) {
            if (item.type != MMContent::TYPE_IMAGE) {
                throw std::invalid_argument("Message " + std::to_string(m) + " has a media item of type " +
                                            std::to_string(item.type) + "; only images are supported");
            }
            // Only a single placeholder text goes in per image. The processor later widens it to
            // one token per merged patch.
            prompt += markers.vision_start + markers.image_placeholder + markers.vision_end;
        }
        prompt += message.text + kTurnEnd + "\n";
    }
    if (add_generation_prompt) {
        // The last turn is left open, with no text and no end marker, so generation continues as
        // the assistant.
        prompt += std::string(kTurnStart) + "assistant\n";
    }
    return prompt;
}

}  // namespace

// The template flag is ignored by both overloads.
std::string apply_chat_template(const std::vector<ChatMessage>& messages, bool add_generation_prompt,
                                bool /*template_flag*/) {
    // Without a tokenizer at hand, images get the marker texts of the usual tokenizer documents.
    static const VisionMarkers defaults{"<|vision_start|>", "<|image_pad|>", "<|vision_end|>"};
    return render(messages, add_generation_prompt, defaults);
}

std::string apply_chat_template(const std::vector<ChatMessage>& messages, bool add_generation_prompt,
                                bool /*template_flag*/, const VisionMarkers& markers) {
    return render(messages, add_generation_prompt, markers);
}

}  // namespace velkan
}  // namespace mm_process
