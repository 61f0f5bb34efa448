// The pre/post-processing stand-in: boxes from synthetic probability maps, crops, batching,
// CTC decoding and the errors of its inputs.
#include <cmath>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <xtensor/xview.hpp>

#include "image-files.h"
#include "pnm-files.h"
#include "ocr-proc-internal.h"
#include "ocr-test-support.h"

namespace {

using namespace pellan_ocr_proc;

// A probability map of `h` x `w` with `value` inside each rectangle (x, y, width, height).
cv::Mat map_with(int h, int w, const std::vector<cv::Rect>& rects, float value = 0.9f) {
    cv::Mat m = cv::Mat::zeros(h, w, CV_32F);
    for (const cv::Rect& r : rects) m(r).setTo(value);
    return m;
}

cv::Point2f center(const Quad& q) { return (q[0] + q[1] + q[2] + q[3]) * 0.25f; }

float side(const cv::Point2f& a, const cv::Point2f& b) { return static_cast<float>(cv::norm(a - b)); }

TEST(OcrBoxes, OneBoxPerRegion) {
    cv::Mat pred = map_with(160, 320, {{10, 10, 100, 20}, {150, 60, 120, 24}, {20, 110, 60, 30}});
    EXPECT_EQ(boxes_from_bitmap(pred, 320, 160, TextDetectorProcConfig()).size(), 3u);
    TextDetectorProcConfig few;
    few.max_candidates = 2;
    EXPECT_EQ(boxes_from_bitmap(pred, 320, 160, few).size(), 2u);
}

TEST(OcrBoxes, RejectsBelowBoxThresholdAndSlivers) {
    // Above the mask threshold 0.3 but below the box threshold 0.6.
    EXPECT_TRUE(boxes_from_bitmap(map_with(64, 128, {{10, 10, 80, 20}}, 0.5f), 128, 64, {}).empty());
    EXPECT_EQ(boxes_from_bitmap(map_with(64, 128, {{10, 10, 80, 20}}, 0.65f), 128, 64, {}).size(), 1u);
    // Two pixels high: shorter than the smallest box side.
    EXPECT_TRUE(boxes_from_bitmap(map_with(64, 128, {{10, 10, 80, 2}}), 128, 64, {}).empty());
    // Below the mask threshold nothing is found at all.
    EXPECT_TRUE(boxes_from_bitmap(map_with(64, 128, {{10, 10, 80, 20}}, 0.25f), 128, 64, {}).empty());
}

// A 100 x 20 block has boundary pixels spanning 99 x 19; it grows by
// area * 1.5 / perimeter = 99 * 19 * 1.5 / 236 = 11.95 on every side.
TEST(OcrBoxes, UnclipGrowth) {
    std::vector<Quad> boxes = boxes_from_bitmap(map_with(100, 200, {{50, 40, 100, 20}}), 200, 100, {});
    ASSERT_EQ(boxes.size(), 1u);
    const Quad& b = boxes[0];
    const float d = 99.0f * 19.0f * 1.5f / (2.0f * (99.0f + 19.0f));
    EXPECT_NEAR(side(b[0], b[1]), 99.0f + 2 * d, 2.0f);
    EXPECT_NEAR(side(b[0], b[3]), 19.0f + 2 * d, 2.0f);
    EXPECT_NEAR(center(b).x, 99.5f, 1.0f);
    EXPECT_NEAR(center(b).y, 49.5f, 1.0f);
    // Corners in the order top-left, top-right, bottom-right, bottom-left.
    EXPECT_LT(b[0].x, b[1].x);
    EXPECT_LT(b[1].y, b[2].y);
    EXPECT_GT(b[2].x, b[3].x);
}

TEST(OcrBoxes, MapsBackToTheImageSize) {
    // A 64 x 32 map of a 256 x 128 image: four times larger in both directions.
    std::vector<Quad> boxes = boxes_from_bitmap(map_with(32, 64, {{10, 10, 40, 8}}), 256, 128, {});
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NEAR(center(boxes[0]).x, 4 * 29.5f, 4.0f);
    EXPECT_NEAR(center(boxes[0]).y, 4 * 13.5f, 4.0f);
}

TEST(OcrBoxes, TiltedRegionKeepsItsAngle) {
    cv::Mat pred = cv::Mat::zeros(200, 300, CV_32F);
    cv::RotatedRect r(cv::Point2f(150, 100), cv::Size2f(160, 30), -20.0f);
    cv::Point2f p[4];
    r.points(p);
    std::vector<cv::Point> poly(p, p + 4);
    cv::fillConvexPoly(pred, poly, cv::Scalar(0.95));
    std::vector<Quad> boxes = boxes_from_bitmap(pred, 300, 200, {});
    ASSERT_EQ(boxes.size(), 1u);
    const Quad& b = boxes[0];
    const double angle = std::atan2(b[1].y - b[0].y, b[1].x - b[0].x) * 180.0 / M_PI;
    EXPECT_NEAR(angle, -20.0, 2.0);
    EXPECT_GT(side(b[0], b[1]), 160.0f);  // grown along its own axes
    EXPECT_GT(side(b[0], b[3]), 30.0f);
}

TEST(OcrBoxes, ReadingOrder) {
    auto box_at = [](float x, float y) {
        return Quad{cv::Point2f(x, y), cv::Point2f(x + 50, y), cv::Point2f(x + 50, y + 20), cv::Point2f(x, y + 20)};
    };
    // The second line's boxes differ in top edge by 4 pixels, right one higher.
    std::vector<Quad> boxes = {box_at(200, 100), box_at(10, 104), box_at(100, 10), box_at(5, 200), box_at(300, 98)};
    sort_boxes(boxes);
    std::vector<std::pair<float, float>> got;
    for (const Quad& b : boxes) got.emplace_back(b[0].x, b[0].y);
    std::vector<std::pair<float, float>> want = {{100, 10}, {10, 104}, {200, 100}, {300, 98}, {5, 200}};
    EXPECT_EQ(got, want);
}

// An image whose regions have distinct brightness, so each crop tells which region it is.
xt::xarray<float> regions_image(int h, int w, const std::vector<std::pair<cv::Rect, float>>& regions) {
    cv::Mat img(h, w, CV_32FC3, cv::Scalar(255, 255, 255));
    for (const auto& [r, v] : regions) img(r).setTo(cv::Scalar(v, v, v));
    return to_array(img);
}

xt::xarray<float> detector_output(const cv::Mat& pred) {
    xt::xarray<float> a =
        xt::zeros<float>({size_t{1}, size_t{1}, static_cast<size_t>(pred.rows), static_cast<size_t>(pred.cols)});
    std::memcpy(a.data(), pred.ptr<float>(), a.size() * sizeof(float));
    return a;
}

TEST(OcrDetectorProc, CropsInReadingOrder) {
    const std::vector<cv::Rect> rects = {{200, 20, 80, 20}, {20, 22, 80, 20}, {40, 100, 150, 30}};
    xt::xarray<float> image = regions_image(160, 320, {{rects[0], 200}, {rects[1], 100}, {rects[2], 20}});
    auto proc = create_text_detector_proc({});
    ASSERT_TRUE(proc);
    Shape shape{160, 320, 1.0f, 1.0f};
    auto crops = proc->postprocess(image, detector_output(map_with(160, 320, rects)), shape);
    ASSERT_EQ(crops.size(), 3u);
    // Left box of the first line, right box, then the second line: darkest centre values.
    std::vector<float> centres;
    for (const auto& c : crops) {
        centres.push_back(c(c.shape()[0] / 2, c.shape()[1] / 2, 0));
        EXPECT_GT(c.shape()[1], c.shape()[0]);  // wide lines stay wide
    }
    EXPECT_NEAR(centres[0], 100, 1);
    EXPECT_NEAR(centres[1], 200, 1);
    EXPECT_NEAR(centres[2], 20, 1);
}

TEST(OcrDetectorProc, TallCropsTurnCounterClockwise) {
    // A tall region, red in its upper half and blue in its lower half.
    cv::Mat img(200, 200, CV_32FC3, cv::Scalar(255, 255, 255));
    img(cv::Rect(80, 20, 24, 80)).setTo(cv::Scalar(255, 0, 0));
    img(cv::Rect(80, 100, 24, 80)).setTo(cv::Scalar(0, 0, 255));
    const cv::Rect region(80, 20, 24, 160);
    Shape shape{200, 200, 1.0f, 1.0f};

    auto turned =
        create_text_detector_proc({})->postprocess(to_array(img), detector_output(map_with(200, 200, {region})), shape);
    ASSERT_EQ(turned.size(), 1u);
    const auto& c = turned[0];
    EXPECT_GT(c.shape()[1], c.shape()[0]);
    // Counter-clockwise: the region's top is now on the left.
    const size_t mid = c.shape()[0] / 2;
    EXPECT_GT(c(mid, c.shape()[1] / 4, 0), 200.0f);
    EXPECT_GT(c(mid, 3 * c.shape()[1] / 4, 2), 200.0f);

    TextDetectorProcConfig keep;
    keep.rotate_tall_crops = false;
    auto upright = create_text_detector_proc(keep)->postprocess(to_array(img),
                                                                detector_output(map_with(200, 200, {region})), shape);
    ASSERT_EQ(upright.size(), 1u);
    EXPECT_GT(upright[0].shape()[0], upright[0].shape()[1]);
}

TEST(OcrDetectorProc, PreprocessResizesAndNormalises) {
    auto proc = create_text_detector_proc({});
    xt::xarray<float> image = xt::zeros<float>({size_t{100}, size_t{50}, size_t{3}});
    for (size_t y = 0; y < 100; y++)
        for (size_t x = 0; x < 50; x++) image(y, x, 0) = 255.0f;  // pure red
    auto [input, shape] = proc->preprocess(image);
    ASSERT_EQ(input.shape(), (std::vector<size_t>{1, 3, 96, 64}));
    EXPECT_NEAR(input(0, 0, 10, 10), (1.0f - 0.485f) / 0.229f, 1e-4);
    EXPECT_NEAR(input(0, 1, 10, 10), (0.0f - 0.456f) / 0.224f, 1e-4);
    EXPECT_NEAR(input(0, 2, 10, 10), (0.0f - 0.406f) / 0.225f, 1e-4);
    EXPECT_EQ(shape.src_h, 100);
    EXPECT_EQ(shape.src_w, 50);
    EXPECT_FLOAT_EQ(shape.ratio_h, 0.96f);

    // The longer side is limited to 960.
    auto [big, big_shape] = proc->preprocess(xt::zeros<float>({size_t{2000}, size_t{1000}, size_t{3}}));
    EXPECT_EQ(big.shape(), (std::vector<size_t>{1, 3, 960, 480}));
    // The limit is on the longer side even when the shorter one is below it: 2000x500 -> 960x240 -> 960x256.
    auto [narrow, narrow_shape] = proc->preprocess(xt::zeros<float>({size_t{2000}, size_t{500}, size_t{3}}));
    EXPECT_EQ(narrow.shape(), (std::vector<size_t>{1, 3, 960, 256}));
    // A tiny image still gives the smallest side of 32.
    auto [tiny, tiny_shape] = proc->preprocess(xt::zeros<float>({size_t{5}, size_t{7}, size_t{3}}));
    EXPECT_EQ(tiny.shape(), (std::vector<size_t>{1, 3, 32, 32}));
    // The processor keeps its working page between calls: a page of the first size, now blue,
    // after pages of other sizes.
    xt::xarray<float> blue = xt::zeros<float>({size_t{100}, size_t{50}, size_t{3}});
    xt::view(blue, xt::all(), xt::all(), 2) = 255.0f;
    auto [blue_input, blue_shape] = proc->preprocess(blue);
    ASSERT_EQ(blue_input.shape(), input.shape());
    EXPECT_NEAR(blue_input(0, 0, 10, 10), (0.0f - 0.485f) / 0.229f, 1e-4);
    EXPECT_NEAR(blue_input(0, 2, 95, 63), (1.0f - 0.406f) / 0.225f, 1e-4);
}

TEST(OcrDetectorProc, RefusesMalformedArrays) {
    auto proc = create_text_detector_proc({});
    Shape shape{32, 32, 1.0f, 1.0f};
    xt::xarray<float> image = xt::zeros<float>({size_t{32}, size_t{32}, size_t{3}});
    EXPECT_THROW(proc->postprocess(image, xt::xarray<float>(0.0f), shape), std::invalid_argument);
    EXPECT_THROW(proc->postprocess(image, xt::zeros<float>({size_t{32}, size_t{32}}), shape), std::invalid_argument);
    EXPECT_THROW(proc->preprocess(xt::zeros<float>({size_t{32}, size_t{32}})), std::invalid_argument);
    TextDetectorProcConfig bad;
    bad.limit_type = "min";
    EXPECT_EQ(create_text_detector_proc(bad), nullptr);
    bad = {};
    bad.score_mode = "slow";
    EXPECT_EQ(create_text_detector_proc(bad), nullptr);
}

// ---- recognizer side ----

std::string write_dict(const std::string& name, const std::string& content) {
    const std::string path = ocr_test::scratch("ocr-dict-" + name) + "/dict.txt";
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

TEST(OcrRecognizerProc, SortsByAspectRatioAndBatches) {
    TextRecognizerProcConfig config;
    config.character_dict_path = write_dict("batches", "a\nb\n");
    auto proc = create_text_recognizer_proc(config);
    ASSERT_TRUE(proc);
    const std::vector<size_t> widths = {50, 10, 30, 100, 20, 40, 80};  // height 10: ratios 5 1 3 10 2 4 8
    std::vector<xt::xarray<float>> crops;
    for (size_t w : widths) crops.push_back(xt::xarray<float>(xt::ones<float>({size_t{10}, w, size_t{3}}) * 255.0f));
    auto [order, batches] = proc->preprocess(crops);
    EXPECT_EQ(std::vector<int>(order.begin(), order.end()), (std::vector<int>{1, 4, 2, 5, 0, 6, 3}));
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].shape(), (std::vector<size_t>{6, 3, 48, 384}));  // widest ratio 8
    EXPECT_EQ(batches[1].shape(), (std::vector<size_t>{1, 3, 48, 480}));  // ratio 10
    // The first line (ratio 1) is 48 wide, scaled to [-1, 1], then padded with zeros.
    EXPECT_NEAR(batches[0](0, 0, 20, 47), 1.0f, 1e-5);
    EXPECT_EQ(batches[0](0, 0, 20, 48), 0.0f);
    // A short batch is at least 320 wide.
    std::vector<xt::xarray<float>> one = {xt::zeros<float>({size_t{30}, size_t{30}, size_t{3}})};
    EXPECT_EQ(proc->preprocess(one).second[0].shape(), (std::vector<size_t>{1, 3, 48, 320}));
    // The width is rounded up to a multiple of 8: ratio 7.1 -> 48 x 7.1 = 340.8 -> 344.
    std::vector<xt::xarray<float>> odd = {xt::zeros<float>({size_t{10}, size_t{71}, size_t{3}})};
    EXPECT_EQ(proc->preprocess(odd).second[0].shape(), (std::vector<size_t>{1, 3, 48, 344}));
}

