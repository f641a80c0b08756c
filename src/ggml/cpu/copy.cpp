// The copy and type-conversion kernel of DUP, CPY and CONT over the shared body: element k of
// src0 in row-major order becomes element k of dst in row-major order, converted where the
// types differ.
#include "core/kernels/copy.h"
#include "ggml/cpu/ops.h"
#include "ggml/policy.h"

using lectern::cpu::ggml_policy;
using lectern::cpu::task_of;
using lectern::cpu::view_of;

void ggml_cpu_dup(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lectern::kernels::dup<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst));
}

void ggml_cpu_cpy(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    ggml_cpu_dup(params, dst);
}

void ggml_cpu_cont(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    ggml_cpu_dup(params, dst);
}
