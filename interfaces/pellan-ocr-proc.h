// The outside OCR pre/post-processing library: image decoding, detector pre- and
// post-processing (one cropped image per text region), recognizer batching and CTC decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <xtensor/xarray.hpp>

#define PELLAN_OCR_PROC_API __attribute__((visibility("default")))

namespace pellan_ocr_proc {

// What the detector post-processing needs to map the probability map back to the image.
struct Shape {
    int64_t src_h = 0;     // decoded image height
    int64_t src_w = 0;     // decoded image width
    float ratio_h = 1.0f;  // detector input height / src_h
    float ratio_w = 1.0f;  // detector input width / src_w
};
static_assert(sizeof(Shape) == 24);
static_assert(offsetof(Shape, src_h) == 0);
static_assert(offsetof(Shape, src_w) == 8);
static_assert(offsetof(Shape, ratio_h) == 16);
static_assert(offsetof(Shape, ratio_w) == 20);

struct TextDetectorProcConfig {
    int64_t limit_side_len = 960;  // the longer side is scaled down to at most this
    std::string limit_type = "max";
    float thresh = 0.3f;              // probability threshold of the text mask
    float box_thresh = 0.6f;          // minimum mean probability inside a box
    int32_t max_candidates = 1000;    // contours considered at most
    float unclip_ratio = 1.5f;        // box growth: area * ratio / perimeter
    bool use_dilation = false;        // dilate the mask with a 2x2 kernel first
    bool rotate_tall_crops = true;    // turn crops at least 1.5 times taller than wide
    std::string score_mode = "fast";  // box score over the box's rectangle mask
};
static_assert(sizeof(std::string) == 32);
static_assert(offsetof(TextDetectorProcConfig, limit_side_len) == 0);
static_assert(offsetof(TextDetectorProcConfig, limit_type) == 8);
static_assert(offsetof(TextDetectorProcConfig, thresh) == 40);
static_assert(offsetof(TextDetectorProcConfig, box_thresh) == 44);
static_assert(offsetof(TextDetectorProcConfig, max_candidates) == 48);
static_assert(offsetof(TextDetectorProcConfig, unclip_ratio) == 52);
static_assert(offsetof(TextDetectorProcConfig, use_dilation) == 56);
static_assert(offsetof(TextDetectorProcConfig, rotate_tall_crops) == 57);
static_assert(offsetof(TextDetectorProcConfig, score_mode) == 64);
static_assert(sizeof(TextDetectorProcConfig) == 96);

struct TextRecognizerProcConfig {
    int32_t rec_batch_num = 6;  // crops per recognizer batch
    std::string lang = "en";
    std::string character_dict_path;  // UTF-8 text, one class label per line
    bool use_space_char = true;       // a space class follows the dictionary
    float drop_score = 0.5f;          // lines scoring below decode to empty text
};
static_assert(offsetof(TextRecognizerProcConfig, rec_batch_num) == 0);
static_assert(offsetof(TextRecognizerProcConfig, lang) == 8);
static_assert(offsetof(TextRecognizerProcConfig, character_dict_path) == 40);
static_assert(offsetof(TextRecognizerProcConfig, use_space_char) == 72);
static_assert(offsetof(TextRecognizerProcConfig, drop_score) == 76);
static_assert(sizeof(TextRecognizerProcConfig) == 80);

class PELLAN_OCR_PROC_API TextDetectorProcInterface {
   public:
    virtual ~TextDetectorProcInterface() = default;
    // Image {H, W, 3} -> detector input {1, 3, H', W'} and the record postprocess needs.
    virtual std::pair<xt::xarray<float>, Shape> preprocess(xt::xarray<float> image) = 0;
    // One cropped image {h, w, 3} per detected text region, in reading order.
    virtual std::vector<xt::xarray<float>> postprocess(xt::xarray<float> image, xt::xarray<float> detector_output,
                                                       Shape shape) = 0;
};

class PELLAN_OCR_PROC_API TextRecognizerProcInterface {
   public:
    virtual ~TextRecognizerProcInterface() = default;
    // order[i] is the crop index of text i; batches are recognizer inputs {n, 3, 48, W}.
    virtual std::pair<xt::xarray<int>, std::vector<xt::xarray<float>>> preprocess(
        std::vector<xt::xarray<float>> crops) = 0;
    // Class probabilities {1, n, T, classes} (or {n, T, classes}) -> one text per line.
    virtual std::vector<std::string> decode(xt::xarray<float> probabilities) = 0;
};

// Decodes an image file to {H, W, 3} RGB values in [0, 255]; throws std::runtime_error when
// the file cannot be decoded or is too large.
PELLAN_OCR_PROC_API xt::xarray<float> load_image(const std::string& path);

// Null on a configuration the library cannot serve (a message says why on std::cerr).
PELLAN_OCR_PROC_API std::unique_ptr<TextDetectorProcInterface> create_text_detector_proc(
    const TextDetectorProcConfig& config);
PELLAN_OCR_PROC_API std::unique_ptr<TextRecognizerProcInterface> create_text_recognizer_proc(
    const TextRecognizerProcConfig& config);

}  // namespace pellan_ocr_proc
