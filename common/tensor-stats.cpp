/*
 * Turns the elements of a ggml tensor, wherever its memory lives and whatever its element type,
 * into float and integer vectors, then derives min, max and mean. fetch_bytes copies the raw
 * bytes, read_elements decodes them in logical order, and summarise fills the statistics;
 * calc_tensor_stats and print_tensor_stats run that chain. The equality checks compare two tensors
 * by these three statistics, not element by element. Separate helpers print and compare xtensor
 * arrays, padding ranks to four before shapes are compared.
 */
#include "tensor-stats.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <iostream>

#include <xtensor/xmath.hpp>
#include <xtensor/xoperation.hpp>
#include <xtensor/xsort.hpp>

namespace {

// Only these types get their exact values in int_values; for all others it stays zero-filled.
bool is_integer_type(ggml_type type) {
    return type == GGML_TYPE_I8 || type == GGML_TYPE_I16 || type == GGML_TYPE_I32 || type == GGML_TYPE_I64;
}

// Wider types are copied with memcpy because p lands at arbitrary stride offsets and may be
// unaligned; a single byte needs no copy. The default branch serves I64, the only other type
// read_elements sends here.
int64_t read_int(const char* p, ggml_type type) {
    switch (type) {
        case GGML_TYPE_I8: return *reinterpret_cast<const int8_t*>(p);
        case GGML_TYPE_I16: { int16_t v; std::memcpy(&v, p, sizeof v); return v; }
        case GGML_TYPE_I32: { int32_t v; std::memcpy(&v, p, sizeof v); return v; }
        default: { int64_t v; std::memcpy(&v, p, sizeof v); return v; }
    }
}

// Copies the tensor's bytes wherever they live: device memory goes through the backend.
bool fetch_bytes(const ggml_tensor* t, std::vector<char>& raw) {
    raw.resize(ggml_nbytes(t));
    // A tensor with a backend buffer is read through the backend, which handles device and host
    // buffers alike. A tensor without one is read from data, and false means neither exists.
    if (t->buffer != nullptr) {
        ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
        return true;
    }
    if (t->data == nullptr) {
        return false;
    }
    std::memcpy(raw.data(), t->data, raw.size());
    return true;
}

// Every element as float (and as int64 for integer types), honouring the strides of views.
bool read_elements(const ggml_tensor* t, TensorStats& s) {
    const int64_t n = ggml_nelements(t);
    s.is_integer = is_integer_type(t->type);
    s.values.assign(n, 0.0f);
    s.int_values.assign(n, 0);
    if (n == 0) {
        return true;
    }
    std::vector<char> raw;
    if (!fetch_bytes(t, raw)) {
        return false;
    }
    const auto* traits = ggml_get_type_traits(t->type);
    const bool quantized = ggml_is_quantized(t->type);
    // Quantized data is decoded a whole row at a time, since its blocks cannot be split per
    // element; row is the scratch space for that and stays empty otherwise.
    std::vector<float> row(quantized ? t->ne[0] : 0);
    int64_t k = 0;
    for (int64_t i3 = 0; i3 < t->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < t->ne[2]; i2++) {
            for (int64_t i1 = 0; i1 < t->ne[1]; i1++) {
                // Rows are found through the byte strides nb[1..3], so permuted or sliced views
                // come out in logical order, while k counts output elements across all rows.
                const char* r = raw.data() + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
                if (quantized) {
                    // This path decodes ne[0] elements contiguous from r and does not use nb[0].
                    traits->to_float(r, row.data(), t->ne[0]);
                    std::copy(row.begin(), row.end(), s.values.begin() + k);
                    k += t->ne[0];
                    continue;
                }
                for (int64_t i0 = 0; i0 < t->ne[0]; i0++, k++) {
                    const char* p = r + i0 * t->nb[0];
                    if (s.is_integer) {
                        s.int_values[k] = read_int(p, t->type);
                        s.values[k] = static_cast<float>(s.int_values[k]);
                    } else if (t->type == GGML_TYPE_F32) {
                        std::memcpy(&s.values[k], p, sizeof(float));
                    } else {
                        traits->to_float(p, &s.values[k], 1);
                    }
                }
            }
        }
    }
    return true;
}

// The sum is kept in float and divided by the count; an empty vector leaves min, max and mean at
// their TensorStats defaults.
void summarise(TensorStats& s) {
    if (s.values.empty()) {
        return;
    }
    s.min = *std::min_element(s.values.begin(), s.values.end());
    s.max = *std::max_element(s.values.begin(), s.values.end());
    float sum = 0.0f;
    for (float v : s.values) {
        sum += v;
    }
    s.mean = sum / static_cast<float>(s.values.size());
}

