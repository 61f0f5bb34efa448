#include "ocr-folded-conv.h"

#include "ocr-layers.h"

namespace pellan_ocr {

namespace {

ggml_tensor* add_bias(ggml_context* c, ggml_tensor* y, ggml_tensor* bias, FoldedConv::Layout layout) {
    if (bias == nullptr) {
        return y;
    }
    if (layout == FoldedConv::Layout::CWHN) {
        return ggml_add(c, y, bias);
    }
    return ggml_add(c, y, ggml_reshape_4d(c, bias, 1, 1, bias->ne[0], 1));
}

// rows: a product [OW*OH*N, out] whose rows are the pixels of every image in turn.
ggml_tensor* rows_to_whcn(ggml_context* c, ggml_tensor* rows, int64_t ow, int64_t oh, int64_t n) {
    const int64_t out = rows->ne[1];
    ggml_tensor* y = ggml_reshape_4d(c, rows, ow, oh, n, out);
    if (n == 1) {
        return ggml_reshape_4d(c, y, ow, oh, out, 1);
    }
    return ggml_cont(c, ggml_permute(c, y, 0, 1, 3, 2));
}

}  // namespace

ggml_tensor* to_cwhn(ggml_context* c, ggml_tensor* x) { return ggml_cont(c, ggml_permute(c, x, 1, 2, 0, 3)); }

ggml_tensor* to_whcn(ggml_context* c, ggml_tensor* x) { return ggml_cont(c, ggml_permute(c, x, 2, 0, 1, 3)); }

ggml_tensor* FoldedConv::forward(ModelContext* ctx, ggml_tensor* x, Layout in_layout, Layout out_layout) const {
    ggml_context* c = ctx->ctx_compute.get();
    auto convert = [c](ggml_tensor* t, Layout from, Layout to) {
        if (from == to) return t;
        return to == Layout::CWHN ? to_cwhn(c, t) : to_whcn(c, t);
    };
    ggml_tensor* y = nullptr;
    Layout produced = out_layout;
    switch (route) {
        case Route::Depthwise: {
            x = convert(x, in_layout, Layout::CWHN);
            // Both operands as views with channels innermost: ggml's vectorised depthwise kernel.
            ggml_tensor* xv = ggml_permute(c, x, 2, 0, 1, 3);        // (W, H, C, N) over (C, W, H, N)
            ggml_tensor* kv = ggml_permute(c, weight, 3, 2, 0, 1);   // (kw, kh, 1, C) over (C, 1, kw, kh)
            y = ggml_conv_2d_dw_direct(c, kv, xv, sw, sh, pw, ph, 1, 1);
            y = ggml_permute(c, y, 1, 2, 0, 3);  // (C, OW, OH, N), contiguous
            produced = Layout::CWHN;
            break;
        }
        case Route::Pointwise: {
            x = convert(x, in_layout, Layout::CWHN);
            const int64_t w = x->ne[1], h = x->ne[2], n = x->ne[3];
            ggml_tensor* x2 = ggml_reshape_2d(c, x, x->ne[0], w * h * n);
            if (out_layout == Layout::CWHN) {
                y = ggml_reshape_4d(c, ggml_mul_mat(c, weight, x2), out, w, h, n);
            } else {
                y = rows_to_whcn(c, ggml_mul_mat(c, x2, weight), w, h, n);
            }
            break;
        }
        case Route::Im2col: {
            x = convert(x, in_layout, Layout::WHCN);
            if (out_layout == Layout::WHCN) {
                // ggml's direct convolution gathers patches tile by tile into cache-sized
                // blocks: several times faster than whole-map F32 im2col, same sums.
                y = ggml_conv_2d_direct(c, weight, x, sw, sh, pw, ph, 1, 1);
                break;
            }
            ggml_tensor* cols = ggml_im2col(c, weight, x, sw, sh, pw, ph, 1, 1, true, GGML_TYPE_F32);
            const int64_t ow = cols->ne[1], oh = cols->ne[2], n = cols->ne[3];
            ggml_tensor* cols2 = ggml_reshape_2d(c, cols, cols->ne[0], ow * oh * n);
            ggml_tensor* w2 = ggml_reshape_2d(c, weight, cols->ne[0], out);
            if (out_layout == Layout::CWHN) {
                y = ggml_reshape_4d(c, ggml_mul_mat(c, w2, cols2), out, ow, oh, n);
            } else {
                y = rows_to_whcn(c, ggml_mul_mat(c, cols2, w2), ow, oh, n);
            }
            break;
        }
        case Route::Transpose:
            x = convert(x, in_layout, Layout::WHCN);
            y = ggml_conv_transpose_2d_p0(c, weight, x, sw);
            produced = Layout::WHCN;
            break;
        case Route::None:
            GGML_ASSERT(false && "convolution not folded");
    }
    y = add_bias(c, y, bias, produced);
    return convert(y, produced, out_layout);
}

}  // namespace pellan_ocr
