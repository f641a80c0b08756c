// Two-operand arithmetic kernels: ADD, ADD1, SUB, MUL and DIV (the bodies are in
// core/kernels/binary.h).
#include "core/kernels/binary.h"
#include "ggml/cpu/ops.h"
#include "ggml/policy.h"

using lectern::cpu::ggml_policy;
using lectern::cpu::task_of;
using lectern::cpu::view_of;

// The operands and the result go to the shared body as views of their tensor records, so the body
// needs no knowledge of ggml_tensor.
void ggml_cpu_add(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lectern::kernels::add<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst));
}

// Here src[1] is a single value added to each element of src[0], not a tensor matched to it by
// shape.
void ggml_cpu_add1(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lectern::kernels::add1<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst));
}

// Operand order matters: src[0] minus src[1].
void ggml_cpu_sub(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lectern::kernels::sub<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst));
}

// The elementwise product; matrix products are a separate operation.
void ggml_cpu_mul(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lectern::kernels::mul<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst));
}

// src[0] is the dividend and src[1] the divisor.
void ggml_cpu_div(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lectern::kernels::div<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst));
}
