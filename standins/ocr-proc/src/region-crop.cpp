// A text region cut out of the page with a perspective warp, upright and at most as long as
// OpenCV's warp takes.
#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>

#include "ocr-proc-internal.h"

namespace pellan_ocr_proc {

namespace {

// Pixels read around the region's bounding box: bicubic taps reach two past a sample.
constexpr int kWindowMargin = 4;

// The part of the page the warp reads: the region's bounding box and a margin, inside the page.
cv::Rect region_window(const cv::Mat& image, const Quad& box) {
    const cv::Rect bounds = cv::boundingRect(std::vector<cv::Point2f>(box.begin(), box.end()));
    const cv::Rect grown(bounds.x - kWindowMargin, bounds.y - kWindowMargin, bounds.width + 2 * kWindowMargin,
                         bounds.height + 2 * kWindowMargin);
    return grown & cv::Rect(0, 0, image.cols, image.rows);
}

}  // namespace

xt::xarray<float> crop_region(const cv::Mat& image, const Quad& box, bool rotate_tall) {
    int w = static_cast<int>(std::max(cv::norm(box[0] - box[1]), cv::norm(box[2] - box[3])));
    int h = static_cast<int>(std::max(cv::norm(box[0] - box[3]), cv::norm(box[1] - box[2])));
    // Only the window goes to the warp, so a page taller or wider than it takes is no obstacle.
    const cv::Rect window = region_window(image, box);
    cv::Mat source = image(window);
    Quad corners;
    for (size_t i = 0; i < box.size(); i++) {
        corners[i] = box[i] - cv::Point2f(static_cast<float>(window.x), static_cast<float>(window.y));
    }
    // A region longer than the warp takes is cut smaller: the recognizer scales every line to
    // its own height anyway.
    const int longest = std::max({w, h, window.width, window.height});
    if (longest > kMaxWarpSide) {
        const double scale = static_cast<double>(kMaxWarpSide) / longest;
        const int scaled_w = static_cast<int>(w * scale);
        const int scaled_h = static_cast<int>(h * scale);
        if (scaled_w < 1 || scaled_h < 1) {
            throw std::invalid_argument("Text region of " + std::to_string(w) + "x" + std::to_string(h) +
                                        " pixels cannot be cut: OpenCV's warp takes at most " +
                                        std::to_string(kMaxWarpSide) +
                                        " pixels a side, and at that length the region is less than a pixel across");
        }
        const cv::Size scaled_window(std::max(1, static_cast<int>(std::lround(window.width * scale))),
                                     std::max(1, static_cast<int>(std::lround(window.height * scale))));
        cv::Mat scaled;
        cv::resize(source, scaled, scaled_window, 0, 0, cv::INTER_AREA);
        // Pixel centres map as the resize maps them.
        const float sx = static_cast<float>(scaled_window.width) / static_cast<float>(window.width);
        const float sy = static_cast<float>(scaled_window.height) / static_cast<float>(window.height);
        for (cv::Point2f& p : corners) {
            p = cv::Point2f((p.x + 0.5f) * sx - 0.5f, (p.y + 0.5f) * sy - 0.5f);
        }
        source = scaled;
        w = scaled_w;
        h = scaled_h;
    }
    const Quad dst = {cv::Point2f(0, 0), cv::Point2f(static_cast<float>(w), 0),
                      cv::Point2f(static_cast<float>(w), static_cast<float>(h)), cv::Point2f(0, static_cast<float>(h))};
    const cv::Mat m = cv::getPerspectiveTransform(corners.data(), dst.data());
    // Written straight into the arrays handed on: a region may be the whole page, and a copy
    // would hold it twice.
    auto array_of = [](int rows, int cols) {
        return xt::xarray<float>::from_shape({static_cast<size_t>(rows), static_cast<size_t>(cols), size_t{3}});
    };
    xt::xarray<float> crop = array_of(h, w);
    cv::Mat crop_mat = to_mat(crop);
    cv::warpPerspective(source, crop_mat, m, cv::Size(w, h), cv::INTER_CUBIC, cv::BORDER_REPLICATE);
    if (!rotate_tall || static_cast<float>(h) < kTallCropRatio * static_cast<float>(w)) {
        return crop;
    }
    xt::xarray<float> turned = array_of(w, h);
    cv::Mat turned_mat = to_mat(turned);
    cv::rotate(crop_mat, turned_mat, cv::ROTATE_90_COUNTERCLOCKWISE);
    return turned;
}

}  // namespace pellan_ocr_proc
