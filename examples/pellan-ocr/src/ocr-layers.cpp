#include "ocr-layers.h"

#include "backends.h"
#include "tensor-shape.h"

#include <iostream>
#include <stdexcept>

namespace pellan_ocr {

ModelContext::ModelContext() {
    // Sized for the graph actually built (kMaxGraphNodes), not ggml's default graph size.
    buf_compute_meta.resize(ggml_tensor_overhead() * kMaxGraphNodes +
                            ggml_graph_overhead_custom(kMaxGraphNodes, false));
    ctx_data = make_unique_ggml_context(ggml_tensor_overhead() * 2048, nullptr, true);
    reset_compute();
    ggml_backend_load_all();
    backend = kavri::init_primary_backend();
    CHECK(backend) << "failed to initialize ggml backend";
    allocr.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend.get())));
}

void ModelContext::reset_compute() {
    ctx_compute = make_unique_ggml_context(buf_compute_meta.size(), buf_compute_meta.data(), true);
    gf = ggml_new_graph_custom(ctx_compute.get(), kMaxGraphNodes, false);
}

int64_t conv_output_size(int64_t in, int kernel, int stride, int padding, int dilation) {
    return (in + 2 * padding - dilation * (kernel - 1) - 1) / stride + 1;
}

// ---- BatchNorm2d ----

BatchNorm2d::BatchNorm2d(ModelContext* /*ctx*/, int num_features) : num_features(num_features) {}

ggml_tensor* BatchNorm2d::forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* eps) const {
    ggml_context* c = ctx->ctx_compute.get();
    auto per_channel = [&](ggml_tensor* t) { return ggml_reshape_4d(c, t, 1, 1, num_features, 1); };
    ggml_tensor* e = ggml_reshape_4d(c, eps, 1, 1, 1, 1);
    ggml_tensor* denom = ggml_sqrt(c, ggml_add(c, per_channel(running_var), e));
    ggml_tensor* y = ggml_div(c, ggml_sub(c, x, per_channel(running_mean)), denom);
    return ggml_add(c, ggml_mul(c, y, per_channel(weight)), per_channel(bias));
}

// ---- ConvBNLayer ----

ConvBNLayer::ConvBNLayer(ModelContext* ctx, int in_channels, int out_channels, int kernel_size, IntOrPair stride,
                         int groups, float /*lr_mult*/)
    : conv(ctx, in_channels, out_channels, kernel_size, stride, (kernel_size - 1) / 2, 1, groups, false),
      bn(ctx, out_channels) {}

ggml_tensor* ConvBNLayer::forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* eps) const {
    if (folded.ready()) {
        return folded.forward(ctx, x);
    }
    return bn.forward(ctx, conv.forward(ctx, x), eps);
}

// ---- ConvTranspose2d ----

ConvTranspose2d::ConvTranspose2d(ModelContext* /*ctx*/, int in_channels, int out_channels, int kernel_size, int stride,
                                 int padding, int output_padding, int groups, int dilation, bool bias)
    : in_channels(in_channels),
      out_channels(out_channels),
      kernel_size(kernel_size),
      stride(stride),
      padding(padding),
      output_padding(output_padding),
      groups(groups),
      dilation(dilation),
      use_bias(bias) {
    if (dilation != 1) {
        throw std::runtime_error("KAVRIML: ConvTranspose2D dilation != 1 not supported");
    }
    if (padding != 0 || output_padding != 0) {
        throw std::runtime_error("KAVRIML: ConvTranspose2D padding/output_padding != 0 not supported");
    }
    if (groups != 1) {
        throw std::runtime_error("KAVRIML: ConvTranspose2D groups != 1 not supported");
    }
}

ggml_tensor* ConvTranspose2d::forward(ModelContext* ctx, ggml_tensor* x) const {
    ggml_context* c = ctx->ctx_compute.get();
    ggml_tensor* y = ggml_conv_transpose_2d_p0(c, weight, x, stride);
    if (use_bias && bias != nullptr) {
        y = ggml_add(c, y, ggml_reshape_4d(c, bias, 1, 1, out_channels, 1));
    }
    return y;
}

// ---- AdaptivePool2d ----

AdaptivePool2d::AdaptivePool2d(ModelContext* /*ctx*/, ggml_op_pool op, int W_out, int H_out)
    : op(op), W_out(W_out), H_out(H_out) {}

ggml_tensor* AdaptivePool2d::forward(ModelContext* ctx, ggml_tensor* x) const {
    const int W_in = static_cast<int>(x->ne[0]);
    const int H_in = static_cast<int>(x->ne[1]);
    GGML_ASSERT(W_in % W_out == 0);
    GGML_ASSERT(H_in % H_out == 0);
    const int k0 = W_in / W_out;
    const int k1 = H_in / H_out;
    return ggml_pool_2d(ctx->ctx_compute.get(), x, op, k0, k1, k0, k1, 0, 0);
}

// ---- LearnableAffineBlock and Act ----

LearnableAffineBlock::LearnableAffineBlock(ModelContext* /*ctx*/, float /*scale_value*/, float /*bias_value*/) {}

ggml_tensor* LearnableAffineBlock::forward(ModelContext* ctx, ggml_tensor* x) const {
    ggml_context* c = ctx->ctx_compute.get();
    return ggml_add(c, ggml_mul(c, x, scale), bias);
}

Act::Act(ModelContext* ctx, ActType type, float scale_value, float bias_value)
    : act_type(type), lab(ctx, scale_value, bias_value) {}

ggml_tensor* Act::forward(ModelContext* ctx, ggml_tensor* x) const {
    ggml_context* c = ctx->ctx_compute.get();
    ggml_tensor* y = nullptr;
    switch (act_type) {
        case HARDSWISH:
            y = ggml_hardswish(c, x);
            break;
        case RELU:
            y = ggml_relu(c, x);
            break;
        default:
            CHECK(false) << "Unknown activation function.";
    }
    return lab.forward(ctx, y);
}

