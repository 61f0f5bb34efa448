#include "ocr-folded-conv.h"

#include "ocr-layers.h"
#include "thread-rows.h"

#include <algorithm>
#include <cstdint>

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

// ggml's set keeps its strides and offset as 32-bit values.
bool settable(const ggml_tensor* t) { return ggml_nbytes(t) <= size_t(INT32_MAX); }

// x (C, W, H, N) inside a zero border of pw columns and ph rows. ggml's pad visits every
// element with its own index checks; filling and then copying whole rows runs on vector
// kernels.
ggml_tensor* pad_cwhn(ggml_context* c, ggml_tensor* x, int pw, int ph) {
    const int64_t C = x->ne[0], W = x->ne[1], H = x->ne[2], N = x->ne[3];
    ggml_tensor* z = ggml_new_tensor_4d(c, GGML_TYPE_F32, C, W + 2 * pw, H + 2 * ph, N);
    if (!settable(z)) return ggml_pad_ext(c, x, 0, 0, pw, pw, ph, ph, 0, 0);
    z = ggml_fill_inplace(c, z, 0.0f);
    ggml_tensor* rows = ggml_reshape_3d(c, ggml_is_contiguous(x) ? x : ggml_cont(c, x), C * W, H, N);
    return ggml_set_inplace(c, z, rows, z->nb[2], z->nb[3], z->nb[3], ph * z->nb[2] + pw * z->nb[1]);
}

// x (C, R) with zero rows up to (K, R), for a kernel widened to K input channels.
ggml_tensor* pad_channels(ggml_context* c, ggml_tensor* x, int64_t k) {
    ggml_tensor* z = ggml_new_tensor_2d(c, GGML_TYPE_F32, k, x->ne[1]);
    if (!settable(z)) return ggml_pad(c, x, int(k - x->ne[0]), 0, 0, 0);
    z = ggml_fill_inplace(c, z, 0.0f);
    return ggml_set_inplace(c, z, x, z->nb[1], z->nb[2], z->nb[3], 0);
}

void bias_hardswish_affine_rows(ggml_tensor* dst, const ggml_tensor* y, const ggml_tensor* bias, int ith, int nth,
                                void* userdata) {
    const AffineValues a = *static_cast<const AffineValues*>(userdata);
    const int64_t C = y->ne[0], rows = ggml_nelements(y) / C;
    const auto [r0, r1] = kavri::thread_rows(rows, ith, nth);
    const float* b = static_cast<const float*>(bias->data);
    for (int64_t r = r0; r < r1; r++) {
        const float* in = static_cast<const float*>(y->data) + r * C;
        float* out = static_cast<float*>(dst->data) + r * C;
        for (int64_t i = 0; i < C; i++) {
            const float v = in[i] + b[i];
            const float g = std::min(std::max(v * (1.0f / 6.0f) + 0.5f, 0.0f), 1.0f);
            out[i] = v * g * a.scale + a.shift;
        }
    }
}

}  // namespace

ggml_tensor* bias_hardswish_affine(ggml_context* c, ggml_tensor* y, ggml_tensor* bias, const AffineValues* a) {
    GGML_ASSERT(ggml_is_contiguous(y) && ggml_is_contiguous(bias) && y->type == GGML_TYPE_F32 &&
                bias->type == GGML_TYPE_F32 && bias->ne[0] == y->ne[0]);
    return ggml_map_custom2(c, y, bias, bias_hardswish_affine_rows, GGML_N_TASKS_MAX, const_cast<AffineValues*>(a));
}

ggml_tensor* FoldedConv::forward_unbiased_cwhn(ModelContext* ctx, ggml_tensor* x) const {
    GGML_ASSERT(route == Route::Depthwise || route == Route::Pointwise);
    FoldedConv plain = *this;
    plain.bias = nullptr;
    return plain.forward(ctx, x, Layout::CWHN, Layout::CWHN);
}

ggml_tensor* to_cwhn(ggml_context* c, ggml_tensor* x) { return ggml_cont(c, ggml_permute(c, x, 1, 2, 0, 3)); }

ggml_tensor* to_whcn(ggml_context* c, ggml_tensor* x) { return ggml_cont(c, ggml_permute(c, x, 2, 0, 1, 3)); }

