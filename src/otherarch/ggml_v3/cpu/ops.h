// The v3 CPU kernels the forward dispatcher reaches: one entry per operation, each acting on the
// phase in params->type and its share params->ith of params->nth tasks, reading its sources from
// the node. They are thin adapters over the record-free bodies of core/kernels, which the current
// library's kernels instantiate too.
#pragma once

#include "otherarch/ggml_v3/ggml_v3-impl.h"

using ggml_v3_kernel_fn = void (*)(const struct ggml_v3_compute_params * params, struct ggml_v3_tensor * dst);

// The copies, gathers, element-wise and activation kernels, the caller's functions and the
// kernels inlined in the dispatcher.
#define GGML_V3_KERNELS(X)                                                                             \
    X(dup) X(add) X(add1) X(acc) X(sub) X(mul) X(div) X(sqr) X(sqrt) X(log) X(sum) X(sum_rows) X(mean)  \
    X(argmax) X(repeat) X(repeat_back) X(concat) X(silu_back) X(scale) X(set) X(get_rows) X(get_rows_back) \
    X(diag) X(diag_mask_inf) X(diag_mask_zero) X(clamp) X(pool_1d) X(pool_2d) X(upscale) X(pad) X(argsort) \
    X(leaky_relu) X(win_part) X(win_unpart) X(get_rel_pos) X(add_rel_pos) X(unary) X(map_unary)           \
    X(map_binary) X(map_custom1_f32) X(map_custom2_f32) X(map_custom3_f32) X(map_custom1) X(map_custom2)  \
    X(map_custom3)

// The matrix products, normalisations, soft-max, rotary embedding, losses, convolutions and
// attention.
#define GGML_V3_NN_KERNELS(X)                                                                          \
    X(mul_mat) X(mul_mat_id) X(out_prod) X(norm) X(rms_norm) X(rms_norm_back) X(group_norm) X(soft_max) \
    X(soft_max_back) X(rope) X(rope_back) X(alibi) X(im2col) X(conv_transpose_1d) X(conv_transpose_2d)  \
    X(flash_attn) X(flash_ff) X(flash_attn_back) X(cross_entropy_loss) X(cross_entropy_loss_back)

#define GGML_V3_DECLARE_KERNEL(name) \
    void ggml_v3_compute_forward_##name(const struct ggml_v3_compute_params * params, struct ggml_v3_tensor * dst);
GGML_V3_KERNELS(GGML_V3_DECLARE_KERNEL)
GGML_V3_NN_KERNELS(GGML_V3_DECLARE_KERNEL)
#undef GGML_V3_DECLARE_KERNEL

// Products over one input that follow one another in a graph and can run as one round (see
// core/kernels/mul_mat_run.h): how many nodes from nodes[0] (at least 1, at most n) make one, the
// phase of such a run, and the weight rows task ith starts on.
int ggml_v3_mul_mat_run_length(struct ggml_v3_tensor * const * nodes, int n);
void ggml_v3_mul_mat_run(const struct ggml_v3_compute_params * params, struct ggml_v3_tensor * const * nodes, int n);
struct ggml_v3_span {
    const char * data;
    size_t size;
};
int ggml_v3_mul_mat_first_rows(struct ggml_v3_tensor * const * nodes, int n, int ith, int nth, size_t budget,
                               struct ggml_v3_span * spans, int max_spans);

// Whether the INIT of a product node converts an input large enough to be shared out among nth
// tasks, as a round of its own before COMPUTE (each row converted as INIT alone converts it); and
// task params->ith of params->nth of that conversion, a slice of the input's rows.
bool ggml_v3_mul_mat_init_splits(const struct ggml_v3_tensor * node, int nth);
void ggml_v3_mul_mat_init_part(const struct ggml_v3_compute_params * params, const struct ggml_v3_tensor * node);

// A table activation and the MUL by it right after, as one round: 2 when nodes[0] and nodes[1]
// are that, else 0; and the COMPUTE phase of such a run.
int ggml_v3_act_mul_run_length(struct ggml_v3_tensor * const * nodes, int n);
void ggml_v3_act_mul_run(const struct ggml_v3_compute_params * params, struct ggml_v3_tensor * const * nodes, int n);

#include <atomic>
// While a graph runs, in every worker: the work counter the tasks of the node being run share
// (null outside a run).
std::atomic<int64_t> * ggml_v3_compute_node_counter(void);
// The owned row ranges of the round being run, reset with the counter, through which the matrix
// products share out their weight rows (null outside a run).
namespace lectern::kernels {
struct row_ranges;
}
lectern::kernels::row_ranges * ggml_v3_compute_node_ranges(void);
