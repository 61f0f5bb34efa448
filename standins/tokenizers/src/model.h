// Models: the vocabulary, and how one pre-tokenized word becomes ids.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tokenizers::detail {

class Model {
   public:
    virtual ~Model() = default;

    // Appends the ids of one word.
    virtual void tokenize(const std::string& word, std::vector<int32_t>& out) const = 0;

    const std::unordered_map<std::string, int32_t>& vocab() const { return vocab_; }
    // The token of an id, or null.
    const std::string* id_to_token(int32_t id) const;

   protected:
    // Reads the {"token": id} object of spec["vocab"]; what names the model in errors.
    void load_vocab(const nlohmann::json& spec, const std::string& what);
    // The id of a token the document names; throws, naming what, when it is missing.
    int32_t required_id(const std::string& token, const std::string& what) const;

    std::unordered_map<std::string, int32_t> vocab_;

   private:
    std::vector<const std::string*> vocab_r_;
};

// Throws std::runtime_error for a type or setting it cannot serve.
std::unique_ptr<Model> make_model(const nlohmann::json& spec);

}  // namespace tokenizers::detail
