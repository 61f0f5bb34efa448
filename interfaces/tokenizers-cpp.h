// Tokenizer over tokenizer JSON documents: the interface the decoder, the sampler
// and the streamer share. Implementations live behind the factories.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#define TOKENIZERS_API __attribute__((visibility("default")))

namespace tokenizers {

class TOKENIZERS_API Tokenizer {
   public:
    virtual ~Tokenizer() {}

    // Ids of the text, without any special tokens added around it. Special-token
    // strings inside the text are still recognised. Throws std::invalid_argument
    // for text that is not valid UTF-8.
    virtual std::vector<int32_t> Encode(const std::string& text) = 0;

    // Encode of every text, in order.
    virtual std::vector<std::vector<int32_t>> EncodeBatch(const std::vector<std::string>& texts) = 0;

    // Text of the ids; bytes that do not form valid UTF-8 become U+FFFD.
    // Throws std::out_of_range for an id the vocabulary does not hold.
    virtual std::string Decode(const std::vector<int32_t>& ids) = 0;

    // Number of distinct tokens, added tokens included.
    virtual size_t GetVocabSize() = 0;

    // The token's vocabulary string, or "" for an unknown id.
    virtual std::string IdToToken(int32_t id) = 0;

    // The token's id, or -1 for a string that is not a token.
    virtual int32_t TokenToId(const std::string& token) = 0;

    // Past the seven operations the decoder uses: a text or a text pair as a model with
    // special tokens reads it, through the document's post-processor (special tokens and
    // type ids; without a post-processor, none), truncated longest-first so that the whole
    // sequence, special tokens included, holds at most max_length ids (0: no limit).
    // Throws std::invalid_argument for text that is not valid UTF-8 and for a max_length
    // too small for the special tokens; std::logic_error where not implemented.
    struct Encoding {
        std::vector<int32_t> ids;
        std::vector<int32_t> type_ids;
    };
    virtual Encoding EncodeWithSpecialTokens(const std::string& /*first*/, const std::string* /*second*/,
                                             size_t /*max_length*/) {
        throw std::logic_error("this tokenizer does not encode with special tokens");
    }

    // Both factories throw std::runtime_error naming what the document holds that
    // cannot be served (unknown component type, bad field, broken JSON).
    static std::unique_ptr<Tokenizer> FromBlobJSON(const std::string& json);
    static std::unique_ptr<Tokenizer> FromFile(const std::string& path);
};

}  // namespace tokenizers
