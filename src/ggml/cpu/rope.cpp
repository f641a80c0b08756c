// Rotary position embedding kernels, forward and backward, over the shared body
// (core/kernels/rope.h): the operation parameters are read here.
#include <cstring>

#include "core/kernels/rope.h"
#include "ggml/cpu/kernel_common.h"
#include "ggml/cpu/ops.h"
#include "ggml/cpu/policy.h"

using namespace lectern::cpu;

namespace {

lectern::kernels::rope_params read_params(const ggml_tensor * dst) {
    lectern::kernels::rope_params p;
    p.n_dims = param_i32(dst, 1);
    p.mode = param_i32(dst, 2);
    p.n_ctx = param_i32(dst, 3);
    p.n_orig_ctx = param_i32(dst, 4);
    p.freq_base = param_f32(dst, 5);
    p.freq_scale = param_f32(dst, 6);
    p.ext_factor = param_f32(dst, 7);
    p.attn_factor = param_f32(dst, 8);
    p.beta_fast = param_f32(dst, 9);
    p.beta_slow = param_f32(dst, 10);
    p.xpos_base = param_f32(dst, 11);
    uint8_t b;
    std::memcpy(&b, &dst->op_params[12], 1);
    p.xpos_down = b != 0;
    return p;
}

void rope(const ggml_compute_params * params, ggml_tensor * dst, bool forward) {
    lectern::kernels::rope<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst),
                                        read_params(dst), forward);
}

}  // namespace

void ggml_cpu_rope(const struct ggml_compute_params * params, struct ggml_tensor * dst) { rope(params, dst, true); }

void ggml_cpu_rope_back(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    rope(params, dst, false);
}
