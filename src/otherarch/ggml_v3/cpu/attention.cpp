// The v3 fused attention, its gradient, the fused feed-forward block and the linear attention
// biases, over the bodies the current library instantiates too.
#include "core/kernels/flash_attn.h"
#include "core/kernels/rows.h"
#include "core/tensor/ops_attention.h"
#include "otherarch/ggml_v3/cpu/kernel.h"
#include "otherarch/ggml_v3/cpu/ops.h"

namespace lk = lectern::kernels;
using namespace lectern::v3::cpu;

void ggml_v3_compute_forward_flash_attn(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::flash_attn<P>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst->src[2]), view_of(dst),
                      param_i32(dst, 0));
}

void ggml_v3_compute_forward_flash_ff(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::flash_ff<P>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst->src[2]),
                    view_of(dst->src[3]), view_of(dst->src[4]), view_of(dst));
}

void ggml_v3_compute_forward_flash_attn_back(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    const ggml_v3_tensor * q = dst->src[0];
    const ggml_v3_tensor * k = dst->src[1];
    const ggml_v3_tensor * v = dst->src[2];
    // The gradients of q, k and v lie one after the other, each padded to the memory alignment.
    const auto layout = lectern::core::tensor::ops::flash_attn_back_layout_of<P>(q, k, v, sizeof(float));
    lk::flash_attn_back<P>(task_of(params), view_of(q), view_of(k), view_of(v), view_of(dst->src[3]), view_of(dst),
                           param_i32(dst, 0), layout.off_k, layout.off_v);
}

// f16 scores keep their type: each result is rounded to half and stored at its own element.
void ggml_v3_compute_forward_alibi(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::alibi<P>(task_of(params), view_of(dst->src[0]), view_of(dst), param_i32(dst, 1), param_f32(dst, 2));
}
