// Fused attention and feed-forward nodes, windows and relative positions.
#include "ggml/ops/node.h"

using namespace lectern::ops;

ggml_tensor * ggml_flash_attn(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, bool masked) {
    GGML_ASSERT(ggml_can_mul_mat(k, q));
    const bool is_node = has_grad(q) || has_grad(k) || has_grad(v);
    ggml_tensor * result = new_tensor(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, q->ne);
    attach_grad(ctx, result, is_node);
    ggml_set_op_params_i32(result, 0, masked ? 1 : 0);
    set_srcs(result, GGML_OP_FLASH_ATTN, q, k, v);
    return result;
}

ggml_tensor * ggml_flash_ff(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b0, ggml_tensor * b1, ggml_tensor * c0,
                            ggml_tensor * c1) {
    GGML_ASSERT(ggml_can_mul_mat(b0, a));
    const bool is_node = has_grad(a) || has_grad(b0) || has_grad(b1) || has_grad(c0) || has_grad(c1);
    ggml_tensor * result = new_tensor(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, a->ne);
    attach_grad(ctx, result, is_node);
    set_srcs(result, GGML_OP_FLASH_FF, a, b0, b1);
    result->src[3] = c0;
    result->src[4] = c1;
    return result;
}

ggml_tensor * ggml_flash_attn_back(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                                   ggml_tensor * d, bool masked) {
    GGML_ASSERT(ggml_can_mul_mat(k, q));

    const int64_t D = q->ne[0];
    const int64_t N = q->ne[1];
    const int64_t M = k->ne[1];
    const int64_t ne2 = q->ne[2];
    const int64_t ne3 = q->ne[3];
    const int64_t kvne2 = k->ne[2];

    GGML_ASSERT(v->ne[0] == M);
    GGML_ASSERT(v->ne[1] == D);
    GGML_ASSERT(d->ne[0] == D);
    GGML_ASSERT(d->ne[1] == N);
    GGML_ASSERT(k->ne[3] == ne3);
    GGML_ASSERT(v->ne[2] == kvne2);
    GGML_ASSERT(v->ne[3] == ne3);
    GGML_ASSERT(d->ne[2] == ne2);
    GGML_ASSERT(d->ne[3] == ne3);

    // the gradients of q, k and v one after the other, each block 16-byte aligned
    const ggml_type result_type = GGML_TYPE_F32;
    GGML_ASSERT(ggml_blck_size(result_type) == 1);
    const size_t tsize = ggml_type_size(result_type);
    const size_t end = ggml_flash_attn_back_layout_of(q, k, v, tsize).end;
    const size_t nelements = (end + tsize - 1) / tsize;

    ggml_tensor * result = must(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, (int64_t) nelements));
    ggml_set_op_params_i32(result, 0, masked ? 1 : 0);
    result->grad = nullptr;
    set_srcs(result, GGML_OP_FLASH_ATTN_BACK, q, k, v);
    result->src[3] = d;
    return result;
}

// ---- windows and relative positions ----

ggml_tensor * ggml_win_part(ggml_context * ctx, ggml_tensor * a, int w) {
    GGML_ASSERT(a->ne[3] == 1);
    GGML_ASSERT(a->type == GGML_TYPE_F32);
    if (has_grad(a)) {
        GGML_ASSERT(false);
    }
    // padding to whole windows
    const int px = (w - a->ne[1] % w) % w;
    const int py = (w - a->ne[2] % w) % w;
    const int npx = (px + a->ne[1]) / w;
    const int npy = (py + a->ne[2]) / w;
    const int np = npx * npy;

    ggml_tensor * result = new_tensor_4d(ctx, GGML_TYPE_F32, a->ne[0], w, w, np);
    const int32_t params[] = {npx, npy, w};
    ggml_set_op_params(result, params, sizeof(params));
    result->grad = nullptr;
    set_srcs(result, GGML_OP_WIN_PART, a);
    return result;
}

ggml_tensor * ggml_win_unpart(ggml_context * ctx, ggml_tensor * a, int w0, int h0, int w) {
    GGML_ASSERT(a->type == GGML_TYPE_F32);
    if (has_grad(a)) {
        GGML_ASSERT(false);
    }
    ggml_tensor * result = must(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, a->ne[0], w0, h0));
    ggml_set_op_params_i32(result, 0, w);
    result->grad = nullptr;
    set_srcs(result, GGML_OP_WIN_UNPART, a);
    return result;
}

ggml_tensor * ggml_get_rel_pos(ggml_context * ctx, ggml_tensor * a, int qh, int kh) {
    GGML_ASSERT(qh == kh);
    GGML_ASSERT(2*MAX(qh, kh) - 1 == a->ne[1]);
    if (has_grad(a)) {
        GGML_ASSERT(false);
    }
    ggml_tensor * result = must(ggml_new_tensor_3d(ctx, GGML_TYPE_F16, a->ne[0], kh, qh));
    result->grad = nullptr;
    set_srcs(result, GGML_OP_GET_REL_POS, a);
    return result;
}

static ggml_tensor * ggml_add_rel_pos_impl(ggml_context * ctx, ggml_tensor * a, ggml_tensor * pw, ggml_tensor * ph,
                                           bool inplace) {
    GGML_ASSERT(ggml_are_same_shape(pw, ph));
    GGML_ASSERT(ggml_is_contiguous(a));
    GGML_ASSERT(ggml_is_contiguous(pw));
    GGML_ASSERT(ggml_is_contiguous(ph));
    GGML_ASSERT(ph->type == GGML_TYPE_F32);
    GGML_ASSERT(pw->type == GGML_TYPE_F32);
    GGML_ASSERT(pw->ne[3] == a->ne[2]);
    GGML_ASSERT(pw->ne[0]*pw->ne[0] == a->ne[0]);
    GGML_ASSERT(pw->ne[1]*pw->ne[2] == a->ne[1]);

    const bool is_node = !inplace && (has_grad(a) || has_grad(pw) || has_grad(ph));
    ggml_tensor * result = new_dup_or_view(ctx, a, inplace);
    attach_grad(ctx, result, is_node);
    ggml_set_op_params_i32(result, 0, inplace ? 1 : 0);
    set_srcs(result, GGML_OP_ADD_REL_POS, a, pw, ph);
    return result;
}

ggml_tensor * ggml_add_rel_pos(ggml_context * ctx, ggml_tensor * a, ggml_tensor * pw, ggml_tensor * ph) {
    return ggml_add_rel_pos_impl(ctx, a, pw, ph, false);
}
ggml_tensor * ggml_add_rel_pos_inplace(ggml_context * ctx, ggml_tensor * a, ggml_tensor * pw, ggml_tensor * ph) {
    return ggml_add_rel_pos_impl(ctx, a, pw, ph, true);
}
