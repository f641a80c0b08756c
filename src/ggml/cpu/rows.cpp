// Window accumulate/assign, row gather and scatter, diagonal, causal masks and linear attention
// biases.
#include <cmath>
#include <cstring>
#include <vector>

#include "core/fp16.h"
#include "ggml/cpu/kernel_common.h"
#include "ggml/cpu/ops.h"

using namespace lectern::cpu;
namespace lc = lectern::core;

namespace {

// ---- ACC and SET ----

struct window {
    size_t nb1, nb2, nb3, offset;
    bool inplace;
};

window read_window(const ggml_tensor * dst) {
    window w;
    w.nb1 = (size_t)param_i32(dst, 0);
    w.nb2 = (size_t)param_i32(dst, 1);
    w.nb3 = (size_t)param_i32(dst, 2);
    w.offset = (size_t)param_i32(dst, 3);
    w.inplace = param_i32(dst, 4) != 0;
    return w;
}

// Common part of ACC and SET: checks, the INIT copy; returns false when there is nothing more to do.
bool window_prologue(const ggml_compute_params * params, ggml_tensor * dst, window * w) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    GGML_REQUIRE(src0->type == GGML_TYPE_F32);
    // src1 is read as f32: any other type would be reinterpreted bytes.
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    GGML_CHECK(ggml_are_same_shape(src0, dst), "ggml_are_same_shape(src0, dst)");
    GGML_CHECK(ggml_is_contiguous(dst) && ggml_is_contiguous(src0), "ggml_is_contiguous(dst) && ggml_is_contiguous(src0)");
    *w = read_window(dst);
    if (params->type == GGML_TASK_INIT) {
        if (!w->inplace && params->ith == 0) {
            std::memcpy(dst->data, src0->data, ggml_nbytes(dst));
        }
        return false;
    }
    return is_compute(params);
}

size_t window_last(const ggml_tensor * src1, const window & w, size_t es) {
    const int64_t * ne = src1->ne;
    return w.offset + (size_t)(ne[0] == 0 ? 0 : ne[0] - 1) * es + (size_t)(ne[1] == 0 ? 0 : ne[1] - 1) * w.nb1 +
           (size_t)(ne[2] == 0 ? 0 : ne[2] - 1) * w.nb2 + (size_t)(ne[3] == 0 ? 0 : ne[3] - 1) * w.nb3;
}

template <bool accumulate>
void window_compute(const ggml_compute_params * params, ggml_tensor * dst, const window & w) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    const int nr = (int)ggml_nrows(src1);
    const int64_t nc = src1->ne[0];
    const size_t es = ggml_type_size(src0->type);
    const size_t last = window_last(src1, w, es);
    GGML_CHECK(last < ggml_nbytes(dst),
                "offset + (ne10 == 0 ? 0 : ne10-1)*nb0 + (ne11 == 0 ? 0 : ne11-1)*nb1 + (ne12 == 0 ? 0 : ne12-1)*nb2 + "
                "(ne13 == 0 ? 0 : ne13-1)*nb3 < ggml_nbytes(dst)");
    if (accumulate) {
        GGML_CHECK(last < ggml_nbytes(src0),
                    "offset + (ne10 == 0 ? 0 : ne10-1)*nb00 + (ne11 == 0 ? 0 : ne11-1)*nb01 + (ne12 == 0 ? 0 : "
                    "ne12-1)*nb02 + (ne13 == 0 ? 0 : ne13-1)*nb03 < ggml_nbytes(src0)");
    }
    GGML_CHECK(src1->nb[0] == sizeof(float), "nb10 == sizeof(float)");

    const block_range br_ = block_split(nr, params->ith, params->nth);
    const int ir0 = br_.ir0, ir1 = br_.ir1;
    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2];
    for (int ir = ir0; ir < ir1; ++ir) {
        const int64_t i3 = ir / (ne12 * ne11);
        const int64_t i2 = (ir - i3 * ne12 * ne11) / ne11;
        const int64_t i1 = ir - i3 * ne12 * ne11 - i2 * ne11;
        const size_t off = w.offset + i1 * w.nb1 + i2 * w.nb2 + i3 * w.nb3;
        float * d = at<float>(dst, off);
        const float * s1 = at<const float>(src1, i1 * src1->nb[1] + i2 * src1->nb[2] + i3 * src1->nb[3]);
        if (accumulate) {
            lectern::vec::add_f32(nc, d, at<const float>(src0, off), s1);
        } else {
            std::memcpy(d, s1, nc * sizeof(float));
        }
    }
}

// ---- GET_ROWS ----

typedef void (*to_float_fn)(const void * x, float * y, int k);

