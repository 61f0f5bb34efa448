// Normalizers: text rewrites applied before pre-tokenization.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tokenizers::detail {

class Normalizer {
   public:
    virtual ~Normalizer() = default;
    virtual void normalize(std::string& text) const = 0;
};

// Null for a JSON null; throws std::runtime_error for a type it cannot serve.
// `depth`: how many Sequences hold this component; too deep a nesting is refused.
std::unique_ptr<Normalizer> make_normalizer(const nlohmann::json& spec, int depth = 0);

}  // namespace tokenizers::detail
