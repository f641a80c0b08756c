// The v3 kernels that move and reshape data: copies with conversion (DUP, CPY, CONT), row gather
// and its gradient, tiling and its gradient, the diagonal, the causal masks, row sums and the
// plain difference, over the bodies the current library instantiates too.
#include <cmath>

#include "core/kernels/binary.h"
#include "core/kernels/copy.h"
#include "core/kernels/reduce.h"
#include "core/kernels/repeat.h"
#include "core/kernels/rows.h"
#include "otherarch/ggml_v3/cpu/kernel.h"
#include "otherarch/ggml_v3/cpu/ops.h"

namespace lk = lectern::kernels;
using namespace lectern::v3::cpu;

// For CPY the node is the view of the destination the copy lands in.
void ggml_v3_compute_forward_dup(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::dup<P>(task_of(params), view_of(dst->src[0]), view_of(dst));
}

void ggml_v3_compute_forward_get_rows(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::get_rows<P>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst));
}

void ggml_v3_compute_forward_get_rows_back(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::get_rows_back<P>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst));
}

void ggml_v3_compute_forward_repeat(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::repeat<P>(task_of(params), view_of(dst->src[0]), view_of(dst));
}

void ggml_v3_compute_forward_repeat_back(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::repeat_back<P>(task_of(params), view_of(dst->src[0]), view_of(dst));
}

void ggml_v3_compute_forward_diag(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::diag<P>(task_of(params), view_of(dst->src[0]), view_of(dst));
}

void ggml_v3_compute_forward_diag_mask_inf(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::diag_mask<P>(task_of(params), view_of(dst->src[0]), view_of(dst), param_i32(dst, 0), -INFINITY);
}

void ggml_v3_compute_forward_diag_mask_zero(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::diag_mask<P>(task_of(params), view_of(dst->src[0]), view_of(dst), param_i32(dst, 0), 0.0f);
}

void ggml_v3_compute_forward_sum_rows(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::sum_rows<P>(task_of(params), view_of(dst->src[0]), view_of(dst));
}

void ggml_v3_compute_forward_sub(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::sub<P>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst));
}
