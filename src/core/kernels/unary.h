// Element-wise unary and activation bodies: the unary kinds, SQR, SQRT, LOG, SCALE, CLAMP,
// LEAKY_RELU, SILU_BACK and the fused activation-times-product run. One IEEE operation per step,
// no contraction; GELU, GELU_QUICK and SILU look their result up in a half-precision activation
// table the generation passes (built from the entries of core/activations.h). The scalar
// functions are core/activations.h, the same expressions a device kernel computes.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/activations.h"
#include "core/fp16.h"
#include "core/kernels/view.h"
#include "core/vec.h"

namespace lectern::kernels {

// The unary kinds a body computes; each generation maps its own op numbers onto these. The
// three table kinds (GELU, GELU_QUICK, SILU) are one: the generation passes the kind's table.
enum class unary_op { abs, sgn, neg, step, tanh, elu, relu, hardswish, hardsigmoid, table };

namespace unary_detail {

// Rows addressed by the flat row index times nb[1] need tensors packed in dimensions 1 to 3.
template <typename P>
void check_row_layout(const view & src0, const view & dst) {
    LECTERN_KCHECK(P, is_contiguous_except_dim_1<P>(src0), "ggml_is_contiguous_except_dim_1(src0)");
    LECTERN_KCHECK(P, is_contiguous_except_dim_1<P>(dst), "ggml_is_contiguous_except_dim_1(dst)");
}

// f(nc, y, x) over the rows [ir0, ir1), rows at i*nb01 and i*nb1.
template <typename F>
void map_rows(const view & src0, const view & dst, int64_t ir0, int64_t ir1, F f) {
    const int64_t nc = src0.ne[0];
    for (int64_t i = ir0; i < ir1; ++i) {
        const float * x = src0.at<const float>(i * src0.nb[1]);
        float * y = dst.at<float>(i * dst.nb[1]);
        f(nc, y, x);
    }
}

// Single-task row kernel: f over every row.
template <typename P, typename F>
void single_task_rows(const task & t, const view & src0, const view & dst, F f) {
    LECTERN_KCHECK(P, src0.type == P::F32, "false");
    check_row_layout<P>(src0, dst);
    if (!t.is_compute()) {
        return;
    }
    map_rows(src0, dst, 0, src0.nrows(), f);
}

// Applies a scalar function to each element.
template <typename S>
auto elementwise(S s) {
    return [s](int64_t n, float * y, const float * x) {
        for (int64_t i = 0; i < n; ++i) {
            y[i] = s(x[i]);
        }
    };
}

inline void row_abs(int64_t n, float * y, const float * x) {
    const __m256 m = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(y + i, _mm256_and_ps(_mm256_loadu_ps(x + i), m));
    }
    for (; i < n; ++i) {
        y[i] = core::fp32_from_bits(core::fp32_to_bits(x[i]) & 0x7fffffffu);
    }
}

inline void row_neg(int64_t n, float * y, const float * x) {
    const __m256 m = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x80000000u)));
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(y + i, _mm256_xor_ps(_mm256_loadu_ps(x + i), m));
    }
    for (; i < n; ++i) {
        y[i] = core::fp32_from_bits(core::fp32_to_bits(x[i]) ^ 0x80000000u);
    }
}

// x > 0 ? x : 0, with NaN and -0 giving +0.
inline void row_relu(int64_t n, float * y, const float * x) {
    const __m256 z = _mm256_setzero_ps();
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        _mm256_storeu_ps(y + i, _mm256_and_ps(v, _mm256_cmp_ps(v, z, _CMP_GT_OQ)));
    }
    for (; i < n; ++i) {
        y[i] = core::relu_f32(x[i]);
    }
}

inline void row_sqr(int64_t n, float * y, const float * x) { lectern::vec::mul_f32(n, y, x, x); }

