// Runtime tables of the two lattice grids and the lattice quantizers that search them.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/check.h"
#include "core/quants/blocks.h"

namespace lectern::core {

// How the lattice code reports a failure for the generation that calls it: the generation's
// check site, and the name of its function that builds the tables, which the quantizers name
// when they run before it ("forgot to call ggml_quantize_init()?").
struct lattice_checks {
    check_site site;
    const char * init_function;
};

// Level codes: eight levels 0 ... 2 packed two bits each, level j in bits 2j and 2j + 1.
inline constexpr int kIq2MapSize = 43692;

// One set per grid size. All three pointers are null until the set is complete; the set-up
// publishes them only after every table is filled.
struct iq2_grid_tables {
    uint64_t * kgrid_q2xs = nullptr;       // entry k: byte j = 2 * level + 1
    int32_t * kmap_q2xs = nullptr;         // >= 0: grid index; < 0: run at -entry - 1
    uint16_t * kneighbors_q2xs = nullptr;  // runs: count, then that many grid indices
};

// The set of grid size 256 (iq2_xxs) or 512 (iq2_xs). A failed check (another grid size) is
// reported through site.
const iq2_grid_tables & iq2_tables(int grid_size, const check_site & site);

// Build or release the set of one grid size; callers hold their library's critical section.
void iq2xs_init_impl(int grid_size, const check_site & site);
void iq2xs_free_impl(int grid_size, const check_site & site);

// Number of entries of the neighbour array of a built set (counts plus indices); 0 when absent.
int64_t iq2_neighbour_array_size(int grid_size, const check_site & site);

// The grid index of the run's point closest to xval at the given scale, with its levels.
int iq2_pick_grid_neighbour(const uint16_t * run, const uint64_t * grid, const float * xval, const float * weight,
                            float scale, int8_t * levels, const check_site & site);

// n a multiple of 256, the importance weights required, and the set of the type's grid size
// built (the check that it is names checks.init_function).
void quantize_row_iq2_xxs_weighted(const float * x, block_iq2_xxs * y, int n, const float * quant_weights,
                                   const lattice_checks & checks);
void quantize_row_iq2_xs_weighted(const float * x, block_iq2_xs * y, int n, const float * quant_weights,
                                  const lattice_checks & checks);

}  // namespace lectern::core
