// Creation, chat template and reset of the vision-language adapter.
#include "vlm-adapter.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <tuple>
#include <vector>

#include "adapter-common.h"
#include "boundary.h"
#include "host-files.h"
#include "plugin-log.h"

namespace fs = std::filesystem;

namespace kavri {

namespace {

// Both slash kinds count, so Windows and POSIX paths split alike.
bool is_separator(char c) { return c == '/' || c == '\\'; }

// The folder of a file path, where both slash kinds separate elements; never past the root.
std::string parent_folder(std::string path) {
    // Trailing separators are dropped, but a lone "/" is kept, so "/models//" becomes "/models".
    while (path.size() > 1 && is_separator(path.back())) {
        path.pop_back();
    }
    const size_t cut = path.find_last_of("/\\");
    if (cut == std::string::npos) {
        return std::string();
    }
    // Separators left before the cut are stripped too: "/models//a.gguf" cuts at index 8, and
    // "/models/" becomes "/models".
    std::string folder = path.substr(0, cut);
    while (folder.size() > 1 && is_separator(folder.back())) {
        folder.pop_back();
    }
    // An empty folder means the cut was the leading separator: "/a.gguf" gives "/", while "a.gguf"
    // had no separator and gave "".
    return folder.empty() ? path.substr(0, 1) : folder;
}

// The first candidate in the folder that exists; `path` unchanged when none does. Errors
// other than "not found" throw.
void find_in_folder(std::string& path, const std::string& folder, std::initializer_list<const char*> names) {
    // A path the host gave always wins; the folder is searched only when it is empty.
    if (!path.empty()) {
        return;
    }
    for (const char* name : names) {
        // With an empty folder the candidate is the bare name, so it is looked up relative to the
        // working directory.
        const fs::path candidate = fs::path(folder) / name;
        if (fs::exists(candidate)) {
            path = candidate.string();
            return;
        }
    }
}

mm_process::ChatMessage to_chat_message(const ml_VlmChatMessage& host) {
    mm_process::ChatMessage message;
    // The role is assigned straight to a std::string, so it must not be null; apply_chat_template
    // checks this before calling.
    message.role = host.role;
    // A null contents pointer yields no contents whatever content_count says.
    for (int64_t i = 0; host.contents != nullptr && i < host.content_count; i++) {
        const ml_VlmContent& item = host.contents[i];
        const std::string type = or_empty(item.type);
        const std::string text = or_empty(item.text);
        mm_process::MMContent media;
        if (type == "image") {
            media.type = mm_process::MMContent::TYPE_IMAGE;
            media.image = text;
        } else if (type == "video") {
            media.type = mm_process::MMContent::TYPE_VIDEO;
            media.video = text;
        } else if (type == "audio") {
            media.type = mm_process::MMContent::TYPE_AUDIO;
            media.audio = text;
        } else {
            // Any type other than image, video or audio is text; when there are several, the last
            // one wins.
            message.text = text;
            continue;
        }
        message.contents.push_back(std::move(media));
    }
    return message;
}

}  // namespace

KavriMLVlm::~KavriMLVlm() = default;

int32_t KavriMLVlm::do_create(const ml_VlmCreateInput* in) {
    // Creating from inside the token callback would replace the pipeline while generate_tokens is
    // still using it.
    if (refuse_while_generating("create")) {
        return ML_ERROR_MODEL_LOAD_FAILED;
    }
    // Only the model path is required; the tokenizer and vision files may be found next to the
    // model.
    if (in == nullptr || in->model_path == nullptr) {
        log_message(ML_LOG_LEVEL_ERROR, "Invalid input parameters");
        return ML_ERROR_INVALID_INPUT;
    }
    return guarded("Exception during VLM creation: {}", ML_ERROR_MODEL_LOAD_FAILED,
                   [&] { return create_pipeline(*in); });
}

int32_t KavriMLVlm::create_pipeline(const ml_VlmCreateInput& in) {
    // The name matters later: processed_image rescales images only for "velkan".
    model_name = in.model_name == nullptr ? "velkan" : in.model_name;
    const std::string model_path = in.model_path;
    std::string tokenizer_path = or_empty(in.tokenizer_path);
    std::string vision_path = or_empty(in.mmproj_path);

    if (!fs::exists(model_path)) {
        log_message(ML_LOG_LEVEL_ERROR, "model not found in model directory");
        return ML_ERROR_FILE_NOT_FOUND;
    }
    const std::string folder = parent_folder(model_path);
    // Candidates are tried in order, so the first name is preferred when both exist.
    find_in_folder(tokenizer_path, folder, {"velkan-4B-tokenizer.json", "tokenizer.json"});
    if (!fs::exists(tokenizer_path)) {
        log_message(ML_LOG_LEVEL_ERROR, "tokenizer not found in model directory");
        return ML_ERROR_FILE_NOT_FOUND;
    }
    find_in_folder(vision_path, folder, {"mmproj-F16.gguf", "mmproj.gguf"});
    if (!fs::exists(vision_path)) {
        log_message(ML_LOG_LEVEL_ERROR, "vision model not found in model directory");
        return ML_ERROR_FILE_NOT_FOUND;
    }
    // The tuple holds references to the local path strings; the first file that fails its check
    // ends creation with that status.
    for (const auto& [path, what, limit] : {std::tuple<const std::string&, const char*, uint64_t>{
                                                 model_path, "model", kNoSizeLimit},
                                             {tokenizer_path, "tokenizer", kTokenizerSizeLimit},
                                             {vision_path, "vision model", kNoSizeLimit}}) {
        if (const int32_t status = check_host_file(path, what, limit); status != ML_SUCCESS) {
            return status;
        }
    }
    // Zero or a negative n_ctx means 8192, the limit generate_tokens checks against.
    n_ctx = in.n_ctx > 0 ? in.n_ctx : 8192;

    // A factory that throws leaves the previous model serving.
    pipeline.reset(velkan::create_pipeline(model_path, tokenizer_path, vision_path, n_ctx, 0));
    // The new pipeline holds no conversation; clearing here also covers the case where the
    // pipeline then fails to initialise.
    forget_conversation();
    if (!pipeline || !pipeline->is_initialized()) {
        log_message(ML_LOG_LEVEL_ERROR, "Failed to create velkan pipeline");
        return ML_ERROR_MODEL_LOAD_FAILED;
    }
    // A threadpool failure only warns; creation still succeeds.
    if (!pipeline->init_threadpool(-1)) {
        log_message(ML_LOG_LEVEL_WARN, "Failed to initialize threadpool, continuing without it");
    }
    // The processor is built from the same tokenizer file as the pipeline.
    processor = mm_process::velkan::create_velkan_processor(tokenizer_path);
    if (!processor) {
        log_message(ML_LOG_LEVEL_ERROR, "Failed to create velkan processor");
        return ML_ERROR_MODEL_LOAD_FAILED;
    }
    return ML_SUCCESS;
}

int32_t KavriMLVlm::apply_chat_template(const ml_VlmApplyChatTemplateInput* in, ml_VlmApplyChatTemplateOutput* out) {
    // At least one message is required.
    if (in == nullptr || out == nullptr || in->messages == nullptr || in->message_count < 1) {
        log_message(ML_LOG_LEVEL_ERROR, "Invalid input parameters for chat template");
        return ML_ERROR_INVALID_INPUT;
    }
    // The explicit int32_t return type lets the lambda mix status constants and ML_SUCCESS in its
    // returns.
    return guarded("Exception during chat template application: {}", ML_ERROR_GENERAL, [&]() -> int32_t {
        std::vector<mm_process::ChatMessage> messages;
        messages.reserve(static_cast<size_t>(in->message_count));
        for (int32_t i = 0; i < in->message_count; i++) {
            // Checked here because to_chat_message copies the role into a std::string.
            if (in->messages[i].role == nullptr) {
                log_formatted(ML_LOG_LEVEL_ERROR, "Message {} has no role", i);
                return ML_ERROR_INVALID_INPUT;
            }
            messages.push_back(to_chat_message(in->messages[i]));
        }
        // With a processor, its vision markers are passed to the template, so the placeholders in
        // the text are the same ones plan_turn counts later.
        const std::string text =
            processor ? mm_process::velkan::apply_chat_template(messages, true, in->template_flag,
                                                                processor->vision_markers())
                      : mm_process::velkan::apply_chat_template(messages, true, in->template_flag);
        // An empty result is treated as a failure, not as a valid empty prompt.
        if (text.empty()) {
            log_message(ML_LOG_LEVEL_ERROR, "Chat template application resulted in empty text");
            return ML_ERROR_GENERAL;
        }
        // One byte more for the terminator, which memcpy copies along with the text.
        char* copy = static_cast<char*>(std::malloc(text.size() + 1));
        if (copy == nullptr) {
            log_message(ML_LOG_LEVEL_ERROR, "Memory allocation failed");
            return ML_ERROR_OUT_OF_MEMORY;
        }
        std::memcpy(copy, text.c_str(), text.size() + 1);
        out->formatted_text = copy;
        return ML_SUCCESS;
    });
}

int32_t KavriMLVlm::reset() {
    // A reset from inside the callback would clear the cache while the token loop is still feeding
    // it.
    if (refuse_while_generating("reset")) {
        return ML_ERROR_GENERAL;
    }
    if (!pipeline) {
        log_message(ML_LOG_LEVEL_ERROR, "VLM not initialized");
        return ML_ERROR_NOT_INITIALIZED;
    }
    return guarded("Exception during VLM reset: {}", ML_ERROR_GENERAL, [&] {
        // The cache is cleared first and the bookkeeping afterwards, so fed_text never describes
        // tokens that are no longer there.
        pipeline->reset_state();
        forget_conversation();
        return ML_SUCCESS;
    });
}

void KavriMLVlm::forget_conversation() {
    // Unlike restart_conversation, this drops fed_text and fed_images, so the next prompt shares
    // no earlier images.
    fed_text.clear();
    fed_images.clear();
    cache_stale = false;
    // -1 means no token is waiting; prompt_features prepends only values of zero or above.
    unevaluated_token = -1;
}

void KavriMLVlm::restart_conversation() {
    // With cache_stale set, plan_turn cannot continue and takes the restart path, while fed_text
    // still lets it reuse the images it kept.
    cache_stale = true;
    unevaluated_token = -1;
}

bool KavriMLVlm::refuse_while_generating(const char* operation) const {
    // generating is true only while generate runs run_generation.
    if (!generating) {
        return false;
    }
    log_formatted(ML_LOG_LEVEL_ERROR, "{} refused: the adapter is generating (called from its token callback)",
                  operation);
    return true;
}

}  // namespace kavri
