#include "post-processor.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "json-fields.h"

namespace tokenizers::detail {

namespace {

using Encoding = Tokenizer::Encoding;

// One element of a template: a text (0 for the first, 1 for the second) or special ids.
struct Slot {
    int text = -1;
    std::vector<int32_t> special_ids;
    int32_t type_id = 0;
};

using Template = std::vector<Slot>;

class Templated : public PostProcessor {
   public:
    Templated(Template single, Template pair) : single_(std::move(single)), pair_(std::move(pair)) {}

    size_t added_tokens(bool pair) const override {
        size_t n = 0;
        for (const Slot& slot : pair ? pair_ : single_) {
            n += slot.special_ids.size();
        }
        return n;
    }

    void process(std::vector<Encoding>& parts) const override {
        Encoding joined;
        for (const Slot& slot : parts.size() > 1 ? pair_ : single_) {
            const std::vector<int32_t>& ids =
                slot.text < 0 ? slot.special_ids : parts[static_cast<size_t>(slot.text)].ids;
            joined.ids.insert(joined.ids.end(), ids.begin(), ids.end());
            joined.type_ids.insert(joined.type_ids.end(), ids.size(), slot.type_id);
        }
        parts.assign(1, std::move(joined));
    }

   private:
    Template single_;
    Template pair_;
};

// Byte-level processing only trims offsets, which encodings here do not carry.
class Unchanged : public PostProcessor {
   public:
    size_t added_tokens(bool) const override { return 0; }
    void process(std::vector<Encoding>&) const override {}
};

class Sequence : public PostProcessor {
   public:
    explicit Sequence(std::vector<std::unique_ptr<PostProcessor>> steps) : steps_(std::move(steps)) {}

    size_t added_tokens(bool pair) const override {
        size_t n = 0;
        for (const auto& step : steps_) {
            n += step->added_tokens(pair);
        }
        return n;
    }

    void process(std::vector<Encoding>& parts) const override {
        for (const auto& step : steps_) {
            step->process(parts);
        }
    }

   private:
    std::vector<std::unique_ptr<PostProcessor>> steps_;
};

int32_t type_id_field(const nlohmann::json& spec, const std::string& what) {
    const size_t type_id = size_field(spec, "type_id", 0, what);
    if (type_id > INT32_MAX) {
        throw std::runtime_error(what + ": \"type_id\" is out of range");
    }
    return static_cast<int32_t>(type_id);
}

using SpecialTokens = std::unordered_map<std::string, std::vector<int32_t>>;

SpecialTokens parse_special_tokens(const nlohmann::json& spec) {
    const std::string what = "TemplateProcessing special token";
    SpecialTokens specials;
    auto it = spec.find("special_tokens");
    if (it == spec.end() || it->is_null()) {
        return specials;
    }
    if (!it->is_object()) {
        throw std::runtime_error("TemplateProcessing \"special_tokens\" is not an object");
    }
    for (auto entry = it->begin(); entry != it->end(); ++entry) {
        std::vector<int32_t>& ids = specials[entry.key()];
        for (const auto& id : array_field(entry.value(), "ids", what + " \"" + entry.key() + "\"")) {
            if (!id.is_number_unsigned() || id.get<uint64_t>() > INT32_MAX) {
                throw std::runtime_error(what + " \"" + entry.key() + "\" has an id that is not a valid id");
            }
            ids.push_back(id.get<int32_t>());
        }
    }
    return specials;
}

// A template of the document: [{"Sequence": {"id": "A"|"B", "type_id": n}} |
// {"SpecialToken": {"id": name, "type_id": n}}, ...].
Template parse_template(const nlohmann::json& spec, const char* key, const SpecialTokens& specials, int texts) {
    const std::string what = std::string("TemplateProcessing \"") + key + "\"";
    Template slots;
    for (const auto& element : array_field(spec, key, "TemplateProcessing")) {
        Slot slot;
        if (auto seq = element.find("Sequence"); element.is_object() && seq != element.end()) {
            const std::string id = string_field(*seq, "id", "", what);
            slot.text = id == "A" ? 0 : id == "B" ? 1 : -1;
            if (slot.text < 0 || slot.text >= texts) {
                throw std::runtime_error(what + " names sequence \"" + id + "\"");
            }
            slot.type_id = type_id_field(*seq, what);
        } else if (auto special = element.find("SpecialToken"); element.is_object() && special != element.end()) {
            const std::string id = string_field(*special, "id", "", what);
            auto found = specials.find(id);
            if (found == specials.end()) {
                throw std::runtime_error(what + " uses special token \"" + id + "\", which \"special_tokens\" lacks");
            }
            slot.special_ids = found->second;
            slot.type_id = type_id_field(*special, what);
        } else {
            throw std::runtime_error(what + " holds an element that is neither Sequence nor SpecialToken");
        }
        slots.push_back(std::move(slot));
    }
    return slots;
}

// ["token", id], as the classic processor names its two markers.
std::vector<int32_t> marker_field(const nlohmann::json& spec, const char* key) {
    auto it = spec.find(key);
    if (it == spec.end() || !it->is_array() || it->size() != 2 || !(*it)[0].is_string() ||
        !(*it)[1].is_number_unsigned() || (*it)[1].get<uint64_t>() > INT32_MAX) {
        throw std::runtime_error(std::string("BertProcessing post_processor: \"") + key +
                                 "\" is not a [token, id] pair");
    }
    return {(*it)[1].get<int32_t>()};
}

// cls A sep, and cls A sep B sep with the second text's part of type 1.
std::unique_ptr<PostProcessor> make_classic(const nlohmann::json& spec) {
    const std::vector<int32_t> cls = marker_field(spec, "cls");
    const std::vector<int32_t> sep = marker_field(spec, "sep");
    Template single = {{-1, cls, 0}, {0, {}, 0}, {-1, sep, 0}};
    Template pair = single;
    pair.push_back({1, {}, 1});
    pair.push_back({-1, sep, 1});
    return std::make_unique<Templated>(std::move(single), std::move(pair));
}

std::unique_ptr<PostProcessor> make_templated(const nlohmann::json& spec) {
    const SpecialTokens specials = parse_special_tokens(spec);
    return std::make_unique<Templated>(parse_template(spec, "single", specials, 1),
                                       parse_template(spec, "pair", specials, 2));
}

}  // namespace

std::unique_ptr<PostProcessor> make_post_processor(const nlohmann::json& spec, int depth) {
    if (spec.is_null()) {
        return nullptr;
    }
    const std::string type = component_type(spec, "post_processor");
    if (type == "TemplateProcessing") {
        return make_templated(spec);
    }
    if (type == "BertProcessing") {
        return make_classic(spec);
    }
    if (type == "ByteLevel") {
        return std::make_unique<Unchanged>();
    }
    if (type == "Sequence") {
        check_sequence_depth(depth, "post_processor");
        std::vector<std::unique_ptr<PostProcessor>> steps;
        for (const auto& step : array_field(spec, "processors", "post_processor Sequence")) {
            if (auto p = make_post_processor(step, depth + 1)) {
                steps.push_back(std::move(p));
            }
        }
        return std::make_unique<Sequence>(std::move(steps));
    }
    throw std::runtime_error("unsupported post_processor type \"" + type + "\"");
}

}  // namespace tokenizers::detail
