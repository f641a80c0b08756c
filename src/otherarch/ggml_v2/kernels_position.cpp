// Position kernels of the v2 library: rotary embedding and its gradient, the ALiBi bias and the
// causal masks. The rotations keep this generation's own pairing: adjacent pairs over every
// element of a row, or split halves block by block with the angle carried on between blocks (the
// forward passes of this generation's model families were written against exactly that).
#include <cmath>
#include <cstring>

#include "core/kernels/rows.h"
#include "otherarch/ggml_v2/core_bodies.h"

namespace lectern::v2 {

namespace {

// x0 cos - x1 sin, x0 sin + x1 cos (forward) or x0 cos + x1 sin, -x0 sin + x1 cos (backward).
template <bool kBack>
inline void rotate(float x0, float x1, float c, float s, float & y0, float & y1) {
    if constexpr (kBack) {
        y0 = x0 * c + x1 * s;
        y1 = -x0 * s + x1 * c;
    } else {
        y0 = x0 * c - x1 * s;
        y1 = x0 * s + x1 * c;
    }
}

template <typename E>
inline float load(const char * p) {
    if constexpr (sizeof(E) == 2) {
        return h2f(*(const ggml_v2_fp16_t *)p);
    } else {
        return *(const float *)p;
    }
}
template <typename E>
inline void store(char * p, float v) {
    if constexpr (sizeof(E) == 2) {
        *(ggml_v2_fp16_t *)p = f2h(v);
    } else {
        *(float *)p = v;
    }
}

// src_step / dst_step: the bytes between element i0 and i0 + 1 of a row as each kernel addresses
// it; partners lie k packed elements further.
template <typename E, bool kBack>
void rope_rows(kparams * p, ktensor * d, int n_past, int n_dims, int mode, size_t src_step, size_t dst_step) {
    const ktensor * a = d->src0;
    const int64_t nr = nrows(d);
    const row_range rr = block_split(nr, p->ith, p->nth);
    const float theta_scale = powf(10000.0f, -2.0f / (float)n_dims);
    const bool absolute = (mode & 1) != 0;
    const bool halves = (mode & 2) != 0;
    const int64_t ne0 = d->ne[0];
    int64_t ir = 0;
    for (int64_t i3 = 0; i3 < d->ne[3]; ++i3) {
        for (int64_t i2 = absolute ? n_past : 0; i2 < d->ne[2]; ++i2) {
            const int64_t pos = absolute ? i2 : n_past + i2;
            for (int64_t i1 = 0; i1 < d->ne[1]; ++i1) {
                if (ir++ < rr.first) continue;
                if (ir > rr.last) break;
                const char * src = at(a, 0, i1, i2, i3);
                char * dst = at(d, 0, i1, i2, i3);
                float theta = (float)pos;
                auto pair = [&](int64_t i0, int64_t k) {
                    float s, c;
                    sincosf(theta, &s, &c);
                    theta *= theta_scale;
                    const char * xs = src + i0 * (int64_t)src_step;
                    char * ys = dst + i0 * (int64_t)dst_step;
                    const float x0 = load<E>(xs);
                    const float x1 = load<E>(xs + k * (int64_t)sizeof(E));
                    float y0, y1;
                    rotate<kBack>(x0, x1, c, s, y0, y1);
                    store<E>(ys, y0);
                    store<E>(ys + k * (int64_t)sizeof(E), y1);
                };
                if (!halves) {
                    for (int64_t i0 = 0; i0 < ne0; i0 += 2) pair(i0, 1);
                } else {
                    for (int64_t ib = 0; ib < ne0 / n_dims; ++ib)
                        for (int64_t ic = 0; ic < n_dims; ic += 2) pair(ib * n_dims + ic / 2, n_dims / 2);
                }
            }
        }
    }
}

}  // namespace

void k_rope(kparams * p, ktensor * d) {
    const ktensor * b = d->src1;
    GGML_V2_CHECK(b->type == GGML_V2_TYPE_I32, "src1->type == GGML_V2_TYPE_I32");
    GGML_V2_CHECK(nelements(b) == 3, "ggml_v2_nelements(src1) == 3");
    if (not_compute(p)) return;
    const int32_t * args = (const int32_t *)b->data;
    const int n_past = args[0], n_dims = args[1], mode = args[2];
    const ktensor * a = d->src0;
    if (a->type == GGML_V2_TYPE_F32) {
        GGML_V2_CHECK(a->nb[0] == sizeof(float), "nb00 == sizeof(float)");
    } else {
        GGML_V2_CHECK(d->nb[0] == sizeof(ggml_v2_fp16_t), "nb0 == sizeof(ggml_v2_fp16_t)");
    }
    GGML_V2_CHECK(n_dims <= d->ne[0], "n_dims <= ne0");
    GGML_V2_ASSERT(n_dims % 2 == 0);
    if (a->type == GGML_V2_TYPE_F32) {
        rope_rows<float, false>(p, d, n_past, n_dims, mode, sizeof(float), d->nb[0]);
    } else {
        rope_rows<ggml_v2_fp16_t, false>(p, d, n_past, n_dims, mode, a->nb[0], sizeof(ggml_v2_fp16_t));
    }
}

void k_rope_back(kparams * p, ktensor * d) {
    if (not_compute(p)) return;
    const int32_t * args = (const int32_t *)d->src1->data;
    const int n_past = args[0], n_dims = args[1], mode = args[2];
    const ktensor * a = d->src0;
    if (a->type == GGML_V2_TYPE_F32) {
        rope_rows<float, true>(p, d, n_past, n_dims, mode, a->nb[0], d->nb[0]);
    } else {
        rope_rows<ggml_v2_fp16_t, true>(p, d, n_past, n_dims, mode, a->nb[0], d->nb[0]);
    }
}

void k_alibi(kparams * p, ktensor * d) {
    if (not_compute(p)) return;
    const ktensor * a = d->src0;
    const int n_head = ((const int32_t *)d->src1->data)[1];
    const int64_t ne0 = a->ne[0], ne1 = a->ne[1];
    const int64_t n = nrows(a);
    if (ne0 < 1 || ne1 < 1) return;
    const int64_t nk = n / ne1;
    if (nk < 1) return;
    const int h = 1 << (int)floor(log2((double)n_head));
    const float m0 = powf(2.0f, -8.0f / (float)h);
    const float m1 = powf(2.0f, -4.0f / (float)h);
    const bool half = a->type == GGML_V2_TYPE_F16;
    for (int64_t i = 0; i < ne0; ++i)
        for (int64_t j = 0; j < ne1; ++j)
            for (int64_t k = 0; k < nk; ++k) {
                const float m_k = k < h ? powf(m0, (float)(k + 1)) : powf(m1, (float)(2 * (k - h) + 1));
                const int64_t off = i * (int64_t)a->nb[0] + j * (int64_t)a->nb[1] + k * (int64_t)a->nb[2];
                const char * x = (const char *)a->data + off;
                char * y = (char *)d->data + off;
                if (half) {
                    // A half result at its own element: a float store here would overrun it.
                    *(ggml_v2_fp16_t *)y = f2h((float)i * m_k + h2f(*(const ggml_v2_fp16_t *)x));
                } else {
                    *(float *)y = (float)i * m_k + *(const float *)x;
                }
            }
}

// The causal masks are the shared body (the mask is copied first unless the node is a view of
// its operand).
void k_diag_mask_inf(kparams * p, ktensor * d) {
    kernels::diag_mask<body_policy>(as_task(p), as_view(d->src0), as_view(d), ((const int32_t *)d->src1->data)[0],
                                    -INFINITY);
}
void k_diag_mask_zero(kparams * p, ktensor * d) {
    kernels::diag_mask<body_policy>(as_task(p), as_view(d->src0), as_view(d), ((const int32_t *)d->src1->data)[0],
                                    0.0f);
}

}  // namespace lectern::v2
