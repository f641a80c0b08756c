// The v3 cross-entropy loss and its gradient, over the bodies the current library instantiates
// too.
#include "core/kernels/loss.h"
#include "otherarch/ggml_v3/cpu/kernel.h"
#include "otherarch/ggml_v3/cpu/ops.h"

namespace lk = lectern::kernels;
using namespace lectern::v3::cpu;

void ggml_v3_compute_forward_cross_entropy_loss(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::cross_entropy_loss<P>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst));
}

void ggml_v3_compute_forward_cross_entropy_loss_back(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::cross_entropy_loss_back<P>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst->src[2]),
                                   view_of(dst));
}
