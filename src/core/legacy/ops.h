// Node constructors of the legacy record family. Each checks its operands, makes the result (a
// new tensor, or a record over an operand's data), then any parameter tensor, then the result's
// gradient when the rule gives one, and last sets op, grad, src0, src1 and opt. The operation id
// is the generation's own and comes in as an argument, so a generation with other ids and fewer
// operations uses the same constructors.
//
// A missing operand, or a creation that finds no room (the pool message has been printed by
// then), yields no node, and nothing already made is linked: a caller can stop cleanly. A violated
// precondition ends the process through P::fail with the condition in the current library's
// spelling.
//
// Parameter tensors are I32 records created in the pool even while a scratch buffer is set (the
// graph reads them when it runs, long after a scratch buffer may have been reused).
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "core/legacy/pool.h"
#include "core/tensor/pool.h"
#include "core/tensor/shape.h"

namespace lectern::core::legacy {

namespace shape = core::tensor;

// a's rows against b's rows, matrix for matrix: the legacy families do not broadcast.
template <typename T>
bool can_mul_mat(const T * a, const T * b) {
    return a->ne[0] == b->ne[0] && a->ne[2] == b->ne[2] && a->ne[3] == b->ne[3];
}

template <typename T>
bool has_grad(const T * t) {
    return t->grad != nullptr;
}

// The result of an operation that may work in place: a record over a's data, or a new tensor
// like a.
template <typename P>
typename P::tensor * like(typename P::context * ctx, typename P::tensor * a, bool inplace) {
    return inplace ? view_tensor<P>(ctx, a) : dup_tensor<P>(ctx, a);
}

template <typename P>
typename P::tensor * new_of(typename P::context * ctx, int type, int n_dims, const int64_t * ne) {
    return new_tensor<P>(ctx, type, n_dims, ne, place::allocate, nullptr);
}

// A record of a's type over a's data at the given byte offset, nothing allocated.
template <typename P>
typename P::tensor * over(typename P::context * ctx, typename P::tensor * a, int n_dims, const int64_t * ne,
                          size_t offset) {
    void * data = a->data != nullptr ? static_cast<char *>(a->data) + offset : nullptr;
    return new_tensor<P>(ctx, (int)a->type, n_dims, ne, place::at, data);
}

// An I32 parameter tensor in the pool holding the values in order.
template <typename P>
typename P::tensor * params(typename P::context * ctx, std::initializer_list<int32_t> values) {
    typename P::tensor * t = new_pool_tensor<P>(ctx, P::I32, (int64_t)values.size());
    if (t == nullptr) return nullptr;
    int32_t * dst = static_cast<int32_t *>(t->data);
    for (int32_t v : values) *dst++ = v;
    return t;
}

// Names a parameter tensor (none: unnamed) in the generations whose records carry names.
template <typename P>
typename P::tensor * named(typename P::tensor * t, const char * name) {
    if constexpr (P::has_names) {
        if (t != nullptr && name != nullptr) shape::set_name(t, name);
    }
    return t;
}

// The last step of every constructor: the gradient (a new tensor like the result) when asked,
// then the links. No node when the result, a parameter tensor or the gradient is missing.
template <typename P>
typename P::tensor * link(typename P::context * ctx, typename P::tensor * r, int op, bool grad, typename P::tensor * src0,
                          typename P::tensor * src1, std::initializer_list<typename P::tensor *> opt = {},
                          bool params_missing = false) {
    if (r == nullptr || params_missing) return nullptr;
    typename P::tensor * g = nullptr;
    if (grad) {
        g = dup_tensor<P>(ctx, r);
        if (g == nullptr) return nullptr;
    }
    r->op = static_cast<decltype(r->op)>(op);
    r->grad = g;
    r->src0 = src0;
    r->src1 = src1;
    int k = 0;
    for (auto * o : opt) r->opt[k++] = o;
    return r;
}

// ---- element-wise ----

// One operand, no checks; the gradient when not in place and a has one.
template <typename P>
typename P::tensor * unary(typename P::context * ctx, typename P::tensor * a, int op, bool inplace) {
    if (a == nullptr) return nullptr;
    const bool grad = !inplace && has_grad(a);
    return link<P>(ctx, like<P>(ctx, a, inplace), op, grad, a, nullptr);
}

// As unary, but there is no gradient rule: a gradient on a is refused unless in place.
template <typename P>
typename P::tensor * unary_no_grad(typename P::context * ctx, typename P::tensor * a, int op, bool inplace) {
    if (a == nullptr) return nullptr;
    if (!inplace && has_grad(a)) P::fail(__LINE__, "false");
    return link<P>(ctx, like<P>(ctx, a, inplace), op, false, a, nullptr);
}

// Two operands: of one shape (ADD, SUB, MUL, DIV), or a tensor and a one-value tensor (ADD1,
// SCALE).
enum class operands { same_shape, with_scalar };

template <typename P>
typename P::tensor * binary(typename P::context * ctx, typename P::tensor * a, typename P::tensor * b, int op,
                            bool inplace, operands kind = operands::same_shape) {
    if (a == nullptr || b == nullptr) return nullptr;
    if (kind == operands::same_shape) {
        LECTERN_KCHECK(P, shape::are_same_shape(a, b), "ggml_are_same_shape(a, b)");
    } else {
        LECTERN_KCHECK(P, shape::is_scalar(b), "ggml_is_scalar(b)");
        LECTERN_KCHECK(P, (shape::is_padded_1d<P>(a)), "ggml_is_padded_1d(a)");
    }
    const bool grad = !inplace && (has_grad(a) || has_grad(b));
    return link<P>(ctx, like<P>(ctx, a, inplace), op, grad, a, b);
}

template <typename P>
typename P::tensor * with_scalar(typename P::context * ctx, typename P::tensor * a, typename P::tensor * b, int op,
                                 bool inplace) {
    return binary<P>(ctx, a, b, op, inplace, operands::with_scalar);
}

// Two operands, the result like a, no in-place form; the gradient when a (and, with b_counts,
// b) has one.
template <typename P>
typename P::tensor * pair(typename P::context * ctx, typename P::tensor * a, typename P::tensor * b, int op,
                          bool b_counts) {
    if (a == nullptr || b == nullptr) return nullptr;
    const bool grad = has_grad(a) || (b_counts && has_grad(b));
    return link<P>(ctx, dup_tensor<P>(ctx, a), op, grad, a, b);
}

// ---- reductions and shape producers ----

template <typename P>
typename P::tensor * sum(typename P::context * ctx, typename P::tensor * a, int op) {
    if (a == nullptr) return nullptr;
    const int64_t ne = 1;
    return link<P>(ctx, new_of<P>(ctx, (int)a->type, 1, &ne), op, has_grad(a), a, nullptr);
}

// Rows reduced to one element (SUM_ROWS in a's type with its gradient, MEAN in F32 without).
template <typename P>
typename P::tensor * per_row(typename P::context * ctx, typename P::tensor * a, int op, bool mean) {
    if (a == nullptr) return nullptr;
    if (mean && has_grad(a)) P::fail(__LINE__, "false");
    const int64_t ne[4] = {1, a->ne[1], a->ne[2], a->ne[3]};
    typename P::tensor * r = new_of<P>(ctx, mean ? P::F32 : (int)a->type, a->n_dims, ne);
    return link<P>(ctx, r, op, !mean && has_grad(a), a, nullptr);
}

// a tiled to b's shape; a itself when the shapes agree and a has no gradient.
template <typename P>
typename P::tensor * repeat(typename P::context * ctx, typename P::tensor * a, typename P::tensor * b, int op) {
    if (a == nullptr || b == nullptr) return nullptr;
    LECTERN_KASSERT(P, a->ne[0] > 0 && a->ne[1] > 0 && a->ne[2] > 0 && a->ne[3] > 0);
    LECTERN_KCHECK(P, shape::can_repeat(a, b), "ggml_can_repeat(a, b)");
    if (shape::are_same_shape(a, b) && !has_grad(a)) return a;
    int64_t ne[4];
    counts_of(b, ne);
    return link<P>(ctx, new_of<P>(ctx, (int)a->type, b->n_dims, ne), op, has_grad(a), a, b);
}

template <typename P>
typename P::tensor * diag(typename P::context * ctx, typename P::tensor * a, int op) {
    if (a == nullptr) return nullptr;
    LECTERN_KASSERT(P, a->ne[1] == 1);
    const int64_t ne[4] = {a->ne[0], a->ne[0], a->ne[2], a->ne[3]};
    const int n_dims = a->n_dims > 2 ? a->n_dims : 2;
    return link<P>(ctx, new_of<P>(ctx, (int)a->type, n_dims, ne), op, has_grad(a), a, nullptr);
}

template <typename P>
typename P::tensor * mul_mat(typename P::context * ctx, typename P::tensor * a, typename P::tensor * b, int op) {
    if (a == nullptr || b == nullptr) return nullptr;
    LECTERN_KCHECK(P, can_mul_mat(a, b), "ggml_can_mul_mat(a, b)");
    LECTERN_KCHECK(P, !shape::is_transposed(a), "!ggml_is_transposed(a)");
    const int64_t ne[4] = {a->ne[1], b->ne[1], a->ne[2], b->ne[3]};
    const int n_dims = a->n_dims < b->n_dims ? a->n_dims : b->n_dims;
    return link<P>(ctx, new_of<P>(ctx, P::F32, n_dims, ne), op, has_grad(a) || has_grad(b), a, b);
}

// Rows of a picked by the I32 indices in b (and, with c, the gradient of that: c lends the shape).
template <typename P>
typename P::tensor * get_rows(typename P::context * ctx, typename P::tensor * a, typename P::tensor * b,
                              typename P::tensor * c, int op) {
    if (a == nullptr || b == nullptr) return nullptr;
    LECTERN_KCHECK(P, shape::is_matrix(a) && shape::is_vector(b) && (int)b->type == P::I32,
                   "ggml_is_matrix(a) && ggml_is_vector(b) && b->type == GGML_TYPE_I32");
    const bool grad = has_grad(a) || has_grad(b);
    if (c == nullptr) {
        const int64_t ne[2] = {a->ne[0], b->ne[0]};
        return link<P>(ctx, new_of<P>(ctx, P::F32, 2, ne), op, grad, a, b);
    }
    LECTERN_KCHECK(P, shape::is_matrix(c) && (a->ne[0] == c->ne[0]), "ggml_is_matrix(c) && (a->ne[0] == c->ne[0])");
    const int64_t ne[2] = {c->ne[0], c->ne[1]};
    return link<P>(ctx, new_of<P>(ctx, P::F32, 2, ne), op, grad, a, b, {c});
}

// ---- windows: ACC adds b into a strided window of a, SET writes it there ----

template <typename P>
typename P::tensor * window(typename P::context * ctx, typename P::tensor * a, typename P::tensor * b, size_t nb1,
                            size_t nb2, size_t nb3, size_t offset, bool inplace, int op, bool acc) {
    if (a == nullptr || b == nullptr) return nullptr;
    if (acc) {
        LECTERN_KCHECK(P, shape::nelements(b) <= shape::nelements(a), "ggml_nelements(b) <= ggml_nelements(a)");
        LECTERN_KCHECK(P, (shape::is_contiguous<P>(a)), "ggml_is_contiguous(a)");
        LECTERN_KCHECK(P, (int)a->type == P::F32, "a->type == GGML_TYPE_F32");
        LECTERN_KCHECK(P, (int)b->type == P::F32, "b->type == GGML_TYPE_F32");
    } else {
        LECTERN_KCHECK(P, shape::nelements(a) >= shape::nelements(b), "ggml_nelements(a) >= ggml_nelements(b)");
    }
    // The window is kept as 32-bit values: one that does not fit would silently describe another.
    LECTERN_KASSERT(P, nb1 <= INT32_MAX && nb2 <= INT32_MAX && nb3 <= INT32_MAX && offset <= INT32_MAX);
    typename P::tensor * r = like<P>(ctx, a, inplace);
    typename P::tensor * p =
        r ? params<P>(ctx, {(int32_t)nb1, (int32_t)nb2, (int32_t)nb3, (int32_t)offset, inplace ? 1 : 0}) : nullptr;
    const bool grad = !inplace && (has_grad(a) || has_grad(b));
    return link<P>(ctx, r, op, grad, a, b, {p}, p == nullptr);
}

// a's values written into b: the result is a record over b's data.
template <typename P>
typename P::tensor * cpy(typename P::context * ctx, typename P::tensor * a, typename P::tensor * b, int op,
                         bool inplace) {
    if (a == nullptr || b == nullptr) return nullptr;
    LECTERN_KCHECK(P, shape::nelements(a) == shape::nelements(b), "ggml_nelements(a) == ggml_nelements(b)");
    const bool grad = !inplace && (has_grad(a) || has_grad(b));
    return link<P>(ctx, view_tensor<P>(ctx, b), op, grad, a, b);
}

// ---- reshapes and views ----

// a's data under new counts (b lends its shape when given), packed strides.
template <typename P>
typename P::tensor * reshape(typename P::context * ctx, typename P::tensor * a, typename P::tensor * b, int n_dims,
                             const int64_t * ne, int op) {
    if (a == nullptr) return nullptr;
    LECTERN_KCHECK(P, (shape::is_contiguous<P>(a)), "ggml_is_contiguous(a)");
    int64_t b_ne[4];
    if (b != nullptr) {
        LECTERN_KCHECK(P, (shape::is_contiguous<P>(b)), "ggml_is_contiguous(b)");
        LECTERN_KCHECK(P, shape::nelements(a) == shape::nelements(b), "ggml_nelements(a) == ggml_nelements(b)");
        counts_of(b, b_ne);
        n_dims = b->n_dims;
        ne = b_ne;
    } else {
        int64_t n = 1;
        for (int i = 0; i < n_dims; ++i) n *= ne[i];
        static const char * const kTexts[4] = {
            "ggml_nelements(a) == ne0", "ggml_nelements(a) == ne0*ne1", "ggml_nelements(a) == ne0*ne1*ne2",
            "ggml_nelements(a) == ne0*ne1*ne2*ne3"};
        LECTERN_KCHECK(P, shape::nelements(a) == n, kTexts[n_dims - 1]);
    }
    return link<P>(ctx, over<P>(ctx, a, n_dims, ne, 0), op, has_grad(a), a, nullptr);
}

// A window onto a's data at offset with the given counts and the strides its dimensions take
// (nb1 from two dimensions on, nb2 from three, nb3 at four; the others follow packed from the
// ones before). The window must lie inside a's data. With a gradient the offset is kept in `reserved`.
template <typename P>
typename P::tensor * view(typename P::context * ctx, typename P::tensor * a, int n_dims, const int64_t * ne,
                          size_t nb1, size_t nb2, size_t nb3, size_t offset, int op) {
    if (a == nullptr) return nullptr;
    kernels::view v{};
    v.type = (int)a->type;
    const auto & tr = P::traits(v.type);
    for (int i = 0; i < 4; ++i) v.ne[i] = i < n_dims ? ne[i] : 1;
    v.nb[0] = tr.type_size;
    v.nb[1] = n_dims >= 2 ? nb1 : v.nb[0] * (size_t)(v.ne[0] / tr.blck_size);
    v.nb[2] = n_dims >= 3 ? nb2 : v.nb[1] * (size_t)v.ne[1];
    v.nb[3] = n_dims >= 4 ? nb3 : v.nb[2] * (size_t)v.ne[2];
    const size_t view_bytes = kernels::nbytes<P>(v);
    const size_t src_bytes = extent_bytes<P>(a);
    LECTERN_KCHECK(P, view_bytes <= src_bytes && offset <= src_bytes - view_bytes,
                   "view_bytes + offset <= src_bytes");

    typename P::tensor * r = over<P>(ctx, a, n_dims, ne, offset);
    if (r == nullptr) return nullptr;
    memcpy(r->nb, v.nb, sizeof r->nb);
    r = link<P>(ctx, r, op, has_grad(a), a, nullptr);
    if constexpr (P::has_reserved) {
        if (r != nullptr && r->grad != nullptr) {
            const uint64_t offs = offset;
            memcpy(r->reserved, &offs, sizeof offs);
        }
    }
    return r;
}

template <typename P>
typename P::tensor * permute(typename P::context * ctx, typename P::tensor * a, int axis0, int axis1, int axis2,
                             int axis3, int op) {
    if (a == nullptr) return nullptr;
    LECTERN_KCHECK(P, axis0 >= 0 && axis0 < P::max_dims, "axis0 >= 0 && axis0 < GGML_MAX_DIMS");
    LECTERN_KCHECK(P, axis1 >= 0 && axis1 < P::max_dims, "axis1 >= 0 && axis1 < GGML_MAX_DIMS");
    LECTERN_KCHECK(P, axis2 >= 0 && axis2 < P::max_dims, "axis2 >= 0 && axis2 < GGML_MAX_DIMS");
    LECTERN_KCHECK(P, axis3 >= 0 && axis3 < P::max_dims, "axis3 >= 0 && axis3 < GGML_MAX_DIMS");
    LECTERN_KASSERT(P, axis0 != axis1);
    LECTERN_KASSERT(P, axis0 != axis2);
    LECTERN_KASSERT(P, axis0 != axis3);
    LECTERN_KASSERT(P, axis1 != axis2);
    LECTERN_KASSERT(P, axis1 != axis3);
    LECTERN_KASSERT(P, axis2 != axis3);
    typename P::tensor * r = view_tensor<P>(ctx, a);
    if (r == nullptr) return nullptr;
    const int axes[4] = {axis0, axis1, axis2, axis3};
    for (int k = 0; k < 4; ++k) {
        r->ne[axes[k]] = a->ne[k];
        r->nb[axes[k]] = a->nb[k];
    }
    r = link<P>(ctx, r, op, has_grad(a), a, nullptr);
    if constexpr (P::has_reserved) {
        if (r != nullptr && r->grad != nullptr) {
            for (int k = 0; k < 4; ++k) r->reserved[k] = (char)axes[k];
        }
    }
    return r;
}

template <typename P>
typename P::tensor * transpose(typename P::context * ctx, typename P::tensor * a, int op) {
    if (a == nullptr) return nullptr;
    typename P::tensor * r = view_tensor<P>(ctx, a);
    if (r == nullptr) return nullptr;
    r->ne[0] = a->ne[1];
    r->ne[1] = a->ne[0];
    r->nb[0] = a->nb[1];
    r->nb[1] = a->nb[0];
    return link<P>(ctx, r, op, has_grad(a), a, nullptr);
}

// ---- masks, soft-max, positions ----

// Causal masks (parameters n_past and the in-place flag in src1) and soft-max (none): the result
// has a gradient whenever a has one, in place or not.
template <typename P>
typename P::tensor * mask(typename P::context * ctx, typename P::tensor * a, int n_past, bool inplace, int op,
                          const char * param_name) {
    if (a == nullptr) return nullptr;
    typename P::tensor * r = like<P>(ctx, a, inplace);
    typename P::tensor * p = r ? named<P>(params<P>(ctx, {n_past, inplace ? 1 : 0}), param_name) : nullptr;
    return link<P>(ctx, r, op, has_grad(a), a, p, {}, p == nullptr);
}

template <typename P>
typename P::tensor * soft_max(typename P::context * ctx, typename P::tensor * a, int op, bool inplace) {
    if (a == nullptr) return nullptr;
    return link<P>(ctx, like<P>(ctx, a, inplace), op, has_grad(a), a, nullptr);
}

template <typename P>
typename P::tensor * rope(typename P::context * ctx, typename P::tensor * a, int n_past, int n_dims, int mode,
                          bool inplace, int op) {
    if (a == nullptr) return nullptr;
    LECTERN_KASSERT(P, n_past >= 0);
    typename P::tensor * r = like<P>(ctx, a, inplace);
    typename P::tensor * p = r ? params<P>(ctx, {n_past, n_dims, mode}) : nullptr;
    return link<P>(ctx, r, op, !inplace && has_grad(a), a, p, {}, p == nullptr);
}

// Operations without a gradient rule over a's positions: ROPE_BACK (a new tensor, parameters
// named) and ALIBI (always in place).
template <typename P>
typename P::tensor * position_no_grad(typename P::context * ctx, typename P::tensor * a,
                                      std::initializer_list<int32_t> values, bool inplace, int op,
                                      const char * param_name) {
    if (a == nullptr) return nullptr;
    LECTERN_KCHECK(P, *values.begin() >= 0, "n_past >= 0");
    if (has_grad(a)) P::fail(__LINE__, "false");
    typename P::tensor * r = like<P>(ctx, a, inplace);
    typename P::tensor * p = r ? named<P>(params<P>(ctx, values), param_name) : nullptr;
    return link<P>(ctx, r, op, false, a, p, {}, p == nullptr);
}

// ---- convolutions and fused attention ----

template <typename P>
typename P::tensor * conv_1d(typename P::context * ctx, typename P::tensor * a, typename P::tensor * b, int stride,
                             int op) {
    if (a == nullptr || b == nullptr) return nullptr;
    LECTERN_KCHECK(P, shape::is_matrix(b), "ggml_is_matrix(b)");
    LECTERN_KASSERT(P, a->ne[1] == b->ne[1]);
    LECTERN_KASSERT(P, a->ne[3] == 1);
    if (has_grad(a) || has_grad(b)) P::fail(__LINE__, "false");
    const int64_t ne[2] = {b->ne[0] / stride, a->ne[2]};
    return link<P>(ctx, new_of<P>(ctx, P::F32, 2, ne), op, false, a, b);
}

template <typename P>
typename P::tensor * flash_attn(typename P::context * ctx, typename P::tensor * q, typename P::tensor * k,
                                typename P::tensor * v, bool masked, int op) {
    if (q == nullptr || k == nullptr || v == nullptr) return nullptr;
    LECTERN_KCHECK(P, can_mul_mat(k, q), "ggml_can_mul_mat(k, q)");
    if (has_grad(q) || has_grad(k) || has_grad(v)) P::fail(__LINE__, "false");
    int64_t ne[4];
    counts_of(q, ne);
    typename P::tensor * r = new_of<P>(ctx, P::F32, 4, ne);
    typename P::tensor * m = r ? params<P>(ctx, {masked ? 1 : 0}) : nullptr;
    return link<P>(ctx, r, op, false, q, k, {v, m}, m == nullptr);
}

template <typename P>
typename P::tensor * flash_ff(typename P::context * ctx, typename P::tensor * a, typename P::tensor * b0,
                              typename P::tensor * b1, typename P::tensor * c0, typename P::tensor * c1, int op) {
    if (a == nullptr || b0 == nullptr || b1 == nullptr || c0 == nullptr || c1 == nullptr) return nullptr;
    LECTERN_KCHECK(P, can_mul_mat(b0, a), "ggml_can_mul_mat(b0, a)");
    if (has_grad(a) || has_grad(b0) || has_grad(b1) || has_grad(c0) || has_grad(c1)) P::fail(__LINE__, "false");
    int64_t ne[4];
    counts_of(a, ne);
    return link<P>(ctx, new_of<P>(ctx, P::F32, 4, ne), op, false, a, b0, {b1, c0, c1});
}

// ---- caller-supplied row functions ----

// The callback's address goes into a two-element I32 tensor in opt[0], made before the result.
template <typename P, typename F>
typename P::tensor * map(typename P::context * ctx, typename P::tensor * a, typename P::tensor * b, F fun, bool inplace,
                         int op) {
    static_assert(sizeof(F) == 2 * sizeof(int32_t), "the callback fills the two elements");
    if (a == nullptr) return nullptr;
    if (b != nullptr) {
        LECTERN_KCHECK(P, shape::are_same_shape(a, b), "ggml_are_same_shape(a, b)");
    }
    typename P::tensor * p = new_pool_tensor<P>(ctx, P::I32, 2);
    if (p == nullptr) return nullptr;
    memcpy(p->data, &fun, sizeof fun);
    const bool grad = !inplace && (has_grad(a) || (b != nullptr && has_grad(b)));
    return link<P>(ctx, like<P>(ctx, a, inplace), op, grad, a, b, {p});
}

}  // namespace lectern::core::legacy
