#include "regex.h"

#include <oniguruma.h>

#include <mutex>
#include <stdexcept>

#include "utf8.h"

namespace tokenizers::detail {

void OnigRegexDeleter::operator()(re_pattern_buffer* regex) const { onig_free(regex); }
void OnigRegionDeleter::operator()(re_registers* region) const { onig_region_free(region, 1); }

namespace {

void initialize_oniguruma() {
    static std::once_flag once;
    std::call_once(once, [] {
        OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
        onig_initialize(encodings, 1);
    });
}

std::string escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::string_view("\\^$.|?*+()[]{}-/ #\t\n\r\f\v").find(c) != std::string_view::npos) {
            out.push_back('\\');
            switch (c) {
                case '\t': out.push_back('t'); continue;
                case '\n': out.push_back('n'); continue;
                case '\r': out.push_back('r'); continue;
                case '\f': out.push_back('f'); continue;
                case '\v': out.push_back('v'); continue;
                default: break;
            }
        }
        out.push_back(c);
    }
    return out;
}

}  // namespace

Regex::Regex(const std::string& pattern) {
    initialize_oniguruma();
    const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
    OnigRegex regex = nullptr;
    OnigErrorInfo info;
    int rc = onig_new(&regex, begin, begin + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                      ONIG_SYNTAX_RUBY, &info);
    if (rc != ONIG_NORMAL) {
        OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
        onig_error_code_to_str(message, rc, &info);
        throw std::runtime_error("invalid regex \"" + pattern + "\": " + reinterpret_cast<char*>(message));
    }
    regex_.reset(regex);
}

Regex Regex::literal(const std::string& text) { return Regex(escape(text)); }

void Regex::find_all(std::string_view text, std::vector<std::pair<size_t, size_t>>& out) const {
    out.clear();
    OnigRegionPtr region(onig_region_new());
    const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
    const auto* end = begin + text.size();
    size_t from = 0;
    bool have_last = false;
    size_t last_end = 0;
    while (from <= text.size()) {
        onig_region_clear(region.get());
        int rc = onig_search(regex_.get(), begin, end, begin + from, end, region.get(), ONIG_OPTION_NONE);
        if (rc == ONIG_MISMATCH) {
            break;
        }
        if (rc < 0) {
            OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
            onig_error_code_to_str(message, rc);
            throw std::runtime_error(std::string("regex search failed: ") + reinterpret_cast<char*>(message));
        }
        const size_t s = static_cast<size_t>(region->beg[0]);
        const size_t e = static_cast<size_t>(region->end[0]);
        if (s == e && have_last && last_end == e) {
            // No empty match right after the previous one: step one character on.
            if (from >= text.size()) {
                break;
            }
            size_t n = utf8_sequence_length(text, from);
            from += n ? n : 1;
            continue;
        }
        from = e;
        have_last = true;
        last_end = e;
        out.emplace_back(s, e);
        if (s == e && from >= text.size()) {
            break;
        }
    }
}

}  // namespace tokenizers::detail
