// KV-cache prefix files loaded into the fixture vision-language model's cache.
#include <exception>
#include <memory>

#include "fuzz-support.h"
#include "velkan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kavri_fuzz::load_backends();
    static const std::unique_ptr<velkan::Pipeline> pipeline(velkan::create_pipeline(
        kavri_fuzz::model_file("decoder.gguf"), kavri_fuzz::model_file("decoder-tokenizer.json"), "", 64, 0));
    try {
        const std::string path = kavri_fuzz::write_scratch("prefix.npy", data, size);
        // The token count the caller asks for is the input's last byte.
        pipeline->load_kv_cache(path, size ? data[size - 1] % 80 : 1);
    } catch (const std::exception& e) {
        kavri_fuzz::report(e.what());
    }
    return 0;
}
