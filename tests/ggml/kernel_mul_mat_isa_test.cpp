// The AVX-512 kernels of the matrix products against the AVX2 kernels, on this processor: the
// same bytes for every weight type and shape (matrix-vector, panel and tile remainders, blocks of
// the shared dimension and their tails, broadcast weight planes), on one thread and several,
// and both against a double-precision product of the dequantized operands.
#include <cmath>

#include "compute_util.h"
#include "core/process/cpu_features.h"

namespace {

using ct::Ctx;
using ct::t4;

struct IsaCase {
    ggml_type type;
    int64_t k, m, n, b2;  // weights k x m (one plane), activations k x n x b2
};

// Rows of random floats through the type's quantizer (or as they are for f32 / f16).
void fill_weights(ggml_tensor * a, uint32_t seed) {
    if (a->type == GGML_TYPE_F32 || a->type == GGML_TYPE_F16) {
        ct::fill_uniform(a, seed);
        return;
    }
    const ggml_type_traits_t tt = ggml_internal_get_type_traits(a->type);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> row(a->ne[0]);
    for (int64_t r = 0; r < ggml_nrows(a); ++r) {
        for (float & f : row) f = d(rng);
        tt.from_float(row.data(), static_cast<char *>(a->data) + r * a->nb[1], static_cast<int>(a->ne[0]));
    }
}

// The product on the AVX2 kernels (avx2) or on the ones the processor gets.
std::vector<uint8_t> product(ct::Graph & g, ggml_tensor * d, int nt, bool avx2) {
    lectern::core::cpu::force_avx2(avx2);
    memset(d->data, 0xff, ggml_nbytes(d));
    EXPECT_EQ(ct::compute(g, nt), GGML_EXIT_SUCCESS);
    lectern::core::cpu::force_avx2(false);
    return ct::bytes(d);
}

// The product of a case's weights (seeded seed) and activations (seed + 1), with its operands.
struct IsaProduct {
    ggml_tensor * a, * b, * d;
};

IsaProduct isa_product(ggml_context * ctx, const IsaCase & c, uint32_t seed) {
    ggml_tensor * a = t4(ctx, c.type, c.k, c.m);
    fill_weights(a, seed);
    ggml_tensor * b = t4(ctx, GGML_TYPE_F32, c.k, c.n, c.b2);
    ct::fill_uniform(b, seed + 1);
    return {a, b, ct::node(ctx, GGML_OP_MUL_MAT, t4(ctx, GGML_TYPE_F32, c.m, c.n, c.b2), a, b)};
}

TEST(KernelMulMatIsa, Avx512EqualsAvx2BitForBit) {
    if (!lectern::core::cpu::use_avx512()) {
        GTEST_SKIP() << "the AVX-512 kernels are not in use (processor, or LECTERN_CPU_AVX2)";
    }
    const IsaCase cases[] = {
        // Matrix-vector: the 8-row tiles, their last rows, a group of four blocks and a lone pair.
        {GGML_TYPE_Q4_0, 4096, 77, 1, 1},
        {GGML_TYPE_Q4_0, 96, 19, 1, 1},
        {GGML_TYPE_Q4_0, 32, 9, 1, 1},
        // Matrix-matrix q4_0: 4 x 4 and 1 x 4 tiles, odd edges, columns of two planes.
        {GGML_TYPE_Q4_0, 224, 45, 23, 1},
        {GGML_TYPE_Q4_0, 160, 9, 6, 2},
        // f32 and f16 panels: several blocks of the shared dimension with a partial last one, a
        // tail past the last 32 values, remainders of the register blocks, more than one panel.
        {GGML_TYPE_F32, 1100, 70, 67, 1},
        {GGML_TYPE_F32, 31, 5, 9, 1},
        {GGML_TYPE_F32, 64, 33, 4, 2},
        {GGML_TYPE_F16, 1100, 70, 67, 1},
        {GGML_TYPE_F16, 520, 37, 5, 2},
        {GGML_TYPE_F32, 3300, 9, 7, 1},  // more than two blocks: taken block by block
        {GGML_TYPE_F32, 512, 40, 3, 1},  // too few columns for a panel
        // The AVX2 panels' longer shapes: more than 256 rows with a lone last half block, lanes
        // of 4k + 1 and 4k + 3 steps with tails, column blocks of one and three.
        {GGML_TYPE_F32, 4128, 520, 70, 1},
        {GGML_TYPE_F16, 611, 264, 45, 2},
        // Short rows (a head's values) through the transposed kernel: groups of sixteen rows with
        // a partial last one, one to four columns at a time, a tail, the longest such rows and
        // the first that are not.
        {GGML_TYPE_F16, 64, 70, 67, 1},
        {GGML_TYPE_F16, 100, 19, 7, 2},
        {GGML_TYPE_F32, 128, 17, 6, 1},
        {GGML_TYPE_F32, 160, 9, 5, 1},
        // q8_0: 4 x 4, 1 x 4 and 8 x 1 tiles with their remainders.
        {GGML_TYPE_Q8_0, 256, 21, 7, 1},
        {GGML_TYPE_Q8_0, 1024, 37, 1, 1},
        // q4_0 and q8_0 panels (shares of 16 rows or more, on one thread at least): more than one
        // panel each way with odd last ones, groups of four blocks with a pair and a lone block
        // after them, kernels of one to four columns, columns of two planes.
        {GGML_TYPE_Q4_0, 224, 131, 70, 1},
        {GGML_TYPE_Q4_0, 4096, 40, 9, 2},
        {GGML_TYPE_Q4_0, 64, 33, 6, 1},
        {GGML_TYPE_Q8_0, 288, 83, 71, 1},
        {GGML_TYPE_Q8_0, 64, 17, 5, 2},
        // q8_0 panels in slices of the shared dimension: several with a short last one against
        // panels of many rows with a short last one and a lone last column; one slice and a
        // lone block over columns of two planes.
        {GGML_TYPE_Q8_0, 2240, 300, 67, 1},
        {GGML_TYPE_Q8_0, 1056, 140, 9, 2},
        // q4_K and q6_K: the same tiles over super-blocks.
        {GGML_TYPE_Q4_K, 512, 21, 7, 1},
        {GGML_TYPE_Q4_K, 1024, 37, 1, 1},
        {GGML_TYPE_Q6_K, 512, 21, 7, 1},
        {GGML_TYPE_Q6_K, 768, 37, 1, 1},
        // Matrix-vector products past the tasks' chunk cap, a partial last chunk.
        {GGML_TYPE_Q4_0, 4096, 1000, 1, 1},
        {GGML_TYPE_Q8_0, 4096, 601, 1, 1},
        {GGML_TYPE_Q4_K, 4096, 1003, 1, 1},
        {GGML_TYPE_Q6_K, 4096, 707, 1, 1},
        // Types without their own AVX-512 kernel take the same path either way.
        {GGML_TYPE_Q5_K, 256, 9, 5, 1},
        // Matrix-vector rows over a column made ready once: a lone block and nothing else; a
        // share of rows past the chunk cap with pairs and a lone last block.
        {GGML_TYPE_Q4_0, 32, 17, 1, 1},
        {GGML_TYPE_Q4_0, 2080, 500, 1, 1},
        // Matrix-matrix f32 / f16 with long rows: chunks of whole panels past the byte cap.
        {GGML_TYPE_F32, 4096, 300, 6, 1},
        {GGML_TYPE_F16, 4128, 270, 9, 1},
    };
    for (const IsaCase & c : cases) {
        SCOPED_TRACE(testing::Message() << ggml_type_name(c.type) << " k=" << c.k << " m=" << c.m << " n=" << c.n
                                        << " planes=" << c.b2);
        Ctx ctx(256u << 20);
        const auto [a, b, d] = isa_product(ctx, c, 71);
        ct::Graph g{d};
        const std::vector<uint8_t> want = product(g, d, 1, true);
        for (int nt : {1, 4, 15}) {
            ASSERT_EQ(product(g, d, nt, false), want) << "threads " << nt;
            ASSERT_EQ(product(g, d, nt, true), want) << "AVX2 on threads " << nt;
        }
        // Both against the product of the operands as the kernels see them, in double: the
        // weights dequantized, the activations rounded to the dot-product type.
        const ggml_type_traits_t tt = ggml_internal_get_type_traits(c.type);
        const ggml_type vdt = c.type == GGML_TYPE_F32 ? GGML_TYPE_F32 : tt.vec_dot_type;
        const ggml_type_traits_t tv = ggml_internal_get_type_traits(vdt);
        if (vdt != GGML_TYPE_F32 && (!tv.to_float || !tv.from_float)) continue;
        std::vector<float> wa(c.k), wb(c.k);
        std::vector<uint8_t> qb(ggml_row_size(vdt, c.k));
        for (int64_t i2 = 0; i2 < c.b2; ++i2) {
            for (int64_t i1 = 0; i1 < c.n; ++i1) {
                const float * col = static_cast<const float *>(b->data) + (i2 * c.n + i1) * c.k;
                if (vdt == GGML_TYPE_F32) {
                    wb.assign(col, col + c.k);
                } else {
                    tv.from_float(col, qb.data(), static_cast<int>(c.k));
                    tv.to_float(qb.data(), wb.data(), static_cast<int>(c.k));
                }
                for (int64_t i0 = 0; i0 < c.m; ++i0) {
                    const char * row = static_cast<const char *>(a->data) + i0 * a->nb[1];
                    if (c.type == GGML_TYPE_F32) {
                        wa.assign(reinterpret_cast<const float *>(row), reinterpret_cast<const float *>(row) + c.k);
                    } else {
                        tt.to_float(row, wa.data(), static_cast<int>(c.k));
                    }
                    double s = 0, as = 0;
                    for (int64_t k = 0; k < c.k; ++k) {
                        s += double(wa[k]) * wb[k];
                        as += std::fabs(double(wa[k]) * wb[k]);
                    }
                    // Float accumulation over k terms: a few ulps of the sum of magnitudes.
                    ASSERT_NEAR(ct::get(d, i0, i1, i2), s, 1e-5 * as + 1e-6) << i0 << "," << i1 << "," << i2;
                }
            }
        }
    }
}

}  // namespace

