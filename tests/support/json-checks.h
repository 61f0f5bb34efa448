// Syntax checks of generated JSON text, judged by nlohmann-json's event parser (syntax
// alone: no value conversions, so long exponents are not refused for their range).
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace kavri_test {

namespace detail {

// Records where parsing stopped; every event is accepted.
struct JsonStop : nlohmann::json_sax<nlohmann::json> {
    size_t position = 0;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception&) override {
        position = pos;
        return false;
    }
};

}  // namespace detail

// JSON text whose value is an object.
inline bool is_json_object(const std::string& text) {
    detail::JsonStop sax;
    const size_t first = text.find_first_not_of(" \t\n\r");
    return nlohmann::json::sax_parse(text, &sax) && first != std::string::npos && text[first] == '{';
}

// The text can be continued into JSON: the parser fails only for running out of input.
inline bool is_json_prefix(const std::string& text) {
    detail::JsonStop sax;
    return nlohmann::json::sax_parse(text, &sax) || sax.position == text.size() + 1;
}

}  // namespace kavri_test
