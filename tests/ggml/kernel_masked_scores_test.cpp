// Attention scores marked for their soft-max's mask (ggml_mul_mat_skip_masked): blocks the mask
// hides are left at 0 where the half-precision operands are numbers, and the soft-max after
// them gives the bytes of the unmarked product either way.
#include <cmath>

#include "compute_util.h"
#include "core/process/cpu_features.h"
#include "ggml/masked_scores.h"

namespace {

using ct::Ctx;
using ct::t4;

struct scores_run {
    std::vector<uint8_t> kq, sm;
};

// K (f16, head x n_kv x heads) times Q (f32, head x n_q x heads), then the soft-max of a causal
// mask; inf_at >= 0 puts an infinity into that key row (a hidden one).
scores_run attention_scores(bool marked, int n_threads, int64_t inf_at = -1) {
    const int64_t head = 64, n_kv = 200, n_q = 200, heads = 3;
    Ctx ctx(64u << 20);
    ggml_tensor * k = t4(ctx, GGML_TYPE_F16, head, n_kv, heads);
    ggml_tensor * q = t4(ctx, GGML_TYPE_F32, head, n_q, heads);
    ct::fill_uniform(k, 91);
    ct::fill_uniform(q, 92);
    if (inf_at >= 0) static_cast<ggml_fp16_t *>(k->data)[inf_at * head + 5] = ggml_fp32_to_fp16(INFINITY);
    ggml_tensor * mask = t4(ctx, GGML_TYPE_F32, n_kv, n_q);
    float * m = static_cast<float *>(mask->data);
    for (int64_t i = 0; i < n_q; ++i) {
        for (int64_t j = 0; j < n_kv; ++j) m[i * n_kv + j] = j <= i ? 0.0f : -INFINITY;
    }
    ggml_tensor * kq = ggml_mul_mat(ctx, k, q);
    if (marked) ggml_mul_mat_skip_masked(kq, mask, 0.125f);
    ggml_tensor * sm = ggml_soft_max_ext(ctx, kq, mask, 0.125f);
    ct::Graph g{kq, sm};
    EXPECT_EQ(ct::compute(g, n_threads), GGML_EXIT_SUCCESS);
    return {ct::bytes(kq), ct::bytes(sm)};
}

TEST(MaskedScores, SoftMaxKeepsItsBytesAndHiddenBlocksAreZero) {
    const scores_run plain = attention_scores(false, 1);
    for (int nt : {1, 4}) {
        const scores_run r = attention_scores(true, nt);
        EXPECT_EQ(r.sm, plain.sm) << "threads " << nt;
        // Keys 128 ... 191 are hidden from queries 0 ... 63, a block of its own: left at 0 by the
        // panels of the AVX-512 kernels, while the scores any query sees are computed. (The AVX2
        // panels are taller and leave out only the shares of rows they reach, which depend on
        // the thread count: their zeros are not counted here.)
        const float * kq = reinterpret_cast<const float *>(r.kq.data());
        const float * want = reinterpret_cast<const float *>(plain.kq.data());
        if (lectern::core::cpu::use_avx512()) {
            int zeros = 0;
            for (int64_t i = 0; i < 64; ++i) {
                for (int64_t j = 128; j < 192; ++j) zeros += kq[i * 200 + j] == 0.0f;
            }
            EXPECT_EQ(zeros, 64 * 64) << "threads " << nt;
        }
        for (int64_t h = 0; h < 3; ++h) {
            for (int64_t i = 0; i < 200; ++i) {
                for (int64_t j = 0; j <= i; ++j) {
                    const int64_t at = (h * 200 + i) * 200 + j;
                    ASSERT_EQ(std::memcmp(&kq[at], &want[at], sizeof(float)), 0) << h << "," << i << "," << j;
                }
            }
        }
    }
}

TEST(MaskedScores, AnInfinityInAHiddenKeyIsComputedAsBefore) {
    // Key 150 holds an infinity: the blocks it is in are computed (the soft-max's rows then read
    // what the unmarked product gives), so the bytes stay the same.
    const scores_run plain = attention_scores(false, 1, 150);
    const scores_run r = attention_scores(true, 4, 150);
    EXPECT_EQ(r.sm, plain.sm);
    const float * kq = reinterpret_cast<const float *>(r.kq.data());
    EXPECT_TRUE(std::isinf(kq[0 * 200 + 150]) || std::isnan(kq[0 * 200 + 150]));
}

}  // namespace
