#include "decoder.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "byte-level.h"
#include "json-fields.h"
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

// Joins word pieces: a piece with the continuation prefix glues to the one before,
// any other piece after the first gets a space; cleanup then takes the spaces out
// before punctuation and contractions.
class WordPiece : public Decoder {
   public:
    WordPiece(std::string prefix, bool cleanup) : prefix_(std::move(prefix)), cleanup_(cleanup) {}

    std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
        for (size_t i = 0; i < tokens.size(); ++i) {
            std::string& token = tokens[i];
            if (i > 0) {
                if (token.compare(0, prefix_.size(), prefix_) == 0) {
                    token.erase(0, prefix_.size());
                } else {
                    token.insert(token.begin(), ' ');
                }
            }
            if (cleanup_) {
                clean_up(token);
            }
        }
        return tokens;
    }

   private:
    static void replace_all(std::string& text, const std::string& from, const std::string& to) {
        for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
            text.replace(pos, from.size(), to);
        }
    }

    static void clean_up(std::string& token) {
        static const std::pair<const char*, const char*> kRules[] = {
            {" .", "."},     {" ?", "?"},     {" !", "!"},           {" ,", ","},     {" ' ", "'"},
            {" n't", "n't"}, {" 'm", "'m"},   {" do not", " don't"}, {" 's", "'s"},   {" 've", "'ve"},
            {" 're", "'re"},
        };
        if (token.find(' ') == std::string::npos) {
            return;
        }
        for (const auto& [from, to] : kRules) {
            replace_all(token, from, to);
        }
    }

    std::string prefix_;
    bool cleanup_;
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

std::unique_ptr<Decoder> make_decoder(const nlohmann::json& spec, int depth) {
    if (spec.is_null()) {
        return nullptr;
    }
    const std::string type = component_type(spec, "decoder");
    if (type == "ByteLevel") {
        return std::make_unique<ByteLevel>();
    }
    if (type == "WordPiece") {
        return std::make_unique<WordPiece>(string_field(spec, "prefix", "##", "WordPiece decoder"),
                                           bool_field(spec, "cleanup", true, "WordPiece decoder"));
    }
    if (type == "Sequence") {
        check_sequence_depth(depth, "decoder");
        std::vector<std::unique_ptr<Decoder>> steps;
        for (const auto& step : array_field(spec, "decoders", "decoder Sequence")) {
            if (auto d = make_decoder(step, depth + 1)) {
                steps.push_back(std::move(d));
            }
        }
        return std::make_unique<Sequence>(std::move(steps));
    }
    throw std::runtime_error("unsupported decoder type \"" + type + "\"");
}

}  // namespace tokenizers::detail
