// Nodes that call caller-supplied functions.
#pragma once

#include "core/tensor/ops_common.h"

namespace lectern::core::tensor::ops {

// The older forms: words 0-1 the element function.
template <typename P>
tensor_of<P> * map_f32(context_of<P> * ctx, opcode op, const void * fun, bool inplace, tensor_of<P> * a,
                       tensor_of<P> * b = nullptr, tensor_of<P> * c = nullptr) {
    const bool is_node = !inplace && (has_grad(a) || has_grad(b) || has_grad(c));
    tensor_of<P> * result = same_shape_node<P>(ctx, inplace, is_node, op, a, b, c);
    set_ptr<0>(result, fun);
    return result;
}

template <typename P>
tensor_of<P> * map_binary_f32(context_of<P> * ctx, tensor_of<P> * a, tensor_of<P> * b, const void * fun, bool inplace) {
    LECTERN_KCHECK(P, are_same_shape(a, b), "ggml_are_same_shape(a, b)");
    return map_f32<P>(ctx, opcode::MAP_BINARY, fun, inplace, a, b);
}

// Words 0-1 the function, 2 the task count, 3 zero, 4-5 the user data.
template <typename P>
tensor_of<P> * map_custom(context_of<P> * ctx, opcode op, const void * fun, int n_tasks, void * userdata, bool inplace,
                          tensor_of<P> * a, tensor_of<P> * b = nullptr, tensor_of<P> * c = nullptr) {
    LECTERN_KCHECK(P, n_tasks == -1 || n_tasks > 0, "n_tasks == GGML_N_TASKS_MAX || n_tasks > 0");
    const bool is_node = !inplace && (has_grad(a) || has_grad(b) || has_grad(c));
    tensor_of<P> * result = same_shape_node<P>(ctx, inplace, is_node, op, a, b, c);
    set_ptr<0>(result, fun);
    set_i32<2>(result, n_tasks);
    set_i32<3>(result, 0);
    set_ptr<4>(result, userdata);
    return result;
}

// A function pointer of any signature as the address the words store.
template <typename F>
const void * fn_address(F f) {
    return reinterpret_cast<const void *>(reinterpret_cast<void (*)()>(f));
}

}  // namespace lectern::core::tensor::ops
