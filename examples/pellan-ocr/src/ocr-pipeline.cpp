/*
 * Runs OCR on one image file. The page is decoded, the detection processor prepares the detector
 * input, and the detector's output becomes text-line crops. The crops are batched for the
 * recognizer, each batch's output is decoded into strings, and the strings are put back in
 * detector region order. construct builds both networks and both processors and must succeed
 * before run does any work; the processor settings are fixed here, and only the model and
 * dictionary paths come from OCRConfig. StageTimer adds each stage's wall time into an
 * OcrStageTimes when one is given.
 */
#include <chrono>
#include <iostream>
#include <stdexcept>
#include <tuple>

#include "kavri-common.h"
#include "ocr-pipeline-impl.h"

namespace pellan_ocr {

namespace {

// Adds the time from its construction to its destruction to `*ms` (when given).
class StageTimer {
   public:
    explicit StageTimer(double* ms) : ms_(ms), t0_(std::chrono::steady_clock::now()) {}
    ~StageTimer() {
        if (ms_ != nullptr) {
            *ms_ += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0_).count();
        }
    }
    // Copying would add one interval twice; stage() can still return a timer by value because
    // C++17 guarantees the elision of that prvalue.
    StageTimer(const StageTimer&) = delete;
    StageTimer& operator=(const StageTimer&) = delete;

   private:
    double* ms_;
    std::chrono::steady_clock::time_point t0_;
};

// Fixed detector processing settings; OCRConfig has no field that changes any of them.
pellan_ocr_proc::TextDetectorProcConfig detector_proc_config() {
    pellan_ocr_proc::TextDetectorProcConfig c;
    c.limit_side_len = 960;
    c.limit_type = "max";
    c.thresh = 0.3f;
    c.box_thresh = 0.6f;
    c.max_candidates = 1000;
    c.unclip_ratio = 1.5f;
    c.use_dilation = false;
    c.rotate_tall_crops = true;
    c.score_mode = "fast";
    return c;
}

// Only the character dictionary path comes from the caller; the other recognizer processing
// settings are fixed.
pellan_ocr_proc::TextRecognizerProcConfig recognizer_proc_config(const std::string& dict_path) {
    pellan_ocr_proc::TextRecognizerProcConfig c;
    c.rec_batch_num = 6;
    c.lang = "en";
    c.character_dict_path = dict_path;
    c.use_space_char = true;
    c.drop_score = 0.5f;
    return c;
}

}  // namespace

// A load failure does not throw: initialized stays false and the members after the failing step
// stay null, which run_timed and print_model_info check before touching them.
OCRPipelineImpl::OCRPipelineImpl(const OCRConfig& config) : config(config) { initialized = construct(); }

// Releases the processors first, then the recognizer, then the detector, the reverse of the order
// construct creates them in.
OCRPipelineImpl::~OCRPipelineImpl() {
    rec_processor.reset();
    det_processor.reset();
    recognizer.reset();
    detector.reset();
}

// Stops at the first failure with one message on std::cerr, so a false result leaves every later
// member unset.
bool OCRPipelineImpl::construct() {
    detector = create_text_detector_pipeline();
    if (!detector->load_model(config.detection_model_path)) {
        std::cerr << "Failed to load detector model from " << config.detection_model_path << std::endl;
        return false;
    }
    recognizer = create_text_recognizer_pipeline();
    if (!recognizer->load_model(config.recognition_model_path)) {
        std::cerr << "Failed to load recognizer model from " << config.recognition_model_path << std::endl;
        return false;
    }
    det_processor = pellan_ocr_proc::create_text_detector_proc(detector_proc_config());
    if (!det_processor) {
        std::cerr << "Failed to create text detector processor" << std::endl;
        return false;
    }
    rec_processor = pellan_ocr_proc::create_text_recognizer_proc(recognizer_proc_config(config.character_dict_path));
    if (!rec_processor) {
        std::cerr << "Failed to create text recognizer processor" << std::endl;
        return false;
    }
    return true;
}

bool OCRPipelineImpl::is_initialized() const { return initialized; }

std::vector<std::string> OCRPipelineImpl::recognize_batch(const xt::xarray<float>& batch, OcrStageTimes* times) const {
    // The first axis counts the crops in the batch; a batch with no dimensions counts as zero
    // lines.
    const size_t lines = batch.dimension() > 0 ? batch.shape()[0] : 0;
    InferenceResult out;
    {
        StageTimer t(times ? &times->recognizer : nullptr);
        out = recognizer->run(batch);
    }
    if (!out.valid()) {
        // An unread line must not come back as a line read empty.
        throw std::runtime_error("Text recognition failed for a batch of " + std::to_string(lines) + " lines, input " +
                                 shape_text(batch) + ": " + out.error);
    }
    // This timer runs to the function's end, so the count check and any resize are charged to the
    // ctc stage.
    StageTimer t(times ? &times->ctc : nullptr);
    std::vector<std::string> texts = rec_processor->decode(out.output);
    // The result is padded with empty strings or truncated to the batch size, so the concatenated
    // texts stay aligned with the recognizer's order array.
    if (texts.size() != lines) {
        std::cerr << "Decoding gave " << texts.size() << " texts for a batch of " << lines << " lines" << std::endl;
        texts.resize(lines);
    }
    return texts;
}

