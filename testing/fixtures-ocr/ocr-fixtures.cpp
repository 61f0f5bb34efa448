#include "ocr-fixtures.h"

#include <cmath>
#include <functional>
#include <stdexcept>
#include <tuple>

namespace kavri_fixture {

namespace {

using Role = OcrTensor::Role;

struct TensorList {
    std::vector<OcrTensor> out;

    void add(const std::string& name, Shape ne, Role role) { out.push_back({name, std::move(ne), role}); }
    void batch_norm(const std::string& p, int64_t c) {
        add(p + ".weight", {c}, Role::NormWeight);
        add(p + ".bias", {c}, Role::NormBias);
        add(p + ".running_mean", {c}, Role::RunningMean);
        add(p + ".running_var", {c}, Role::RunningVar);
    }
    void conv(const std::string& p, int64_t kw, int64_t kh, int64_t in, int64_t out, bool bias) {
        add(p + ".weight", {kw, kh, in, out}, Role::Kernel);
        if (bias) add(p + ".bias", {out}, Role::Bias);
    }
    void affine(const std::string& p) {
        add(p + ".scale", {1}, Role::AffineScale);
        add(p + ".bias", {1}, Role::AffineBias);
    }
    void linear(const std::string& p, int64_t in, int64_t out) {
        add(p + ".weight", {in, out}, Role::Matrix);
        add(p + ".bias", {out}, Role::Bias);
    }
    void layer_norm(const std::string& p, int64_t c) {
        add(p + ".weight", {c}, Role::NormWeight);
        add(p + ".bias", {c}, Role::NormBias);
    }
};

// One backbone block row with the channel counts already scaled.
struct BlockRow {
    int k;
    int64_t in, out;
    bool int_stride_one;  // the stride is the plain integer 1
    bool se;
};

// Reparameterisable layer: four k x k branches, a 1 x 1 branch when k > 1, an identity
// branch for an integer stride of 1 with equal widths.
void rep_layer(TensorList& l, const std::string& p, int k, int64_t in, int64_t out, bool depthwise,
               bool int_stride_one) {
    if (int_stride_one && in == out) l.batch_norm(p + ".identity", in);
    for (int j = 0; j < 4; j++) {
        const std::string b = p + ".conv_kxk." + std::to_string(j);
        l.conv(b + ".conv", k, k, depthwise ? 1 : in, out, false);
        l.batch_norm(b + ".bn", out);
    }
    if (k > 1) {
        l.conv(p + ".conv_1x1.conv", 1, 1, depthwise ? 1 : in, out, false);
        l.batch_norm(p + ".conv_1x1.bn", out);
    }
    l.affine(p + ".lab");
    l.affine(p + ".act.lab");
}

void backbone(TensorList& l, const std::vector<std::vector<BlockRow>>& stages) {
    l.conv("backbone.conv1.conv", 3, 3, 3, 16, false);
    l.batch_norm("backbone.conv1.bn", 16);
    for (size_t s = 0; s < stages.size(); s++) {
        for (size_t i = 0; i < stages[s].size(); i++) {
            const BlockRow& r = stages[s][i];
            const std::string b = "backbone.blocks" + std::to_string(s + 2) + "." + std::to_string(i);
            rep_layer(l, b + ".dw_conv", r.k, r.in, r.in, true, r.int_stride_one);
            if (r.se) {
                l.conv(b + ".se.conv1", 1, 1, r.in, r.in / 4, true);
                l.conv(b + ".se.conv2", 1, 1, r.in / 4, r.in, true);
            }
            rep_layer(l, b + ".pw_conv", 1, r.in, r.out, false, true);
        }
    }
}

std::vector<BlockRow> repeat(BlockRow first, BlockRow rest, int n_rest) {
    std::vector<BlockRow> v = {first};
    for (int i = 0; i < n_rest; i++) v.push_back(rest);
    return v;
}

float uniform(uint32_t& state) {
    // xorshift32: small and the same everywhere.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<float>(state) / 4294967296.0f;  // [0, 1)
}

uint32_t name_seed(const std::string& name, uint32_t seed) {
    uint32_t h = 2166136261u ^ seed;
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    return h ? h : 1u;
}

int64_t fan_in(const OcrTensor& t) {
    if (t.role == Role::Matrix) return t.ne[0];
    // Kernels [kw, kh, in, out]; a transposed kernel [k, k, out, in] gathers `in` inputs per output.
    if (t.name.find("binarize.conv2") != std::string::npos || t.name.find("binarize.conv3") != std::string::npos) {
        return t.ne[3];
    }
    return t.ne[0] * t.ne[1] * t.ne[2];
}

void write(const std::string& path, const std::vector<OcrTensor>& tensors, const OcrFixtureOptions& o) {
    GgufWriter w(o.tensors);
    for (const OcrTensor& t : tensors) {
        auto given = o.values.find(t.name);
        const std::vector<float> v = given != o.values.end() ? given->second : ocr_tensor_values(t, o.seed);
        const bool vector = t.role != Role::Kernel && t.role != Role::Matrix;
        w.add_tensor(t.name, t.ne, v, vector ? GGML_TYPE_F32 : o.kernel_type);
    }
    w.write(path);
}

}  // namespace

std::vector<OcrTensor> ocr_detector_tensors() {
    TensorList l;
    // Channel counts of the detection variant at scale 0.75.
    backbone(l, {
                    {{3, 16, 32, true, false}},
                    {{3, 32, 48, false, false}, {3, 48, 48, true, false}},
                    {{3, 48, 96, false, false}, {3, 96, 96, true, false}},
                    repeat({3, 96, 192, false, false}, {5, 192, 192, true, false}, 4),
                    {{5, 192, 384, false, true},
                     {5, 384, 384, true, true},
                     {5, 384, 384, true, false},
                     {5, 384, 384, true, false}},
                });
    const int64_t widths[4] = {48, 96, 192, 384};
    const int64_t narrowed[4] = {12, 18, 42, 360};
    for (int i = 0; i < 4; i++) {
        l.conv("backbone.layer_list." + std::to_string(i), 1, 1, widths[i], narrowed[i], true);
    }
    for (int i = 0; i < 4; i++) {
        const std::string p = "neck.ins_conv." + std::to_string(i);
        l.conv(p + ".in_conv", 1, 1, narrowed[i], 96, false);
        l.conv(p + ".se_block.conv1", 1, 1, 96, 24, true);
        l.conv(p + ".se_block.conv2", 1, 1, 24, 96, true);
    }
    for (int i = 0; i < 4; i++) {
        const std::string p = "neck.inp_conv." + std::to_string(i);
        l.conv(p + ".in_conv", 3, 3, 96, 24, false);
        l.conv(p + ".se_block.conv1", 1, 1, 24, 6, true);
        l.conv(p + ".se_block.conv2", 1, 1, 6, 24, true);
    }
    l.conv("head.binarize.conv1", 3, 3, 96, 24, false);
    l.batch_norm("head.binarize.conv_bn1", 24);
    l.add("head.binarize.conv2.weight", {2, 2, 24, 24}, Role::Kernel);
    l.add("head.binarize.conv2.bias", {24}, Role::Bias);
    l.batch_norm("head.binarize.conv_bn2", 24);
    l.add("head.binarize.conv3.weight", {2, 2, 1, 24}, Role::Kernel);
    l.add("head.binarize.conv3.bias", {1}, Role::Bias);
    return l.out;
}

std::vector<OcrTensor> ocr_recognizer_tensors(int64_t classes) {
    TensorList l;
    // Channel counts of the recognition variant at scale 0.95; pair strides never give an identity branch.
    backbone(l, {
                    {{3, 16, 32, true, false}},
                    {{3, 32, 64, true, false}, {3, 64, 64, true, false}},
                    {{3, 64, 128, false, false}, {3, 128, 128, true, false}},
                    repeat({3, 128, 240, false, false}, {5, 240, 240, true, false}, 4),
                    {{5, 240, 480, false, true},
                     {5, 480, 480, true, true},
                     {5, 480, 480, false, false},
                     {5, 480, 480, true, false}},
                });
    const std::string e = "head.ctc_encoder.encoder";
    auto conv_bn = [&](const std::string& p, int64_t kw, int64_t kh, int64_t in, int64_t out) {
        l.conv(p + ".conv", kw, kh, in, out, false);
        l.batch_norm(p + ".norm", out);
    };
    conv_bn(e + ".conv1", 3, 1, 480, 60);
    conv_bn(e + ".conv2", 1, 1, 60, 120);
    conv_bn(e + ".conv3", 1, 1, 120, 480);
    conv_bn(e + ".conv4", 3, 3, 960, 60);
    conv_bn(e + ".conv1x1", 1, 1, 60, 120);
    for (int i = 0; i < 2; i++) {
        const std::string b = e + ".svtr_block." + std::to_string(i);
        l.linear(b + ".mixer.qkv", 120, 360);
        l.linear(b + ".mixer.proj", 120, 120);
        l.linear(b + ".mlp.fc1", 120, 240);
        l.linear(b + ".mlp.fc2", 240, 120);
        l.layer_norm(b + ".norm1", 120);
        l.layer_norm(b + ".norm2", 120);
    }
    l.layer_norm(e + ".norm", 120);
    l.linear("head.ctc_head.fc", 120, classes);
    return l.out;
}

std::vector<float> ocr_tensor_values(const OcrTensor& t, uint32_t seed) {
    size_t n = 1;
    for (int64_t d : t.ne) n *= static_cast<size_t>(d);
    uint32_t state = name_seed(t.name, seed);
    auto u = [&](float lo, float hi) { return lo + (hi - lo) * uniform(state); };
    std::vector<float> v(n);
    const bool branch_norm = t.name.find(".conv_kxk.") != std::string::npos ||
                             t.name.find(".conv_1x1.") != std::string::npos ||
                             t.name.find(".identity.") != std::string::npos;
    for (float& x : v) {
        switch (t.role) {
            case Role::Kernel:
            case Role::Matrix: {
                // Unit-variance outputs for unit-variance inputs.
                const float a = std::sqrt(3.0f / static_cast<float>(fan_in(t)));
                x = u(-a, a);
                break;
            }
            case Role::Bias:
            case Role::NormBias:
                x = u(-0.1f, 0.1f);
                break;
            case Role::NormWeight:
                // The six branches of a reparameterisable layer are summed: keep each small.
                x = branch_norm ? u(0.3f, 0.5f) : u(0.8f, 1.2f);
                break;
            case Role::RunningMean:
                x = u(-0.1f, 0.1f);
                break;
            case Role::RunningVar:
                x = u(0.5f, 1.5f);
                break;
            case Role::AffineScale:
                x = u(0.9f, 1.1f);
                break;
            case Role::AffineBias:
                x = u(-0.05f, 0.05f);
                break;
        }
    }
    return v;
}

void write_ocr_detector(const std::string& path, const OcrFixtureOptions& options) {
    write(path, ocr_detector_tensors(), options);
}

void write_ocr_recognizer(const std::string& path, const OcrFixtureOptions& options) {
    write(path, ocr_recognizer_tensors(options.classes), options);
}

}  // namespace kavri_fixture
