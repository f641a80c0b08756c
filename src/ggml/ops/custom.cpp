// Nodes that call caller-supplied functions.
#include "ggml/ops/node.h"

using namespace lectern::ops;

namespace {

// Slots 0-1 the element function of the older forms.
ggml_tensor * map_f32(ggml_context * ctx, ggml_op op, const void * fun, bool inplace, ggml_tensor * a,
                      ggml_tensor * b = nullptr, ggml_tensor * c = nullptr) {
    // An in-place result shares the data of a, so it is not made a gradient node even if an input
    // has a gradient. The test also runs on b and c left at their null defaults, so has_grad has
    // to accept null.
    const bool is_node = !inplace && (has_grad(a) || has_grad(b) || has_grad(c));
    // The result is modelled on a alone; b and c have no say in its shape or type.
    ggml_tensor * result = new_dup_or_view(ctx, a, inplace);
    attach_grad(ctx, result, is_node);
    // On a 64-bit platform the pointer fills two 4-byte slots, so nothing else may be stored in
    // slot 1.
    ggml_set_op_params_ptr(result, 0, fun);
    set_srcs(result, op, a, b, c);
    return result;
}

// Slots 0-1 the function, 2 the task count, 3 zero, 4-5 the user data.
ggml_tensor * map_custom(ggml_context * ctx, ggml_op op, const void * fun, int n_tasks, void * userdata, bool inplace,
                         ggml_tensor * a, ggml_tensor * b = nullptr, ggml_tensor * c = nullptr) {
    // Stops a zero or otherwise unusable task count while the graph is being built, where the
    // caller is still on the stack, and not later when it runs.
    GGML_ASSERT(n_tasks == GGML_N_TASKS_MAX || n_tasks > 0);
    const bool is_node = !inplace && (has_grad(a) || has_grad(b) || has_grad(c));
    ggml_tensor * result = new_dup_or_view(ctx, a, inplace);
    attach_grad(ctx, result, is_node);
    ggml_set_op_params_ptr(result, 0, fun);
    ggml_set_op_params_i32(result, 2, n_tasks);
    // Filler that puts the next pointer at slot 4, byte 16, a multiple of 8. Whatever reads these
    // slots relies on the same positions.
    ggml_set_op_params_i32(result, 3, 0);
    // Only the address goes into the node, so the object behind it must stay alive until the last
    // computation of the graph.
    ggml_set_op_params_ptr(result, 4, userdata);
    set_srcs(result, op, a, b, c);
    return result;
}

// The function type is lost here, so the code that runs the node must cast back to the exact
// original type before calling; the op code is its only hint of which type that is.
inline const void * fn(void (*f)()) { return reinterpret_cast<const void *>(f); }
// Goes through one common function pointer type, so a callback of whatever signature fits the
// untyped parameter of the two helpers above.
template <typename F>
const void * fnp(F f) { return fn(reinterpret_cast<void (*)()>(f)); }

}  // namespace

// Once fnp has erased the type, the compiler can no longer check that op and callback belong
// together; a wrong op constant here would make the kernel call fun with the wrong signature.
ggml_tensor * ggml_map_unary_f32(ggml_context * ctx, ggml_tensor * a, ggml_unary_op_f32_t fun) {
    return map_f32(ctx, GGML_OP_MAP_UNARY, fnp(fun), false, a);
}
ggml_tensor * ggml_map_unary_inplace_f32(ggml_context * ctx, ggml_tensor * a, ggml_unary_op_f32_t fun) {
    return map_f32(ctx, GGML_OP_MAP_UNARY, fnp(fun), true, a);
}

ggml_tensor * ggml_map_binary_f32(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, ggml_binary_op_f32_t fun) {
    // The two inputs are walked element by element in step, so differing shapes must be refused
    // here; map_f32 does not compare them.
    GGML_ASSERT(ggml_are_same_shape(a, b));
    return map_f32(ctx, GGML_OP_MAP_BINARY, fnp(fun), false, a, b);
}
ggml_tensor * ggml_map_binary_inplace_f32(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, ggml_binary_op_f32_t fun) {
    GGML_ASSERT(ggml_are_same_shape(a, b));
    return map_f32(ctx, GGML_OP_MAP_BINARY, fnp(fun), true, a, b);
}