// y[i] = table[half(x[i])], over n values.
inline void table_row(int64_t n, float * y, const float * x, const uint16_t * table) {
    int64_t k = 0;
    for (; k + 8 <= n; k += 8) {
        alignas(16) uint16_t h[8];
        _mm_store_si128(reinterpret_cast<__m128i *>(h), _mm256_cvtps_ph(_mm256_loadu_ps(x + k), 0));
        alignas(16) uint16_t r[8];
        for (int j = 0; j < 8; ++j) {
            r[j] = table[h[j]];
        }
        _mm256_storeu_ps(y + k, _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i *>(r))));
    }
    for (; k < n; ++k) {
        y[k] = core::fp16_to_fp32(table[core::fp32_to_fp16(x[k])]);
    }
}

// Table activation: the input rounded to half indexes the kind's table.
template <typename P>
void table_rows(const task & t, const view & src0, const view & dst, const uint16_t * table) {
    LECTERN_KCHECK(P, src0.type == P::F32, "false");
    check_row_layout<P>(src0, dst);
    LECTERN_KCHECK(P, same_shape(src0, dst), "ggml_are_same_shape(src0, dst)");
    if (!t.is_compute()) {
        return;
    }
    const range r = split(src0.nrows(), t.ith, t.nth);
    map_rows(src0, dst, r.i0, r.i1, [table](int64_t nc, float * y, const float * x) { table_row(nc, y, x, table); });
}

// F32, packed, so the fused run may treat it as one flat array.
template <typename P>
bool packed_f32(const view & v) {
    return v.type == P::F32 && is_contiguous<P>(v);
}

// Whether writing w and reading r by the same element slices is safe: the same memory element
// for element, or none of it shared.
template <typename P>
bool slice_safe(const view & w, const view & r) {
    const char * w0 = static_cast<const char *>(w.data);
    const char * r0 = static_cast<const char *>(r.data);
    return w0 == r0 || w0 >= r0 + nbytes<P>(r) || r0 >= w0 + nbytes<P>(w);
}

}  // namespace unary_detail

// The unary kinds: table kinds split their rows over the tasks, the others run in one task.
template <typename P>
void unary(const task & t, const view & src0, const view & dst, unary_op op, const uint16_t * table) {
    using namespace unary_detail;
    switch (op) {
        case unary_op::abs:
            single_task_rows<P>(t, src0, dst, row_abs);
            break;
        case unary_op::sgn:
            single_task_rows<P>(t, src0, dst, elementwise(core::sgn_f32));
            break;
        case unary_op::neg:
            single_task_rows<P>(t, src0, dst, row_neg);
            break;
        case unary_op::step:
            single_task_rows<P>(t, src0, dst, elementwise(core::step_f32));
            break;
        case unary_op::tanh:
            single_task_rows<P>(t, src0, dst, elementwise([](float x) { return std::tanh(x); }));
            break;
        case unary_op::elu:
            single_task_rows<P>(t, src0, dst, elementwise(core::elu_f32));
            break;
        case unary_op::relu:
            single_task_rows<P>(t, src0, dst, row_relu);
            break;
        case unary_op::hardswish:
            single_task_rows<P>(t, src0, dst, elementwise(core::hardswish_f32));
            break;
        case unary_op::hardsigmoid:
            single_task_rows<P>(t, src0, dst, elementwise(core::hardsigmoid_f32));
            break;
        case unary_op::table:
            table_rows<P>(t, src0, dst, table);
            break;
    }
}

// SQR, SQRT and LOG (names kept off the maths functions' own).
template <typename P>
void unary_sqr(const task & t, const view & src0, const view & dst) {
    unary_detail::single_task_rows<P>(t, src0, dst, unary_detail::row_sqr);
}

template <typename P>
void unary_sqrt(const task & t, const view & src0, const view & dst) {
    unary_detail::single_task_rows<P>(t, src0, dst, unary_detail::elementwise([](float x) { return std::sqrt(x); }));
}

