// A vision-language conversation as a host holds it: tiny model files for the adapter's
// create record, the chat records, and generate calls whose outputs are copied and freed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plugin-host.h"

namespace vlm_host {

// Special tokens of the fixture tokenizer. The image markers have neutral texts so that a
// template that does not ask the tokenizer for them shows.
constexpr int32_t kImEnd = 151645;
extern const char kPictureBegin[];
extern const char kPicture[];
extern const char kPictureEnd[];
// One image's markers as the created adapter's template writes them.
std::string picture_group();

// The decoder ("model.gguf"), vision ("mmproj.gguf") and tokenizer ("tokenizer.json") files.
struct ModelFiles {
    std::string dir;
    std::string model;
    std::string vision;
    std::string tokenizer;
};

void write_decoder(const std::string& path, int32_t eos_token_id = kImEnd);
void write_vision(const std::string& path);
// A byte-level document: one token per byte, the chat tokens and, with image_tokens, the
// image markers at the ids the processor requires.
void write_tokenizer(const std::string& path, bool image_tokens = true);
// The three files in `dir` (made if missing).
ModelFiles write_model(const std::string& dir, int32_t eos_token_id = kImEnd);
// The files every test reads, written once at build time (plugin_host_models): the model
// and, beside it, a tokenizer without the image markers ("tokenizer-plain.json").
const ModelFiles& shared_model();
std::string shared_plain_tokenizer();
void write_shared_files(const std::string& dir);

// Tokens of `text` under the fixture tokenizer: one per byte, one per special token (the
// image markers only for the tokenizer that has them).
int64_t token_count(const std::string& text, bool image_tokens = true);
// The id of a piece that one token decoded to; -1 when the piece does not name one.
int32_t token_id_of_piece(const std::string& piece);

// The user turn and the open assistant turn, as the chat template writes them.
std::string user_turn(const std::string& text);

ml_VlmCreateInput create_input(const ModelFiles& files, int32_t n_ctx = 0);
// A new adapter on `files`; throws std::runtime_error when create fails.
plugin_host::VlmPtr created_vlm(const ModelFiles& files, int32_t n_ctx = 0, const char* model_name = nullptr);

// The template text, or the status when the adapter refuses.
int32_t apply_template(kavri::IVlm& vlm, const std::vector<ml_VlmChatMessage>& messages, std::string* text);

// The callback's side: every call's text, and the call (1-based) that answers false.
struct Collector {
    std::vector<std::string> calls;
    int refuse_at = -1;
    std::function<void()> during;  // run inside every call

    static bool callback(const char* text, void* self);
};

// A generate call's outputs, copied; the strings the adapter allocated are freed.
struct Turn {
    int32_t status = 0;
    std::optional<std::string> full_text;
    std::optional<std::string> stop_reason;
    ml_ProfileData profile{};
    bool reserved_untouched = true;  // the output's reserved spans kept the host's bytes
    std::vector<std::string> calls;

    std::string streamed() const;
};

// A settings record: the budget and, optionally, a sampler.
ml_GenerationConfig generation_config(int32_t max_tokens, ml_SamplerConfig* sampler = nullptr);

Turn generate(kavri::IVlm& vlm, const std::string& prompt, ml_GenerationConfig* config = nullptr,
              Collector* collector = nullptr);

}  // namespace vlm_host
