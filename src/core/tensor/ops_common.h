// The steps every operation constructor shares, written once for every tensor-library generation
// whose records share the current model (ne/nb, op, 16 op_params words, grad, src[], name).
//
// A constructor computes nothing: it makes the result tensor, writes the operation, its parameter
// words and its sources, and decides whether the result takes part in differentiation. The
// constructors are templates over a generation's policy P, which provides:
//   - the records P::tensor and P::context;
//   - tensor creation as the generation does it: P::new_tensor_impl(ctx, type, n_dims, ne,
//     view_src, view_offs), P::dup_tensor(ctx, t), P::view_tensor(ctx, t) and
//     P::format_name(t, fmt, ...);
//   - P::traits(type) (type_size, blck_size, is_quantized), the type numbers P::F32, P::F16,
//     P::I32, and P::max_dims, P::max_src, P::unary_op_count;
//   - P::fail(line, cond), the generation's fatal assertion.
// Conditions are stated once, in the current library's spelling; a generation's fail() prints
// them in its own words.
#pragma once

#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/kernels/view.h"
#include "core/tensor/opcode.h"
#include "core/tensor/pool.h"
#include "core/tensor/shape.h"

namespace lectern::core::tensor::ops {

template <typename P>
using tensor_of = typename P::tensor;
template <typename P>
using context_of = typename P::context;
// The generation's element-type enumeration, as its records store it.
template <typename P>
using type_of = decltype(std::declval<typename P::tensor &>().type);

template <typename P>
constexpr type_of<P> as_type(int type) {
    return static_cast<type_of<P>>(type);
}

// A constructor never writes into a result the pool could not hold.
template <typename P>
tensor_of<P> * must(tensor_of<P> * tensor) {
    LECTERN_KCHECK(P, tensor != nullptr, "tensor != NULL");
    return tensor;
}

template <typename P>
tensor_of<P> * new_dup(context_of<P> * ctx, const tensor_of<P> * a) {
    return must<P>(P::dup_tensor(ctx, a));
}
template <typename P>
tensor_of<P> * new_view(context_of<P> * ctx, tensor_of<P> * a) {
    return must<P>(P::view_tensor(ctx, a));
}
template <typename P>
tensor_of<P> * new_dup_or_view(context_of<P> * ctx, tensor_of<P> * a, bool inplace) {
    return inplace ? new_view<P>(ctx, a) : new_dup<P>(ctx, a);
}
template <typename P>
tensor_of<P> * new_tensor(context_of<P> * ctx, int type, int n_dims, const int64_t * ne) {
    return must<P>(P::new_tensor_impl(ctx, as_type<P>(type), n_dims, ne, nullptr, 0));
}
template <typename P>
tensor_of<P> * new_tensor_4d(context_of<P> * ctx, int type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1,
                             int64_t ne3 = 1) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return new_tensor<P>(ctx, type, 4, ne);
}

template <typename T>
bool has_grad(const T * t) {
    return t != nullptr && t->grad != nullptr;
}

// The "refuse" rule: an operation without a backward rule stops when a source has a gradient.
template <typename P>
void refuse_grad(bool any_grad) {
    if (any_grad) P::fail(__LINE__, "false");
}

// The result's gradient: a fresh tensor of its type and shape, created right after it.
template <typename P>
void attach_grad(context_of<P> * ctx, tensor_of<P> * result, bool is_node) {
    result->grad = is_node ? new_dup<P>(ctx, result) : nullptr;
}

template <typename T>
void set_srcs(T * result, opcode op, T * s0, T * s1 = nullptr, T * s2 = nullptr) {
    result->op = static_cast<decltype(result->op)>(op);
    result->src[0] = s0;
    result->src[1] = s1;
    result->src[2] = s2;
}

// The result of a node of its first source's type and shape: dup(a) or, in place, view(a), with
// its gradient when is_node, the operation and the sources.
template <typename P>
tensor_of<P> * same_shape_node(context_of<P> * ctx, bool inplace, bool is_node, opcode op, tensor_of<P> * a,
                               tensor_of<P> * b = nullptr, tensor_of<P> * c = nullptr) {
    tensor_of<P> * result = new_dup_or_view<P>(ctx, a, inplace);
    attach_grad<P>(ctx, result, is_node);
    set_srcs(result, op, a, b, c);
    return result;
}

// ---- parameter words: 16 signed 32-bit words, floats bit for bit, 64-bit values low word first ----

template <int I, typename T>
void set_i32(T * t, int32_t v) {
    static_assert(I >= 0 && I < 16, "one of the 16 parameter words");
    t->op_params[I] = v;
}
template <int I, typename T>
void set_f32(T * t, float v) {
    static_assert(I >= 0 && I < 16, "one of the 16 parameter words");
    memcpy(&t->op_params[I], &v, sizeof v);
}
template <int I, typename T>
void set_u64(T * t, uint64_t v) {
    static_assert(I >= 0 && I + 1 < 16, "two of the 16 parameter words");
    t->op_params[I] = (int32_t)(uint32_t)(v & 0xffffffffu);
    t->op_params[I + 1] = (int32_t)(uint32_t)(v >> 32);
}
template <int I, typename T>
void set_ptr(T * t, const void * p) {
    set_u64<I>(t, (uint64_t)(uintptr_t)p);
}
// A boolean takes the first byte of its word; the other three stay zero.
template <int I, typename T>
void set_bool(T * t, bool v) {
    static_assert(I >= 0 && I < 16, "one of the 16 parameter words");
    t->op_params[I] = 0;
    reinterpret_cast<uint8_t *>(&t->op_params[I])[0] = v ? 1 : 0;
}
template <typename T, size_t N>
void set_words(T * t, const int32_t (&words)[N]) {
    static_assert(N <= 16, "at most 16 parameter words");
    memcpy(t->op_params, words, sizeof words);
}

// The window of ACC and SET: strides, offset and the in-place flag as 32-bit words. The kernels
// read them back from 32-bit words, so a larger value would address another window.
struct window_words {
    int32_t v[5];
};
template <typename P>
window_words make_window(size_t nb1, size_t nb2, size_t nb3, size_t offset, bool inplace) {
    LECTERN_KCHECK(P, nb1 <= INT32_MAX && nb2 <= INT32_MAX && nb3 <= INT32_MAX && offset <= INT32_MAX,
                   "nb1 <= INT32_MAX && nb2 <= INT32_MAX && nb3 <= INT32_MAX && offset <= INT32_MAX");
    return {{(int32_t)nb1, (int32_t)nb2, (int32_t)nb3, (int32_t)offset, inplace ? 1 : 0}};
}

}  // namespace lectern::core::tensor::ops
