// Shared helpers of the vision tests: the Python reference, .npy exchange and fixtures.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <xtensor/xarray.hpp>
#include <xtensor/xnpy.hpp>

#include "test-paths.h"
#include "vision-fixture.h"

namespace vision_test {

inline std::string grid_arg(const std::vector<std::vector<int>>& grids) {
    std::string s;
    for (const auto& g : grids) {
        s += " " + std::to_string(g[0]) + "," + std::to_string(g[1]) + "," + std::to_string(g[2]);
    }
    return s;
}

// Runs the reference script with `args`; fails the test on a non-zero exit.
inline void run_reference(const std::string& args) {
    std::string out;
    const std::string cmd = kavri_test::python() + " " + VISION_REFERENCE_PY + " " + args + " 2>&1";
    const int rc = kavri_test::run_command(cmd, &out);
    ASSERT_EQ(rc, 0) << cmd << "\n" << out;
}

inline xt::xarray<float> load_npy(const std::string& path) { return xt::load_npy<float>(path); }

inline xt::xarray<int> grid_array(const std::vector<std::vector<int>>& grids) {
    xt::xarray<int> a = xt::xarray<int>::from_shape({grids.size(), size_t(3)});
    for (size_t i = 0; i < grids.size(); i++) {
        for (size_t j = 0; j < 3; j++) {
            a(i, j) = grids[i][j];
        }
    }
    return a;
}

// Largest |a - b| over all elements, after checking the element counts match.
inline float max_abs_diff(const xt::xarray<float>& a, const xt::xarray<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    float m = 0.0f;
    for (size_t i = 0; i < std::min(a.size(), b.size()); i++) {
        m = std::max(m, std::fabs(a.data()[i] - b.data()[i]));
    }
    return m;
}

inline float max_abs(const xt::xarray<float>& a) {
    float m = 0.0f;
    for (size_t i = 0; i < a.size(); i++) {
        m = std::max(m, std::fabs(a.data()[i]));
    }
    return m;
}

}  // namespace vision_test
