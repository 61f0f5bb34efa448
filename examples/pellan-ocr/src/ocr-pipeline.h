// The OCR engine's public interface: an image file in, its text lines in region order out.
#pragma once

#include <memory>
#include <string>
#include <vector>

#define PELLAN_OCR_API __attribute__((visibility("default")))

namespace pellan_ocr {

struct PELLAN_OCR_API OCRConfig {
    std::string detection_model_path;
    std::string recognition_model_path;
    std::string character_dict_path;
};

struct PELLAN_OCR_API OCRResult {
    std::string text;
    float score;

    OCRResult(const std::string& text, float score) : text(text), score(score) {}
};

class PELLAN_OCR_API OCRPipeline {
   public:
    virtual ~OCRPipeline() = default;
    virtual bool is_initialized() const = 0;
    // Texts in region order; throws std::runtime_error when the detector or the recognizer cannot run.
    virtual std::vector<std::string> run(const std::string& image_path) const = 0;
    virtual std::vector<OCRResult> run_with_details(const std::string& image_path) const = 0;
    virtual void print_model_info() const = 0;
};

PELLAN_OCR_API std::unique_ptr<OCRPipeline> create_ocr_pipeline(const OCRConfig& config);

PELLAN_OCR_API const char* print_system_info();

}  // namespace pellan_ocr
