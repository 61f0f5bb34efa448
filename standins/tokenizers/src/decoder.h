// Decoders: turn the tokens' vocabulary strings back into text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tokenizers::detail {

class Decoder {
   public:
    virtual ~Decoder() = default;
    // One step of the chain: token strings in, strings out.
    virtual std::vector<std::string> decode_chain(std::vector<std::string> tokens) const = 0;
};

// Null for a JSON null; throws std::runtime_error for a type it cannot serve.
// `depth`: how many Sequences hold this component; too deep a nesting is refused.
std::unique_ptr<Decoder> make_decoder(const nlohmann::json& spec, int depth = 0);

}  // namespace tokenizers::detail
