// Element-wise unary and activation kernels: the UNARY kinds, SQR, SQRT, LOG, SCALE, CLAMP,
// LEAKY_RELU and SILU_BACK. One IEEE operation per step, no contraction; GELU, GELU_QUICK and
// SILU look their result up in the half-precision activation tables.
#include <algorithm>
#include <cmath>

#include "core/fp16.h"
#include "ggml/cpu/kernel.h"
#include "ggml/cpu/ops.h"
#include "ggml/cpu/vec.h"

using lectern::core::fp16_to_fp32;
using lectern::core::fp32_to_fp16;
using lectern::cpu::at;
using lectern::cpu::block_split;
using lectern::cpu::op_param_f32;

namespace {

// Rows addressed by the flat row index times nb[1] need tensors packed in dimensions 1 to 3.
void check_row_layout(const ggml_tensor * src0, const ggml_tensor * dst) {
    GGML_CHECK(ggml_is_contiguous_except_dim_1(src0), "ggml_is_contiguous_except_dim_1(src0)");
    GGML_CHECK(ggml_is_contiguous_except_dim_1(dst), "ggml_is_contiguous_except_dim_1(dst)");
}

// f(nc, y, x) over the rows [ir0, ir1), rows at i*nb01 and i*nb1.
template <typename F>
void map_rows(const ggml_tensor * src0, ggml_tensor * dst, int64_t ir0, int64_t ir1, F f) {
    const int64_t nc = src0->ne[0];
    for (int64_t i = ir0; i < ir1; ++i) {
        const float * x = at<const float>(src0, i * src0->nb[1]);
        float * y = at<float>(dst, i * dst->nb[1]);
        f(nc, y, x);
    }
}

// Single-task row kernel: f over every row.
template <typename F>
void family_a(const ggml_compute_params * params, ggml_tensor * dst, F f) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_REQUIRE(src0->type == GGML_TYPE_F32);
    check_row_layout(src0, dst);
    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }
    map_rows(src0, dst, 0, ggml_nrows(src0), f);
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

void row_abs(int64_t n, float * y, const float * x) {
    const __m256 m = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(y + i, _mm256_and_ps(_mm256_loadu_ps(x + i), m));
    }
    for (; i < n; ++i) {
        y[i] = lectern::core::fp32_from_bits(lectern::core::fp32_to_bits(x[i]) & 0x7fffffffu);
    }
}

void row_neg(int64_t n, float * y, const float * x) {
    const __m256 m = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x80000000u)));
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(y + i, _mm256_xor_ps(_mm256_loadu_ps(x + i), m));
    }
    for (; i < n; ++i) {
        y[i] = lectern::core::fp32_from_bits(lectern::core::fp32_to_bits(x[i]) ^ 0x80000000u);
    }
}

// x > 0 ? x : 0, with NaN and -0 giving +0.
void row_relu(int64_t n, float * y, const float * x) {
    const __m256 z = _mm256_setzero_ps();
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        _mm256_storeu_ps(y + i, _mm256_and_ps(v, _mm256_cmp_ps(v, z, _CMP_GT_OQ)));
    }
    for (; i < n; ++i) {
        y[i] = x[i] > 0.0f ? x[i] : 0.0f;
    }
}

void row_sqr(int64_t n, float * y, const float * x) {
    lectern::vec::mul_f32(n, y, x, x);
}

inline float sgn(float x) { return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f); }
inline float step(float x) { return x > 0.0f ? 1.0f : 0.0f; }
inline float elu(float x) { return x > 0.0f ? x : std::exp(x) - 1.0f; }
inline float hardsigmoid(float x) { return std::fmin(1.0f, std::fmax(0.0f, (x + 3.0f) / 6.0f)); }
inline float hardswish(float x) { return x * std::fmin(1.0f, std::fmax(0.0f, (x + 3.0f) / 6.0f)); }

// y[i] = table[half(x[i])], over n values.
void table_row(int64_t n, float * y, const float * x, const ggml_fp16_t * table) {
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
        y[k] = fp16_to_fp32(table[fp32_to_fp16(x[k])]);
    }
}

// Table activation: the input rounded to half indexes the kind's table.
void family_b(const ggml_compute_params * params, ggml_tensor * dst, const ggml_fp16_t * table) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_REQUIRE(src0->type == GGML_TYPE_F32);
    check_row_layout(src0, dst);
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }
    const auto range = block_split(ggml_nrows(src0), params->ith, params->nth);
    map_rows(src0, dst, range.ir0, range.ir1,
             [table](int64_t nc, float * y, const float * x) { table_row(nc, y, x, table); });
}

}  // namespace

