// The v3 rotary position embedding, forward and backward, over the body the current library
// instantiates too (without its table of angles, see the policy), and the exported YaRN
// correction range.
#include "core/kernels/rope.h"
#include "core/rope.h"
#include "otherarch/ggml_v3/cpu/kernel.h"
#include "otherarch/ggml_v3/cpu/ops.h"

namespace lk = lectern::kernels;
using namespace lectern::v3::cpu;

namespace {

void rope(const ggml_v3_compute_params * params, ggml_v3_tensor * dst, bool forward) {
    lk::rope<P>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst), lk::rope_params_of(dst), forward);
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
