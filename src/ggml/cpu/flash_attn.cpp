// Fused attention (softmax(Q K^T / sqrt(D), optionally causal) V), its gradient, and the fused
// GELU feed-forward block, over the shared bodies: the mode and the gradient layout are read here.
#include "core/kernels/flash_attn.h"
#include "core/tensor/ops_attention.h"
#include "ggml/cpu/ops.h"
#include "ggml/policy.h"

using lectern::cpu::ggml_policy;
using lectern::cpu::task_of;
using lectern::cpu::view_of;

void ggml_cpu_flash_attn(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lectern::kernels::flash_attn<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]),
                                              view_of(dst->src[2]), view_of(dst), dst->op_params[0]);
}

void ggml_cpu_flash_ff(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lectern::kernels::flash_ff<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]),
                                            view_of(dst->src[2]), view_of(dst->src[3]), view_of(dst->src[4]),
                                            view_of(dst));
}

void ggml_cpu_flash_attn_back(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * q = dst->src[0];
    const ggml_tensor * k = dst->src[1];
    const ggml_tensor * v = dst->src[2];
    // The gradients of q, k and v lie one after the other, each padded to the memory alignment.
    const auto layout = lectern::core::tensor::ops::flash_attn_back_layout_of<lectern::ggml::policy>(q, k, v, sizeof(float));
    lectern::kernels::flash_attn_back<ggml_policy>(task_of(params), view_of(q), view_of(k), view_of(v),
                                                   view_of(dst->src[3]), view_of(dst), dst->op_params[0],
                                                   layout.off_k, layout.off_v);
}
