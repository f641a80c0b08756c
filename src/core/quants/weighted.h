// Importance-weighted row quantizers: one weight per column scales each value's share of the
// squared error. One row of n_per_row values into n_per_row / block-size records.
#pragma once

#include "core/check.h"
#include "core/quants/blocks.h"

namespace lectern::core {

void quantize_row_q4_0_weighted(const float * x, block_q4_0 * y, int n_per_row, const float * quant_weights);
void quantize_row_q4_1_weighted(const float * x, block_q4_1 * y, int n_per_row, const float * quant_weights);
void quantize_row_q5_0_weighted(const float * x, block_q5_0 * y, int n_per_row, const float * quant_weights);
void quantize_row_q5_1_weighted(const float * x, block_q5_1 * y, int n_per_row, const float * quant_weights);
// Requires the weights; their absence is reported through site.
void quantize_row_q2_K_weighted(const float * x, block_q2_K * y, int n_per_row, const float * quant_weights,
                                const check_site & site);
void quantize_row_q3_K_weighted(const float * x, block_q3_K * y, int n_per_row, const float * quant_weights);
void quantize_row_q4_K_weighted(const float * x, block_q4_K * y, int n_per_row, const float * quant_weights);
void quantize_row_q5_K_weighted(const float * x, block_q5_K * y, int n_per_row, const float * quant_weights);
void quantize_row_q6_K_weighted(const float * x, block_q6_K * y, int n_per_row, const float * quant_weights);

}  // namespace lectern::core
