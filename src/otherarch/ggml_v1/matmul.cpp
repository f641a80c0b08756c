// The v1 matrix product. Normal orientation (src0 rows contiguous along K): INIT brings src1 into
// src0's row format in the work buffer once, then every task dots its share of src0 rows against
// all of it. Transposed orientation (src0 a transposed view): every task scatters its share of the
// K columns into a private accumulator, and FINALIZE adds the accumulators in task order, so the
// result does not depend on which thread ran which task.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "core/fp16.h"
#include "otherarch/ggml_v1/assert.h"
#include "otherarch/ggml_v1/dot.h"
#include "otherarch/ggml_v1/kernels.h"
#include "otherarch/ggml_v1/policy.h"
#include "otherarch/ggml_v1/quants.h"

namespace lectern::v1 {

namespace {

using params_t = ggml_v1_compute_params;
using tensor_t = ggml_v1_tensor;

inline float f32_at(const void * p) {
    float f;
    memcpy(&f, p, sizeof f);
    return f;
}

// The q4 dots of up to four src0 rows against one prepared row. Each is the plain scalar dot: a
// float sum over the blocks and code bytes in order of (f0 f2 + f1 f3), the dequantised values of
// the byte's two codes in each row. A block's values and pair sums are formed eight lanes at a
// time (each lane the same float operations), then each row's sum takes its 16 pair sums in order. The rows' sums are independent chains, so they overlap.
template <bool kMin>
struct q4_block {
    __m256 lo[2], hi[2];  // values 32b + 2j (lo) and 32b + 2j + 1 (hi), j = 0..7 and 8..15
};

template <bool kMin>
inline q4_block<kMin> q4_load(const char * row, int nb, int b) {
    const uint8_t * codes = reinterpret_cast<const uint8_t *>(row + (kMin ? 8 : 4) * nb) + 16 * b;
    const float d = f32_at(row + 4 * ((kMin ? nb : 0) + b));
    const __m256 vd = _mm256_set1_ps(d);
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(codes));
    const __m128i mask = _mm_set1_epi8(0x0F);
    const __m128i lo = _mm_and_si128(c, mask);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(c, 4), mask);
    q4_block<kMin> out;
    const __m128i parts[2][2] = {{lo, _mm_srli_si128(lo, 8)}, {hi, _mm_srli_si128(hi, 8)}};
    for (int h = 0; h < 2; ++h) {
        for (int which = 0; which < 2; ++which) {
            __m256i q = _mm256_cvtepu8_epi32(parts[which][h]);
            if (!kMin) q = _mm256_sub_epi32(q, _mm256_set1_epi32(8));
            __m256 v = _mm256_mul_ps(_mm256_cvtepi32_ps(q), vd);
            if (kMin) v = _mm256_add_ps(v, _mm256_set1_ps(f32_at(row + 4 * b)));
            (which == 0 ? out.lo[h] : out.hi[h]) = v;
        }
    }
    return out;
}

template <bool kMin>
void dot_q4_rows(int n, int nrows, const char * const * rows, const char * y, float * out) {
    const int nb = n / 32;
    float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    alignas(32) float pairs[4][16];
    for (int b = 0; b < nb; ++b) {
        const q4_block<kMin> yb = q4_load<kMin>(y, nb, b);
        for (int r = 0; r < nrows; ++r) {
            const q4_block<kMin> xb = q4_load<kMin>(rows[r], nb, b);
            for (int h = 0; h < 2; ++h) {
                const __m256 p0 = _mm256_mul_ps(xb.lo[h], yb.lo[h]);
                const __m256 p1 = _mm256_mul_ps(xb.hi[h], yb.hi[h]);
                _mm256_store_ps(pairs[r] + 8 * h, _mm256_add_ps(p0, p1));
            }
        }
        for (int j = 0; j < 16; ++j)
            for (int r = 0; r < nrows; ++r) sum[r] = sum[r] + pairs[r][j];
    }
    for (int r = 0; r < nrows; ++r) out[r] = sum[r];
}

// Bytes of one q4 row of k values (the whole blocks only).
size_t q4_row_bytes(int k, int type) {
    return (size_t)k * (size_t)policy::traits(type).type_size / 32;
}

