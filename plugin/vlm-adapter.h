// The host's vision-language model: one decoder pipeline and one multimodal processor
// behind the host's records, fed a conversation one turn at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kavri-plugin.h"
#include "mm-process.h"
#include "velkan.h"

namespace kavri {

// What the token loop returns.
struct VlmGenerationResult {
    std::string text;                     // every piece in order, the streamer's tail included
    std::string stop_reason = "unknown";  // always replaced before the loop returns
    int32_t generated_tokens = 0;
    bool stopped_by_eos = false;
    bool stopped_by_user = false;
    bool has_error = false;
    // The last delivered token when the loop ended before evaluating it (budget or host stop).
    int32_t unevaluated_token = -1;
};

// Steady-clock points of one call; zero means the point was not taken.
struct VlmGenerationTimes {
    std::chrono::steady_clock::time_point prompt_start{};
    std::chrono::steady_clock::time_point prompt_end{};
    std::chrono::steady_clock::time_point decode_start{};
    std::chrono::steady_clock::time_point decode_end{};
    int32_t prompt_tokens = 0;
    int32_t generated_tokens = 0;
};

void fill_profile_data(const VlmGenerationTimes& times, ml_ProfileData* profile);

class KavriMLVlm : public IVlm {
   public:
    KavriMLVlm() = default;
    ~KavriMLVlm() override;
    KavriMLVlm(const KavriMLVlm&) = delete;
    KavriMLVlm& operator=(const KavriMLVlm&) = delete;

    int32_t reset() override;
    int32_t apply_chat_template(const ml_VlmApplyChatTemplateInput* in, ml_VlmApplyChatTemplateOutput* out) override;
    int32_t generate(const ml_VlmGenerateInput* in, ml_VlmGenerateOutput* out) override;
    int32_t do_create(const ml_VlmCreateInput* in) override;

    VlmGenerationResult generate_tokens(mm_process::BatchFeatures features, ml_TokenCallback on_token,
                                        void* user_data, int32_t max_tokens);

   private:
    int32_t create_pipeline(const ml_VlmCreateInput& in);
    int32_t run_generation(const ml_VlmGenerateInput& in, ml_VlmGenerateOutput* out);
    // The part of the host's conversation the model has not seen; starts over when the host
    // changed what was already fed.
    std::string take_new_text(const std::string& prompt);
    mm_process::BatchFeatures prompt_features(const std::string& text, const std::vector<std::string>& images);
    // Back to an empty conversation (host reset, new model).
    void forget_conversation();
    // The cache no longer matches the text: the next request feeds its whole prompt again,
    // with the images of the turns fed so far.
    void restart_conversation();

    std::unique_ptr<velkan::Pipeline> pipeline;
    std::unique_ptr<mm_process::velkan::VelkanProcessor> processor;
    std::string model_name;
    int32_t n_ctx = 0;
    // The host's conversation text already in the pipeline (its size is the count of bytes
    // consumed), kept whole so that a conversation the host edited is recognised instead of
    // cut at a stale offset.
    std::string fed_text;
    // The host's image paths of the turns fed so far, in order, for a restart.
    std::vector<std::string> fed_images;
    // The last token of a turn cut by its budget or by the host was sampled but never
    // evaluated; it opens the next turn so the model's context holds the whole text.
    int32_t unevaluated_token = -1;
};

}  // namespace kavri
