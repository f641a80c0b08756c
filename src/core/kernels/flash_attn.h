// Fused attention (softmax(Q K^T / sqrt(D), optionally causal) V), its gradient, and the fused
// GELU feed-forward block: one query row at a time in a small per-thread scratch area.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/kernels/view.h"
#include "core/vec.h"

namespace lectern::kernels {

namespace flash_attn_detail {

inline const char * row_of(const view & t, int64_t i1, int64_t i2, int64_t i3) {
    return t.row<const char>(i1, i2, i3);
}

// Scratch of `floats` floats at float offset `start`, checked against the work buffer.
template <typename P>
float * scratch(const task & t, size_t start, size_t floats) {
    // Start is the caller's slice stride times its thread index, so the highest thread index asks
    // for the most. With a stride of 24 floats and 8 floats used, thread 2 needs (48 + 8) * 4 =
    // 224 bytes.
    LECTERN_KCHECK(P, t.wdata != nullptr, "params->wdata != NULL");
    LECTERN_KCHECK(P, t.wsize >= (start + floats) * sizeof(float), "params->wsize >= (start + floats) * sizeof(float)");
    return static_cast<float *>(t.wdata) + start;
}

// Softmax over S[0..n) in place (expf, four partial double sums combined in order); minus
// infinity gives 0.
inline void softmax_f32(float * S, int64_t n, float * out) {
    // Subtracting the maximum makes the largest exponent 0, so expf returns at most 1 and large
    // scores cannot overflow. This first pass finishes before anything is written, and each S[j]
    // is read before out[j] is stored, which lets out be S itself.
    float max = -INFINITY;
    for (int64_t i = 0; i < n; ++i) max = (max > S[i]) ? max : S[i];
    double sump[4] = {0.0, 0.0, 0.0, 0.0};
    for (int64_t j = 0; j < n; ++j) {
        // If every score is minus infinity, the maximum is too, and the subtraction would give
        // NaN; this branch keeps such entries out of it.
        if (S[j] == -INFINITY) {
            out[j] = 0.0f;
        } else {
            const float v = expf(S[j] - max);
            sump[j % 4] += (double)v;
            out[j] = v;
        }
    }
    // Floating-point addition depends on order, so regrouping these partial sums can change the
    // last bits of the result.
    const double sum = (((0.0 + sump[0]) + sump[1]) + sump[2]) + sump[3];
    // The sum is zero when n is 0 or every entry was minus infinity; out then keeps its zeros and
    // is not divided by zero.
    if (sum != 0.0) lectern::vec::scale_f32(n, out, (float)(1.0 / sum));
}

// n rounded up to a multiple of four.
inline int64_t pad4(int64_t n) { return (n + 3) & ~int64_t(3); }

// The sizes shared by the checks and the loops: D is the row length, N the query rows, M the key
// positions, Hq, Hk and Hv the head counts of q, k and v, B the batches, Mup is M padded to four.
// The field P is a count, unrelated to the template parameter P that supplies types and
// conversions.
struct attn_dims {
    int64_t D, N, M, P, Hq, Hk, Hv, B, Mup;
};

template <typename P>
attn_dims check_attn(const view & q, const view & k, const view & v, const view & dst, size_t es) {
    attn_dims a;
    a.D = q.ne[0];
    a.N = q.ne[1];
    a.Hq = q.ne[2];
    a.B = q.ne[3];
    a.M = k.ne[1];
    // The number of key positions before the first query's own one: 10 keys and 4 queries give 6.
    // The causal limit is counted from it, so it must not be negative.
    a.P = a.M - a.N;
    a.Hk = k.ne[2];
    a.Hv = v.ne[2];
    a.Mup = pad4(a.M);
    LECTERN_KCHECK(P, dst.ne[0] == a.D, "ne0 == D");
    LECTERN_KCHECK(P, dst.ne[1] == a.N, "ne1 == N");
    LECTERN_KCHECK(P, a.P >= 0, "P >= 0");
    LECTERN_KCHECK(P, q.nb[0] == es, es == 4 ? "nbq0 == sizeof(float)" : "nbq0 == sizeof(ggml_fp16_t)");
    LECTERN_KCHECK(P, k.nb[0] == es, es == 4 ? "nbk0 == sizeof(float)" : "nbk0 == sizeof(ggml_fp16_t)");
    LECTERN_KCHECK(P, v.nb[0] == es, es == 4 ? "nbv0 == sizeof(float)" : "nbv0 == sizeof(ggml_fp16_t)");
    LECTERN_KCHECK(P, k.ne[0] == a.D, "nek0 == D");
    // v is stored transposed: each of its D rows holds one output component over the key
    // positions. One dot product of such a row with the probabilities therefore yields one output
    // element.
    LECTERN_KCHECK(P, v.ne[1] == a.D, "nev1 == D");
    // Results are written as consecutive floats, and the stride order below rejects a transposed
    // or permuted dst.
    LECTERN_KCHECK(P, dst.nb[0] == sizeof(float), "nb0 == sizeof(float)");
    LECTERN_KCHECK(P, dst.nb[0] <= dst.nb[1], "nb0 <= nb1");
    LECTERN_KCHECK(P, dst.nb[1] <= dst.nb[2], "nb1 <= nb2");
    LECTERN_KCHECK(P, dst.nb[2] <= dst.nb[3], "nb2 <= nb3");
    // Keys and values are read for every key position and for the query's batch index.
    LECTERN_KCHECK(P, v.ne[0] >= a.M && k.ne[3] >= a.B && v.ne[3] >= a.B && a.Hk > 0 && a.Hv > 0,
                   "v->ne[0] >= a.M && k->ne[3] >= a.B && v->ne[3] >= a.B && a.Hk > 0 && a.Hv > 0");
    return a;
}

template <typename P, bool F16>
void flash_attn(const task & t, const view & q, const view & k, const view & v, const view & dst, bool masked) {
    // The caller's switch has already matched q to F16; k and v are held to the same type here,
    // since the dot products read both operands as that type.
    const int type = F16 ? P::F16 : P::F32;
    LECTERN_KCHECK(P, k.type == type && v.type == type, "false");
    const attn_dims a = check_attn<P>(q, k, v, dst, F16 ? sizeof(uint16_t) : sizeof(float));
    if (!t.is_compute()) return;

    const int64_t D = a.D, N = a.N, M = a.M, Mup = a.Mup;
    const float scale = 1.0f / sqrtf((float)D);
    // Distance in floats between the slices of neighbouring threads. The extra 16 floats, 64
    // bytes, keep their writes apart.
    const int64_t per = F16 ? 2 * Mup + 16 : Mup + 16;
    // The f16 path needs Mup floats for the scores and Mup half floats, which is Mup / 2 floats,
    // for the converted probabilities. With M = 10, Mup is 12: the stride is 40 floats and 12 + 6
    // + 1 = 19 are checked.
    float * S = scratch<P>(t, (size_t)per * t.ith, F16 ? Mup + Mup / 2 + 1 : Mup);
    uint16_t * S16 = reinterpret_cast<uint16_t *>(S + Mup);

    // Work is divided by query row across all heads and batches. Each row writes its own dst row,
    // so threads need no locking.
    const range br = split(N * a.Hq * a.B, t.ith, t.nth);
    for (int64_t ir = br.i0; ir < br.i1; ++ir) {
        // Unpacks the flat row index. With N = 4 and Hq = 2, row 13 gives i3 = 13 / 8 = 1, i2 = 5
        // / 4 = 1 and i1 = 1.
        const int64_t i3 = ir / (a.Hq * N);
        const int64_t i2 = (ir - i3 * a.Hq * N) / N;
        const int64_t i1 = ir - i3 * a.Hq * N - i2 * N;
        // When k or v has fewer heads than q, its heads are reused in turn: with 8 query heads and
        // Hk = 2, query heads 0, 2, 4 and 6 all read key head 0.
        const int64_t ik2 = i2 % a.Hk, iv2 = i2 % a.Hv;
        const char * qrow = row_of(q, i1, i2, i3);
        float * out = dst.row<float>(i1, i2, i3);
        // The f16 exponential loop runs to Mup, so the padding cells must hold minus infinity to
        // come out as 0 and add nothing to the sum. The f32 path stops at its own end.
        for (int64_t i = M; i < Mup; ++i) S[i] = -INFINITY;

        if (!F16) {
            // One past the last key this query may see. With 6 earlier positions, query 0 sees
            // keys 0 to 6, so end is 7; the last query reaches M.
            const int64_t end = masked ? a.P + i1 + 1 : M;
            for (int64_t c = 0; c < end; ++c) lectern::vec::dot_f32((int)D, &S[c], row_of(k, c, ik2, i3), qrow);
            lectern::vec::scale_f32(end, S, scale);
            for (int64_t c = end; c < M; ++c) S[c] = -INFINITY;
            softmax_f32(S, end, S);
            // Stopping at end gives the same result as including hidden keys with weight 0.
            for (int64_t c = 0; c < D; ++c) lectern::vec::dot_f32((int)end, &out[c], row_of(v, c, iv2, i3), S);
        } else {
            // Paired rows give the same values as single dot products.
            for (int64_t c = 0; c < M; ++c) lectern::vec::dot_f16((int)D, &S[c], row_of(k, c, ik2, i3), qrow);
            // Unlike the f32 path, all M scores are computed first and the hidden ones are
            // overwritten afterwards, so the mask must follow this scaling.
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
                    // Both the argument and the result of the exponential are rounded to half
                    // precision, so results differ slightly from the f32 softmax. Scores are made
                    // relative to the maximum before the rounding, which keeps large ones within
                    // the half-float range.
                    const float e = P::h2f(P::exp_f16(P::f2h(S[j] - max)));
                    sump[j % 4] += (double)e;
                    S[j] = e;
                }
            }
            const double sum = (((0.0 + sump[0]) + sump[1]) + sump[2]) + sump[3];
            // Scaling M cells is enough, as the padding up to Mup is already 0.
            if (sum != 0.0) lectern::vec::scale_f32(M, S, (float)(1.0 / sum));
            // The rows of v are half floats and dot_f16 takes both operands in that form, so the
            // probabilities are converted once per query row.
            for (int64_t i = 0; i < M; ++i) S16[i] = P::f2h(S[i]);
            for (int64_t c = 0; c < D; ++c) lectern::vec::dot_f16((int)M, &out[c], row_of(v, c, iv2, i3), S16);
        }
    }
}

}  // namespace flash_attn_detail