// y[l] += x[l] * v fused, eight lanes at a time, for l < (n & ~31); the rest with two roundings.
void axpy_f32(int n, float * y, const float * x, float v) {
    const int np = n & ~31;
    const __m256 vv = _mm256_set1_ps(v);
    for (int l = 0; l < np; l += 8) {
        _mm256_storeu_ps(y + l, _mm256_fmadd_ps(_mm256_loadu_ps(x + l), vv, _mm256_loadu_ps(y + l)));
    }
    for (int l = np; l < n; ++l) {
        const float p = x[l] * v;
        y[l] = y[l] + p;
    }
}

// The same into half accumulators, each lane rounded back to half (nearest even). The elements
// past the last 32 are added one by one like the f32 tail, then rounded to half.
void axpy_f16(int n, uint16_t * y, const uint16_t * x, float v) {
    const int np = n & ~31;
    const __m256 vv = _mm256_set1_ps(v);
    for (int l = 0; l < np; l += 8) {
        const __m256 xs = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(x + l)));
        const __m256 ys = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(y + l)));
        const __m128i r = _mm256_cvtps_ph(_mm256_fmadd_ps(xs, vv, ys), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(y + l), r);
    }
    for (int l = np; l < n; ++l) {
        const float p = table_f32_f16[x[l]] * v;
        y[l] = core::fp32_to_fp16(table_f32_f16[y[l]] + p);
    }
}

void axpy_q4_0(int n, float * y, const void * vx, float v) {
    const int nb = n / 32;
    const char * x = static_cast<const char *>(vx);
    const uint8_t * c = reinterpret_cast<const uint8_t *>(x + 4 * nb);
    for (int b = 0; b < nb; ++b) {
        const float d = f32_at(x + 4 * b);
        for (int j = 0; j < 16; ++j) {
            const uint8_t q = c[16 * b + j];
            const float w0 = (float)((int)(q & 0x0F) - 8) * d;
            const float w1 = (float)((int)(q >> 4) - 8) * d;
            const float p0 = w0 * v, p1 = w1 * v;
            y[32 * b + 2 * j] = y[32 * b + 2 * j] + p0;
            y[32 * b + 2 * j + 1] = y[32 * b + 2 * j + 1] + p1;
        }
    }
}

void axpy_q4_1(int n, float * y, const void * vx, float v) {
    const int nb = n / 32;
    const char * x = static_cast<const char *>(vx);
    const uint8_t * c = reinterpret_cast<const uint8_t *>(x + 8 * nb);
    for (int b = 0; b < nb; ++b) {
        const float m = f32_at(x + 4 * b);
        const float d = f32_at(x + 4 * (nb + b));
        for (int j = 0; j < 16; ++j) {
            const uint8_t q = c[16 * b + j];
            const float e0 = (float)(q & 0x0F) * d, e1 = (float)(q >> 4) * d;
            const float w0 = e0 + m, w1 = e1 + m;
            const float p0 = w0 * v, p1 = w1 * v;
            y[32 * b + 2 * j] = y[32 * b + 2 * j] + p0;
            y[32 * b + 2 * j + 1] = y[32 * b + 2 * j + 1] + p1;
        }
    }
}

// The row sizes of the types, under the name the stride checks print.
struct type_sizes {
    size_t operator[](int type) const { return policy::traits(type).type_size; }
};
constexpr type_sizes GGML_V1_TYPE_SIZE{};

struct dims {
    int ne00, ne01, ne02, ne03, ne10, ne11, ne12, ne13, ne0, ne1, ne2, ne3;
    int nb00, nb01, nb02, nb03, nb10, nb11, nb12, nb13, nb0, nb1, nb2, nb3;
    explicit dims(const tensor_t * dst) {
        const tensor_t * a = dst->src0;
        const tensor_t * b = dst->src1;
        ne00 = a->ne[0], ne01 = a->ne[1], ne02 = a->ne[2], ne03 = a->ne[3];
        ne10 = b->ne[0], ne11 = b->ne[1], ne12 = b->ne[2], ne13 = b->ne[3];
        ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
        // Strides as this generation compares and multiplies them: 32-bit.
        nb00 = (int)a->nb[0], nb01 = (int)a->nb[1], nb02 = (int)a->nb[2], nb03 = (int)a->nb[3];
        nb10 = (int)b->nb[0], nb11 = (int)b->nb[1], nb12 = (int)b->nb[2], nb13 = (int)b->nb[3];
        nb0 = (int)dst->nb[0], nb1 = (int)dst->nb[1], nb2 = (int)dst->nb[2], nb3 = (int)dst->nb[3];
    }
};

