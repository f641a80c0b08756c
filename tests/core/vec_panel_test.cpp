// The f32 and f16 dot-product panels against the row primitives they stand for: every result of a
// panel has the bits of dot_f32 / dot_f16 on its row and column, whatever the panel's shape (short
// and long rows, tails past the last 32 values, row counts that are not a multiple of eight, odd
// column counts, a single row or column).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "core/fp16.h"
#include "core/process/cpu_features.h"
#include "core/vec.h"
#include "core/vec_panel.h"

namespace {

uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

struct shape {
    int n, nr, nc;
};

// Rows of n values at a stride of n + 5 elements, columns of n values each.
template <bool kHalf>
void check_panel(const shape & s, bool avx512) {
    using T = std::conditional_t<kHalf, uint16_t, float>;
    std::mt19937 rng(static_cast<uint32_t>(s.n * 131 + s.nr * 7 + s.nc));
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    const int stride = s.n + 5;
    auto value = [&]() {
        const float f = u(rng);
        if constexpr (kHalf) {
            return lectern::core::fp32_to_fp16(f);
        } else {
            return f;
        }
    };
    std::vector<T> x(size_t(s.nr) * stride + 1);
    for (T & v : x) v = value();
    std::vector<std::vector<T>> cols(size_t(s.nc), std::vector<T>(size_t(s.n) + 1));
    std::vector<const void *> y;
    for (auto & c : cols) {
        for (T & v : c) v = value();
        y.push_back(c.data());
    }
    std::vector<std::vector<float>> out(size_t(s.nc), std::vector<float>(size_t(s.nr), -7.0f));
    std::vector<float *> d;
    for (auto & o : out) d.push_back(o.data());
    const auto panel = kHalf ? (avx512 ? lectern::vec::dot_panel_f16_avx512 : lectern::vec::dot_panel_f16_avx2)
                             : (avx512 ? lectern::vec::dot_panel_f32_avx512 : lectern::vec::dot_panel_f32_avx2);
    const auto dot = kHalf ? lectern::vec::dot_f16 : lectern::vec::dot_f32;
    // Three times: then over the same rows with other columns, as the next panels of a share see
    // them (the last one with fewer columns).
    for (int pass = 0; pass < 3; ++pass) {
        if (pass > 0) {
            for (auto & c : cols) {
                for (T & v : c) v = value();
            }
        }
        const int nc = pass == 2 ? (s.nc + 1) / 2 : s.nc;
        panel(s.n, s.nr, nc, x.data(), sizeof(T) * size_t(stride), y.data(), d.data(), pass > 0);
        for (int c = 0; c < nc; ++c) {
            for (int r = 0; r < s.nr; ++r) {
                float want;
                dot(s.n, &want, x.data() + size_t(r) * stride, y[size_t(c)]);
                ASSERT_EQ(bits(out[size_t(c)][size_t(r)]), bits(want))
                    << (kHalf ? "f16" : "f32") << " n=" << s.n << " nr=" << s.nr << " nc=" << s.nc << " r=" << r
                    << " c=" << c << " pass " << pass;
            }
        }
    }
}

const shape kShapes[] = {
    {64, 128, 8}, {64, 37, 3},   {64, 1, 1},    {64, 8, 2},    {96, 17, 5},  {80, 23, 7},  {100, 9, 64},
    {127, 33, 2}, {31, 12, 4},   {1, 3, 3},     {33, 64, 1},   {128, 64, 8}, {4064, 64, 8}, {300, 7, 33},
    {1000, 70, 40}, {257, 128, 6}, {4064, 64, 2}, {4064, 9, 1},  {1300, 5, 4},  {2000, 3, 31},
    {513, 128, 7}, {64, 75, 8},   {96, 70, 1},   {32, 41, 9},   {64, 200, 3},  {112, 33, 2}, {64, 64, 1},
    // Up to the AVX2 panels' 256 rows, 32 columns or more: lanes of 4k + 1 ... 4k + 3 steps,
    // register blocks of rows with a lone half, a second group of blocks, column blocks of one
    // to five.
    {4128, 256, 64}, {1056, 129, 37}, {2119, 200, 64}, {611, 248, 45}, {160, 24, 32}, {200, 255, 50},
    {4096, 8, 33},
    // Short rows against eight columns, a row's results together: row groups of eight with a
    // partial last one or fewer than eight rows in all, tails past the last 32 values; and just
    // past eight columns.
    {64, 7, 8}, {64, 1, 8}, {80, 23, 8}, {40, 13, 8}, {95, 17, 8}, {48, 64, 8}, {64, 33, 9}, {40, 13, 16},
};

TEST(VecPanel, Avx2PanelsGiveTheRowPrimitivesBits) {
    for (const shape & s : kShapes) {
        check_panel<true>(s, false);
        check_panel<false>(s, false);
    }
}

// Rows of negative zeros: every product is -0, and a lane's chain, started from +0 as the row
// primitives start it, holds +0; a panel that started a chain with the bare product would give -0.
TEST(VecPanel, Avx2PanelsKeepTheSignOfZeroProducts) {
    for (const shape & s : {shape{64, 40, 1}, shape{64, 9, 8}, shape{96, 16, 3}, shape{256, 32, 8}}) {
        for (int half = 0; half < 2; ++half) {
            const size_t es = half ? 2 : 4;
            std::vector<uint8_t> x(size_t(s.nr) * s.n * es), col(size_t(s.n) * es);
            for (int i = 0; i < s.nr * s.n; ++i) {
                if (half) {
                    const uint16_t h = 0x8000;
                    std::memcpy(&x[size_t(i) * es], &h, es);
                } else {
                    const float f = -0.0f;
                    std::memcpy(&x[size_t(i) * es], &f, es);
                }
            }
            for (int i = 0; i < s.n; ++i) {
                if (half) {
                    const uint16_t h = 0x3C00;
                    std::memcpy(&col[size_t(i) * es], &h, es);
                } else {
                    const float f = 1.0f;
                    std::memcpy(&col[size_t(i) * es], &f, es);
                }
            }
            std::vector<const void *> y(size_t(s.nc), col.data());
            std::vector<std::vector<float>> out(size_t(s.nc), std::vector<float>(size_t(s.nr), 7.0f));
            std::vector<float *> d;
            for (auto & o : out) d.push_back(o.data());
            const auto panel = half ? lectern::vec::dot_panel_f16_avx2 : lectern::vec::dot_panel_f32_avx2;
            const auto dot = half ? lectern::vec::dot_f16 : lectern::vec::dot_f32;
            panel(s.n, s.nr, s.nc, x.data(), size_t(s.n) * es, y.data(), d.data(), false);
            float want;
            dot(s.n, &want, x.data(), col.data());
            for (int c = 0; c < s.nc; ++c) {
                for (int r = 0; r < s.nr; ++r) {
                    ASSERT_EQ(bits(out[size_t(c)][size_t(r)]), bits(want))
                        << (half ? "f16" : "f32") << " n=" << s.n << " nr=" << s.nr << " nc=" << s.nc;
                }
            }
        }
    }
}

// A product's columns rearranged once, group by group in any order, for panels of
// kPanelColsAvx2 columns from any of them: the bits of the row primitives, also where panels over
// the shared columns and panels that rearrange their own take turns over the same rows.
template <bool kHalf>
void check_ready_panels(const shape & s, uint32_t seed) {
    using T = std::conditional_t<kHalf, uint16_t, float>;
    constexpr int kCols = lectern::vec::kPanelColsAvx2;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    auto value = [&]() {
        if constexpr (kHalf) {
            return lectern::core::fp32_to_fp16(u(rng));
        } else {
            return u(rng);
        }
    };
    const int stride = s.n + 3;
    std::vector<T> x(size_t(s.nr) * stride);
    for (T & v : x) v = value();
    std::vector<std::vector<T>> cols(size_t(s.nc), std::vector<T>(size_t(s.n)));
    std::vector<const void *> y;
    for (auto & c : cols) {
        for (T & v : c) v = value();
        y.push_back(c.data());
    }
    // Every float of the layout poisoned first: whatever a panel reads that was not written shows.
    std::vector<float> layout(lectern::vec::ready_cols_floats_avx2(s.n, s.nc) + 16, std::nanf(""));
    float * at = layout.data() + (16 - reinterpret_cast<uintptr_t>(layout.data()) / sizeof(float) % 16) % 16;
    const int panels = (s.nc + kCols - 1) / kCols;
    std::vector<int> order(static_cast<size_t>(panels));
    for (int p = 0; p < panels; ++p) order[size_t(p)] = p;
    std::shuffle(order.begin(), order.end(), rng);
    // Groups of one and two panels.
    for (size_t i = 0; i < order.size(); ++i) {
        const int c0 = order[i] * kCols;
        const int count = std::min(s.nc - c0, (i % 2 ? 2 : 1) * kCols);
        lectern::vec::ready_cols_avx2(kHalf, s.n, s.nc, c0, count, y.data() + c0, at);
    }
    std::vector<std::vector<float>> out(size_t(s.nc), std::vector<float>(size_t(s.nr), -7.0f));
    std::vector<float *> d;
    for (auto & o : out) d.push_back(o.data());
    const auto ready = kHalf ? lectern::vec::dot_panel_f16_avx2_ready : lectern::vec::dot_panel_f32_avx2_ready;
    const auto own = kHalf ? lectern::vec::dot_panel_f16_avx2 : lectern::vec::dot_panel_f32_avx2;
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t i = 0; i < order.size(); ++i) {
        const int c0 = order[i] * kCols, nc = std::min(kCols, s.nc - c0);
        if (i % 3 == 1) {
            own(s.n, s.nr, nc, x.data(), sizeof(T) * size_t(stride), y.data() + c0, d.data() + c0, i > 0);
        } else {
            ready(s.n, s.nr, nc, x.data(), sizeof(T) * size_t(stride), y.data() + c0, d.data() + c0, i > 0, at, s.nc,
                  c0);
        }
    }
    const auto dot = kHalf ? lectern::vec::dot_f16 : lectern::vec::dot_f32;
    for (int c = 0; c < s.nc; ++c) {
        for (int r = 0; r < s.nr; ++r) {
            float want;
            dot(s.n, &want, x.data() + size_t(r) * stride, y[size_t(c)]);
            ASSERT_EQ(bits(out[size_t(c)][size_t(r)]), bits(want)) << (kHalf ? "f16" : "f32") << " n=" << s.n
                                                                  << " nr=" << s.nr << " nc=" << s.nc << " r=" << r
                                                                  << " c=" << c;
        }
    }
}

TEST(VecPanel, Avx2PanelsOverColumnsRearrangedOnceGiveTheRowPrimitivesBits) {
    // Columns not a multiple of the kernels' six nor of a panel, a last panel of a few columns,
    // rows past a register block and a group of them, lanes of 4k + 1 ... 4k + 3 steps, tails
    // past the last 32 values, the shortest rows that take the lane kernel.
    const shape shapes[] = {{4128, 256, 125}, {1100, 70, 67}, {611, 33, 32}, {200, 255, 301}, {128, 16, 61},
                            {2119, 129, 180}, {160, 9, 243}};
    for (const shape & s : shapes) {
        check_ready_panels<false>(s, 5);
        check_ready_panels<true>(s, 6);
    }
}

TEST(VecPanel, Avx512PanelsGiveTheRowPrimitivesBits) {
    if (!lectern::core::cpu::use_avx512()) GTEST_SKIP() << "the AVX-512 kernels are not in use";
    for (const shape & s : kShapes) {
        if (s.nr > lectern::vec::kPanelRows) continue;
        check_panel<true>(s, true);
        check_panel<false>(s, true);
    }
}

}  // namespace
