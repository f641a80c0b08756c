// Normalisation, matrix products, softmax, rotary position embedding, ALiBi, clamp and loss of the
// v3 library (bodies in core/tensor/ops_nn.h).
#include "core/tensor/ops_nn.h"
#include "otherarch/ggml_v3/policy.h"

namespace ops = lectern::core::tensor::ops;
using P = lectern::v3::policy;

// Builds v3's neural-network nodes by handing each call to a shared template, with the fixed
// arguments of the simpler variants filled in here. The plain and _inplace forms share one
// template and differ in the last flag. The soft-max and rotary functions are several signatures
// over one template each, so a change to the shared argument list or settings record touches all
// of them. The _back functions build the nodes that differentiation needs, and must get the same
// parameters as the forward call they belong to.
ggml_v3_tensor * ggml_v3_norm(ggml_v3_context * ctx, ggml_v3_tensor * a, float eps) { return ops::norm<P>(ctx, a, eps, false); }
ggml_v3_tensor * ggml_v3_norm_inplace(ggml_v3_context * ctx, ggml_v3_tensor * a, float eps) { return ops::norm<P>(ctx, a, eps, true); }
// eps is added to the mean of the squares before the root, which keeps an all-zero row from
// dividing by zero.
ggml_v3_tensor * ggml_v3_rms_norm(ggml_v3_context * ctx, ggml_v3_tensor * a, float eps) { return ops::rms_norm<P>(ctx, a, eps, false); }
ggml_v3_tensor * ggml_v3_rms_norm_inplace(ggml_v3_context * ctx, ggml_v3_tensor * a, float eps) {
    return ops::rms_norm<P>(ctx, a, eps, true);
}
ggml_v3_tensor * ggml_v3_rms_norm_back(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b, float eps) {
    return ops::rms_norm_back<P>(ctx, a, b, eps);
}
ggml_v3_tensor * ggml_v3_group_norm(ggml_v3_context * ctx, ggml_v3_tensor * a, int n_groups) {
    return ops::group_norm<P>(ctx, a, n_groups, false);
}
ggml_v3_tensor * ggml_v3_group_norm_inplace(ggml_v3_context * ctx, ggml_v3_tensor * a, int n_groups) {
    return ops::group_norm<P>(ctx, a, n_groups, true);
}

// Both operands must agree in ne[0], the row length, and the result takes its sizes from the two
// ne[1]: a of {4, 3} and b of {4, 5} give {3, 5}.
ggml_v3_tensor * ggml_v3_mul_mat(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b) { return ops::mul_mat<P>(ctx, a, b); }
// Changes an existing node instead of making one: a is the result of ggml_v3_mul_mat, not an
// operand, and the precision goes into its integer parameter 0. Call it before the graph runs; on
// another kind of node it would overwrite whatever that node keeps in slot 0.
void ggml_v3_mul_mat_set_prec(ggml_v3_tensor * a, ggml_v3_prec prec) { ops::set_i32<0>(a, (int32_t) prec); }
// ids chooses at run time which of the n_as matrices multiplies each row of b, and id says which
// entry of ids to look at. as must hold at least n_as tensors.
ggml_v3_tensor * ggml_v3_mul_mat_id(ggml_v3_context * ctx, ggml_v3_tensor * const as[], int n_as, ggml_v3_tensor * ids, int id,
                              ggml_v3_tensor * b) {
    return ops::mul_mat_id<P>(ctx, as, n_as, ids, id, b);
}
// Here the operands must agree in ne[1]: a of {4, 3} and b of {5, 3} give {4, 5}.
ggml_v3_tensor * ggml_v3_out_prod(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b) { return ops::out_prod<P>(ctx, a, b); }

// No mask and a scale of 1 leave a as it is before the soft-max.
ggml_v3_tensor * ggml_v3_soft_max(ggml_v3_context * ctx, ggml_v3_tensor * a) { return ops::soft_max<P>(ctx, a, nullptr, 1.0f, false); }
ggml_v3_tensor * ggml_v3_soft_max_inplace(ggml_v3_context * ctx, ggml_v3_tensor * a) {
    return ops::soft_max<P>(ctx, a, nullptr, 1.0f, true);
}
// a is multiplied by scale and then mask is added, so a mask entry of minus infinity gives that
// position weight 0.
ggml_v3_tensor * ggml_v3_soft_max_ext(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * mask, float scale) {
    return ops::soft_max<P>(ctx, a, mask, scale, false);
}
ggml_v3_tensor * ggml_v3_soft_max_back(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b) {
    return ops::soft_max_back<P>(ctx, a, b, false);
}
ggml_v3_tensor * ggml_v3_soft_max_back_inplace(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b) {
    return ops::soft_max_back<P>(ctx, a, b, true);
}

