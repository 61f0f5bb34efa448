// GGUF files with the OCR detector's and recognizer's tensor names and shapes, filled with
// seeded random values whose scales keep every activation finite.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gguf-writer.h"

namespace kavri_fixture {

struct OcrTensor {
    // How the values are drawn.
    enum class Role { Kernel, Matrix, Bias, NormWeight, NormBias, RunningMean, RunningVar, AffineScale, AffineBias };
    std::string name;
    Shape ne;  // ggml order
    Role role;
};

// Every tensor of the networks, in file order.
std::vector<OcrTensor> ocr_detector_tensors();
std::vector<OcrTensor> ocr_recognizer_tensors(int64_t classes = 6625);

struct OcrFixtureOptions {
    uint32_t seed = 1;
    int64_t classes = 6625;                            // recognizer only
    TensorFaults tensors;
    ggml_type kernel_type = GGML_TYPE_F32;             // element type of kernels and matrices
    std::map<std::string, std::vector<float>> values;  // exact values of named tensors
};

// The values a tensor gets from `seed` (what the file holds unless overridden).
std::vector<float> ocr_tensor_values(const OcrTensor& t, uint32_t seed);

void write_ocr_detector(const std::string& path, const OcrFixtureOptions& options = {});
void write_ocr_recognizer(const std::string& path, const OcrFixtureOptions& options = {});

}  // namespace kavri_fixture
