// The CPU kernel of every operation: one entry per operation, reached through the forward
// dispatcher. Each kernel acts on the phase in params->type and its share params->ith of
// params->nth tasks.
#pragma once

#include "ggml/ggml-impl.h"

extern "C++" {

void ggml_cpu_dup(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_add(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_add1(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_acc(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_sub(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_mul(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_div(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_sqr(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_sqrt(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_log(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_sum(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_sum_rows(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_mean(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_argmax(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_repeat(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_repeat_back(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_concat(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_silu_back(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_norm(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_rms_norm(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_rms_norm_back(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_group_norm(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_mul_mat(const struct ggml_compute_params * params, struct ggml_tensor * dst);
// Products over the same input, one after another in a graph, that can run as one piece of work:
// the number of nodes from nodes[0] (at least 1, at most n) that read nodes[0]'s input, split
// along their weight rows, convert that input the same way and do not read one another.
int ggml_cpu_mul_mat_run_length(struct ggml_tensor * const * nodes, int n);
// The phase in params->type of such a run: one conversion of the shared input at INIT, and at
// COMPUTE the rows of all n products taken in chunks from the node counter, so the tasks do not
// stop between them. Every result is the one dot product of its row and column.
void ggml_cpu_mul_mat_run(const struct ggml_compute_params * params, struct ggml_tensor * const * nodes, int n);
// Memory a task will read: size bytes from data.
struct ggml_cpu_span {
    const char * data;
    size_t size;
};
// The weight rows task ith of nth starts on in the run of n products from nodes[0] (a run of one
// is a single product), at most budget bytes of them in at most max_spans spans; returns the
// number of spans (0 when the product does not start from rows known in advance).
int ggml_cpu_mul_mat_first_rows(struct ggml_tensor * const * nodes, int n, int ith, int nth, size_t budget,
                                struct ggml_cpu_span * spans, int max_spans);
// Whether the INIT phase of the product node (alone or first of a run) converts its input into a
// shared copy large enough to be shared out among nth tasks, as a round of its own before COMPUTE;
// then the executor runs ggml_cpu_mul_mat_init_part for each task in place of INIT.
bool ggml_cpu_mul_mat_init_splits(const struct ggml_tensor * node, int nth);
// Whether the INIT phase of the product node on nth tasks writes a converted copy of its input that
// every task reads (else each task converts its own copy of a single column as it starts, or the
// input needs no conversion, and INIT does nothing).
bool ggml_cpu_mul_mat_init_shared(const struct ggml_tensor * node, int nth);
// Task params->ith of params->nth of that conversion: a slice of the input's rows.
void ggml_cpu_mul_mat_init_part(const struct ggml_compute_params * params, const struct ggml_tensor * node);
void ggml_cpu_mul_mat_id(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_out_prod(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_scale(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_set(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_cpy(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_cont(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_get_rows(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_get_rows_back(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_diag(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_diag_mask_inf(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_diag_mask_zero(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_soft_max(const struct ggml_compute_params * params, struct ggml_tensor * dst);
// A table activation (GELU, GELU_QUICK, SILU) and the MUL by it right after, packed f32 of one
// shape, as one piece of work (a gated block's act(gate) * up): 2 when nodes[0] and nodes[1] are
// that, else 0.
int ggml_cpu_act_mul_run_length(struct ggml_tensor * const * nodes, int n);
// The COMPUTE phase of such a run: each task takes a slice of the elements and computes both
// results there, each element as the two nodes compute it apart.
void ggml_cpu_act_mul_run(const struct ggml_compute_params * params, struct ggml_tensor * const * nodes, int n);
void ggml_cpu_soft_max_back(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_rope(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_rope_back(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_alibi(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_clamp(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_conv_transpose_1d(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_im2col(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_conv_transpose_2d(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_pool_1d(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_pool_2d(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_upscale(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_pad(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_argsort(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_leaky_relu(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_flash_attn(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_flash_ff(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_flash_attn_back(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_win_part(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_win_unpart(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_get_rel_pos(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_add_rel_pos(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_unary(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_map_unary(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_map_binary(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_map_custom1_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_map_custom2_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_map_custom3_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_map_custom1(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_map_custom2(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_map_custom3(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_cross_entropy_loss(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_cpu_cross_entropy_loss_back(const struct ggml_compute_params * params, struct ggml_tensor * dst);

}
