// Summation orders and caches in which the generations differ, read from the policy with the
// value a policy that does not state them gets:
//   P::rms_sum_in_order      the RMS norm adds its squares in one double accumulator in index
//                            order (default: eight running lanes, added in lane order at the end)
//   P::softmax_sum_in_order  the soft-max adds its exponentials in one double accumulator in
//                            index order (default: eight running lanes). Both give the same
//                            bits: every term is a half-precision value, exact in any order.
//   P::rope_angle_cache      the rotary kernels keep the angles of the last position per thread
//                            (default: yes); without it each row computes its angles anew
#pragma once

#include <type_traits>

namespace lectern::kernels {

namespace order_rules {

template <typename P, typename = void>
struct rms_in_order : std::false_type {};
template <typename P>
struct rms_in_order<P, std::void_t<decltype(P::rms_sum_in_order)>> : std::bool_constant<P::rms_sum_in_order> {};

template <typename P, typename = void>
struct softmax_in_order : std::false_type {};
template <typename P>
struct softmax_in_order<P, std::void_t<decltype(P::softmax_sum_in_order)>>
    : std::bool_constant<P::softmax_sum_in_order> {};

template <typename P, typename = void>
struct angle_cache : std::true_type {};
template <typename P>
struct angle_cache<P, std::void_t<decltype(P::rope_angle_cache)>> : std::bool_constant<P::rope_angle_cache> {};

}  // namespace order_rules

template <typename P>
constexpr bool rms_sum_in_order() { return order_rules::rms_in_order<P>::value; }
template <typename P>
constexpr bool softmax_sum_in_order() { return order_rules::softmax_in_order<P>::value; }
template <typename P>
constexpr bool rope_angle_cache() { return order_rules::angle_cache<P>::value; }

}  // namespace lectern::kernels
