// OCR detector model files: an OCR pipeline whose detector comes from the input.
#include <exception>
#include <memory>

#include "fuzz-support.h"
#include "ocr-pipeline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kavri_fuzz::load_backends();
    try {
        const std::string path = kavri_fuzz::write_scratch("ocr-det.gguf", data, size);
        pellan_ocr::OCRConfig config;
        config.detection_model_path = path;
        config.recognition_model_path = kavri_fuzz::model_file("ocr-rec.gguf");
        config.character_dict_path = kavri_fuzz::model_file("ocr-dict.txt");
        // Only the detector path comes from the input, so a failure points at the fuzzed detector
        // file. The pipeline is destroyed when the try block ends.
        auto p = pellan_ocr::create_ocr_pipeline(config);
        // A pipeline that is null or not initialised is reported as a refusal and not treated as a
        // crash.
        if (!p || !p->is_initialized()) {
            kavri_fuzz::report("the OCR pipeline refused the file");
        }
    } catch (const std::exception& e) {
        kavri_fuzz::report(e.what());
    }
    return 0;
}
