// Longest-match search over a set of byte strings (a byte trie).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tokenizers::detail {

class TokenMatcher {
   public:
    void add(const std::string& pattern, size_t index);
    bool empty() const { return nodes_.size() <= 1; }
    // The longest pattern starting at text[pos]: its index and length, or false.
    bool match_at(std::string_view text, size_t pos, size_t* index, size_t* length) const;

   private:
    struct Node {
        std::vector<std::pair<unsigned char, int32_t>> children;
        int64_t index = -1;
        int32_t table = -1;  // into tables_, for nodes with many children
    };
    // The node after byte c, or -1.
    int32_t child(size_t node, unsigned char c) const;

    std::vector<Node> nodes_{Node{}};
    std::vector<std::array<int32_t, 256>> tables_;
    std::array<bool, 256> first_byte_{};
};

}  // namespace tokenizers::detail
