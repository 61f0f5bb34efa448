// One turn of a conversation: the text the pipeline has not seen yet, optional images, the
// token loop with its callback, and the stop reason and profile the host reads.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <xtensor/xadapt.hpp>

#include "boundary.h"
#include "host-files.h"
#include "image-rescale.h"
#include "plugin-log.h"
#include "sampler-settings.h"
#include "vlm-adapter.h"

namespace kavri {

namespace {

using Clock = std::chrono::steady_clock;

// The host's image list points at our processed paths only while a call runs.
class ImageListGuard {
   public:
    // The host's pointer and count are captured before process_images overwrites image_paths, and
    // the destructor puts them back; a null config leaves nothing to restore.
    explicit ImageListGuard(ml_GenerationConfig* config)
        : config_(config),
          paths_(config != nullptr ? config->image_paths : nullptr),
          count_(config != nullptr ? config->image_count : 0) {}
    ~ImageListGuard() {
        if (config_ != nullptr) {
            config_->image_paths = paths_;
            config_->image_count = count_;
        }
    }
    ImageListGuard(const ImageListGuard&) = delete;
    ImageListGuard& operator=(const ImageListGuard&) = delete;

   private:
    ml_GenerationConfig* config_;
    const char** paths_;
    int32_t count_;
};

// Rescaled copies belong to the call that made them, and go with it.
struct TemporaryFiles {
    std::vector<RescaledCopy> copies;
};

// The processed paths of one call: `pointers` is what the host's record points to meanwhile.
struct ProcessedImages {
    // paths and pointers run parallel to the host's list, so index i matches host entry i;
    // pointers[i] stays null where the host's entry was null.
    std::vector<std::string> paths;
    // Each pointer points into the string at the same index of paths, so paths must not be resized
    // once the pointers are taken.
    std::vector<const char*> pointers;
    TemporaryFiles rescaled;

    // The processed images of the call, in order.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        // Null host entries are skipped, so the result may be shorter than image_count; it is the
        // list that load_pictures decodes.
        for (size_t i = 0; i < pointers.size(); i++) {
            if (pointers[i] != nullptr) {
                out.push_back(paths[i]);
            }
        }
        return out;
    }
};

// Where each `placeholder` starts in `text`, in order.
std::vector<size_t> placeholder_offsets(const std::string& text, const std::string& placeholder) {
    std::vector<size_t> offsets;
    // An empty placeholder would be found again at the same offset forever, so it yields no
    // offsets.
    if (placeholder.empty()) {
        return offsets;
    }
    // The search resumes after each match, so matches never overlap: "<i><i>" with "<i>" gives 0
    // and 3.
    for (size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + placeholder.size())) {
        offsets.push_back(at);
    }
    return offsets;
}

// Example: "abcX" and "abcY" share 3 bytes; a text that is a prefix of the other shares its whole
// length.
size_t common_prefix(const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    while (i < n && a[i] == b[i]) {
        i++;
    }
    return i;
}

// The scaled copy of one image, or the image itself.
std::string processed_image(const char* entry, int32_t index, const ml_GenerationConfig& config,
                            const std::string& model_name, TemporaryFiles& rescaled) {
    // A maximum length of zero or below means no resize, and the host's path is used as it is.
    if (config.image_max_length <= 0) {
        log_formatted(ML_LOG_LEVEL_INFO, "Skipping image resize due to image_max_length: {} (model: {})",
                      config.image_max_length, model_name);
        return entry;
    }
    // Only the "velkan" model name gets rescaled copies; other names silently keep the original
    // file.
    if (model_name != "velkan") {
        return entry;
    }
    try {
        // The copy is stored before its path is taken, so the file outlives this function; if
        // resize_image throws, nothing is stored and the original path is used.
        rescaled.copies.push_back(resize_image(entry, config.image_max_length));
        return rescaled.copies.back().path();
    } catch (const std::exception& e) {
        log_formatted(ML_LOG_LEVEL_WARN, "Image {} preprocessing failed, proceeding with original file. Error: {}",
                      index + 1, e.what());
    } catch (...) {
        log_formatted(ML_LOG_LEVEL_WARN, "Image {} preprocessing failed, proceeding with original file. Error: {}",
                      index + 1, "unknown exception");
    }
    return entry;
}