std::vector<std::string> OCRPipelineImpl::run(const std::string& image_path) const {
    return run_timed(image_path, nullptr);
}

std::vector<std::string> OCRPipelineImpl::run_timed(const std::string& image_path, OcrStageTimes* times) const {
    if (!initialized) {
        std::cerr << "OCR pipeline not initialized" << std::endl;
        return {};
    }
    // Picks the OcrStageTimes field through a member pointer, so each stage block below needs only
    // the field's name.
    auto stage = [times](double OcrStageTimes::*field) { return StageTimer(times ? &(times->*field) : nullptr); };
    xt::xarray<float> image;
    {
        auto t = stage(&OcrStageTimes::decode);
        image = pellan_ocr_proc::load_image(image_path);
    }
    xt::xarray<float> input;
    pellan_ocr_proc::Shape shape;
    {
        auto t = stage(&OcrStageTimes::preprocess);
        std::tie(input, shape) = det_processor->preprocess(image);  // a copy: the crops are cut from the page
    }
    InferenceResult det;
    {
        auto t = stage(&OcrStageTimes::detector);
        det = detector->run(input);
    }
    // A detector failure throws instead of returning no lines, so callers can tell a failed run
    // from a page without text.
    if (!det.valid()) {
        throw std::runtime_error("Text detection failed for " + image_path + ": " + det.error);
    }
    std::vector<xt::xarray<float>> crops;
    {
        auto t = stage(&OcrStageTimes::postprocess);
        // The page's last use: moved, not held twice.
        crops = det_processor->postprocess(std::move(image), std::move(det.output), shape);
    }
    // No regions found: the recognizer is never run and the result is empty.
    if (crops.empty()) {
        return {};
    }
    const size_t regions = crops.size();
    if (times) times->lines = regions;
    xt::xarray<int> order;
    std::vector<xt::xarray<float>> batches;
    {
        auto t = stage(&OcrStageTimes::rec_preprocess);
        // The processor returns the crops regrouped into batches plus, for each recognized
        // position, the region it came from.
        std::tie(order, batches) = rec_processor->preprocess(std::move(crops));
    }
    std::vector<std::string> texts;
    for (const auto& batch : batches) {
        std::vector<std::string> batch_texts = recognize_batch(batch, times);
        texts.insert(texts.end(), batch_texts.begin(), batch_texts.end());
    }
    // Texts are concatenated in batch order, and order maps each of them back to its detector
    // region.
    return place_in_region_order(order, texts, regions);
}

// Example: order {2, 0, 1} with texts {"a", "b", "c"} gives {"b", "c", "a"}. Regions that no entry
// reaches stay empty, and when two entries name the same region the later text wins.
std::vector<std::string> place_in_region_order(const xt::xarray<int>& order, const std::vector<std::string>& texts,
                                               size_t regions) {
    std::vector<std::string> result(regions);
    // A shorter order array or a shorter text list simply leaves the extra entries unused.
    const size_t n = std::min(order.size(), texts.size());
    for (size_t i = 0; i < n; i++) {
        const int region = order.data()[i];
        if (region < 0 || static_cast<size_t>(region) >= regions) {
            continue;
        }
        result[region] = texts[i];
    }
    return result;
}

// Every score is 1.0f, and exceptions thrown by run pass through unchanged.
std::vector<OCRResult> OCRPipelineImpl::run_with_details(const std::string& image_path) const {
    std::vector<OCRResult> results;
    for (const std::string& text : run(image_path)) {
        results.emplace_back(text, 1.0f);
    }
    return results;
}

void OCRPipelineImpl::print_model_info() const {
    if (!initialized) {
        std::cout << "OCR pipeline not initialized" << std::endl;
        return;
    }
    std::cout << "OCR Pipeline Model Information:" << std::endl;
    std::cout << "================================" << std::endl;
    std::cout << "\nDetector:" << std::endl;
    detector->print_model_info();
    std::cout << "\nRecognizer:" << std::endl;
    recognizer->print_model_info();
}

std::unique_ptr<OCRPipeline> create_ocr_pipeline(const OCRConfig& config) {
    return std::make_unique<OCRPipelineImpl>(config);
}

// Forwards to the global-namespace function of the same name; the :: qualifier keeps this function
// from calling itself.
const char* print_system_info() { return ::print_system_info(); }

}  // namespace pellan_ocr
