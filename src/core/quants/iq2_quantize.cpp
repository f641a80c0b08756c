// Lattice tables (grid in level form, code map, nearest-point runs) and the iq2_xxs / iq2_xs
// quantizers. Single-precision arithmetic, every operation rounded on its own, sums in order.
#include "core/quants/iq2_quantize.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/check.h"
#include "core/quants/iq2.h"

namespace lectern::core {

namespace {

// Slot 0 holds the tables of the 256-point grid and slot 1 those of the 512-point grid.
// iq2xs_init_impl fills a slot, iq2xs_free_impl empties it, and the quantizers read their slot
// directly.
iq2_grid_tables g_tables[2];
int64_t g_neighbour_entries[2];

int table_slot(int grid_size, const check_site & site) {
    LECTERN_CHECK(site, grid_size == 256 || grid_size == 512);
    return grid_size == 256 ? 0 : 1;
}

// Packs eight levels into a 16-bit index for the code map, element 0 in the lowest two bits:
// levels 2, 1, 0, 0, ... give 2 + 4 = 6. Levels must lie in 0 to 3, or they would spill into their
// neighbours' bits.
inline uint32_t level_code(const int8_t * L) {
    uint32_t u = 0;
    for (int j = 0; j < 8; ++j) u |= static_cast<uint32_t>(L[j]) << (2 * j);
    return u;
}

inline int grid_byte(uint64_t entry, int j) { return static_cast<int>((entry >> (8 * j)) & 0xFF); }

// Ends the process through the assertion path when a table cannot be allocated.
template <typename T>
T * alloc_table(size_t count, const char * what, int grid_size, const check_site & site) {
    // The memory comes from malloc because iq2xs_free_impl releases it with std::free. It is
    // uninitialised, so the caller must fill every entry.
    T * p = static_cast<T *>(std::malloc(count * sizeof(T)));
    if (!p) {
        fprintf(stderr, "iq2xs_init_impl: failed to allocate %zu bytes for the %s of grid size %d\n",
                count * sizeof(T), what, grid_size);
        LECTERN_CHECK(site, false && "lattice table allocation failed");
    }
    return p;
}

}  // namespace

// The reference is to the global slot, so it outlives set-up and release, but the pointers read
// from it are dangling once iq2xs_free_impl has run.
const iq2_grid_tables & iq2_tables(int grid_size, const check_site & site) {
    return g_tables[table_slot(grid_size, site)];
}

// The count is in 16-bit entries and includes the length entry at the head of each run, so it is
// larger than the number of neighbours printed during set-up.
int64_t iq2_neighbour_array_size(int grid_size, const check_site & site) {
    return g_neighbour_entries[table_slot(grid_size, site)];
}

// Builds three tables in order, each from the one before: the grid as bytes, the map from a level
// code to its grid index, and the neighbour runs for codes that are not on the grid. A second call
// for a size that is already built returns at once.
void iq2xs_init_impl(int grid_size, const check_site & site) {
    const int slot = table_slot(grid_size, site);
    iq2_grid_tables & set = g_tables[slot];
    if (set.kgrid_q2xs) return;
    printf("================================================================= %s(grid_size = %d)\n",
           "iq2xs_init_impl", grid_size);
    const uint16_t * codes = grid_size == 256 ? iq2xxs_grid_codes : iq2xs_grid_codes;

    uint64_t * grid = alloc_table<uint64_t>(static_cast<size_t>(grid_size), "grid", grid_size, site);
    for (int k = 0; k < grid_size; ++k) {
        uint64_t entry = 0;
        for (int j = 0; j < 8; ++j) {
            // Each 16-bit code holds eight 2-bit levels, and level l is stored as the odd byte 2l
            // + 1. Code 6 has levels 2, 1, 0, ... and becomes the bytes 5, 3, 1, and so on.
            const uint64_t level = (codes[k] >> (2 * j)) & 3;
            entry |= (2 * level + 1) << (8 * j);
        }
        grid[k] = entry;
    }

    int32_t * map = alloc_table<int32_t>(kIq2MapSize, "code map", grid_size, site);
    // Grid points must be entered before the neighbour search, which treats every entry that is
    // still negative as off the grid.
    for (int u = 0; u < kIq2MapSize; ++u) map[u] = -1;
    for (int k = 0; k < grid_size; ++k) {
        uint32_t u = 0;
        for (int j = 0; j < 8; ++j) u |= static_cast<uint32_t>((grid_byte(grid[k], j) - 1) / 2) << (2 * j);
        map[u] = k;
    }

    // Every off-grid code gets the grid points at the smallest and second-smallest distance,
    // ordered by (distance, index). One pass collects the runs, so nothing is computed twice.
    std::vector<uint16_t> runs;
    runs.reserve(grid_size == 256 ? 420000 : 560000);
    std::vector<int> dist(static_cast<size_t>(grid_size));
    int64_t total = 0;
    for (int u = 0; u < kIq2MapSize; ++u) {
        if (map[u] >= 0) continue;
        int p[8];
        // The point is put in the same odd form as the grid bytes, so both sides of the distance
        // use one scale.
        for (int j = 0; j < 8; ++j) p[j] = 2 * ((u >> (2 * j)) & 3) + 1;
        // The start value only has to exceed any real distance; bytes from 1 to 7 give at most 8 *
        // 36 = 288.
        int d1 = 1 << 30, d2 = 1 << 30;
        for (int k = 0; k < grid_size; ++k) {
            int d = 0;
            for (int j = 0; j < 8; ++j) {
                const int e = grid_byte(grid[k], j) - p[j];
                d += e * e;
            }
            dist[k] = d;
            // A new minimum pushes the old one down to second place, and an equal distance changes
            // neither. Distances 12, 8, 8, 20 end with d1 = 8 and d2 = 12, so d2 is strictly
            // larger than d1.
            if (d < d1) {
                d2 = d1;
                d1 = d;
            } else if (d > d1 && d < d2) {
                d2 = d;
            }
        }
        const size_t head = runs.size();
        // The run's offset is stored as -head - 1, so that even offset 0 is negative and cannot be
        // taken for a grid index. Offset 40 becomes -41, and a reader gets it back as 41 - 1 = 40.
        // Offsets are used because the vector may move while it grows.
        map[u] = -static_cast<int32_t>(head) - 1;
        // Holds the place of the run's length, which is known only after both passes.
        runs.push_back(0);
        // Two passes, nearest distance first and each in index order, give the run its order;
        // iq2_pick_grid_neighbour depends on it when errors tie.
        for (int pass = 0; pass < 2; ++pass) {
            const int want = pass == 0 ? d1 : d2;
            for (int k = 0; k < grid_size; ++k) {
                if (dist[k] == want) runs.push_back(static_cast<uint16_t>(k));
            }
        }
        const size_t n = runs.size() - head - 1;
        runs[head] = static_cast<uint16_t>(n);
        total += static_cast<int64_t>(n);
    }
    printf("%s: %d neighbours in total\n", "iq2xs_init_impl", static_cast<int>(total));

    uint16_t * neighbours = alloc_table<uint16_t>(runs.size(), "neighbour runs", grid_size, site);
    std::memcpy(neighbours, runs.data(), runs.size() * sizeof(uint16_t));

    // Publish only complete tables: the grid pointer last, since it is what the set-up tests.
    set.kmap_q2xs = map;
    set.kneighbors_q2xs = neighbours;
    g_neighbour_entries[slot] = static_cast<int64_t>(runs.size());
    // Keeps the writes to the tables and the other pointers from being reordered after the store
    // of the grid pointer.
    std::atomic_thread_fence(std::memory_order_release);
    set.kgrid_q2xs = grid;
}

void iq2xs_free_impl(int grid_size, const check_site & site) {
    LECTERN_CHECK(site, grid_size == 256 || grid_size == 512 || grid_size == 1024);
    iq2_grid_tables & set = g_tables[table_slot(grid_size, site)];
    // Releasing a slot that was never built, or was already released, does nothing.
    if (!set.kgrid_q2xs) return;
    std::free(set.kgrid_q2xs);
    // The null pointers let a later iq2xs_init_impl build the set again and make the quantizers'
    // table checks fail until then. No quantizer may be running on this set, since it reads the
    // same slot.
    set.kgrid_q2xs = nullptr;
    std::free(set.kmap_q2xs);
    set.kmap_q2xs = nullptr;
    std::free(set.kneighbors_q2xs);
    set.kneighbors_q2xs = nullptr;
    g_neighbour_entries[table_slot(grid_size, site)] = 0;
}

// Tries just the grid points listed in the run and takes the one with the smallest weighted
// squared error against xval at the given scale. It overwrites levels with that point's levels and
// returns its grid index.
int iq2_pick_grid_neighbour(const uint16_t * run, const uint64_t * grid, const float * xval, const float * weight,
                            float scale, int8_t * levels, const check_site & site) {
    const int num_neighbors = run[0];
    LECTERN_CHECK(site, num_neighbors > 0);
    float best_d2 = 3.4028235e38f;
    int grid_index = -1;
    for (int i = 1; i <= num_neighbors; ++i) {
        const uint64_t entry = grid[run[i]];
        float d2 = 0.0f;
        for (int j = 0; j < 8; ++j) {
            const float diff = scale * static_cast<float>(grid_byte(entry, j)) - xval[j];
            d2 += (weight[j] * diff) * diff;
        }
        // The strict comparison keeps the earliest entry on a tie. An error that is NaN or
        // infinite is never accepted, so if all are, grid_index stays -1 and the check below
        // fails.
        if (d2 < best_d2) {
            best_d2 = d2;
            grid_index = run[i];
        }
    }
    LECTERN_CHECK(site, grid_index >= 0);
    for (int j = 0; j < 8; ++j) levels[j] = static_cast<int8_t>((grid_byte(grid[grid_index], j) - 1) / 2);
    return grid_index;
}

namespace {

// The part of the search both lattice types share: one sub-block of kChunks chunks of 8 values.
// Fills the sub-block's levels (always on the grid), sign codes and non-negative scale.
template <int kChunks>
float fit_sub_block(const iq2_grid_tables & t, const float * xb, const float * weight, const float * waux,
                    int8_t * L, uint8_t * sign_codes, const check_site & site) {
    constexpr int kN = 8 * kChunks;
    float xval[kN];
    // Splits each chunk into magnitudes and a sign byte, bit i set for a negative value i.
    for (int k = 0; k < kChunks; ++k) {
        int nflip = 0;
        uint8_t s = 0;
        for (int i = 0; i < 8; ++i) {
            const float v = xb[8 * k + i];
            if (v >= 0.0f) {
                xval[8 * k + i] = v;
            } else {
                xval[8 * k + i] = -v;
                ++nflip;
                s = static_cast<uint8_t>(s | (1u << i));
            }
        }
        // Only seven sign bits are stored, so the count of minus signs must be even. If it is odd,
        // the value with the smallest weighted square takes the wrong sign and its magnitude turns
        // negative. With minus signs at 0, 2 and 5, s is 37; if value 4 is the cheapest, s becomes
        // 53, which has four bits set.
        if (nflip % 2) {
            int imin = 0;
            float min = (xb[8 * k] * weight[8 * k]) * xb[8 * k];
            for (int i = 1; i < 8; ++i) {
                const float ax = (xb[8 * k + i] * weight[8 * k + i]) * xb[8 * k + i];
                if (ax < min) {
                    min = ax;
                    imin = i;
                }
            }
            xval[8 * k + imin] = -xval[8 * k + imin];
            s = static_cast<uint8_t>(s ^ (1u << imin));
        }
        // Bit 7 can be dropped because the even count lets it be worked out from the other seven.
        sign_codes[k] = static_cast<uint8_t>(s & 127);
    }

    // At most one value per chunk was turned negative above, so the maximum cannot fall below
    // zero, and zero is the only case that has to be kept out of the divisions.
    float max = xval[0];
    for (int i = 1; i < kN; ++i) max = xval[i] > max ? xval[i] : max;
    std::memset(L, 0, kN);
    if (max == 0.0f) {
        std::memset(sign_codes, 0, kChunks);
        return 0.0f;
    }

    // Levels 0 (grid index 0 on both grids) stand until a candidate is accepted, so a sub-block
    // for which none is (for example all importance weights zero) still packs onto the grid.
    bool on_grid[kChunks];
    for (int k = 0; k < kChunks; ++k) on_grid[k] = true;
    float best = 0.0f;
    // The highest level, 2, stands for 5, so max / 5 maps the largest magnitude onto it.
    float scale = max / 5.0f;
    int8_t Laux[kN];
    bool cand_on_grid[kChunks];
    // Tries 19 inverse scales, from 4.1 / max to 5.9 / max, and keeps the levels that fit best.
    for (int is = -9; is <= 9; ++is) {
        const float id = (static_cast<float>(is) * 0.1f + 5.0f) / max;
        const float this_scale = 1.0f / id;
        for (int k = 0; k < kChunks; ++k) {
            for (int i = 0; i < 8; ++i) {
                // Rounds to the nearest of the values 1, 3 and 5: a scaled magnitude of 3.4 gives
                // 0.5 * 2.4 = 1.2, so level 1, which stands for 3. The clamp sends magnitudes made
                // negative by the parity step to level 0.
                Laux[8 * k + i] = static_cast<int8_t>(
                    clampi(round_nearest_even(0.5f * (id * xval[8 * k + i] - 1.0f)), 0, 2));
            }
            const uint32_t u = level_code(Laux + 8 * k);
            const int32_t g = t.kmap_q2xs[u];
            cand_on_grid[k] = g >= 0;
            if (g < 0) {
                // Undoes the -head - 1 coding of the map, so run points at the length entry. The
                // pick then replaces the rounded levels, which leaves the candidate on the grid in
                // every chunk.
                const uint16_t * run = t.kneighbors_q2xs - g - 1;
                iq2_pick_grid_neighbour(run, t.kgrid_q2xs, xval + 8 * k, waux + 8 * k, this_scale, Laux + 8 * k,
                                        site);
            }
        }
        float sumqx = 0.0f, sumq2 = 0.0f;
        for (int i = 0; i < kN; ++i) {
            const float q = static_cast<float>(2 * Laux[i] + 1);
            sumqx += (weight[i] * xval[i]) * q;
            sumq2 += (weight[i] * q) * q;
        }
        // For fixed levels the best scale is sumqx / sumq2, and it lowers the weighted error by
        // sumqx^2 / sumq2. The test compares that gain without dividing: after sumqx = 6, sumq2 =
        // 4 the best is 9, and sumqx = 5, sumq2 = 2 wins because 25 > 18. With all weights zero,
        // sumq2 is 0 and nothing is accepted.
        if (sumq2 > 0.0f && sumqx * sumqx > best * sumq2) {
            scale = sumqx / sumq2;
            best = scale * sumqx;
            std::memcpy(L, Laux, kN);
            // Remembers which chunks landed on the grid by rounding alone; the others are picked
            // again below.
            for (int k = 0; k < kChunks; ++k) on_grid[k] = cand_on_grid[k];
        }
    }

    bool all_on_grid = true;
    for (int k = 0; k < kChunks; ++k) all_on_grid = all_on_grid && on_grid[k];
    // The neighbours were chosen at a trial scale, not at the fitted one. Those chunks are rounded
    // and picked again at the fitted scale, the rest keep their levels, and the scale is then
    // refitted over the whole sub-block.
    if (!all_on_grid && scale > 0.0f) {
        const float id = 1.0f / scale;
        for (int k = 0; k < kChunks; ++k) {
            if (on_grid[k]) continue;
            for (int i = 0; i < 8; ++i) {
                L[8 * k + i] =
                    static_cast<int8_t>(clampi(round_nearest_even(0.5f * (id * xval[8 * k + i] - 1.0f)), 0, 2));
            }
            const int32_t g = t.kmap_q2xs[level_code(L + 8 * k)];
            if (g < 0) {
                iq2_pick_grid_neighbour(t.kneighbors_q2xs - g - 1, t.kgrid_q2xs, xval + 8 * k, waux + 8 * k, scale,
                                        L + 8 * k, site);
            }
        }
        float sumqx = 0.0f, sumq2 = 0.0f;
        for (int i = 0; i < kN; ++i) {
            const float q = static_cast<float>(2 * L[i] + 1);
            sumqx += (weight[i] * xval[i]) * q;
            sumq2 += (weight[i] * q) * q;
        }
        if (sumq2 > 0.0f) scale = sumqx / sumq2;
    }
    // sumqx can be negative because of the flipped magnitudes. The scale has no sign bit, so the
    // minus moves into the sign codes. Inverting all eight signs keeps their count even, so
    // inverting the seven stored bits is enough: code 5 becomes 122.
    if (scale < 0.0f) {
        scale = -scale;
        for (int k = 0; k < kChunks; ++k) sign_codes[k] = static_cast<uint8_t>(~sign_codes[k] & 127);
    }
    return scale;
}

// Grid index of a chunk's levels; a level code off the grid is a broken invariant.
int grid_index_of(const iq2_grid_tables & t, const int8_t * L, const check_site & site) {
    const uint32_t u = level_code(L);
    const int g = t.kmap_q2xs[u];
    if (g < 0) {
        printf("Oops: found point %u not on grid:", u);
        for (int i = 0; i < 8; ++i) printf(" %d", L[i]);
        printf("\n");
        LECTERN_CHECK(site, false);
    }
    return g;
}

// A lattice table the quantizers need is absent: the generation's set-up has not run. The
// condition reads as the generation writes it, with the name of its set-up function.
[[noreturn]] void fail_not_built(const lattice_checks & checks, int line, const char * table) {
    // Takes the line number as an argument so that the failure names the check in the quantizer,
    // not this helper. A condition text longer than the buffer is cut off by snprintf.
    char cond[192];
    snprintf(cond, sizeof cond, "%s && \"forgot to call %s()?\"", table, checks.init_function);
    check_fail(checks.site, line, cond);
}

// Has to be a macro: __LINE__ and the text of the tested expression must come from the place of
// use.
#define LECTERN_CHECK_BUILT(checks, table)                             \
    do {                                                               \
        if (!(table)) fail_not_built((checks), __LINE__, #table);      \
    } while (0)

// sigma^2 of a super-block: its mean square.
inline float super_block_sigma2(const float * xbl) {
    float sumx2 = 0.0f;
    for (int i = 0; i < QK_K; ++i) sumx2 += xbl[i] * xbl[i];
    return sumx2 * (1.0f / QK_K);
}

// Fits every sub-block of kChunks chunks of one super-block with the weights qw * sqrt(x^2 + sigma^2)
// and hands pack(ib, grid indices, sign codes) each sub-block's result; scales[ib] gets its scale.
// Returns the largest scale.
template <int kChunks, typename Pack>
float fit_super_block(const iq2_grid_tables & t, const float * xbl, const float * qwb, float sigma2, float * scales,
                      Pack pack, const check_site & site) {
    constexpr int kN = 8 * kChunks;
    float weight[kN], waux[kN];
    int8_t L[kN];
    uint8_t sign_codes[kChunks];
    float max_scale = 0.0f;
    for (int ib = 0; ib < QK_K / kN; ++ib) {
        const float * xb = xbl + kN * ib;
        const float * qw = qwb + kN * ib;
        for (int i = 0; i < kN; ++i) {
            // Adding sigma2 keeps small values from losing all weight: with qw = 1 and sigma2 =
            // 16, x = 3 weighs 5 and x = 0 still weighs 4. The square root in waux is the weight
            // used for picking neighbours.
            weight[i] = qw[i] * std::sqrt(xb[i] * xb[i] + sigma2);
            waux[i] = std::sqrt(weight[i]);
        }
        const float scale = fit_sub_block<kChunks>(t, xb, weight, waux, L, sign_codes, site);
        int grid[kChunks];
        // The indices must be taken before the next round, which reuses L. pack gets pointers to
        // local arrays and has to copy what it needs.
        for (int k = 0; k < kChunks; ++k) grid[k] = grid_index_of(t, L + 8 * k, site);
        pack(ib, grid, sign_codes);
        // A NaN scale fails this check too, as any comparison with NaN is false.
        LECTERN_CHECK(site, scale >= 0);
        scales[ib] = scale;
        max_scale = scale > max_scale ? scale : max_scale;
    }
    return max_scale;
}

}  // namespace

// Works in three stages per super-block: fit each 32-value sub-block, quantize the sub-block
// scales to 4 bits against a common d, then search the whole grid again at those final scales and
// refit the stored scale. It needs the 256-point tables and one weight per value.
void quantize_row_iq2_xxs_weighted(const float * x, block_iq2_xxs * y, int n, const float * quant_weights,
                                   const lattice_checks & checks) {
    const check_site & site = checks.site;
    const iq2_grid_tables & t = g_tables[0];
    LECTERN_CHECK(site, quant_weights && "missing quantization weights");
    LECTERN_CHECK_BUILT(checks, t.kgrid_q2xs);
    LECTERN_CHECK_BUILT(checks, t.kmap_q2xs);
    LECTERN_CHECK_BUILT(checks, t.kneighbors_q2xs);
    LECTERN_CHECK(site, n%QK_K == 0);

    const int nbl = n / QK_K;
    for (int b = 0; b < nbl; ++b) {
        const float * xbl = x + static_cast<int64_t>(QK_K) * b;
        const float * qwb = quant_weights + static_cast<int64_t>(QK_K) * b;
        y[b].scale = float_to_half(0.0f);
        uint32_t q2[2 * (QK_K / 32)] = {};
        float scales[QK_K / 32];
        const float sigma2 = super_block_sigma2(xbl);
        const float max_scale =
            fit_super_block<4>(t, xbl, qwb, sigma2, scales, [&q2](int ib, const int * grid, const uint8_t * signs) {
                // A zero sub-block has levels 0 (grid index 0) and sign codes 0: its words stay 0.
                for (int k = 0; k < 4; ++k) {
                    // A grid index below 256 fills one byte of the first word, and four 7-bit sign
                    // codes fill bits 0 to 27 of the second. Bits 28 to 31 stay zero so that the
                    // scale can be ORed in later.
                    q2[2 * ib] |= static_cast<uint32_t>(grid[k]) << (8 * k);
                    q2[2 * ib + 1] |= static_cast<uint32_t>(signs[k]) << (7 * k);
                }
            }, site);

        // Without this exit, the division by d below would divide by zero.
        if (max_scale == 0.0f) {
            std::memset(y[b].codes, 0, sizeof y[b].codes);
            continue;
        }
        // The largest scale gets the highest odd multiplier, 2 * 15 + 1 = 31. With max_scale =
        // 6.2, d is 0.2; a sub-block scale of 3.0 gives 0.5 * (15 - 1) = 7, and 2 * 7 + 1 = 15
        // times 0.2 is 3.0 again.
        const float d = max_scale / 31.0f;
        y[b].scale = float_to_half(d);
        const float id = 1.0f / d;
        int ls[QK_K / 32];
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            ls[ib] = clampi(round_nearest_even(0.5f * (id * scales[ib] - 1.0f)), 0, 15);
            q2[2 * ib + 1] |= static_cast<uint32_t>(ls[ib]) << 28;
        }

        // Exhaustive re-pick of every chunk's grid point at the final sub-block scales, then a
        // refit of the super-scale over the block.
        float weight[32];
        float sumqx = 0.0f, sumq2 = 0.0f;
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            const float * xb = xbl + 32 * ib;
            const float * qw = qwb + 32 * ib;
            // The same weights as in fit_super_block, computed again because they were local to
            // it.
            for (int i = 0; i < 32; ++i) weight[i] = qw[i] * std::sqrt(xb[i] * xb[i] + sigma2);
            const float db = static_cast<float>(2 * ls[ib] + 1) * d;
            for (int k = 0; k < 4; ++k) {
                const float * xk = xb + 8 * k;
                const float * wk = weight + 8 * k;
                // Takes the signs from the packed word, so the search below changes only the grid
                // index and the signs stay fixed.
                const uint64_t srow = ksign_bytes_iq2xs[(q2[2 * ib + 1] >> (7 * k)) & 127];
                float sigma[8];
                for (int j = 0; j < 8; ++j) sigma[j] = static_cast<float>(static_cast<int8_t>((srow >> (8 * j)) & 0xFF));
                auto chunk_error = [&](int g) {
                    float e = 0.0f;
                    for (int j = 0; j < 8; ++j) {
                        const float diff =
                            (static_cast<float>(grid_byte(t.kgrid_q2xs[g], j)) * db) * sigma[j] - xk[j];
                        e += (diff * wk[j]) * diff;
                    }
                    return e;
                };
                // The search starts from the current index and needs a strictly smaller error, so
                // a tie leaves that index in place.
                int best_index = static_cast<int>((q2[2 * ib] >> (8 * k)) & 0xFF);
                float best = chunk_error(best_index);
                for (int g = 0; g < 256; ++g) {
                    const float e = chunk_error(g);
                    if (e < best) {
                        best = e;
                        best_index = g;
                    }
                }
                // Clears the chunk's byte before setting it; an OR alone would mix the old index
                // with the new one.
                q2[2 * ib] = (q2[2 * ib] & ~(0xFFu << (8 * k))) | (static_cast<uint32_t>(best_index) << (8 * k));
                // The ratio of these two sums is the factor by which d should be multiplied for
                // the least weighted error.
                float cqx = 0.0f, cq2 = 0.0f;
                for (int j = 0; j < 8; ++j) {
                    const float v = (static_cast<float>(grid_byte(t.kgrid_q2xs[best_index], j)) * db) * sigma[j];
                    cqx += (v * wk[j]) * xk[j];
                    cq2 += (v * wk[j]) * v;
                }
                sumqx += cqx;
                sumq2 += cq2;
            }
            // The sums run on across sub-blocks, so the value written after the last one covers
            // the whole super-block. d itself does not change, which keeps db consistent between
            // sub-blocks. If sumq2 is zero, the scale stored earlier remains.
            if (sumq2 > 0.0f) y[b].scale = float_to_half((d * sumqx) / sumq2);
        }
        std::memcpy(y[b].codes, q2, sizeof y[b].codes);
    }
}

