#include "normalizer.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "json-fields.h"
#include "utf8.h"

namespace tokenizers::detail {

namespace {

bool is_ascii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Rewrites text with utf8proc under the given options (a normalization form).
void utf8proc_rewrite(std::string& text, int options, const char* form) {
    utf8proc_uint8_t* out = nullptr;
    utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                      static_cast<utf8proc_ssize_t>(text.size()), &out,
                                      static_cast<utf8proc_option_t>(options));
    if (n < 0) {
        throw std::runtime_error(std::string(form) + " normalization failed: " + utf8proc_errmsg(n));
    }
    text.assign(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
    std::free(out);
}

class Nfc : public Normalizer {
   public:
    void normalize(std::string& text) const override {
        // ASCII is already in NFC, and most text is.
        if (!is_ascii(text)) {
            utf8proc_rewrite(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE, "NFC");
        }
    }
};

// The word-piece documents' normalizer: drops control characters, turns whitespace
// into spaces, isolates CJK ideographs, strips accents and lowercases, each on request.
class WordPieceNormalizer : public Normalizer {
   public:
    struct Options {
        bool clean_text;
        bool cjk_spacing;
        bool strip_accents;
        bool lowercase;
    };
    explicit WordPieceNormalizer(Options options) : options_(options) {}

    void normalize(std::string& text) const override {
        if (options_.clean_text || options_.cjk_spacing) {
            clean_and_space(text);
        }
        if (is_ascii(text)) {
            if (options_.lowercase) {
                std::transform(text.begin(), text.end(), text.begin(),
                               [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
            }
            return;
        }
        if (options_.strip_accents) {
            utf8proc_rewrite(text, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE, "NFD");
            rewrite_code_points(text, [](char32_t cp, std::string& out) {
                if (!is_nonspacing_mark(cp)) {
                    append_utf8(out, cp);
                }
            });
        }
        if (options_.lowercase) {
            rewrite_code_points(text, [](char32_t cp, std::string& out) {
                // The one character whose lowercase is two: I with dot above.
                if (cp == 0x130) {
                    out += "i\xCC\x87";
                } else {
                    append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
                }
            });
        }
    }

   private:
    template <typename Rewrite>
    static void rewrite_code_points(std::string& text, Rewrite rewrite) {
        std::string out;
        out.reserve(text.size() + text.size() / 8);
        size_t i = 0;
        while (i < text.size()) {
            rewrite(next_code_point(text, i), out);
        }
        text.swap(out);
    }

    void clean_and_space(std::string& text) const {
        rewrite_code_points(text, [this](char32_t cp, std::string& out) {
            if (options_.clean_text) {
                if (cp == 0 || cp == 0xFFFD || is_control(cp)) {
                    return;
                }
                if (is_whitespace(cp)) {
                    cp = ' ';
                }
            }
            if (options_.cjk_spacing && is_cjk_ideograph(cp)) {
                out += ' ';
                append_utf8(out, cp);
                out += ' ';
                return;
            }
            append_utf8(out, cp);
        });
    }

    Options options_;
};

std::unique_ptr<Normalizer> make_word_piece_normalizer(const nlohmann::json& spec) {
    const std::string what = "BertNormalizer normalizer";
    WordPieceNormalizer::Options options{};
    options.clean_text = bool_field(spec, "clean_text", true, what);
    options.cjk_spacing = bool_field(spec, "handle_chinese_chars", true, what);
    options.lowercase = bool_field(spec, "lowercase", true, what);
    // Unset, accents go with lowercasing.
    options.strip_accents = bool_field(spec, "strip_accents", options.lowercase, what);
    return std::make_unique<WordPieceNormalizer>(options);
}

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

std::unique_ptr<Normalizer> make_normalizer(const nlohmann::json& spec, int depth) {
    if (spec.is_null()) {
        return nullptr;
    }
    const std::string type = component_type(spec, "normalizer");
    if (type == "NFC") {
        return std::make_unique<Nfc>();
    }
    if (type == "BertNormalizer") {
        return make_word_piece_normalizer(spec);
    }
    if (type == "Sequence") {
        check_sequence_depth(depth, "normalizer");
        std::vector<std::unique_ptr<Normalizer>> steps;
        for (const auto& step : array_field(spec, "normalizers", "normalizer Sequence")) {
            if (auto n = make_normalizer(step, depth + 1)) {
                steps.push_back(std::move(n));
            }
        }
        return std::make_unique<Sequence>(std::move(steps));
    }
    throw std::runtime_error("unsupported normalizer type \"" + type + "\"");
}

}  // namespace tokenizers::detail
