// The CPU kernels of the v2 library and the few tensor queries they share. Every kernel takes the
// task's compute parameters and the node, and computes the node's share for this task and phase.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/fp16.h"
#include "otherarch/ggml_v2/assert.h"
#include "otherarch/ggml_v2/ggml_v2-impl.h"
#include "otherarch/ggml_v2/policy.h"

// A kernel check reported in this generation's words for the condition (the names of its
// tensor fields: ne00, nb1, src0, ...), whatever the kernel's own variable names.
#define GGML_V2_CHECK(cond, text)                               \
    do {                                                        \
        if (!(cond)) ::lectern::v2::assert_fail(__LINE__, text); \
    } while (0)

namespace lectern::v2 {

using kparams = ggml_v2_compute_params;
using ktensor = ggml_v2_tensor;
using kernel_fn = void (*)(kparams *, ktensor *);

inline float h2f(ggml_v2_fp16_t h) { return table_f32_f16[h]; }
inline ggml_v2_fp16_t f2h(float f) { return core::fp32_to_fp16(f); }

inline size_t type_size(int type) { return policy::traits(type).type_size; }
inline int blck_size(int type) { return policy::traits(type).blck_size; }
inline bool is_quantized(int type) { return policy::traits(type).is_quantized; }

inline int64_t nelements(const ktensor * t) { return t->ne[0] * t->ne[1] * t->ne[2] * t->ne[3]; }
inline int64_t nrows(const ktensor * t) { return t->ne[1] * t->ne[2] * t->ne[3]; }
inline size_t nbytes(const ktensor * t) {
    return (size_t)(nelements(t) * (int64_t)type_size(t->type) / blck_size(t->type));
}
inline bool is_contiguous(const ktensor * t) {
    return t->nb[0] == type_size(t->type) && t->nb[1] == (t->nb[0] * t->ne[0]) / blck_size(t->type) &&
           t->nb[2] == t->nb[1] * t->ne[1] && t->nb[3] == t->nb[2] * t->ne[2];
}
inline bool are_same_shape(const ktensor * a, const ktensor * b) {
    return a->ne[0] == b->ne[0] && a->ne[1] == b->ne[1] && a->ne[2] == b->ne[2] && a->ne[3] == b->ne[3];
}
inline bool is_scalar(const ktensor * t) { return t->ne[0] == 1 && t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1; }
inline bool can_repeat(const ktensor * a, const ktensor * b) {
    return b->ne[0] % a->ne[0] == 0 && b->ne[1] % a->ne[1] == 0 && b->ne[2] % a->ne[2] == 0 &&
           b->ne[3] % a->ne[3] == 0;
}

// Byte address of (i0, i1, i2, i3) through a tensor's strides, in 64 bits.
inline char * at(const ktensor * t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    return static_cast<char *>(t->data) + i0 * (int64_t)t->nb[0] + i1 * (int64_t)t->nb[1] +
           i2 * (int64_t)t->nb[2] + i3 * (int64_t)t->nb[3];
}

// Rows [first, last) of a block split of nr rows among nth tasks.
struct row_range {
    int64_t first, last;
};
inline row_range block_split(int64_t nr, int ith, int nth) {
    const int64_t dr = (nr + nth - 1) / nth;
    const int64_t first = dr * ith;
    const int64_t last = first + dr < nr ? first + dr : nr;
    return {first < last ? first : last, last};
}

inline bool is_phase(const kparams * p, int phase) { return (int)p->type == phase; }
inline bool not_compute(const kparams * p) { return p->type != GGML_V2_TASK_COMPUTE; }

// The layout switch read now.
bool unshuffled_now();

// ---- the kernels, by family ----
// Dispatcher built-ins.
void k_sub(kparams *, ktensor *);
void k_mul(kparams *, ktensor *);
void k_div(kparams *, ktensor *);
void k_sqr(kparams *, ktensor *);
void k_sqrt(kparams *, ktensor *);
void k_log(kparams *, ktensor *);
void k_abs(kparams *, ktensor *);
void k_sgn(kparams *, ktensor *);
void k_neg(kparams *, ktensor *);
void k_step(kparams *, ktensor *);
void k_relu(kparams *, ktensor *);
void k_sum(kparams *, ktensor *);
void k_sum_rows(kparams *, ktensor *);
void k_mean(kparams *, ktensor *);
void k_repeat(kparams *, ktensor *);
void k_gelu(kparams *, ktensor *);
void k_silu(kparams *, ktensor *);
void k_norm(kparams *, ktensor *);
void k_rms_norm(kparams *, ktensor *);
void k_scale(kparams *, ktensor *);
void k_get_rows(kparams *, ktensor *);
void k_soft_max(kparams *, ktensor *);
void k_map_unary(kparams *, ktensor *);
void k_map_binary(kparams *, ktensor *);
// Copies.
void k_dup(kparams *, ktensor *);
void copy_same_contiguous(const kparams *, const ktensor * src0, ktensor * dst);
// Element-wise and accumulate.
void k_add(kparams *, ktensor *);
void k_add1(kparams *, ktensor *);
void k_acc(kparams *, ktensor *);
void k_set(kparams *, ktensor *);
void k_diag(kparams *, ktensor *);
void k_get_rows_back(kparams *, ktensor *);
void k_silu_back(kparams *, ktensor *);
void k_rms_norm_back(kparams *, ktensor *);
// Position.
void k_rope(kparams *, ktensor *);
void k_rope_back(kparams *, ktensor *);
void k_alibi(kparams *, ktensor *);
void k_diag_mask_inf(kparams *, ktensor *);
void k_diag_mask_zero(kparams *, ktensor *);
// Products, convolutions, attention.
void k_mul_mat(kparams *, ktensor *);
void k_conv_1d_1s(kparams *, ktensor *);
void k_conv_1d_2s(kparams *, ktensor *);
void k_flash_attn(kparams *, ktensor *);
void k_flash_ff(kparams *, ktensor *);

// The matrix-product offload: whether the variant the switch selects takes this product (never
// before it has started), the bytes of work buffer it asks for, and the product itself.
bool offload_can_mul_mat(const ktensor * src0, const ktensor * src1, const ktensor * dst);
size_t offload_mul_mat_wsize(const ktensor * src0, const ktensor * src1, const ktensor * dst);
void offload_mul_mat(const ktensor * src0, const ktensor * src1, ktensor * dst, void * wdata, size_t wsize);

// The device side of the offload products, installed by a variant's device code once it exists
// (null: no device products, so no product is offloaded).
struct offload_products {
    bool (*can_mul_mat)(const ktensor * src0, const ktensor * src1, const ktensor * dst);
    size_t (*wsize)(const ktensor * src0, const ktensor * src1, const ktensor * dst);
    void (*mul_mat)(const ktensor * src0, const ktensor * src1, ktensor * dst, void * wdata, size_t wsize);
    void (*mul_mat_legacy)(const ktensor * src0, const ktensor * src1, ktensor * dst, void * wdata, size_t wsize);
};
void set_offload_products(const offload_products * products);

}  // namespace lectern::v2
