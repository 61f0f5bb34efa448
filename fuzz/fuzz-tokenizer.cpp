// Tokenizer documents: loading, then encoding and decoding a few texts with what loaded.
#include <exception>
#include <string>

#include "fuzz-support.h"
#include "tokenizers-cpp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        // The whole input is the document; passing the explicit size keeps any bytes after an
        // embedded zero.
        auto tok = tokenizers::Tokenizer::FromBlobJSON(std::string(reinterpret_cast<const char*>(data), size));
        const std::string second = "second text, with [SEP] and <|im_end|>";
        for (const char* text : {"Hello, world! ", "  caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 <|im_end|>x", ""}) {
            tok->Decode(tok->Encode(text));
            tok->EncodeWithSpecialTokens(text, &second, 16);
        }
        tok->EncodeBatch({"a b c", "d"});
        const size_t vocab = tok->GetVocabSize();
        // These ids are both ends of the vocabulary and one past it; a vocabulary of 0 gives 0, 1,
        // -1 and 0.
        for (int32_t id : {0, 1, static_cast<int32_t>(vocab) - 1, static_cast<int32_t>(vocab)}) {
            tok->TokenToId(tok->IdToToken(id));
        }
    } catch (const std::exception& e) {
        // A bad document ends here, and its text is what a replay with --expect searches for.
        kavri_fuzz::report(e.what());
    }
    return 0;
}