// Rescales the images of the call when asked and points the host's list at the results.
void process_images(ml_GenerationConfig* config, const std::string& model_name, ProcessedImages& images) {
    // With nothing to process, the host's list stays untouched and files() returns nothing.
    if (config == nullptr || config->image_paths == nullptr || config->image_count < 1) {
        return;
    }
    const int32_t count = config->image_count;
    log_formatted(ML_LOG_LEVEL_INFO, "Found {} images to process for model: {}", count, model_name);
    images.paths.assign(static_cast<size_t>(count), std::string());
    images.pointers.assign(static_cast<size_t>(count), nullptr);
    for (int32_t i = 0; i < count; i++) {
        const char* entry = config->image_paths[i];
        if (entry == nullptr) {
            continue;
        }
        images.paths[i] = processed_image(entry, i, *config, model_name, images.rescaled);
        // The pointer is taken after the string is assigned its final value.
        images.pointers[i] = images.paths[i].c_str();
        log_formatted(ML_LOG_LEVEL_INFO, "Processed image {}/{}: {} -> {} (model: {})", i + 1, count, entry,
                      images.paths[i], model_name);
    }
    // From here the host's record points at this call's storage until ImageListGuard restores it.
    config->image_paths = images.pointers.data();
}

// What a picture shows, as the model takes it: its size and every pixel.
uint64_t picture_digest(const mm_process::velkan::Image& picture) {
    // The pixel bytes are hashed first, then each dimension is folded in, so pictures with the
    // same bytes in different shapes, such as 2x6 and 6x2, usually get different digests.
    std::string_view bytes(reinterpret_cast<const char*>(picture.data()), picture.size());
    // std::hash values are only compared within one process here, which is as far as they need to
    // agree.
    uint64_t digest = std::hash<std::string_view>{}(bytes);
    for (size_t side : picture.shape()) {
        digest = digest * 1099511628211ull ^ side;
    }
    return digest;
}

// The result is always one-dimensional, with size + 1 entries, and the returned xarray holds its
// own copy of the values.
xt::xarray<int32_t> with_first(const xt::xarray<int32_t>& values, int32_t first) {
    std::vector<int32_t> out;
    out.reserve(values.size() + 1);
    out.push_back(first);
    out.insert(out.end(), values.begin(), values.end());
    return xt::adapt(out, std::vector<size_t>{out.size()});
}

void prepend_token(mm_process::BatchFeatures& features, int32_t token) {
    features.input_ids = with_first(features.input_ids, token);
    // A mask entry of 1 is added only when a mask exists, so ids and mask keep the same length.
    if (features.attention_mask.dimension() > 0 && features.attention_mask.size() > 0) {
        features.attention_mask = with_first(features.attention_mask, 1);
    }
}

int64_t elapsed_us(Clock::time_point start, Clock::time_point end) {
    // A zero time point means that point was never taken, so the interval counts as 0.
    if (start == Clock::time_point{} || end == Clock::time_point{}) {
        return 0;
    }
    // Nanoseconds are divided down, so the result is truncated to whole microseconds.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count() / 1000;
}

double tokens_per_second(int64_t tokens, int64_t us) {
    // Example: 50 tokens in 250000 us gives 200 tokens per second; zero microseconds gives 0
    // rather than a division by zero.
    return us > 0 ? static_cast<double>(static_cast<float>(tokens) * 1000000.0f / static_cast<float>(us)) : 0.0;
}

}  // namespace

void fill_profile_data(const VlmGenerationTimes& times, ml_ProfileData* profile) {
    // The reserved field is zeroed explicitly instead of being left as the host passed it.
    profile->reserved_0x00 = 0;
    profile->prompt_time_us = elapsed_us(times.prompt_start, times.prompt_end);
    profile->decode_time_us = elapsed_us(times.decode_start, times.decode_end);
    profile->prompt_tokens = times.prompt_tokens;
    profile->generated_tokens = times.generated_tokens;
    profile->prompt_tokens_per_second = tokens_per_second(profile->prompt_tokens, profile->prompt_time_us);
    profile->decode_tokens_per_second = tokens_per_second(profile->generated_tokens, profile->decode_time_us);
}

int32_t KavriMLVlm::generate(const ml_VlmGenerateInput* in, ml_VlmGenerateOutput* out) {
    // A generate call made from the token callback would nest a second token loop over the same
    // pipeline.
    if (refuse_while_generating("generate")) {
        return ML_ERROR_GENERATION_FAILED;
    }
    if (!pipeline || in == nullptr || out == nullptr || in->prompt == nullptr) {
        log_message(ML_LOG_LEVEL_ERROR, "Invalid parameters for generation");
        return ML_ERROR_INVALID_INPUT;
    }
    // Taken before the call so a failure can tell whether the model already consumed tokens.
    const int n_past_before = pipeline->get_n_past();
    generating = true;
    const int32_t status = guarded("KavriML VLM generation failed: {}", ML_ERROR_GENERATION_FAILED,
                                   [&] { return run_generation(*in, out); });
    generating = false;
    // A call that failed after the model took tokens leaves a cache that no longer matches
    // the conversation text: start over from the whole text next time.
    if ((status == ML_ERROR_GENERATION_FAILED || status == ML_ERROR_CONTEXT_LENGTH_EXCEEDED) &&
        pipeline->get_n_past() != n_past_before) {
        // The reset's own status is not returned; the caller sees the generation failure.
        guarded("Exception during VLM reset: {}", ML_ERROR_GENERAL, [&] {
            pipeline->reset_state();
            restart_conversation();
            log_message(ML_LOG_LEVEL_INFO, "The conversation starts over at the next request");
            return ML_SUCCESS;
        });
    }
    return status;
}