void ggml_cpu_unary(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const int32_t kind = dst->op_params[0];
    switch (kind) {
        case GGML_UNARY_OP_ABS:
            family_a(params, dst, row_abs);
            break;
        case GGML_UNARY_OP_SGN:
            family_a(params, dst, elementwise(sgn));
            break;
        case GGML_UNARY_OP_NEG:
            family_a(params, dst, row_neg);
            break;
        case GGML_UNARY_OP_STEP:
            family_a(params, dst, elementwise(step));
            break;
        case GGML_UNARY_OP_TANH:
            family_a(params, dst, elementwise([](float x) { return std::tanh(x); }));
            break;
        case GGML_UNARY_OP_ELU:
            family_a(params, dst, elementwise(elu));
            break;
        case GGML_UNARY_OP_RELU:
            family_a(params, dst, row_relu);
            break;
        case GGML_UNARY_OP_GELU:
            family_b(params, dst, ggml_table_gelu_f16);
            break;
        case GGML_UNARY_OP_GELU_QUICK:
            family_b(params, dst, ggml_table_gelu_quick_f16);
            break;
        case GGML_UNARY_OP_SILU:
            family_b(params, dst, ggml_table_silu_f16);
            break;
        case GGML_UNARY_OP_HARDSWISH:
            family_a(params, dst, elementwise(hardswish));
            break;
        case GGML_UNARY_OP_HARDSIGMOID:
            family_a(params, dst, elementwise(hardsigmoid));
            break;
        default:
            GGML_ASSERT(false);
            break;
    }
}

void ggml_cpu_sqr(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    family_a(params, dst, row_sqr);
}

void ggml_cpu_sqrt(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    family_a(params, dst, elementwise([](float x) { return std::sqrt(x); }));
}

void ggml_cpu_log(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_REQUIRE(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(params->ith == 0);
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    check_row_layout(src0, dst);
    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }
    GGML_CHECK(dst->nb[0] == sizeof(float), "dst->nb[0] == sizeof(float)");
    GGML_CHECK(src0->nb[0] == sizeof(float), "src0->nb[0] == sizeof(float)");
    map_rows(src0, dst, 0, ggml_nrows(src0), elementwise([](float x) { return std::log(x); }));
}

void ggml_cpu_leaky_relu(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const float slope = op_param_f32(dst, 0);
    family_a(params, dst, [slope](int64_t n, float * y, const float * x) {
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
            const float p = x[i] > 0.0f ? x[i] : 0.0f;
            const float q = slope * (x[i] < 0.0f ? x[i] : 0.0f);
            y[i] = p + q;
        }
    });
}

void ggml_cpu_scale(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_REQUIRE(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(ggml_is_contiguous(dst));
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }
    const float v = op_param_f32(dst, 0);
    const bool in_place = dst->data == src0->data;
    const auto range = block_split(ggml_nrows(src0), params->ith, params->nth);
    map_rows(src0, dst, range.ir0, range.ir1, [v, in_place](int64_t nc, float * y, const float * x) {
        if (!in_place) {
            memcpy(y, x, static_cast<size_t>(nc) * sizeof(float));
        }
        ggml_cpu_scale_row(static_cast<int>(nc), y, v);
    });
}

void ggml_cpu_clamp(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_REQUIRE(src0->type == GGML_TYPE_F32);
    check_row_layout(src0, dst);
    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }
    GGML_CHECK(dst->nb[0] == sizeof(float), "nb0 == sizeof(float)");
    GGML_CHECK(src0->nb[0] == sizeof(float), "nb00 == sizeof(float)");
    const float mn = op_param_f32(dst, 0);
    const float mx = op_param_f32(dst, 1);
    const int64_t n = ggml_nrows(src0);
    const int64_t nc = src0->ne[0];
    const __m256 vmn = _mm256_set1_ps(mn), vmx = _mm256_set1_ps(mx);
    for (int64_t j = params->ith; j < n; j += params->nth) {
        const float * x = at<const float>(src0, j * src0->nb[1]);
        float * y = at<float>(dst, j * dst->nb[1]);
        int64_t i = 0;
        for (; i + 8 <= nc; i += 8) {
            const __m256 v = _mm256_loadu_ps(x + i);
            // t = x < max ? x : max; y = t > min ? t : min
            const __m256 t = _mm256_blendv_ps(vmx, v, _mm256_cmp_ps(v, vmx, _CMP_LT_OQ));
            _mm256_storeu_ps(y + i, _mm256_blendv_ps(vmn, t, _mm256_cmp_ps(t, vmn, _CMP_GT_OQ)));
        }
        for (; i < nc; ++i) {
            const float t = x[i] < mx ? x[i] : mx;
            y[i] = t > mn ? t : mn;
        }
    }
}

