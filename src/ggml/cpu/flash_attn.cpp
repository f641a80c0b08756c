// Fused attention (softmax(Q K^T / sqrt(D), optionally causal) V), its gradient, and the fused
// GELU feed-forward block: one query row at a time in a small per-thread scratch area.
#include <cmath>
#include <cstring>

#include "ggml/cpu/kernel_common.h"
#include "ggml/cpu/ops.h"

using namespace lectern::cpu;

namespace {

inline const char * row_of(const ggml_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    return static_cast<const char *>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// Scratch of `floats` floats at float offset `start`, checked against the work buffer.
float * scratch(const ggml_compute_params * params, size_t start, size_t floats) {
    GGML_ASSERT(params->wdata != NULL);
    GGML_ASSERT(params->wsize >= (start + floats) * sizeof(float));
    return static_cast<float *>(params->wdata) + start;
}

// Softmax over S[0..n) in place (expf, four partial double sums combined in order); minus
// infinity gives 0.
void softmax_f32(float * S, int64_t n, float * out) {
    float max = -INFINITY;
    for (int64_t i = 0; i < n; ++i) max = (max > S[i]) ? max : S[i];
    double sump[4] = {0.0, 0.0, 0.0, 0.0};
    for (int64_t j = 0; j < n; ++j) {
        if (S[j] == -INFINITY) {
            out[j] = 0.0f;
        } else {
            const float v = expf(S[j] - max);
            sump[j % 4] += (double)v;
            out[j] = v;
        }
    }
    const double sum = (((0.0 + sump[0]) + sump[1]) + sump[2]) + sump[3];
    if (sum != 0.0) lectern::vec::scale_f32(n, out, (float)(1.0 / sum));
}

struct attn_dims {
    int64_t D, N, M, P, Hq, Hk, Hv, B, Mup;
};

attn_dims check_attn(const ggml_tensor * q, const ggml_tensor * k, const ggml_tensor * v, const ggml_tensor * dst,
                     size_t es) {
    attn_dims a;
    a.D = q->ne[0];
    a.N = q->ne[1];
    a.Hq = q->ne[2];
    a.B = q->ne[3];
    a.M = k->ne[1];
    a.P = a.M - a.N;
    a.Hk = k->ne[2];
    a.Hv = v->ne[2];
    a.Mup = GGML_PAD(a.M, 4);
    GGML_CHECK(dst->ne[0] == a.D, "ne0 == D");
    GGML_CHECK(dst->ne[1] == a.N, "ne1 == N");
    GGML_CHECK(a.P >= 0, "P >= 0");
    GGML_CHECK(q->nb[0] == es, es == 4 ? "nbq0 == sizeof(float)" : "nbq0 == sizeof(ggml_fp16_t)");
    GGML_CHECK(k->nb[0] == es, es == 4 ? "nbk0 == sizeof(float)" : "nbk0 == sizeof(ggml_fp16_t)");
    GGML_CHECK(v->nb[0] == es, es == 4 ? "nbv0 == sizeof(float)" : "nbv0 == sizeof(ggml_fp16_t)");
    GGML_CHECK(k->ne[0] == a.D, "nek0 == D");
    GGML_CHECK(v->ne[1] == a.D, "nev1 == D");
    GGML_CHECK(dst->nb[0] == sizeof(float), "nb0 == sizeof(float)");
    GGML_CHECK(dst->nb[0] <= dst->nb[1], "nb0 <= nb1");
    GGML_CHECK(dst->nb[1] <= dst->nb[2], "nb1 <= nb2");
    GGML_CHECK(dst->nb[2] <= dst->nb[3], "nb2 <= nb3");
    // Keys and values are read for every key position and for the query's batch index.
    GGML_ASSERT(v->ne[0] >= a.M && k->ne[3] >= a.B && v->ne[3] >= a.B && a.Hk > 0 && a.Hv > 0);
    return a;
}

template <bool F16>
void flash_attn(const ggml_compute_params * params, ggml_tensor * dst, bool masked) {
    const ggml_tensor * q = dst->src[0];
    const ggml_tensor * k = dst->src[1];
    const ggml_tensor * v = dst->src[2];
    const ggml_type t = F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    GGML_REQUIRE(k->type == t && v->type == t);
    const attn_dims a = check_attn(q, k, v, dst, F16 ? sizeof(ggml_fp16_t) : sizeof(float));
    if (!is_compute(params)) return;

    const int64_t D = a.D, N = a.N, M = a.M, Mup = a.Mup;
    const float scale = 1.0f / sqrtf((float)D);
    const int64_t per = F16 ? 2 * Mup + 16 : Mup + 16;
    float * S = scratch(params, (size_t)per * params->ith, F16 ? Mup + Mup / 2 + 1 : Mup);
    ggml_fp16_t * S16 = reinterpret_cast<ggml_fp16_t *>(S + Mup);

    const block_range br = block_split(N * a.Hq * a.B, params->ith, params->nth);
    for (int ir = br.ir0; ir < br.ir1; ++ir) {
        const int64_t i3 = ir / (a.Hq * N);
        const int64_t i2 = (ir - i3 * a.Hq * N) / N;
        const int64_t i1 = ir - i3 * a.Hq * N - i2 * N;
        const int64_t ik2 = i2 % a.Hk, iv2 = i2 % a.Hv;
        const char * qrow = row_of(q, i1, i2, i3);
        float * out = at<float>(dst, i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
        for (int64_t i = M; i < Mup; ++i) S[i] = -INFINITY;

        if (!F16) {
            const int64_t end = masked ? a.P + i1 + 1 : M;
            for (int64_t c = 0; c < end; ++c) ggml_vec_dot_f32((int)D, &S[c], row_of(k, c, ik2, i3), qrow);
            lectern::vec::scale_f32(end, S, scale);
            for (int64_t c = end; c < M; ++c) S[c] = -INFINITY;
            softmax_f32(S, end, S);
            for (int64_t c = 0; c < D; ++c) ggml_vec_dot_f32((int)end, &out[c], row_of(v, c, iv2, i3), S);
        } else {
            // Paired rows give the same values as single dot products.
            for (int64_t c = 0; c < M; ++c) ggml_vec_dot_f16((int)D, &S[c], row_of(k, c, ik2, i3), qrow);
            lectern::vec::scale_f32(M, S, scale);
            if (masked) {
                for (int64_t c = a.P + i1 + 1; c < M; ++c) S[c] = -INFINITY;
            }
            float max = -INFINITY;
            for (int64_t i = 0; i < M; ++i) max = (max > S[i]) ? max : S[i];
            double sump[4] = {0.0, 0.0, 0.0, 0.0};
            for (int64_t j = 0; j < Mup; ++j) {
                if (S[j] == -INFINITY) {
                    S[j] = 0.0f;
                } else {
                    const float e = h2f(ggml_table_exp_f16[f2h(S[j] - max)]);
                    sump[j % 4] += (double)e;
                    S[j] = e;
                }
            }
            const double sum = (((0.0 + sump[0]) + sump[1]) + sump[2]) + sump[3];
            if (sum != 0.0) lectern::vec::scale_f32(M, S, (float)(1.0 / sum));
            for (int64_t i = 0; i < M; ++i) S16[i] = f2h(S[i]);
            for (int64_t c = 0; c < D; ++c) ggml_vec_dot_f16((int)M, &out[c], row_of(v, c, iv2, i3), S16);
        }
    }
}

}  // namespace

void ggml_cpu_flash_attn(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const int32_t t = dst->op_params[0];
    GGML_ASSERT(t == 0 || t == 1);
    const bool masked = t == 1;
    switch (dst->src[0]->type) {
        case GGML_TYPE_F32: flash_attn<false>(params, dst, masked); break;
        case GGML_TYPE_F16: flash_attn<true>(params, dst, masked); break;
        default: GGML_ASSERT(false);
    }
}

void ggml_cpu_flash_ff(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * a = dst->src[0];
    const ggml_tensor * b0 = dst->src[1];
    const ggml_tensor * b1 = dst->src[2];
    const ggml_tensor * c0 = dst->src[3];
    const ggml_tensor * c1 = dst->src[4];
    GGML_REQUIRE(b0->type == GGML_TYPE_F16);
    GGML_REQUIRE(a->type == GGML_TYPE_F16 && c0->type == GGML_TYPE_F16 && b1->type == GGML_TYPE_F32 &&
                 c1->type == GGML_TYPE_F32);
    const int64_t D = a->ne[0], M = b0->ne[1];
    GGML_CHECK(dst->ne[0] == a->ne[0], "ne0 == nea0");
    GGML_CHECK(dst->ne[1] == a->ne[1], "ne1 == nea1");
    GGML_CHECK(dst->ne[2] == a->ne[2], "ne2 == nea2");
    GGML_CHECK(a->nb[0] == sizeof(ggml_fp16_t), "nba0 == sizeof(ggml_fp16_t)");
    GGML_CHECK(b0->nb[0] == sizeof(ggml_fp16_t), "nbb00 == sizeof(ggml_fp16_t)");
    GGML_CHECK(b1->nb[0] == sizeof(float), "nbb10 == sizeof(float)");
    GGML_CHECK(c0->nb[0] == sizeof(ggml_fp16_t), "nbc00 == sizeof(ggml_fp16_t)");
    GGML_CHECK(c1->nb[0] == sizeof(float), "nbc10 == sizeof(float)");
    GGML_CHECK(b0->ne[0] == D, "neb00 == D");
    GGML_CHECK(b1->ne[0] == M, "neb10 == M");
    GGML_CHECK(b1->ne[1] == 1, "neb11 == 1");
    GGML_CHECK(c0->ne[0] == M, "nec00 == M");
    GGML_CHECK(c0->ne[1] == D, "nec01 == D");
    GGML_CHECK(c1->ne[0] == D, "nec10 == D");
    GGML_CHECK(c1->ne[1] == 1, "nec11 == 1");
    GGML_CHECK(dst->nb[0] == sizeof(float), "nb0 == sizeof(float)");
    GGML_CHECK(dst->nb[0] <= dst->nb[1], "nb0 <= nb1");
    GGML_CHECK(dst->nb[1] <= dst->nb[2], "nb1 <= nb2");
    GGML_CHECK(dst->nb[2] <= dst->nb[3], "nb2 <= nb3");
    // The weights are read at the row's own plane indices.
    GGML_ASSERT(b0->ne[2] >= a->ne[2] && b0->ne[3] >= a->ne[3] && c0->ne[2] >= a->ne[2] && c0->ne[3] >= a->ne[3]);
    if (!is_compute(params)) return;

    const int64_t N = a->ne[1], H = a->ne[2], B = a->ne[3];
    float * S = scratch(params, (size_t)(2 * M + 16) * params->ith, M + M / 2 + 1);
    ggml_fp16_t * S16 = reinterpret_cast<ggml_fp16_t *>(S + M);
    const float * bias1 = static_cast<const float *>(b1->data);
    const float * bias2 = static_cast<const float *>(c1->data);
    const block_range br = block_split(N * H * B, params->ith, params->nth);
    for (int ir = br.ir0; ir < br.ir1; ++ir) {
        const int64_t i3 = ir / (H * N);
        const int64_t i2 = (ir - i3 * H * N) / N;
        const int64_t i1 = ir - i3 * H * N - i2 * N;
        const char * arow = row_of(a, i1, i2, i3);
        for (int64_t c = 0; c < M; ++c) ggml_vec_dot_f16((int)D, &S[c], row_of(b0, c, i2, i3), arow);
        lectern::vec::add_f32(M, S, S, bias1);
        for (int64_t c = 0; c < M; ++c) S16[c] = ggml_table_gelu_f16[f2h(S[c])];
        float * out = at<float>(dst, i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
        for (int64_t c = 0; c < D; ++c) ggml_vec_dot_f16((int)M, &out[c], row_of(c0, c, i2, i3), S16);
        lectern::vec::add_f32(D, out, out, bias2);
    }
}

void ggml_cpu_flash_attn_back(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const int32_t t = dst->op_params[0];
    GGML_ASSERT(t == 0 || t == 1);
    const bool masked = t == 1;
    const ggml_tensor * q = dst->src[0];
    const ggml_tensor * k = dst->src[1];
    const ggml_tensor * v = dst->src[2];
    const ggml_tensor * d = dst->src[3];
    GGML_REQUIRE(q->type == GGML_TYPE_F32);
    GGML_REQUIRE(k->type == GGML_TYPE_F32 && v->type == GGML_TYPE_F32 && d->type == GGML_TYPE_F32);
    const int64_t D = q->ne[0], N = q->ne[1], Hq = q->ne[2], B = q->ne[3];
    const int64_t M = k->ne[1], Hk = k->ne[2];
    const int64_t P = M - N;
    GGML_ASSERT(P >= 0);
    GGML_CHECK(q->nb[0] == sizeof(float), "nbq0 == sizeof(float)");
    GGML_CHECK(k->nb[0] == sizeof(float), "nbk0 == sizeof(float)");
    GGML_CHECK(v->nb[0] == sizeof(float), "nbv0 == sizeof(float)");
    GGML_CHECK(k->ne[0] == D, "nek0 == D");
    GGML_CHECK(v->ne[1] == D, "nev1 == D");
    GGML_CHECK(d->ne[0] == D, "ned0 == D");
    GGML_CHECK(d->ne[1] == N, "ned1 == N");
    GGML_CHECK(dst->nb[0] == sizeof(float), "nb0 == sizeof(float)");
    GGML_CHECK(dst->nb[0] <= dst->nb[1], "nb0 <= nb1");
    GGML_CHECK(dst->nb[1] <= dst->nb[2], "nb1 <= nb2");
    GGML_CHECK(dst->nb[2] <= dst->nb[3], "nb2 <= nb3");
    // Values and incoming gradients are read for every key head, query head and batch index.
    GGML_ASSERT(Hk > 0 && v->ne[0] >= M && v->ne[2] >= Hk && k->ne[3] >= B && v->ne[3] >= B && d->ne[2] >= Hq &&
                d->ne[3] >= B);

    const ggml_flash_attn_back_layout layout = ggml_flash_attn_back_layout_of(q, k, v, sizeof(float));
    const size_t off_k = layout.off_k, off_v = layout.off_v;
    // The three gradient areas must fit in the result.
    GGML_ASSERT(off_v + (size_t)(M * D * Hk * B) * sizeof(float) <= (size_t)ggml_nelements(dst) * sizeof(float));

    if (params->type == GGML_TASK_INIT) {
        if (params->ith == 0) std::memset(dst->data, 0, (size_t)ggml_nelements(dst) * sizeof(float));
        return;
    }
    if (!is_compute(params)) return;
    const ggml_type result_type = dst->type;
    GGML_ASSERT(ggml_blck_size(result_type) == 1);

    const int64_t Mup = GGML_PAD(M, 4);
    const int64_t mxDM = D > Mup ? D : Mup;
    // Two rows of mxDM + 16 floats per task: the planner's figure must cover them.
    float * S = scratch(params, (size_t)2 * params->ith * (mxDM + 16), (size_t)2 * mxDM + 16);
    float * SM = S + mxDM + 16;
    const float scale = 1.0f / sqrtf((float)D);

    char * base = static_cast<char *>(dst->data);
    float * grad_q = reinterpret_cast<float *>(base);
    float * grad_k = reinterpret_cast<float *>(base + off_k);
    float * grad_v = reinterpret_cast<float *>(base + off_v);

    const int64_t nrep = Hq / Hk;
    const block_range br = block_split(Hk * B, params->ith, params->nth);
    for (int ir = br.ir0; ir < br.ir1; ++ir) {
        const int64_t ik2 = ir % Hk, ik3 = ir / Hk;
        for (int64_t rep = 0; rep < nrep; ++rep) {
            const int64_t iq2 = ik2 + rep * Hk;
            for (int64_t iq1 = 0; iq1 < N; ++iq1) {
                const float * qrow = reinterpret_cast<const float *>(row_of(q, iq1, iq2, ik3));
                for (int64_t i = M; i < Mup; ++i) S[i] = -INFINITY;
                const int64_t end = masked ? P + iq1 + 1 : M;
                for (int64_t c = 0; c < end; ++c) ggml_vec_dot_f32((int)D, &S[c], row_of(k, c, ik2, ik3), qrow);
                lectern::vec::scale_f32(end, S, scale);
                for (int64_t c = end; c < M; ++c) S[c] = -INFINITY;
                softmax_f32(S, end, SM);

                // S becomes the gradient of the probabilities, then of the scores.
                std::memset(S, 0, (size_t)end * sizeof(float));
                for (int64_t c = 0; c < D; ++c) {
                    const float dc = *reinterpret_cast<const float *>(row_of(d, iq1, iq2, ik3) + c * sizeof(float));
                    ggml_vec_mad_f32((int)end, S, reinterpret_cast<const float *>(row_of(v, c, ik2, ik3)), dc);
                }
                float g;
                ggml_vec_dot_f32((int)end, &g, SM, S);
                lectern::vec::acc1_f32(M, S, S, -g);
                lectern::vec::mul_f32(end, S, S, SM);
                lectern::vec::scale_f32(end, S, scale);

                float * gq = grad_q + ((ik3 * Hq + iq2) * N + iq1) * D;
                for (int64_t c = 0; c < end; ++c)
                    ggml_vec_mad_f32((int)D, gq, reinterpret_cast<const float *>(row_of(k, c, ik2, ik3)), S[c]);
                for (int64_t c = 0; c < end; ++c)
                    ggml_vec_mad_f32((int)D, grad_k + ((ik3 * Hk + ik2) * M + c) * D, qrow, S[c]);
                for (int64_t c = 0; c < D; ++c) {
                    const float dc = *reinterpret_cast<const float *>(row_of(d, iq1, iq2, ik3) + c * sizeof(float));
                    ggml_vec_mad_f32((int)end, grad_v + ((ik3 * Hk + ik2) * D + c) * M, SM, dc);
                }
            }
        }
    }
}
