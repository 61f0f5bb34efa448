/*
 * Tests the tensor statistics and printing helpers. It covers calc_tensor_stats on F32, I16 and
 * F16 data and on strided views, and the verdicts of is_tensor_equal and check_tensor_equal along
 * with the banners they print. It also covers the print_tensor_stats and print_vector_stats
 * reports, and the xtensor printer and comparer. The HostTensors fixture builds tensors in an
 * allocating host ggml context and fills them with memcpy. capture_stdout wraps gtest's stdout
 * capture so that each report can be matched exactly. TearDown resets cout's number format so that
 * one test's printing cannot change the digits a later test expects.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <xtensor/xarray.hpp>

#include "ggml-backend.h"
#include "tensor-stats.h"

namespace {

// Tensors in host memory (a context that allocates).
struct HostTensors : ::testing::Test {
    // The false last argument makes the context allocate tensor data, so t->data is writable host
    // memory that memcpy can fill directly.
    unique_ggml_context_t ctx = make_unique_ggml_context(1 << 20, nullptr, false);

    // Extents are in ggml order, innermost first. v must not hold more floats than the tensor has
    // elements. The default empty name is shown as [unnamed] in reports.
    ggml_tensor* f32(std::vector<int64_t> ne, const std::vector<float>& v, const char* name = "") {
        ggml_tensor* t = ggml_new_tensor(ctx.get(), GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data());
        std::memcpy(t->data, v.data(), v.size() * sizeof(float));
        ggml_set_name(t, name);
        return t;
    }

    // Puts back the default float format and precision 6, so fixed or scientific output set during
    // one test does not leak into exact-text checks elsewhere.
    void TearDown() override {
        std::cout.unsetf(std::ios::floatfield);
        std::cout.precision(6);
    }
};

// Returns everything fn printed to stdout while it ran.
std::string capture_stdout(const std::function<void()>& fn) {
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

TEST_F(HostTensors, StatsOfEveryElementType) {
    ggml_tensor* a = f32({4}, {3, -1, 2, 8});
    TensorStats s = calc_tensor_stats(a);
    EXPECT_FALSE(s.is_integer);
    EXPECT_EQ(s.min, -1);
    EXPECT_EQ(s.max, 8);
    // Mean (3 - 1 + 2 + 8) / 4 = 12 / 4 = 3.
    EXPECT_FLOAT_EQ(s.mean, 3);

    ggml_tensor* i16 = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I16, 3);
    int16_t iv[3] = {-7, 5, 300};
    std::memcpy(i16->data, iv, sizeof iv);
    TensorStats si = calc_tensor_stats(i16);
    EXPECT_TRUE(si.is_integer);
    // Integer types are read exactly into int_values. 300 is the largest value, so it becomes the
    // max.
    EXPECT_EQ(si.int_values, (std::vector<int64_t>{-7, 5, 300}));
    EXPECT_EQ(si.min, -7);
    EXPECT_EQ(si.max, 300);

    ggml_tensor* f16 = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F16, 2);
    ggml_fp16_t hv[2] = {ggml_fp32_to_fp16(1.5f), ggml_fp32_to_fp16(-2.0f)};
    std::memcpy(f16->data, hv, sizeof hv);
    // 1.5 and -2.0 are exact in half precision, so the converted values compare equal without a
    // tolerance.
    EXPECT_EQ(calc_tensor_stats(f16).values, (std::vector<float>{1.5f, -2.0f}));

    // A transposed view is read through its strides.
    ggml_tensor* m = f32({2, 3}, {1, 2, 3, 4, 5, 6});
    // m holds rows [1,2], [3,4] and [5,6]. Its transpose has extents {3,2}, and reading through
    // the strides gives 1,3,5 and then 2,4,6.
    EXPECT_EQ(calc_tensor_stats(ggml_transpose(ctx.get(), m)).values, (std::vector<float>{1, 3, 5, 2, 4, 6}));

    // A tensor with zero elements yields no values and a mean of 0 instead of 0/0.
    TensorStats empty = calc_tensor_stats(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 0));
    EXPECT_TRUE(empty.values.empty());
    EXPECT_EQ(empty.mean, 0);
}

// The data lives in a CPU backend buffer rather than a host context. The metadata-only context has
// room for two tensor headers, and kavri_allocate_tensor_memory gives t its buffer. owned is
// declared after backend, so the buffer is freed before the backend is.
TEST_F(HostTensors, StatsOfBackendTensor) {
    unique_ggml_backend_t backend(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    unique_ggml_context_t meta = make_unique_ggml_context(ggml_tensor_overhead() * 2, nullptr, true);
    ggml_tensor* t = ggml_new_tensor_1d(meta.get(), GGML_TYPE_I32, 3);
    kavri_allocate_tensor_memory(backend.get(), t);
    unique_ggml_buffer_t owned(t->buffer);
    int32_t v[3] = {4, -4, 9};
    ggml_backend_tensor_set(t, v, 0, sizeof v);
    EXPECT_EQ(calc_tensor_stats(t).int_values, (std::vector<int64_t>{4, -4, 9}));
}

TEST_F(HostTensors, CheckTensorEqualVerdicts) {
    ggml_tensor* a = f32({3}, {1, 2, 3});
    ggml_tensor* b = f32({3}, {1, 2, 3.05f});
    struct Case {
        const char* name;
        const ggml_tensor* x;
        const ggml_tensor* y;
        float tol;
        bool equal;
    };
    ggml_tensor* m = f32({2, 2}, {1, 2, 3, 4});
    // b differs from a by 0.05 in its last element, so it passes at tolerance 0.1 and fails at
    // 0.01. exact differs by exactly 0.5 and fails at tolerance 0.5, so the comparison is strictly
    // less-than.
    ggml_tensor* exact = f32({3}, {1, 2, 3.5f});  // max differs by exactly 0.5
    // The transposed view of [1,2,3,4] reads 1,3,2,4. Two elements then differ by exactly 1, which
    // is not below tolerance 1.0. A null tensor is never equal.
    const Case cases[] = {
        {"same", a, a, 1e-6f, true},
        {"within", a, b, 0.1f, true},
        {"outside", a, b, 0.01f, false},
        {"strict_boundary", a, exact, 0.5f, false},
        {"null", a, nullptr, 1.0f, false},
        {"transposed_view", m, ggml_transpose(ctx.get(), m), 1.0f, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_tensor_equal(c.x, c.y, c.tol), c.equal) << c.name;
        // check_tensor_equal must give the same verdict as is_tensor_equal. It must also print
        // output that begins with the tolerance line and contains the green or red verdict.
        const std::string out = capture_stdout([&] { EXPECT_EQ(check_tensor_equal(c.x, c.y, c.tol), c.equal); });
        // rfind(prefix, 0) == 0 checks that out starts with the prefix.
        EXPECT_EQ(out.rfind("\nChecking tensor equality with tolerance: ", 0), 0u) << c.name;
        EXPECT_NE(out.find(c.equal ? "\033[1;32mTensors' stats matched\033[0m\n"
                                   : "\033[1;31mTensors' stats not matched\033[0m\n"),
                  std::string::npos)
            << c.name << ": " << out;
    }
    const std::string out = capture_stdout([&] { check_tensor_equal(a, a, 0.001f); });
    // The tolerance is printed in scientific notation with four decimals, so 0.001 appears as
    // 1.0000e-03.
    EXPECT_NE(out.find("tolerance: 1.0000e-03\n"), std::string::npos) << out;
}

TEST_F(HostTensors, PrintTensorStatsReport) {
    std::vector<float> v(25);
    for (int i = 0; i < 25; i++) v[i] = static_cast<float>(i);
    const std::string out = capture_stdout([&] { print_tensor_stats(f32({5, 5}, v, "w")); });
    // The shape is padded to four extents. The mean is 300 / 25 = 12. More than 20 values print as
    // the first 10, the count skipped (25 - 20 = 5), then the last 10.
    EXPECT_EQ(out,
              "Tensor Stats [w] - GGML ne Shape: [5, 5, 1, 1]\n"
              "  Type: Float\n"
              "  Min: 0.000000\n"
              "  Max: 24.000000\n"
              "  Mean: 12.000000\n"
              "  Values: 0.000000, 1.000000, 2.000000, 3.000000, 4.000000, 5.000000, 6.000000, 7.000000, "
              "8.000000, 9.000000, ... (5 more) ... 15.000000, 16.000000, 17.000000, 18.000000, 19.000000, "
              "20.000000, 21.000000, 22.000000, 23.000000, 24.000000\n");

    // Short tensors list every value, the middle one included.
    const std::string shortl = capture_stdout([&] { print_tensor_stats(f32({3}, {1, 2, 3})); });
    EXPECT_NE(shortl.find("Tensor Stats [unnamed]"), std::string::npos);
    EXPECT_NE(shortl.find("  Values: 1.000000, 2.000000, 3.000000\n"), std::string::npos) << shortl;

    // A null tensor reports on stderr, while an empty tensor reports on stdout.
    testing::internal::CaptureStderr();
    print_tensor_stats(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Invalid tensor\n");

    EXPECT_EQ(capture_stdout([&] { print_tensor_stats(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 0)); }),
              "Empty tensor - no stats available\n");

    // This metadata-only context holds a single tensor header, so the tensor it makes has NULL
    // data.
    unique_ggml_context_t meta = make_unique_ggml_context(ggml_tensor_overhead(), nullptr, true);
    testing::internal::CaptureStderr();
    print_tensor_stats(ggml_new_tensor_1d(meta.get(), GGML_TYPE_F32, 4));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Tensor data is NULL\n");
}

TEST_F(HostTensors, PrintVectorStats) {
    std::vector<float> twelve(12, 1.0f);
    const std::string a = capture_stdout([&] { print_vector_stats(twelve, "v"); });
    EXPECT_NE(a.find("Vector Stats [v] - Size: 12\n"), std::string::npos);
    // Unlike tensor reports, vector reports use the default number format and show no tail: the
    // first 10 values, then the count of the rest.
    EXPECT_NE(a.find("  Values: 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, ... (2 more)\n"), std::string::npos) << a;
    const std::string b = capture_stdout([&] { print_vector_stats({1, 2, 3}, "v"); });
    EXPECT_NE(b.find("  Min: 1\n  Max: 3\n  Mean: 2\n  Values: 1, 2, 3\n"), std::string::npos) << b;
    EXPECT_EQ(capture_stdout([&] { print_vector_stats({}, "v"); }), "Empty vector - no stats available\n");
}

TEST(XtensorPrinters, PrintXtensor) {
    xt::xarray<float> a = {{1, 2, 3}, {4, 5, 6}};
    const std::string out = capture_stdout([&] { print_xtensor(a, "arr"); });
    // All three lines are blue. The mean is 21 / 6 = 3.5, and at most the first 10 values are
    // printed, each followed by a space.
    EXPECT_EQ(out,
              "\033[1;34marr Shape: [2, 3]\033[0m\n"
              "\033[1;34marr Min, max and mean: 1, 6, 3.5\033[0m\n"
              "\033[1;34marr First 10 values: 1 2 3 4 5 6 \033[0m\n");
}

TEST(XtensorPrinters, CompareShapesAndVerdicts) {
    std::string out = capture_stdout([] { xtensor_cmp(xt::xarray<float>{1, 2, 3}, xt::xarray<float>{{1, 2, 3}}); });
    // Shapes are padded on the left to four extents, so {3} and {1,3} both become 1,1,1,3 and
    // count as matching.
    EXPECT_NE(out.find("Shape match\nShape is: 1, 1, 1, 3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\033[1;32mTENSORS ARE THE SAME (mean diff: 0 < 0.001)\033[0m"), std::string::npos) << out;

    testing::internal::CaptureStderr();
    xtensor_cmp(xt::xarray<float>::from_shape({2, 3}), xt::xarray<float>::from_shape({3, 2}));
    // A shape mismatch goes to stderr, printed in red with both padded shapes.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\033[1;31mShape mismatch: 1, 1, 2, 3 vs 1, 1, 3, 2\033[0m\n");

    xt::xarray<float> a = {1, 2, 3};
    xt::xarray<float> b = a + 5.0f;
    out = capture_stdout([&] { xtensor_cmp(a, b); });
    // Max and min diff are a - b, which is -5 here. The mean diff prints 5, its magnitude. The
    // mean line and the max line are both checked against 0.001.
    EXPECT_NE(out.find("Max diff: -5, Min diff: -5, Mean diff: 5\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\033[1;31mTENSORS ARE NOT EQUAL (mean diff: 5 >= 0.001)\033[0m\n"
                       "\033[1;31mor TENSORS ARE NOT EQUAL (max diff: -5 >= 0.001)\033[0m\n"),
              std::string::npos)
        << out;
}

}  // namespace
