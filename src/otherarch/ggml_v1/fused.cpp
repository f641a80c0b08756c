// The v1 kernels that fuse several steps into one node: the same-length 1-d convolutions with
// stride 1 and 2, scaled-dot-product attention that keeps one row of scores per task, and the
// two-layer feed-forward block with its hidden row in half precision. All of them reduce through
// the generation's dense dot product.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/fp16.h"
#include "otherarch/ggml_v1/assert.h"
#include "otherarch/ggml_v1/dot.h"
#include "otherarch/ggml_v1/kernels.h"
#include "otherarch/ggml_v1/policy.h"

namespace lectern::v1 {

namespace {

using params_t = ggml_v1_compute_params;
using tensor_t = ggml_v1_tensor;

// Rounds up to a multiple of 32, so 80 gives 111 & ~31 = 96. A row padded to this length is
// consumed wholly by the dot product's vector loop and leaves nothing for its double-precision
// tail.
inline int up32(int n) { return (n + 31) & ~31; }
inline int up4(int n) { return (n + 3) & ~3; }

// Tensor strides are byte counts, so rows are addressed from a char pointer and cast to the
// element type only afterwards.
inline const char * bytes(const tensor_t * t) { return static_cast<const char *>(t->data); }

// One task's half-open range [r0, r1) of n work items, in blocks of ceil(n / nth). For n = 10 and
// nth = 4 the blocks are 0-3, 3-6, 6-9 and 9-10. With n = 5 and nth = 4 the last task gets r0 = 6
// and r1 = 5, which the callers' r0 < r1 loops treat as empty.
struct share {
    int r0, r1;
    share(int n, const params_t * p) {
        const int d = (n + p->nth - 1) / p->nth;
        r0 = d * p->ith;
        r1 = r0 + d < n ? r0 + d : n;
    }
};

// ---- convolution ----

// The kernel is laid out as [O][K][ew0] and the signal as [L + 2 nh][ew0], channels padded with
// zeros up to ew0, so that every output is K dot products over ew0 contiguous channels.
template <typename T>
void conv_1d(const params_t * params, tensor_t * dst, int stride) {
    const tensor_t * src0 = dst->src0;
    const tensor_t * src1 = dst->src1;
    const int ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int ne10 = src1->ne[0], ne11 = src1->ne[1];
    const int nb00 = (int)src0->nb[0], nb01 = (int)src0->nb[1], nb02 = (int)src0->nb[2];
    const int nb10 = (int)src1->nb[0], nb11 = (int)src1->nb[1];
    const int nb1 = (int)dst->nb[1];
    constexpr bool half = sizeof(T) == 2;
    GGML_V1_ASSERT(src1->type == GGML_V1_TYPE_F32);
    GGML_V1_ASSERT(dst->type == GGML_V1_TYPE_F32);
    // An odd width gives nk = 2 nh + 1 taps, which the loop from -nh to nh covers exactly, with
    // the same reach on both sides of the centre.
    GGML_V1_ASSERT(ne00 % 2 == 1);
    if (half) {
        GGML_V1_ASSERT(nb00 == sizeof(ggml_v1_fp16_t));
    } else {
        GGML_V1_ASSERT(nb00 == sizeof(float));
    }
    GGML_V1_ASSERT(nb10 == sizeof(float));

    const int nk = ne00, nh = nk / 2, ew0 = up32(ne01), n_out = ne02, n_in = ne10;
    T * kernel = static_cast<T *>(params->wdata);
    // The packed signal follows the packed kernel in the one work buffer. COMPUTE recalculates
    // both pointers from the same shapes, so it finds what INIT wrote.
    T * signal = kernel + nk * ew0 * n_out;

    const size_t need = ((size_t)nk * ew0 * n_out + (size_t)(n_in + 2 * nh) * ew0) * sizeof(T);
    if (params->type != GGML_V1_TASK_FINALIZE) GGML_V1_ASSERT(need <= params->wsize);
    if (params->type == GGML_V1_TASK_INIT) {
        // The zeros are part of the result: they become the padding channels up to ew0 and the nh
        // rows before and after the signal, which the outer taps read at both ends. INIT packs
        // everything without looking at ith, and has to be complete before a COMPUTE task reads
        // the buffer.
        if (params->wsize > 0) memset(params->wdata, 0, params->wsize);
        for (int o = 0; o < n_out; ++o)
            for (int c = 0; c < ne01; ++c) {
                const T * w = reinterpret_cast<const T *>(bytes(src0) + o * nb02 + c * nb01);
                T * to = kernel + o * ew0 * nk + c;
                // Transposes while copying: neighbouring taps land ew0 elements apart, so that the
                // channels of one tap become contiguous.
                for (int t = 0; t < nk; ++t) to[t * ew0] = w[t];
            }
        for (int c = 0; c < ne11; ++c) {
            const float * x = reinterpret_cast<const float *>(bytes(src1) + c * nb11);
            // Input sample i is stored in signal row i + nh, which leaves the first nh rows zero.
            T * to = signal + nh * ew0 + c;
            for (int i = 0; i < n_in; ++i) {
                if constexpr (half) to[i * ew0] = core::fp32_to_fp16(x[i]);
                else to[i * ew0] = x[i];
            }
        }
        return;
    }
    if (params->type != GGML_V1_TASK_COMPUTE) return;

    // Tasks divide the output channels. Each writes only its own rows of dst and merely reads the
    // packed buffer, so they need no locking.
    const share s(n_out, params);
    const int n_dst = dst->ne[0];
    for (int o = s.r0; o < s.r1; ++o) {
        float * y = reinterpret_cast<float *>(static_cast<char *>(dst->data) + o * nb1);
        const T * w = kernel + o * ew0 * nk;
        for (int j = 0; j < n_dst; ++j) {
            // The input sample under the centre tap. With nk = 3, stride 2 and j = 3, i is 6 and
            // the taps read signal rows 6, 7 and 8, which hold input samples 5, 6 and 7. j *
            // stride has to stay below n_in for the last tap to remain inside the packed signal.
            const int i = j * stride;
            float r = 0.0f;
            for (int k = -nh; k <= nh; ++k) {
                const T * wk = w + (nh + k) * ew0;
                const T * xk = signal + (i + nh + k) * ew0;
                float v;
                if constexpr (half) v = dot_f16(ew0, wk, xk);
                else v = dot_f32(ew0, wk, xk);
                r = r + v;
            }
            y[j] = r;
        }
    }
}

// The kernel's type picks the arithmetic. With an f16 kernel the f32 signal is rounded to half
// while it is packed, since both sides of the dot product share one element type.
void conv_any(const params_t * params, tensor_t * dst, int stride) {
    switch (dst->src0->type) {
        case GGML_V1_TYPE_F16: conv_1d<uint16_t>(params, dst, stride); break;
        case GGML_V1_TYPE_F32: conv_1d<float>(params, dst, stride); break;
        default: GGML_V1_ASSERT(false);
    }
}

// ---- attention ----

template <typename T>
void flash_attn(const params_t * params, tensor_t * dst) {
    const tensor_t * q = dst->src0;
    const tensor_t * k = dst->src1;
    const tensor_t * v = dst->opt[0];
    const bool masked = ggml_v1_get_i32_1d(dst->opt[1], 0) != 0;
    constexpr bool half = sizeof(T) == 2;

    const int neq1 = q->ne[1], neq2 = q->ne[2], neq3 = q->ne[3];
    const int nek0 = k->ne[0], nek1 = k->ne[1], nev1 = v->ne[1];
    const int ne0 = dst->ne[0], ne1 = dst->ne[1];
    const int nbq0 = (int)q->nb[0], nbq1 = (int)q->nb[1], nbq2 = (int)q->nb[2], nbq3 = (int)q->nb[3];
    const int nbk0 = (int)k->nb[0], nbk1 = (int)k->nb[1], nbk2 = (int)k->nb[2], nbk3 = (int)k->nb[3];
    const int nbv0 = (int)v->nb[0], nbv1 = (int)v->nb[1], nbv2 = (int)v->nb[2], nbv3 = (int)v->nb[3];
    const int nb0 = (int)dst->nb[0], nb1 = (int)dst->nb[1], nb2 = (int)dst->nb[2], nb3 = (int)dst->nb[3];
    // N queries attend to M keys, of which the first P = M - N precede the queries' own positions.
    // Mup pads the score row to the four-way grouping of the softmax.
    const int D = q->ne[0], N = neq1, M = nek1, P = M - N, Mup = up4(M);

    GGML_V1_ASSERT(ne0 == D);
    GGML_V1_ASSERT(ne1 == N);
    GGML_V1_ASSERT(P >= 0);
    if (half) {
        GGML_V1_ASSERT(nbq0 == sizeof(ggml_v1_fp16_t));
        GGML_V1_ASSERT(nbk0 == sizeof(ggml_v1_fp16_t));
        GGML_V1_ASSERT(nbv0 == sizeof(ggml_v1_fp16_t));
    } else {
        GGML_V1_ASSERT(nbq0 == sizeof(float));
        GGML_V1_ASSERT(nbk0 == sizeof(float));
        GGML_V1_ASSERT(nbv0 == sizeof(float));
    }
    GGML_V1_ASSERT(nek0 == D);
    // The values are stored transposed: row c holds component c for all M positions, so one output
    // component is a single dot product with the weights.
    GGML_V1_ASSERT(nev1 == D);
    GGML_V1_ASSERT(nb0 == sizeof(float));
    GGML_V1_ASSERT(nb0 <= nb1);
    GGML_V1_ASSERT(nb1 <= nb2);
    GGML_V1_ASSERT(nb2 <= nb3);
    if (params->type != GGML_V1_TASK_COMPUTE) return;

    const share s(neq1 * neq2 * neq3, params);
    const float scale = (float)(1.0 / sqrt((double)D));
    // Floats reserved per task. For M = 6, Mup is 8 and a slot is 24 floats, or 32 when the
    // weights also need a half-precision copy behind the scores. The extra 16 floats separate the
    // rows of neighbouring tasks.
    const size_t slot = half ? (size_t)(2 * Mup + 16) : (size_t)(Mup + 16);
    GGML_V1_ASSERT(((size_t)params->ith * slot + (half ? 2 * Mup : Mup)) * sizeof(float) <= params->wsize);
    float * S = static_cast<float *>(params->wdata) + (size_t)params->ith * slot;
    uint16_t * S16 = reinterpret_cast<uint16_t *>(S + Mup);
    const float neg_inf = -INFINITY;

    for (int ir = s.r0; ir < s.r1; ++ir) {
        // Unflattens the row number. With neq1 = 4 and neq2 = 3, ir = 17 gives iq3 = 1, iq2 = 1
        // and iq1 = 1.
        const int iq3 = ir / (neq2 * neq1);
        const int iq2 = (ir - iq3 * neq2 * neq1) / neq1;
        const int iq1 = ir - iq3 * neq2 * neq1 - iq2 * neq1;

        // Must be repeated for each row: the softmax below turns these padding entries into 0, and
        // a leftover 0 would count as a real score in the next row.
        for (int i = M; i < Mup; ++i) S[i] = neg_inf;
        const T * qr = reinterpret_cast<const T *>(bytes(q) + iq1 * nbq1 + iq2 * nbq2 + iq3 * nbq3);
        for (int ic = 0; ic < M; ++ic) {
            const T * kr = reinterpret_cast<const T *>(bytes(k) + ic * nbk1 + iq2 * nbk2 + iq3 * nbk3);
            if constexpr (half) S[ic] = dot_f16(D, kr, qr);
            else S[ic] = dot_f32(D, kr, qr);
        }
        for (int i = 0; i < M; ++i) S[i] = S[i] * scale;
        if (masked) {
            for (int i = P; i < M; ++i) {
                // A query sees the P earlier positions and its own sequence up to itself. With M =
                // 6, N = 4 and iq1 = 1, P is 2, so scores 0 to 3 stay and 4 and 5 are masked.
                // Score 0 is never masked.
                if (i > P + iq1) S[i] = neg_inf;
            }
        }
        // Subtracting the largest score makes the exponents zero or negative, so the largest
        // exponential is 1 and the half-precision table cannot overflow.
        double mx = -INFINITY;
        for (int i = 0; i < M; ++i) mx = mx > (double)S[i] ? mx : (double)S[i];
        const float max = (float)mx;

        // Four interleaved partial sums in double, folded below with a rounding to float after
        // each addition. This grouping determines the last bits of the result.
        double sums[4] = {0.0, 0.0, 0.0, 0.0};
        for (int i = 0; i < Mup; ++i) {
            if (S[i] == neg_inf) {
                S[i] = 0.0f;
                continue;
            }
            // The shifted score is rounded to half and its bit pattern indexes the exp table,
            // whose half result is widened through the second table. Both tables must have been
            // filled by the first context.
            const uint16_t h = core::fp32_to_fp16(S[i] - max);
            const float val = table_f32_f16[table_exp_f16[h]];
            sums[i % 4] += (double)val;
            S[i] = val;
        }
        float sum = 0.0f;
        for (double part : sums) sum = (float)((double)sum + part);
        const float inv = 1.0f / sum;
        for (int i = 0; i < M; ++i) S[i] = S[i] * inv;

        char * out = static_cast<char *>(dst->data) + iq1 * nb1 + iq2 * nb2 + iq3 * nb3;
        if constexpr (half) {
            // The dot product needs both operands in one type, so the weights are rounded to half
            // to match the values.
            for (int i = 0; i < M; ++i) S16[i] = core::fp32_to_fp16(S[i]);
        }
        for (int c = 0; c < D; ++c) {
            const T * vr = reinterpret_cast<const T *>(bytes(v) + c * nbv1 + iq2 * nbv2 + iq3 * nbv3);
            float r;
            if constexpr (half) r = dot_f16(M, vr, S16);
            else r = dot_f32(M, vr, S);
            memcpy(out + c * nb0, &r, sizeof r);
        }
    }
}

}  // namespace

void forward_conv_1d_1s(const params_t * params, tensor_t * dst) { conv_any(params, dst, 1); }
void forward_conv_1d_2s(const params_t * params, tensor_t * dst) { conv_any(params, dst, 2); }

void forward_flash_attn(const params_t * params, tensor_t * dst) {
    switch (dst->src0->type) {
        case GGML_V1_TYPE_F16: flash_attn<uint16_t>(params, dst); break;
        case GGML_V1_TYPE_F32: flash_attn<float>(params, dst); break;
        default: GGML_V1_ASSERT(false);
    }
}

// Each output row is c0 . gelu(b0 . a + b1) + c1, the hidden row held in halves.
void forward_flash_ff(const params_t * params, tensor_t * dst) {
    const tensor_t * a = dst->src0;
    const tensor_t * b0 = dst->src1;
    const tensor_t * b1 = dst->opt[0];
    const tensor_t * c0 = dst->opt[1];
    const tensor_t * c1 = dst->opt[2];
    // Only half-precision weights are supported, and this is checked in every phase, before the
    // return for phases other than COMPUTE.
    if (b0->type != GGML_V1_TYPE_F16) GGML_V1_ASSERT(false);

    const int nea0 = a->ne[0], nea1 = a->ne[1], nea2 = a->ne[2], nea3 = a->ne[3];
    const int neb00 = b0->ne[0], neb01 = b0->ne[1], neb10 = b1->ne[0], neb11 = b1->ne[1];
    const int nec00 = c0->ne[0], nec01 = c0->ne[1], nec10 = c1->ne[0], nec11 = c1->ne[1];
    const int ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const int nba0 = (int)a->nb[0], nba1 = (int)a->nb[1], nba2 = (int)a->nb[2], nba3 = (int)a->nb[3];
    const int nbb00 = (int)b0->nb[0], nbb01 = (int)b0->nb[1], nbb02 = (int)b0->nb[2], nbb03 = (int)b0->nb[3];
    const int nbb10 = (int)b1->nb[0];
    const int nbc00 = (int)c0->nb[0], nbc01 = (int)c0->nb[1], nbc02 = (int)c0->nb[2], nbc03 = (int)c0->nb[3];
    const int nbc10 = (int)c1->nb[0];
    const int nb0 = (int)dst->nb[0], nb1 = (int)dst->nb[1], nb2 = (int)dst->nb[2], nb3 = (int)dst->nb[3];
    const int D = nea0, M = neb01;

    GGML_V1_ASSERT(ne0 == nea0);
    GGML_V1_ASSERT(ne1 == nea1);
    GGML_V1_ASSERT(ne2 == nea2);
    GGML_V1_ASSERT(nba0 == sizeof(ggml_v1_fp16_t));
    GGML_V1_ASSERT(nbb00 == sizeof(ggml_v1_fp16_t));
    GGML_V1_ASSERT(nbb10 == sizeof(float));
    GGML_V1_ASSERT(nbc00 == sizeof(ggml_v1_fp16_t));
    GGML_V1_ASSERT(nbc10 == sizeof(float));
    GGML_V1_ASSERT(neb00 == D);
    GGML_V1_ASSERT(neb10 == M);
    GGML_V1_ASSERT(neb11 == 1);
    GGML_V1_ASSERT(nec00 == M);
    GGML_V1_ASSERT(nec01 == D);
    GGML_V1_ASSERT(nec10 == D);
    GGML_V1_ASSERT(nec11 == 1);
    GGML_V1_ASSERT(nb0 == sizeof(float));
    GGML_V1_ASSERT(nb0 <= nb1);
    GGML_V1_ASSERT(nb1 <= nb2);
    GGML_V1_ASSERT(nb2 <= nb3);
    if (params->type != GGML_V1_TASK_COMPUTE) return;

    const share s(nea1 * nea2 * nea3, params);
    // Each task owns 2 M + 16 floats: M for the hidden row in float, then room for its
    // half-precision copy. For M = 8 a slot is 32 floats and the halves start at float 8.
    GGML_V1_ASSERT(((size_t)params->ith * (size_t)(2 * M + 16) + 2 * (size_t)M) * sizeof(float) <= params->wsize);
    float * S = static_cast<float *>(params->wdata) + (size_t)params->ith * (size_t)(2 * M + 16);
    uint16_t * S16 = reinterpret_cast<uint16_t *>(S + M);
    // Each bias is a single contiguous row, as the asserts on its stride and second dimension
    // require, and is reused for every row of a.
    const float * bias1 = static_cast<const float *>(b1->data);
    const float * bias2 = static_cast<const float *>(c1->data);

    for (int ir = s.r0; ir < s.r1; ++ir) {
        const int ia3 = ir / (nea2 * nea1);
        const int ia2 = (ir - ia3 * nea2 * nea1) / nea1;
        const int ia1 = ir - ia3 * nea2 * nea1 - ia2 * nea1;
        const uint16_t * ar = reinterpret_cast<const uint16_t *>(bytes(a) + ia1 * nba1 + ia2 * nba2 + ia3 * nba3);
        for (int ic = 0; ic < M; ++ic) {
            // The outer indices of a also select the matrix, here and for c0 below, so nothing is
            // broadcast across those dimensions.
            const uint16_t * br = reinterpret_cast<const uint16_t *>(bytes(b0) + ic * nbb01 + ia2 * nbb02 + ia3 * nbb03);
            S[ic] = dot_f16(D, br, ar);
        }
        for (int i = 0; i < M; ++i) S[i] = S[i] + bias1[i];
        // The biased sum is rounded to half to index the table, and the entry is already a half,
        // ready for the second dot product.
        for (int i = 0; i < M; ++i) S16[i] = table_gelu_f16[core::fp32_to_fp16(S[i])];

        float * out = reinterpret_cast<float *>(static_cast<char *>(dst->data) + ia1 * nb1 + ia2 * nb2 + ia3 * nb3);
        for (int c = 0; c < D; ++c) {
            const uint16_t * cr = reinterpret_cast<const uint16_t *>(bytes(c0) + c * nbc01 + ia2 * nbc02 + ia3 * nbc03);
            out[c] = dot_f16(M, cr, S16);
        }
        for (int c = 0; c < D; ++c) out[c] = out[c] + bias2[c];
    }
}

}  // namespace lectern::v1
