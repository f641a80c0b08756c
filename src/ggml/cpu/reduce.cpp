// Reductions: total sum, row sums, row means, row arg-max and the per-row sorting permutation
// (the bodies are in core/kernels/reduce.h).
#include "core/kernels/reduce.h"
#include "ggml/cpu/kernel_common.h"
#include "ggml/cpu/ops.h"
#include "ggml/policy.h"

using lectern::cpu::ggml_policy;
using lectern::cpu::param_i32;
using lectern::cpu::task_of;
using lectern::cpu::view_of;

// The destination's shape and type reach the body only through its view, as in the three row
// reductions below, which take the same arguments.
void ggml_cpu_sum(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lectern::kernels::sum<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst));
}

void ggml_cpu_sum_rows(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lectern::kernels::sum_rows<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst));
}

void ggml_cpu_mean(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lectern::kernels::mean<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst));
}

void ggml_cpu_argmax(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lectern::kernels::argmax<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst));
}

// Slot 0 carries the requested order, which is translated before the call so that the body needs
// no ggml enum.
void ggml_cpu_argsort(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    using lectern::kernels::sort_order;
    const int order = param_i32(dst, 0);
    // Matched by name, not cast, so the two enumerations need not share their numbering. A value
    // that is neither ASC nor DESC becomes none instead of failing here.
    const sort_order o = order == GGML_SORT_ASC    ? sort_order::ascending
                         : order == GGML_SORT_DESC ? sort_order::descending
                                                   : sort_order::none;
    lectern::kernels::argsort<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst), o);
}
