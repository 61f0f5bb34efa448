// The exact (erf) GELU as one graph operation, optionally after a bias add: the product's
// bias and the activation in one pass over the map, with erf evaluated several lanes at a
// time by the C library's vector math (libmvec) instead of one call per value.
#pragma once

#include "ggml.h"

namespace kavri {

// y = x' * (1 + erf(x' / sqrt(2))) / 2 with x' = x + bias; x F32 (copied first when not
// contiguous), its rows ne0 long; bias F32 [ne0] or null. The result is contiguous.
ggml_tensor* gelu_erf(ggml_context* c, ggml_tensor* x, ggml_tensor* bias = nullptr);

// The same on a plain array of `rows` rows, `lanes` (4, 8 or 16) values at a time; false,
// doing nothing, when this CPU cannot run that width. The graph operation uses the widest
// the CPU runs.
bool gelu_erf_rows_lanes(int lanes, float* y, const float* x, const float* bias, int64_t row_len, int64_t rows);

}  // namespace kavri
