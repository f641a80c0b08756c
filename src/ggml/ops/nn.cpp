// Normalisation, matrix products, softmax, rotary position embedding, ALiBi, clamp, loss.
#include <cmath>

#include "core/rope.h"
#include "ggml/ops/node.h"

using namespace lectern::ops;

// ---- normalisation ----

static ggml_tensor * ggml_norm_impl(ggml_context * ctx, ggml_tensor * a, float eps, bool inplace) {
    if (!inplace && has_grad(a)) {
        GGML_ASSERT(false);  // no backward rule
    }
    ggml_tensor * result = new_dup_or_view(ctx, a, inplace);
    result->grad = nullptr;
    ggml_set_op_params_f32(result, 0, eps);
    set_srcs(result, GGML_OP_NORM, a);
    return result;
}

ggml_tensor * ggml_norm(ggml_context * ctx, ggml_tensor * a, float eps) { return ggml_norm_impl(ctx, a, eps, false); }
ggml_tensor * ggml_norm_inplace(ggml_context * ctx, ggml_tensor * a, float eps) { return ggml_norm_impl(ctx, a, eps, true); }

static ggml_tensor * ggml_rms_norm_impl(ggml_context * ctx, ggml_tensor * a, float eps, bool inplace) {
    const bool is_node = !inplace && has_grad(a);
    ggml_tensor * result = new_dup_or_view(ctx, a, inplace);
    attach_grad(ctx, result, is_node);
    ggml_set_op_params_f32(result, 0, eps);
    set_srcs(result, GGML_OP_RMS_NORM, a);
    return result;
}

ggml_tensor * ggml_rms_norm(ggml_context * ctx, ggml_tensor * a, float eps) { return ggml_rms_norm_impl(ctx, a, eps, false); }
ggml_tensor * ggml_rms_norm_inplace(ggml_context * ctx, ggml_tensor * a, float eps) {
    return ggml_rms_norm_impl(ctx, a, eps, true);
}

ggml_tensor * ggml_rms_norm_back(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, float eps) {
    const bool is_node = has_grad(a);
    ggml_tensor * result = new_dup(ctx, a);
    attach_grad(ctx, result, is_node);
    ggml_set_op_params_f32(result, 0, eps);
    set_srcs(result, GGML_OP_RMS_NORM_BACK, a, b);
    return result;
}

static ggml_tensor * ggml_group_norm_impl(ggml_context * ctx, ggml_tensor * a, int n_groups, bool inplace) {
    if (!inplace && has_grad(a)) {
        GGML_ASSERT(false);
    }
    ggml_tensor * result = new_dup_or_view(ctx, a, inplace);
    result->grad = nullptr;
    ggml_set_op_params_i32(result, 0, n_groups);
    set_srcs(result, GGML_OP_GROUP_NORM, a);
    return result;
}

ggml_tensor * ggml_group_norm(ggml_context * ctx, ggml_tensor * a, int n_groups) {
    return ggml_group_norm_impl(ctx, a, n_groups, false);
}
ggml_tensor * ggml_group_norm_inplace(ggml_context * ctx, ggml_tensor * a, int n_groups) {
    return ggml_group_norm_impl(ctx, a, n_groups, true);
}

// ---- matrix products ----

ggml_tensor * ggml_mul_mat(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    GGML_ASSERT(ggml_can_mul_mat(a, b));
    GGML_ASSERT(!ggml_is_transposed(a));
    const bool is_node = has_grad(a) || has_grad(b);
    ggml_tensor * result = new_tensor_4d(ctx, GGML_TYPE_F32, a->ne[1], b->ne[1], b->ne[2], b->ne[3]);
    attach_grad(ctx, result, is_node);
    set_srcs(result, GGML_OP_MUL_MAT, a, b);
    return result;
}

void ggml_mul_mat_set_prec(ggml_tensor * a, ggml_prec prec) {
    ggml_set_op_params_i32(a, 0, (int32_t) prec);
}

ggml_tensor * ggml_mul_mat_id(ggml_context * ctx, ggml_tensor * const as[], int n_as, ggml_tensor * ids, int id,
                              ggml_tensor * b) {
    GGML_ASSERT(ids->type == GGML_TYPE_I32);
    GGML_ASSERT(ids->ne[2] == 1 && ids->ne[3] == 1);
    GGML_ASSERT(ids->ne[1] == b->ne[1]);
    GGML_ASSERT(ids->ne[2] == b->ne[2] && ids->ne[3] == b->ne[3]);
    GGML_ASSERT(n_as > 0 && n_as <= GGML_MAX_SRC - 2);
    GGML_ASSERT(id >= 0 && id < ids->ne[0]);

    const bool is_node = has_grad(as[0]) || has_grad(b);
    ggml_tensor * result = new_tensor_4d(ctx, GGML_TYPE_F32, as[0]->ne[1], b->ne[1], 1, 1);
    attach_grad(ctx, result, is_node);
    ggml_set_op_params_i32(result, 0, id);
    ggml_set_op_params_i32(result, 1, n_as);
    set_srcs(result, GGML_OP_MUL_MAT_ID, ids, b);
    for (int i = 0; i < n_as; i++) {
        ggml_tensor * a = as[i];
        GGML_ASSERT(ggml_are_same_shape(as[0], a));
        GGML_ASSERT(ggml_can_mul_mat(a, b));
        GGML_ASSERT(!ggml_is_transposed(a));
        result->src[i + 2] = a;
    }
    return result;
}

