// Cross-entropy loss between softmax(logits) and target probabilities, and its gradient (the
// bodies are in core/kernels/loss.h).
#include "core/kernels/loss.h"
#include "ggml/cpu/ops.h"
#include "ggml/policy.h"

using lectern::cpu::ggml_policy;
using lectern::cpu::task_of;
using lectern::cpu::view_of;

// Takes its operands as arguments instead of reading them from dst->src, so a caller can name the
// two tensors itself. It calls the f32 body directly, without passing through the graph entry
// below.
void ggml_cpu_cross_entropy_loss_f32(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                     const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    lectern::kernels::cross_entropy_loss_f32<ggml_policy>(task_of(params), view_of(src0), view_of(src1), view_of(dst));
}

// opt0 is the operand that the graph entry of the gradient reads from dst->src[2].
void ggml_cpu_cross_entropy_loss_back_f32(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                          const struct ggml_tensor * src1, const struct ggml_tensor * opt0,
                                          struct ggml_tensor * dst) {
    lectern::kernels::cross_entropy_loss_back_f32<ggml_policy>(task_of(params), view_of(src0), view_of(src1),
                                                               view_of(opt0), view_of(dst));
}

// The views copy only the data pointer, type, counts and strides, so the body never sees the
// tensor records, yet what it writes through the last view lands in dst's own data.
void ggml_cpu_cross_entropy_loss(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lectern::kernels::cross_entropy_loss<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]),
                                                      view_of(dst));
}

// All three sources must be set, because view_of reads through its pointer without a null check.
void ggml_cpu_cross_entropy_loss_back(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lectern::kernels::cross_entropy_loss_back<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]),
                                                           view_of(dst->src[2]), view_of(dst));
}
