// The v3 row normalisations (layer norm, RMS norm and its gradient, group norm) and soft-max with
// its gradient, over the bodies the current library instantiates too; the RMS norm and soft-max
// sums in v3's order (see the policy).
#include "core/kernels/norm.h"
#include "core/kernels/softmax.h"
#include "otherarch/ggml_v3/cpu/kernel.h"
#include "otherarch/ggml_v3/cpu/ops.h"

namespace lk = lectern::kernels;
using namespace lectern::v3::cpu;

void ggml_v3_compute_forward_norm(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::norm<P>(task_of(params), view_of(dst->src[0]), view_of(dst), param_f32(dst, 0));
}

void ggml_v3_compute_forward_rms_norm(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::rms_norm<P>(task_of(params), view_of(dst->src[0]), view_of(dst), param_f32(dst, 0));
}

void ggml_v3_compute_forward_rms_norm_back(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::rms_norm_back<P>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst), param_f32(dst, 0));
}

void ggml_v3_compute_forward_group_norm(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::group_norm<P>(task_of(params), view_of(dst->src[0]), view_of(dst), param_i32(dst, 0));
}

void ggml_v3_compute_forward_soft_max(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    const ggml_v3_tensor * src0 = dst->src[0];
    const ggml_v3_tensor * mask = dst->src[1];
    // A mask row is read over the whole row of scores.
    if (mask != nullptr && mask->ne[0] < src0->ne[0]) P::fail(__LINE__, "mask->ne[0] >= src0->ne[0]");
    const lk::view mv = mask ? view_of(mask) : lk::view{};
    lk::soft_max<P>(task_of(params), view_of(src0), mask ? &mv : nullptr, view_of(dst), param_f32(dst, 0));
}

void ggml_v3_compute_forward_soft_max_back(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::soft_max_back<P>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst));
}
