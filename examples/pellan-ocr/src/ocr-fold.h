// Inference form of the OCR networks, built once after the weights are bound and checked:
// every batch norm folded into the convolution before it, the parallel branches of each
// reparameterisable layer merged into one convolution, and each convolution given the
// fastest exact route ggml has for its shape. The bound weights stay as the file has them.
#pragma once

#include <tuple>
#include <vector>

#include "ocr-layers.h"

namespace pellan_ocr {

class TextDetector;
class TextRecognizer;

// A kernel and bias on the host, in ggml order: kernel [kw, kh, in, out] (in is 1 for a
// depthwise kernel; [k, k, out, in] for a transposed one), F32 values.
struct HostConv {
    int kw = 1, kh = 1, in = 0, out = 0;
    std::vector<double> w;
    std::vector<double> b;

    HostConv() = default;
    HostConv(int kw, int kh, int in, int out) : kw(kw), kh(kh), in(in), out(out), w(size_t(kw) * kh * in * out), b(out) {}
    double& at(int x, int y, int i, int o) { return w[((size_t(o) * in + i) * kh + y) * kw + x]; }
};

// Values of a bound weight on the host as doubles (F32 or F16).
std::vector<double> read_weight(const ggml_tensor* t);

// Folding arithmetic, exposed for tests.
namespace fold {

// y = (x - mean) / sqrt(var + eps) * weight + bias after the convolution, per output channel.
void batch_norm(HostConv& conv, const BatchNorm2d& bn, float eps);
// A kernel of the batch norm alone: identity through the centre tap.
HostConv identity(const BatchNorm2d& bn, int kw, int kh, bool depthwise, float eps);
// Adds `small`, centred, into `big` (same in/out, smaller or equal kernel).
void add_centred(HostConv& big, const HostConv& small);
// y * scale + bias with the two scalars of an affine block.
void affine(HostConv& conv, const LearnableAffineBlock& lab);

}  // namespace fold

// Collects folded kernels, then puts them into one context and backend buffer of the model
// context (ctx_folded, buf_folded) and points the layers' FoldedConv at them.
class FoldBuilder {
   public:
    // `target` must outlive the builder; its geometry is set here.
    void add(FoldedConv* target, FoldedConv::Route route, const HostConv& conv, std::tuple<int, int> stride,
             std::tuple<int, int> padding);
    // False (with a message on std::cerr) when the backend cannot hold them; the targets are
    // then left unfolded.
    bool upload(ModelContext* ctx);

   private:
    struct Entry {
        FoldedConv* target;
        FoldedConv geometry;
        std::vector<float> weight;
        std::vector<int64_t> weight_ne;
        std::vector<float> bias;
    };
    std::vector<Entry> entries_;
};

// The inference form of each network; call after the weights are bound and checked.
bool fold_weights(ModelContext* ctx, TextDetector& net);
bool fold_weights(ModelContext* ctx, TextRecognizer& net);

}  // namespace pellan_ocr
