// Truncation of one text's ids, or a pair's, to a length budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tokenizers::detail {

// Cuts ids from the end so that first and second (null for a single text) together
// hold at most max_length ids, taking from the longer side first.
void truncate_longest_first(std::vector<int32_t>& first, std::vector<int32_t>* second, size_t max_length);

}  // namespace tokenizers::detail
