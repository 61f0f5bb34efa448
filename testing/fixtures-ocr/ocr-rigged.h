// Fixture weights that force known network outputs, and a test image writer.
#pragma once

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "ocr-fixtures.h"

namespace ocr_test {

// The detector's last bias decides every pixel: far below zero gives no text, far above
// gives one region covering the whole image.
inline kavri_fixture::OcrFixtureOptions detector_forcing(float last_bias) {
    kavri_fixture::OcrFixtureOptions o;
    o.values["head.binarize.conv3.bias"] = {last_bias};
    return o;
}

// Detector weights that mark dark pixels as text: channel 0 carries the negated sum of the
// normalised colours from the stem through the finest pyramid level to the head, every
// other weight is zero and every batch norm passes values through. Dark ink (about 20 of
// 255) reaches the hard-swish gates near +4.9 (past +3, where they pass it unchanged),
// white paper near -6.5 (past -3, where they give 0); the last layer turns the difference
// into probabilities near 1 and 0. The map is read at every fourth pixel, so marks should
// be a few such steps across.
inline kavri_fixture::OcrFixtureOptions detector_reading_dark() {
    using Role = kavri_fixture::OcrTensor::Role;
    kavri_fixture::OcrFixtureOptions o;
    auto ends_with = [](const std::string& s, const std::string& tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    };
    for (const kavri_fixture::OcrTensor& t : kavri_fixture::ocr_detector_tensors()) {
        size_t n = 1;
        for (int64_t d : t.ne) n *= static_cast<size_t>(d);
        std::vector<float> v(n, 0.0f);
        switch (t.role) {
            case Role::NormWeight:
                // Identity branches off: the kxk branch alone carries the channel.
                if (t.name.find(".identity.") == std::string::npos) std::fill(v.begin(), v.end(), 1.0f);
                break;
            case Role::RunningVar:
                std::fill(v.begin(), v.end(), 1.0f - 1e-5f);
                break;
            case Role::AffineScale:
                v[0] = 1.0f;
                break;
            case Role::Kernel: {
                const int64_t kw = t.ne[0], kh = t.ne[1];
                const size_t centre = static_cast<size_t>((kh / 2) * kw + kw / 2);
                if (t.name == "backbone.conv1.conv.weight") {
                    // [kx, ky, in, out]: output 0 = -(r + g + b) at the centre tap.
                    for (int64_t in = 0; in < 3; in++) v[centre + static_cast<size_t>(kw * kh * in)] = -1.0f;
                } else if (t.name.find(".conv_kxk.0.") != std::string::npos ||
                           ends_with(t.name, "layer_list.0.weight") || t.name == "neck.ins_conv.0.in_conv.weight" ||
                           t.name == "neck.inp_conv.0.in_conv.weight") {
                    v[centre] = 1.0f;  // input 0 -> output 0
                } else if (t.name == "head.binarize.conv1.weight") {
                    // The finest level's channel 0 comes after three levels of 24 channels.
                    v[centre + static_cast<size_t>(kw * kh * 72)] = 1.0f;
                } else if (t.name == "head.binarize.conv2.weight") {
                    for (size_t k = 0; k < 4; k++) v[k] = 1.0f;  // [kx, ky, out, in]: 0 -> 0, every tap
                } else if (t.name == "head.binarize.conv3.weight") {
                    for (size_t k = 0; k < 4; k++) v[k] = 2.0f;
                }
                break;
            }
            case Role::Bias:
                // Squeeze-excitation gates fully open in the backbone (hard-sigmoid(6) = 1).
                if (t.name.find("backbone.") == 0 && ends_with(t.name, ".se.conv2.bias")) {
                    std::fill(v.begin(), v.end(), 6.0f);
                }
                break;
            default:
                break;
        }
        o.values[t.name] = std::move(v);
    }
    // Ink reaches the last layer near 4.9 * 1.5 * 1.5 (the neck's two gated shortcuts).
    o.values["head.binarize.conv3.bias"] = {-2.0f * 5.5f};
    return o;
}

inline float swish(float x) { return x / (1.0f + std::exp(-x)); }

// Recognizer weights whose output is class `first` at the first column, class `last` at
// the last column and class `middle` everywhere between, whatever the image: the encoder
// ignores the backbone, two constant channels reach the 3 x 3 convolution, and its zero
// padding marks the two ends of the line.
inline kavri_fixture::OcrFixtureOptions recognizer_forcing(int64_t classes, int first, int middle, int last) {
    const std::string E = "head.ctc_encoder.encoder";
    kavri_fixture::OcrFixtureOptions o;
    o.classes = classes;
    auto zeros = [](size_t n) { return std::vector<float>(n, 0.0f); };
    auto filled = [](size_t n, float v) { return std::vector<float>(n, v); };
    // Batch norms that pass values through unchanged.
    auto identity_norm = [&](const std::string& p, size_t c, std::vector<float> bias) {
        o.values[p + ".running_mean"] = zeros(c);
        o.values[p + ".running_var"] = filled(c, 1.0f - 1e-5f);
        o.values[p + ".weight"] = filled(c, 1.0f);
        o.values[p + ".bias"] = std::move(bias);
    };
    o.values[E + ".conv1.conv.weight"] = zeros(3 * 1 * 480 * 60);
    o.values[E + ".conv2.conv.weight"] = zeros(60 * 120);
    for (int i = 0; i < 2; i++) {
        const std::string b = E + ".svtr_block." + std::to_string(i);
        o.values[b + ".mixer.proj.weight"] = zeros(120 * 120);
        o.values[b + ".mixer.proj.bias"] = zeros(120);
        o.values[b + ".mlp.fc2.weight"] = zeros(240 * 120);
        o.values[b + ".mlp.fc2.bias"] = zeros(120);
    }
    // conv3: channels 0 and 1 hold swish(2), the others swish(0) = 0.
    o.values[E + ".conv3.conv.weight"] = zeros(120 * 480);
    std::vector<float> beta = zeros(480);
    beta[0] = beta[1] = 2.0f;
    identity_norm(E + ".conv3.norm", 480, beta);
    // conv4 reads the constant channels 480 and 481 of the concatenation through its left
    // tap (output 0) and its right tap (output 1). Weight layout [kx, ky, in, out].
    std::vector<float> w4 = zeros(3 * 3 * 960 * 60);
    auto at = [](int kx, int ky, int in, int out) { return kx + 3 * (ky + 3 * (in + 960 * out)); };
    w4[at(0, 1, 480, 0)] = 1.0f;
    w4[at(2, 1, 481, 1)] = 1.0f;
    o.values[E + ".conv4.conv.weight"] = w4;
    identity_norm(E + ".conv4.norm", 60, zeros(60));
    std::vector<float> w1 = zeros(60 * 120);
    w1[0 + 60 * 0] = 1.0f;
    w1[1 + 60 * 1] = 1.0f;
    o.values[E + ".conv1x1.conv.weight"] = w1;
    identity_norm(E + ".conv1x1.norm", 120, zeros(120));
    // Features f0 (0 at the first column) and f1 (0 at the last), g elsewhere.
    const float g = swish(swish(swish(2.0f)));
    const float K = 20.0f;
    std::vector<float> fc = zeros(120 * static_cast<size_t>(classes));
    std::vector<float> bias = filled(static_cast<size_t>(classes), -K * g);
    fc[0 + 120 * first] = -K;
    bias[first] = K * g;
    fc[1 + 120 * last] = -K;
    bias[last] = K * g;
    bias[middle] = K * g / 2;
    o.values["head.ctc_head.fc.weight"] = fc;
    o.values["head.ctc_head.fc.bias"] = bias;
    return o;
}

// A binary PPM image: white with a dark band.
inline void write_test_image(const std::string& path, int w, int h) {
    std::ofstream f(path, std::ios::binary);
    f << "P6\n" << w << " " << h << "\n255\n";
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            const unsigned char v = (y > h / 3 && y < 2 * h / 3 && x > 10 && x < w - 10) ? 20 : 240;
            f.put(static_cast<char>(v)).put(static_cast<char>(v)).put(static_cast<char>(v));
        }
    }
}

}  // namespace ocr_test