ggml_tensor * ggml_out_prod(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    GGML_ASSERT(ggml_can_out_prod(a, b));
    GGML_ASSERT(!ggml_is_transposed(a));
    const bool is_node = has_grad(a) || has_grad(b);
    ggml_tensor * result = new_tensor_4d(ctx, GGML_TYPE_F32, a->ne[0], b->ne[0], b->ne[2], b->ne[3]);
    attach_grad(ctx, result, is_node);
    set_srcs(result, GGML_OP_OUT_PROD, a, b);
    return result;
}

// ---- softmax ----

static ggml_tensor * ggml_soft_max_impl(ggml_context * ctx, ggml_tensor * a, ggml_tensor * mask, float scale,
                                        bool inplace) {
    GGML_ASSERT(ggml_is_contiguous(a));
    if (mask) {
        GGML_ASSERT(ggml_is_contiguous(mask));
        GGML_ASSERT(mask->ne[2] == 1);
        GGML_ASSERT(mask->ne[3] == 1);
        GGML_ASSERT(ggml_can_repeat_rows(mask, a));
    }
    const bool is_node = has_grad(a);
    ggml_tensor * result = new_dup_or_view(ctx, a, inplace);
    attach_grad(ctx, result, is_node);
    ggml_set_op_params_f32(result, 0, scale);
    set_srcs(result, GGML_OP_SOFT_MAX, a, mask);
    return result;
}

ggml_tensor * ggml_soft_max(ggml_context * ctx, ggml_tensor * a) { return ggml_soft_max_impl(ctx, a, nullptr, 1.0f, false); }
ggml_tensor * ggml_soft_max_inplace(ggml_context * ctx, ggml_tensor * a) {
    return ggml_soft_max_impl(ctx, a, nullptr, 1.0f, true);
}
ggml_tensor * ggml_soft_max_ext(ggml_context * ctx, ggml_tensor * a, ggml_tensor * mask, float scale) {
    return ggml_soft_max_impl(ctx, a, mask, scale, false);
}

static ggml_tensor * ggml_soft_max_back_impl(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, bool inplace) {
    const bool is_node = has_grad(a) || has_grad(b);
    ggml_tensor * result = new_dup_or_view(ctx, a, inplace);
    attach_grad(ctx, result, is_node);
    set_srcs(result, GGML_OP_SOFT_MAX_BACK, a, b);
    return result;
}

ggml_tensor * ggml_soft_max_back(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    return ggml_soft_max_back_impl(ctx, a, b, false);
}
ggml_tensor * ggml_soft_max_back_inplace(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    return ggml_soft_max_back_impl(ctx, a, b, true);
}

// ---- rotary position embedding ----

namespace {

struct rope_args {
    int n_dims, mode, n_ctx, n_orig_ctx;
    float freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow, xpos_base;
    bool xpos_down;
};

void rope_check_positions(const ggml_tensor * a, const ggml_tensor * b) {
    GGML_ASSERT(ggml_is_vector(b));
    GGML_ASSERT(b->type == GGML_TYPE_I32);
    GGML_ASSERT(a->ne[2] == b->ne[0]);
}

void rope_write_params(ggml_tensor * result, const rope_args & r) {
    int32_t params[13] = {0, r.n_dims, r.mode, r.n_ctx, r.n_orig_ctx};
    ggml_set_op_params(result, params, sizeof(params));
    ggml_set_op_params_f32(result, 5, r.freq_base);
    ggml_set_op_params_f32(result, 6, r.freq_scale);
    ggml_set_op_params_f32(result, 7, r.ext_factor);
    ggml_set_op_params_f32(result, 8, r.attn_factor);
    ggml_set_op_params_f32(result, 9, r.beta_fast);
    ggml_set_op_params_f32(result, 10, r.beta_slow);
    ggml_set_op_params_f32(result, 11, r.xpos_base);
    ggml_set_op_params_bool(result, 12, r.xpos_down);
}

ggml_tensor * rope_impl(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, const rope_args & r, bool inplace) {
    rope_check_positions(a, b);
    const bool is_node = has_grad(a);
    ggml_tensor * result = new_dup_or_view(ctx, a, inplace);
    attach_grad(ctx, result, is_node);
    rope_write_params(result, r);
    set_srcs(result, GGML_OP_ROPE, a, b);
    return result;
}

rope_args rope_plain(int n_dims, int mode, int n_ctx) {
    return {n_dims, mode, n_ctx, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, false};
}

}  // namespace

