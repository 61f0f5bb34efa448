// What a host includes to drive the plug-in: the C records it allocates and reads, the
// status codes and log levels, the log hook of the host bridge, and the interfaces whose
// virtual slots the host calls. The layouts are the host's: every offset below is fixed.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- status codes and log levels ----------------------------------------------------------

enum ml_ErrorCode : int32_t {
    ML_SUCCESS = 0,
    ML_ERROR_GENERAL = -100000,
    ML_ERROR_INVALID_INPUT = -100001,
    ML_ERROR_OUT_OF_MEMORY = -100003,
    ML_ERROR_FILE_NOT_FOUND = -100004,
    ML_ERROR_NOT_INITIALIZED = -100007,
    ML_ERROR_UNSUPPORTED_MODEL = -100013,
    ML_ERROR_MODEL_LOAD_FAILED = -100201,
    ML_ERROR_CONTEXT_LENGTH_EXCEEDED = -200004,
    ML_ERROR_GENERATION_FAILED = -201201,
    ML_ERROR_RERANK_FAILED = -203401,
    ML_ERROR_OCR_FAILED = -207003,
};

enum ml_LogLevel : int32_t {
    ML_LOG_LEVEL_INFO = 2,
    ML_LOG_LEVEL_WARN = 3,
    ML_LOG_LEVEL_ERROR = 4,
};

extern "C" {

// The host bridge's log hook; null means silence. The text is valid only during the call.
typedef void (*ml_LogFunction)(ml_LogLevel level, const char* text);
__attribute__((visibility("default"))) extern ml_LogFunction ml_log;

// One decoded piece of generated text, valid only during the call; false asks to stop.
typedef bool (*ml_TokenCallback)(const char* text, void* user_data);

// ---- plug-in ------------------------------------------------------------------------------

struct ml_GetDeviceListInput {
    uint8_t reserved;  // the host's; never read
};

struct ml_GetDeviceListOutput {
    char** device_names;         // malloc'ed array; the strings belong to ggml
    char** device_descriptions;  // malloc'ed array; the strings belong to ggml
    int32_t device_count;
};

// ---- vision-language ----------------------------------------------------------------------

struct ml_VlmCreateInput {
    const char* model_name;  // null: "velkan"
    const char* model_path;  // required; its folder is searched for the other files
    const char* mmproj_path; // null or empty: found in the model folder
    int32_t n_ctx;           // < 1: 8192
    uint8_t reserved_0x1c[108];
    const char* tokenizer_path;  // null or empty: found in the model folder
};

struct ml_VlmContent {
    const char* type;  // "image", "video", "audio"; anything else is text
    const char* text;  // the media file's path, or the text
};

struct ml_VlmChatMessage {
    const char* role;
    const ml_VlmContent* contents;
    int64_t content_count;
};

struct ml_VlmApplyChatTemplateInput {
    const ml_VlmChatMessage* messages;
    int32_t message_count;
    uint8_t reserved_0x0c[12];
    bool template_flag;
};

struct ml_VlmApplyChatTemplateOutput {
    char* formatted_text;  // malloc'ed; the host frees it
};

struct ml_SamplerConfig {
    float param0;  // temperature
    float param1;  // top-p
    int32_t param2;  // top-k
    float param3;  // min-p
    float param4;  // repetition penalty
    float param5;  // presence penalty
    float param6;  // frequency penalty
    int32_t param7;  // seed
    const char* grammar_path;
    const char* grammar_string;
    bool enable_json;
};

struct ml_GenerationConfig {
    int32_t max_tokens;  // < 1: 512
    uint8_t reserved_0x04[20];
    ml_SamplerConfig* sampler_config;  // null: keep the current sampler
    const char** image_paths;
    int32_t image_count;
    int32_t image_max_length;  // > 0: wider images are scaled down to this width
    uint8_t reserved_0x30[16];
};

struct ml_VlmGenerateInput {
    const char* prompt;  // the whole conversation so far
    ml_GenerationConfig* config;
    ml_TokenCallback on_token;
    void* user_data;
};

struct ml_ProfileData {
    int64_t reserved_0x00;
    int64_t prompt_time_us;
    int64_t decode_time_us;
    int64_t prompt_tokens;
    int64_t generated_tokens;
    int64_t reserved_0x28;
    double prompt_tokens_per_second;
    double decode_tokens_per_second;
};

struct ml_VlmGenerateOutput {
    char* full_text;  // strdup'ed, or null when nothing was generated; the host frees it
    ml_ProfileData profile_data;
    uint8_t reserved_0x48[8];
    char* stop_reason;  // strdup'ed; the host frees it
};

// ---- OCR ----------------------------------------------------------------------------------

struct ml_CVCreateInput {
    const char* model_name;  // "pellanocr"
    uint8_t reserved_0x08[8];
    const char* detection_model_path;
    const char* recognition_model_path;
    const char* character_dict_path;
};

struct ml_CVInferInput {
    const char* image_path;
};

struct ml_CVResult {
    uint8_t reserved_0x00[8];
    int32_t reserved_0x08;
    int32_t reserved_0x0c;
    float confidence;
    uint8_t reserved_0x14[16];
    uint8_t reserved_0x24[4];
    char* text;  // strdup'ed; the host frees it
    uint8_t reserved_0x30[8];
    int32_t reserved_0x38;
    uint8_t reserved_0x3c[20];
};

struct ml_CVInferOutput {
    ml_CVResult* results;  // malloc'ed array, null when no text was found; the host frees it
    int32_t result_count;
};

// ---- reranker -----------------------------------------------------------------------------

struct ml_RerankerCreateInput {
    const char* model_name;  // "oskel-rerank"
    const char* model_path;
    const char* tokenizer_path;
};

struct ml_RerankerRerankInput {
    const char* query;
    const char** documents;  // a null entry is an empty document
    int32_t documents_count;
};

struct ml_RerankerRerankOutput {
    float* scores;  // malloc'ed, one per document; the host frees it
    int32_t score_count;
};

}  // extern "C"

