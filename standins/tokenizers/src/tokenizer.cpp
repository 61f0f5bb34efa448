// The tokenizer over a tokenizer JSON document: added tokens, normalizer,
// pre-tokenizer, model, post-processor and decoder, each built from its part of the
// document.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "added-vocabulary.h"
#include "decoder.h"
#include "json-fields.h"
#include "model.h"
#include "normalizer.h"
#include "post-processor.h"
#include "pre-tokenizer.h"
#include "tokenizers-cpp.h"
#include "truncation.h"
#include "utf8.h"

namespace tokenizers {

namespace {

using detail::AddedToken;

std::vector<AddedToken> parse_added_tokens(const nlohmann::json& doc) {
    std::vector<AddedToken> tokens;
    auto it = doc.find("added_tokens");
    if (it == doc.end() || it->is_null()) {
        return tokens;
    }
    if (!it->is_array()) {
        throw std::runtime_error("\"added_tokens\" is not an array");
    }
    for (const auto& entry : *it) {
        const std::string what = "added token";
        if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_number_integer() ||
            entry["id"].get<int64_t>() < 0 || entry["id"].get<int64_t>() > INT32_MAX) {
            throw std::runtime_error("added token without a valid \"id\"");
        }
        AddedToken t;
        t.id = entry["id"].get<int32_t>();
        t.content = detail::string_field(entry, "content", "", what);
        if (t.content.empty()) {
            throw std::runtime_error("added token " + std::to_string(t.id) + " has no \"content\"");
        }
        t.special = detail::bool_field(entry, "special", false, what);
        t.single_word = detail::bool_field(entry, "single_word", false, what);
        t.lstrip = detail::bool_field(entry, "lstrip", false, what);
        t.rstrip = detail::bool_field(entry, "rstrip", false, what);
        t.normalized = detail::bool_field(entry, "normalized", !t.special, what);
        tokens.push_back(std::move(t));
    }
    return tokens;
}

class JsonTokenizer : public Tokenizer {
   public:
    explicit JsonTokenizer(const nlohmann::json& doc) {
        if (!doc.is_object()) {
            throw std::runtime_error("the document is not a JSON object");
        }
        for (const char* key : {"truncation", "padding"}) {
            if (auto it = doc.find(key); it != doc.end() && !it->is_null()) {
                throw std::runtime_error(std::string("unsupported setting \"") + key + "\"");
            }
        }
        const auto part = [&](const char* key) -> const nlohmann::json& {
            static const nlohmann::json null_value;
            auto it = doc.find(key);
            return it == doc.end() ? null_value : *it;
        };
        normalizer_ = detail::make_normalizer(part("normalizer"));
        pre_tokenizer_ = detail::make_pre_tokenizer(part("pre_tokenizer"));
        post_processor_ = detail::make_post_processor(part("post_processor"));
        decoder_ = detail::make_decoder(part("decoder"));
        model_ = detail::make_model(part("model"));
        added_ = std::make_unique<detail::AddedVocabulary>(parse_added_tokens(doc), normalizer_.get());

        check_added_ids();
        std::unordered_set<std::string> extra;
        for (const auto& t : added_->tokens()) {
            if (!model_->vocab().count(t.content)) {
                extra.insert(t.content);
            }
        }
        vocab_size_ = model_->vocab().size() + extra.size();
    }

    std::vector<int32_t> Encode(const std::string& text) override {
        check_utf8(text, "Encode");
        return encode_ids(text, SIZE_MAX);
    }

    Encoding EncodeWithSpecialTokens(const std::string& first, const std::string* second,
                                     size_t max_length) override {
        check_utf8(first, "EncodeWithSpecialTokens");
        if (second) {
            check_utf8(*second, "EncodeWithSpecialTokens");
        }
        const size_t added = post_processor_ ? post_processor_->added_tokens(second != nullptr) : 0;
        if (max_length > 0 && max_length < added) {
            throw std::invalid_argument("EncodeWithSpecialTokens: max_length " + std::to_string(max_length) +
                                        " leaves no room for the " + std::to_string(added) + " special tokens");
        }
        const size_t limit = max_length > 0 ? max_length : SIZE_MAX;
        std::vector<int32_t> first_ids = encode_ids(first, limit);
        std::vector<int32_t> second_ids = second ? encode_ids(*second, limit) : std::vector<int32_t>();
        if (max_length > 0) {
            detail::truncate_longest_first(first_ids, second ? &second_ids : nullptr, max_length - added);
        }
        // Each text's type id is its position until a post-processor says otherwise.
        std::vector<Encoding> parts;
        parts.push_back(Encoding{first_ids, std::vector<int32_t>(first_ids.size(), 0)});
        if (second) {
            parts.push_back(Encoding{second_ids, std::vector<int32_t>(second_ids.size(), 1)});
        }
        if (post_processor_) {
            post_processor_->process(parts);
        }
        Encoding joined;
        for (const Encoding& part : parts) {
            joined.ids.insert(joined.ids.end(), part.ids.begin(), part.ids.end());
            joined.type_ids.insert(joined.type_ids.end(), part.type_ids.begin(), part.type_ids.end());
        }
        return joined;
    }