// The shape and stride checks of the q4 and f16 products, in their order.
void check(const dims & s, int type) {
    const int ne00 = s.ne00, ne01 = s.ne01, ne02 = s.ne02, ne03 = s.ne03;
    const int ne11 = s.ne11, ne12 = s.ne12, ne13 = s.ne13, ne0 = s.ne0, ne1 = s.ne1, ne2 = s.ne2, ne3 = s.ne3;
    const int nb00 = s.nb00, nb01 = s.nb01, nb0 = s.nb0, nb1 = s.nb1, nb2 = s.nb2, nb3 = s.nb3;
    (void)ne00;
    GGML_V1_ASSERT(ne02 == ne12);
    GGML_V1_ASSERT(ne03 == ne13);
    GGML_V1_ASSERT(ne2 == ne12);
    GGML_V1_ASSERT(ne3 == ne13);
    if (type == GGML_V1_TYPE_Q4_0) {
        GGML_V1_ASSERT(nb00 == (int) GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_0] || nb01 == (int) GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_0]);
    } else if (type == GGML_V1_TYPE_Q4_1) {
        GGML_V1_ASSERT(nb00 == (int) GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_1] || nb01 == (int) GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_1]);
    } else {
        GGML_V1_ASSERT(nb00 == sizeof(ggml_v1_fp16_t) || nb01 == sizeof(ggml_v1_fp16_t));
    }
    GGML_V1_ASSERT(nb0 == sizeof(float));
    GGML_V1_ASSERT(nb0 <= nb1);
    GGML_V1_ASSERT(nb1 <= nb2);
    GGML_V1_ASSERT(nb2 <= nb3);
    GGML_V1_ASSERT(ne0 == ne01);
    GGML_V1_ASSERT(ne1 == ne11);
}

// Index of the prepared src1 row (i11, i12, i13): rows follow one another, i11 innermost.
inline size_t prepared_row(const dims & s, int i11, int i12, int i13) {
    return (size_t)(i12 * s.ne11 + i13 * s.ne12 * s.ne11) + (size_t)i11;
}

void init_normal(const params_t * params, const tensor_t * dst, const dims & s, int type) {
    const tensor_t * src1 = dst->src1;
    const char * in = static_cast<const char *>(src1->data);
    if (type == GGML_V1_TYPE_Q4_0 || type == GGML_V1_TYPE_Q4_1) {
        const size_t row = q4_row_bytes(s.ne10, type);
        // Every slot must fit before any is written.
        const size_t need = row * (size_t)s.ne11 * s.ne12 * s.ne13;
        GGML_V1_ASSERT(need <= params->wsize);
        char * out = static_cast<char *>(params->wdata);
        for (int i13 = 0; i13 < s.ne13; ++i13)
            for (int i12 = 0; i12 < s.ne12; ++i12)
                for (int i11 = 0; i11 < s.ne11; ++i11) {
                    const float * x = reinterpret_cast<const float *>(in + i11 * s.nb11 + i12 * s.nb12 + i13 * s.nb13);
                    if (type == GGML_V1_TYPE_Q4_0) quantize_row_q4_0(x, out, s.ne10);
                    else quantize_row_q4_1(x, out, s.ne10);
                    out += row;
                }
        return;
    }
    if (type == GGML_V1_TYPE_F16) {
        // The whole count is checked before anything is written.
        const size_t id = (size_t)s.ne10 * s.ne11 * s.ne12 * s.ne13;
        GGML_V1_ASSERT(id*sizeof(ggml_v1_fp16_t) <= params->wsize);
        uint16_t * out = static_cast<uint16_t *>(params->wdata);
        for (int i13 = 0; i13 < s.ne13; ++i13)
            for (int i12 = 0; i12 < s.ne12; ++i12)
                for (int i11 = 0; i11 < s.ne11; ++i11) {
                    const char * row = in + i11 * s.nb11 + i12 * s.nb12 + i13 * s.nb13;
                    if (s.nb10 == (int)sizeof(float)) {
                        core::fp32_to_fp16_row(reinterpret_cast<const float *>(row), out, s.ne10);
                    } else {
                        for (int i10 = 0; i10 < s.ne10; ++i10) out[i10] = core::fp32_to_fp16(f32_at(row + i10 * s.nb10));
                    }
                    out += s.ne10;
                }
    }
}

