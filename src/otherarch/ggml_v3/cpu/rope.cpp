// The v3 rotary position embedding, forward and backward, over the body the current library
// instantiates too (without its table of angles, see the policy), and the exported YaRN
// correction range.
#include <cstring>

#include "core/kernels/rope.h"
#include "core/rope.h"
#include "otherarch/ggml_v3/cpu/kernel.h"
#include "otherarch/ggml_v3/cpu/ops.h"

namespace lk = lectern::kernels;
using namespace lectern::v3::cpu;

namespace {

lk::rope_params read_params(const ggml_v3_tensor * dst) {
    lk::rope_params p;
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

void rope(const ggml_v3_compute_params * params, ggml_v3_tensor * dst, bool forward) {
    lk::rope<P>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst), read_params(dst), forward);
}

}  // namespace

void ggml_v3_compute_forward_rope(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    rope(params, dst, true);
}

void ggml_v3_compute_forward_rope_back(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    rope(params, dst, false);
}

void ggml_v3_rope_yarn_corr_dims(int n_dims, int n_orig_ctx, float freq_base, float beta_fast, float beta_slow,
                                 float dims[2]) {
    lectern::core::rope_yarn_corr_dims(n_dims, n_orig_ctx, freq_base, beta_fast, beta_slow, dims);
}
