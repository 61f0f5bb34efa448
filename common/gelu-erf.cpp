#include "gelu-erf.h"

#include "thread-rows.h"

#include <immintrin.h>

#include <cmath>

// libmvec's vector variants of erff (the x86-64 vector function ABI); each resolves to the
// best implementation for the CPU when loaded.
// The wider ones pass their vectors in AVX registers, so they are declared for those targets.
extern "C" {
__m128 _ZGVbN4v_erff(__m128);
__attribute__((target("avx2"))) __m256 _ZGVdN8v_erff(__m256);
__attribute__((target("avx512f"))) __m512 _ZGVeN16v_erff(__m512);
}

namespace kavri {

namespace {

constexpr float kInvSqrt2 = 0.70710678118654752440f;

inline float gelu_erf_one(float v) { return 0.5f * v * (1.0f + std::erf(v * kInvSqrt2)); }

// One row loop per vector width: PFX names the intrinsics' family (_mm, _mm256, _mm512), ERF
// libmvec's erf of that width; each loop is compiled for its own target. The last values of a
// row that fill no whole vector take the scalar formula.
#define KAVRI_GELU_ERF_ROWS(NAME, TARGET, VEC, LANES, PFX, ERF)                                              \
    __attribute__((target(TARGET))) void NAME(float* y, const float* x, const float* bias, int64_t n,         \
                                              int64_t rows) {                                                 \
        const VEC half = PFX##_set1_ps(0.5f), one = PFX##_set1_ps(1.0f), k = PFX##_set1_ps(kInvSqrt2);        \
        for (int64_t r = 0; r < rows; r++, x += n, y += n) {                                                  \
            int64_t i = 0;                                                                                    \
            for (; i + LANES <= n; i += LANES) {                                                              \
                VEC v = PFX##_loadu_ps(x + i);                                                                \
                if (bias != nullptr) v = PFX##_add_ps(v, PFX##_loadu_ps(bias + i));                           \
                const VEC e = ERF(PFX##_mul_ps(v, k));                                                        \
                PFX##_storeu_ps(y + i, PFX##_mul_ps(PFX##_mul_ps(half, v), PFX##_add_ps(one, e)));            \
            }                                                                                                 \
            for (; i < n; i++) y[i] = gelu_erf_one(x[i] + (bias != nullptr ? bias[i] : 0.0f));                \
        }                                                                                                     \
    }

// SSE2 is every x86-64's baseline: no CPU check needed for it.
KAVRI_GELU_ERF_ROWS(rows_sse, "sse2", __m128, 4, _mm, _ZGVbN4v_erff)
KAVRI_GELU_ERF_ROWS(rows_avx2, "avx2", __m256, 8, _mm256, _ZGVdN8v_erff)
KAVRI_GELU_ERF_ROWS(rows_avx512, "avx512f", __m512, 16, _mm512, _ZGVeN16v_erff)

#undef KAVRI_GELU_ERF_ROWS

using RowsFn = void (*)(float*, const float*, const float*, int64_t, int64_t);

// Null when the CPU lacks that width.
RowsFn rows_of_width(int lanes) {
    __builtin_cpu_init();
    switch (lanes) {
        case 4:
            return rows_sse;
        case 8:
            return __builtin_cpu_supports("avx2") ? rows_avx2 : nullptr;
        case 16:
            return __builtin_cpu_supports("avx512f") ? rows_avx512 : nullptr;
        default:
            return nullptr;
    }
}

RowsFn pick_rows() {
    for (int lanes : {16, 8}) {
        if (RowsFn f = rows_of_width(lanes)) return f;
    }
    return rows_sse;
}

void gelu_erf_task(ggml_tensor* dst, const ggml_tensor* x, const ggml_tensor* bias, int ith, int nth) {
    static const RowsFn rows_fn = pick_rows();
    const int64_t n = x->ne[0];
    const RowRange r = thread_rows(ggml_nrows(x), ith, nth);
    if (r.end <= r.begin) return;
    rows_fn(static_cast<float*>(dst->data) + r.begin * n, static_cast<const float*>(x->data) + r.begin * n,
            bias != nullptr ? static_cast<const float*>(bias->data) : nullptr, n, r.end - r.begin);
}

void gelu_erf_op(ggml_tensor* dst, const ggml_tensor* x, int ith, int nth, void* /*userdata*/) {
    gelu_erf_task(dst, x, nullptr, ith, nth);
}

void bias_gelu_erf_op(ggml_tensor* dst, const ggml_tensor* x, const ggml_tensor* bias, int ith, int nth,
                      void* /*userdata*/) {
    gelu_erf_task(dst, x, bias, ith, nth);
}

}  // namespace

bool gelu_erf_rows_lanes(int lanes, float* y, const float* x, const float* bias, int64_t row_len, int64_t rows) {
    const RowsFn f = rows_of_width(lanes);
    if (f == nullptr) return false;
    f(y, x, bias, row_len, rows);
    return true;
}

ggml_tensor* gelu_erf(ggml_context* c, ggml_tensor* x, ggml_tensor* bias) {
    GGML_ASSERT(x->type == GGML_TYPE_F32);
    if (!ggml_is_contiguous(x)) x = ggml_cont(c, x);
    if (bias == nullptr) {
        return ggml_map_custom1(c, x, gelu_erf_op, GGML_N_TASKS_MAX, nullptr);
    }
    GGML_ASSERT(bias->type == GGML_TYPE_F32 && ggml_is_contiguous(bias) && ggml_nelements(bias) == x->ne[0]);
    return ggml_map_custom2(c, x, bias, bias_gelu_erf_op, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace kavri
