// The detector processor: image to network input, probability map to region crops.
#include <cmath>
#include <iostream>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "ocr-proc-internal.h"

namespace pellan_ocr_proc {

namespace {

// Removes boxes that shrink to a sliver once clipped to the image.
std::vector<Quad> clip_and_filter(std::vector<Quad> boxes, int w, int h) {
    std::vector<Quad> kept;
    for (Quad& box : boxes) {
        for (auto& p : box) {
            // Corners are clamped to the last pixel index, so every corner lies inside the image.
            p.x = std::clamp(p.x, 0.0f, static_cast<float>(w - 1));
            p.y = std::clamp(p.y, 0.0f, static_cast<float>(h - 1));
        }
        // Width is the top edge and height is the left edge, each truncated to whole pixels. A box
        // needs both to be above 3.
        const int width = static_cast<int>(cv::norm(box[0] - box[1]));
        const int height = static_cast<int>(cv::norm(box[0] - box[3]));
        if (width <= 3 || height <= 3) {
            continue;
        }
        kept.push_back(box);
    }
    return kept;
}

// Rounds to the nearest multiple, with one multiple as the minimum: 700 gives 704 and 10 gives 32.
int64_t round_to_side_multiple(double v) {
    return std::max<int64_t>(static_cast<int64_t>(std::round(v / kDetSideMultiple)) * kDetSideMultiple,
                             kDetSideMultiple);
}

class TextDetectorProc : public TextDetectorProcInterface {
   public:
    explicit TextDetectorProc(const TextDetectorProcConfig& config) : config_(config) {}

    // Only a longer side above limit_side_len is scaled. For example, 1920 x 1080 with limit 960
    // gives ratio 0.5. Then 1080 becomes 540, which rounds to 544, and 1920 becomes 960, which
    // stays 960. The returned Shape records the source size and the ratios 544/1080 and 960/1920.
    std::pair<xt::xarray<float>, Shape> preprocess(xt::xarray<float> image) override {
        const cv::Mat src = to_mat(image);
        const int64_t h = src.rows, w = src.cols;
        const double ratio = std::max(h, w) > config_.limit_side_len
                                 ? static_cast<double>(config_.limit_side_len) / static_cast<double>(std::max(h, w))
                                 : 1.0;
        // The scaled side is truncated to an integer before rounding to the multiple.
        const int64_t rh = round_to_side_multiple(static_cast<double>(static_cast<int64_t>(h * ratio)));
        const int64_t rw = round_to_side_multiple(static_cast<double>(static_cast<int64_t>(w * ratio)));
        // Kept between calls: a page of the same size then needs no fresh memory.
        cv::resize(src, resized_, cv::Size(static_cast<int>(rw), static_cast<int>(rh)), 0, 0, cv::INTER_LINEAR);

        auto input = xt::xarray<float>::from_shape({size_t{1}, size_t{3}, static_cast<size_t>(rh), static_cast<size_t>(rw)});
        const size_t plane = static_cast<size_t>(rh * rw);
        for (int y = 0; y < resized_.rows; y++) {
            // Reads interleaved RGB and writes three separate planes, each normalised from 0..255
            // with the detector mean and spread.
            const float* row = resized_.ptr<float>(y);
            for (int x = 0; x < resized_.cols; x++) {
                for (int c = 0; c < 3; c++) {
                    input.data()[c * plane + static_cast<size_t>(y) * rw + x] =
                        (row[3 * x + c] / 255.0f - kDetMean[c]) / kDetStd[c];
                }
            }
        }
        Shape shape{h, w, static_cast<float>(rh) / static_cast<float>(h),
                    static_cast<float>(rw) / static_cast<float>(w)};
        return {std::move(input), shape};
    }

    std::vector<xt::xarray<float>> postprocess(xt::xarray<float> image, xt::xarray<float> detector_output,
                                               Shape shape) override {
        if (detector_output.dimension() != 4 || detector_output.shape()[0] < 1 || detector_output.shape()[1] != 1 ||
            detector_output.shape()[2] < 1 || detector_output.shape()[3] < 1) {
            throw std::invalid_argument("detector output must be a non-empty {N, 1, H, W} array");
        }
        const cv::Mat src = to_mat(image);
        // Only the source size is compared; the ratios in the record are not used below.
        if (shape.src_h != src.rows || shape.src_w != src.cols) {
            throw std::invalid_argument("detector shape record does not match the image");
        }
        const int ph = static_cast<int>(detector_output.shape()[2]);
        const int pw = static_cast<int>(detector_output.shape()[3]);
        // A view over the output buffer with no copy. Only the first item of the batch is used,
        // even when N > 1.
        const cv::Mat pred(ph, pw, CV_32F, detector_output.data());  // first image of the batch

        // Boxes come back already scaled from map size to source size; clipping then keeps them
        // inside the last pixel.
        std::vector<Quad> boxes = boxes_from_bitmap(pred, src.cols, src.rows, config_);
        boxes = clip_and_filter(std::move(boxes), src.cols, src.rows);
        sort_boxes(boxes);

        std::vector<xt::xarray<float>> crops;
        for (const Quad& box : boxes) {
            crops.push_back(crop_region(src, box, config_.rotate_tall_crops));
        }
        return crops;
    }

   private:
    TextDetectorProcConfig config_;
    cv::Mat resized_;
};

}  // namespace

// Only the "max" limit type and the "fast" score mode are accepted. A side limit below
// kDetSideMultiple is also refused, since every side rounds to at least that multiple. Rejections
// are reported on stderr and return null.
std::unique_ptr<TextDetectorProcInterface> create_text_detector_proc(const TextDetectorProcConfig& config) {
    if (config.limit_type != "max") {
        std::cerr << "Unsupported detector limit type \"" << config.limit_type << "\" (only \"max\")" << std::endl;
        return nullptr;
    }
    if (config.score_mode != "fast") {
        std::cerr << "Unsupported detector score mode \"" << config.score_mode << "\" (only \"fast\")" << std::endl;
        return nullptr;
    }
    if (config.limit_side_len < kDetSideMultiple) {
        std::cerr << "Detector side limit " << config.limit_side_len << " is below " << kDetSideMultiple << std::endl;
        return nullptr;
    }
    return std::make_unique<TextDetectorProc>(config);
}

}  // namespace pellan_ocr_proc
