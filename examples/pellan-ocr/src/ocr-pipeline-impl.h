// The OCR pipeline: the two networks joined through the pre/post-processing library.
#pragma once

#include <memory>

#include "ocr-det-impl.h"
#include "ocr-pipeline.h"
#include "ocr-rec-impl.h"
#include "pellan-ocr-proc.h"

namespace pellan_ocr {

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
    std::vector<OCRResult> run_with_details(const std::string& image_path) const override;
    void print_model_info() const override;

   private:
    bool construct();
    // Texts of one recognizer batch, exactly one per line (empty for a failed batch).
    std::vector<std::string> recognize_batch(const xt::xarray<float>& batch) const;
};

// Puts texts[i] at region order[i]; entries outside [0, regions) are skipped.
std::vector<std::string> place_in_region_order(const xt::xarray<int>& order, const std::vector<std::string>& texts,
                                               size_t regions);

}  // namespace pellan_ocr
