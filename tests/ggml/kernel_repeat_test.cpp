// Tiling, its gradient, concatenation, windows and relative-position terms.
#include "kernel_harness.h"

using namespace kt;

namespace {

// Runs kernels that move, tile or fold elements, and derives the expected values from index
// arithmetic on the source. Results are compared exactly except for ADD_REL_POS, whose reference
// is summed in double and allowed a small tolerance. The window test is a chain: the node written
// by WIN_PART is the source of WIN_UNPART, so the second run needs the first one's output. The
// concatenation and ADD_REL_POS tests repeat the run with different thread counts, each on a new
// node.
TEST(KernelRepeat, TilesFourAndTwoByteUnits) {
    Pool pool;
    ggml_tensor * a = pool.make(GGML_TYPE_F32, {2, 1});
    set_values(a, {1.5f, -2.0f});
    ggml_tensor * d = pool.node(GGML_OP_REPEAT, GGML_TYPE_F32, {4, 3}, {a});
    run(ggml_cpu_repeat, d);
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 4; ++k) EXPECT_EQ(f32(d)[r * 4 + k], k % 2 ? -2.0f : 1.5f);

    // Every dimension tiled, for 2-byte and 4-byte integer units (bit patterns preserved).
    for (ggml_type t : {GGML_TYPE_I16, GGML_TYPE_F16, GGML_TYPE_I32}) {
        ggml_tensor * s = pool.make(t, {3, 2, 1, 2});
        const size_t es = t == GGML_TYPE_I32 ? 4 : 2;
        uint8_t * sb = static_cast<uint8_t *>(s->data);
        // Multiplying by the odd 37 gives all of the at most 48 bytes different values, so a unit
        // taken from the wrong place cannot match.
        for (size_t i = 0; i < 12 * es; ++i) sb[i] = (uint8_t)(i * 37 + 1);
        ggml_tensor * o = pool.node(GGML_OP_REPEAT, t, {6, 4, 2, 2}, {s});
        run(ggml_cpu_repeat, o);
        const uint8_t * ob = static_cast<const uint8_t *>(o->data);
        for (int i3 = 0; i3 < 2; ++i3)
            for (int i2 = 0; i2 < 2; ++i2)
                for (int i1 = 0; i1 < 4; ++i1)
                    for (int i0 = 0; i0 < 6; ++i0) {
                        // Each destination index wraps at the source extent; i2 drops out because
                        // that extent is 1. The last element i3 = 1, i2 = 1, i1 = 3, i0 = 5 gives
                        // oo = 95 and so = (1 * 2 + 1) * 3 + 2 = 11, the last source unit.
                        const size_t so = ((i3 % 2) * 2 + (i1 % 2)) * 3 + (i0 % 3);
                        const size_t oo = ((i3 * 2 + i2) * 4 + i1) * 6 + i0;
                        ASSERT_EQ(std::memcmp(ob + oo * es, sb + so * es, es), 0) << t;
                    }
    }
    // 3 is not a multiple of the source width 2.
    ggml_tensor * bad = pool.node(GGML_OP_REPEAT, GGML_TYPE_F32, {3, 3}, {a});
    EXPECT_DEATH(run(ggml_cpu_repeat, bad), assert_re("ggml_can_repeat(src0, dst)"));
}

TEST(KernelRepeatBack, SumsTilesInOrder) {
    Pool pool;
    ggml_tensor * x = pool.make(GGML_TYPE_F32, {4, 3});
    fill_random(x, 21, -1e3f, 1e3f);
    ggml_tensor * d = pool.node(GGML_OP_REPEAT_BACK, GGML_TYPE_F32, {2, 1}, {x});
    run(ggml_cpu_repeat_back, d);
    auto X = [&](int r, int c) { return f32(x)[r * 4 + c]; };
    for (int c = 0; c < 2; ++c) {
        // Float addition is not associative, so the exact comparison fixes the order: row by row,
        // left tile before right.
        float want = 0.0f;
        for (int r = 0; r < 3; ++r) {
            want += X(r, c);
            want += X(r, c + 2);
        }
        EXPECT_EQ(f32(d)[c], want);
    }
    // A strided dst is cleared row by row, and the gaps stay untouched.
    ggml_tensor * big = pool.make(GGML_TYPE_F32, {4, 6});
    for (int i = 0; i < 24; ++i) f32(big)[i] = 7.0f;
    ggml_tensor * v = pool.node(GGML_OP_REPEAT_BACK, GGML_TYPE_F32, {2, 3}, {x});
    v->data = big->data;
    // Rows of two values now start 8 floats apart, at 0, 8 and 16 of the 24 in big, which leaves
    // six sentinels of 7 after each row.
    v->nb[1] = 8 * sizeof(float);
    v->nb[2] = v->nb[3] = v->nb[1] * 3;
    x->ne[1] = 3;
    run(ggml_cpu_repeat_back, v);
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(f32(big)[r * 8 + 0], X(r, 0) + X(r, 2));
        EXPECT_EQ(f32(big)[r * 8 + 2], 7.0f);
    }
}

