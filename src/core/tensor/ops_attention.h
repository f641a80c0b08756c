// Fused attention and feed-forward nodes, windows and relative positions.
#pragma once

#include "core/tensor/ops_common.h"

#ifndef MAX
// Compiled only if no earlier header defined MAX. Each argument is pasted in twice, so one with
// side effects would run them twice.
#define MAX(a, b) ((a) > (b) ? (a) : (b))
#endif

namespace lectern::core::tensor::ops {

// Records the node without computing anything. The result is F32 with q's full shape, whatever
// type q has, and it gets a gradient as soon as one of q, k and v has one. The masked flag travels
// in parameter word 0.
template <typename P>
tensor_of<P> * flash_attn(context_of<P> * ctx, tensor_of<P> * q, tensor_of<P> * k, tensor_of<P> * v, bool masked) {
    LECTERN_KCHECK(P, can_mul_mat(k, q), "ggml_can_mul_mat(k, q)");
    const bool is_node = has_grad(q) || has_grad(k) || has_grad(v);
    tensor_of<P> * result = new_tensor<P>(ctx, P::F32, P::max_dims, q->ne);
    attach_grad<P>(ctx, result, is_node);
    set_i32<0>(result, masked ? 1 : 0);
    set_srcs(result, opcode::FLASH_ATTN, q, k, v);
    return result;
}

template <typename P>
tensor_of<P> * flash_ff(context_of<P> * ctx, tensor_of<P> * a, tensor_of<P> * b0, tensor_of<P> * b1, tensor_of<P> * c0,
                        tensor_of<P> * c1) {
    LECTERN_KCHECK(P, can_mul_mat(b0, a), "ggml_can_mul_mat(b0, a)");
    const bool is_node = has_grad(a) || has_grad(b0) || has_grad(b1) || has_grad(c0) || has_grad(c1);
    tensor_of<P> * result = new_tensor<P>(ctx, P::F32, P::max_dims, a->ne);
    attach_grad<P>(ctx, result, is_node);
    // set_srcs fills slots 0 to 2 only, so c0 and c1 go into slots 3 and 4 by hand.
    set_srcs(result, opcode::FLASH_FF, a, b0, b1);
    result->src[3] = c0;
    result->src[4] = c1;
    return result;
}

// The byte offsets of the gradients of q, k and v in the FLASH_ATTN_BACK result, for elements of
// tsize bytes: one after the other, each block padded to the pool alignment; end is the first
// byte after v's block.
struct flash_attn_back_layout {
    size_t off_q, off_k, off_v, end;
};

// P supplies only the alignment; the mask in pad works only when that is a power of two. With an
// alignment of 16 and 4-byte elements, q, k and v of 10, 6 and 5 elements take 40, 24 and 20
// bytes, padded to 48, 32 and 32, so off_k is 48, off_v is 80 and end is 112.
template <typename P, typename T>
flash_attn_back_layout flash_attn_back_layout_of(const T * q, const T * k, const T * v, size_t tsize) {
    auto pad = [](size_t x) { return (x + P::mem_align - 1) & ~(P::mem_align - 1); };
    flash_attn_back_layout l;
    l.off_q = 0;
    l.off_k = l.off_q + pad((size_t)nelements(q) * tsize);
    l.off_v = l.off_k + pad((size_t)nelements(k) * tsize);
    l.end = l.off_v + pad((size_t)nelements(v) * tsize);
    return l;
}

template <typename P>
tensor_of<P> * flash_attn_back(context_of<P> * ctx, tensor_of<P> * q, tensor_of<P> * k, tensor_of<P> * v,
                               tensor_of<P> * d, bool masked) {
    LECTERN_KCHECK(P, can_mul_mat(k, q), "ggml_can_mul_mat(k, q)");

    const int64_t D = q->ne[0];
    const int64_t N = q->ne[1];
    const int64_t M = k->ne[1];
    const int64_t ne2 = q->ne[2];
    const int64_t ne3 = q->ne[3];
    const int64_t kvne2 = k->ne[2];

    // v is held transposed relative to k: for q [64, 10] and k [64, 20], v must be [20, 64] and d
    // must be [64, 10], the shape of q. Axis 2 of k and v is compared separately from q's, so the
    // two may differ as far as can_mul_mat allows.
    LECTERN_KASSERT(P, v->ne[0] == M);
    LECTERN_KASSERT(P, v->ne[1] == D);
    LECTERN_KASSERT(P, d->ne[0] == D);
    LECTERN_KASSERT(P, d->ne[1] == N);
    LECTERN_KASSERT(P, k->ne[3] == ne3);
    LECTERN_KASSERT(P, v->ne[2] == kvne2);
    LECTERN_KASSERT(P, v->ne[3] == ne3);
    LECTERN_KASSERT(P, d->ne[2] == ne2);
    LECTERN_KASSERT(P, d->ne[3] == ne3);

    // the gradients of q, k and v one after the other, each block aligned
    const auto tr = P::traits(P::F32);
    // The byte size is turned into an element count below, which needs a type whose elements are
    // stored singly, not in blocks.
    LECTERN_KCHECK(P, tr.blck_size == 1, "ggml_blck_size(result_type) == 1");
    const size_t tsize = tr.type_size;
    const size_t end = flash_attn_back_layout_of<P>(q, k, v, tsize).end;
    // Rounds up so that the last block fits: 112 bytes of 4-byte elements give 28. The result is
    // one flat row because the three gradients differ in shape. Their offsets are not stored in
    // the node; the layout function gives them again from the same q, k, v and tsize.
    const size_t n = (end + tsize - 1) / tsize;

    tensor_of<P> * result = new_tensor_4d<P>(ctx, P::F32, (int64_t)n);
    set_i32<0>(result, masked ? 1 : 0);
    result->grad = nullptr;
    set_srcs(result, opcode::FLASH_ATTN_BACK, q, k, v);
    result->src[3] = d;
    return result;
}

// ---- windows and relative positions ----

template <typename P>
tensor_of<P> * win_part(context_of<P> * ctx, tensor_of<P> * a, int w) {
    LECTERN_KASSERT(P, a->ne[3] == 1);
    LECTERN_KCHECK(P, a->type == as_type<P>(P::F32), "a->type == GGML_TYPE_F32");
    refuse_grad<P>(has_grad(a));
    // padding to whole windows
    const int px = (w - a->ne[1] % w) % w;
    const int py = (w - a->ne[2] % w) % w;
    // The outer % w above turns a full window of padding into none when the extent already divides
    // evenly. For an extent of 64 and w = 14, px is 6 and npx is 70 / 14 = 5.
    const int npx = (px + a->ne[1]) / w;
    const int npy = (py + a->ne[2]) / w;
    const int np = npx * npy;

    // The windows are stacked along axis 3, which is why a must not use that axis itself.
    tensor_of<P> * result = new_tensor_4d<P>(ctx, P::F32, a->ne[0], w, w, np);
    const int32_t words[] = {npx, npy, w};
    set_words(result, words);
    result->grad = nullptr;
    set_srcs(result, opcode::WIN_PART, a);
    return result;
}

// The caller must give w0 and h0, since the windows alone do not tell how much was padding: 5
// windows of 14 may come from any extent from 57 to 70. Only w needs a parameter word, as w0 and
// h0 remain in the result's shape.
template <typename P>
tensor_of<P> * win_unpart(context_of<P> * ctx, tensor_of<P> * a, int w0, int h0, int w) {
    LECTERN_KCHECK(P, a->type == as_type<P>(P::F32), "a->type == GGML_TYPE_F32");
    refuse_grad<P>(has_grad(a));
    tensor_of<P> * result = new_tensor_4d<P>(ctx, P::F32, a->ne[0], w0, h0);
    set_i32<0>(result, w);
    result->grad = nullptr;
    set_srcs(result, opcode::WIN_UNPART, a);
    return result;
}

template <typename P>
tensor_of<P> * get_rel_pos(context_of<P> * ctx, tensor_of<P> * a, int qh, int kh) {
    LECTERN_KASSERT(P, qh == kh);
    // One entry per possible offset between two positions: for a size of 14 they run from -13 to
    // 13, which makes 27.
    LECTERN_KASSERT(P, 2*MAX(qh, kh) - 1 == a->ne[1]);
    refuse_grad<P>(has_grad(a));
    tensor_of<P> * result = new_tensor_4d<P>(ctx, P::F16, a->ne[0], kh, qh);
    result->grad = nullptr;
    set_srcs(result, opcode::GET_REL_POS, a);
    return result;
}

template <typename P>
tensor_of<P> * add_rel_pos(context_of<P> * ctx, tensor_of<P> * a, tensor_of<P> * pw, tensor_of<P> * ph, bool inplace) {
    LECTERN_KCHECK(P, are_same_shape(pw, ph), "ggml_are_same_shape(pw, ph)");
    LECTERN_KCHECK(P, is_contiguous<P>(a), "ggml_is_contiguous(a)");
    LECTERN_KCHECK(P, is_contiguous<P>(pw), "ggml_is_contiguous(pw)");
    LECTERN_KCHECK(P, is_contiguous<P>(ph), "ggml_is_contiguous(ph)");
    LECTERN_KCHECK(P, ph->type == as_type<P>(P::F32), "ph->type == GGML_TYPE_F32");
    LECTERN_KCHECK(P, pw->type == as_type<P>(P::F32), "pw->type == GGML_TYPE_F32");
    // Each row of a is a flattened square and its rows are a flattened grid: pw of [14, 14, 14, B]
    // goes with a of [196, 196, B].
    LECTERN_KASSERT(P, pw->ne[3] == a->ne[2]);
    LECTERN_KASSERT(P, pw->ne[0]*pw->ne[0] == a->ne[0]);
    LECTERN_KASSERT(P, pw->ne[1]*pw->ne[2] == a->ne[1]);

    // An in-place result is a view of a and gets no gradient, even when a source has one; the call
    // does not stop in that case.
    const bool is_node = !inplace && (has_grad(a) || has_grad(pw) || has_grad(ph));
    tensor_of<P> * result = same_shape_node<P>(ctx, inplace, is_node, opcode::ADD_REL_POS, a, pw, ph);
    set_i32<0>(result, inplace ? 1 : 0);
    return result;
}

}  // namespace lectern::core::tensor::ops