// Strides must match too, so a view and a contiguous tensor holding the same values are not the
// same form.
bool same_form(const ggml_tensor* a, const ggml_tensor* b) {
    if (a == nullptr || b == nullptr || a->type != b->type) {
        return false;
    }
    for (int i = 0; i < GGML_MAX_DIMS; i++) {
        if (a->ne[i] != b->ne[i] || a->nb[i] != b->nb[i]) {
            return false;
        }
    }
    return true;
}

// All three differences must be strictly below tolerance: with 1e-3, means 5e-4 apart pass and
// 1e-3 apart fail, and a tolerance of 0 never passes.
bool stats_close(const ggml_tensor* a, const ggml_tensor* b, float tolerance) {
    if (!same_form(a, b)) {
        return false;
    }
    TensorStats sa = calc_tensor_stats(a);
    TensorStats sb = calc_tensor_stats(b);
    return tolerance > std::fabs(sa.min - sb.min) && tolerance > std::fabs(sa.max - sb.max) &&
           tolerance > std::fabs(sa.mean - sb.mean);
}

// Shows at most 20 values: 25 values print the first 10, then "... (5 more) ...", then the last
// 10, so the count is of the hidden middle.
template <typename T>
void print_listing(const std::vector<T>& v) {
    const size_t n = v.size();
    auto print_range = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; i++) {
            std::cout << (i > from ? ", " : "") << v[i];
        }
    };
    if (n <= 20) {
        print_range(0, n);
        return;
    }
    print_range(0, 10);
    std::cout << ", ... (" << n - 20 << " more) ... ";
    print_range(n - 10, n);
}

// Prepends extents of 1 up to rank 4 and keeps the existing extents last: [3, 5] becomes [1, 1, 3,
// 5]. Arrays of rank 4 or more come back unchanged.
xt::xarray<float> with_rank4(const xt::xarray<float>& a) {
    xt::xarray<float> r = a;
    if (r.dimension() < 4) {
        std::vector<size_t> shape(4 - r.dimension(), 1);
        shape.insert(shape.end(), r.shape().begin(), r.shape().end());
        r.reshape(shape);
    }
    return r;
}

// Reads shape()[0..3], so it relies on with_rank4 having made the rank at least four.
void print_first4(std::ostream& os, const xt::xarray<float>& a) {
    for (size_t i = 0; i < 4; i++) {
        os << (i ? ", " : "") << a.shape()[i];
    }
}

}  // namespace

TensorStats calc_tensor_stats(const ggml_tensor* t) {
    TensorStats s;
    if (t == nullptr) {
        return s;
    }
    read_elements(t, s);
    summarise(s);
    return s;
}

bool check_tensor_equal(const ggml_tensor* a, const ggml_tensor* b, float tolerance) {
    // std::scientific and precision 4 stay set on std::cout after this returns; print_tensor_stats
    // likewise leaves std::fixed and precision 6.
    std::cout << "\nChecking tensor equality with tolerance: " << std::scientific << std::setprecision(4) << tolerance
              << std::endl;
    // Same verdict as is_tensor_equal, which prints nothing.
    const bool equal = stats_close(a, b, tolerance);
    std::cout << (equal ? text_color_green("Tensors' stats matched") : text_color_red("Tensors' stats not matched"))
              << std::endl;
    return equal;
}

bool is_tensor_equal(const ggml_tensor* a, const ggml_tensor* b, float tolerance) {
    return stats_close(a, b, tolerance);
}

void print_tensor_stats(const ggml_tensor* t) {
    if (t == nullptr) {
        std::cerr << "Error: Invalid tensor" << std::endl;
        return;
    }
    // Checked before reading because read_elements succeeds on an empty tensor and summarise would
    // leave defaults to print.
    if (ggml_nelements(t) == 0) {
        std::cout << "Empty tensor - no stats available" << std::endl;
        return;
    }
    TensorStats s;
    // read_elements fails only when the tensor has neither a backend buffer nor data.
    if (!read_elements(t, s)) {
        std::cerr << "Error: Tensor data is NULL" << std::endl;
        return;
    }
    summarise(s);
    const char* name = ggml_get_name(t);
    std::cout << "Tensor Stats [" << (name[0] ? name : "unnamed") << "] - GGML ne Shape: [" << t->ne[0] << ", "
              << t->ne[1] << ", " << t->ne[2] << ", " << t->ne[3] << "]" << std::endl;
    std::cout << "  Type: " << (s.is_integer ? "Integer" : "Float") << std::endl;
    std::cout << std::fixed << std::setprecision(6);
    std::cout << "  Min: " << s.min << std::endl;
    std::cout << "  Max: " << s.max << std::endl;
    std::cout << "  Mean: " << s.mean << std::endl;
    std::cout << "  Values: ";
    // Integer tensors list their exact int64 values, not the float copies, which lose precision
    // above 2^24.
    if (s.is_integer) {
        print_listing(s.int_values);
    } else {
        print_listing(s.values);
    }
    std::cout << std::endl;
}

