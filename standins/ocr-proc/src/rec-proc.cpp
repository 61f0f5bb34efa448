// The recognizer processor: crops sorted by aspect ratio into padded batches, and decoding.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <numeric>
#include <opencv2/imgproc.hpp>

#include "ocr-proc-internal.h"

namespace pellan_ocr_proc {

namespace {

class TextRecognizerProc : public TextRecognizerProcInterface {
   public:
    TextRecognizerProc(const TextRecognizerProcConfig& config, std::vector<std::string> labels)
        : config_(config), labels_(std::move(labels)) {}

    std::pair<xt::xarray<int>, std::vector<xt::xarray<float>>> preprocess(
        std::vector<xt::xarray<float>> crops) override {
        std::vector<cv::Mat> mats;
        std::vector<float> ratios;
        for (const auto& crop : crops) {
            mats.push_back(to_mat(crop));
            ratios.push_back(static_cast<float>(mats.back().cols) / static_cast<float>(mats.back().rows));
        }
        // Similar widths batch together, so little padding is computed.
        std::vector<int> order(mats.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return ratios[a] < ratios[b]; });

        std::vector<xt::xarray<float>> batches;
        const size_t per_batch = static_cast<size_t>(config_.rec_batch_num);
        for (size_t begin = 0; begin < order.size(); begin += per_batch) {
            const size_t end = std::min(order.size(), begin + per_batch);
            float max_ratio = static_cast<float>(kRecMinWidth) / kRecHeight;
            for (size_t i = begin; i < end; i++) {
                max_ratio = std::max(max_ratio, ratios[order[i]]);
            }
            max_ratio = std::min(max_ratio, static_cast<float>(kRecMaxWidth) / kRecHeight);
            int width = static_cast<int>(kRecHeight * max_ratio);
            width = (width + kRecWidthMultiple - 1) / kRecWidthMultiple * kRecWidthMultiple;
            xt::xarray<float> batch =
                xt::zeros<float>({end - begin, size_t{3}, static_cast<size_t>(kRecHeight), static_cast<size_t>(width)});
            for (size_t i = begin; i < end; i++) {
                write_line(mats[order[i]], ratios[order[i]], width,
                           batch.data() + (i - begin) * 3 * kRecHeight * width);
            }
            batches.push_back(std::move(batch));
        }
        xt::xarray<int> order_array = xt::zeros<int>({order.size()});
        std::copy(order.begin(), order.end(), order_array.begin());
        return {std::move(order_array), std::move(batches)};
    }

    std::vector<std::string> decode(xt::xarray<float> probabilities) override {
        std::vector<std::string> texts;
        for (DecodedLine& line : ctc_greedy_decode(probabilities, labels_)) {
            texts.push_back(line.score >= config_.drop_score ? std::move(line.text) : std::string());
        }
        return texts;
    }

   private:
    // One line resized to the model height (squeezed to the batch width when longer), scaled to [-1, 1]
    // and padded with zeros on the right.
    static void write_line(const cv::Mat& crop, float ratio, int width, float* out) {
        const int resized_w = std::clamp(static_cast<int>(std::ceil(kRecHeight * ratio)), 1, width);
        cv::Mat resized;
        cv::resize(crop, resized, cv::Size(resized_w, kRecHeight), 0, 0, cv::INTER_LINEAR);
        const size_t plane = static_cast<size_t>(kRecHeight) * width;
        for (int y = 0; y < kRecHeight; y++) {
            const float* row = resized.ptr<float>(y);
            for (int x = 0; x < resized_w; x++) {
                for (int c = 0; c < 3; c++) {
                    out[c * plane + static_cast<size_t>(y) * width + x] = (row[3 * x + c] / 255.0f - 0.5f) / 0.5f;
                }
            }
        }
    }

    TextRecognizerProcConfig config_;
    std::vector<std::string> labels_;
};

}  // namespace

std::unique_ptr<TextRecognizerProcInterface> create_text_recognizer_proc(const TextRecognizerProcConfig& config) {
    if (config.rec_batch_num < 1) {
        std::cerr << "Recognizer batch size " << config.rec_batch_num << " is below 1" << std::endl;
        return nullptr;
    }
    std::vector<std::string> labels;
    std::string error;
    if (!read_character_dict(config.character_dict_path, config.use_space_char, labels, error)) {
        std::cerr << error << std::endl;
        return nullptr;
    }
    return std::make_unique<TextRecognizerProc>(config, std::move(labels));
}

}  // namespace pellan_ocr_proc
