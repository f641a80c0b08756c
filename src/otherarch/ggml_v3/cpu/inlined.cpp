// The v3 kernels of the forward dispatcher's own body: sums, means and arg-max, concatenation,
// pooling, enlargement and padding, sorting, windows and relative positions, over the bodies the
// current library instantiates too.
#include "core/kernels/conv.h"
#include "core/kernels/reduce.h"
#include "core/kernels/repeat.h"
#include "otherarch/ggml_v3/cpu/kernel.h"
#include "otherarch/ggml_v3/cpu/ops.h"

namespace lk = lectern::kernels;
using namespace lectern::v3::cpu;

// Adapts v3 graph nodes to the shared kernel bodies: each entry turns the task record and the
// node's tensors into the policy's task and views, then makes one call into a body instantiated
// with P. Operands come from dst->src and scalar settings from dst->op_params by slot number, so
// the slots read here must agree with those filled when the node was built. Nothing is kept
// between calls; the phase and the task's share travel in params.
void ggml_v3_compute_forward_sum(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::sum<P>(task_of(params), view_of(dst->src[0]), view_of(dst));
}

void ggml_v3_compute_forward_mean(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::mean<P>(task_of(params), view_of(dst->src[0]), view_of(dst));
}

// A NaN never becomes or resets the running maximum.
void ggml_v3_compute_forward_argmax(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::argmax<P>(task_of(params), view_of(dst->src[0]), view_of(dst));
}

// No axis is passed, so the body has only the three views to tell it where the inputs join.
void ggml_v3_compute_forward_concat(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::concat<P>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst));
}

namespace {

// Translates the stored integer into the shared enum. A value that is neither MAX nor AVG becomes
// unknown instead of failing here, which leaves its handling to the body.
lk::pool_op pool_op_of(int32_t kind) {
    switch (kind) {
        case GGML_V3_OP_POOL_MAX: return lk::pool_op::max;
        case GGML_V3_OP_POOL_AVG: return lk::pool_op::avg;
        default: return lk::pool_op::unknown;
    }
}

}  // namespace

void ggml_v3_compute_forward_pool_1d(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::pool_1d<P>(task_of(params), view_of(dst->src[0]), view_of(dst), pool_op_of(param_i32(dst, 0)),
                   param_i32(dst, 1), param_i32(dst, 2), param_i32(dst, 3));
}

// Slot 0 selects the pooling kind and slots 1 to 6 follow in stored order. All six are plain
// int32_t, so swapping two of them would still compile and silently change the result.
void ggml_v3_compute_forward_pool_2d(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::pool_2d<P>(task_of(params), view_of(dst->src[0]), view_of(dst), pool_op_of(param_i32(dst, 0)),
                   param_i32(dst, 1), param_i32(dst, 2), param_i32(dst, 3), param_i32(dst, 4), param_i32(dst, 5),
                   param_i32(dst, 6));
}

void ggml_v3_compute_forward_upscale(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::upscale<P>(task_of(params), view_of(dst->src[0]), view_of(dst), param_i32(dst, 0));
}

// The amount of padding is not a parameter: the body can only derive it from how the shapes of
// source and destination differ.
void ggml_v3_compute_forward_pad(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::pad<P>(task_of(params), view_of(dst->src[0]), view_of(dst));
}

void ggml_v3_compute_forward_argsort(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    const int order = param_i32(dst, 0);
    // The order is matched by name, not cast, so the two enums need not share numeric values; a
    // stored value that is neither ASC nor DESC yields none.
    const lk::sort_order o = order == GGML_V3_SORT_ASC    ? lk::sort_order::ascending
                             : order == GGML_V3_SORT_DESC ? lk::sort_order::descending
                                                          : lk::sort_order::none;
    lk::argsort<P>(task_of(params), view_of(dst->src[0]), view_of(dst), o);
}

void ggml_v3_compute_forward_win_part(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::win_part<P>(task_of(params), view_of(dst->src[0]), view_of(dst), param_i32(dst, 0), param_i32(dst, 1),
                    param_i32(dst, 2));
}

void ggml_v3_compute_forward_win_unpart(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::win_unpart<P>(task_of(params), view_of(dst->src[0]), view_of(dst), param_i32(dst, 0));
}

void ggml_v3_compute_forward_get_rel_pos(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::get_rel_pos<P>(task_of(params), view_of(dst->src[0]), view_of(dst));
}

void ggml_v3_compute_forward_add_rel_pos(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    // All three sources are viewed without a null test, unlike the optional soft-max mask, so the
    // node must carry each of them. Slot 0 is read as a flag: 0 gives false, 1 or another nonzero
    // value gives true.
    lk::add_rel_pos<P>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst->src[2]),
                       view_of(dst), param_i32(dst, 0) != 0);
}
