// What the v3 CPU kernels share: the policy they instantiate the shared bodies with, and the
// reading of a node's operation parameters.
#pragma once

#include <cstdint>
#include <cstring>

#include "otherarch/ggml_v3/policy.h"

namespace lectern::v3::cpu {

using P = lectern::v3::policy;

inline kernels::view view_of(const ggml_v3_tensor * t) { return P::view_of(t); }
inline kernels::task task_of(const ggml_v3_compute_params * p) { return P::task_of(p); }

inline int32_t param_i32(const ggml_v3_tensor * t, int i) { return t->op_params[i]; }

inline float param_f32(const ggml_v3_tensor * t, int i) {
    float v;
    std::memcpy(&v, &t->op_params[i], sizeof v);
    return v;
}

// A pointer stored over two slots from `slot` (the callbacks of the MAP_ operations).
template <typename Ptr>
inline Ptr param_ptr(const ggml_v3_tensor * t, int slot) {
    Ptr p;
    std::memcpy(&p, &t->op_params[slot], sizeof p);
    return p;
}

}  // namespace lectern::v3::cpu