// FLASH_ATTN over f32 or f16 q, k and v (one type for all three), causal when mode is 1.
template <typename P>
void flash_attn(const task & t, const view & q, const view & k, const view & v, const view & dst, int32_t mode) {
    LECTERN_KCHECK(P, mode == 0 || mode == 1, "t == 0 || t == 1");
    const bool masked = mode == 1;
    // The type of q selects the instantiation, which then requires k and v to match it.
    switch (q.type) {
        case P::F32: flash_attn_detail::flash_attn<P, false>(t, q, k, v, dst, masked); break;
        case P::F16: flash_attn_detail::flash_attn<P, true>(t, q, k, v, dst, masked); break;
        default: LECTERN_KCHECK(P, false, "false");
    }
}

// FLASH_FF: gelu(a b0^T + b1) c0^T + c1 row by row, the hidden row in f16 through the GELU table.
template <typename P>
void flash_ff(const task & t, const view & a, const view & b0, const view & b1, const view & c0, const view & c1,
              const view & dst) {
    using flash_attn_detail::row_of;
    LECTERN_KCHECK(P, b0.type == P::F16, "false");
    LECTERN_KCHECK(P, a.type == P::F16 && c0.type == P::F16 && b1.type == P::F32 && c1.type == P::F32, "false");
    const int64_t D = a.ne[0], M = b0.ne[1];
    LECTERN_KCHECK(P, dst.ne[0] == a.ne[0], "ne0 == nea0");
    LECTERN_KCHECK(P, dst.ne[1] == a.ne[1], "ne1 == nea1");
    LECTERN_KCHECK(P, dst.ne[2] == a.ne[2], "ne2 == nea2");
    LECTERN_KCHECK(P, a.nb[0] == sizeof(uint16_t), "nba0 == sizeof(ggml_fp16_t)");
    LECTERN_KCHECK(P, b0.nb[0] == sizeof(uint16_t), "nbb00 == sizeof(ggml_fp16_t)");
    LECTERN_KCHECK(P, b1.nb[0] == sizeof(float), "nbb10 == sizeof(float)");
    LECTERN_KCHECK(P, c0.nb[0] == sizeof(uint16_t), "nbc00 == sizeof(ggml_fp16_t)");
    LECTERN_KCHECK(P, c1.nb[0] == sizeof(float), "nbc10 == sizeof(float)");
    LECTERN_KCHECK(P, b0.ne[0] == D, "neb00 == D");
    LECTERN_KCHECK(P, b1.ne[0] == M, "neb10 == M");
    // A single bias row serves every row of a, and likewise for c1 below; the loop reads both from
    // the start of their data.
    LECTERN_KCHECK(P, b1.ne[1] == 1, "neb11 == 1");
    LECTERN_KCHECK(P, c0.ne[0] == M, "nec00 == M");
    LECTERN_KCHECK(P, c0.ne[1] == D, "nec01 == D");
    LECTERN_KCHECK(P, c1.ne[0] == D, "nec10 == D");
    LECTERN_KCHECK(P, c1.ne[1] == 1, "nec11 == 1");
    LECTERN_KCHECK(P, dst.nb[0] == sizeof(float), "nb0 == sizeof(float)");
    LECTERN_KCHECK(P, dst.nb[0] <= dst.nb[1], "nb0 <= nb1");
    LECTERN_KCHECK(P, dst.nb[1] <= dst.nb[2], "nb1 <= nb2");
    LECTERN_KCHECK(P, dst.nb[2] <= dst.nb[3], "nb2 <= nb3");
    // The weights are read at the row's own plane indices.
    LECTERN_KCHECK(P, b0.ne[2] >= a.ne[2] && b0.ne[3] >= a.ne[3] && c0.ne[2] >= a.ne[2] && c0.ne[3] >= a.ne[3],
                   "b0->ne[2] >= a->ne[2] && b0->ne[3] >= a->ne[3] && c0->ne[2] >= a->ne[2] && c0->ne[3] >= a->ne[3]");
    if (!t.is_compute()) return;

    const int64_t N = a.ne[1], H = a.ne[2], B = a.ne[3];
    // The slice holds M floats, then M half floats. With M = 6 it uses 6 + 3 + 1 = 10 floats of a
    // stride of 28.
    float * S = flash_attn_detail::scratch<P>(t, (size_t)(2 * M + 16) * t.ith, M + M / 2 + 1);
    uint16_t * S16 = reinterpret_cast<uint16_t *>(S + M);
    const float * bias1 = static_cast<const float *>(b1.data);
    const float * bias2 = static_cast<const float *>(c1.data);
    const range br = split(N * H * B, t.ith, t.nth);
    for (int64_t ir = br.i0; ir < br.i1; ++ir) {
        const int64_t i3 = ir / (H * N);
        const int64_t i2 = (ir - i3 * H * N) / N;
        const int64_t i1 = ir - i3 * H * N - i2 * N;
        const char * arow = row_of(a, i1, i2, i3);
        // Row c of b0 holds the weights of hidden unit c, so each dot product gives one hidden
        // value.
        for (int64_t c = 0; c < M; ++c) lectern::vec::dot_f16((int)D, &S[c], row_of(b0, c, i2, i3), arow);
        // The bias is added in f32, before the sum is rounded to half precision for the GELU.
        lectern::vec::add_f32(M, S, S, bias1);
        for (int64_t c = 0; c < M; ++c) S16[c] = P::gelu_f16(P::f2h(S[c]));
        float * out = dst.row<float>(i1, i2, i3);
        for (int64_t c = 0; c < D; ++c) lectern::vec::dot_f16((int)M, &out[c], row_of(c0, c, i2, i3), S16);
        lectern::vec::add_f32(D, out, out, bias2);
    }
}