KavriMLVlm::TurnPlan KavriMLVlm::plan_turn(const std::string& prompt, std::vector<FedImage> call) const {
    // Without a processor the marker is empty, so no placeholders are found and the text is
    // handled as plain text.
    const std::string marker = processor ? processor->vision_markers().image_placeholder : std::string();
    const std::vector<size_t> placeholders = placeholder_offsets(prompt, marker);
    const size_t shared = common_prefix(fed_text, prompt);
    // The images the model took whose placeholders lie in the text both conversations share.
    size_t kept = 0;
    // Counts earlier images whose whole placeholder lies inside the shared prefix: with "A<i>B"
    // fed, 4 bytes shared and "<i>" at offset 1, 1 + 3 <= 4 keeps it.
    while (kept < fed_images.size() && fed_images[kept].offset + marker.size() <= shared) {
        kept++;
    }

    TurnPlan plan;
    if (processor) {
        // The whole-conversation case is tested first; when kept is 0 both branches give the same
        // list.
        if (call.size() == placeholders.size()) {
            plan.images = std::move(call);  // the images of the whole conversation
        } else if (kept + call.size() == placeholders.size()) {
            plan.images.assign(fed_images.begin(), fed_images.begin() + static_cast<std::ptrdiff_t>(kept));
            plan.images.insert(plan.images.end(), std::make_move_iterator(call.begin()),
                               std::make_move_iterator(call.end()));
        } else {
            std::string message = "The text has " + std::to_string(placeholders.size()) +
                                  " image placeholders but " + std::to_string(call.size()) + " images were given";
            if (kept > 0) {
                message += ", with " + std::to_string(kept) + " more from earlier turns";
            }
            // plan_turn is const and has changed nothing by this point, so a mismatched call
            // leaves the conversation as it was.
            throw std::invalid_argument(message);
        }
        for (size_t i = 0; i < placeholders.size(); i++) {
            // Offsets are always taken from the current prompt, even for images reused from
            // earlier turns.
            plan.images[i].offset = placeholders[i];
        }
    }

    // A picture that is not the one the model took at its place changes the conversation there.
    size_t same = 0;
    // kept never exceeds plan.images.size(): every kept placeholder lies in text the prompt
    // shares, and without a processor fed_images stays empty.
    while (same < kept && plan.images[same].digest == fed_images[same].digest) {
        same++;
    }
    // Continuing requires a cache that holds exactly fed_text and a prompt that extends it: with
    // "Hi!" fed, the prompt "Hi! More" feeds only " More".
    const bool continues = !cache_stale && shared == fed_text.size();
    const bool changed_image = same < kept;
    if (!changed_image && continues) {
        plan.text = prompt.substr(shared);
        // The images at index kept and beyond are the ones whose placeholders are in the new text.
        plan.first_new = kept;
        return plan;
    }
    // A prompt that is a prefix of what was fed adds nothing; the plan's text stays empty and
    // run_generation returns "completed" without touching the model.
    if (!changed_image && !cache_stale && shared == prompt.size()) {
        return plan;  // nothing the model has not seen
    }
    // Only a changed text or a changed image is logged; a stale cache alone restarts silently.
    if (shared != fed_text.size()) {
        log_message(ML_LOG_LEVEL_INFO, "Conversation text changed; starting over from the whole prompt");
    } else if (changed_image) {
        log_formatted(ML_LOG_LEVEL_INFO, "Image {} of the conversation changed; starting over from the whole prompt",
                      same + 1);
    }
    plan.text = prompt;
    // A restart feeds the whole prompt and every image, starting from index 0.
    plan.restart = true;
    return plan;
}

