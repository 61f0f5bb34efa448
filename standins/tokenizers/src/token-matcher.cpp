#include "token-matcher.h"

namespace tokenizers::detail {

namespace {

// Past this many children a node looks them up in a table instead of a list.
constexpr size_t kListedChildren = 8;

}  // namespace

int32_t TokenMatcher::child(size_t node, unsigned char c) const {
    const Node& n = nodes_[node];
    if (n.table >= 0) {
        return tables_[static_cast<size_t>(n.table)][c];
    }
    for (const auto& [byte, next] : n.children) {
        if (byte == c) {
            return next;
        }
    }
    return -1;
}

void TokenMatcher::add(const std::string& pattern, size_t index) {
    if (pattern.empty()) {
        return;
    }
    size_t node = 0;
    for (unsigned char c : pattern) {
        int32_t next = child(node, c);
        if (next < 0) {
            next = static_cast<int32_t>(nodes_.size());
            nodes_.emplace_back();
            Node& n = nodes_[node];
            n.children.emplace_back(c, next);
            if (n.table < 0 && n.children.size() > kListedChildren) {
                n.table = static_cast<int32_t>(tables_.size());
                tables_.emplace_back();
                tables_.back().fill(-1);
                for (const auto& [byte, target] : n.children) {
                    tables_.back()[byte] = target;
                }
            } else if (n.table >= 0) {
                tables_[static_cast<size_t>(n.table)][c] = next;
            }
        }
        node = static_cast<size_t>(next);
    }
    // The first token with a given text wins.
    if (nodes_[node].index < 0) {
        nodes_[node].index = static_cast<int64_t>(index);
    }
    first_byte_[static_cast<unsigned char>(pattern[0])] = true;
}

bool TokenMatcher::match_at(std::string_view text, size_t pos, size_t* index, size_t* length) const {
    if (!first_byte_[static_cast<unsigned char>(text[pos])]) {
        return false;
    }
    size_t node = 0;
    bool found = false;
    for (size_t i = pos; i < text.size(); ++i) {
        const int32_t next = child(node, static_cast<unsigned char>(text[i]));
        if (next < 0) {
            break;
        }
        node = static_cast<size_t>(next);
        if (nodes_[node].index >= 0) {
            *index = static_cast<size_t>(nodes_[node].index);
            *length = i + 1 - pos;
            found = true;
        }
    }
    return found;
}

}  // namespace tokenizers::detail