template <typename P>
void unary_log(const task & t, const view & src0, const view & dst) {
    LECTERN_KCHECK(P, src0.type == P::F32, "false");
    LECTERN_KCHECK(P, t.ith == 0, "params->ith == 0");
    LECTERN_KCHECK(P, same_shape(src0, dst), "ggml_are_same_shape(src0, dst)");
    unary_detail::check_row_layout<P>(src0, dst);
    if (!t.is_compute()) {
        return;
    }
    LECTERN_KCHECK(P, dst.nb[0] == sizeof(float), "dst->nb[0] == sizeof(float)");
    LECTERN_KCHECK(P, src0.nb[0] == sizeof(float), "src0->nb[0] == sizeof(float)");
    unary_detail::map_rows(src0, dst, 0, src0.nrows(),
                           unary_detail::elementwise([](float x) { return std::log(x); }));
}

template <typename P>
void leaky_relu(const task & t, const view & src0, const view & dst, float slope) {
    unary_detail::single_task_rows<P>(t, src0, dst, [slope](int64_t n, float * y, const float * x) {
        const __m256 z = _mm256_setzero_ps();
        const __m256 s = _mm256_set1_ps(slope);
        int64_t i = 0;
        for (; i + 8 <= n; i += 8) {
            const __m256 v = _mm256_loadu_ps(x + i);
            const __m256 pos = _mm256_and_ps(v, _mm256_cmp_ps(v, z, _CMP_GT_OQ));
            const __m256 neg = _mm256_and_ps(v, _mm256_cmp_ps(v, z, _CMP_LT_OQ));
            _mm256_storeu_ps(y + i, _mm256_add_ps(pos, _mm256_mul_ps(s, neg)));
        }
        for (; i < n; ++i) {
            y[i] = core::leaky_relu_f32(x[i], slope);
        }
    });
}

// dst = src0 * v (in place when dst is src0).
template <typename P>
void scale(const task & t, const view & src0, const view & dst, float v) {
    LECTERN_KCHECK(P, src0.type == P::F32, "false");
    LECTERN_KCHECK(P, is_contiguous<P>(src0), "ggml_is_contiguous(src0)");
    LECTERN_KCHECK(P, is_contiguous<P>(dst), "ggml_is_contiguous(dst)");
    LECTERN_KCHECK(P, same_shape(src0, dst), "ggml_are_same_shape(src0, dst)");
    if (!t.is_compute()) {
        return;
    }
    const bool in_place = dst.data == src0.data;
    const range r = split(src0.nrows(), t.ith, t.nth);
    unary_detail::map_rows(src0, dst, r.i0, r.i1, [v, in_place](int64_t nc, float * y, const float * x) {
        if (!in_place) {
            memcpy(y, x, static_cast<size_t>(nc) * sizeof(float));
        }
        lectern::vec::scale_f32(static_cast<int>(nc), y, v);
    });
}

// dst = min(max(src0, mn), mx) in the order "x < mx ? x : mx", then "t > mn ? t : mn"; rows
// taken one in nth.
template <typename P>
void clamp(const task & t, const view & src0, const view & dst, float mn, float mx) {
    LECTERN_KCHECK(P, src0.type == P::F32, "false");
    unary_detail::check_row_layout<P>(src0, dst);
    if (!t.is_compute()) {
        return;
    }
    LECTERN_KCHECK(P, dst.nb[0] == sizeof(float), "nb0 == sizeof(float)");
    LECTERN_KCHECK(P, src0.nb[0] == sizeof(float), "nb00 == sizeof(float)");
    const int64_t n = src0.nrows();
    const int64_t nc = src0.ne[0];
    const __m256 vmn = _mm256_set1_ps(mn), vmx = _mm256_set1_ps(mx);
    for (int64_t j = t.ith; j < n; j += t.nth) {
        const float * x = src0.at<const float>(j * src0.nb[1]);
        float * y = dst.at<float>(j * dst.nb[1]);
        int64_t i = 0;
        for (; i + 8 <= nc; i += 8) {
            const __m256 v = _mm256_loadu_ps(x + i);
            // t = x < max ? x : max; y = t > min ? t : min
            const __m256 tv = _mm256_blendv_ps(vmx, v, _mm256_cmp_ps(v, vmx, _CMP_LT_OQ));
            _mm256_storeu_ps(y + i, _mm256_blendv_ps(vmn, tv, _mm256_cmp_ps(tv, vmn, _CMP_GT_OQ)));
        }
        for (; i < nc; ++i) {
            const float tv = x[i] < mx ? x[i] : mx;
            y[i] = tv > mn ? tv : mn;
        }
    }
}