namespace {

// A k x rows f32 matrix whose data starts `misalign` bytes past a cache line boundary.
ggml_tensor * placed_f32(ggml_context * ctx, int64_t k, int64_t rows, size_t misalign, uint32_t seed) {
    ggml_tensor * buf = t4(ctx, GGML_TYPE_F32, k * rows + 32);
    const uintptr_t base = reinterpret_cast<uintptr_t>(buf->data);
    const size_t offset = ((64 - base % 64) % 64 + misalign) % 64;
    ggml_tensor * m = ggml_view_2d(ctx, buf, k, rows, k * sizeof(float), offset);
    ct::fill_uniform(m, seed);
    return m;
}

}  // namespace

// The f32 panels read columns that start on cache lines where they are and copy the others, and
// a matrix-vector product copies its column; either way the bytes are the AVX2 kernels', whatever
// the weights' placement.
TEST(KernelMulMatIsa, F32PanelsEqualAvx2AlignedOrNot) {
    if (!lectern::core::cpu::use_avx512()) {
        GTEST_SKIP() << "the AVX-512 kernels are not in use (processor, or LECTERN_CPU_AVX2)";
    }
    for (const int64_t k : {768, 2112}) {          // one block with no tail; three blocks
        for (const size_t wa : {size_t(0), size_t(16)}) {
            for (const size_t xa : {size_t(0), size_t(4), size_t(32)}) {
                for (const int64_t n : {int64_t(37), int64_t(1)}) {
                    SCOPED_TRACE(testing::Message() << "k=" << k << " weights +" << wa << " activations +" << xa
                                                    << " columns " << n);
                    Ctx ctx(64u << 20);
                    ggml_tensor * a = placed_f32(ctx, k, 70, wa, 81);
                    ggml_tensor * b = placed_f32(ctx, k, n, xa, 82);
                    ggml_tensor * d = ct::node(ctx, GGML_OP_MUL_MAT, t4(ctx, GGML_TYPE_F32, 70, n), a, b);
                    ct::Graph g{d};
                    const std::vector<uint8_t> want = product(g, d, 1, true);
                    for (int nt : {1, 4}) ASSERT_EQ(product(g, d, nt, false), want) << "threads " << nt;
                }
            }
        }
    }
}

