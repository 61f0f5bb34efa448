/*
 * Writes the test model (decoder, vision and tokenizer fixtures) and provides helpers that drive
 * an adapter through create and generate. write_model fills a folder, and shared_model points at a
 * prebuilt one. token_count predicts how many ids a text becomes, which works because the
 * rewritten tokenizer has no merges. create_input and created_vlm build and run create records.
 * generate runs one turn: it gathers streamed pieces through Collector::callback and checks that
 * the adapter left the host's reserved output bytes alone.
 */
#include "vlm-host.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "decoder-fixture.h"
#include "vision-fixture.h"

namespace vlm_host {

// These marker strings become special tokens only in tokenizers written with image tokens;
// picture_group joins them in begin, picture, end order.
const char kPictureBegin[] = "<|picture_begin|>";
const char kPicture[] = "<|picture|>";
const char kPictureEnd[] = "<|picture_end|>";

namespace {

// Vocabulary size handed to the tokenizer writer; every special id below lies under it.
constexpr int32_t kVocab = 151656;
// The tiny tokenizer's byte tokens take ids 0-255 and its merges the ids up to this one.
constexpr int32_t kMergedEnd = 300;

// Function-local statics, so each table is built once and token_count can compare their addresses.
const std::map<std::string, int32_t>& chat_tokens() {
    static const std::map<std::string, int32_t> tokens = {
        {"<|endoftext|>", 151643}, {"<|im_start|>", 151644}, {"<|im_end|>", kImEnd}};
    return tokens;
}

const std::map<std::string, int32_t>& image_tokens() {
    static const std::map<std::string, int32_t> tokens = {
        {kPictureBegin, 151652}, {kPictureEnd, 151653}, {kPicture, 151655}};
    return tokens;
}

// Returns false when the text ends before the whole prefix, because compare clips the compared
// part to the text's end.
bool starts_with(const std::string& text, size_t at, const std::string& prefix) {
    return text.compare(at, prefix.size(), prefix) == 0;
}

}  // namespace

std::string picture_group() { return std::string(kPictureBegin) + kPicture + kPictureEnd; }

void write_decoder(const std::string& path, int32_t eos_token_id) {
    auto config = kavri_fixture::DecoderFixtureConfig::image_model(32);
    config.eos_token_id = static_cast<uint32_t>(eos_token_id);
    config.matrix_type = GGML_TYPE_F16;  // half the bytes to write and read per test process
    kavri_fixture::write_decoder_fixture(path, config, {}, false);
}

void write_vision(const std::string& path) {
    kavri_fixture::VisionFixtureConfig config;
    config.out_hidden_size = 32;  // the decoder's width
    config.patch_size = 16;       // the processor's patch size
    kavri_fixture::write_vision_fixture(path, config, {}, false);
}

// Rewrites the generated tokenizer in place. It drops all merges and renames ids 256 to 299 to
// filler names, so id 260 becomes "<|spare_260|>", which token_id_of_piece maps back to 260.
void write_tokenizer(const std::string& path, bool with_image_tokens) {
    std::map<std::string, int32_t> specials = chat_tokens();
    if (with_image_tokens) {
        specials.insert(image_tokens().begin(), image_tokens().end());
    }
    kavri_fixture::write_model_tokenizer(path, kVocab, specials);
    // Without merges every byte is its own token, so token counts follow from the text.
    // The merged pieces keep their ids (the model may sample them) under filler names.
    nlohmann::json doc;
    {
        std::ifstream in(path, std::ios::binary);
        doc = nlohmann::json::parse(in);
    }
    nlohmann::json& model = doc["model"];
    model["merges"] = nlohmann::json::array();
    nlohmann::json vocab = nlohmann::json::object();
    // Ids outside [256, kMergedEnd) keep their original text, so byte tokens and specials are
    // unchanged.
    for (const auto& [text, id_value] : model["vocab"].items()) {
        const int32_t id = id_value.get<int32_t>();
        vocab[id >= 256 && id < kMergedEnd ? "<|spare_" + std::to_string(id) + "|>" : text] = id;
    }
    model["vocab"] = vocab;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << doc.dump();
    // Throws on a failed write, so a short tokenizer file stops setup instead of surfacing later
    // as a load error.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

namespace {

const char kPlainTokenizer[] = "tokenizer-plain.json";

ModelFiles files_in(const std::string& dir) {
    return {dir, dir + "/model.gguf", dir + "/mmproj.gguf", dir + "/tokenizer.json"};
}

}  // namespace

ModelFiles write_model(const std::string& dir, int32_t eos_token_id) {
    std::filesystem::create_directories(dir);
    const ModelFiles files = files_in(dir);
    write_decoder(files.model, eos_token_id);
    write_vision(files.vision);
    write_tokenizer(files.tokenizer);
    return files;
}

const ModelFiles& shared_model() {
    static const ModelFiles files = files_in(KAVRI_HOST_MODEL_DIR);
    return files;
}

std::string shared_plain_tokenizer() { return std::string(KAVRI_HOST_MODEL_DIR) + "/" + kPlainTokenizer; }

void write_shared_files(const std::string& dir) {
    write_model(dir);
    write_tokenizer(dir + "/" + kPlainTokenizer, false);
}

// Counts one token per byte, except where a special string starts, where the whole string is one
// step. For example, "<|im_end|>a" counts 2. With with_image_tokens false, "<|picture|>" counts
// 11, one per byte.
int64_t token_count(const std::string& text, bool with_image_tokens) {
    int64_t count = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t step = 1;
        for (const auto* table : {&chat_tokens(), &image_tokens()}) {
            if (table == &image_tokens() && !with_image_tokens) {
                continue;
            }
            for (const auto& [special, id] : *table) {
                if (starts_with(text, at, special)) {
                    step = special.size();
                }
            }
        }
        at += step;
        count++;
    }
    return count;
}

// Inverts the tokenizer's naming: a one-byte piece is its byte value, "<|spare_260|>" or
// "<|unused_N|>" yields the number between prefix and "|>", and anything else is -1.
int32_t token_id_of_piece(const std::string& piece) {
    if (piece.size() == 1) {
        return static_cast<unsigned char>(piece[0]);
    }
    for (const char* prefix : {"<|unused_", "<|spare_"}) {
        const size_t n = std::strlen(prefix);
        if (starts_with(piece, 0, prefix) && piece.size() > n + 2 && piece.compare(piece.size() - 2, 2, "|>") == 0) {
            return std::stoi(piece.substr(n, piece.size() - n - 2));
        }
    }
    return -1;
}

std::string user_turn(const std::string& text) {
    return "<|im_start|>user\n" + text + "<|im_end|>\n<|im_start|>assistant\n";
}

ml_VlmCreateInput create_input(const ModelFiles& files, int32_t n_ctx) {
    ml_VlmCreateInput in{};
    in.model_path = files.model.c_str();
    in.mmproj_path = files.vision.c_str();
    in.tokenizer_path = files.tokenizer.c_str();
    in.n_ctx = n_ctx;
    return in;
}

// Throws instead of returning a status, so a test that needs a working adapter stops at setup when
// create fails.
plugin_host::VlmPtr created_vlm(const ModelFiles& files, int32_t n_ctx, const char* model_name) {
    plugin_host::VlmPtr vlm = plugin_host::make_vlm();
    if (!vlm) {
        throw std::runtime_error("the plug-in made no adapter");
    }
    ml_VlmCreateInput in = create_input(files, n_ctx);
    in.model_name = model_name;
    const int32_t status = vlm->create(&in);
    if (status != ML_SUCCESS) {
        throw std::runtime_error("create failed with status " + std::to_string(status));
    }
    return vlm;
}

// The output text belongs to the caller: it is copied, then released with std::free. The status is
// returned even when text was produced.
int32_t apply_template(kavri::IVlm& vlm, const std::vector<ml_VlmChatMessage>& messages, std::string* text) {
    ml_VlmApplyChatTemplateInput in{};
    in.messages = messages.data();
    in.message_count = static_cast<int32_t>(messages.size());
    ml_VlmApplyChatTemplateOutput out{};
    const int32_t status = vlm.apply_chat_template(&in, &out);
    if (out.formatted_text != nullptr) {
        *text = out.formatted_text;
        std::free(out.formatted_text);
    }
    return status;
}

// Records each piece and runs the optional during hook. It keeps generation going while the call
// count is below refuse_at, so with refuse_at 3 the third call returns false; a negative refuse_at
// never stops it.
bool Collector::callback(const char* text, void* self) {
    auto* c = static_cast<Collector*>(self);
    c->calls.emplace_back(text);
    if (c->during) {
        c->during();
    }
    return c->refuse_at < 0 || static_cast<int>(c->calls.size()) < c->refuse_at;
}

std::string Turn::streamed() const {
    std::string all;
    for (const std::string& call : calls) all += call;
    return all;
}

ml_GenerationConfig generation_config(int32_t max_tokens, ml_SamplerConfig* sampler) {
    ml_GenerationConfig config{};
    config.max_tokens = max_tokens;
    config.sampler_config = sampler;
    return config;
}

namespace {

// Fill byte for output memory, used to detect whether the adapter wrote anywhere it should not.
constexpr unsigned char kUntouched = 0xA5;

// Copies and frees an adapter-allocated string; null becomes nullopt, so "no text" stays distinct
// from an empty string.
std::optional<std::string> take_string(char* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    std::string copy(text);
    std::free(text);
    return copy;
}

}  // namespace

// A passed-in collector may span several turns, so first_call marks where this turn's pieces
// begin.
Turn generate(kavri::IVlm& vlm, const std::string& prompt, ml_GenerationConfig* config, Collector* collector) {
    Collector own;
    Collector& c = collector != nullptr ? *collector : own;
    const size_t first_call = c.calls.size();
    ml_VlmGenerateInput in{prompt.c_str(), config, &Collector::callback, &c};
    // Host bytes everywhere the adapter has no business writing; the two pointers start null.
    ml_VlmGenerateOutput out;
    std::memset(&out, kUntouched, sizeof(out));
    out.full_text = nullptr;
    out.stop_reason = nullptr;
    int64_t untouched_field;
    std::memset(&untouched_field, kUntouched, sizeof(untouched_field));

    Turn turn;
    turn.status = vlm.generate(&in, &out);
    turn.full_text = take_string(out.full_text);
    turn.stop_reason = take_string(out.stop_reason);
    turn.profile = out.profile_data;
    // reserved_untouched is ANDed with each check: every reserved byte must still be the fill
    // byte, and the profile's reserved field must equal an int64 filled the same way.
    for (unsigned char byte : out.reserved_0x48) {
        turn.reserved_untouched = turn.reserved_untouched && byte == kUntouched;
    }
    turn.reserved_untouched = turn.reserved_untouched && out.profile_data.reserved_0x28 == untouched_field;
    turn.calls.assign(c.calls.begin() + static_cast<std::ptrdiff_t>(first_call), c.calls.end());
    return turn;
}

}  // namespace vlm_host
