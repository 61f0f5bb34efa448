// The host's computer-vision models: a dispatcher that picks the implementation by model
// name, and the OCR engine behind it.
#pragma once

#include <memory>
#include <string>

#include "kavri-plugin.h"
#include "ocr-pipeline.h"

namespace kavri {

class KavriMLCv : public ICv {
   public:
    int32_t infer(const ml_CVInferInput* in, ml_CVInferOutput* out) override;
    int32_t do_create(const ml_CVCreateInput* in) override;

   private:
    std::unique_ptr<ICv> impl;
    std::string model_name;
};

class PellanOCR : public ICv {
   public:
    int32_t infer(const ml_CVInferInput* in, ml_CVInferOutput* out) override;
    int32_t do_create(const ml_CVCreateInput* in) override;

   private:
    int32_t create_pipeline(const ml_CVCreateInput& in);
    int32_t read_image(const ml_CVInferInput& in, ml_CVInferOutput* out);

    std::unique_ptr<pellan_ocr::OCRPipeline> ocr_pipeline;
    std::string detection_model_path;
    std::string recognition_model_path;
    std::string character_dict_path;
};

}  // namespace kavri