// ---- weight names ----

void map_Conv2D(WeightMap& map, const std::string& prefix, Conv2D& conv) {
    if (conv.in_channels == -1) {
        return;
    }
    map[join_name(prefix, "weight")] = &conv.weight;
    if (conv.use_bias) {
        map[join_name(prefix, "bias")] = &conv.bias;
    }
}

void map_BatchNorm2d(WeightMap& map, const std::string& prefix, BatchNorm2d& bn) {
    if (!bn.present()) {
        return;
    }
    map[join_name(prefix, "weight")] = &bn.weight;
    map[join_name(prefix, "bias")] = &bn.bias;
    map[join_name(prefix, "running_mean")] = &bn.running_mean;
    map[join_name(prefix, "running_var")] = &bn.running_var;
}

void map_ConvBNLayer(WeightMap& map, const std::string& prefix, ConvBNLayer& layer) {
    map_Conv2D(map, join_name(prefix, "conv"), layer.conv);
    map_BatchNorm2d(map, join_name(prefix, "bn"), layer.bn);
}

void map_ConvTranspose2d(WeightMap& map, const std::string& prefix, ConvTranspose2d& conv) {
    map[join_name(prefix, "weight")] = &conv.weight;
    if (conv.use_bias) {
        map[join_name(prefix, "bias")] = &conv.bias;
    }
}

void map_LayerNorm(WeightMap& map, const std::string& prefix, LayerNorm& norm) {
    map[join_name(prefix, "weight")] = &norm.weight;
    map[join_name(prefix, "bias")] = &norm.bias;
}

void map_Linear(WeightMap& map, const std::string& prefix, Linear& linear) {
    map[join_name(prefix, "weight")] = &linear.weight;
    if (linear.use_bias) {
        map[join_name(prefix, "bias")] = &linear.bias;
    }
}

void map_LearnableAffineBlock(WeightMap& map, const std::string& prefix, LearnableAffineBlock& lab) {
    map[join_name(prefix, "scale")] = &lab.scale;
    map[join_name(prefix, "bias")] = &lab.bias;
}

// ---- weight checks ----

namespace weight_check {
namespace {

bool type_allowed(ggml_type type, Kind kind) {
    if (kind == Kind::Vector) {
        return type == GGML_TYPE_F32;
    }
    return type == GGML_TYPE_F32 || type == GGML_TYPE_F16;
}

}  // namespace

bool tensor(const ggml_tensor* t, std::vector<int64_t> ne, Kind kind) {
    if (t == nullptr) {
        std::cerr << "Weight tensor missing" << std::endl;
        return false;
    }
    ne.resize(GGML_MAX_DIMS, 1);
    if (!tensor_has_shape(t, ne)) {
        std::cerr << "Weight tensor " << ggml_get_name(t) << " has shape " << shape_text(t->ne, GGML_MAX_DIMS)
                  << ", expected " << shape_text(ne.data(), GGML_MAX_DIMS) << std::endl;
        return false;
    }
    if (!type_allowed(t->type, kind)) {
        std::cerr << "Weight tensor " << ggml_get_name(t) << " has type " << ggml_type_name(t->type) << ", expected "
                  << (kind == Kind::Vector ? "f32" : "f32 or f16") << std::endl;
        return false;
    }
    return true;
}

bool conv2d(const Conv2D& conv) {
    if (conv.in_channels == -1) {
        return true;
    }
    const int64_t in = conv.depthwise ? 1 : conv.in_channels;
    if (!tensor(conv.weight, {std::get<0>(conv.kernel_size), std::get<1>(conv.kernel_size), in, conv.out_channels},
                Kind::Kernel)) {
        return false;
    }
    return !conv.use_bias || tensor(conv.bias, {conv.out_channels}, Kind::Vector);
}

bool batch_norm(const BatchNorm2d& bn) {
    if (!bn.present()) {
        return true;
    }
    for (const ggml_tensor* t : {bn.weight, bn.bias, bn.running_mean, bn.running_var}) {
        if (!tensor(t, {bn.num_features}, Kind::Vector)) {
            return false;
        }
    }
    return true;
}

bool conv_bn(const ConvBNLayer& layer) { return conv2d(layer.conv) && batch_norm(layer.bn); }

bool conv_transpose(const ConvTranspose2d& conv) {
    if (!tensor(conv.weight, {conv.kernel_size, conv.kernel_size, conv.out_channels, conv.in_channels}, Kind::Kernel)) {
        return false;
    }
    return !conv.use_bias || tensor(conv.bias, {conv.out_channels}, Kind::Vector);
}

bool layer_norm(const LayerNorm& norm, int64_t dim) {
    return tensor(norm.weight, {dim}, Kind::Vector) && tensor(norm.bias, {dim}, Kind::Vector);
}

bool linear(const Linear& linear, int64_t in, int64_t out) {
    if (out < 0 && linear.weight != nullptr) {
        out = linear.weight->ne[1];
    }
    if (out < 1 || !tensor(linear.weight, {in, out}, Kind::Matrix)) {
        if (out < 1) {
            std::cerr << "Weight tensor " << (linear.weight ? ggml_get_name(linear.weight) : "") << " has no outputs"
                      << std::endl;
        }
        return false;
    }
    return !linear.use_bias || tensor(linear.bias, {out}, Kind::Vector);
}

bool affine(const LearnableAffineBlock& lab) {
    return tensor(lab.scale, {1}, Kind::Vector) && tensor(lab.bias, {1}, Kind::Vector);
}

}  // namespace weight_check

}  // namespace pellan_ocr
