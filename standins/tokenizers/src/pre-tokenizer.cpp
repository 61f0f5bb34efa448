#include "pre-tokenizer.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "byte-level.h"
#include "json-fields.h"
#include "regex.h"
#include "utf8.h"

namespace tokenizers::detail {

namespace {

// The pattern byte-level documents use when the ByteLevel step cuts words itself.
const char* const kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

Behavior parse_behavior(const std::string& name) {
    if (name == "Removed") return Behavior::Removed;
    if (name == "Isolated") return Behavior::Isolated;
    if (name == "MergedWithPrevious") return Behavior::MergedWithPrevious;
    if (name == "MergedWithNext") return Behavior::MergedWithNext;
    if (name == "Contiguous") return Behavior::Contiguous;
    throw std::runtime_error("unsupported Split behavior \"" + name + "\"");
}

struct Span {
    size_t begin;
    size_t end;
    bool is_match;
};

// Cuts text at the regex matches, keeping or gluing the delimiters as told.
void split_text(std::string_view text, const Regex& regex, Behavior behavior, bool invert,
                std::vector<std::string>& out) {
    if (text.empty()) {
        return;
    }
    std::vector<std::pair<size_t, size_t>> found;
    regex.find_all(text, found);

    std::vector<Span> spans;
    spans.reserve(found.size() * 2 + 1);
    size_t prev = 0;
    for (auto [s, e] : found) {
        if (prev != s) {
            spans.push_back({prev, s, invert});
        }
        spans.push_back({s, e, !invert});
        prev = e;
    }
    if (prev != text.size()) {
        spans.push_back({prev, text.size(), invert});
    }

    std::vector<Span> kept;
    kept.reserve(spans.size());
    switch (behavior) {
        case Behavior::Removed:
            for (const Span& s : spans) {
                if (!s.is_match) kept.push_back(s);
            }
            break;
        case Behavior::Isolated:
            kept = spans;
            break;
        case Behavior::Contiguous: {
            bool previous_match = false;
            for (const Span& s : spans) {
                if (s.is_match == previous_match && !kept.empty()) {
                    kept.back().end = s.end;
                } else {
                    kept.push_back(s);
                }
                previous_match = s.is_match;
            }
            break;
        }
        case Behavior::MergedWithPrevious: {
            bool previous_match = false;
            for (const Span& s : spans) {
                if (s.is_match && !previous_match && !kept.empty()) {
                    kept.back().end = s.end;
                } else {
                    kept.push_back(s);
                }
                previous_match = s.is_match;
            }
            break;
        }
        case Behavior::MergedWithNext: {
            bool previous_match = false;
            for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
                if (it->is_match && !previous_match && !kept.empty()) {
                    kept.back().begin = it->begin;
                } else {
                    kept.push_back(*it);
                }
                previous_match = it->is_match;
            }
            std::reverse(kept.begin(), kept.end());
            break;
        }
    }
    for (const Span& s : kept) {
        if (s.end > s.begin) {
            out.emplace_back(text.substr(s.begin, s.end - s.begin));
        }
    }
}

class Split : public PreTokenizer {
   public:
    Split(Regex regex, Behavior behavior, bool invert)
        : regex_(std::move(regex)), behavior_(behavior), invert_(invert) {}

    void pre_tokenize(std::vector<std::string>& pieces) const override {
        std::vector<std::string> out;
        out.reserve(pieces.size() * 4);
        for (const auto& piece : pieces) {
            split_text(piece, regex_, behavior_, invert_, out);
        }
        pieces.swap(out);
    }

   private:
    Regex regex_;
    Behavior behavior_;
    bool invert_;
};

class ByteLevel : public PreTokenizer {
   public:
    ByteLevel(bool add_prefix_space, bool use_regex) : add_prefix_space_(add_prefix_space) {
        if (use_regex) {
            regex_ = std::make_unique<Regex>(kByteLevelPattern);
        }
    }

    void pre_tokenize(std::vector<std::string>& pieces) const override {
        const ByteAlphabet& alphabet = ByteAlphabet::get();
        std::vector<std::string> words;
        std::vector<std::string> out;
        out.reserve(pieces.size());
        for (auto& piece : pieces) {
            if (piece.empty()) {
                continue;
            }
            if (add_prefix_space_ && piece[0] != ' ') {
                piece.insert(piece.begin(), ' ');
            }
            words.clear();
            if (regex_) {
                split_text(piece, *regex_, Behavior::Isolated, false, words);
            } else {
                words.push_back(std::move(piece));
            }
            for (const auto& word : words) {
                std::string mapped;
                alphabet.encode(word, mapped);
                out.push_back(std::move(mapped));
            }
        }
        pieces.swap(out);
    }

