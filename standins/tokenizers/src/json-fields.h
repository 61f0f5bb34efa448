// Checked access to the fields of a tokenizer JSON document.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace tokenizers::detail {

// Sequence components are built by recursion, so a hostile document could nest them until
// the stack runs out; real documents nest two or three deep.
constexpr int kMaxSequenceNesting = 32;

// Throws unless a Sequence at `depth` (the outermost component is at 0) may hold another level.
inline void check_sequence_depth(int depth, const std::string& what) {
    if (depth >= kMaxSequenceNesting) {
        throw std::runtime_error(what + " Sequence nests deeper than " + std::to_string(kMaxSequenceNesting) +
                                 " levels");
    }
}

// The "type" of a component object; what names the component in errors.
inline std::string component_type(const nlohmann::json& spec, const std::string& what) {
    if (!spec.is_object() || !spec.contains("type") || !spec["type"].is_string()) {
        throw std::runtime_error(what + " has no \"type\"");
    }
    return spec["type"].get<std::string>();
}

inline const nlohmann::json& array_field(const nlohmann::json& spec, const char* key, const std::string& what) {
    auto it = spec.find(key);
    if (it == spec.end() || !it->is_array()) {
        throw std::runtime_error(what + " needs an array \"" + key + "\"");
    }
    return *it;
}

// A boolean field; absent or null gives the default.
inline bool bool_field(const nlohmann::json& spec, const char* key, bool fallback, const std::string& what) {
    auto it = spec.find(key);
    if (it == spec.end() || it->is_null()) {
        return fallback;
    }
    if (!it->is_boolean()) {
        throw std::runtime_error(what + ": \"" + key + "\" is not a boolean");
    }
    return it->get<bool>();
}

// A string field; absent or null gives the default.
inline std::string string_field(const nlohmann::json& spec, const char* key, const std::string& fallback,
                                const std::string& what) {
    auto it = spec.find(key);
    if (it == spec.end() || it->is_null()) {
        return fallback;
    }
    if (!it->is_string()) {
        throw std::runtime_error(what + ": \"" + key + "\" is not a string");
    }
    return it->get<std::string>();
}

// A non-negative integer field; absent or null gives the default.
inline size_t size_field(const nlohmann::json& spec, const char* key, size_t fallback, const std::string& what) {
    auto it = spec.find(key);
    if (it == spec.end() || it->is_null()) {
        return fallback;
    }
    if (!it->is_number_unsigned()) {
        throw std::runtime_error(what + ": \"" + key + "\" is not a non-negative integer");
    }
    return it->get<size_t>();
}

}  // namespace tokenizers::detail
