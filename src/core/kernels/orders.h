// Summation orders and caches in which the generations differ, stated by every kernel policy
// (core/kernels/policy_check.h):
//   P::rms_sum_in_order      the RMS norm adds its squares in one double accumulator in index
//                            order (otherwise eight running lanes, added in lane order at the end)
//   P::softmax_sum_in_order  the soft-max adds its exponentials in one double accumulator in
//                            index order (otherwise eight running lanes). Both give the same
//                            bits: every term is a half-precision value, exact in any order.
//   P::rope_angle_cache      the rotary kernels keep the angles of the last position per thread;
//                            without it each row computes its angles anew
#pragma once

namespace lectern::kernels {

template <typename P>
constexpr bool rms_sum_in_order() { return P::rms_sum_in_order; }
template <typename P>
constexpr bool softmax_sum_in_order() { return P::softmax_sum_in_order; }
template <typename P>
constexpr bool rope_angle_cache() { return P::rope_angle_cache; }

}  // namespace lectern::kernels