   private:
    bool add_prefix_space_;
    std::unique_ptr<Regex> regex_;
};

// Words are the runs between whitespace, with each punctuation character a word of its own.
class WhitespacePunctuation : public PreTokenizer {
   public:
    void pre_tokenize(std::vector<std::string>& pieces) const override {
        std::vector<std::string> out;
        out.reserve(pieces.size() * 8);
        for (const auto& piece : pieces) {
            split_words(piece, out);
        }
        pieces.swap(out);
    }

   private:
    static void split_words(const std::string& text, std::vector<std::string>& out) {
        size_t word_start = 0;
        size_t i = 0;
        while (i < text.size()) {
            const size_t begin = i;
            const char32_t cp = next_code_point(text, i);
            const bool space = is_whitespace(cp);
            if (!space && !is_punctuation(cp)) {
                continue;
            }
            if (word_start < begin) {
                out.emplace_back(text, word_start, begin - word_start);
            }
            if (!space) {
                out.emplace_back(text, begin, i - begin);
            }
            word_start = i;
        }
        if (word_start < text.size()) {
            out.emplace_back(text, word_start, std::string::npos);
        }
    }
};

class Sequence : public PreTokenizer {
   public:
    explicit Sequence(std::vector<std::unique_ptr<PreTokenizer>> steps) : steps_(std::move(steps)) {}
    void pre_tokenize(std::vector<std::string>& pieces) const override {
        for (const auto& step : steps_) {
            step->pre_tokenize(pieces);
        }
    }

   private:
    std::vector<std::unique_ptr<PreTokenizer>> steps_;
};

std::unique_ptr<PreTokenizer> make_split(const nlohmann::json& spec) {
    auto pattern = spec.find("pattern");
    if (pattern == spec.end() || !pattern->is_object()) {
        throw std::runtime_error("Split pre_tokenizer needs a \"pattern\" object");
    }
    std::unique_ptr<Regex> regex;
    if (auto r = pattern->find("Regex"); r != pattern->end() && r->is_string()) {
        regex = std::make_unique<Regex>(r->get<std::string>());
    } else if (auto s = pattern->find("String"); s != pattern->end() && s->is_string()) {
        regex = std::make_unique<Regex>(Regex::literal(s->get<std::string>()));
    } else {
        throw std::runtime_error("Split pre_tokenizer pattern must hold \"Regex\" or \"String\"");
    }
    const Behavior behavior = parse_behavior(string_field(spec, "behavior", "", "Split pre_tokenizer"));
    const bool invert = bool_field(spec, "invert", false, "Split pre_tokenizer");
    return std::make_unique<Split>(std::move(*regex), behavior, invert);
}

}  // namespace

std::unique_ptr<PreTokenizer> make_pre_tokenizer(const nlohmann::json& spec, int depth) {
    if (spec.is_null()) {
        return nullptr;
    }
    const std::string type = component_type(spec, "pre_tokenizer");
    if (type == "Split") {
        return make_split(spec);
    }
    if (type == "ByteLevel") {
        return std::make_unique<ByteLevel>(bool_field(spec, "add_prefix_space", true, "ByteLevel pre_tokenizer"),
                                           bool_field(spec, "use_regex", true, "ByteLevel pre_tokenizer"));
    }
    if (type == "BertPreTokenizer") {
        return std::make_unique<WhitespacePunctuation>();
    }
    if (type == "Sequence") {
        check_sequence_depth(depth, "pre_tokenizer");
        std::vector<std::unique_ptr<PreTokenizer>> steps;
        for (const auto& step : array_field(spec, "pretokenizers", "pre_tokenizer Sequence")) {
            if (auto p = make_pre_tokenizer(step, depth + 1)) {
                steps.push_back(std::move(p));
            }
        }
        return std::make_unique<Sequence>(std::move(steps));
    }
    throw std::runtime_error("unsupported pre_tokenizer type \"" + type + "\"");
}

}  // namespace tokenizers::detail
