// Internals of the OCR pre/post-processing stand-in, shared by its sources and its tests.
#pragma once

#include <array>
#include <opencv2/core.hpp>
#include <string>
#include <utility>
#include <vector>
#include <xtensor/xarray.hpp>

#include "pellan-ocr-proc.h"

namespace pellan_ocr_proc {

// Largest image file and decoded image accepted. A page is held whole, as floats and in its
// crops: a 40-megapixel photo takes about 1.2 GB at its peak (README, "Image reader").
inline constexpr uint64_t kMaxImageFileBytes = 256ull << 20;
inline constexpr uint64_t kMaxImagePixels = 40ull * 1000 * 1000;

// Detector input: sides rounded to this multiple; ImageNet mean and spread in RGB order.
inline constexpr int kDetSideMultiple = 32;
inline constexpr float kDetMean[3] = {0.485f, 0.456f, 0.406f};
inline constexpr float kDetStd[3] = {0.229f, 0.224f, 0.225f};
// Boxes whose shorter side is below this (before unclipping; +2 after) are dropped.
inline constexpr float kMinBoxSide = 3.0f;
// A crop this many times taller than wide is turned a quarter counter-clockwise.
inline constexpr float kTallCropRatio = 1.5f;
// OpenCV's warp (its remap) takes images under SHRT_MAX pixels a side, read and written.
inline constexpr int kMaxWarpSide = 32766;
// Boxes whose top edges differ by less than this many pixels are on one line.
inline constexpr float kSameLinePixels = 10.0f;

// Recognizer input: 3 x 48 lines, at least 320 wide, widths a multiple of 8.
inline constexpr int kRecHeight = 48;
inline constexpr int kRecMinWidth = 320;
inline constexpr int kRecWidthMultiple = 8;
// Widest recognizer input: a longer crop is squeezed to it. The recognizer's attention costs
// about width^2 / 2 bytes a line (a 137,728-wide sliver took 9.3 GB), so a line at this width
// costs some 190 MB. No text line reaches it: a line across a 4K screen (3840 pixels) keeps its
// width down to a crop 9.6 pixels tall, below any legible type.
inline constexpr int kRecMaxWidth = 19200;

// Four corners: top-left, top-right, bottom-right, bottom-left.
using Quad = std::array<cv::Point2f, 4>;

// A CV_32FC3 view of an {H, W, 3} array; the array outlives it. Only read through, but for an
// array of the caller's own that a warp writes into.
cv::Mat to_mat(const xt::xarray<float>& image);
// A copy of a CV_32FC3 matrix as an {H, W, 3} array.
xt::xarray<float> to_array(const cv::Mat& image);

// The minimum-area rectangle of `points` with ordered corners and its shorter side.
std::pair<Quad, float> mini_box(const std::vector<cv::Point2f>& points);
// Mean of `pred` inside the quad, over the quad's bounding rectangle.
float box_score_fast(const cv::Mat& pred, const Quad& box);
// The quad grown by area * ratio / perimeter with round joins; empty when the offset is not one polygon.
std::vector<cv::Point2f> unclip(const Quad& box, float ratio);

// Text boxes of one probability map (CV_32F), in image coordinates of a dest_w x dest_h image.
std::vector<Quad> boxes_from_bitmap(const cv::Mat& pred, int dest_w, int dest_h, const TextDetectorProcConfig& config);
// Top to bottom, then left to right within a line.
void sort_boxes(std::vector<Quad>& boxes);
// Perspective crop of the quad as an {h, w, 3} array, scaled down to kMaxWarpSide when longer
// (std::invalid_argument when it would then be less than a pixel across); tall crops turned
// when `rotate_tall` is set.
xt::xarray<float> crop_region(const cv::Mat& image, const Quad& box, bool rotate_tall);

// Class labels: blank, the dictionary lines, then a space when asked.
// Returns false and sets `error` when the file cannot be read or holds no line.
bool read_character_dict(const std::string& path, bool use_space_char, std::vector<std::string>& labels,
                         std::string& error);

struct DecodedLine {
    std::string text;
    float score = 0.0f;  // mean probability of the kept characters; 0 for none
};

// Greedy CTC decoding of {1, N, T, C} or {N, T, C} probabilities: the best class per
// column, repeats and blanks dropped, indices without a label skipped.
std::vector<DecodedLine> ctc_greedy_decode(const xt::xarray<float>& probabilities,
                                           const std::vector<std::string>& labels);

}  // namespace pellan_ocr_proc
