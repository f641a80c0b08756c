// Window accumulate/assign, row gather and scatter, diagonal, causal masks and linear attention
// biases, over the shared bodies: the operation parameters are read here.
#include <cmath>

#include "core/kernels/rows.h"
#include "ggml/cpu/kernel_common.h"
#include "ggml/cpu/ops.h"
#include "ggml/policy.h"

using namespace lectern::cpu;
namespace lk = lectern::kernels;

// Adds src[1] into a window of the result. The window is decoded from dst's parameters by the same
// helper that ggml_cpu_set uses, so both operations must store them in one layout.
void ggml_cpu_acc(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lk::acc<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst), lk::window_of(dst));
}

void ggml_cpu_set(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lk::set<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst), lk::window_of(dst));
}

// src[0] holds the rows and src[1] the indices that choose them.
void ggml_cpu_get_rows(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lk::get_rows<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst));
}

// Scatters back what the gather read; the row indices are again in src[1].
void ggml_cpu_get_rows_back(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lk::get_rows_back<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst));
}

void ggml_cpu_diag(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lk::diag<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst));
}

// Shares its body with the zero variant below and differs only in the fill value. Minus infinity
// makes a following soft-max give the masked entries weight 0, since e^-inf is 0.
void ggml_cpu_diag_mask_inf(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lk::diag_mask<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst), param_i32(dst, 0), -INFINITY);
}

void ggml_cpu_diag_mask_zero(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lk::diag_mask<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst), param_i32(dst, 0), 0.0f);
}

// The parameters passed on start at slot 1: an integer there, then a float in slot 2.
void ggml_cpu_alibi(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lk::alibi<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst), param_i32(dst, 1),
                           param_f32(dst, 2));
}
