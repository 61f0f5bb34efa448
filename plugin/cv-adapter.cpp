// OCR through the host's computer-vision records.
#include "cv-adapter.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

#include "adapter-common.h"
#include "boundary.h"
#include "host-files.h"

namespace kavri {

int32_t KavriMLCv::do_create(const ml_CVCreateInput* in) {
    return dispatch_create<PellanOCR>(in, "pellanocr", "Unsupported CV model for KavriML: {}. Supported models: pellanocr",
                                      impl, model_name);
}

int32_t KavriMLCv::infer(const ml_CVInferInput* in, ml_CVInferOutput* out) {
    return dispatch_call(impl, in, out, &ICv::infer);
}

int32_t PellanOCR::do_create(const ml_CVCreateInput* in) {
    if (in == nullptr) {
        log_message(ML_LOG_LEVEL_ERROR, "Invalid input parameters");
        return ML_ERROR_INVALID_INPUT;
    }
    return guarded("Exception during pipeline creation: {}", ML_ERROR_MODEL_LOAD_FAILED,
                   [&] { return create_pipeline(*in); });
}

int32_t PellanOCR::create_pipeline(const ml_CVCreateInput& in) {
    detection_model_path = or_empty(in.detection_model_path);
    recognition_model_path = or_empty(in.recognition_model_path);
    character_dict_path = or_empty(in.character_dict_path);
    for (const auto& [path, label] : {std::pair<const std::string&, const char*>{detection_model_path, "Detection model"},
                                      {recognition_model_path, "Recognition model"},
                                      {character_dict_path, "Character dictionary"}}) {
        if (const int32_t status = check_required_path(path, label); status != ML_SUCCESS) {
            return status;
        }
    }
    for (const auto& [path, what] : {std::pair<const std::string&, const char*>{detection_model_path, "detection model"},
                                     {recognition_model_path, "recognition model"},
                                     {character_dict_path, "character dictionary"}}) {
        if (const int32_t status = check_host_file(path, what, kNoSizeLimit); status != ML_SUCCESS) {
            return status;
        }
    }
    ocr_pipeline = pellan_ocr::create_ocr_pipeline({detection_model_path, recognition_model_path, character_dict_path});
    if (!ocr_pipeline) {
        log_message(ML_LOG_LEVEL_ERROR, "Failed to create OCR pipeline");
        return ML_ERROR_MODEL_LOAD_FAILED;
    }
    if (!ocr_pipeline->is_initialized()) {
        log_message(ML_LOG_LEVEL_ERROR, "OCR pipeline failed to initialize");
        return ML_ERROR_MODEL_LOAD_FAILED;
    }
    return ML_SUCCESS;
}

int32_t PellanOCR::infer(const ml_CVInferInput* in, ml_CVInferOutput* out) {
    if (in == nullptr || out == nullptr || in->image_path == nullptr) {
        log_message(ML_LOG_LEVEL_ERROR, "Invalid input parameters for inference");
        return ML_ERROR_INVALID_INPUT;
    }
    if (!ocr_pipeline) {
        log_message(ML_LOG_LEVEL_ERROR, "Pipeline not initialized");
        return ML_ERROR_NOT_INITIALIZED;
    }
    return guarded("Exception during OCR inference: {}", ML_ERROR_OCR_FAILED, [&] { return read_image(*in, out); });
}

int32_t PellanOCR::read_image(const ml_CVInferInput& in, ml_CVInferOutput* out) {
    if (!std::filesystem::exists(in.image_path)) {
        log_formatted(ML_LOG_LEVEL_ERROR, "Image not found: {}", in.image_path);
        return ML_ERROR_FILE_NOT_FOUND;
    }
    if (const int32_t status = check_host_file(in.image_path, "image", kImageSizeLimit); status != ML_SUCCESS) {
        return status;
    }
    const std::vector<pellan_ocr::OCRResult> lines = ocr_pipeline->run_with_details(in.image_path);
    out->results = nullptr;
    out->result_count = 0;
    if (lines.empty()) {
        return ML_SUCCESS;
    }
    auto* results = static_cast<ml_CVResult*>(std::calloc(lines.size(), sizeof(ml_CVResult)));
    if (results == nullptr) {
        log_message(ML_LOG_LEVEL_ERROR, "Memory allocation failed");
        return ML_ERROR_OUT_OF_MEMORY;
    }
    for (size_t i = 0; i < lines.size(); i++) {
        results[i].confidence = lines[i].score;
        results[i].text = strdup(lines[i].text.c_str());
        if (results[i].text == nullptr) {
            // The host gets every text or none.
            for (size_t j = 0; j < i; j++) {
                std::free(results[j].text);
            }
            std::free(results);
            log_message(ML_LOG_LEVEL_ERROR, "Memory allocation failed");
            return ML_ERROR_OUT_OF_MEMORY;
        }
    }
    out->results = results;
    out->result_count = static_cast<int32_t>(lines.size());
    return ML_SUCCESS;
}

}  // namespace kavri
