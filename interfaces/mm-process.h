// Multimodal pre-processing: chat records, media loading and the processor that turns a
// prompt and its images into model inputs. Served by the outside library kavri-mm-process.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <xtensor/xarray.hpp>
#include <xtensor/xtensor.hpp>

#define KAVRI_MM_PROCESS_API __attribute__((visibility("default")))

namespace mm_process {

// One media item of a chat message.
struct KAVRI_MM_PROCESS_API MMContent {
    static constexpr int32_t TYPE_IMAGE = 1;
    static constexpr int32_t TYPE_VIDEO = 2;
    static constexpr int32_t TYPE_AUDIO = 3;

    int32_t type = 0;   // TYPE_IMAGE, TYPE_VIDEO or TYPE_AUDIO
    std::string text;
    std::string image;  // file path
    std::string video;  // file path
    std::string audio;  // file path
    // Per-item settings that the system always leaves unset: -1, -1.0, all bits set, -1.
    int32_t reserved_i32_a = -1;
    float reserved_f32 = -1.0f;
    std::array<uint8_t, 32> reserved_bytes = all_bits_set();
    int32_t reserved_i32_b = -1;

    MMContent() {}
    MMContent(const MMContent&) = default;
    MMContent(MMContent&&) noexcept = default;
    MMContent& operator=(const MMContent&) = default;
    MMContent& operator=(MMContent&&) noexcept = default;

   private:
    static std::array<uint8_t, 32> all_bits_set() {
        std::array<uint8_t, 32> a;
        a.fill(0xff);
        return a;
    }
};

struct KAVRI_MM_PROCESS_API ChatMessage {
    inline static const std::string ROLE_USER = "user";

    std::string role;
    std::string text;
    std::vector<MMContent> contents;

    ChatMessage() {}
    ChatMessage(std::string role, std::string text) : role(std::move(role)), text(std::move(text)) {}
    ChatMessage(const ChatMessage&) = default;
    ChatMessage(ChatMessage&&) noexcept = default;
    ChatMessage& operator=(const ChatMessage&) = default;
    ChatMessage& operator=(ChatMessage&&) noexcept = default;
};

// Model inputs of one request. Arrays the request does not use stay default (zero-dimensional).
struct KAVRI_MM_PROCESS_API BatchFeatures {
    std::string processor_name;
    xt::xarray<int32_t> input_ids;           // {N} token ids
    xt::xarray<int32_t> attention_mask;      // {N}, or empty
    xt::xarray<int32_t> mm_token_type_ids;   // not used by the system
    xt::xarray<float> pixel_values;          // {patches, patch vector}: every image's patches in order
    xt::xarray<uint64_t> image_grid_thw;     // {images, 3}: one (t, h, w) row per image, in patches
    xt::xarray<float> pixel_values_videos;   // not used by the system
    xt::xarray<uint64_t> video_grid_thw;     // not used by the system
    xt::xarray<float> video_second_per_grid; // not used by the system
    xt::xarray<float> audio_features;        // not used by the system
    bool truncated = false;                  // not used by the system

    // User-provided, so that the record is no aggregate: a braced id list then never
    // converts to it.
    BatchFeatures() {}
    BatchFeatures(const BatchFeatures&) = default;
    BatchFeatures(BatchFeatures&&) = default;
    BatchFeatures& operator=(const BatchFeatures&) = default;
    BatchFeatures& operator=(BatchFeatures&&) = default;
};

namespace velkan {

using Image = xt::xtensor<uint8_t, 3>;  // {height, width, 3}: RGB, 8 bits per channel
using Video = xt::xtensor<uint8_t, 4>;  // {frames, height, width, 3}

// The texts of the special tokens that frame one image in a prompt, as a tokenizer
// document names them.
struct KAVRI_MM_PROCESS_API VisionMarkers {
    std::string vision_start;
    std::string image_placeholder;
    std::string vision_end;
};

class KAVRI_MM_PROCESS_API VelkanProcessor {
   public:
    virtual ~VelkanProcessor() = default;
    // Tokens of `text` with each image placeholder expanded to its merged-token count, and
    // the images' patches. Throws std::exception on bad input.
    virtual BatchFeatures process(const std::string& text, const std::vector<Image>& images,
                                  const std::vector<Video>& videos) = 0;

    // The image markers of this processor's tokenizer, for apply_chat_template.
    const VisionMarkers& vision_markers() const { return markers_; }

   protected:
    explicit VelkanProcessor(VisionMarkers markers) : markers_(std::move(markers)) {}

   private:
    VisionMarkers markers_;
};

// Null, after a message on the standard error stream, when the tokenizer cannot be loaded
// or does not hold the image tokens (vision start 151652, vision end 151653, image
// placeholder 151655) as special tokens.
KAVRI_MM_PROCESS_API std::unique_ptr<VelkanProcessor> create_velkan_processor(std::string tokenizer_path);

// Loads every image item of the messages, in order. Throws std::runtime_error for a file
// that cannot be read or decoded, and for video or audio items, which are not supported.
KAVRI_MM_PROCESS_API std::tuple<std::vector<Image>, std::vector<Video>> process_mm_info(
    const std::vector<ChatMessage>& messages);

// The prompt text of the conversation: one turn per message, and with add_generation_prompt
// an open assistant turn. Image items are framed by `markers` (a processor's
// vision_markers()); the form without markers uses "<|vision_start|>", "<|image_pad|>" and
// "<|vision_end|>". Video and audio items are refused. template_flag has no effect.
// Throws std::invalid_argument.
KAVRI_MM_PROCESS_API std::string apply_chat_template(const std::vector<ChatMessage>& messages,
                                                     bool add_generation_prompt, bool template_flag);
KAVRI_MM_PROCESS_API std::string apply_chat_template(const std::vector<ChatMessage>& messages,
                                                     bool add_generation_prompt, bool template_flag,
                                                     const VisionMarkers& markers);

}  // namespace velkan
}  // namespace mm_process
