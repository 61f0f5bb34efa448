// The processor: tokenizes a prompt, gives each image placeholder one token per merged
// patch of its image, and adds the images' patches.
#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "image-processor.h"
#include "mm-process.h"
#include "tokenizers-cpp.h"

namespace mm_process {
namespace velkan {

namespace {

// The model's fixed ids: the vision-end token follows the vision-start token.
constexpr int32_t kVisionStartId = 151652;
constexpr int32_t kVisionEndId = kVisionStartId + 1;
constexpr int32_t kImagePlaceholderId = 151655;

// The text of `id`, which the tokenizer must read back as that one special token.
std::string marker_text(tokenizers::Tokenizer& tokenizer, int32_t id, const char* what) {
    // The text is checked by a round trip: it must encode back to exactly that one id. This keeps
    // the markers the template writes as single tokens when a prompt is encoded.
    const std::string text = tokenizer.IdToToken(id);
    if (text.empty() || tokenizer.Encode(text) != std::vector<int32_t>{id}) {
        throw std::runtime_error(std::string("the tokenizer has no ") + what + " token at id " + std::to_string(id));
    }
    return text;
}

// Owns the tokenizer and keeps a default image config; the marker texts go to the base class
// constructor.
class VelkanProcessorImpl : public VelkanProcessor {
   public:
    VelkanProcessorImpl(std::unique_ptr<tokenizers::Tokenizer> tokenizer, VisionMarkers markers)
        : VelkanProcessor(std::move(markers)), tokenizer_(std::move(tokenizer)) {}

    BatchFeatures process(const std::string& text, const std::vector<Image>& images,
                          const std::vector<Video>& videos) override {
        if (!videos.empty()) {
            throw std::invalid_argument("Videos are not supported: the processor takes text and images only");
        }
        // Placeholders are counted after encoding, so the prompt must hold one placeholder token
        // per image, as the chat template writes it.
        const std::vector<int32_t> ids = tokenizer_->Encode(text);
        const size_t placeholders = static_cast<size_t>(std::count(ids.begin(), ids.end(), kImagePlaceholderId));
        if (placeholders != images.size()) {
            throw std::invalid_argument("The text has " + std::to_string(placeholders) + " image placeholders but " +
                                        std::to_string(images.size()) + " images were given");
        }

        BatchFeatures features;
        std::vector<size_t> image_tokens;
        if (!images.empty()) {
            ImageFeatures patches = preprocess_images(images, config_);
            const uint64_t m = static_cast<uint64_t>(config_.merge_size);
            for (size_t i = 0; i < images.size(); i++) {
                const auto& g = patches.image_grid_thw;
                // The count is t * (h / m) * (w / m), one token per merged window. For example,
                // grid (1, 72, 54) with m = 2 gives 972 tokens, which equals the 3888 patch rows
                // divided by 4.
                image_tokens.push_back(static_cast<size_t>(g(i, 0) * (g(i, 1) / m) * (g(i, 2) / m)));
            }
            features.pixel_values = std::move(patches.pixel_values);
            features.image_grid_thw = std::move(patches.image_grid_thw);
        }

        std::vector<int32_t> expanded;
        size_t image = 0;
        for (int32_t id : ids) {
            if (id == kImagePlaceholderId) {
                // Placeholders take images in order. The count check above ensures image_tokens
                // has an entry for every placeholder.
                expanded.insert(expanded.end(), image_tokens[image++], kImagePlaceholderId);
            } else {
                expanded.push_back(id);
            }
        }
        features.input_ids = xt::xarray<int32_t>::from_shape({expanded.size()});
        std::copy(expanded.begin(), expanded.end(), features.input_ids.begin());
        // Both arrays are one-dimensional. The mask is all ones because a single prompt is never
        // padded.
        features.attention_mask = xt::ones<int32_t>({expanded.size()});
        return features;
    }

   private:
    std::unique_ptr<tokenizers::Tokenizer> tokenizer_;
    ImageProcessorConfig config_;
};

}  // namespace

// Failure to load the tokenizer or to find a marker is reported on stderr and returns null, so
// callers must check the result.
std::unique_ptr<VelkanProcessor> create_velkan_processor(std::string tokenizer_path) {
    try {
        std::unique_ptr<tokenizers::Tokenizer> tokenizer = tokenizers::Tokenizer::FromFile(tokenizer_path);
        VisionMarkers markers;
        markers.vision_start = marker_text(*tokenizer, kVisionStartId, "vision-start");
        markers.image_placeholder = marker_text(*tokenizer, kImagePlaceholderId, "image-placeholder");
        markers.vision_end = marker_text(*tokenizer, kVisionEndId, "vision-end");
        return std::make_unique<VelkanProcessorImpl>(std::move(tokenizer), std::move(markers));
    } catch (const std::exception& e) {
        std::cerr << "Cannot create the velkan processor for " << tokenizer_path << ": " << e.what() << std::endl;
        return nullptr;
    }
}

}  // namespace velkan
}  // namespace mm_process
