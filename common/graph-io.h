// Graph inputs and outputs as arrays: inputs named and shaped from arrays (array shape
// {.., b, a} is ggml ne (a, b, ..)), filled by name with their size checked once, and
// outputs read back into arrays.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <xtensor/xarray.hpp>

#include "kavri-common.h"

namespace kavri {

// ggml extents (fastest first) of an array shape.
template <typename Shape>
std::vector<int64_t> ggml_ne(const Shape& shape) {
    return std::vector<int64_t>(shape.rbegin(), shape.rend());
}

// A graph input of `type` and extents `ne` (ggml order; none makes one element), named when
// `name` is given.
inline ggml_tensor* new_input(ggml_context* c, ggml_type type, std::vector<int64_t> ne, const char* name = nullptr) {
    if (ne.empty()) {
        ne.push_back(1);
    }
    ggml_tensor* t = ggml_new_tensor(c, type, static_cast<int>(ne.size()), ne.data());
    if (name != nullptr) {
        ggml_set_name(t, name);
    }
    ggml_set_input(t);
    return t;
}

// Copies n elements into graph input `t`, which must hold exactly that many bytes.
template <typename T>
void set_input(ggml_tensor* t, const T* data, size_t n) {
    CHECK(ggml_nbytes(t) == sizeof(T) * n) << "graph input " << ggml_get_name(t) << " holds " << ggml_nbytes(t)
                                           << " bytes, given " << sizeof(T) * n;
    ggml_backend_tensor_set(t, data, 0, ggml_nbytes(t));
}

// Graph input `name` of `gf` filled from n elements; false when the graph has no such input.
template <typename T>
bool set_input(ggml_cgraph* gf, const char* name, const T* data, size_t n) {
    ggml_tensor* t = ggml_graph_get_tensor(gf, name);
    if (t == nullptr) {
        return false;
    }
    set_input(t, data, n);
    return true;
}

// A float tensor read back as an array {ne3, ne2, ne1, ne0}.
inline xt::xarray<float> read_output(const ggml_tensor* t) {
    CHECK(t->type == GGML_TYPE_F32) << "output " << ggml_get_name(t) << " is not f32";
    xt::xarray<float> a = xt::xarray<float>::from_shape({static_cast<size_t>(t->ne[3]), static_cast<size_t>(t->ne[2]),
                                                         static_cast<size_t>(t->ne[1]), static_cast<size_t>(t->ne[0])});
    ggml_backend_tensor_get(t, a.data(), 0, ggml_nbytes(t));
    return a;
}

}  // namespace kavri