// Every result of the products, on either instruction set's kernels and on several threads, has
// the bits of the type's own row dot product on its row and column: the panels' and tiles'
// register blocks, partial groups of rows and columns, blocks of the shared dimension and tails.
TEST(KernelMulMatIsa, EveryKernelEqualsTheRowDot) {
    const IsaCase cases[] = {
        // f32 and f16 panels (shares of 32 rows or more, 32 columns or more for their first
        // panel over some rows; on one thread at least): four blocks with a partial group of six
        // rows; a tail past the last 32 values with a lone row and a panel of three columns over
        // rows already rearranged; more rows than a panel; exactly one block; the shortest rows
        // that take the lane kernel; lanes of 4k + 1 ... 4k + 3 steps with tails, row register
        // blocks with a lone half, more than one group of them, and column blocks of one to five.
        {GGML_TYPE_F32, 4096, 70, 40, 1},
        {GGML_TYPE_F32, 1100, 65, 67, 1},
        {GGML_TYPE_F32, 1100, 300, 33, 1},
        {GGML_TYPE_F16, 2080, 260, 36, 1},
        {GGML_TYPE_F32, 1024, 40, 36, 1},
        {GGML_TYPE_F16, 128, 33, 38, 1},
        {GGML_TYPE_F32, 160, 45, 35, 1},
        {GGML_TYPE_F32, 4128, 520, 70, 1},
        {GGML_TYPE_F16, 1056, 129, 37, 1},
        {GGML_TYPE_F32, 2119, 200, 64, 1},
        {GGML_TYPE_F16, 611, 264, 45, 2},
        // Rows the panels give to the row primitives: short ones (a head's values, with a tail,
        // a single step) and few columns against rows not yet rearranged.
        {GGML_TYPE_F32, 64, 33, 4, 2},
        {GGML_TYPE_F16, 100, 19, 7, 2},
        {GGML_TYPE_F16, 32, 17, 64, 1},
        {GGML_TYPE_F16, 4096, 64, 8, 2},
        {GGML_TYPE_F16, 2080, 37, 11, 1},
        // Too few rows for a panel.
        {GGML_TYPE_F32, 2048, 8, 6, 1},
        {GGML_TYPE_Q8_0, 288, 83, 71, 1},
        {GGML_TYPE_Q8_0, 2048, 40, 9, 1},
        // q8_0 panels: a lone block, groups of eight blocks with a partial last one, rows and
        // columns past the kernels' four and two, columns of two planes, a share's panels after
        // its first over the same rows.
        {GGML_TYPE_Q8_0, 32, 19, 5, 1},
        {GGML_TYPE_Q8_0, 544, 37, 7, 2},
        {GGML_TYPE_Q8_0, 4096, 70, 131, 1},
        {GGML_TYPE_Q8_0, 1024, 37, 1, 1},  // matrix-vector: four-row tiles and the last rows
        // ... widened a slice of the shared dimension at a time: several slices with a short last
        // one, panels of many rows with a short last one, a lone last column; one slice and a
        // lone block over columns of two planes.
        {GGML_TYPE_Q8_0, 2240, 300, 67, 1},
        {GGML_TYPE_Q8_0, 1056, 140, 9, 2},
        {GGML_TYPE_Q8_0, 64, 9, 6, 2},     // 4 x 4 and 1 x 4 tiles with odd edges, two planes
        {GGML_TYPE_Q4_0, 224, 45, 23, 1},
        // q4_0 panels: a lone block, whole pairs, rows and columns past the kernels' four and
        // two, columns of two planes, a share's panels after its first over the same rows.
        {GGML_TYPE_Q4_0, 32, 19, 5, 1},
        {GGML_TYPE_Q4_0, 576, 37, 7, 2},
        {GGML_TYPE_Q4_0, 4096, 70, 131, 1},
        {GGML_TYPE_Q4_0, 4096, 77, 1, 1},  // matrix-vector tiles and their last rows
        {GGML_TYPE_Q4_0, 96, 19, 1, 1},    // a pair of blocks and a lone one
        {GGML_TYPE_Q4_0, 64, 203, 1, 1},   // many eight-row tiles over one pair, three rows left
        {GGML_TYPE_Q4_K, 512, 21, 7, 1},
        {GGML_TYPE_Q6_K, 512, 21, 7, 1},
        // Super-blocks in tiles of four columns: one super-block, rows and columns past whole
        // tiles, columns of two planes, many tiles of a share.
        {GGML_TYPE_Q4_K, 256, 17, 9, 1},
        {GGML_TYPE_Q4_K, 768, 45, 23, 2},
        {GGML_TYPE_Q6_K, 256, 17, 9, 1},
        {GGML_TYPE_Q6_K, 768, 45, 23, 2},
        {GGML_TYPE_Q4_K, 4096, 70, 36, 1},
        {GGML_TYPE_Q6_K, 4096, 70, 36, 1},
        // Matrix-vector over super-blocks: rows four at a time, the last ones alone.
        {GGML_TYPE_Q4_K, 1024, 37, 1, 1},
        {GGML_TYPE_Q6_K, 768, 39, 1, 1},
        // Matrix-vector products long enough that the tasks' chunks reach their cap: the rows
        // fetched ahead cross from one chunk into the next, the last chunk is partial.
        {GGML_TYPE_Q4_0, 4096, 1000, 1, 1},
        {GGML_TYPE_Q8_0, 4096, 601, 1, 1},
        {GGML_TYPE_Q4_K, 4096, 1003, 1, 1},
        {GGML_TYPE_Q6_K, 4096, 707, 1, 1},
        // Matrix-vector rows over a column made ready once per share: a lone block and nothing
        // else, eight-row groups with a lone last block and rows left over, one and several
        // shares.
        {GGML_TYPE_Q4_0, 32, 17, 1, 1},
        {GGML_TYPE_Q4_0, 2080, 500, 1, 1},
        {GGML_TYPE_Q4_0, 160, 13, 1, 2},
        // Matrix-matrix f32 / f16 with long rows: chunks of whole panels past the byte cap, the
        // last one partial.
        {GGML_TYPE_F32, 4096, 300, 6, 1},
        {GGML_TYPE_F16, 4128, 270, 9, 1},
        // Columns rearranged once for every task's panels (on several threads, AVX2): columns
        // not a multiple of the kernels' six nor of a panel, rows not a multiple of a panel,
        // tails past the last 32 values, groups of more than one panel, the fewest columns, the
        // columns of two planes against one plane of weights.
        {GGML_TYPE_F32, 300, 420, 67, 1},
        {GGML_TYPE_F16, 1100, 301, 125, 1},
        {GGML_TYPE_F32, 160, 1040, 1000, 1},
        {GGML_TYPE_F16, 128, 100, 32, 1},
        {GGML_TYPE_F32, 4128, 300, 20, 2},
    };
    for (const IsaCase & c : cases) {
        SCOPED_TRACE(testing::Message() << ggml_type_name(c.type) << " k=" << c.k << " m=" << c.m << " n=" << c.n
                                        << " planes=" << c.b2);
        Ctx ctx(128u << 20);
        const auto [a, b, d] = isa_product(ctx, c, 91);
        ct::Graph g{d};
        const ggml_type_traits_t tt = ggml_internal_get_type_traits(c.type);
        const ggml_type vdt = tt.vec_dot_type;
        std::vector<uint8_t> col(ggml_row_size(vdt, c.k));
        std::vector<float> want(static_cast<size_t>(c.m * c.n * c.b2));
        for (int64_t i2 = 0; i2 < c.b2; ++i2) {
            for (int64_t i1 = 0; i1 < c.n; ++i1) {
                const float * src = static_cast<const float *>(b->data) + (i2 * c.n + i1) * c.k;
                if (vdt == GGML_TYPE_F32) {
                    memcpy(col.data(), src, col.size());
                } else {
                    ggml_internal_get_type_traits(vdt).from_float(src, col.data(), static_cast<int>(c.k));
                }
                for (int64_t i0 = 0; i0 < c.m; ++i0) {
                    tt.vec_dot(static_cast<int>(c.k), &want[static_cast<size_t>((i2 * c.n + i1) * c.m + i0)],
                               static_cast<const char *>(a->data) + i0 * a->nb[1], col.data());
                }
            }
        }
        std::vector<uint8_t> want_bytes(want.size() * sizeof(float));
        memcpy(want_bytes.data(), want.data(), want_bytes.size());
        for (bool avx2 : {true, false}) {
            for (int nt : {1, 4}) {
                ASSERT_EQ(product(g, d, nt, avx2), want_bytes) << (avx2 ? "AVX2" : "native") << " threads " << nt;
            }
        }
    }
}