ggml_tensor* FoldedConv::shifted_sum(ggml_context* c, ggml_tensor* xp, int64_t W, int64_t H, int64_t N) const {
    // On the padded map, flattened, output pixel q is the sum over taps (x, y) of tap
    // (x, y)'s product at q + (y - ph) * Wp + (x - pw): each tap's term is one contiguous
    // range of the product, and every image's padding keeps the taps of its valid pixels
    // inside it.
    const int64_t C = xp->ne[0], wp = W + 2 * pw, hp = H + 2 * ph;
    ggml_tensor* z = ggml_mul_mat(c, weight, ggml_reshape_2d(c, xp, C, wp * hp * N));
    const int64_t first = ph * wp + pw, last = (N - 1) * wp * hp + (H - 1 + ph) * wp + (W - 1 + pw);
    const int64_t m = last - first + 1;
    ggml_tensor* sum = nullptr;
    for (int ty = 0; ty < kh; ty++) {
        for (int tx = 0; tx < kw; tx++) {
            const int64_t tap = tx + int64_t(kw) * ty, start = int64_t(ty) * wp + tx;
            ggml_tensor* v = ggml_view_2d(c, z, out, m, z->nb[1], tap * out * sizeof(float) + start * z->nb[1]);
            sum = sum == nullptr ? v : ggml_add(c, sum, v);
        }
    }
    const size_t row = size_t(out) * sizeof(float);
    ggml_tensor* y = ggml_view_4d(c, sum, out, W, H, N, row, row * wp, row * wp * hp, 0);
    return bias == nullptr ? ggml_cont(c, y) : y;
}