// Differs from the iq2_xxs quantizer in three ways: each 16 values have their own 4-bit scale, the
// grid has 512 points, and the fitted indices are stored without a second search.
void quantize_row_iq2_xs_weighted(const float * x, block_iq2_xs * y, int n, const float * quant_weights,
                                  const lattice_checks & checks) {
    const check_site & site = checks.site;
    const iq2_grid_tables & t = g_tables[1];
    LECTERN_CHECK(site, quant_weights && "missing quantization weights");
    LECTERN_CHECK_BUILT(checks, t.kmap_q2xs);
    LECTERN_CHECK_BUILT(checks, t.kgrid_q2xs);
    LECTERN_CHECK_BUILT(checks, t.kneighbors_q2xs);
    LECTERN_CHECK(site, n%QK_K == 0);

    const int nbl = n / QK_K;
    for (int b = 0; b < nbl; ++b) {
        const float * xbl = x + static_cast<int64_t>(QK_K) * b;
        const float * qwb = quant_weights + static_cast<int64_t>(QK_K) * b;
        y[b].scale = float_to_half(0.0f);
        // The nibbles are ORed in below, so the bytes must start at zero; a super-block that exits
        // early also keeps them at zero.
        std::memset(y[b].sub_scales, 0, sizeof y[b].sub_scales);
        uint16_t q2[QK_K / 8] = {};
        float scales[QK_K / 16];
        const float max_scale = fit_super_block<2>(t, xbl, qwb, super_block_sigma2(xbl), scales,
                                                   [&q2](int ib, const int * grid, const uint8_t * signs) {
                                                       for (int k = 0; k < 2; ++k) {
                                                           // Index and sign code fill the word exactly: 511 +
                                                           // (127 << 9) = 65535.
                                                           q2[2 * ib + k] =
                                                               static_cast<uint16_t>(grid[k] | (signs[k] << 9));
                                                       }
                                                   }, site);

        if (max_scale == 0.0f) {
            std::memset(y[b].codes, 0, sizeof y[b].codes);
            continue;
        }
        const float d = max_scale / 31.0f;
        y[b].scale = float_to_half(d);
        const float id = 1.0f / d;
        for (int ib = 0; ib < QK_K / 16; ++ib) {
            const int l = clampi(round_nearest_even(0.5f * (id * scales[ib] - 1.0f)), 0, 15);
            // Even sub-blocks go to the low nibble and odd ones to the high nibble, the order the
            // dequantizer reads: ib = 5 with l = 9 sets 0x90 in sub_scales[2].
            y[b].sub_scales[ib / 2] = static_cast<uint8_t>(y[b].sub_scales[ib / 2] | (ib % 2 ? l << 4 : l));
        }
        std::memcpy(y[b].codes, q2, sizeof y[b].codes);
    }
}

}  // namespace lectern::core
