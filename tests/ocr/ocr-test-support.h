// Helpers shared by the OCR tests: fixture files, the torch reference and comparisons.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <xtensor/xarray.hpp>

#include "ocr-fixtures.h"
#include "test-paths.h"

namespace ocr_test {

// Returns the reference script's path, fixed at build time by the KAVRI_OCR_REFERENCE macro;
// reference() runs it through the Python interpreter.
inline std::string reference_script() { return KAVRI_OCR_REFERENCE; }

// ctest runs each case in its own process, several at once: every process writes its
// files (fixtures of 14 and 27 MB among them) in a folder of its own, removed at exit.
struct ProcessFolder {
    // The process id in the name keeps processes running side by side from writing into the same
    // folder.
    std::string path = kavri_test::temp_dir("ocr-" + std::to_string(getpid()));
    ~ProcessFolder() {
        // The error_code overload of remove_all keeps this destructor from throwing at process
        // exit, for example when the folder is already gone.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// A fresh folder `name` inside this process's folder.
inline std::string scratch(const std::string& name) {
    // A function-local static is built on the first call and destroyed at process exit, so the
    // whole folder is removed only after every test in the process has finished.
    static ProcessFolder folder;
    const std::string dir = folder.path + "/" + name;
    // Clearing the folder first means a second call with the same name starts empty rather than
    // seeing files left by an earlier call.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// A fixture file written once per test process.
inline const std::string& detector_fixture() {
    // The lambda runs once, on the first call; later calls return the same path without writing
    // the file again.
    static const std::string path = [] {
        std::string p = scratch("det-fixture") + "/det.gguf";
        kavri_fixture::write_ocr_detector(p);
        return p;
    }();
    return path;
}

inline const std::string& recognizer_fixture() {
    static const std::string path = [] {
        std::string p = scratch("rec-fixture") + "/rec.gguf";
        kavri_fixture::write_ocr_recognizer(p);
        return p;
    }();
    return path;
}

// Each value v is mapped linearly so that -1 lands on lo and 1 lands on hi; with lo = 0, hi = 2
// and v = 0 the stored value is 1.
inline xt::xarray<float> random_array(std::vector<size_t> shape, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    xt::xarray<float> a = xt::zeros<float>(shape);
    std::vector<float> v = kavri_fixture::random_values(a.size(), 1.0f, seed);
    for (size_t i = 0; i < a.size(); i++) {
        a.data()[i] = lo + (hi - lo) * 0.5f * (v[i] + 1.0f);
    }
    return a;
}

// Dimensions are joined by commas, so shape {1, 3, 32, 32} gives "1,3,32,32".
inline std::string shape_arg(const xt::xarray<float>& a) {
    std::string s;
    for (size_t d : a.shape()) s += (s.empty() ? "" : ",") + std::to_string(d);
    return s;
}

// Evaluates PART of the torch reference on `inputs` (torch order) and returns its values.
inline std::vector<float> reference(const std::string& gguf, const std::string& part,
                                    const std::vector<xt::xarray<float>>& inputs, const std::string& tag) {
    // Each tag gets its own emptied folder, so input and output files from another reference call
    // are never read back.
    const std::string dir = scratch("ref-" + tag);
    std::string shapes, files;
    for (size_t i = 0; i < inputs.size(); i++) {
        const std::string f = dir + "/in" + std::to_string(i) + ".bin";
        // Each input is written as raw floats in the array's memory order and the machine's byte
        // order.
        std::ofstream(f, std::ios::binary)
            .write(reinterpret_cast<const char*>(inputs[i].data()), inputs[i].size() * sizeof(float));
        // Inputs are separated by semicolons, so shapes {1, 3} and {2} give "1,3;2", and files are
        // listed in the same order.
        shapes += (i ? ";" : "") + shape_arg(inputs[i]);
        files += (i ? ";" : "") + f;
    }
    const std::string out = dir + "/out.bin";
    // The arguments are single-quoted for the shell, and 2>&1 folds the script's error output into
    // the log shown on failure.
    const std::string cmd = kavri_test::python() + " " + reference_script() + " eval '" + gguf + "' '" + part + "' '" +
                            shapes + "' '" + files + "' '" + out + "' 2>&1";
    std::string log;
    const int status = kavri_test::run_command(cmd, &log);
    // A failed script records a non-fatal failure and returns an empty vector, so a later
    // compare() also reports a size mismatch.
    if (status != 0) {
        ADD_FAILURE() << "reference failed: " << cmd << "\n" << log;
        return {};
    }
    // Opening at the end makes tellg() the file size; the element count is that size divided by
    // four bytes, and any leftover bytes are not read.
    std::ifstream in(out, std::ios::binary | std::ios::ate);
    std::vector<float> v(static_cast<size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(v.data()), v.size() * sizeof(float));
    return v;
}

// max_abs is the largest absolute difference between output and reference; ref_rms is the
// reference's root mean square, which lets a caller judge the difference relative to the
// reference's scale.
struct Difference {
    double max_abs = 0.0;
    double ref_rms = 0.0;
};

inline Difference compare(const xt::xarray<float>& got, const std::vector<float>& want) {
    Difference d;
    // A size mismatch sets max_abs to infinity, so any tolerance the caller checks against fails.
    if (got.size() != want.size()) {
        ADD_FAILURE() << "size " << got.size() << " against reference size " << want.size();
        d.max_abs = INFINITY;
        return d;
    }
    double sq = 0.0;
    for (size_t i = 0; i < want.size(); i++) {
        const double g = got.data()[i];
        // A non-finite output is forced to infinity because std::max with a NaN argument returns
        // the other value, which would hide the NaN.
        if (!std::isfinite(g)) {
            d.max_abs = INFINITY;
        } else {
            d.max_abs = std::max(d.max_abs, std::abs(g - want[i]));
        }
        sq += static_cast<double>(want[i]) * want[i];
    }
    // The divisor is at least 1, so an empty reference gives ref_rms 0 instead of dividing by
    // zero.
    d.ref_rms = std::sqrt(sq / std::max<size_t>(1, want.size()));
    return d;
}

}  // namespace ocr_test
