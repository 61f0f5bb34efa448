// GBNF grammar texts through the sampler: parsing, then a few constrained draws over the
// tiny tokenizer's vocabulary with logits drawn from the input's size.
#include <exception>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fuzz-support.h"
#include "kavri-sampling.h"
#include "tokenizers-cpp.h"

namespace {

// Loaded on first use and shared by every input. Its vocabulary size sets the logit count.
tokenizers::Tokenizer& tokenizer() {
    static const std::unique_ptr<tokenizers::Tokenizer> tok =
        tokenizers::Tokenizer::FromFile(kavri_fuzz::model_file("decoder-tokenizer.json"));
    return *tok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tokenizers::Tokenizer& tok = tokenizer();
    kavri_sampler_params params;
    // The whole input is the grammar text.
    params.grammar.assign(reinterpret_cast<const char*>(data), size);
    // The seed and the logit generator both come from the input size, so inputs of equal length
    // draw identical logits.
    params.seed = static_cast<int32_t>(size);
    params.top_k = 40;
    // Token 299 is given as the end-of-generation id, and drawing it ends the loop early.
    params.eog_token_ids = {299};
    try {
        KavriSampler sampler(params, &tok);
        std::mt19937 gen(static_cast<uint32_t>(size));
        std::normal_distribution<float> logit(0.0f, 3.0f);
        std::vector<float> logits(tok.GetVocabSize());
        // At most 12 draws. The second sample argument is true on steps 0, 3, 6 and 9.
        for (int step = 0; step < 12; ++step) {
            for (float& l : logits) {
                l = logit(gen);
            }
            if (sampler.sample(logits, step % 3 == 0) == 299) {
                break;
            }
        }
    } catch (const std::exception& e) {
        kavri_fuzz::report(e.what());
    }
    return 0;
}
