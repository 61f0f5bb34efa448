// Image files through the OCR pre-processing: decoding, then the detector's resize and
// normalisation of what decoded.
#include <exception>

#include "fuzz-support.h"
#include "pellan-ocr-proc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto detector = pellan_ocr_proc::create_text_detector_proc({});
    try {
        const std::string path = kavri_fuzz::write_scratch("image", data, size);
        detector->preprocess(pellan_ocr_proc::load_image(path));
    } catch (const std::exception& e) {
        kavri_fuzz::report(e.what());
    }
    return 0;
}
