// Image files through the OCR pre-processing: decoding, then the detector's resize and
// normalisation of what decoded. Inputs that begin with the size tag instead build a valid
// image of that size and read it through the whole OCR pipeline on the hand-set networks.
#include <cstdlib>
#include <exception>
#include <memory>

#include "fuzz-support.h"
#include "ocr-pipeline.h"
#include "pellan-ocr-proc.h"

namespace {

void read_sized_image(const uint8_t* data, size_t size) {
    kavri_fuzz::load_backends();
    static const auto pipeline = [] {
        pellan_ocr::OCRConfig config;
        config.detection_model_path = kavri_fuzz::model_file("ocr-det.gguf");
        config.recognition_model_path = kavri_fuzz::model_file("ocr-rec.gguf");
        config.character_dict_path = kavri_fuzz::model_file("ocr-dict.txt");
        return pellan_ocr::create_ocr_pipeline(config);
    }();
    if (!pipeline || !pipeline->is_initialized()) {
        kavri_fuzz::report("the OCR pipeline did not load its models");
        std::abort();
    }
    std::string name;
    const std::string path = kavri_fuzz::write_sized_image(data, size, name);
    const auto lines = pipeline->run_with_details(path);
    kavri_fuzz::report("read " + name + ": " + std::to_string(lines.size()) + " line(s)");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto detector = pellan_ocr_proc::create_text_detector_proc({});
    try {
        if (kavri_fuzz::has_image_size_tag(data, size)) {
            read_sized_image(data, size);
            return 0;
        }
        const std::string path = kavri_fuzz::write_scratch("image", data, size);
        detector->preprocess(pellan_ocr_proc::load_image(path));
    } catch (const std::exception& e) {
        kavri_fuzz::report(e.what());
    }
    return 0;
}
