#include "model.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "bpe.h"
#include "json-fields.h"
#include "wordpiece.h"

namespace tokenizers::detail {

const std::string* Model::id_to_token(int32_t id) const {
    if (id < 0 || static_cast<size_t>(id) >= vocab_r_.size()) {
        return nullptr;
    }
    return vocab_r_[static_cast<size_t>(id)];
}

void Model::load_vocab(const nlohmann::json& spec, const std::string& what) {
    auto vocab = spec.find("vocab");
    if (vocab == spec.end() || !vocab->is_object()) {
        throw std::runtime_error(what + " needs a \"vocab\" object");
    }
    vocab_.reserve(vocab->size());
    int32_t max_id = -1;
    for (auto it = vocab->begin(); it != vocab->end(); ++it) {
        if (!it.value().is_number_integer() || it.value().get<int64_t>() < 0 ||
            it.value().get<int64_t>() > INT32_MAX) {
            throw std::runtime_error(what + " vocab entry \"" + it.key() + "\" has no valid id");
        }
        const int32_t id = it.value().get<int32_t>();
        vocab_.emplace(it.key(), id);
        max_id = std::max(max_id, id);
    }
    // Ids index a table; a document with far-flung ids is broken, not big.
    if (static_cast<size_t>(max_id) >= 4 * vocab_.size() + 65536) {
        throw std::runtime_error(what + " vocab ids run far beyond the vocabulary size");
    }
    vocab_r_.assign(static_cast<size_t>(max_id + 1), nullptr);
    for (const auto& [token, id] : vocab_) {
        const std::string*& slot = vocab_r_[static_cast<size_t>(id)];
        if (slot != nullptr) {
            // One id for two tokens would hide one of them and inflate the vocabulary size.
            const auto& [first, second] = std::minmax(*slot, token);
            throw std::runtime_error(what + " vocab entries \"" + first + "\" and \"" + second + "\" share id " +
                                     std::to_string(id));
        }
        slot = &token;
    }
}

int32_t Model::required_id(const std::string& token, const std::string& what) const {
    auto it = vocab_.find(token);
    if (it == vocab_.end()) {
        throw std::runtime_error(what + " \"" + token + "\" is not in the vocabulary");
    }
    return it->second;
}

std::unique_ptr<Model> make_model(const nlohmann::json& spec) {
    const std::string type = component_type(spec, "model");
    if (type == "BPE") {
        return std::make_unique<Bpe>(spec);
    }
    if (type == "WordPiece") {
        return std::make_unique<WordPiece>(spec);
    }
    throw std::runtime_error("unsupported model type \"" + type + "\"");
}

}  // namespace tokenizers::detail
