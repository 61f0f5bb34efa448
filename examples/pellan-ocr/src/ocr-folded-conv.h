// A convolution whose batch norms, parallel branches and affine blocks are folded into one
// kernel and bias, and the ggml route that runs it.
#pragma once

#include "ggml.h"

namespace pellan_ocr {

struct ModelContext;

// One convolution (or transposed 2x2 stride-2 convolution) with everything linear after it
// folded into its kernel and bias. Maps are (W, H, C, N) ("whcn") or, inside the backbone,
// channels innermost (C, W, H, N) ("cwhn"), where a 1x1 convolution is one matrix product
// and the depthwise kernel vectorises over channels.
class FoldedConv {
   public:
    enum class Route {
        None,       // not folded: the layer runs its stored graph
        Depthwise,  // direct depthwise convolution on channels-innermost maps
        Pointwise,  // 1x1, stride 1: one matrix product on channels-innermost maps
        Im2col,     // any other convolution: F32 patches and matrix products (ggml's direct
                    // convolution into (W, H, C, N); whole-map patches into channels innermost)
        Shifted,    // k x k, stride 1, same padding, channels innermost: one matrix product gives
                    // every tap's outputs at every padded pixel, then the taps' shifted sum
        Transpose,  // transposed convolution, stride = kernel, no padding, channels innermost:
                    // one matrix product gives each input pixel's output block, then a reorder
    };

    Route route = Route::None;
    int in = 0, out = 0;
    int kw = 1, kh = 1;  // kernel width and height
    int sw = 1, sh = 1;  // stride
    int pw = 0, ph = 0;  // padding
    // Pointwise, Im2col and Transpose over fewer than kOuterBelow products per output: the
    // product as a sum of outer products, vectorised over the output channels. ggml's tiled
    // kernels then spend more on reducing each short dot product than on the products.
    static constexpr int kOuterBelow = 32;
    bool outer = false;
    // Depthwise: (C, 1, kw, kh), channels innermost; Pointwise: (in, out), where `in` may
    // exceed the map's channels (the map then gets zero channels up to it); Im2col: (kw, kh,
    // in, out); with `outer` both transposed, (out, kw * kh * in); Shifted and Transpose:
    // (in, kw * kh * out), row o + out * (x + kw * y) for tap (x, y), with `outer` Transpose
    // transposed, (kw * kh * out, in). All F32.
    ggml_tensor* weight = nullptr;
    ggml_tensor* bias = nullptr;    // [out], F32

    // WHCN: (W, H, C, N); CWHN: (C, W, H, N). Both contiguous.
    enum class Layout { WHCN, CWHN };

    bool ready() const { return route != Route::None && weight != nullptr; }

    // x in `in` layout -> the result in `out` layout; a layout change the route cannot fold
    // into its matrix product costs one copy.
    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x, Layout in = Layout::WHCN, Layout out = Layout::WHCN) const;
    // Depthwise or Pointwise, channels innermost in and out: the product before its bias
    // (contiguous), for a later operation that adds the bias on its way.
    ggml_tensor* forward_unbiased_cwhn(ModelContext* ctx, ggml_tensor* x) const;
    // Shifted only, channels innermost: the convolution of the channel concatenation of
    // `coarse` enlarged twice by nearest neighbours and `fine`. The parts go straight into
    // the padded map, without the enlarged map or the concatenation.
    ggml_tensor* forward_up2_concat(ModelContext* ctx, ggml_tensor* coarse, ggml_tensor* fine) const;

   private:
    // Shifted: the padded map (C, W + 2 pw, H + 2 ph, N) -> the taps' sum (out, W, H, N),
    // before the bias; a strided view when the bias add will gather it.
    ggml_tensor* shifted_sum(ggml_context* c, ggml_tensor* xp, int64_t W, int64_t H, int64_t N) const;
};

// The two values of an affine block after an activation: y * scale + shift.
struct AffineValues {
    float scale = 1.0f;
    float shift = 0.0f;
};

// One pass over a contiguous channels-innermost map y (C, ...): v = y + bias (per channel),
// then v * clamp(v / 6 + 1/2, 0, 1) * a.scale + a.shift. ggml's own route takes five
// operations, each a pass over the map and a wait for every thread. `a` must live until
// the graph has run.
ggml_tensor* bias_hardswish_affine(ggml_context* c, ggml_tensor* y, ggml_tensor* bias, const AffineValues* a);

// (W, H, C, N) <-> (C, W, H, N), both contiguous.
ggml_tensor* to_cwhn(ggml_context* c, ggml_tensor* x);
ggml_tensor* to_whcn(ggml_context* c, ggml_tensor* x);

}  // namespace pellan_ocr
