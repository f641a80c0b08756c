// The AVX2 panels of quantized weight rows against many activation columns: every result has the
// bits of the type's row dot product on its row and column, whatever the panel's shape (row and
// column counts that are not multiples of the kernels', one block or a few, block counts that are
// not whole groups, a lone last pair), with rows read afresh or kept from the call before, and
// with the extreme codes a weight row or a stored activation may hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "core/fp16.h"
#include "core/quants/blocks.h"
#include "core/quants/dot_tiles.h"
#include "core/quants/quants.h"

namespace {

uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

struct shape {
    int nb, nr, nc;
};

const shape kShapes[] = {
    {1, 1, 1},  {1, 5, 3},  {2, 4, 2},   {3, 7, 5},  {7, 9, 4},  {8, 16, 6}, {9, 13, 7},
    {16, 4, 1}, {17, 3, 9}, {33, 21, 2}, {64, 8, 8}, {128, 6, 3}, {5, 64, 64},
    // Several slices of the shared dimension with a short last one, against more rows than a
    // plain panel and column pairs past whole groups with a lone last column.
    {70, 128, 19}, {45, 100, 64}, {97, 3, 10},
};

using panel_fn = void (*)(int, int, int, const void *, size_t, const void * const *, float * const *, bool);
using dot_fn = void (*)(int, float *, const void *, const void *);

// Random blocks of type W (codes over their whole range; the weights' scales of either sign),
// rows at a stride of one block more than they hold, columns as q8_0 activations.
template <typename W>
void check_panel(const shape & s, panel_fn panel, dot_fn dot, const char * name) {
    std::mt19937 rng(static_cast<uint32_t>(s.nb * 131 + s.nr * 7 + s.nc));
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_real_distribution<float> scale(-0.05f, 0.05f);
    const int stride = s.nb + 1;
    std::vector<W> x(size_t(s.nr) * stride);
    for (W & b : x) {
        auto * p = reinterpret_cast<uint8_t *>(&b);
        for (size_t i = 0; i < sizeof(W); ++i) p[i] = static_cast<uint8_t>(byte(rng));
        b.scale = lectern::core::fp32_to_fp16(scale(rng));
    }
    std::vector<std::vector<block_q8_0>> cols(size_t(s.nc), std::vector<block_q8_0>(size_t(s.nb)));
    std::vector<const void *> y;
    std::vector<float> v(size_t(s.nb) * QK8_0);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    for (auto & c : cols) {
        for (float & f : v) f = nd(rng);
        lectern::core::quantize_row_q8_0(v.data(), c.data(), s.nb * QK8_0);
        y.push_back(c.data());
    }
    // An activation code the quantizer never makes but a stored q8_0 tensor may hold: in the
    // first column's first block, the second column's last block, and in a middle block of the
    // last column of five or more (a pair's second or a lone one); the others have none.
    cols[0][0].codes[5] = -128;
    if (s.nc > 1) cols[1][size_t(s.nb) - 1].codes[QK8_0 - 1] = -128;
    if (s.nc > 4) cols[size_t(s.nc) - 1][size_t(s.nb) / 2].codes[0] = -128;
    std::vector<std::vector<float>> out(size_t(s.nc), std::vector<float>(size_t(s.nr), -7.0f));
    std::vector<float *> d;
    for (auto & o : out) d.push_back(o.data());
    for (int pass = 0; pass < 2; ++pass) {
        panel(s.nb * QK8_0, s.nr, s.nc, x.data(), sizeof(W) * size_t(stride), y.data(), d.data(), pass == 1);
        for (int c = 0; c < s.nc; ++c) {
            for (int r = 0; r < s.nr; ++r) {
                float want;
                dot(s.nb * QK8_0, &want, &x[size_t(r) * stride], y[size_t(c)]);
                ASSERT_EQ(bits(out[size_t(c)][size_t(r)]), bits(want))
                    << name << " nb=" << s.nb << " nr=" << s.nr << " nc=" << s.nc << " r=" << r << " c=" << c
                    << " pass " << pass;
            }
        }
    }
}

TEST(QuantPanels, Q8_0GivesTheRowDotsBits) {
    for (const shape & s : kShapes) {
        check_panel<block_q8_0>(s, lectern::core::vec_dot_q8_0_q8_0_panel, lectern::core::vec_dot_q8_0_q8_0, "q8_0");
    }
}

TEST(QuantPanels, Q4_0GivesTheRowDotsBits) {
    for (const shape & s : kShapes) {
        check_panel<block_q4_0>(s, lectern::core::vec_dot_q4_0_q8_0_panel, lectern::core::vec_dot_q4_0_q8_0, "q4_0");
    }
}

// Eight q4_0 rows against one q8_0 column made ready once (the matrix-vector kernel, with and
// without its fetch ahead): each result has the bits of the row dot product, over one block, a
// lone last block after whole pairs, and rows at a stride of one block more than they hold, with
// every code byte, scales of either sign, and the activation code -128.
TEST(QuantPanels, Q4_0RowsOverAReadyColumnGiveTheRowDotsBits) {
    constexpr int kRows = 8;
    for (const int nb : {1, 2, 3, 8, 33, 64, 65}) {
        std::mt19937 rng(static_cast<uint32_t>(nb));
        std::uniform_int_distribution<int> byte(0, 255);
        std::uniform_real_distribution<float> scale(-0.05f, 0.05f);
        const int stride = nb + 1;
        std::vector<block_q4_0> x(size_t(kRows) * stride);
        for (size_t i = 0; i < x.size(); ++i) {
            // Bytes in turn over all 256 values in the first rows, so that every pair of nibbles
            // meets every position of a block; random after.
            for (int j = 0; j < 16; ++j) x[i].codes[j] = static_cast<uint8_t>(i < 16 ? 16 * i + j : byte(rng));
            x[i].scale = lectern::core::fp32_to_fp16(scale(rng));
        }
        std::vector<block_q8_0> y(static_cast<size_t>(nb));
        std::vector<float> v(size_t(nb) * QK8_0);
        std::normal_distribution<float> nd(0.0f, 1.0f);
        for (float & f : v) f = nd(rng);
        lectern::core::quantize_row_q8_0(v.data(), y.data(), nb * QK8_0);
        y[0].codes[5] = -128;
        y[size_t(nb) - 1].codes[QK8_0 - 1] = -128;
        std::vector<uint8_t> ready(lectern::core::q4_0_column_bytes(nb * QK8_0) + 32);
        void * aligned = ready.data() + (32 - reinterpret_cast<uintptr_t>(ready.data()) % 32) % 32;
        lectern::core::prepare_q4_0_column(nb * QK8_0, y.data(), aligned);
        for (const bool fetch : {true, false}) {
            float out[kRows];
            (fetch ? lectern::core::vec_dot_q4_0_q8_0_rows_ready<kRows, true>
                   : lectern::core::vec_dot_q4_0_q8_0_rows_ready<kRows, false>)(
                nb * QK8_0, out, x.data(), sizeof(block_q4_0) * size_t(stride), aligned);
            for (int r = 0; r < kRows; ++r) {
                float want;
                lectern::core::vec_dot_q4_0_q8_0(nb * QK8_0, &want, &x[size_t(r) * stride], y.data());
                ASSERT_EQ(bits(out[r]), bits(want)) << "nb=" << nb << " r=" << r << " fetch " << fetch;
            }
        }
    }
}

}  // namespace
