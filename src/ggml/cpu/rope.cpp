// Rotary position embedding kernels, forward and backward, over the shared body
// (core/kernels/rope.h), which also reads the operation parameters.
#include <cstring>

#include "core/kernels/rope.h"
#include "ggml/cpu/kernel_common.h"
#include "ggml/cpu/ops.h"
#include "ggml/policy.h"

using namespace lectern::cpu;

namespace {

void rope(const ggml_compute_params * params, ggml_tensor * dst, bool forward) {
    lectern::kernels::rope<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst),
                                        lectern::kernels::rope_params_of(dst), forward);
}

}  // namespace

void ggml_cpu_rope(const struct ggml_compute_params * params, struct ggml_tensor * dst) { rope(params, dst, true); }

void ggml_cpu_rope_back(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    rope(params, dst, false);
}
