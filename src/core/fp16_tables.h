// Half-precision lookup tables shared by every tensor-library generation.
#pragma once

#include <cstdint>

namespace lectern::core {

// One pass over all 65,536 half bit patterns: f32[h] is the exact value of h, and each
// activation table (any of them may be null) holds the table entry of core/activations.h, the
// half rounding of the function at that value computed in single precision in a fixed order, so
// every generation (and a device building its own copy) gets the same bits.
void fill_fp16_tables(float * f32, uint16_t * gelu, uint16_t * gelu_quick, uint16_t * silu, uint16_t * exp);

}  // namespace lectern::core
