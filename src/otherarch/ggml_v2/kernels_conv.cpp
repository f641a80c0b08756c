// The fused kernels of the v2 library: the one-dimensional convolutions of stride 1 and 2 over a
// channel-padded, transposed copy of kernel and signal, attention one query row at a time with a
// single row of scores per task, and the feed-forward block one input row at a time.
#include <cmath>
#include <cstring>

#include "core/kernels/flash_attn.h"
#include "core/vec.h"
#include "otherarch/ggml_v2/core_bodies.h"

namespace lectern::v2 {

namespace {

// ---- convolution ----

template <typename E>
void conv_1d(kparams * p, ktensor * d, int stride) {
    // INIT copies kernel and signal into wdata with the channels innermost; COMPUTE then forms
    // each output as K dot products over the channels, one per tap. COMPUTE reads only that copy,
    // so INIT must be over before any task starts on it.
    const ktensor * a = d->src0;  // kernel [K, Cin, Cout]
    const ktensor * b = d->src1;  // signal [L, Cin]
    constexpr bool kHalf = sizeof(E) == 2;
    GGML_V2_CHECK(b->type == GGML_V2_TYPE_F32, "src1->type == GGML_V2_TYPE_F32");
    GGML_V2_CHECK(d->type == GGML_V2_TYPE_F32, "dst->type == GGML_V2_TYPE_F32");
    // An odd length gives the window the same nh taps on both sides of its centre: 2 * nh + 1 = K.
    GGML_V2_CHECK(a->ne[0] % 2 == 1, "ne00 % 2 == 1");
    if (kHalf) {
        GGML_V2_CHECK(a->nb[0] == sizeof(ggml_v2_fp16_t), "nb00 == sizeof(ggml_v2_fp16_t)");
    } else {
        GGML_V2_CHECK(a->nb[0] == sizeof(float), "nb00 == sizeof(float)");
    }
    GGML_V2_CHECK(b->nb[0] == sizeof(float), "nb10 == sizeof(float)");
    const int64_t K = a->ne[0], Cin = a->ne[1], Cout = a->ne[2], L = b->ne[0];
    const int64_t nh = K / 2;
    // Channels are padded to a multiple of 32, 80 to 96; work::conv rounds the same way and the
    // two must agree.
    const int64_t ew0 = (Cin + 31) / 32 * 32;
    E * w = (E *)p->wdata;
    auto put = [](E * slot, float v) {
        if constexpr (kHalf) {
            *slot = f2h(v);
        } else {
            *slot = v;
        }
    };
    if (p->type == GGML_V2_TASK_INIT) {
        // The unused channels up to ew0 and the nh slots at each end of the signal are read by the
        // dot products and must add nothing. The tasks share this buffer, so only one may run
        // INIT.
        memset(p->wdata, 0, p->wsize);
        for (int64_t i02 = 0; i02 < Cout; ++i02)
            for (int64_t i01 = 0; i01 < Cin; ++i01) {
                const E * src = (const E *)((const char *)a->data + i01 * (int64_t)a->nb[1] + i02 * (int64_t)a->nb[2]);
                // Filter 2, tap 1, channel 5 with ew0 96 and K 3 goes to 2 * 96 * 3 + 1 * 96 + 5 =
                // 677.
                for (int64_t i00 = 0; i00 < K; ++i00) w[i02 * ew0 * K + i00 * ew0 + i01] = src[i00];
            }
        E * sig = w + Cout * K * ew0;
        for (int64_t i11 = 0; i11 < Cin; ++i11) {
            const float * src = (const float *)((const char *)b->data + i11 * (int64_t)b->nb[1]);
            for (int64_t i10 = 0; i10 < L; ++i10) put(&sig[(i10 + nh) * ew0 + i11], src[i10]);
        }
        return;
    }
    if (p->type == GGML_V2_TASK_FINALIZE) return;
    const E * sig = w + Cout * K * ew0;
    const row_range rr = block_split(Cout, p->ith, p->nth);
    for (int64_t i1 = rr.first; i1 < rr.last; ++i1) {
        float * out = (float *)((char *)d->data + i1 * (int64_t)d->nb[1]);
        for (int64_t i0 = 0; i0 < L; i0 += stride) {
            // The length of dst has the last word: a signal of 5 at stride 2 offers outputs at 0,
            // 2 and 4, and a dst of 2 stops after the second.
            if (i0 / stride >= d->ne[0]) break;
            float acc = 0.0f;
            for (int64_t k = -nh; k <= nh; ++k) {
                float v = 0.0f;
                const E * kc = w + i1 * ew0 * K + (nh + k) * ew0;
                // The signal was stored nh slots in, so the index stays at 0 or above: for K 3 and
                // i0 0 it covers slots 0, 1 and 2, the first being padding.
                const E * sc = sig + (i0 + nh + k) * ew0;
                if constexpr (kHalf) {
                    vec::dot_f16((int)ew0, &v, kc, sc);
                } else {
                    vec::dot_f32((int)ew0, &v, kc, sc);
                }
                acc += v;
            }
            out[i0 / stride] = acc;
        }
    }
}

void conv_dispatch(kparams * p, ktensor * d, int stride) {
    switch (d->src0->type) {
        case GGML_V2_TYPE_F16: conv_1d<ggml_v2_fp16_t>(p, d, stride); break;
        case GGML_V2_TYPE_F32: conv_1d<float>(p, d, stride); break;
        default: GGML_V2_ASSERT(false);
    }
}

}  // namespace

void k_conv_1d_1s(kparams * p, ktensor * d) { conv_dispatch(p, d, 1); }
void k_conv_1d_2s(kparams * p, ktensor * d) { conv_dispatch(p, d, 2); }

namespace {

// ---- attention ----

// Softmax of S[0..Mup) in place: -inf gives 0, any other score its half-table exponential; the
// sum is kept in four double lanes.
void softmax_scores(float * S, int64_t M, int64_t Mup) {
    // Only the M real scores count for the maximum; the caller has filled M to Mup with -inf,
    // which the loop below turns to 0.
    float max = -INFINITY;
    for (int64_t i = 0; i < M; ++i) max = S[i] > max ? S[i] : max;
    double lanes[4] = {0, 0, 0, 0};
    for (int64_t i = 0; i < Mup; ++i) {
        if (S[i] == -INFINITY) {
            S[i] = 0.0f;
        } else {
            const float e = h2f(table_exp_f16[f2h(S[i] - max)]);
            // A score's lane depends on its index alone and the lanes are added in a fixed order,
            // so the rounding does not vary with the task split.
            lanes[i % 4] += (double)e;
            S[i] = e;
        }
    }
    const double sum = ((lanes[0] + lanes[1]) + lanes[2]) + lanes[3];
    vec::scale_f32(M, S, (float)(1.0 / sum));
}

// The f32 kernel takes its exponentials from the half table, as the f16 one does (the shared
// f32 body computes them with expf and stops at the causal end): it stays this generation's own.
void flash_attn_f32(kparams * p, ktensor * d, bool masked) {
    const ktensor * q = d->src0;
    const ktensor * k = d->src1;
    const ktensor * v = d->opt[0];
    const kernels::flash_attn_detail::attn_dims a =
        kernels::flash_attn_detail::check_attn<body_policy>(as_view(q), as_view(k), as_view(v), as_view(d), sizeof(float));
    if (not_compute(p)) return;
    const int64_t D = a.D, N = a.N, M = a.M, Mup = a.Mup;
    const float scale = 1.0f / sqrtf((float)D);
    // Each task has its own row of scores, 16 floats clear of the next: with Mup 64, task 2 starts
    // at float 160.
    float * S = (float *)p->wdata + p->ith * (Mup + 16);
    const row_range rr = block_split(N * q->ne[2] * q->ne[3], p->ith, p->nth);
    for (int64_t ir = rr.first; ir < rr.last; ++ir) {
        const int64_t iq3 = ir / (q->ne[2] * N);
        const int64_t iq2 = (ir - iq3 * q->ne[2] * N) / N;
        const int64_t iq1 = ir - iq3 * q->ne[2] * N - iq2 * N;
        // Refilled for every query row, because softmax_scores left zeros here and a zero would
        // count as a score.
        for (int64_t i = M; i < Mup; ++i) S[i] = -INFINITY;
        const char * qrow = at(q, 0, iq1, iq2, iq3);
        for (int64_t ic = 0; ic < M; ++ic) vec::dot_f32((int)D, &S[ic], at(k, 0, ic, iq2, iq3), qrow);
        vec::scale_f32(M, S, scale);
        if (masked) {
            // A query sees the P positions before the block and the block up to itself: with P 4,
            // M 7 and iq1 0, scores 5 and 6 are masked.
            for (int64_t i = a.P + iq1 + 1; i < M; ++i) S[i] = -INFINITY;
        }
        softmax_scores(S, M, Mup);
        float * out = (float *)at(d, 0, iq1, iq2, iq3);
        // v holds one row of M values per output component, so each component is a single dot
        // product with the scores.
        for (int64_t ic = 0; ic < D; ++ic) vec::dot_f32((int)M, out + ic, at(v, 0, ic, iq2, iq3), S);
    }
}

}  // namespace

void k_flash_attn(kparams * p, ktensor * d) {
    const int32_t t = ggml_v2_get_i32_1d(d->opt[1], 0);
    GGML_V2_ASSERT(t == 0 || t == 1);
    switch (d->src0->type) {
        case GGML_V2_TYPE_F32: flash_attn_f32(p, d, t != 0); break;
        case GGML_V2_TYPE_F16:
            kernels::flash_attn<body_policy>(as_task(p), as_view(d->src0), as_view(d->src1), as_view(d->opt[0]),
                                             as_view(d), t);
            break;
        default: GGML_V2_ASSERT(false);
    }
}

void k_flash_ff(kparams * p, ktensor * d) {
    // Only a half-precision src1 is taken, and this is tested in every phase before the shared
    // body runs.
    if (d->src1->type != GGML_V2_TYPE_F16) GGML_V2_ASSERT(false);
    kernels::flash_ff<body_policy>(as_task(p), as_view(d->src0), as_view(d->src1), as_view(d->opt[0]),
                                   as_view(d->opt[1]), as_view(d->opt[2]), as_view(d));
}

}  // namespace lectern::v2
