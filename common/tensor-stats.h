// Diagnostic statistics and comparison printers for ggml tensors and xtensor arrays.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <xtensor/xarray.hpp>

#include "kavri-common.h"

struct KAVRI_COMMON_API TensorStats {
    bool is_integer = false;
    float min = 0.0f;
    float max = 0.0f;
    float mean = 0.0f;
    std::vector<float> values;       // every element, storage order
    std::vector<int64_t> int_values; // every element for integer types, zeros otherwise

    TensorStats() = default;
    TensorStats(TensorStats&&) = default;
    TensorStats& operator=(TensorStats&&) = default;
};

// Wraps text in an ANSI colour escape and the reset escape.
struct TextColor {
    const char* escape;
    std::string operator()(std::string text) const { return escape + text + "\033[0m"; }
};
inline constexpr TextColor text_color_green{"\033[1;32m"};
inline constexpr TextColor text_color_red{"\033[1;31m"};

// Statistics of every element, read from host or backend memory. An empty tensor gives zeros.
KAVRI_COMMON_API TensorStats calc_tensor_stats(const ggml_tensor* t);
// Compares min, max and mean within a strict tolerance and prints the verdict.
KAVRI_COMMON_API bool check_tensor_equal(const ggml_tensor* a, const ggml_tensor* b, float tolerance);
KAVRI_COMMON_API bool is_tensor_equal(const ggml_tensor* a, const ggml_tensor* b, float tolerance);
KAVRI_COMMON_API void print_tensor_stats(const ggml_tensor* t);
KAVRI_COMMON_API void print_vector_stats(const std::vector<float>& v, const char* name);
KAVRI_COMMON_API void print_xtensor(const xt::xarray<float>& a, const std::string& name);
KAVRI_COMMON_API void xtensor_cmp(const xt::xarray<float>& a, const xt::xarray<float>& b);
