// Lattice tables and the iq2 quantizers.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/quants/iq2.h"
#include "core/quants/iq2_quantize.h"
#include "ggml-quants.h"
#include "ggml/checks.h"
#include "ggml.h"
#include "quants_reference.h"

namespace core = lectern::core;
using lectern::ggml_checks::kQuants;

namespace {

// Runs the table set-up with stdout redirected and returns the text it printed. An empty result
// means the set-up printed nothing, which is how the second call below shows that existing tables
// are kept.
std::string build_capturing(int grid_size) {
    testing::internal::CaptureStdout();
    core::iq2xs_init_impl(grid_size, kQuants);
    return testing::internal::GetCapturedStdout();
}

// Divides the summed squared error by the summed squares of x before taking the root, so 0 is an
// exact match and an all-zero y gives 1. It needs a nonzero x, since s is the divisor, and a y at
// least as long as x.
double rel_rms_error(const std::vector<float> & x, const std::vector<float> & y) {
    double e = 0, s = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        e += double(x[i] - y[i]) * (x[i] - y[i]);
        s += double(x[i]) * x[i];
    }
    return std::sqrt(e / s);
}

}  // namespace

TEST(QuantizeLattice, TablesOfBothSizesMatchTheirKnownShape) {
    // The tables outlive a single test. Without this release, tables left by an earlier test in
    // the same process would make the set-up silent and the banner comparison fail.
    ggml_quantize_free();
    // A run is one count word followed by that many grid indices, so entries is the neighbour
    // total plus the number of runs. The run counts fit together: 43436 + 256 and 43180 + 512 both
    // give 43692.
    struct Case { int size; const char * banner; const char * count; int64_t entries; };
    const Case cases[] = {
        {256, "================================================================= iq2xs_init_impl(grid_size = 256)\n",
         "iq2xs_init_impl: 373964 neighbours in total\n", 373964 + 43436},
        {512, "================================================================= iq2xs_init_impl(grid_size = 512)\n",
         "iq2xs_init_impl: 508542 neighbours in total\n", 508542 + 43180},
    };
    for (const Case & c : cases) {
        const std::string out = build_capturing(c.size);
        EXPECT_EQ(out, std::string(c.banner) + c.count) << c.size;
        EXPECT_EQ(core::iq2_neighbour_array_size(c.size, kQuants), c.entries);
        const auto & t = core::iq2_tables(c.size, kQuants);
        // Every run holds at least two points and at most the longest run's count.
        for (int u = 0; u < core::kIq2MapSize; ++u) {
            // A map entry of zero or more is the index of a grid point. A negative entry v points
            // to a run of neighbours at offset -v - 1; the extra 1 keeps offset 0 distinct from
            // grid index 0.
            if (t.kmap_q2xs[u] >= 0) continue;
            const uint16_t n = t.kneighbors_q2xs[-t.kmap_q2xs[u] - 1];
            ASSERT_GE(n, 2);
            ASSERT_LE(n, c.size == 256 ? 150 : 292);
        }
        // The level grid is the format grid with 8, 25, 43 written as 1, 3, 5.
        const auto * fmt = c.size == 256 ? core::iq2xxs_grid.data() : core::iq2xs_grid.data();
        for (int k = 0; k < c.size; ++k) {
            for (int j = 0; j < 8; ++j) {
                // Each 64-bit grid entry packs eight elements, one per byte, with element 0 in the
                // lowest byte.
                const int lv = int((t.kgrid_q2xs[k] >> (8 * j)) & 0xFF);
                const int mg = int((fmt[k] >> (8 * j)) & 0xFF);
                ASSERT_EQ(mg, lv == 1 ? 8 : lv == 3 ? 25 : 43);
            }
            // Looking up a grid point's own packed code has to lead back to its index k, so the
            // codes list and the map must keep the same order.
            ASSERT_EQ(t.kmap_q2xs[(c.size == 256 ? core::iq2xxs_grid_codes : core::iq2xs_grid_codes)[k]], k);
        }
    }
    // This reference is used again after the tables are freed and rebuilt, so it has to name the
    // live table record. A copy would still hold the released pointers.
    const auto & t256 = core::iq2_tables(256, kQuants);
    // Codes hold two bits per element. Code 0 is grid point 0, code 2 (element 0 at level 2) is
    // point 1, and code 1 is off the grid with the first run: -(-1) - 1 = offset 0.
    EXPECT_EQ(t256.kmap_q2xs[0], 0);
    EXPECT_EQ(t256.kmap_q2xs[2], 1);
    EXPECT_EQ(t256.kmap_q2xs[1], -1);
    const uint16_t * run = t256.kneighbors_q2xs;
    ASSERT_EQ(run[0], 34);
    const uint16_t first_nine[] = {0, 1, 2, 5, 11, 21, 32, 72, 132};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(run[1 + i], first_nine[i]);
    // The first run fills offsets 0 to 34, one count and 34 neighbours, so the next begins at 35
    // and is stored as -35 - 1 = -36.
    EXPECT_EQ(t256.kmap_q2xs[3], -36);
    EXPECT_EQ(run[35], 3);
    EXPECT_EQ(run[36], 1);
    EXPECT_EQ(run[37], 38);
    EXPECT_EQ(run[38], 46);
    // 43690 is 0xAAAA, all eight elements at level 2. The smaller grid lacks that point; in the
    // larger one it is the last.
    EXPECT_LT(t256.kmap_q2xs[43690], 0);
    EXPECT_EQ(core::iq2_tables(512, kQuants).kmap_q2xs[43690], 511);

    // A second set-up is silent and keeps the tables; release clears them; rebuilding is equal.
    const std::vector<int32_t> map(t256.kmap_q2xs, t256.kmap_q2xs + core::kIq2MapSize);
    // Both arrays are copied by value because the release below invalidates the memory they come
    // from.
    const std::vector<uint16_t> nb(t256.kneighbors_q2xs,
                                   t256.kneighbors_q2xs + core::iq2_neighbour_array_size(256, kQuants));
    const int32_t * before = t256.kmap_q2xs;
    EXPECT_EQ(build_capturing(256), "");
    EXPECT_EQ(t256.kmap_q2xs, before);
    ggml_quantize_free();
    for (int size : {256, 512}) {
        EXPECT_EQ(core::iq2_tables(size, kQuants).kgrid_q2xs, nullptr);
        EXPECT_EQ(core::iq2_tables(size, kQuants).kmap_q2xs, nullptr);
        EXPECT_EQ(core::iq2_tables(size, kQuants).kneighbors_q2xs, nullptr);
    }
    ggml_quantize_free();  // nothing left to release: harmless
    testing::internal::CaptureStdout();
    ggml_quantize_init(GGML_TYPE_IQ2_XXS);
    ggml_quantize_init(GGML_TYPE_IQ2_XXS);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("373964"), std::string::npos);
    // The rebuilt arrays may sit at other addresses, so this compares contents, where the check
    // after the silent second set-up compares pointers.
    EXPECT_EQ(std::vector<int32_t>(t256.kmap_q2xs, t256.kmap_q2xs + core::kIq2MapSize), map);
    EXPECT_EQ(std::vector<uint16_t>(t256.kneighbors_q2xs, t256.kneighbors_q2xs + nb.size()), nb);
}

