// The current library's words for a failed check of the shared code: its prefix, the file name
// its quantizers report, and the set-up function of the lattice tables.
#pragma once

#include "core/check.h"
#include "core/quants/iq2_quantize.h"

namespace lectern::ggml_checks {

inline constexpr const char * kPrefix = "GGML_ASSERT";

// The block formats' code reports as "ggml-quants".
inline constexpr lectern::core::check_site kQuants{kPrefix, "ggml-quants"};
inline constexpr lectern::core::lattice_checks kLattice{kQuants, "ggml_quantize_init"};

}  // namespace lectern::ggml_checks
