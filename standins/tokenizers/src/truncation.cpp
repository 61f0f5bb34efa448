#include "truncation.h"

#include <algorithm>

namespace tokenizers::detail {

void truncate_longest_first(std::vector<int32_t>& first, std::vector<int32_t>* second, size_t max_length) {
    if (!second) {
        first.resize(std::min(first.size(), max_length));
        return;
    }
    if (first.size() + second->size() <= max_length) {
        return;
    }
    const bool first_is_shorter = first.size() <= second->size();
    size_t shorter = std::min(first.size(), second->size());
    size_t longer = std::max(first.size(), second->size());
    // The longer side gives up tokens until it reaches the shorter one; if both are
    // still too long, they share the budget, the longer side keeping the odd token.
    longer = shorter > max_length ? shorter : std::max(shorter, max_length - shorter);
    if (shorter + longer > max_length) {
        shorter = max_length / 2;
        longer = max_length - shorter;
    }
    first.resize(first_is_shorter ? shorter : longer);
    second->resize(first_is_shorter ? longer : shorter);
}

}  // namespace tokenizers::detail