// ---- interfaces: the slot order is the host's ---------------------------------------------

namespace kavri {

class IVlm {
   public:
    virtual ~IVlm() = default;
    virtual int32_t create(const ml_VlmCreateInput* in) { return do_create(in); }
    virtual int32_t reset() = 0;
    virtual int32_t apply_chat_template(const ml_VlmApplyChatTemplateInput* in, ml_VlmApplyChatTemplateOutput* out) = 0;
    // Images: pass either those of the placeholders the model has not taken yet (a new
    // turn's; after an edit, those after the text both conversations share) or those of every
    // placeholder in the prompt; the count tells which, and any other count is refused with
    // the conversation unchanged. A picture that differs from the one fed at its placeholder
    // starts the conversation over there. Fed images are kept decoded until reset: none is
    // read again from its path, which the host may delete or overwrite after the call.
    virtual int32_t generate(const ml_VlmGenerateInput* in, ml_VlmGenerateOutput* out) = 0;
    virtual int32_t do_create(const ml_VlmCreateInput* in) = 0;
};

class ICv {
   public:
    virtual ~ICv() = default;
    virtual int32_t create(const ml_CVCreateInput* in) { return do_create(in); }
    virtual int32_t infer(const ml_CVInferInput* in, ml_CVInferOutput* out) = 0;
    virtual int32_t do_create(const ml_CVCreateInput* in) = 0;
};

class IReranker {
   public:
    virtual ~IReranker() = default;
    virtual int32_t create(const ml_RerankerCreateInput* in) { return do_create(in); }
    virtual int32_t rerank(const ml_RerankerRerankInput* in, ml_RerankerRerankOutput* out) = 0;
    virtual int32_t do_create(const ml_RerankerCreateInput* in) = 0;
};

// The factories return objects the host owns and deletes; null where a kind is not offered.
class Plugin {
   public:
    virtual ~Plugin() = default;
    virtual int32_t get_device_list(const ml_GetDeviceListInput* in, ml_GetDeviceListOutput* out) = 0;
    virtual void* create_kind_2() = 0;
    virtual IVlm* create_vlm() = 0;
    virtual void* create_kind_4() = 0;
    virtual IReranker* create_reranker() = 0;
    virtual void* create_kind_6() = 0;
    virtual void* create_kind_7() = 0;
    virtual ICv* create_cv() = 0;
    virtual void* create_kind_9() = 0;
    virtual void* create_kind_10() = 0;
};

}  // namespace kavri

