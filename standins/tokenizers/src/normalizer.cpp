#include "normalizer.h"

#include <utf8proc.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "json_fields.h"

namespace tokenizers::detail {

namespace {

class Nfc : public Normalizer {
   public:
    void normalize(std::string& text) const override {
        // ASCII is already in NFC, and most text is.
        bool ascii = true;
        for (unsigned char c : text) {
            if (c >= 0x80) {
                ascii = false;
                break;
            }
        }
        if (ascii) {
            return;
        }
        utf8proc_uint8_t* out = nullptr;
        utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                          static_cast<utf8proc_ssize_t>(text.size()), &out,
                                          static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
        if (n < 0) {
            throw std::runtime_error(std::string("NFC normalization failed: ") + utf8proc_errmsg(n));
        }
        text.assign(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
        std::free(out);
    }
};

class Sequence : public Normalizer {
   public:
    explicit Sequence(std::vector<std::unique_ptr<Normalizer>> steps) : steps_(std::move(steps)) {}
    void normalize(std::string& text) const override {
        for (const auto& step : steps_) {
            step->normalize(text);
        }
    }

   private:
    std::vector<std::unique_ptr<Normalizer>> steps_;
};

}  // namespace

std::unique_ptr<Normalizer> make_normalizer(const nlohmann::json& spec) {
    if (spec.is_null()) {
        return nullptr;
    }
    const std::string type = component_type(spec, "normalizer");
    if (type == "NFC") {
        return std::make_unique<Nfc>();
    }
    if (type == "Sequence") {
        std::vector<std::unique_ptr<Normalizer>> steps;
        for (const auto& step : array_field(spec, "normalizers", "normalizer Sequence")) {
            if (auto n = make_normalizer(step)) {
                steps.push_back(std::move(n));
            }
        }
        return std::make_unique<Sequence>(std::move(steps));
    }
    throw std::runtime_error("unsupported normalizer type \"" + type + "\"");
}

}  // namespace tokenizers::detail
