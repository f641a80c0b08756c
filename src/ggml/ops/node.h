// Shared steps of the graph-node constructors: result allocation that stops on a full pool,
// and gradient attachment.
#pragma once

#include <climits>

#include "ggml/ggml-impl.h"

#ifndef MAX
#define MAX(a, b) ((a) > (b) ? (a) : (b))
#endif
#ifndef MIN
#define MIN(a, b) ((a) < (b) ? (a) : (b))
#endif

namespace lectern::ops {

// A constructor never writes into a result the pool could not hold.
inline ggml_tensor * must(ggml_tensor * tensor) {
    GGML_ASSERT(tensor != NULL);
    return tensor;
}

inline ggml_tensor * new_dup(ggml_context * ctx, const ggml_tensor * a) { return must(ggml_dup_tensor(ctx, a)); }
inline ggml_tensor * new_view(ggml_context * ctx, ggml_tensor * a) { return must(ggml_view_tensor(ctx, a)); }
inline ggml_tensor * new_dup_or_view(ggml_context * ctx, ggml_tensor * a, bool inplace) {
    return inplace ? new_view(ctx, a) : new_dup(ctx, a);
}
inline ggml_tensor * new_tensor(ggml_context * ctx, ggml_type type, int n_dims, const int64_t * ne) {
    return must(ggml_new_tensor(ctx, type, n_dims, ne));
}
inline ggml_tensor * new_tensor_4d(ggml_context * ctx, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return new_tensor(ctx, type, 4, ne);
}

inline bool has_grad(const ggml_tensor * t) { return t != nullptr && t->grad != nullptr; }

// The result's gradient: a fresh tensor of its type and shape, created right after it.
inline void attach_grad(ggml_context * ctx, ggml_tensor * result, bool is_node) {
    result->grad = is_node ? new_dup(ctx, result) : nullptr;
}

inline void set_srcs(ggml_tensor * result, ggml_op op, ggml_tensor * s0, ggml_tensor * s1 = nullptr,
                     ggml_tensor * s2 = nullptr) {
    result->op = op;
    result->src[0] = s0;
    result->src[1] = s1;
    result->src[2] = s2;
}

// The window of ACC and SET: strides, offset and the in-place flag as 32-bit parameters. The
// kernels read them back from 32-bit slots, so a larger value would address another window.
struct window_params {
    int32_t v[5];
};
inline window_params make_window_params(size_t nb1, size_t nb2, size_t nb3, size_t offset, bool inplace) {
    GGML_ASSERT(nb1 <= INT32_MAX && nb2 <= INT32_MAX && nb3 <= INT32_MAX && offset <= INT32_MAX);
    return {{(int32_t) nb1, (int32_t) nb2, (int32_t) nb3, (int32_t) offset, inplace ? 1 : 0}};
}

}  // namespace lectern::ops