// The plug-in's exports, as the host looks them up with dlsym.
extern "C" {
typedef kavri::Plugin* (*kavri_create_plugin_fn)();
typedef const char* (*kavri_plugin_id_fn)();
}

// ---- the layouts the host fixes -----------------------------------------------------------

#define KAVRI_LAYOUT(type, field, offset) \
    static_assert(offsetof(type, field) == (offset), #type "." #field " offset")

KAVRI_LAYOUT(ml_GetDeviceListOutput, device_names, 0x00);
KAVRI_LAYOUT(ml_GetDeviceListOutput, device_descriptions, 0x08);
KAVRI_LAYOUT(ml_GetDeviceListOutput, device_count, 0x10);

KAVRI_LAYOUT(ml_VlmCreateInput, model_name, 0x00);
KAVRI_LAYOUT(ml_VlmCreateInput, model_path, 0x08);
KAVRI_LAYOUT(ml_VlmCreateInput, mmproj_path, 0x10);
KAVRI_LAYOUT(ml_VlmCreateInput, n_ctx, 0x18);
KAVRI_LAYOUT(ml_VlmCreateInput, reserved_0x1c, 0x1c);
KAVRI_LAYOUT(ml_VlmCreateInput, tokenizer_path, 0x88);

KAVRI_LAYOUT(ml_VlmContent, type, 0x00);
KAVRI_LAYOUT(ml_VlmContent, text, 0x08);
static_assert(sizeof(ml_VlmContent) == 16, "ml_VlmContent size");
KAVRI_LAYOUT(ml_VlmChatMessage, role, 0x00);
KAVRI_LAYOUT(ml_VlmChatMessage, contents, 0x08);
KAVRI_LAYOUT(ml_VlmChatMessage, content_count, 0x10);
static_assert(sizeof(ml_VlmChatMessage) == 24, "ml_VlmChatMessage size");
KAVRI_LAYOUT(ml_VlmApplyChatTemplateInput, messages, 0x00);
KAVRI_LAYOUT(ml_VlmApplyChatTemplateInput, message_count, 0x08);
KAVRI_LAYOUT(ml_VlmApplyChatTemplateInput, reserved_0x0c, 0x0c);
KAVRI_LAYOUT(ml_VlmApplyChatTemplateInput, template_flag, 0x18);
KAVRI_LAYOUT(ml_VlmApplyChatTemplateOutput, formatted_text, 0x00);

KAVRI_LAYOUT(ml_VlmGenerateInput, prompt, 0x00);
KAVRI_LAYOUT(ml_VlmGenerateInput, config, 0x08);
KAVRI_LAYOUT(ml_VlmGenerateInput, on_token, 0x10);
KAVRI_LAYOUT(ml_VlmGenerateInput, user_data, 0x18);
KAVRI_LAYOUT(ml_GenerationConfig, max_tokens, 0x00);
KAVRI_LAYOUT(ml_GenerationConfig, reserved_0x04, 0x04);
KAVRI_LAYOUT(ml_GenerationConfig, sampler_config, 0x18);
KAVRI_LAYOUT(ml_GenerationConfig, image_paths, 0x20);
KAVRI_LAYOUT(ml_GenerationConfig, image_count, 0x28);
KAVRI_LAYOUT(ml_GenerationConfig, image_max_length, 0x2c);
KAVRI_LAYOUT(ml_GenerationConfig, reserved_0x30, 0x30);
static_assert(sizeof(ml_GenerationConfig) == 64, "ml_GenerationConfig size");
KAVRI_LAYOUT(ml_SamplerConfig, param0, 0x00);
KAVRI_LAYOUT(ml_SamplerConfig, param1, 0x04);
KAVRI_LAYOUT(ml_SamplerConfig, param2, 0x08);
KAVRI_LAYOUT(ml_SamplerConfig, param3, 0x0c);
KAVRI_LAYOUT(ml_SamplerConfig, param4, 0x10);
KAVRI_LAYOUT(ml_SamplerConfig, param5, 0x14);
KAVRI_LAYOUT(ml_SamplerConfig, param6, 0x18);
KAVRI_LAYOUT(ml_SamplerConfig, param7, 0x1c);
KAVRI_LAYOUT(ml_SamplerConfig, grammar_path, 0x20);
KAVRI_LAYOUT(ml_SamplerConfig, grammar_string, 0x28);
KAVRI_LAYOUT(ml_SamplerConfig, enable_json, 0x30);
KAVRI_LAYOUT(ml_ProfileData, reserved_0x00, 0x00);
KAVRI_LAYOUT(ml_ProfileData, prompt_time_us, 0x08);
KAVRI_LAYOUT(ml_ProfileData, decode_time_us, 0x10);
KAVRI_LAYOUT(ml_ProfileData, prompt_tokens, 0x18);
KAVRI_LAYOUT(ml_ProfileData, generated_tokens, 0x20);
KAVRI_LAYOUT(ml_ProfileData, reserved_0x28, 0x28);
KAVRI_LAYOUT(ml_ProfileData, prompt_tokens_per_second, 0x30);
KAVRI_LAYOUT(ml_ProfileData, decode_tokens_per_second, 0x38);
static_assert(sizeof(ml_ProfileData) == 64, "ml_ProfileData size");
KAVRI_LAYOUT(ml_VlmGenerateOutput, full_text, 0x00);
KAVRI_LAYOUT(ml_VlmGenerateOutput, profile_data, 0x08);
KAVRI_LAYOUT(ml_VlmGenerateOutput, reserved_0x48, 0x48);
KAVRI_LAYOUT(ml_VlmGenerateOutput, stop_reason, 0x50);

KAVRI_LAYOUT(ml_CVCreateInput, model_name, 0x00);
KAVRI_LAYOUT(ml_CVCreateInput, reserved_0x08, 0x08);
KAVRI_LAYOUT(ml_CVCreateInput, detection_model_path, 0x10);
KAVRI_LAYOUT(ml_CVCreateInput, recognition_model_path, 0x18);
KAVRI_LAYOUT(ml_CVCreateInput, character_dict_path, 0x20);
KAVRI_LAYOUT(ml_CVInferInput, image_path, 0x00);
KAVRI_LAYOUT(ml_CVInferOutput, results, 0x00);
KAVRI_LAYOUT(ml_CVInferOutput, result_count, 0x08);
KAVRI_LAYOUT(ml_CVResult, reserved_0x00, 0x00);
KAVRI_LAYOUT(ml_CVResult, reserved_0x08, 0x08);
KAVRI_LAYOUT(ml_CVResult, reserved_0x0c, 0x0c);
KAVRI_LAYOUT(ml_CVResult, confidence, 0x10);
KAVRI_LAYOUT(ml_CVResult, reserved_0x14, 0x14);
KAVRI_LAYOUT(ml_CVResult, reserved_0x24, 0x24);
KAVRI_LAYOUT(ml_CVResult, text, 0x28);
KAVRI_LAYOUT(ml_CVResult, reserved_0x30, 0x30);
KAVRI_LAYOUT(ml_CVResult, reserved_0x38, 0x38);
KAVRI_LAYOUT(ml_CVResult, reserved_0x3c, 0x3c);
static_assert(sizeof(ml_CVResult) == 80, "ml_CVResult size");

KAVRI_LAYOUT(ml_RerankerCreateInput, model_name, 0x00);
KAVRI_LAYOUT(ml_RerankerCreateInput, model_path, 0x08);
KAVRI_LAYOUT(ml_RerankerCreateInput, tokenizer_path, 0x10);
KAVRI_LAYOUT(ml_RerankerRerankInput, query, 0x00);
KAVRI_LAYOUT(ml_RerankerRerankInput, documents, 0x08);
KAVRI_LAYOUT(ml_RerankerRerankInput, documents_count, 0x10);
KAVRI_LAYOUT(ml_RerankerRerankOutput, scores, 0x00);
KAVRI_LAYOUT(ml_RerankerRerankOutput, score_count, 0x08);

#undef KAVRI_LAYOUT
