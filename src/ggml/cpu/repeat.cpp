// Rearrangement kernels: tiling and its gradient, concatenation along dimension 2, square windows
// of image-like tensors, and the decomposed relative-position terms of vision attention (the
// bodies are in core/kernels/repeat.h).
#include "core/kernels/repeat.h"
#include "ggml/cpu/kernel_common.h"
#include "ggml/cpu/ops.h"
#include "ggml/policy.h"

using lectern::cpu::ggml_policy;
using lectern::cpu::param_i32;
using lectern::cpu::task_of;
using lectern::cpu::view_of;

// No repeat count is passed, so the tiling has to follow from the shapes in the two views: a
// source of 3 elements along a dimension where dst has 12 is laid down four times.
void ggml_cpu_repeat(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lectern::kernels::repeat<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst));
}

// The shapes swap roles against the forward pass: src[0] has the tiled shape and dst the small
// one, so several source elements add up into each element of dst.
void ggml_cpu_repeat_back(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lectern::kernels::repeat_back<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst));
}

void ggml_cpu_concat(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lectern::kernels::concat<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst));
}

// Slots 0, 1 and 2 are handed on in that order. All are integers, so the compiler would not notice
// two of them swapped.
void ggml_cpu_win_part(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lectern::kernels::win_part<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst), param_i32(dst, 0),
                                            param_i32(dst, 1), param_i32(dst, 2));
}

// Reads slot 0 alone, unlike the partition above with its three parameters.
void ggml_cpu_win_unpart(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lectern::kernels::win_unpart<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst), param_i32(dst, 0));
}

void ggml_cpu_get_rel_pos(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lectern::kernels::get_rel_pos<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst));
}

// Takes three sources, and slot 0 as a flag: a nonzero value counts as true.
void ggml_cpu_add_rel_pos(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lectern::kernels::add_rel_pos<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]),
                                               view_of(dst->src[2]), view_of(dst), param_i32(dst, 0) != 0);
}