TEST(QuantizeLattice, BadGridSizesAreFatal) {
    // The threadsafe style runs the test binary afresh for each death check instead of continuing
    // in a forked copy of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(core::iq2xs_init_impl(1024, kQuants), "grid_size == 256 \\|\\| grid_size == 512");
    // The newline right after 512 makes this match only the two-size message. Size 128 below has
    // to stop at a different check, whose message also lists 1024. The bars are escaped because a
    // plain | means alternation in the pattern.
    EXPECT_DEATH(core::iq2xs_free_impl(1024, kQuants), "ggml-quants:[0-9]+: grid_size == 256 \\|\\| grid_size == 512\n");
    EXPECT_DEATH(core::iq2xs_free_impl(128, kQuants), "grid_size == 256 \\|\\| grid_size == 512 \\|\\| grid_size == 1024");
}

TEST(QuantizeLattice, PickGridNeighbour) {
    ggml_quantize_init(GGML_TYPE_IQ2_XXS);
    const auto & t = core::iq2_tables(256, kQuants);
    const float x[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    const float w[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    const float zero[8] = {};
    int8_t levels[8];
    // A hand-made list has the layout of a run in the table: the count first, then the grid
    // indices. With one candidate the choice is forced, which isolates the check that levels
    // receives the chosen point's two-bit codes.
    const uint16_t one[] = {1, 7};
    EXPECT_EQ(core::iq2_pick_grid_neighbour(one, t.kgrid_q2xs, x, w, 1.0f, levels, kQuants), 7);
    for (int j = 0; j < 8; ++j) EXPECT_EQ(levels[j], (core::iq2xxs_grid_codes[7] >> (2 * j)) & 3);
    // Indices 1 and 3 each put one element at level 2: equal distance, the first listed wins;
    // with zero weights every distance is 0 and the first wins too.
    const uint16_t tie[] = {2, 3, 1};
    EXPECT_EQ(core::iq2_pick_grid_neighbour(tie, t.kgrid_q2xs, x, w, 1.0f, levels, kQuants), 3);
    const uint16_t any[] = {3, 40, 0, 1};
    EXPECT_EQ(core::iq2_pick_grid_neighbour(any, t.kgrid_q2xs, x, zero, 1.0f, levels, kQuants), 40);
    // The closest point wins over order.
    const uint16_t closest[] = {2, 40, 0};
    // Point 0 has every element at grid value 1, equal to x at scale 1, so its distance is 0 and
    // it beats point 40 listed before it.
    EXPECT_EQ(core::iq2_pick_grid_neighbour(closest, t.kgrid_q2xs, x, w, 1.0f, levels, kQuants), 0);
}

class QuantizeIq2 : public testing::TestWithParam<ggml_type> {};

TEST_P(QuantizeIq2, DequantizesWithinBoundAndIsDeterministic) {
    const ggml_type type = GetParam();
    constexpr int n_per_row = 1024, nrows = 4;
    const auto x = quants_ref::random_row(size_t(n_per_row) * nrows, 11);
    std::vector<float> qw(n_per_row);
    // The weights cycle through 0.5 to 2.0 with period 7, so consecutive groups of eight values
    // see different weights. One row of weights serves all four rows.
    for (int i = 0; i < n_per_row; ++i) qw[i] = 0.5f + float(i % 7) * 0.25f;
    const size_t row_size = ggml_row_size(type, n_per_row);
    // The two buffers start with different fill bytes, so their later equality also shows that no
    // output byte is left unwritten.
    std::vector<uint8_t> q1(row_size * nrows), q2(row_size * nrows, 0xAA);
    EXPECT_EQ(ggml_quantize_chunk(type, x.data(), q1.data(), 0, nrows, n_per_row, nullptr, qw.data()), q1.size());
    EXPECT_EQ(ggml_quantize_chunk(type, x.data(), q2.data(), 0, nrows, n_per_row, nullptr, qw.data()), q2.size());
    EXPECT_EQ(q1, q2);
    std::vector<float> y(x.size());
    ggml_internal_get_type_traits(type).to_float(q1.data(), y.data(), int(x.size()));
    // Gaussian data at about two bits per value: a relative RMS error near 0.3, never near 1.
    EXPECT_LT(rel_rms_error(x, y), type == GGML_TYPE_IQ2_XXS ? 0.45 : 0.40);
}

TEST_P(QuantizeIq2, ZeroBlocksSubBlocksAndWeights) {
    const ggml_type type = GetParam();
    const size_t bs = ggml_type_size(type);
    std::vector<float> qw(512, 1.0f);
    // Block 0 all zero; block 1 with its first sub-block (32 values covers both layouts) zero.
    auto x = quants_ref::random_row(512, 5);
    for (int i = 0; i < 256; ++i) x[i] = 0.0f;
    for (int i = 256; i < 288; ++i) x[i] = 0.0f;
    // The nonzero fill means the zero bytes expected below must really have been written.
    std::vector<uint8_t> q(2 * bs, 0xCD);
    ggml_quantize_chunk(type, x.data(), q.data(), 0, 1, 512, nullptr, qw.data());
    for (size_t i = 0; i < bs; ++i) ASSERT_EQ(q[i], 0) << i;
    if (type == GGML_TYPE_IQ2_XXS) {
        const auto * b = reinterpret_cast<const block_iq2_xxs *>(q.data() + bs);
        EXPECT_EQ(b->codes[0], 0);
        EXPECT_EQ(b->codes[1], 0);
        EXPECT_EQ(b->codes[2], 0);
        EXPECT_EQ(b->codes[3], 0);
    } else {
        const auto * b = reinterpret_cast<const block_iq2_xs *>(q.data() + bs);
        EXPECT_EQ(b->codes[0], 0);
        EXPECT_EQ(b->codes[1], 0);
        EXPECT_EQ(b->sub_scales[0] & 0x0F, 0);
    }
    // The zero sub-block comes back as +d in every position, not 0.
    std::vector<float> y(512);
    ggml_internal_get_type_traits(type).to_float(q.data(), y.data(), 512);
    const float d = quants_ref::h2f(*reinterpret_cast<const uint16_t *>(q.data() + bs));
    EXPECT_GT(d, 0.0f);
    // Sub-scale 0 is not a factor of zero: together with code 0 it yields one whole d, so an
    // all-zero sub-block inside a nonzero block does not decode to zeros.
    EXPECT_FLOAT_EQ(y[256], d);

    // All importance weights zero: no candidate is ever accepted, yet every chunk lands on the
    // grid and the record decodes to finite values.
    std::vector<float> zero_w(512, 0.0f);
    const auto x2 = quants_ref::random_row(512, 6);
    std::vector<uint8_t> q2(2 * bs);
    EXPECT_EQ(ggml_quantize_chunk(type, x2.data(), q2.data(), 0, 1, 512, nullptr, zero_w.data()), 2 * bs);
    ggml_internal_get_type_traits(type).to_float(q2.data(), y.data(), 512);
    for (float v : y) ASSERT_TRUE(std::isfinite(v));
}

TEST_P(QuantizeIq2, RefusesMissingWeightsAndShortRows) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ggml_type type = GetParam();
    std::vector<float> x(512, 1.0f), qw(512, 1.0f);
    std::vector<uint8_t> q(4096);
    EXPECT_DEATH(ggml_quantize_chunk(type, x.data(), q.data(), 0, 1, 256, nullptr, nullptr), "imatrix");
    if (type == GGML_TYPE_IQ2_XXS) {
        EXPECT_DEATH(quantize_iq2_xxs(x.data(), q.data(), 1, 300, nullptr, qw.data()), "n_per_row%QK_K == 0");
        EXPECT_DEATH(quantize_row_iq2_xxs_weighted(x.data(), reinterpret_cast<block_iq2_xxs *>(q.data()), 256,
                                                   nullptr),
                     "missing quantization weights");
        // With zero rows the result is 0 bytes even though the weights are null, so an empty
        // request must not trip the missing-weights check.
        EXPECT_EQ(quantize_iq2_xxs(x.data(), q.data(), 0, 256, nullptr, nullptr), 0u);
    } else {
        EXPECT_DEATH(quantize_iq2_xs(x.data(), q.data(), 1, 300, nullptr, qw.data()), "n_per_row%QK_K == 0");
        EXPECT_EQ(quantize_iq2_xs(x.data(), q.data(), 0, 256, nullptr, nullptr), 0u);
    }
}

// Runs each QuantizeIq2 test once per type. The type name becomes part of the test name, which
// googletest limits to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Types, QuantizeIq2, testing::Values(GGML_TYPE_IQ2_XXS, GGML_TYPE_IQ2_XS),
                         [](const testing::TestParamInfo<ggml_type> & i) { return ggml_type_name(i.param); });
