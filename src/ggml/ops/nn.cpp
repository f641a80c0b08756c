// Normalisation, matrix products, softmax, rotary position embedding, ALiBi, clamp and loss of the
// current library (bodies in core/tensor/ops_nn.h).
#include <cmath>
#include <cstring>

#include "core/rope.h"
#include "core/tensor/ops_nn.h"
#include "ggml/masked_scores.h"
#include "ggml/policy.h"

namespace ops = lectern::core::tensor::ops;
using P = lectern::ggml::policy;

ggml_tensor * ggml_norm(ggml_context * ctx, ggml_tensor * a, float eps) { return ops::norm<P>(ctx, a, eps, false); }
ggml_tensor * ggml_norm_inplace(ggml_context * ctx, ggml_tensor * a, float eps) { return ops::norm<P>(ctx, a, eps, true); }
ggml_tensor * ggml_rms_norm(ggml_context * ctx, ggml_tensor * a, float eps) { return ops::rms_norm<P>(ctx, a, eps, false); }
ggml_tensor * ggml_rms_norm_inplace(ggml_context * ctx, ggml_tensor * a, float eps) {
    return ops::rms_norm<P>(ctx, a, eps, true);
}
ggml_tensor * ggml_rms_norm_back(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, float eps) {
    return ops::rms_norm_back<P>(ctx, a, b, eps);
}
ggml_tensor * ggml_group_norm(ggml_context * ctx, ggml_tensor * a, int n_groups) {
    return ops::group_norm<P>(ctx, a, n_groups, false);
}
ggml_tensor * ggml_group_norm_inplace(ggml_context * ctx, ggml_tensor * a, int n_groups) {
    return ops::group_norm<P>(ctx, a, n_groups, true);
}

ggml_tensor * ggml_mul_mat(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) { return ops::mul_mat<P>(ctx, a, b); }
// Changes a node that already exists, and does not check that it is a matrix product. Slot 0 is
// the precision only for such nodes; for another op the call would overwrite an unrelated
// parameter.
void ggml_mul_mat_set_prec(ggml_tensor * a, ggml_prec prec) { ops::set_i32<0>(a, (int32_t) prec); }
// Adds a mask and a scale to a finished product node, so the kernel can leave out scores the mask
// would remove anyway. The mask and scale should be the ones the following softmax applies.
void ggml_mul_mat_skip_masked(ggml_tensor * kq, ggml_tensor * mask, float scale) {
    GGML_ASSERT(kq->op == GGML_OP_MUL_MAT && mask != nullptr && mask->type == GGML_TYPE_F32);
    // As a source the mask becomes a dependency of the node, so it is computed first. This must
    // happen before the graph is expanded, or the traversal misses it.
    kq->src[2] = mask;
    // Slot 1 switches the skipping on; slot 0 stays with the precision, so this and
    // ggml_mul_mat_set_prec can be called in either order.
    ops::set_i32<1>(kq, 1);
    int32_t bits;
    // Keeps the exact bit pattern of the float in an integer slot. A numeric conversion would turn
    // a scale such as 0.125 into 0; the reader has to copy the bits back the same way.
    std::memcpy(&bits, &scale, sizeof bits);
    ops::set_i32<2>(kq, bits);
}
// Which of the n_as matrices is used depends on the contents of ids, known only when the graph
// runs, so all of them have to be passed here.
ggml_tensor * ggml_mul_mat_id(ggml_context * ctx, ggml_tensor * const as[], int n_as, ggml_tensor * ids, int id,
                              ggml_tensor * b) {
    return ops::mul_mat_id<P>(ctx, as, n_as, ids, id, b);
}
ggml_tensor * ggml_out_prod(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) { return ops::out_prod<P>(ctx, a, b); }

// The plain softmax is the extended one with no mask and a scale of 1.
ggml_tensor * ggml_soft_max(ggml_context * ctx, ggml_tensor * a) { return ops::soft_max<P>(ctx, a, nullptr, 1.0f, false); }
ggml_tensor * ggml_soft_max_inplace(ggml_context * ctx, ggml_tensor * a) {
    return ops::soft_max<P>(ctx, a, nullptr, 1.0f, true);
}
// The scale multiplies a before the mask is added, so the mask values are not scaled. For
// attention with 64 dimensions a head, the scale is 1 / sqrt(64) = 0.125.
ggml_tensor * ggml_soft_max_ext(ggml_context * ctx, ggml_tensor * a, ggml_tensor * mask, float scale) {
    return ops::soft_max<P>(ctx, a, mask, scale, false);
}
ggml_tensor * ggml_soft_max_back(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    return ops::soft_max_back<P>(ctx, a, b, false);
}
ggml_tensor * ggml_soft_max_back_inplace(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    return ops::soft_max_back<P>(ctx, a, b, true);
}

