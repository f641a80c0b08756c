// Helpers the bodies of several kernel families share (the layout queries that need the element
// type are in view.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "core/kernels/view.h"

namespace lectern::kernels {

// Refusal of a type that lacks something the kernel needs, naming the type.
template <typename P>
[[noreturn]] void fail_type(int line, const char * what, int type) {
    char msg[160];
    std::snprintf(msg, sizeof msg, "%s (type %s)", what, P::traits(type).type_name);
    P::fail(line, msg);
}

// Rules in which generations differ, with the value a policy that does not state them gets:
//   P::unwritable(type)   the type's from_float writes nothing (default: none)
//   P::dup_dequantizes    a copy out of a block-quantized type into f32 dequantizes (default: yes)
//   P::add1_takes_q8_1    ADD1 on q8_1 reaches the refusal that names its missing dequantizer
//                         (default: yes); otherwise it is refused with "false"
namespace policy_rules {

template <typename P, typename = void>
struct unwritable_of {
    static constexpr bool get(int) { return false; }
};
template <typename P>
struct unwritable_of<P, std::void_t<decltype(P::unwritable(0))>> {
    static constexpr bool get(int type) { return P::unwritable(type); }
};

template <typename P, typename = void>
struct dup_dequantizes_of : std::true_type {};
template <typename P>
struct dup_dequantizes_of<P, std::void_t<decltype(P::dup_dequantizes)>> : std::bool_constant<P::dup_dequantizes> {};

template <typename P, typename = void>
struct add1_takes_q8_1_of : std::true_type {};
template <typename P>
struct add1_takes_q8_1_of<P, std::void_t<decltype(P::add1_takes_q8_1)>> : std::bool_constant<P::add1_takes_q8_1> {};

}  // namespace policy_rules

template <typename P>
constexpr bool unwritable(int type) { return policy_rules::unwritable_of<P>::get(type); }
template <typename P>
constexpr bool dup_dequantizes() { return policy_rules::dup_dequantizes_of<P>::value; }
template <typename P>
constexpr bool add1_takes_q8_1() { return policy_rules::add1_takes_q8_1_of<P>::value; }

// A destination whose rows the generation's quantizer cannot write (its from_float writes
// nothing): a conversion into it would report success and leave stale data, so it is refused.
template <typename P>
void refuse_unwritable(int line, int dst_type) {
    if (unwritable<P>(dst_type)) fail_type<P>(line, "no conversion into the destination type", dst_type);
}

inline bool is_scalar(const view & v) { return v.ne[0] == 1 && v.ne[1] == 1 && v.ne[2] == 1 && v.ne[3] == 1; }

}  // namespace lectern::kernels