std::vector<KavriMLVlm::FedImage> KavriMLVlm::load_pictures(const std::vector<std::string>& files) {
    if (files.empty()) {
        return {};
    }
    // The files are wrapped in one user message so that process_mm_info decodes them; the video
    // output is ignored.
    mm_process::ChatMessage message(mm_process::ChatMessage::ROLE_USER, std::string());
    for (const std::string& path : files) {
        mm_process::MMContent item;
        item.type = mm_process::MMContent::TYPE_IMAGE;
        item.image = path;
        message.contents.push_back(std::move(item));
    }
    auto [loaded, videos] = mm_process::velkan::process_mm_info({message});
    std::vector<FedImage> pictures;
    for (mm_process::velkan::Image& picture : loaded) {
        FedImage image;
        // The digest is taken before the picture is moved into shared ownership.
        image.digest = picture_digest(picture);
        // Const shared ownership lets plan.images and fed_images hold the same picture without
        // copying it.
        image.picture = std::make_shared<const mm_process::velkan::Image>(std::move(picture));
        pictures.push_back(std::move(image));
    }
    return pictures;
}

mm_process::BatchFeatures KavriMLVlm::prompt_features(const TurnPlan& plan, int32_t first_token) {
    mm_process::BatchFeatures features;
    if (processor) {
        std::vector<mm_process::velkan::Image> pictures;
        // After a restart every image is fed again; otherwise only those from first_new on.
        for (size_t i = plan.restart ? 0 : plan.first_new; i < plan.images.size(); i++) {
            pictures.push_back(*plan.images[i].picture);
        }
        features = processor->process(plan.text, pictures, {});
    } else {
        // Without a processor the pipeline's own tokenizer is used, and the ids are copied into
        // int32_t.
        std::vector<int32_t> ids;
        for (int id : pipeline->tokenize(plan.text)) {
            ids.push_back(id);
        }
        features.input_ids = xt::adapt(ids, std::vector<size_t>{ids.size()});
    }
    // A negative value means no waiting token; a restart passes -1 because the whole prompt is fed
    // again.
    if (first_token >= 0) {
        prepend_token(features, first_token);
    }
    return features;
}

int32_t KavriMLVlm::run_generation(const ml_VlmGenerateInput& in, ml_VlmGenerateOutput* out) {
    VlmGenerationTimes times;
    times.prompt_start = Clock::now();
    // The zero-initialised copy stands in for a missing config: max_tokens 0 becomes 512, with no
    // sampler settings and no images.
    ml_GenerationConfig config{};
    if (in.config != nullptr) {
        std::memcpy(&config, in.config, sizeof(config));
    }
    // Checked before anything changes: a FIFO or a device would stall the rescaler or the
    // image reader. A missing image stays the reader's to report.
    for (int32_t i = 0; config.image_paths != nullptr && i < config.image_count; i++) {
        const char* path = config.image_paths[i];
        if (path == nullptr) {
            continue;
        }
        // Only problems other than a missing file stop the call here, before sampler settings or
        // the image list are touched.
        if (const HostFileProblem problem = host_file_problem(path, kImageSizeLimit); problem && !problem.missing) {
            return refuse_host_file(path, "image", problem);
        }
    }
    const int32_t max_tokens = config.max_tokens >= 1 ? config.max_tokens : 512;
    if (config.sampler_config != nullptr) {
        // The sampler is set or reset on every call, so one call's settings never carry into the
        // next.
        pipeline->set_sampler(sampler_params(*config.sampler_config));
    } else {
        pipeline->reset_sampler();
    }

    // Built on the host's record, not the copy, because process_images rewrites the host's record.
    ImageListGuard restore(in.config);
    ProcessedImages images;
    process_images(in.config, model_name, images);
    const std::string prompt = in.prompt;
    // Decoding and planning may throw; fed_text and the cache are still untouched at that point.
    TurnPlan plan = plan_turn(prompt, processor ? load_pictures(images.files()) : std::vector<FedImage>());

    VlmGenerationResult result;
    // Nothing new to feed: the prompt time is recorded, decoding counts as 0, and the stop reason
    // is "completed".
    if (plan.text.empty()) {
        times.prompt_end = Clock::now();
        times.decode_end = times.prompt_end;
        result.stop_reason = "completed";
    } else {
        // Features are built before the reset, so a failure while processing the images leaves the
        // cache and the conversation as they were.
        mm_process::BatchFeatures features = prompt_features(plan, plan.restart ? -1 : unevaluated_token);
        // Nothing of the conversation changes before the request is known to be well formed.
        if (plan.restart) {
            pipeline->reset_state();
            restart_conversation();
        }
        times.prompt_end = Clock::now();
        // The count includes a prepended waiting token.
        times.prompt_tokens = static_cast<int32_t>(features.input_ids.size());
        times.decode_start = Clock::now();
        result = generate_tokens(features, in.on_token, in.user_data, max_tokens);
        times.decode_end = Clock::now();
        times.generated_tokens = result.generated_tokens;
    }

    // The profile is filled before the error check, so failed calls still report their times.
    fill_profile_data(times, &out->profile_data);
    out->stop_reason = strdup(result.stop_reason.c_str());
    if (out->stop_reason == nullptr) {
        log_message(ML_LOG_LEVEL_ERROR, "Memory allocation failed for output text");
        return ML_ERROR_OUT_OF_MEMORY;
    }
    // On error the conversation state is not updated; generate then decides whether the cache must
    // be reset.
    if (result.has_error) {
        log_formatted(ML_LOG_LEVEL_ERROR, "Generation failed: {}", result.stop_reason);
        return result.stop_reason == "context_length_exceeded" ? ML_ERROR_CONTEXT_LENGTH_EXCEEDED
                                                                : ML_ERROR_GENERATION_FAILED;
    }
    if (!plan.text.empty()) {
        // The generated text, tail included, joins the prompt: with prompt "Q:" and " A"
        // generated, the next call continues when its prompt starts with "Q: A".
        fed_text = prompt + result.text;
        fed_images = std::move(plan.images);
        cache_stale = false;
        unevaluated_token = result.unevaluated_token;
    }
    // full_text stays null when nothing was generated.
    out->full_text = nullptr;
    if (!result.text.empty()) {
        out->full_text = strdup(result.text.c_str());
        if (out->full_text == nullptr) {
            log_message(ML_LOG_LEVEL_ERROR, "Memory allocation failed for output text");
            return ML_ERROR_OUT_OF_MEMORY;
        }
    }
    return ML_SUCCESS;
}

