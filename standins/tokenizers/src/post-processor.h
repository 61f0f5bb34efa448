// Post-processors: the special tokens and type ids around one text or a text pair.
#pragma once

#include <memory>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tokenizers-cpp.h"

namespace tokenizers::detail {

class PostProcessor {
   public:
    virtual ~PostProcessor() = default;
    // How many ids process adds to one text, or to a pair.
    virtual size_t added_tokens(bool pair) const = 0;
    // Adds special tokens and sets type ids; parts holds one encoding per text, and a
    // processor that joins them leaves one.
    virtual void process(std::vector<Tokenizer::Encoding>& parts) const = 0;
};

// Null for a JSON null; throws std::runtime_error for a type or field it cannot serve.
// `depth`: how many Sequences hold this component; too deep a nesting is refused.
std::unique_ptr<PostProcessor> make_post_processor(const nlohmann::json& spec, int depth = 0);

}  // namespace tokenizers::detail
