/*
 * Holds the shared model context and the reference graphs of the OCR's simple layers. ModelContext
 * keeps a weight context, a compute context rebuilt over one reusable metadata buffer, the backend
 * and a graph allocator. Each layer's forward adds ggml operations to ctx_compute; ConvBNLayer
 * uses its FoldedConv once one is built and its stored convolution and batch norm otherwise. Each
 * layer's add_slots registers its weights with name, shape and kind; the map_ functions bind them,
 * and check_bound_weights rejects any missing, misshapen or mistyped tensor before use.
 */
#include "ocr-layers.h"

#include "backends.h"
#include "tensor-shape.h"
#include "thread-count.h"

#include <iostream>
#include <stdexcept>

namespace pellan_ocr {

// buf_compute_meta must be sized before reset_compute, because the compute context is created over
// that buffer's memory.
ModelContext::ModelContext() {
    // Sized for the graph actually built (kMaxGraphNodes), not ggml's default graph size.
    buf_compute_meta.resize(ggml_tensor_overhead() * kMaxGraphNodes +
                            ggml_graph_overhead_custom(kMaxGraphNodes, false));
    // Room for the headers of 2048 weight tensors; the context gets no data buffer here.
    ctx_data = make_unique_ggml_context(ggml_tensor_overhead() * 2048, nullptr, true);
    reset_compute();
    backend = kavri::init_primary_backend();
    CHECK(backend) << "failed to initialize ggml backend";
    kavri::set_n_threads(backend.get(), kavri::default_thread_count());
    allocr.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend.get())));
}

void ModelContext::reset_compute() {
    // Replacing ctx_compute frees the previous compute context, so tensors built before this call
    // must not be used afterwards; gf is recreated in the new context for the same reason.
    ctx_compute = make_unique_ggml_context(buf_compute_meta.size(), buf_compute_meta.data(), true);
    gf = ggml_new_graph_custom(ctx_compute.get(), kMaxGraphNodes, false);
}

// Integer division truncates, so a last partial window is dropped. For example, in 32, kernel 3,
// stride 2, padding 1, dilation 1 gives (32 + 2 - 2 - 1) / 2 + 1 = 15 + 1 = 16.
int64_t conv_output_size(int64_t in, int kernel, int stride, int padding, int dilation) {
    return (in + 2 * padding - dilation * (kernel - 1) - 1) / stride + 1;
}

// ---- BatchNorm2d ----

BatchNorm2d::BatchNorm2d(ModelContext* /*ctx*/, int num_features) : num_features(num_features) {}

// x must be (W, H, C, N) with C equal to num_features: the statistics are reshaped to (1, 1, C, 1)
// and eps to one element, so both broadcast over every pixel.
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
    // The folded kernel already contains the batch norm, so eps goes unused on this path; the
    // default layouts take and return (W, H, C, N), the same as the unfolded path.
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
    // ggml_conv_transpose_2d_p0 takes only a stride, so any dilation, padding or grouping is
    // refused here rather than computed wrongly.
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
    // A bias is added only when the layer declares one and a tensor has been bound to it.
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
    // Kernel and stride are both the input size divided by the output size. For example, W_in 64
    // and W_out 1 give one 64-wide window; sizes that do not divide exactly stop at the assertion.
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
    // scale and bias are one-element tensors that broadcast over the whole map.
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

void BatchNorm2d::add_slots(kavri::WeightSlots& slots, const std::string& prefix) {
    // A batch norm that is not present registers no slots, so no weights are expected for it.
    if (!present()) {
        return;
    }
    for (auto [name, slot] : {std::pair{"weight", &weight}, {"bias", &bias}, {"running_mean", &running_mean},
                              {"running_var", &running_var}}) {
        slots.push_back({join_name(prefix, name), slot, {num_features}, kavri::WeightKind::Vector});
    }
}

void ConvBNLayer::add_slots(kavri::WeightSlots& slots, const std::string& prefix) {
    kavri::add_children(slots, prefix, "conv", conv, "bn", bn);
}

void ConvTranspose2d::add_slots(kavri::WeightSlots& slots, const std::string& prefix) {
    // The transposed kernel is registered as (k, k, out, in), with out before in, which differs
    // from an ordinary convolution's order.
    slots.push_back({join_name(prefix, "weight"), &weight, {kernel_size, kernel_size, out_channels, in_channels},
                     kavri::WeightKind::Kernel});
    if (use_bias) {
        slots.push_back({join_name(prefix, "bias"), &bias, {out_channels}, kavri::WeightKind::Vector});
    }
}

void LearnableAffineBlock::add_slots(kavri::WeightSlots& slots, const std::string& prefix) {
    slots.push_back({join_name(prefix, "scale"), &scale, {1}, kavri::WeightKind::Vector});
    slots.push_back({join_name(prefix, "bias"), &bias, {1}, kavri::WeightKind::Vector});
}

void Act::add_slots(kavri::WeightSlots& slots, const std::string& prefix) { lab.add_slots(slots, join_name(prefix, "lab")); }

void map_Conv2D(WeightMap& map, const std::string& prefix, Conv2D& conv) { bind_slots(map, prefix, conv); }

void map_BatchNorm2d(WeightMap& map, const std::string& prefix, BatchNorm2d& bn) { bind_slots(map, prefix, bn); }

void map_ConvBNLayer(WeightMap& map, const std::string& prefix, ConvBNLayer& layer) {
    bind_slots(map, prefix, layer);
}

void map_ConvTranspose2d(WeightMap& map, const std::string& prefix, ConvTranspose2d& conv) {
    bind_slots(map, prefix, conv);
}

void map_LayerNorm(WeightMap& map, const std::string& prefix, LayerNorm& norm) { bind_slots(map, prefix, norm); }

void map_Linear(WeightMap& map, const std::string& prefix, Linear& linear) { bind_slots(map, prefix, linear); }

bool check_bound_weights(const kavri::WeightSlots& slots) {
    // Each slot is taken by value, so changing its kind affects only this check and never the
    // caller's slot list.
    for (kavri::WeightSlot slot : slots) {
        // The OCR's matrices, like its kernels, are F32 or F16.
        if (slot.kind == kavri::WeightKind::Matrix) {
            slot.kind = kavri::WeightKind::Kernel;
        }
        const ggml_tensor* t = *slot.slot;
        switch (kavri::weight_fault(slot, t)) {
            case kavri::WeightFault::None:
                continue;
            case kavri::WeightFault::Missing:
                std::cerr << "Weight tensor missing" << std::endl;
                return false;
            case kavri::WeightFault::Shape: {
                std::vector<int64_t> ne = slot.ne;
                // The expected shape is padded with ones to GGML_MAX_DIMS, so it prints in the
                // same form as the tensor's own ne.
                ne.resize(GGML_MAX_DIMS, 1);
                std::cerr << "Weight tensor " << slot.name << " has shape " << shape_text(t->ne, GGML_MAX_DIMS)
                          << ", expected " << shape_text(ne.data(), GGML_MAX_DIMS) << std::endl;
                return false;
            }
            case kavri::WeightFault::Type:
                std::cerr << "Weight tensor " << slot.name << " has type " << ggml_type_name(t->type)
                          << ", expected " << kavri::weight_types_text(slot.kind) << std::endl;
                return false;
        }
    }
    return true;
}

}  // namespace pellan_ocr
