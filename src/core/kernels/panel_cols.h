// A matrix product's columns rearranged once for all the AVX2 f32 / f16 panels of its tasks.
// Without it every task rearranges every column again for each panel of rows it takes (a tenth
// of a long product's time); with it the tasks share one copy in the work buffer, past the
// converted input. The planner reserves the bytes and the product uses them only where they
// were reserved: both ask here.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "core/process/cpu_features.h"
#include "core/vec_panel.h"

namespace lectern::kernels {

// The fewest columns: fewer against rows not yet rearranged go to the row primitives.
constexpr int64_t kSharedColsMinCols = 32;
// The most bytes a product's rearranged columns take (a few times its input in f32).
constexpr size_t kSharedColsMaxBytes = size_t(256) << 20;

// Bytes of the work buffer for the rearranged columns of a product of nr1 columns of ne00 values
// against nr0 weight rows on planes0 planes, on nth tasks (0: it takes none). f_panels: the
// weights are f32 or f16, whose products take the panels. Only for products split along one
// plane's weight rows, where every task's chunk reads every column.
inline size_t shared_cols_bytes(bool f_panels, int64_t ne00, int64_t planes0, int64_t nr0, int64_t nr1, int nth) {
    if (!f_panels || nth < 2 || lectern::core::cpu::use_avx512() || planes0 != 1 || nr0 <= nr1 ||
        nr1 < kSharedColsMinCols || nr1 > INT_MAX || ne00 < lectern::vec::kPanelShortRowsAvx2 || ne00 > INT_MAX) {
        return 0;
    }
    const size_t floats = lectern::vec::ready_cols_floats_avx2(static_cast<int>(ne00), static_cast<int>(nr1));
    // A cache line more, to start the copy on one.
    const size_t bytes = floats * sizeof(float) + 64;
    return floats > 0 && bytes <= kSharedColsMaxBytes ? bytes : 0;
}

}  // namespace lectern::kernels