ggml_tensor* FoldedConv::forward_up2_concat(ModelContext* ctx, ggml_tensor* coarse, ggml_tensor* fine) const {
    GGML_ASSERT(route == Route::Shifted);
    ggml_context* c = ctx->ctx_compute.get();
    const int64_t cc = coarse->ne[0], C = cc + fine->ne[0], W = fine->ne[1], H = fine->ne[2], N = fine->ne[3];
    GGML_ASSERT(2 * coarse->ne[1] == W && 2 * coarse->ne[2] == H && coarse->ne[3] == N && C == in);
    GGML_ASSERT(ggml_is_contiguous(coarse) && ggml_is_contiguous(fine));
    ggml_tensor* z = ggml_new_tensor_4d(c, GGML_TYPE_F32, C, W + 2 * pw, H + 2 * ph, N);
    if (!settable(z)) {
        ggml_tensor* up = ggml_interpolate(c, coarse, cc, W, H, N, GGML_SCALE_MODE_NEAREST);
        return forward(ctx, ggml_concat(c, up, fine, 0), Layout::CWHN, Layout::CWHN);
    }
    z = ggml_fill_inplace(c, z, 0.0f);
    const size_t inside = ph * z->nb[2] + pw * z->nb[1];
    z = ggml_set_inplace(c, z, fine, z->nb[1], z->nb[2], z->nb[3], inside + cc * sizeof(float));
    // Each coarse pixel goes to a 2 x 2 block: one copy per place in the block.
    for (int dy = 0; dy < 2; dy++) {
        for (int dx = 0; dx < 2; dx++) {
            z = ggml_set_inplace(c, z, coarse, 2 * z->nb[1], 2 * z->nb[2], z->nb[3], inside + dy * z->nb[2] + dx * z->nb[1]);
        }
    }
    return add_bias(c, shifted_sum(c, z, W, H, N), bias, Layout::CWHN);
}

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
            if (ggml_is_contiguous_channels(xv)) {
                y = ggml_conv_2d_dw_direct(c, kv, xv, sw, sh, pw, ph, 1, 1);
                y = ggml_permute(c, y, 1, 2, 0, 3);  // (C, OW, OH, N), contiguous
            } else {
                // A map one pixel wide has no strides that ggml reads as channels innermost
                // (and one pixel in all would be read as (W, H, C, N) with the permuted
                // kernel): both operands as contiguous (W, H, C, N). Such maps are tiny.
                y = ggml_conv_2d_dw_direct(c, ggml_cont(c, kv), ggml_cont(c, xv), sw, sh, pw, ph, 1, 1);
                y = to_cwhn(c, y);
            }
            produced = Layout::CWHN;
            break;
        }
        case Route::Pointwise: {
            x = convert(x, in_layout, Layout::CWHN);
            const int64_t w = x->ne[1], h = x->ne[2], n = x->ne[3];
            ggml_tensor* x2 = ggml_reshape_2d(c, x, x->ne[0], w * h * n);
            if (!outer && weight->ne[0] > x2->ne[0]) x2 = pad_channels(c, x2, weight->ne[0]);
            if (outer) {
                y = ggml_reshape_4d(c, ggml_out_prod(c, weight, ggml_transpose(c, x2)), out, w, h, n);
                produced = Layout::CWHN;
            } else if (out_layout == Layout::CWHN) {
                y = ggml_reshape_4d(c, ggml_mul_mat(c, weight, x2), out, w, h, n);
            } else {
                y = rows_to_whcn(c, ggml_mul_mat(c, x2, weight), w, h, n);
            }
            break;
        }
        case Route::Im2col: {
            x = convert(x, in_layout, Layout::WHCN);
            if (out_layout == Layout::WHCN && !outer) {
                // ggml's direct convolution gathers patches tile by tile into cache-sized
                // blocks: several times faster than whole-map F32 im2col, same sums.
                y = ggml_conv_2d_direct(c, weight, x, sw, sh, pw, ph, 1, 1);
                break;
            }
            // im2col reads only the kernel's shape.
            ggml_tensor* shape = ggml_reshape_4d(c, weight, kw, kh, in, out);
            ggml_tensor* cols = ggml_im2col(c, shape, x, sw, sh, pw, ph, 1, 1, true, GGML_TYPE_F32);
            const int64_t ow = cols->ne[1], oh = cols->ne[2], n = cols->ne[3];
            ggml_tensor* cols2 = ggml_reshape_2d(c, cols, cols->ne[0], ow * oh * n);
            ggml_tensor* w2 = ggml_reshape_2d(c, weight, cols->ne[0], out);
            if (outer) {
                y = ggml_reshape_4d(c, ggml_out_prod(c, weight, ggml_transpose(c, cols2)), out, ow, oh, n);
                produced = Layout::CWHN;
            } else if (out_layout == Layout::CWHN) {
                y = ggml_reshape_4d(c, ggml_mul_mat(c, w2, cols2), out, ow, oh, n);
            } else {
                y = rows_to_whcn(c, ggml_mul_mat(c, cols2, w2), ow, oh, n);
            }
            break;
        }
        case Route::Shifted: {
            x = convert(x, in_layout, Layout::CWHN);
            const int64_t W = x->ne[1], H = x->ne[2], N = x->ne[3];
            y = shifted_sum(c, (pw > 0 || ph > 0) ? pad_cwhn(c, x, pw, ph) : x, W, H, N);
            produced = Layout::CWHN;
            break;
        }
        case Route::Transpose: {
            // Input pixel (i, j) gives the output block (kw * i + tx, kh * j + ty): the product
            // rows (out, tx) are contiguous, ty steps over whole output rows.
            x = convert(x, in_layout, Layout::CWHN);
            GGML_ASSERT(sw == kw && sh == kh && pw == 0 && ph == 0);
            const int64_t W = x->ne[1], H = x->ne[2], N = x->ne[3];
            ggml_tensor* x2 = ggml_reshape_2d(c, x, x->ne[0], W * H * N);
            ggml_tensor* z = outer ? ggml_out_prod(c, weight, ggml_transpose(c, x2)) : ggml_mul_mat(c, weight, x2);
            z = ggml_reshape_4d(c, z, int64_t(kw) * out, kh, W, H * N);
            y = ggml_permute(c, z, 0, 2, 1, 3);  // (kw * out, W, kh, H * N)
            if (bias == nullptr) y = ggml_cont(c, y);
            produced = Layout::CWHN;
            break;
        }
        case Route::None:
            GGML_ASSERT(false && "convolution not folded");
    }
    // The bias add also gathers a strided product into a contiguous map.
    y = add_bias(c, y, bias, produced);
    if (route == Route::Transpose) {
        y = ggml_reshape_4d(c, y, out, x->ne[1] * kw, x->ne[2] * kh, x->ne[3]);
    }
    return convert(y, produced, out_layout);
}

}  // namespace pellan_ocr
