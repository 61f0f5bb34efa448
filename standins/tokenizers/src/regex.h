// Regular expressions for pre-tokenization, on oniguruma.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct re_registers;
struct re_pattern_buffer;

namespace tokenizers::detail {

struct OnigRegexDeleter {
    void operator()(re_pattern_buffer* regex) const;
};
struct OnigRegionDeleter {
    void operator()(re_registers* region) const;
};
using OnigRegionPtr = std::unique_ptr<re_registers, OnigRegionDeleter>;

class Regex {
   public:
    // Throws std::runtime_error with oniguruma's message for a pattern it rejects.
    explicit Regex(const std::string& pattern);
    static Regex literal(const std::string& text);

    // Every non-overlapping match (byte offsets begin, end), left to right. An empty
    // match right after the previous match is skipped. Safe from several threads.
    void find_all(std::string_view text, std::vector<std::pair<size_t, size_t>>& out) const;

   private:
    std::unique_ptr<re_pattern_buffer, OnigRegexDeleter> regex_;
};

}  // namespace tokenizers::detail