// FLASH_ATTN_BACK over f32 q, k, v and incoming gradient d, causal when mode is 1: the gradients
// of q, k and v into dst, at byte offsets 0, off_k and off_v.
template <typename P>
void flash_attn_back(const task & t, const view & q, const view & k, const view & v, const view & d, const view & dst,
                     int32_t mode, size_t off_k, size_t off_v) {
    using flash_attn_detail::row_of;
    LECTERN_KCHECK(P, mode == 0 || mode == 1, "t == 0 || t == 1");
    const bool masked = mode == 1;
    LECTERN_KCHECK(P, q.type == P::F32, "false");
    LECTERN_KCHECK(P, k.type == P::F32 && v.type == P::F32 && d.type == P::F32, "false");
    const int64_t D = q.ne[0], N = q.ne[1], Hq = q.ne[2], B = q.ne[3];
    const int64_t M = k.ne[1], Hk = k.ne[2];
    const int64_t past = M - N;
    LECTERN_KCHECK(P, past >= 0, "P >= 0");
    LECTERN_KCHECK(P, q.nb[0] == sizeof(float), "nbq0 == sizeof(float)");
    LECTERN_KCHECK(P, k.nb[0] == sizeof(float), "nbk0 == sizeof(float)");
    LECTERN_KCHECK(P, v.nb[0] == sizeof(float), "nbv0 == sizeof(float)");
    LECTERN_KCHECK(P, k.ne[0] == D, "nek0 == D");
    LECTERN_KCHECK(P, v.ne[1] == D, "nev1 == D");
    LECTERN_KCHECK(P, d.ne[0] == D, "ned0 == D");
    LECTERN_KCHECK(P, d.ne[1] == N, "ned1 == N");
    LECTERN_KCHECK(P, dst.nb[0] == sizeof(float), "nb0 == sizeof(float)");
    LECTERN_KCHECK(P, dst.nb[0] <= dst.nb[1], "nb0 <= nb1");
    LECTERN_KCHECK(P, dst.nb[1] <= dst.nb[2], "nb1 <= nb2");
    LECTERN_KCHECK(P, dst.nb[2] <= dst.nb[3], "nb2 <= nb3");
    // Values and incoming gradients are read for every key head, query head and batch index.
    LECTERN_KCHECK(P, Hk > 0 && v.ne[0] >= M && v.ne[2] >= Hk && k.ne[3] >= B && v.ne[3] >= B && d.ne[2] >= Hq && d.ne[3] >= B,
                   "Hk > 0 && v->ne[0] >= M && v->ne[2] >= Hk && k->ne[3] >= B && v->ne[3] >= B && d->ne[2] >= Hq && "
                   "d->ne[3] >= B");

    // The three gradient areas must fit in the result.
    LECTERN_KCHECK(P, off_v + (size_t)(M * D * Hk * B) * sizeof(float) <= (size_t)dst.nelements() * sizeof(float),
                   "off_v + (size_t)(M * D * Hk * B) * sizeof(float) <= (size_t)ggml_nelements(dst) * sizeof(float)");

    // The COMPUTE phase adds into dst, so it must be zeroed beforehand, once, by one thread. INIT
    // has to finish before any thread starts COMPUTE.
    if (t.is_init()) {
        if (t.ith == 0) std::memset(dst.data, 0, (size_t)dst.nelements() * sizeof(float));
        return;
    }
    if (!t.is_compute()) return;
    LECTERN_KCHECK(P, P::traits(dst.type).blck_size == 1, "ggml_blck_size(result_type) == 1");

    const int64_t Mup = flash_attn_detail::pad4(M);
    // Each row may need D or Mup floats, so both get the larger. With D = 4 and M = 5, mxDM is 8:
    // SM starts at 24 and ends at 32, within the stride of 48.
    const int64_t mxDM = D > Mup ? D : Mup;
    // Two rows of mxDM + 16 floats per task: the planner's figure must cover them.
    float * S = flash_attn_detail::scratch<P>(t, (size_t)2 * t.ith * (mxDM + 16), (size_t)2 * mxDM + 16);
    float * SM = S + mxDM + 16;
    const float scale = 1.0f / sqrtf((float)D);

    char * base = static_cast<char *>(dst.data);
    // The offsets are in bytes, so they are added to the byte pointer before the cast.
    float * grad_q = reinterpret_cast<float *>(base);
    float * grad_k = reinterpret_cast<float *>(base + off_k);
    float * grad_v = reinterpret_cast<float *>(base + off_v);

    // Query heads per key head. With Hq = 8 and Hk = 2 this is 4, and key head 1 serves query
    // heads 1, 3, 5 and 7.
    const int64_t nrep = Hq / Hk;
    // Work is divided by key head and batch, not by query row as in the forward pass: all query
    // rows that share a key head add into the same k and v gradients, so one thread must own them.
    // At most Hk * B threads get work.
    const range br = split(Hk * B, t.ith, t.nth);
    for (int64_t ir = br.i0; ir < br.i1; ++ir) {
        const int64_t ik2 = ir % Hk, ik3 = ir / Hk;
        for (int64_t rep = 0; rep < nrep; ++rep) {
            const int64_t iq2 = ik2 + rep * Hk;
            for (int64_t iq1 = 0; iq1 < N; ++iq1) {
                const float * qrow = reinterpret_cast<const float *>(row_of(q, iq1, iq2, ik3));
                for (int64_t i = M; i < Mup; ++i) S[i] = -INFINITY;
                const int64_t end = masked ? past + iq1 + 1 : M;
                for (int64_t c = 0; c < end; ++c) lectern::vec::dot_f32((int)D, &S[c], row_of(k, c, ik2, ik3), qrow);
                lectern::vec::scale_f32(end, S, scale);
                for (int64_t c = end; c < M; ++c) S[c] = -INFINITY;
                // The probabilities go to SM, separate from the scores, because they are needed
                // below after S is reused.
                flash_attn_detail::softmax_f32(S, end, SM);

                // S becomes the gradient of the probabilities, then of the scores.
                std::memset(S, 0, (size_t)end * sizeof(float));
                // Output c is the dot product of row c of v with the probabilities, so probability
                // j receives the sum over c of d[c] * v[c][j].
                for (int64_t c = 0; c < D; ++c) {
                    const float dc = *reinterpret_cast<const float *>(row_of(d, iq1, iq2, ik3) + c * sizeof(float));
                    lectern::vec::mad_f32((int)end, S, reinterpret_cast<const float *>(row_of(v, c, ik2, ik3)), dc);
                }
                float g;
                // The softmax gradient is p[j] * (s[j] - g), where g is the sum of p * s. For p =
                // (0.25, 0.75) and s = (4, 0), g is 1 and the result is (0.75, -0.75), which sums
                // to 0.
                lectern::vec::dot_f32((int)end, &g, SM, S);
                lectern::vec::acc1_f32(M, S, S, -g);
                lectern::vec::mul_f32(end, S, S, SM);
                // The scores were multiplied by scale before the softmax, so the chain rule
                // applies the same factor again.
                lectern::vec::scale_f32(end, S, scale);

                // The gradient areas are packed without gaps and indexed by counts, independent of
                // the strides of q, k and v.
                float * gq = grad_q + ((ik3 * Hq + iq2) * N + iq1) * D;
                // A score is the dot product of q and key c, so q gains key c times the score
                // gradient, and key c gains q times it. Keys from end onward are hidden and gain
                // nothing from this query.
                for (int64_t c = 0; c < end; ++c)
                    lectern::vec::mad_f32((int)D, gq, reinterpret_cast<const float *>(row_of(k, c, ik2, ik3)), S[c]);
                for (int64_t c = 0; c < end; ++c)
                    lectern::vec::mad_f32((int)D, grad_k + ((ik3 * Hk + ik2) * M + c) * D, qrow, S[c]);
                // The v gradient keeps v's transposed layout, D rows of M floats per head. With D
                // = 4, M = 10, Hk = 2, batch 1, head 0 and c = 3, the row starts at float (2 * 4 +
                // 3) * 10 = 110.
                for (int64_t c = 0; c < D; ++c) {
                    const float dc = *reinterpret_cast<const float *>(row_of(d, iq1, iq2, ik3) + c * sizeof(float));
                    lectern::vec::mad_f32((int)end, grad_v + ((ik3 * Hk + ik2) * D + c) * M, SM, dc);
                }
            }
        }
    }
}

}  // namespace lectern::kernels
