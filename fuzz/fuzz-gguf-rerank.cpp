// Reranker model files, loaded into one pipeline again and again as a host may do.
#include <exception>
#include <memory>

#include "fuzz-support.h"
#include "oskel-rerank.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kavri_fuzz::load_backends();
    // Created once with the fixture tokenizer, so each input loads a model into an object that
    // already held the previous one.
    static const auto pipeline = oskel_rerank::create_pipeline(kavri_fuzz::model_file("rerank-tokenizer.json"));
    try {
        const std::string path = kavri_fuzz::write_scratch("rerank.gguf", data, size);
        // A refused file stops here, since encoding and scoring need a loaded model.
        if (!pipeline->load_model(path)) {
            kavri_fuzz::report("load_model refused the file");
            return 0;
        }
        // The batch pairs a query with a normal document and an empty document, and 8 is passed as
        // the third argument.
        auto [ids, types, mask] = pipeline->encode("a query", {"a document", ""}, 8);
        pipeline->score(ids, types, mask);
    } catch (const std::exception& e) {
        kavri_fuzz::report(e.what());
    }
    return 0;
}
