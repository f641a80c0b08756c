// Scale searches of the K-type quantizers: fit a scale (and an offset) and the codes to a small
// group of values, keeping whatever lowers a weighted error.
#pragma once

#include <cstdint>

namespace lectern::core {

// Signed codes -nmax ... nmax-1, stored plus nmax. Without weights each value weighs x^2.
float search_scale_signed(int n, int nmax, const float * x, uint8_t * codes, const float * weights);

// Signed codes for 16 values with nmax 4, weights x^2, refined one code at a time (up to 5 passes).
float refine_scale_signed(const float * x, uint8_t * codes);

enum class scale_error { absolute, squared };

// Codes 0 ... nmax, value = scale * code - offset with offset >= 0. nstep + 1 trial scales.
float search_scale_min(int n, int nmax, const float * x, const float * weights, uint8_t * codes,
                       float * offset, float rmin, float rdelta, int nstep, scale_error error);

// 16 non-negative values, codes 0 ... 15, weighted.
float search_scale_positive(const float * x, uint8_t * codes, const float * weights);

}  // namespace lectern::core