ggml_v3_tensor * ggml_v3_rope(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b, int n_dims, int mode, int n_ctx) {
    return ops::rope<P>(ctx, a, b, ops::rope_plain(n_dims, mode, n_ctx), false);
}
ggml_v3_tensor * ggml_v3_rope_inplace(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b, int n_dims, int mode, int n_ctx) {
    return ops::rope<P>(ctx, a, b, ops::rope_plain(n_dims, mode, n_ctx), true);
}
ggml_v3_tensor * ggml_v3_rope_custom(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b, int n_dims, int mode, int n_ctx,
                               int n_orig_ctx, float freq_base, float freq_scale, float ext_factor, float attn_factor,
                               float beta_fast, float beta_slow) {
    // The settings are filled by position, in the order of the parameter list of
    // ggml_v3_rope_back; swapping two neighbours of one type still compiles. The last two, 0.0f
    // and false, are the xpos base and direction, and a zero base leaves xpos off.
    return ops::rope<P>(ctx, a, b, {n_dims, mode, n_ctx, n_orig_ctx, freq_base, freq_scale, ext_factor, attn_factor,
                                    beta_fast, beta_slow, 0.0f, false}, false);
}
ggml_v3_tensor * ggml_v3_rope_custom_inplace(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b, int n_dims, int mode,
                                       int n_ctx, int n_orig_ctx, float freq_base, float freq_scale, float ext_factor,
                                       float attn_factor, float beta_fast, float beta_slow) {
    return ops::rope<P>(ctx, a, b, {n_dims, mode, n_ctx, n_orig_ctx, freq_base, freq_scale, ext_factor, attn_factor,
                                    beta_fast, beta_slow, 0.0f, false}, true);
}
ggml_v3_tensor * ggml_v3_rope_xpos_inplace(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b, int n_dims, float base,
                                     bool down) {
    // Mode and both context sizes are 0, the frequency base and scale are the usual 10000 and 1,
    // and the extension factor is 0 with an attention factor of 1, so only base and down set this
    // variant apart.
    return ops::rope<P>(ctx, a, b, {n_dims, 0, 0, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, base, down}, true);
}
ggml_v3_tensor * ggml_v3_rope_back(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b, int n_dims, int mode, int n_ctx,
                             int n_orig_ctx, float freq_base, float freq_scale, float ext_factor, float attn_factor,
                             float beta_fast, float beta_slow, float xpos_base, bool xpos_down) {
    // Takes the xpos values from the caller too, as one function serves every forward variant. To
    // undo ggml_v3_rope_custom, pass its arguments followed by 0.0f and false.
    return ops::rope_back<P>(ctx, a, b, {n_dims, mode, n_ctx, n_orig_ctx, freq_base, freq_scale, ext_factor,
                                         attn_factor, beta_fast, beta_slow, xpos_base, xpos_down});
}


ggml_v3_tensor * ggml_v3_alibi(ggml_v3_context * ctx, ggml_v3_tensor * a, int n_past, int n_head, float bias_max) {
    return ops::alibi<P>(ctx, a, n_past, n_head, bias_max);
}
ggml_v3_tensor * ggml_v3_clamp(ggml_v3_context * ctx, ggml_v3_tensor * a, float min, float max) { return ops::clamp<P>(ctx, a, min, max); }

ggml_v3_tensor * ggml_v3_cross_entropy_loss(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b) {
    return ops::cross_entropy_loss<P>(ctx, a, b);
}
// a and b are the logits and labels of the forward call, and c is the gradient of the loss itself,
// a scalar.
ggml_v3_tensor * ggml_v3_cross_entropy_loss_back(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b, ggml_v3_tensor * c) {
    return ops::cross_entropy_loss_back<P>(ctx, a, b, c);
}
