// A failed check of the shared code reads in the words of the generation that called it: its
// prefix, its file name and, for the lattice quantizers, its own table set-up function.
#include <gtest/gtest.h>

#include <vector>

#include "core/check.h"
#include "core/quants/iq2_quantize.h"
#include "core/quants/weighted.h"
#include "ggml-quants.h"
#include "ggml.h"
#include "ggml/checks.h"

namespace core = lectern::core;

namespace {

// A generation that does not exist, with words of its own.
constexpr core::check_site kV9{"V9_ASSERT", "ggml_v9-quants"};
constexpr core::lattice_checks kV9Lattice{kV9, "ggml_v9_quantize_init"};

}  // namespace

TEST(CheckSite, TheReportCarriesTheCallersPrefixAndFileName) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(core::check_fail(kV9, 42, "n % 2 == 0"), "^V9_ASSERT: ggml_v9-quants:42: n % 2 == 0\n");
    EXPECT_DEATH(ggml_assert_fail("ggml", 7, "x != NULL"), "^GGML_ASSERT: ggml:7: x != NULL\n");
    // Shared code states the condition once; each caller's site frames it.
    std::vector<float> x(256, 1.0f);
    std::vector<block_q2_K> y(1);
    EXPECT_DEATH(core::quantize_row_q2_K_weighted(x.data(), y.data(), 256, nullptr, kV9),
                 "^V9_ASSERT: ggml_v9-quants:[0-9]+: quant_weights\n");
    EXPECT_DEATH(core::iq2xs_free_impl(128, kV9),
                 "^V9_ASSERT: ggml_v9-quants:[0-9]+: grid_size == 256 \\|\\| grid_size == 512 \\|\\| grid_size == 1024\n");
    EXPECT_DEATH(core::iq2xs_free_impl(128, lectern::ggml_checks::kQuants),
                 "^GGML_ASSERT: ggml-quants:[0-9]+: grid_size == 256 \\|\\| grid_size == 512 \\|\\| grid_size == 1024\n");
}

TEST(CheckSite, LatticeQuantizersNameTheCallersSetUpFunction) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ggml_quantize_free();
    std::vector<float> x(256, 1.0f), qw(256, 1.0f);
    std::vector<block_iq2_xxs> y(1);
    std::vector<block_iq2_xs> z(1);
    EXPECT_DEATH(core::quantize_row_iq2_xxs_weighted(x.data(), y.data(), 256, qw.data(), kV9Lattice),
                 "^V9_ASSERT: ggml_v9-quants:[0-9]+: t\\.kgrid_q2xs && \"forgot to call ggml_v9_quantize_init\\(\\)\\?\"\n");
    EXPECT_DEATH(core::quantize_row_iq2_xs_weighted(x.data(), z.data(), 256, qw.data(), kV9Lattice),
                 "^V9_ASSERT: ggml_v9-quants:[0-9]+: t\\.kmap_q2xs && \"forgot to call ggml_v9_quantize_init\\(\\)\\?\"\n");
    EXPECT_DEATH(quantize_row_iq2_xxs_weighted(x.data(), y.data(), 256, qw.data()),
                 "^GGML_ASSERT: ggml-quants:[0-9]+: t\\.kgrid_q2xs && \"forgot to call ggml_quantize_init\\(\\)\\?\"\n");
    EXPECT_DEATH(quantize_row_iq2_xs_weighted(x.data(), z.data(), 256, qw.data()),
                 "^GGML_ASSERT: ggml-quants:[0-9]+: t\\.kmap_q2xs && \"forgot to call ggml_quantize_init\\(\\)\\?\"\n");
    // The weights are checked first, in the same words.
    EXPECT_DEATH(core::quantize_row_iq2_xxs_weighted(x.data(), y.data(), 256, nullptr, kV9Lattice),
                 "^V9_ASSERT: ggml_v9-quants:[0-9]+: quant_weights && \"missing quantization weights\"\n");
}
