// Boxes from the detector's probability map: threshold, contours, score, unclip, map back.
#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <polyclipping/clipper.hpp>

#include "ocr-proc-internal.h"

namespace pellan_ocr_proc {

// The rectangle's corners are sorted by x. The two left corners are then split by y into top-left
// and bottom-left, and the two right corners into top-right and bottom-right.
std::pair<Quad, float> mini_box(const std::vector<cv::Point2f>& points) {
    const cv::RotatedRect rect = cv::minAreaRect(points);
    std::array<cv::Point2f, 4> p;
    rect.points(p.data());
    std::sort(p.begin(), p.end(), [](const cv::Point2f& a, const cv::Point2f& b) { return a.x < b.x; });
    // Of the two leftmost corners the upper is top-left; of the two rightmost, the upper is top-right.
    const int tl = p[1].y > p[0].y ? 0 : 1;
    // tl and bl are 0 and 1 in some order, so bl = 1 - tl. Likewise tr and br are 2 and 3, so br =
    // 5 - tr.
    const int bl = 1 - tl;
    const int tr = p[3].y > p[2].y ? 2 : 3;
    const int br = 5 - tr;
    // The shorter rectangle side is returned so callers can drop thin boxes.
    return {Quad{p[tl], p[tr], p[br], p[bl]}, std::min(rect.size.width, rect.size.height)};
}

// The quad's bounding rectangle is clamped to the map and a mask of it is filled with the polygon.
// cv::mean then averages only the masked probabilities.
float box_score_fast(const cv::Mat& pred, const Quad& box) {
    float min_x = box[0].x, max_x = box[0].x, min_y = box[0].y, max_y = box[0].y;
    for (const auto& p : box) {
        min_x = std::min(min_x, p.x);
        max_x = std::max(max_x, p.x);
        min_y = std::min(min_y, p.y);
        max_y = std::max(max_y, p.y);
    }
    const int x0 = std::clamp(static_cast<int>(std::floor(min_x)), 0, pred.cols - 1);
    const int x1 = std::clamp(static_cast<int>(std::ceil(max_x)), 0, pred.cols - 1);
    const int y0 = std::clamp(static_cast<int>(std::floor(min_y)), 0, pred.rows - 1);
    const int y1 = std::clamp(static_cast<int>(std::ceil(max_y)), 0, pred.rows - 1);
    cv::Mat mask = cv::Mat::zeros(y1 - y0 + 1, x1 - x0 + 1, CV_8UC1);
    std::vector<cv::Point> poly;
    for (const auto& p : box) {
        // Corners move into mask coordinates and are truncated to whole pixels.
        poly.emplace_back(static_cast<int>(p.x - x0), static_cast<int>(p.y - y0));
    }
    cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{poly}, cv::Scalar(1));
    return static_cast<float>(cv::mean(pred(cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1)), mask)[0]);
}

std::vector<cv::Point2f> unclip(const Quad& box, float ratio) {
    const std::vector<cv::Point2f> poly(box.begin(), box.end());
    const double area = cv::contourArea(poly);
    const double length = cv::arcLength(poly, true);
    if (length <= 0.0) {
        return {};
    }
    // For example, a 100 x 20 box with ratio 1.5 has area 2000 and perimeter 240, so it grows 12.5
    // pixels outward.
    const double distance = area * ratio / length;
    ClipperLib::Path path;
    for (const auto& p : box) {
        // Clipper works in integer coordinates, so corners are rounded to the nearest pixel.
        path.emplace_back(static_cast<ClipperLib::cInt>(std::lround(p.x)),
                          static_cast<ClipperLib::cInt>(std::lround(p.y)));
    }
    ClipperLib::ClipperOffset offset;
    offset.AddPath(path, ClipperLib::jtRound, ClipperLib::etClosedPolygon);
    ClipperLib::Paths grown;
    offset.Execute(grown, distance);
    // Any result other than exactly one grown polygon discards the box.
    if (grown.size() != 1) {
        return {};
    }
    std::vector<cv::Point2f> out;
    for (const auto& p : grown[0]) {
        out.emplace_back(static_cast<float>(p.X), static_cast<float>(p.Y));
    }
    return out;
}

// For each contour: take its minimum-area box and drop it if thin, drop it if it scores low, grow
// it, and take the grown shape's own box and check it again. The surviving box is then scaled to
// the destination image.
std::vector<Quad> boxes_from_bitmap(const cv::Mat& pred, int dest_w, int dest_h, const TextDetectorProcConfig& config) {
    // 255 where the probability exceeds thresh, 0 elsewhere.
    cv::Mat bitmap = pred > config.thresh;  // CV_8U, 255 where text
    if (config.use_dilation) {
        cv::dilate(bitmap, bitmap, cv::Mat::ones(2, 2, CV_8U));
    }
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(bitmap, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);

    // Only the first max_candidates contours are examined; a negative limit counts as zero.
    const size_t n = std::min(contours.size(), static_cast<size_t>(std::max(0, config.max_candidates)));
    // The map is in network-input pixels. For example, a 960-wide map for a 1920-wide image gives
    // sx = 2.
    const float sx = static_cast<float>(dest_w) / static_cast<float>(pred.cols);
    const float sy = static_cast<float>(dest_h) / static_cast<float>(pred.rows);
    std::vector<Quad> boxes;
    for (size_t i = 0; i < n; i++) {
        std::vector<cv::Point2f> contour(contours[i].begin(), contours[i].end());
        auto [box, side] = mini_box(contour);
        if (side < kMinBoxSide) {
            continue;
        }
        if (box_score_fast(pred, box) < config.box_thresh) {
            continue;
        }
        std::vector<cv::Point2f> grown = unclip(box, config.unclip_ratio);
        if (grown.empty()) {
            continue;
        }
        auto [big, big_side] = mini_box(grown);
        if (big_side < kMinBoxSide + 2) {
            continue;
        }
        for (auto& p : big) {
            // Corners are clamped to [0, dest_w] inclusive; clip_and_filter later narrows them to
            // the last pixel.
            p.x = std::clamp(std::round(p.x * sx), 0.0f, static_cast<float>(dest_w));
            p.y = std::clamp(std::round(p.y * sy), 0.0f, static_cast<float>(dest_h));
        }
        boxes.push_back(big);
    }
    return boxes;
}

// Sorts by the top-left corner's y, then x. An insertion pass then moves each box ahead of earlier
// boxes on the same line that lie further right.
void sort_boxes(std::vector<Quad>& boxes) {
    std::stable_sort(boxes.begin(), boxes.end(), [](const Quad& a, const Quad& b) {
        return a[0].y < b[0].y || (a[0].y == b[0].y && a[0].x < b[0].x);
    });
    // Boxes on one line (top edges close) go left to right.
    for (size_t i = 0; i + 1 < boxes.size(); i++) {
        for (size_t j = i + 1; j > 0; j--) {
            // Boxes with top-left corners (200, 50) and (20, 55) differ by 5 in y, which is under
            // 10, so the second moves ahead of the first.
            if (std::abs(boxes[j][0].y - boxes[j - 1][0].y) < kSameLinePixels && boxes[j][0].x < boxes[j - 1][0].x) {
                std::swap(boxes[j], boxes[j - 1]);
            } else {
                break;
            }
        }
    }
}

}  // namespace pellan_ocr_proc
