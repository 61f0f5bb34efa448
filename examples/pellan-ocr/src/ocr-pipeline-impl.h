// The OCR pipeline: the two networks joined through the pre/post-processing library.
#pragma once

#include <memory>

#include "ocr-det-impl.h"
#include "ocr-pipeline.h"
#include "ocr-rec-impl.h"
#include "pellan-ocr-proc.h"

namespace pellan_ocr {

// Where one run's time went, in milliseconds.
struct OcrStageTimes {
    double decode = 0.0;         // image file to RGB values
    double preprocess = 0.0;     // detector input
    double detector = 0.0;       // the detector's run (graph, allocation, compute, output)
    double postprocess = 0.0;    // boxes and crops
    double rec_preprocess = 0.0;  // recognizer batches
    double recognizer = 0.0;     // the recognizer's runs
    double ctc = 0.0;            // decoding the recognizer's output
    size_t lines = 0;
};

class OCRPipelineImpl : public OCRPipeline {
   public:
    OCRConfig config;
    std::unique_ptr<TextDetectorPipeline> detector;
    std::unique_ptr<TextRecognizerPipeline> recognizer;
    std::unique_ptr<pellan_ocr_proc::TextDetectorProcInterface> det_processor;
    std::unique_ptr<pellan_ocr_proc::TextRecognizerProcInterface> rec_processor;
    bool initialized = false;

    explicit OCRPipelineImpl(const OCRConfig& config);
    ~OCRPipelineImpl() override;

    bool is_initialized() const override;
    std::vector<std::string> run(const std::string& image_path) const override;
    // run() with each stage's time written to `times` (when given).
    std::vector<std::string> run_timed(const std::string& image_path, OcrStageTimes* times) const;
    std::vector<OCRResult> run_with_details(const std::string& image_path) const override;
    void print_model_info() const override;

   private:
    bool construct();
    // Texts of one recognizer batch, exactly one per line; throws std::runtime_error naming the
    // reason when the recognizer cannot run it.
    std::vector<std::string> recognize_batch(const xt::xarray<float>& batch, OcrStageTimes* times) const;
};

// Puts texts[i] at region order[i]; entries outside [0, regions) are skipped.
std::vector<std::string> place_in_region_order(const xt::xarray<int>& order, const std::vector<std::string>& texts,
                                               size_t regions);

}  // namespace pellan_ocr
