#include <cstring>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "ocr-proc-internal.h"

namespace pellan_ocr_proc {

cv::Mat to_mat(const xt::xarray<float>& image) {
    if (image.dimension() != 3 || image.shape()[2] != 3 || image.shape()[0] < 1 || image.shape()[1] < 1) {
        throw std::invalid_argument("image must be a non-empty {H, W, 3} array");
    }
    const int h = static_cast<int>(image.shape()[0]);
    const int w = static_cast<int>(image.shape()[1]);
    return cv::Mat(h, w, CV_32FC3, const_cast<float*>(image.data())).clone();
}

xt::xarray<float> to_array(const cv::Mat& image) {
    cv::Mat m = image.isContinuous() ? image : image.clone();
    xt::xarray<float> a = xt::zeros<float>({static_cast<size_t>(m.rows), static_cast<size_t>(m.cols), size_t{3}});
    std::memcpy(a.data(), m.ptr<float>(), a.size() * sizeof(float));
    return a;
}

xt::xarray<float> load_image(const std::string& path) {
    std::error_code ec;
    const uint64_t bytes = std::filesystem::file_size(path, ec);
    if (ec) {
        throw std::runtime_error("cannot read image " + path + ": " + ec.message());
    }
    if (bytes > kMaxImageFileBytes) {
        throw std::runtime_error("image file " + path + " is too large (" + std::to_string(bytes) + " bytes)");
    }
    cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
    if (bgr.empty()) {
        throw std::runtime_error("cannot decode image " + path);
    }
    if (static_cast<uint64_t>(bgr.total()) > kMaxImagePixels) {
        throw std::runtime_error("image " + path + " is too large (" + std::to_string(bgr.cols) + " x " +
                                 std::to_string(bgr.rows) + " pixels)");
    }
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    rgb.convertTo(rgb, CV_32FC3);
    return to_array(rgb);
}

}  // namespace pellan_ocr_proc