// One column per entry: the class that gets most of the probability.
xt::xarray<float> columns(const std::vector<std::vector<int>>& lines, size_t classes, float p = 0.9f) {
    const size_t steps = lines.empty() ? 0 : lines[0].size();
    xt::xarray<float> a = xt::zeros<float>({size_t{1}, lines.size(), steps, classes});
    for (size_t n = 0; n < lines.size(); n++) {
        for (size_t t = 0; t < steps; t++) {
            for (size_t c = 0; c < classes; c++) a(0, n, t, c) = (1.0f - p) / static_cast<float>(classes - 1);
            a(0, n, t, static_cast<size_t>(lines[n][t])) = p;
        }
    }
    return a;
}

struct CtcCase {
    const char* name;
    std::vector<int> columns;
    std::string text;
};

void PrintTo(const CtcCase& c, std::ostream* os) { *os << c.name; }

class OcrCtcTest : public ::testing::TestWithParam<CtcCase> {};

// Labels: 0 blank, 1 "a", 2 "b", 3 "é", 4 "中", 5 space; classes 6 and 7 have no label.
TEST_P(OcrCtcTest, GreedyDecode) {
    const std::vector<std::string> labels = {"", "a", "b", "\xc3\xa9", "\xe4\xb8\xad", " "};
    const CtcCase& c = GetParam();
    auto lines = ctc_greedy_decode(columns({c.columns}, 8), labels);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, c.text);
    EXPECT_NEAR(lines[0].score, c.text.empty() ? 0.0f : 0.9f, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Table, OcrCtcTest,
                         ::testing::Values(CtcCase{"repeats_collapse", {1, 1, 1, 2, 2}, "ab"},
                                           CtcCase{"blank_separates_repeats", {1, 0, 1, 1, 0}, "aa"},
                                           CtcCase{"space", {1, 5, 5, 2, 0}, "a b"},
                                           CtcCase{"multi_byte", {0, 3, 3, 4, 0}, "\xc3\xa9\xe4\xb8\xad"},
                                           CtcCase{"out_of_range_skipped", {1, 7, 6, 2, 2}, "ab"},
                                           CtcCase{"out_of_range_breaks_repeat", {1, 7, 1, 0, 0}, "aa"},
                                           CtcCase{"empty_line", {0, 0, 0, 0, 0}, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OcrRecognizerProc, DecodesEveryLineAndDropsLowScores) {
    TextRecognizerProcConfig config;
    config.character_dict_path = write_dict("crlf", "a\r\nb\r\n");
    auto proc = create_text_recognizer_proc(config);
    ASSERT_TRUE(proc);
    // Three lines; classes: blank, a, b, space.
    EXPECT_EQ(proc->decode(columns({{1, 2, 3, 1}, {0, 0, 0, 0}, {2, 2, 0, 2}}, 4)),
              (std::vector<std::string>{"ab a", "", "bb"}));
    // A confident-looking column of 0.4 over four classes scores below 0.5: empty text, same count.
    EXPECT_EQ(proc->decode(columns({{1, 2}, {2, 1}}, 4, 0.4f)), (std::vector<std::string>{"", ""}));
    // Three-dimensional probabilities are accepted too; anything else is refused.
    xt::xarray<float> three = xt::view(columns({{1, 2}}, 4), 0);
    EXPECT_EQ(proc->decode(three), (std::vector<std::string>{"ab"}));
    EXPECT_THROW(proc->decode(xt::xarray<float>(0.0f)), std::invalid_argument);
}

TEST(OcrRecognizerProc, DictionaryErrors) {
    TextRecognizerProcConfig config;
    std::vector<std::pair<std::string, std::string>> cases = {
        {"/nonexistent/dict.txt", "cannot read character dictionary /nonexistent/dict.txt"},
        {ocr_test::scratch("ocr-dict-dir"), "not a readable file"},
        {write_dict("empty", ""), "is empty"},
    };
    for (const auto& [path, message] : cases) {
        config.character_dict_path = path;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(create_text_recognizer_proc(config), nullptr) << path;
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(message), std::string::npos) << err;
    }
    std::vector<std::string> labels;
    std::string error;
    ASSERT_TRUE(read_character_dict(write_dict("labels", "x\n\xe4\xb8\xad\ny"), true, labels, error));
    EXPECT_EQ(labels, (std::vector<std::string>{"", "x", "\xe4\xb8\xad", "y", " "}));
}

// ---- images ----

TEST(OcrImages, LoadsRgbValues) {
    const std::string path = ocr_test::scratch("ocr-image-rgb") + "/img.png";
    cv::Mat bgr(2, 3, CV_8UC3, cv::Scalar(0, 0, 0));
    bgr.at<cv::Vec3b>(1, 2) = cv::Vec3b(10, 20, 30);  // B, G, R
    ASSERT_TRUE(cv::imwrite(path, bgr));
    xt::xarray<float> img = load_image(path);
    ASSERT_EQ(img.shape(), (std::vector<size_t>{2, 3, 3}));
    EXPECT_EQ(img(1, 2, 0), 30.0f);
    EXPECT_EQ(img(1, 2, 1), 20.0f);
    EXPECT_EQ(img(1, 2, 2), 10.0f);
}

// The formats OpenCV's reader took (TIFF, WebP, JPEG 2000, PAM, arithmetic-coded JPEG), and
// a photo's EXIF orientation, come in as the picture shows.
TEST(OcrImages, LoadsEveryFormatAsShown) {
    const std::string dir = ocr_test::scratch("ocr-image-formats");
    const image_files::Picture stored = image_files::blocks(48, 32);
    const struct {
        std::string name, bytes;
        image_files::Picture expected;
        int tolerance;
    } cases[] = {
        {"lzw.tiff", image_files::opencv_bytes(stored, ".tiff"), stored, 0},
        {"lossless.webp", image_files::opencv_bytes(stored, ".webp", {cv::IMWRITE_WEBP_QUALITY, 101}), stored, 0},
        {"lossless.jp2", image_files::opencv_bytes(stored, ".jp2", {cv::IMWRITE_JPEG2000_COMPRESSION_X1000, 1000}),
         stored, 0},
        {"map.pam", image_files::pam_bytes(stored), stored, 0},
        {"arithmetic.jpg", image_files::jpeg_bytes(stored, {100, false, true, false, false}), stored, 3},
        {"turned.jpg", image_files::with_exif_orientation(image_files::jpeg_bytes(stored), 6),
         image_files::turned(stored, 6), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        image_files::write_file(dir + "/" + c.name, c.bytes);
        const xt::xarray<float> img = load_image(dir + "/" + c.name);
        ASSERT_EQ(img.shape(), (std::vector<size_t>{size_t(c.expected.height), size_t(c.expected.width), 3}));
        float most = 0;
        for (size_t i = 0; i < img.size(); i++) most = std::max(most, std::abs(img.data()[i] - c.expected.rgb[i]));
        EXPECT_LE(most, float(c.tolerance));
    }
}

TEST(OcrImages, ClearErrors) {
    const std::string dir = ocr_test::scratch("ocr-image-errors");
    std::ofstream(dir + "/garbage.png") << "not an image";
    cv::Mat huge = cv::Mat::zeros(6000, 7000, CV_8UC1);
    ASSERT_TRUE(cv::imwrite(dir + "/huge.png", huge));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {dir + "/missing.png", "Cannot open image file " + dir + "/missing.png"},
        {dir + "/garbage.png", "Cannot decode image " + dir + "/garbage.png"},
        {dir + "/huge.png", "Image " + dir + "/huge.png is 7000x6000, more than 40000000 pixels"},
    };
    for (const auto& [path, message] : cases) {
        try {
            load_image(path);
            ADD_FAILURE() << "no error for " << path;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
}

}  // namespace

namespace {

// The quad of a rectangle's corners, as the detector orders them.
Quad quad_of(const cv::Rect& r) {
    const float x0 = static_cast<float>(r.x), y0 = static_cast<float>(r.y);
    const float x1 = static_cast<float>(r.x + r.width), y1 = static_cast<float>(r.y + r.height);
    return {cv::Point2f(x0, y0), cv::Point2f(x1, y0), cv::Point2f(x1, y1), cv::Point2f(x0, y1)};
}

// A black page with `region` painted: red waves along its rows (period 700), green rising
// across its columns, blue flat; a cut that is shifted, stretched or turned shows.
cv::Mat painted_page(int w, int h, const cv::Rect& region) {
    cv::Mat page = cv::Mat::zeros(h, w, CV_32FC3);
    for (int y = region.y; y < region.y + region.height; y++) {
        auto* row = page.ptr<cv::Vec3f>(y);
        const float red = 127.5f + 127.5f * static_cast<float>(std::sin(2.0 * M_PI * y / 700.0));
        for (int x = region.x; x < region.x + region.width; x++) {
            row[x] = cv::Vec3f(red, 255.0f * static_cast<float>(x - region.x) / static_cast<float>(region.width), 60.0f);
        }
    }
    return page;
}

// Largest difference of two same-sized images inside a rim of `rim` pixels.
float max_inner_difference(const cv::Mat& a, const cv::Mat& b, int rim) {
    const cv::Rect inner(rim, rim, a.cols - 2 * rim, a.rows - 2 * rim);
    const cv::Mat difference = cv::abs(a(inner) - b(inner));
    double most = 0;
    cv::minMaxLoc(difference.reshape(1), nullptr, &most);
    return static_cast<float>(most);
}

}  // namespace

// A region longer than OpenCV's warp takes (32767 pixels) is cut with its longer side at the
// limit, its shorter side in proportion, and shows what an area resize of the region shows.
TEST(OcrCrops, LongRegionCutAtTheWarpsLimit) {
    const cv::Rect region(10, 50, 40, 40000);
    const cv::Mat page = painted_page(64, 40100, region);
    for (const bool rotate : {false, true}) {
        SCOPED_TRACE(rotate ? "turned" : "upright");
        const xt::xarray<float> cut = crop_region(page, quad_of(region), rotate);
        const cv::Mat crop = to_mat(cut);
        const int along = rotate ? crop.cols : crop.rows;
        const int across = rotate ? crop.rows : crop.cols;
        EXPECT_LE(along, kMaxWarpSide);
        EXPECT_GE(along, kMaxWarpSide * 999 / 1000);
        EXPECT_NEAR(across, 40.0 * along / 40000.0, 1.0);

        cv::Mat expected;
        cv::resize(page(region), expected, cv::Size(across, along), 0, 0, cv::INTER_AREA);
        if (rotate) cv::rotate(expected, expected, cv::ROTATE_90_COUNTERCLOCKWISE);
        ASSERT_EQ(crop.size(), expected.size());
        EXPECT_LE(max_inner_difference(crop, expected, 2), 2.0f);
    }
}

// On a page taller than the warp takes, a region of ordinary size is cut at its own size,
// pixel for pixel.
TEST(OcrCrops, ShortRegionOnAPageTallerThanTheWarpTakes) {
    const cv::Rect region(8, 32900, 40, 20);
    const cv::Mat page = painted_page(64, 33000, region);
    const xt::xarray<float> cut = crop_region(page, quad_of(region), true);
    const cv::Mat crop = to_mat(cut);
    ASSERT_EQ(crop.size(), region.size());
    EXPECT_LE(max_inner_difference(crop, page(region).clone(), 0), 1e-3f);
}

// A region that would be less than a pixel across at the warp's limit is refused, in words
// that name the limit.
TEST(OcrCrops, RegionTooThinAtTheWarpsLimitIsRefused) {
    const cv::Rect region(0, 2, 139990, 4);
    const cv::Mat page = painted_page(140000, 8, region);
    try {
        crop_region(page, quad_of(region), true);
        FAIL() << "a 139990x4 region was cut";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "Text region of 139990x4 pixels cannot be cut: OpenCV's warp takes at most 32766 pixels a side, "
                     "and at that length the region is less than a pixel across");
    }
}

namespace {

// A crop of `w` x `h` whose red rises along the line, green falls and blue is flat.
xt::xarray<float> ramp_crop(size_t w, size_t h) {
    xt::xarray<float> crop = xt::zeros<float>({h, w, size_t{3}});
    for (size_t y = 0; y < h; y++) {
        for (size_t x = 0; x < w; x++) {
            const float t = static_cast<float>(x) / static_cast<float>(w - 1);
            crop(y, x, 0) = 255.0f * t;
            crop(y, x, 1) = 255.0f * (1.0f - t);
            crop(y, x, 2) = 90.0f;
        }
    }
    return crop;
}

// Largest difference of line `n` of `batch` from `crop` resized to `width` x 48 and scaled to [-1, 1].
float line_difference(const xt::xarray<float>& batch, size_t n, const xt::xarray<float>& crop, int width) {
    cv::Mat expected;
    cv::resize(to_mat(crop), expected, cv::Size(width, kRecHeight), 0, 0, cv::INTER_LINEAR);
    float most = 0.0f;
    for (int y = 0; y < kRecHeight; y++) {
        for (int x = 0; x < width; x++) {
            for (int c = 0; c < 3; c++) {
                const float want = (expected.at<cv::Vec3f>(y, x)[c] / 255.0f - 0.5f) / 0.5f;
                most = std::max(most, std::abs(batch(n, c, y, x) - want));
            }
        }
    }
    return most;
}

}  // namespace

// The recognizer's input is at most 19,200 wide (400 line heights): a longer crop, such as a
// thin rule down a long screenshot, is squeezed to that width; every line up to it, a line
// across a 4K screen at small type among them, keeps its own width pixel for pixel.
TEST(OcrRecognizerProc, VeryLongCropsAreSqueezedToABoundedWidth) {
    TextRecognizerProcConfig config;
    config.character_dict_path = write_dict("long", "a\n");
    auto proc = create_text_recognizer_proc(config);
    ASSERT_TRUE(proc);
    struct Case {
        const char* name;
        size_t w, h;
        int batch_width;  // and the width the line is resized to
    };
    const Case cases[] = {
        {"line across a 4K screen, 12 pixels tall", 3840, 12, 15360},
        {"line across a 4K screen, 10 pixels tall", 3840, 10, 18432},
        {"at the limit", 2400, 6, 19200},
        {"just past the limit", 2406, 6, 19200},
        {"rule down a 17216-pixel screenshot, turned", 17216, 6, 19200},
        {"as long as the warp cuts", 32766, 1, 19200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const xt::xarray<float> crop = ramp_crop(c.w, c.h);
        const auto batches = proc->preprocess({crop}).second;
        ASSERT_EQ(batches.size(), 1u);
        ASSERT_EQ(batches[0].shape(), (std::vector<size_t>{1, 3, 48, static_cast<size_t>(c.batch_width)}));
        EXPECT_LE(line_difference(batches[0], 0, crop, c.batch_width), 1e-5f);
    }
}

// A batch is padded to its widest line: with a very long crop among ordinary ones it is
// 19,200 wide, and the ordinary lines keep their own widths, zeros after them.
TEST(OcrRecognizerProc, VeryLongCropBoundsItsBatch) {
    TextRecognizerProcConfig config;
    config.character_dict_path = write_dict("long-batch", "a\n");
    auto proc = create_text_recognizer_proc(config);
    ASSERT_TRUE(proc);
    std::vector<xt::xarray<float>> crops;
    for (size_t w : {400, 17216, 300, 500, 200, 100}) crops.push_back(ramp_crop(w, w == 17216 ? 6 : 20));
    auto [order, batches] = proc->preprocess(crops);
    EXPECT_EQ(std::vector<int>(order.begin(), order.end()), (std::vector<int>{5, 4, 2, 0, 3, 1}));
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].shape(), (std::vector<size_t>{6, 3, 48, 19200}));
    const int widths[] = {240, 480, 720, 960, 1200};  // 48 x w / 20
    for (size_t n = 0; n < 5; n++) {
        SCOPED_TRACE(n);
        EXPECT_LE(line_difference(batches[0], n, crops[order(n)], widths[n]), 1e-5f);
        EXPECT_EQ(xt::amax(xt::abs(xt::view(batches[0], n, xt::all(), xt::all(), xt::range(widths[n], 19200))))(),
                  0.0f);
    }
    EXPECT_LE(line_difference(batches[0], 5, crops[1], 19200), 1e-5f);
}