    std::vector<std::vector<int32_t>> EncodeBatch(const std::vector<std::string>& texts) override {
        std::vector<std::vector<int32_t>> out(texts.size());
        // A thread pays off only with some tens of kilobytes to encode.
        size_t bytes = 0;
        for (const auto& t : texts) {
            bytes += t.size();
        }
        const size_t threads = std::min<size_t>(
            {texts.size(), std::max(1u, std::thread::hardware_concurrency()), 8, 1 + bytes / 32768});
        if (threads <= 1) {
            for (size_t i = 0; i < texts.size(); ++i) {
                out[i] = Encode(texts[i]);
            }
            return out;
        }
        std::vector<std::exception_ptr> errors(threads);
        std::vector<std::thread> workers;
        for (size_t w = 0; w < threads; ++w) {
            workers.emplace_back([&, w] {
                try {
                    for (size_t i = w; i < texts.size(); i += threads) {
                        out[i] = Encode(texts[i]);
                    }
                } catch (...) {
                    errors[w] = std::current_exception();
                }
            });
        }
        for (auto& t : workers) {
            t.join();
        }
        for (auto& e : errors) {
            if (e) {
                std::rethrow_exception(e);
            }
        }
        return out;
    }

    std::string Decode(const std::vector<int32_t>& ids) override {
        std::vector<std::string> tokens;
        tokens.reserve(ids.size());
        for (int32_t id : ids) {
            tokens.push_back(token_of(id));
        }
        if (!decoder_) {
            std::string joined;
            for (size_t i = 0; i < tokens.size(); ++i) {
                joined += (i ? " " : "") + tokens[i];
            }
            return joined;
        }
        std::string text;
        for (auto& piece : decoder_->decode_chain(std::move(tokens))) {
            text += piece;
        }
        return text;
    }

    size_t GetVocabSize() override { return vocab_size_; }

    std::string IdToToken(int32_t id) override {
        if (const AddedToken* t = added_->find_id(id)) {
            return t->content;
        }
        const std::string* token = model_->id_to_token(id);
        return token ? *token : std::string();
    }

    int32_t TokenToId(const std::string& token) override {
        if (const AddedToken* t = added_->find_content(token)) {
            return t->id;
        }
        auto it = model_->vocab().find(token);
        return it == model_->vocab().end() ? -1 : it->second;
    }

   private:
    // An added token may restate a vocabulary entry, but one id never names two texts.
    void check_added_ids() const {
        std::unordered_map<int32_t, const std::string*> seen;
        for (const auto& t : added_->tokens()) {
            const std::string* other = seen.emplace(t.id, &t.content).first->second;
            if (*other == t.content) {
                other = model_->id_to_token(t.id);
            }
            if (other != nullptr && *other != t.content) {
                throw std::runtime_error("added token \"" + t.content + "\" and token \"" + *other + "\" share id " +
                                         std::to_string(t.id));
            }
        }
    }

    static void check_utf8(const std::string& text, const char* caller) {
        if (!detail::is_valid_utf8(text)) {
            throw std::invalid_argument(std::string(caller) + ": the text is not valid UTF-8");
        }
    }

    // The ids of valid UTF-8 text. Once they reach limit, the words still to come are
    // left out (an added token never ends the text): the reference stops there before
    // truncating, which decides the lengths that pair truncation compares.
    std::vector<int32_t> encode_ids(const std::string& text, size_t limit) const {
        std::vector<int32_t> ids;
        std::vector<detail::Piece> pieces;
        added_->split(text, pieces);
        std::vector<std::string> words;
        for (auto& piece : pieces) {
            if (piece.id >= 0) {
                ids.push_back(piece.id);
                continue;
            }
            words.clear();
            words.push_back(std::move(piece.text));
            if (pre_tokenizer_) {
                pre_tokenizer_->pre_tokenize(words);
            }
            for (const auto& word : words) {
                model_->tokenize(word, ids);
                if (ids.size() >= limit) {
                    return ids;
                }
            }
        }
        return ids;
    }

    const std::string& token_of(int32_t id) const {
        if (const AddedToken* t = added_->find_id(id)) {
            return t->content;
        }
        if (const std::string* token = model_->id_to_token(id)) {
            return *token;
        }
        throw std::out_of_range("Decode: unknown token id " + std::to_string(id));
    }

    std::unique_ptr<detail::Normalizer> normalizer_;
    std::unique_ptr<detail::PreTokenizer> pre_tokenizer_;
    std::unique_ptr<detail::Model> model_;
    std::unique_ptr<detail::AddedVocabulary> added_;
    std::unique_ptr<detail::PostProcessor> post_processor_;
    std::unique_ptr<detail::Decoder> decoder_;
    size_t vocab_size_ = 0;
};

}  // namespace

std::unique_ptr<Tokenizer> Tokenizer::FromBlobJSON(const std::string& json) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(json);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(std::string("tokenizer JSON does not parse: ") + e.what());
    }
    try {
        return std::make_unique<JsonTokenizer>(doc);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(std::string("tokenizer JSON: ") + e.what());
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("tokenizer JSON: ") + e.what());
    }
}

std::unique_ptr<Tokenizer> Tokenizer::FromFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open tokenizer file " + path);
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return FromBlobJSON(buffer.str());
}

}  // namespace tokenizers