VlmGenerationResult KavriMLVlm::generate_tokens(mm_process::BatchFeatures features, ml_TokenCallback on_token,
                                                void* user_data, int32_t max_tokens) {
    VlmGenerationResult result;
    if (!pipeline->is_initialized()) {
        log_message(ML_LOG_LEVEL_ERROR, "Pipeline not fully initialized");
        result.stop_reason = "error";
        result.has_error = true;
        return result;
    }
    // The prompt ids are what the first iteration's context check counts.
    std::vector<int> pending(features.input_ids.begin(), features.input_ids.end());
    pipeline->detokenize(pending);

    int last_delivered = -1;
    for (int32_t i = 0; i < max_tokens && !result.stopped_by_eos && !result.stopped_by_user && !result.has_error;
         i++) {
        // The check runs before each feed: with n_ctx 8192, 8190 tokens past and 2 pending, 8192
        // >= 8192 stops the loop.
        if (static_cast<int64_t>(pipeline->get_n_past()) + static_cast<int64_t>(pending.size()) >= n_ctx) {
            log_message(ML_LOG_LEVEL_ERROR, "Context length exceeded");
            result.has_error = true;
            result.stop_reason = "context_length_exceeded";
            break;
        }
        // Only the first iteration feeds the full features with their images; later ones feed just
        // the previous token.
        const int token = i == 0 ? pipeline->generate_next_token(features) : pipeline->generate_next_token(pending);
        if (token == -1) {
            log_message(ML_LOG_LEVEL_ERROR, "Failed to generate next token");
            result.has_error = true;
            result.stop_reason = "error";
            break;
        }
        // An end-of-generation token is neither delivered nor counted.
        if (pipeline->is_eog(token)) {
            result.stopped_by_eos = true;
            result.stop_reason = "eos";
            break;
        }
        const std::string piece = pipeline->detokenize({token});
        result.text += piece;
        result.generated_tokens++;
        last_delivered = token;
        // A callback that returns false stops the loop after this token has been delivered but
        // before it is fed to the model.
        if (on_token != nullptr && !on_token(piece.c_str(), user_data)) {
            result.stopped_by_user = true;
            result.stop_reason = "user";
            break;
        }
        pending = {token};
    }
    // Running out of the budget without another stop gives "length".
    if (!result.stopped_by_eos && !result.stopped_by_user && !result.has_error) {
        result.stop_reason = "length";
    }
    // After a budget or user stop, the last delivered token was sampled but never fed; it is -1 if
    // no token was delivered.
    if (!result.stopped_by_eos && !result.has_error) {
        result.unevaluated_token = last_delivered;
    }

    // The streamer's tail is appended and passed to the callback after every kind of stop, even
    // when it is empty.
    const std::string tail = pipeline->finish_streaming();
    result.text += tail;
    if (on_token != nullptr && !on_token(tail.c_str(), user_data)) {
        result.stopped_by_user = true;
        result.stop_reason = "user";
    }
    return result;
}

}  // namespace kavri