void print_vector_stats(const std::vector<float>& v, const char* name) {
    if (v.empty()) {
        std::cout << "Empty vector - no stats available" << std::endl;
        return;
    }
    const float mn = *std::min_element(v.begin(), v.end());
    const float mx = *std::max_element(v.begin(), v.end());
    float sum = 0.0f;
    for (float x : v) {
        sum += x;
    }
    std::cout << "Vector Stats [" << name << "] - Size: " << v.size() << std::endl;
    std::cout << "  Min: " << mn << std::endl;
    std::cout << "  Max: " << mx << std::endl;
    std::cout << "  Mean: " << sum / static_cast<float>(v.size()) << std::endl;
    std::cout << "  Values: ";
    // Shows the first 10 values, then how many were left out: 15 values print 10 and "... (5
    // more)".
    const size_t shown = std::min<size_t>(v.size(), 10);
    for (size_t i = 0; i < shown; i++) {
        std::cout << (i ? ", " : "") << v[i];
    }
    if (v.size() > 10) {
        std::cout << ", ... (" << v.size() - 10 << " more)";
    }
    std::cout << std::endl;
}

void print_xtensor(const xt::xarray<float>& a, const std::string& name) {
    const char* blue = "\033[1;34m";
    const char* reset = "\033[0m";
    std::cout << blue << name << " Shape: [";
    for (size_t i = 0; i < a.dimension(); i++) {
        std::cout << (i ? ", " : "") << a.shape()[i];
    }
    std::cout << "]" << reset << std::endl;

    // Starting at the float extremes lets the first element replace both.
    float mn = FLT_MAX;
    float mx = -FLT_MAX;
    float sum = 0.0f;
    for (float v : a) {
        mn = std::min(mn, v);
        mx = std::max(mx, v);
        sum += v;
    }
    const double mean = static_cast<double>(sum) / static_cast<double>(a.size());
    std::cout << blue << name << " Min, max and mean: " << mn << ", " << mx << ", " << mean << reset << std::endl;

    std::cout << blue << name << " First 10 values: ";
    const size_t shown = std::min<size_t>(a.size(), 10);
    for (size_t i = 0; i < shown; i++) {
        // data() walks storage order, which for xarray's default row-major layout is the logical
        // order.
        std::cout << a.data()[i] << " ";
    }
    std::cout << reset << std::endl;
}

void xtensor_cmp(const xt::xarray<float>& a_in, const xt::xarray<float>& b_in) {
    const xt::xarray<float> a = with_rank4(a_in);
    const xt::xarray<float> b = with_rank4(b_in);
    // Shapes are compared after padding, so [3, 5] and [1, 1, 3, 5] match; on a mismatch only the
    // first four extents are printed and nothing else is computed.
    if (a.shape() != b.shape()) {
        std::cerr << "\033[1;31m" << "Shape mismatch: ";
        print_first4(std::cerr, a);
        std::cerr << " vs ";
        print_first4(std::cerr, b);
        std::cerr << "\033[0m" << std::endl;
        return;
    }
    std::cout << "Shape match" << std::endl;
    std::cout << "Shape is: ";
    print_first4(std::cout, a);
    std::cout << std::endl;

    // d is elementwise a - b: max_d and min_d are its largest and smallest signed values, while
    // mean_abs averages their magnitudes.
    const xt::xarray<float> d = a - b;
    const float max_d = xt::amax(d)();
    const float min_d = xt::amin(d)();
    const float mean_abs = xt::mean(xt::abs(d))();
    std::cout << "Max diff: " << max_d << ", Min diff: " << min_d << ", Mean diff: " << mean_abs << std::endl;
    std::cout << "Min: " << xt::amin(a)() << "   VS   " << xt::amin(b)() << std::endl;
    std::cout << "Max: " << xt::amax(a)() << "   VS   " << xt::amax(b)() << std::endl;
    std::cout << "Mean: " << xt::mean(a)() << "   VS   " << xt::mean(b)() << std::endl;

    const float threshold = 0.001f;
    // Both conditions must hold: mean_abs 0.0004 with max_d 0.0008 prints SAME, while mean_abs
    // 0.002 prints NOT EQUAL whatever max_d is.
    if (mean_abs < threshold && max_d < threshold) {
        std::cout << "\033[1;32m" << "TENSORS ARE THE SAME (mean diff: " << mean_abs << " < " << threshold << ")"
                  << "\033[0m" << std::endl;
        std::cout << "\033[1;32m" << "and TENSORS ARE THE SAME (max diff: " << max_d << " < " << threshold << ")"
                  << "\033[0m" << std::endl;
    } else {
        std::cout << "\033[1;31m" << "TENSORS ARE NOT EQUAL (mean diff: " << mean_abs << " >= " << threshold << ")"
                  << "\033[0m" << std::endl;
        std::cout << "\033[1;31m" << "or TENSORS ARE NOT EQUAL (max diff: " << max_d << " >= " << threshold << ")"
                  << "\033[0m" << std::endl;
    }
}