ggml_tensor * ggml_rope(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, int n_dims, int mode, int n_ctx) {
    return rope_impl(ctx, a, b, rope_plain(n_dims, mode, n_ctx), false);
}

ggml_tensor * ggml_rope_inplace(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, int n_dims, int mode, int n_ctx) {
    return rope_impl(ctx, a, b, rope_plain(n_dims, mode, n_ctx), true);
}

ggml_tensor * ggml_rope_custom(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, int n_dims, int mode, int n_ctx,
                               int n_orig_ctx, float freq_base, float freq_scale, float ext_factor, float attn_factor,
                               float beta_fast, float beta_slow) {
    const rope_args r = {n_dims, mode, n_ctx, n_orig_ctx, freq_base, freq_scale, ext_factor, attn_factor,
                         beta_fast, beta_slow, 0.0f, false};
    return rope_impl(ctx, a, b, r, false);
}

ggml_tensor * ggml_rope_custom_inplace(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, int n_dims, int mode,
                                       int n_ctx, int n_orig_ctx, float freq_base, float freq_scale, float ext_factor,
                                       float attn_factor, float beta_fast, float beta_slow) {
    const rope_args r = {n_dims, mode, n_ctx, n_orig_ctx, freq_base, freq_scale, ext_factor, attn_factor,
                         beta_fast, beta_slow, 0.0f, false};
    return rope_impl(ctx, a, b, r, true);
}

ggml_tensor * ggml_rope_xpos_inplace(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, int n_dims, float base,
                                     bool down) {
    const rope_args r = {n_dims, 0, 0, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, base, down};
    return rope_impl(ctx, a, b, r, true);
}

ggml_tensor * ggml_rope_back(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, int n_dims, int mode, int n_ctx,
                             int n_orig_ctx, float freq_base, float freq_scale, float ext_factor, float attn_factor,
                             float beta_fast, float beta_slow, float xpos_base, bool xpos_down) {
    rope_check_positions(a, b);
    GGML_ASSERT((mode & 4) == 0 && "ggml_rope_back() for ChatGLM not implemented yet");
    ggml_tensor * result = new_dup(ctx, a);
    result->grad = nullptr;
    const rope_args r = {n_dims, mode, n_ctx, n_orig_ctx, freq_base, freq_scale, ext_factor, attn_factor,
                         beta_fast, beta_slow, xpos_base, xpos_down};
    rope_write_params(result, r);
    set_srcs(result, GGML_OP_ROPE_BACK, a, b);
    return result;
}

// The dimension index at which n rotations fit into the training context is the kernels' own
// (core/rope.h); the clamps are this function's.
void ggml_rope_yarn_corr_dims(int n_dims, int n_orig_ctx, float freq_base, float beta_fast, float beta_slow,
                              float dims[2]) {
    const float start = floorf(lectern::core::rope_yarn_corr_dim(n_dims, n_orig_ctx, beta_fast, freq_base));
    const float end = ceilf(lectern::core::rope_yarn_corr_dim(n_dims, n_orig_ctx, beta_slow, freq_base));
    dims[0] = MAX(0, start);
    dims[1] = MIN((float) (n_dims - 1), end);
}

// ---- ALiBi, clamp ----

ggml_tensor * ggml_alibi(ggml_context * ctx, ggml_tensor * a, int n_past, int n_head, float bias_max) {
    GGML_ASSERT(n_past >= 0);
    if (has_grad(a)) {
        GGML_ASSERT(false);
    }
    ggml_tensor * result = new_view(ctx, a);
    const int32_t params[] = {n_past, n_head};
    ggml_set_op_params(result, params, sizeof(params));
    ggml_set_op_params_f32(result, 2, bias_max);
    set_srcs(result, GGML_OP_ALIBI, a);
    return result;
}

ggml_tensor * ggml_clamp(ggml_context * ctx, ggml_tensor * a, float min, float max) {
    if (has_grad(a)) {
        GGML_ASSERT(false);
    }
    ggml_tensor * result = new_view(ctx, a);
    ggml_set_op_params_f32(result, 0, min);
    ggml_set_op_params_f32(result, 1, max);
    set_srcs(result, GGML_OP_CLAMP, a);
    return result;
}

// ---- loss ----

ggml_tensor * ggml_cross_entropy_loss(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    GGML_ASSERT(ggml_are_same_shape(a, b));
    const bool is_node = has_grad(a) || has_grad(b);
    ggml_tensor * result = must(ggml_new_tensor_1d(ctx, a->type, 1));
    attach_grad(ctx, result, is_node);
    set_srcs(result, GGML_OP_CROSS_ENTROPY_LOSS, a, b);
    return result;
}

ggml_tensor * ggml_cross_entropy_loss_back(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, ggml_tensor * c) {
    GGML_ASSERT(ggml_are_same_shape(a, b));
    GGML_ASSERT(ggml_is_scalar(c));
    ggml_tensor * result = new_dup(ctx, a);
    result->grad = nullptr;
    set_srcs(result, GGML_OP_CROSS_ENTROPY_LOSS_BACK, a, b, c);
    return result;
}