void compute_normal(const params_t * params, tensor_t * dst, const dims & s, int type) {
    const tensor_t * src0 = dst->src0;
    const tensor_t * src1 = dst->src1;
    const int nr = s.ne01 * s.ne02 * s.ne03;
    const int dr = (nr + params->nth - 1) / params->nth;
    const int ir0 = dr * params->ith;
    const int ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    const char * a = static_cast<const char *>(src0->data);
    char * out = static_cast<char *>(dst->data);
    const size_t q4_row = type == GGML_V1_TYPE_Q4_0 || type == GGML_V1_TYPE_Q4_1 ? q4_row_bytes(s.ne00, type) : 0;
    if (q4_row > 0) {
        // Four src0 rows of one plane at a time against each prepared row.
        for (int ir = ir0; ir < ir1;) {
            const int i03 = ir / (s.ne02 * s.ne01);
            const int i02 = (ir - i03 * s.ne02 * s.ne01) / s.ne01;
            const int i01 = ir - i03 * s.ne02 * s.ne01 - i02 * s.ne01;
            int nrows = ir1 - ir < 4 ? ir1 - ir : 4;
            if (nrows > s.ne01 - i01) nrows = s.ne01 - i01;
            const char * rows[4];
            for (int r = 0; r < nrows; ++r) rows[r] = a + (i01 + r) * s.nb01 + i02 * s.nb02 + i03 * s.nb03;
            for (int i11 = 0; i11 < s.ne11; ++i11) {
                const char * y = static_cast<const char *>(params->wdata) + prepared_row(s, i11, i02, i03) * q4_row;
                float r4[4];
                if (type == GGML_V1_TYPE_Q4_0) dot_q4_rows<false>(s.ne00, nrows, rows, y, r4);
                else dot_q4_rows<true>(s.ne00, nrows, rows, y, r4);
                for (int r = 0; r < nrows; ++r) {
                    memcpy(out + (i01 + r) * 4 + i02 * s.nb2 + i03 * s.nb3 + (size_t)i11 * s.ne0 * 4, &r4[r], sizeof(float));
                }
            }
            ir += nrows;
        }
        return;
    }
    for (int ir = ir0; ir < ir1; ++ir) {
        const int i03 = ir / (s.ne02 * s.ne01);
        const int i02 = (ir - i03 * s.ne02 * s.ne01) / s.ne01;
        const int i01 = ir - i03 * s.ne02 * s.ne01 - i02 * s.ne01;
        const char * row = a + i01 * s.nb01 + i02 * s.nb02 + i03 * s.nb03;
        for (int i11 = 0; i11 < s.ne11; ++i11) {
            float r;
            if (type == GGML_V1_TYPE_F32) {
                const float * y = reinterpret_cast<const float *>(static_cast<const char *>(src1->data) + i11 * s.nb11 +
                                                                   i02 * s.nb12 + i03 * s.nb13);
                r = dot_f32(s.ne00, reinterpret_cast<const float *>(row), y);
                memcpy(out + i01 * s.nb0 + i11 * s.nb1 + i02 * s.nb2 + i03 * s.nb3, &r, sizeof r);
                continue;
            }
            const uint16_t * y = static_cast<const uint16_t *>(params->wdata) + prepared_row(s, i11, i02, i03) * (size_t)s.ne00;
            r = dot_f16(s.ne00, reinterpret_cast<const uint16_t *>(row), y);
            memcpy(out + i01 * 4 + i02 * s.nb2 + i03 * s.nb3 + (size_t)i11 * s.ne0 * 4, &r, sizeof r);
        }
    }
}