// Dequantizer of the block types a row gather accepts; null for every other type.
to_float_fn block_to_float(ggml_type t) {
    switch (t) {
        case GGML_TYPE_Q4_0: case GGML_TYPE_Q4_1: case GGML_TYPE_Q5_0: case GGML_TYPE_Q5_1: case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q2_K: case GGML_TYPE_Q3_K: case GGML_TYPE_Q4_K: case GGML_TYPE_Q5_K: case GGML_TYPE_Q6_K:
        case GGML_TYPE_IQ2_XXS: case GGML_TYPE_IQ2_XS:
            return ggml_internal_get_type_traits(t).to_float;
        default:
            return nullptr;
    }
}

void copy4(const void * x, float * y, int k) { std::memcpy(y, x, (size_t)k * 4); }
void widen16(const void * x, float * y, int k) { lc::fp16_to_fp32_row(static_cast<const uint16_t *>(x), y, k); }

// ---- DIAG_MASK ----

void diag_mask(const ggml_compute_params * params, ggml_tensor * dst, float value) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_REQUIRE(src0->type == GGML_TYPE_F32);
    const int n_past = param_i32(dst, 0);
    GGML_ASSERT(n_past >= 0);
    if (params->type == GGML_TASK_INIT) {
        if (params->ith == 0 && dst->data != src0->data) {
            GGML_CHECK(ggml_nelements(dst) == ggml_nelements(src0), "ggml_nelements(dst) == ggml_nelements(src0)");
            GGML_CHECK(ggml_is_contiguous(dst) && ggml_is_contiguous(src0), "ggml_is_contiguous(dst) && ggml_is_contiguous(src0)");
            std::memcpy(dst->data, src0->data, ggml_nbytes(dst));
        }
        return;
    }
    if (!is_compute(params)) return;
    const int64_t n = ggml_nrows(src0);
    const int64_t nc = src0->ne[0];
    const int64_t nr = src0->ne[1] > 0 ? src0->ne[1] : 1;
    const int64_t nz = n / nr;
    GGML_CHECK(dst->nb[0] == sizeof(float), "dst->nb[0] == sizeof(float)");
    GGML_CHECK(src0->nb[0] == sizeof(float), "src0->nb[0] == sizeof(float)");
    for (int64_t k = 0; k < nz; ++k) {
        for (int64_t j = params->ith; j < nr; j += params->nth) {
            float * row = at<float>(dst, k * dst->nb[2] + j * dst->nb[1]);
            for (int64_t i = n_past + j + 1; i < nc; ++i) row[i] = value;
        }
    }
}

}  // namespace

void ggml_cpu_acc(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    window w;
    if (window_prologue(params, dst, &w)) window_compute<true>(params, dst, w);
}

void ggml_cpu_set(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    window w;
    if (window_prologue(params, dst, &w)) window_compute<false>(params, dst, w);
}

void ggml_cpu_get_rows(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    to_float_fn conv;
    switch (src0->type) {
        case GGML_TYPE_F32: case GGML_TYPE_I32: conv = copy4; break;
        case GGML_TYPE_F16: conv = widen16; break;
        default: conv = block_to_float(src0->type); break;
    }
    GGML_REQUIRE(conv != nullptr);
    if (!is_compute(params)) return;

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2];
    // Index planes select source matrices; every index is checked since token ids come from outside.
    GGML_ASSERT(ne11 <= src0->ne[2]);
    GGML_ASSERT(ne12 <= src0->ne[3]);
    for (int64_t i12 = 0; i12 < ne12; ++i12) {
        for (int64_t i11 = 0; i11 < ne11; ++i11) {
            for (int64_t i10 = 0; i10 < ne10; ++i10) {
                const int64_t i01 = *at<const int32_t>(src1, i10 * src1->nb[0] + i11 * src1->nb[1] + i12 * src1->nb[2]);
                GGML_ASSERT(i01 >= 0 && i01 < ne01);
                conv(at<const char>(src0, i01 * src0->nb[1] + i11 * src0->nb[2] + i12 * src0->nb[3]),
                     at<float>(dst, i10 * dst->nb[1] + i11 * dst->nb[2] + i12 * dst->nb[3]), (int)ne00);
            }
        }
    }
}