TEST(KernelConcat, JoinsAlongDimensionTwo) {
    Pool pool;
    ggml_tensor * a = pool.make(GGML_TYPE_F32, {8, 4, 2});
    ggml_tensor * b = pool.make(GGML_TYPE_F32, {8, 4, 3});
    fill_random(a, 22);
    fill_random(b, 23);
    // 7 threads outnumber the 5 matrices of the result.
    for (int nth : {1, 2, 7}) {
        ggml_tensor * d = pool.node(GGML_OP_CONCAT, GGML_TYPE_F32, {8, 4, 5}, {a, b});
        run(ggml_cpu_concat, d, nth);
        EXPECT_EQ(std::memcmp(f32(d), f32(a), 64 * 4), 0);
        EXPECT_EQ(std::memcmp(f32(d) + 64, f32(b), 96 * 4), 0);
    }
}

// A [C, 5, 5] grid cut into 2 x 2 windows of 3 and reassembled.
TEST(KernelWindows, PartPadsWithZerosAndUnpartRestores) {
    const int C = 3, W = 3;
    Pool pool;
    ggml_tensor * g = pool.make(GGML_TYPE_F32, {C, 5, 5});
    // Starting at 1 keeps grid values distinct from the zero padding.
    for (int i = 0; i < C * 25; ++i) f32(g)[i] = 1.0f + i;
    ggml_tensor * w = pool.node(GGML_OP_WIN_PART, GGML_TYPE_F32, {C, W, W, 4}, {g});
    w->op_params[0] = 2;
    w->op_params[1] = 2;
    w->op_params[2] = W;
    run(ggml_cpu_win_part, w);
    for (int py = 0; py < 2; ++py)
        for (int px = 0; px < 2; ++px)
            for (int i2 = 0; i2 < W; ++i2)
                for (int i1 = 0; i1 < W; ++i1)
                    for (int c = 0; c < C; ++c) {
                        // Position inside the grid as padded to 6 x 6: py = 1, i2 = 2 gives y = 5,
                        // past the last row 4, so the window cell must be 0.
                        const int y = py * W + i2, x = px * W + i1;
                        const float want = (y < 5 && x < 5) ? f32(g)[(y * 5 + x) * C + c] : 0.0f;
                        EXPECT_EQ(f32(w)[(((py * 2 + px) * W + i2) * W + i1) * C + c], want);
                    }
    ggml_tensor * u = pool.node(GGML_OP_WIN_UNPART, GGML_TYPE_F32, {C, 5, 5}, {w});
    u->op_params[0] = W;
    run(ggml_cpu_win_unpart, u);
    EXPECT_EQ(bytes_of(u), bytes_of(g));
}

TEST(KernelRelPos, GetRelPosReadsReversedTableRows) {
    Pool pool;
    // Seven rows cover the relative offsets -3..3 of 4 positions; the row index below runs from 0
    // (i1 = 3, i2 = 0) to 6 (i1 = 0, i2 = 3).
    ggml_tensor * t = pool.make(GGML_TYPE_F16, {2, 7});
    for (int i = 0; i < 14; ++i) f16(t)[i] = lectern::core::fp32_to_fp16((float)i);
    ggml_tensor * d = pool.node(GGML_OP_GET_REL_POS, GGML_TYPE_F16, {2, 4, 4}, {t});
    run(ggml_cpu_get_rel_pos, d);
    for (int i2 = 0; i2 < 4; ++i2)
        for (int i1 = 0; i1 < 4; ++i1) {
            const int row = (4 - i1 - 1) + i2;  // i2 = 0: rows 3, 2, 1, 0; i2 = 1: rows 4, 3, 2, 1
            for (int k = 0; k < 2; ++k) EXPECT_EQ(f16(d)[(i2 * 4 + i1) * 2 + k], f16(t)[row * 2 + k]);
        }
}

// Attention scores [W*H, W*H, B] gain rel_h[q, kh] on every key of key row kh and rel_w[q, kw] on
// every key of key column kw: the decomposed relative-position terms.
TEST(KernelRelPos, AddRelPosMatchesDecomposedDefinition) {
    const int W = 3, H = 3, B = 2;
    for (int nth : {1, 2, 3}) {
        Pool pool;
        ggml_tensor * kq = pool.make(GGML_TYPE_F32, {W * H, W * H, B});
        ggml_tensor * rw = pool.make(GGML_TYPE_F32, {W, W, H, B});
        ggml_tensor * rh = pool.make(GGML_TYPE_F32, {W, W, H, B});
        fill_random(kq, 31);
        fill_random(rw, 32);
        fill_random(rh, 33);
        ggml_tensor * d = pool.node(GGML_OP_ADD_REL_POS, GGML_TYPE_F32, {W * H, W * H, B}, {kq, rw, rh});
        run(ggml_cpu_add_rel_pos, d, nth);
        // Reference: score (query q, key (kh, kw)) += rel_h[q, kh] + rel_w[q, kw], in double.
        std::vector<double> ref(f32(kq), f32(kq) + nel(kq));
        // q counts queries across both batches. For q = 10, kh = 2, kw = 1 the score at 10 * 9 + 7
        // = 97 gains rh[32] and rw[31].
        for (int q = 0; q < W * H * B; ++q)
            for (int kh = 0; kh < H; ++kh)
                for (int kw = 0; kw < W; ++kw)
                    ref[q * W * H + kh * W + kw] += (double)f32(rh)[q * H + kh] + f32(rw)[q * W + kw];
        for (int64_t i = 0; i < nel(kq); ++i) EXPECT_NEAR(f32(d)[i], ref[i], 1e-6) << i;
        EXPECT_NE(f32(kq)[0], f32(d)[0]);  // not in place: the source is kept
    }
}

}  // namespace