void ggml_cpu_silu_back(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * grad = dst->src[1];
    GGML_REQUIRE(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(ggml_is_contiguous_except_dim_1(grad));
    GGML_ASSERT(ggml_is_contiguous_except_dim_1(src0));
    GGML_ASSERT(ggml_is_contiguous_except_dim_1(dst));
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    GGML_ASSERT(ggml_are_same_shape(src0, grad));
    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }
    const int64_t nc = src0->ne[0];
    const auto range = block_split(ggml_nrows(src0), params->ith, params->nth);
    for (int64_t i = range.ir0; i < range.ir1; ++i) {
        const float * x = at<const float>(src0, i * src0->nb[1]);
        const float * dy = at<const float>(grad, i * grad->nb[1]);
        float * dx = at<float>(dst, i * dst->nb[1]);
        for (int64_t k = 0; k < nc; ++k) {
            const float u = fp16_to_fp32(fp32_to_fp16(x[k]));
            const float s = 1.0f / (std::exp(-u) + 1.0f);
            const float a = (1.0f - s) * u;
            const float b = a + 1.0f;
            const float c = s * dy[k];
            dx[k] = b * c;
        }
    }
}

namespace {

bool unary_table_kind(const ggml_tensor * t) {
    if (t->op != GGML_OP_UNARY) return false;
    switch (static_cast<ggml_unary_op>(t->op_params[0])) {
        case GGML_UNARY_OP_GELU:
        case GGML_UNARY_OP_GELU_QUICK:
        case GGML_UNARY_OP_SILU:
            return true;
        default:
            return false;
    }
}

const ggml_fp16_t * activation_table(const ggml_tensor * t) {
    switch (static_cast<ggml_unary_op>(t->op_params[0])) {
        case GGML_UNARY_OP_GELU:
            return ggml_table_gelu_f16;
        case GGML_UNARY_OP_GELU_QUICK:
            return ggml_table_gelu_quick_f16;
        default:
            return ggml_table_silu_f16;
    }
}

bool packed_f32(const ggml_tensor * t) {
    return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && t->backend == GGML_BACKEND_CPU;
}

// Whether writing w and reading r by the same element slices is safe: the same memory element
// for element, or none of it shared.
bool slice_safe(const ggml_tensor * w, const ggml_tensor * r) {
    const char * w0 = static_cast<const char *>(w->data);
    const char * r0 = static_cast<const char *>(r->data);
    return w0 == r0 || w0 >= r0 + ggml_nbytes(r) || r0 >= w0 + ggml_nbytes(w);
}

}  // namespace

int ggml_cpu_act_mul_run_length(struct ggml_tensor * const * nodes, int n) {
    if (n < 2) return 0;
    const ggml_tensor * act = nodes[0];
    const ggml_tensor * mul = nodes[1];
    if (!unary_table_kind(act) || !packed_f32(act) || !packed_f32(act->src[0]) || mul->op != GGML_OP_MUL ||
        !packed_f32(mul) || mul->src[0] == nullptr || mul->src[1] == nullptr || !packed_f32(mul->src[0]) ||
        !packed_f32(mul->src[1]) || (mul->src[0] != act && mul->src[1] != act)) {
        return 0;
    }
    const ggml_tensor * other = mul->src[0] == act ? mul->src[1] : mul->src[0];
    if (!ggml_are_same_shape(act, act->src[0]) || !ggml_are_same_shape(act, mul) || !ggml_are_same_shape(act, other)) {
        return 0;
    }
    if (!slice_safe(act, act->src[0]) || !slice_safe(act, other) || !slice_safe(mul, act) ||
        !slice_safe(mul, act->src[0]) || !slice_safe(mul, other)) {
        return 0;
    }
    return 2;
}

void ggml_cpu_act_mul_run(const struct ggml_compute_params * params, struct ggml_tensor * const * nodes, int n) {
    if (params->type != GGML_TASK_COMPUTE) return;
    GGML_ASSERT(ggml_cpu_act_mul_run_length(nodes, n) == n);
    ggml_tensor * act = nodes[0];
    ggml_tensor * mul = nodes[1];
    const int64_t total = ggml_nelements(act);
    const auto r = block_split((total + 7) / 8, params->ith, params->nth);
    const int64_t a = static_cast<int64_t>(r.ir0) * 8;
    const int64_t b = std::min<int64_t>(total, static_cast<int64_t>(r.ir1) * 8);
    if (a >= b) return;
    float * y = static_cast<float *>(act->data);
    table_row(b - a, y + a, static_cast<const float *>(act->src[0]->data) + a, activation_table(act));
    lectern::vec::mul_f32(b - a, static_cast<float *>(mul->data) + a, static_cast<const float *>(mul->src[0]->data) + a,
                          static_cast<const float *>(mul->src[1]->data) + a);
}
