// Vision encoder model files.
#include <exception>
#include <memory>

#include "fuzz-support.h"
#include "velkan-vision.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kavri_fuzz::load_backends();
    try {
        const std::string path = kavri_fuzz::write_scratch("vision.gguf", data, size);
        // A new pipeline for each input, so no state carries between files. unique_ptr deletes it
        // when the try block ends.
        std::unique_ptr<velkan_vision::Pipeline> p(velkan_vision::create_pipeline());
        // A false result is reported. Exceptions are caught below.
        if (!p->load_model(path)) {
            kavri_fuzz::report("load_model refused the file");
        }
    } catch (const std::exception& e) {
        kavri_fuzz::report(e.what());
    }
    return 0;
}
