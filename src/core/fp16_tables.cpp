/*
 * Builds lookup tables indexed by the half bit pattern itself, skipping those whose pointer is
 * null.
 */
#include "core/fp16_tables.h"

#include "core/activations.h"
#include "core/fp16.h"

namespace lectern::core {

void fill_fp16_tables(float * f32, uint16_t * gelu, uint16_t * gelu_quick, uint16_t * silu, uint16_t * exp) {
    // A 16-bit counter would wrap before reaching 65536 and never end the loop.
    for (uint32_t i = 0; i < (1u << 16); ++i) {
        const uint16_t h = static_cast<uint16_t>(i);
        if (f32) f32[i] = fp16_to_fp32(h);
        if (gelu) gelu[i] = gelu_f16_entry(h);
        if (gelu_quick) gelu_quick[i] = gelu_quick_f16_entry(h);
        if (silu) silu[i] = silu_f16_entry(h);
        if (exp) exp[i] = exp_f16_entry(h);
    }
}

}  // namespace lectern::core