void compute_transposed(const params_t * params, const tensor_t * dst, const dims & s, int type) {
    const int ne = s.ne0 * s.ne1 * s.ne2 * s.ne3;
    const int dc = (s.ne10 + params->nth - 1) / params->nth;
    const int ic0 = dc * params->ith;
    const int ic1 = ic0 + dc < s.ne10 ? ic0 + dc : s.ne10;
    const char * a = static_cast<const char *>(dst->src0->data);
    const char * b = static_cast<const char *>(dst->src1->data);
    const size_t base = (size_t)params->ith * (size_t)(ne + 16);
    float * acc = static_cast<float *>(params->wdata) + base;
    uint16_t * acc16 = static_cast<uint16_t *>(params->wdata) + base;
    for (int i13 = 0; i13 < s.ne13; ++i13)
        for (int i12 = 0; i12 < s.ne12; ++i12)
            for (int i11 = 0; i11 < s.ne11; ++i11) {
                const size_t yo = (size_t)i13 * s.ne2 * s.ne1 * s.ne0 + (size_t)i12 * s.ne1 * s.ne0 + (size_t)i11 * s.ne0;
                for (int ic = ic0; ic < ic1; ++ic) {
                    const char * x = a + ic * s.nb00 + i12 * s.nb02 + i13 * s.nb03;
                    const float v = f32_at(b + ic * s.nb10 + i11 * s.nb11 + i12 * s.nb12 + i13 * s.nb13);
                    switch (type) {
                        case GGML_V1_TYPE_F32: axpy_f32(s.ne01, acc + yo, reinterpret_cast<const float *>(x), v); break;
                        case GGML_V1_TYPE_F16: axpy_f16(s.ne01, acc16 + yo, reinterpret_cast<const uint16_t *>(x), v); break;
                        case GGML_V1_TYPE_Q4_0: axpy_q4_0(s.ne01, acc + yo, x, v); break;
                        default: axpy_q4_1(s.ne01, acc + yo, x, v); break;
                    }
                }
            }
}

void finalize_transposed(const params_t * params, tensor_t * dst, const dims & s, int type) {
    const int ne = s.ne0 * s.ne1 * s.ne2 * s.ne3;
    const int dc = (ne + params->nth - 1) / params->nth;
    const int i0 = dc * params->ith;
    const int i1 = i0 + dc < ne ? i0 + dc : ne;
    float * out = static_cast<float *>(dst->data);
    const size_t stride = (size_t)(ne + 16);
    if (type == GGML_V1_TYPE_F16) {
        const uint16_t * acc = static_cast<const uint16_t *>(params->wdata);
        for (int i = i0; i < i1; ++i) {
            float r = table_f32_f16[acc[i]];
            for (int k = 1; k < params->nth; ++k) r = r + table_f32_f16[acc[k * stride + i]];
            out[i] = r;
        }
        return;
    }
    const float * acc = static_cast<const float *>(params->wdata);
    if (i1 > i0) memcpy(out + i0, acc + i0, (size_t)(i1 - i0) * sizeof(float));
    for (int k = 1; k < params->nth; ++k) {
        const float * part = acc + k * stride;
        int i = i0;
        for (; i + 8 <= i1; i += 8) {
            _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_loadu_ps(out + i), _mm256_loadu_ps(part + i)));
        }
        for (; i < i1; ++i) out[i] = out[i] + part[i];
    }
}

}  // namespace

void forward_mul_mat(const params_t * params, tensor_t * dst) {
    const int type = dst->src0->type;
    const dims s(dst);
    if (type == GGML_V1_TYPE_Q4_0 || type == GGML_V1_TYPE_Q4_1 || type == GGML_V1_TYPE_F16) {
        check(s, type);
    } else if (type != GGML_V1_TYPE_F32) {
        GGML_V1_ASSERT(false);
    }
    const bool transposed = s.nb01 < s.nb00;
    if (transposed && params->type != GGML_V1_TASK_INIT) {
        // This task's accumulator must lie inside the work buffer.
        const size_t es = type == GGML_V1_TYPE_F16 ? sizeof(uint16_t) : sizeof(float);
        const size_t ne = (size_t)s.ne0 * s.ne1 * s.ne2 * s.ne3;
        const size_t end = ((size_t)(params->nth - 1) * (ne + 16) + ne) * es;
        GGML_V1_ASSERT(end <= params->wsize);
    }
    switch (params->type) {
        case GGML_V1_TASK_INIT:
            if (transposed) {
                if (params->wsize > 0) memset(params->wdata, 0, params->wsize);
                return;
            }
            init_normal(params, dst, s, type);
            return;
        case GGML_V1_TASK_COMPUTE:
            if (transposed) compute_transposed(params, dst, s, type);
            else compute_normal(params, dst, s, type);
            return;
        case GGML_V1_TASK_FINALIZE:
            if (transposed) finalize_transposed(params, dst, s, type);
            return;
    }
}

}  // namespace lectern::v1
