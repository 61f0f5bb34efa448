// The erf GELU operation against the formula in double precision.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "gelu-erf.h"
#include "graph-runner.h"

namespace {

// Computed in double so that its own error stays far below the float tolerance in expect_gelu.
double gelu_reference(double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); }

// Irregular values over [-6, 6], led by the ones where the formula is delicate.
std::vector<float> values(size_t n, float phase) {
    // Signed zeros, tiny magnitudes and values well past 6, where erf saturates and GELU tends to
    // v or to 0.
    const float special[] = {0.0f, -0.0f, 1e-4f, -1e-4f, 5.5f, -5.5f, 12.0f, -12.0f, 40.0f, -40.0f};
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) {
        // After the special values, the sine spreads inputs over [-6, 6] with no pattern; phase
        // gives x and the bias different sequences.
        v[i] = i < std::size(special) ? special[i] : 6.0f * std::sin(0.61f * static_cast<float>(i) + phase);
    }
    return v;
}

void expect_gelu(const std::vector<float>& got, const std::vector<float>& x, const std::vector<float>& bias,
                 size_t row_len, const std::string& what) {
    ASSERT_EQ(got.size(), x.size()) << what;
    for (size_t i = 0; i < x.size(); i++) {
        // The bias is indexed by column, i modulo row_len, since one bias row is added to every
        // row.
        const double in = double(x[i]) + (bias.empty() ? 0.0 : double(bias[i % row_len]));
        // The sum is rounded to float first, as the kernel sees it, so only the GELU itself is
        // compared.
        const double want = gelu_reference(double(static_cast<float>(in)));
        // Relative tolerance above magnitude 1, absolute below it: a want of 40 allows 8e-5, and a
        // want of 0.1 allows 2e-6.
        ASSERT_NEAR(got[i], want, 2e-6 * std::max(1.0, std::fabs(want))) << what << " at " << i << " (x " << in << ")";
    }
}

struct Case {
    const char* name;
    int64_t row_len, rows;
    bool bias;
    // Lets gtest print a failing case by its name.
    friend std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }
};

// Row lengths below, at and past each vector width, so every tail path runs.
const Case kCases[] = {
    {"one_value", 1, 1, false}, {"short_rows_bias", 7, 3, true},  {"one_vector", 16, 5, false},
    {"tails_bias", 37, 9, true}, {"wide_rows_bias", 1536, 6, true},
};

class GeluErfTest : public ::testing::TestWithParam<Case> {};

TEST_P(GeluErfTest, GraphOpMatchesFormula) {
    const Case& c = GetParam();
    kavri_test::GraphRunner g;
    const std::vector<float> x = values(size_t(c.row_len * c.rows), 0.0f);
    const std::vector<float> bias = c.bias ? values(size_t(c.row_len), 1.3f) : std::vector<float>();
    ggml_tensor* xt = g.input({c.row_len, c.rows}, x);
    ggml_tensor* bt = c.bias ? g.input({c.row_len}, bias) : nullptr;
    expect_gelu(g.compute(kavri::gelu_erf(g.c(), xt, bt)), x, bias, size_t(c.row_len), "graph");
}

TEST_P(GeluErfTest, EveryVectorWidthMatchesFormula) {
    const Case& c = GetParam();
    const std::vector<float> x = values(size_t(c.row_len * c.rows), 0.4f);
    const std::vector<float> bias = c.bias ? values(size_t(c.row_len), 2.1f) : std::vector<float>();
    for (int lanes : {4, 8, 16}) {
        // Filled with -1 so that an element the kernel never writes fails the check.
        std::vector<float> y(x.size(), -1.0f);
        if (!kavri::gelu_erf_rows_lanes(lanes, y.data(), x.data(), c.bias ? bias.data() : nullptr, c.row_len,
                                        c.rows)) {
            continue;  // this CPU cannot run the width
        }
        expect_gelu(y, x, bias, size_t(c.row_len), std::to_string(lanes) + " lanes");
    }
}

// Tests are named after the case, for example Shapes/GeluErfTest.GraphOpMatchesFormula/tails_bias.
INSTANTIATE_TEST_SUITE_P(Shapes, GeluErfTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GeluErf, UnsupportedWidthDoesNothing) {
    float x = 1.0f, y = 7.0f;
    // Width 5 is not among 4, 8 and 16, so the call returns false and y must keep its 7.
    EXPECT_FALSE(kavri::gelu_erf_rows_lanes(5, &y, &x, nullptr, 1, 1));
    EXPECT_EQ(y, 7.0f);
}

}  // namespace
