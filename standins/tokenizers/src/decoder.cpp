#include "decoder.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "byte_level.h"
#include "json_fields.h"
#include "utf8.h"

namespace tokenizers::detail {

namespace {

class ByteLevel : public Decoder {
   public:
    std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
        const ByteAlphabet& alphabet = ByteAlphabet::get();
        std::string bytes;
        for (const auto& token : tokens) {
            // A token outside the alphabet (an added token such as a chat marker
            // with spaces) stands for its own bytes.
            if (!alphabet.decode(token, bytes)) {
                bytes += token;
            }
        }
        return {utf8_lossy(bytes)};
    }
};

class Sequence : public Decoder {
   public:
    explicit Sequence(std::vector<std::unique_ptr<Decoder>> steps) : steps_(std::move(steps)) {}
    std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
        for (const auto& step : steps_) {
            tokens = step->decode_chain(std::move(tokens));
        }
        return tokens;
    }

   private:
    std::vector<std::unique_ptr<Decoder>> steps_;
};

}  // namespace

std::unique_ptr<Decoder> make_decoder(const nlohmann::json& spec) {
    if (spec.is_null()) {
        return nullptr;
    }
    const std::string type = component_type(spec, "decoder");
    if (type == "ByteLevel") {
        return std::make_unique<ByteLevel>();
    }
    if (type == "Sequence") {
        std::vector<std::unique_ptr<Decoder>> steps;
        for (const auto& step : array_field(spec, "decoders", "decoder Sequence")) {
            if (auto d = make_decoder(step)) {
                steps.push_back(std::move(d));
            }
        }
        return std::make_unique<Sequence>(std::move(steps));
    }
    throw std::runtime_error("unsupported decoder type \"" + type + "\"");
}

}  // namespace tokenizers::detail
