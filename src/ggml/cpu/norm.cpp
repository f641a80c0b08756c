// Row normalisations (layer norm, RMS norm and its gradient, group norm) and soft-max with its
// gradient (the bodies are in core/kernels/norm.h and core/kernels/softmax.h).
#include "core/kernels/norm.h"
#include "core/kernels/softmax.h"
#include "ggml/cpu/kernel_common.h"
#include "ggml/cpu/ops.h"
#include "ggml/policy.h"

using lectern::cpu::ggml_policy;
using lectern::cpu::param_f32;
using lectern::cpu::param_i32;
using lectern::cpu::task_of;
using lectern::cpu::view_of;

// The body cannot reach op_params through a view, so the float in slot 0 is read here and passed
// by value.
void ggml_cpu_norm(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lectern::kernels::norm<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst), param_f32(dst, 0));
}

void ggml_cpu_rms_norm(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lectern::kernels::rms_norm<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst), param_f32(dst, 0));
}

// Needs two sources where the forward pass needs one, and takes its float from the same slot 0.
void ggml_cpu_rms_norm_back(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lectern::kernels::rms_norm_back<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]),
                                                 view_of(dst), param_f32(dst, 0));
}

// Slot 0 holds an integer here, not a float as in the norms above. The reader must match: the
// integer 32 read as a float would be about 4.5e-44.
void ggml_cpu_group_norm(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lectern::kernels::group_norm<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst), param_i32(dst, 0));
}

// The mask in src[1] is optional, and the body is told of its absence by a null pointer.
void ggml_cpu_soft_max(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * mask = dst->src[1];
    // Tested first because view_of dereferences its argument. The view is a named local since the
    // body receives its address; without a mask the empty view is never passed.
    const lectern::kernels::view mv = mask ? view_of(mask) : lectern::kernels::view{};
    lectern::kernels::soft_max<ggml_policy>(task_of(params), view_of(dst->src[0]), mask ? &mv : nullptr, view_of(dst),
                                            param_f32(dst, 0));
}

void ggml_cpu_soft_max_back(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lectern::kernels::soft_max_back<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]),
                                                 view_of(dst));
}