// Uses the same helper and slots as the unary map, but the different op tells the kernel to hand
// the callback whole tensors and not runs of floats.
ggml_tensor * ggml_map_custom1_f32(ggml_context * ctx, ggml_tensor * a, ggml_custom1_op_f32_t fun) {
    return map_f32(ctx, GGML_OP_MAP_CUSTOM1_F32, fnp(fun), false, a);
}
ggml_tensor * ggml_map_custom1_inplace_f32(ggml_context * ctx, ggml_tensor * a, ggml_custom1_op_f32_t fun) {
    return map_f32(ctx, GGML_OP_MAP_CUSTOM1_F32, fnp(fun), true, a);
}
// No shape check, unlike the binary map: the callback sees both tensors and has to cope with their
// shapes itself.
ggml_tensor * ggml_map_custom2_f32(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, ggml_custom2_op_f32_t fun) {
    return map_f32(ctx, GGML_OP_MAP_CUSTOM2_F32, fnp(fun), false, a, b);
}
ggml_tensor * ggml_map_custom2_inplace_f32(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, ggml_custom2_op_f32_t fun) {
    return map_f32(ctx, GGML_OP_MAP_CUSTOM2_F32, fnp(fun), true, a, b);
}
ggml_tensor * ggml_map_custom3_f32(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, ggml_tensor * c,
                                   ggml_custom3_op_f32_t fun) {
    return map_f32(ctx, GGML_OP_MAP_CUSTOM3_F32, fnp(fun), false, a, b, c);
}
ggml_tensor * ggml_map_custom3_inplace_f32(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, ggml_tensor * c,
                                           ggml_custom3_op_f32_t fun) {
    return map_f32(ctx, GGML_OP_MAP_CUSTOM3_F32, fnp(fun), true, a, b, c);
}

// This family adds a task count and user data to the node, so the callback can split its work and
// needs no global state.
ggml_tensor * ggml_map_custom1(ggml_context * ctx, ggml_tensor * a, ggml_custom1_op_t fun, int n_tasks, void * userdata) {
    return map_custom(ctx, GGML_OP_MAP_CUSTOM1, fnp(fun), n_tasks, userdata, false, a);
}
ggml_tensor * ggml_map_custom1_inplace(ggml_context * ctx, ggml_tensor * a, ggml_custom1_op_t fun, int n_tasks,
                                       void * userdata) {
    return map_custom(ctx, GGML_OP_MAP_CUSTOM1, fnp(fun), n_tasks, userdata, true, a);
}
ggml_tensor * ggml_map_custom2(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, ggml_custom2_op_t fun, int n_tasks,
                               void * userdata) {
    return map_custom(ctx, GGML_OP_MAP_CUSTOM2, fnp(fun), n_tasks, userdata, false, a, b);
}
ggml_tensor * ggml_map_custom2_inplace(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, ggml_custom2_op_t fun,
                                       int n_tasks, void * userdata) {
    return map_custom(ctx, GGML_OP_MAP_CUSTOM2, fnp(fun), n_tasks, userdata, true, a, b);
}
ggml_tensor * ggml_map_custom3(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, ggml_tensor * c,
                               ggml_custom3_op_t fun, int n_tasks, void * userdata) {
    return map_custom(ctx, GGML_OP_MAP_CUSTOM3, fnp(fun), n_tasks, userdata, false, a, b, c);
}
// The result reuses the data of a, so the callback overwrites its own first input as it writes.
ggml_tensor * ggml_map_custom3_inplace(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, ggml_tensor * c,
                                       ggml_custom3_op_t fun, int n_tasks, void * userdata) {
    return map_custom(ctx, GGML_OP_MAP_CUSTOM3, fnp(fun), n_tasks, userdata, true, a, b, c);
}
