// Helpers the bodies of several kernel families share (the layout queries that need the element
// type are in view.h).
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/kernels/view.h"

namespace lectern::kernels {

// Refusal of a type that lacks something the kernel needs, naming the type.
template <typename P>
[[noreturn]] void fail_type(int line, const char * what, int type) {
    char msg[160];
    std::snprintf(msg, sizeof msg, "%s (type %s)", what, P::traits(type).type_name);
    P::fail(line, msg);
}

// Rules in which generations differ, stated by every kernel policy (core/kernels/policy_check.h):
//   P::unwritable(type)   the type's from_float writes nothing
//   P::dup_dequantizes    a copy out of a block-quantized type into f32 dequantizes
//   P::add1_takes_q8_1    ADD1 on q8_1 reaches the refusal that names its missing dequantizer;
//                         otherwise it is refused with "false"
template <typename P>
constexpr bool unwritable(int type) { return P::unwritable(type); }
template <typename P>
constexpr bool dup_dequantizes() { return P::dup_dequantizes; }
template <typename P>
constexpr bool add1_takes_q8_1() { return P::add1_takes_q8_1; }

// A destination whose rows the generation's quantizer cannot write (its from_float writes
// nothing): a conversion into it would report success and leave stale data, so it is refused.
template <typename P>
void refuse_unwritable(int line, int dst_type) {
    if (unwritable<P>(dst_type)) fail_type<P>(line, "no conversion into the destination type", dst_type);
}

inline bool is_scalar(const view & v) { return v.ne[0] == 1 && v.ne[1] == 1 && v.ne[2] == 1 && v.ne[3] == 1; }

}  // namespace lectern::kernels