// b holds the positions; rope_plain supplies the parameters this short form does not take.
ggml_tensor * ggml_rope(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, int n_dims, int mode, int n_ctx) {
    return ops::rope<P>(ctx, a, b, ops::rope_plain(n_dims, mode, n_ctx), false);
}
ggml_tensor * ggml_rope_inplace(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, int n_dims, int mode, int n_ctx) {
    return ops::rope<P>(ctx, a, b, ops::rope_plain(n_dims, mode, n_ctx), true);
}
ggml_tensor * ggml_rope_custom(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, int n_dims, int mode, int n_ctx,
                               int n_orig_ctx, float freq_base, float freq_scale, float ext_factor, float attn_factor,
                               float beta_fast, float beta_slow) {
    // The parameters are filled in by position, so two neighbouring floats swapped here would
    // still compile. The closing 0.0f and false are the xpos base and direction, which this form
    // leaves off.
    return ops::rope<P>(ctx, a, b, {n_dims, mode, n_ctx, n_orig_ctx, freq_base, freq_scale, ext_factor, attn_factor,
                                    beta_fast, beta_slow, 0.0f, false}, false);
}
ggml_tensor * ggml_rope_custom_inplace(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, int n_dims, int mode,
                                       int n_ctx, int n_orig_ctx, float freq_base, float freq_scale, float ext_factor,
                                       float attn_factor, float beta_fast, float beta_slow) {
    return ops::rope<P>(ctx, a, b, {n_dims, mode, n_ctx, n_orig_ctx, freq_base, freq_scale, ext_factor, attn_factor,
                                    beta_fast, beta_slow, 0.0f, false}, true);
}
ggml_tensor * ggml_rope_xpos_inplace(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, int n_dims, float base,
                                     bool down) {
    // Fixes the frequency base at 10000 and the frequency scale at 1, with an extension factor of
    // 0; only the number of dimensions and the two xpos values at the end come from the caller.
    return ops::rope<P>(ctx, a, b, {n_dims, 0, 0, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, base, down}, true);
}
// Needs exactly the parameters of the forward call, or the rotation is not undone. It takes the
// xpos pair too, so it can serve each forward form above.
ggml_tensor * ggml_rope_back(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, int n_dims, int mode, int n_ctx,
                             int n_orig_ctx, float freq_base, float freq_scale, float ext_factor, float attn_factor,
                             float beta_fast, float beta_slow, float xpos_base, bool xpos_down) {
    return ops::rope_back<P>(ctx, a, b, {n_dims, mode, n_ctx, n_orig_ctx, freq_base, freq_scale, ext_factor,
                                         attn_factor, beta_fast, beta_slow, xpos_base, xpos_down});
}

// The dimension index at which n rotations fit into the training context is the kernels' own
// (core/rope.h); the clamps are this function's.
void ggml_rope_yarn_corr_dims(int n_dims, int n_orig_ctx, float freq_base, float beta_fast, float beta_slow,
                              float dims[2]) {
    // The higher rotation count beta_fast gives the lower index. Rounding down here and up for the
    // end widens the range: 128 dimensions, context 4096, base 10000 and betas 32 and 1 give about
    // 20.9 and 45.03, hence 20 and 46.
    const float start = floorf(lectern::core::rope_yarn_corr_dim(n_dims, n_orig_ctx, beta_fast, freq_base));
    const float end = ceilf(lectern::core::rope_yarn_corr_dim(n_dims, n_orig_ctx, beta_slow, freq_base));
    // A small context can push the start below zero, so it is raised to 0, and the end is held to
    // the last index, 127 for 128 dimensions. Each bound is limited on one side only; the start is
    // not compared with the end.
    dims[0] = 0 > start ? 0 : start;
    dims[1] = (float) (n_dims - 1) < end ? (float) (n_dims - 1) : end;
}

ggml_tensor * ggml_alibi(ggml_context * ctx, ggml_tensor * a, int n_past, int n_head, float bias_max) {
    return ops::alibi<P>(ctx, a, n_past, n_head, bias_max);
}
ggml_tensor * ggml_clamp(ggml_context * ctx, ggml_tensor * a, float min, float max) { return ops::clamp<P>(ctx, a, min, max); }

ggml_tensor * ggml_cross_entropy_loss(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    return ops::cross_entropy_loss<P>(ctx, a, b);
}
// Takes the two inputs of the forward loss plus c, the gradient arriving at the loss, so the
// argument order has to follow ggml_cross_entropy_loss.
ggml_tensor * ggml_cross_entropy_loss_back(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, ggml_tensor * c) {
    return ops::cross_entropy_loss_back<P>(ctx, a, b, c);
}
