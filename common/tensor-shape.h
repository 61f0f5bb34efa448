// Shape checks of weight tensors read from a file, before any graph would assert on them.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "ggml.h"

// The tensor has exactly these extents (ggml order); missing trailing extents count as 1.
inline bool tensor_has_shape(const ggml_tensor* t, const std::vector<int64_t>& ne) {
    for (int i = 0; i < GGML_MAX_DIMS; i++) {
        const int64_t want = i < static_cast<int>(ne.size()) ? ne[i] : 1;
        if (t->ne[i] != want) {
            return false;
        }
    }
    return true;
}

// "[a, b, ...]" of the first n extents.
inline std::string shape_text(const int64_t* ne, int n) {
    std::ostringstream s;
    s << '[';
    for (int i = 0; i < n; i++) {
        s << (i ? ", " : "") << ne[i];
    }
    s << ']';
    return s.str();
}