// The gradient of SILU: dst = silu'(src0) * grad.
template <typename P>
void silu_back(const task & t, const view & src0, const view & grad, const view & dst) {
    LECTERN_KCHECK(P, src0.type == P::F32, "false");
    LECTERN_KCHECK(P, is_contiguous_except_dim_1<P>(grad), "ggml_is_contiguous_except_dim_1(grad)");
    LECTERN_KCHECK(P, is_contiguous_except_dim_1<P>(src0), "ggml_is_contiguous_except_dim_1(src0)");
    LECTERN_KCHECK(P, is_contiguous_except_dim_1<P>(dst), "ggml_is_contiguous_except_dim_1(dst)");
    LECTERN_KCHECK(P, same_shape(src0, dst), "ggml_are_same_shape(src0, dst)");
    LECTERN_KCHECK(P, same_shape(src0, grad), "ggml_are_same_shape(src0, grad)");
    if (!t.is_compute()) {
        return;
    }
    const int64_t nc = src0.ne[0];
    const range r = split(src0.nrows(), t.ith, t.nth);
    for (int64_t i = r.i0; i < r.i1; ++i) {
        const float * x = src0.at<const float>(i * src0.nb[1]);
        const float * dy = grad.at<const float>(i * grad.nb[1]);
        float * dx = dst.at<float>(i * dst.nb[1]);
        for (int64_t k = 0; k < nc; ++k) {
            dx[k] = core::silu_backward_f32(x[k], dy[k]);
        }
    }
}

// Whether a table activation act = f(x) followed by mul = act * other (either operand order)
// may run fused, as one pass over flat slices: every tensor F32 and packed, all of one shape,
// and no slice written that another slice of the run reads, unless it is the very same memory.
// The generation checks the op kinds and where the tensors live.
template <typename P>
bool act_mul_fusable(const view & x, const view & act, const view & other, const view & mul) {
    using namespace unary_detail;
    if (!packed_f32<P>(act) || !packed_f32<P>(x) || !packed_f32<P>(mul) || !packed_f32<P>(other)) {
        return false;
    }
    if (!same_shape(act, x) || !same_shape(act, mul) || !same_shape(act, other)) {
        return false;
    }
    return slice_safe<P>(act, x) && slice_safe<P>(act, other) && slice_safe<P>(mul, act) && slice_safe<P>(mul, x) &&
           slice_safe<P>(mul, other);
}

// The fused run: act = table(x), then mul = a * b (one of a, b is act), task ith of nth taking
// a contiguous share of blocks of eight values.
template <typename P>
void act_mul(const task & t, const view & x, const view & act, const view & a, const view & b, const view & mul,
             const uint16_t * table) {
    const int64_t total = act.nelements();
    const range r = split((total + 7) / 8, t.ith, t.nth);
    const int64_t lo = r.i0 * 8;
    const int64_t hi = std::min<int64_t>(total, r.i1 * 8);
    if (lo >= hi) return;
    float * y = static_cast<float *>(act.data);
    unary_detail::table_row(hi - lo, y + lo, static_cast<const float *>(x.data) + lo, table);
    lectern::vec::mul_f32(hi - lo, static_cast<float *>(mul.data) + lo, static_cast<const float *>(a.data) + lo,
                          static_cast<const float *>(b.data) + lo);
}

}  // namespace lectern::kernels
