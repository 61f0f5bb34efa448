// Pre-tokenizers: cut normalized text into the words the model encodes one by one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tokenizers::detail {

class PreTokenizer {
   public:
    virtual ~PreTokenizer() = default;
    // Replaces every piece with the pieces it is cut into; empty pieces are dropped.
    virtual void pre_tokenize(std::vector<std::string>& pieces) const = 0;
};

// Null for a JSON null; throws std::runtime_error for a type it cannot serve.
// `depth`: how many Sequences hold this component; too deep a nesting is refused.
std::unique_ptr<PreTokenizer> make_pre_tokenizer(const nlohmann::json& spec, int depth = 0);

}  // namespace tokenizers::detail