void ggml_cpu_get_rows_back(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    const bool f16 = src0->type == GGML_TYPE_F16;
    GGML_REQUIRE(src0->type == GGML_TYPE_F32 || f16);
    GGML_ASSERT(params->ith == 0);
    GGML_CHECK(ggml_is_contiguous(dst), "ggml_is_contiguous(dst)");
    if (params->type == GGML_TASK_INIT) {
        std::memset(dst->data, 0, ggml_nbytes(dst));
        return;
    }
    if (!is_compute(params)) return;
    const int64_t nc = src0->ne[0];
    const int64_t nr = ggml_nelements(src1);
    GGML_ASSERT(dst->ne[0] == nc);
    if (f16) {
        GGML_CHECK(src0->nb[0] == sizeof(ggml_fp16_t), "src0->nb[0] == sizeof(ggml_fp16_t)");
    } else {
        GGML_CHECK(src0->nb[0] == sizeof(float), "src0->nb[0] == sizeof(float)");
    }
    const int32_t * idx = static_cast<const int32_t *>(src1->data);
    std::vector<float> tmp(f16 ? nc : 0);
    for (int64_t i = 0; i < nr; ++i) {
        const int64_t r = idx[i];
        GGML_ASSERT(r >= 0 && r < dst->ne[1]);
        float * d = at<float>(dst, r * dst->nb[1]);
        if (f16) {
            lc::fp16_to_fp32_row(at<const uint16_t>(src0, i * src0->nb[1]), tmp.data(), nc);
            lectern::vec::add_f32(nc, d, d, tmp.data());
        } else {
            lectern::vec::add_f32(nc, d, d, at<const float>(src0, i * src0->nb[1]));
        }
    }
}

void ggml_cpu_diag(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_REQUIRE(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(params->ith == 0);
    if (!is_compute(params)) return;
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    GGML_ASSERT(ne00 == ne0);
    GGML_ASSERT(ne00 == ne1);
    GGML_ASSERT(ne01 == 1);
    GGML_ASSERT(ne02 == ne2);
    GGML_ASSERT(ne03 == ne3);
    GGML_CHECK(src0->nb[0] == sizeof(float), "nb00 == sizeof(float)");
    GGML_CHECK(dst->nb[0] == sizeof(float), "nb0 == sizeof(float)");
    for (int64_t i3 = 0; i3 < ne3; ++i3) {
        for (int64_t i2 = 0; i2 < ne2; ++i2) {
            const float * s = at<const float>(src0, i2 * src0->nb[2] + i3 * src0->nb[3]);
            for (int64_t i1 = 0; i1 < ne1; ++i1) {
                float * d = at<float>(dst, i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
                for (int64_t i0 = 0; i0 < ne0; ++i0) d[i0] = 0.0f;
                d[i1] = s[i1];
            }
        }
    }
}

void ggml_cpu_diag_mask_inf(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    diag_mask(params, dst, -INFINITY);
}

void ggml_cpu_diag_mask_zero(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    diag_mask(params, dst, 0.0f);
}

void ggml_cpu_alibi(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const bool f16 = src0->type == GGML_TYPE_F16;
    GGML_REQUIRE(src0->type == GGML_TYPE_F32 || f16);
    if (!is_compute(params)) return;
    const int n_head = param_i32(dst, 1);
    const float max_bias = param_f32(dst, 2);
    const int64_t ne0 = src0->ne[0];
    const int64_t ne1 = src0->ne[1] > 0 ? src0->ne[1] : 1;
    const int64_t ne2 = src0->ne[2];
    const int64_t n = ggml_nrows(src0);
    const int64_t nk = n / ne1;
    const size_t nb0 = src0->nb[0], nb1 = src0->nb[1], nb2 = src0->nb[2];
    if (f16) {
        GGML_CHECK(nb0 == sizeof(ggml_fp16_t), "nb0 == sizeof(ggml_fp16_t)");
    } else {
        GGML_CHECK(nb0 == sizeof(float), "nb0 == sizeof(float)");
    }
    GGML_ASSERT(n_head == ne2);
    const int p = 1 << (int)std::floor(std::log2((double)n_head));
    const float m0 = powf(2.0f, -max_bias / p);
    const float m1 = powf(2.0f, -(max_bias / 2.0f) / p);
    for (int64_t k = 0; k < nk; ++k) {
        const float m_k = k < p ? powf(m0, (float)(k + 1)) : powf(m1, (float)(2 * (k - p) + 1));
        for (int64_t j = 0; j < ne1; ++j) {
            for (int64_t i = 0; i < ne0; ++i) {
                const size_t off = i * nb0 + j * nb1 + k * nb2;
                const float bias = (float)i * m_k;
                if (f16) {
                    // The result keeps the source's half type and element position.
                    *at<ggml_fp16_t>(dst, off) = f2h(bias + h2f(*at<const ggml_fp16_t>(src0, off)));
                } else {
                    *at<float>(dst, off) = bias + *at<const float>(src0, off);
                }
            }
        }
    }
}
