// Decoder model files: a whole pipeline loaded from the input with the fixture tokenizer.
#include <exception>
#include <memory>

#include "fuzz-support.h"
#include "velkan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kavri_fuzz::load_backends();
    try {
        const std::string path = kavri_fuzz::write_scratch("decoder.gguf", data, size);
        std::unique_ptr<velkan::Pipeline> p(
            velkan::create_pipeline(path, kavri_fuzz::model_file("decoder-tokenizer.json"), "", 64, 0));
    } catch (const std::exception& e) {
        kavri_fuzz::report(e.what());
    }
    return 0;
}
