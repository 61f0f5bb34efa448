// The rows one thread of a ggml custom operation takes: the rows split into nth runs of
// equal length (the last shorter), thread ith taking run ith.
#pragma once

#include <algorithm>
#include <cstdint>

namespace kavri {

struct RowRange {
    int64_t begin = 0, end = 0;  // empty when begin >= end
};

inline RowRange thread_rows(int64_t rows, int ith, int nth) {
    const int64_t per = (rows + nth - 1) / nth, begin = per * ith;
    return {begin, std::min(rows, begin + per)};
}

}  // namespace kavri
