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
    // One image of the conversation as the model took it: where its placeholder starts in the
    // text, what it shows, and the picture itself, kept so that starting over never takes it
    // again from a path the host may since have deleted or overwritten.
    struct FedImage {
        size_t offset = 0;
        uint64_t digest = 0;
        std::shared_ptr<const mm_process::velkan::Image> picture;
    };
    // What one call feeds: the text after what the model holds, with the images of its
    // placeholders, or, when the conversation changed, the whole prompt into a cleared cache.
    struct TurnPlan {
        std::string text;              // empty: nothing the model has not seen
        bool restart = false;
        std::vector<FedImage> images;  // every image of the prompt, in placeholder order
        size_t first_new = 0;          // images[first_new..] are the ones `text` holds
    };

    int32_t create_pipeline(const ml_VlmCreateInput& in);
    int32_t run_generation(const ml_VlmGenerateInput& in, ml_VlmGenerateOutput* out);
    // Which text and images this call feeds. The host passes either the images of the new
    // placeholders or those of the whole conversation; anything else throws, and nothing
    // changes.
    TurnPlan plan_turn(const std::string& prompt, std::vector<FedImage> call) const;
    mm_process::BatchFeatures prompt_features(const TurnPlan& plan, int32_t first_token);
    // The call's images, read once through the multimodal library.
    static std::vector<FedImage> load_pictures(const std::vector<std::string>& files);
    // Back to an empty conversation (host reset, new model).
    void forget_conversation();
    // The cache was cleared behind fed_text: the next request feeds its whole prompt.
    void restart_conversation();
    // Refuses a call made from inside this adapter's own token callback.
    bool refuse_while_generating(const char* operation) const;

    std::unique_ptr<velkan::Pipeline> pipeline;
    std::unique_ptr<mm_process::velkan::VelkanProcessor> processor;
    std::string model_name;
    int32_t n_ctx = 0;
    // The host's conversation text fed so far (its size is the count of bytes consumed),
    // kept whole so that a conversation the host edited is recognised instead of cut at a
    // stale offset.
    std::string fed_text;
    // The images of fed_text, in order.
    std::vector<FedImage> fed_images;
    // The pipeline's cache no longer holds fed_text; fed_text still tells which earlier
    // images the next prompt shares.
    bool cache_stale = false;
    // The last token of a turn cut by its budget or by the host was sampled but never
    // evaluated; it opens the next turn so the model's context holds the whole text.
    int32_t unevaluated_token = -1;
    // Set while generate runs, so that the host's callback cannot re-enter the adapter.
    bool generating = false;
};

}  // namespace kavri
