// Nodes of the v3 library that call caller-supplied functions (bodies in core/tensor/ops_custom.h).
#include "core/tensor/ops_custom.h"
#include "otherarch/ggml_v3/policy.h"

namespace ops = lectern::core::tensor::ops;
using lectern::core::tensor::opcode;
using ops::fn_address;
using P = lectern::v3::policy;

// Building the node does not call fun; it runs when the graph is computed, so it must still be
// loaded then. fn_address drops the function's type, and the opcode is what tells the kernel which
// signature to call. Opcode and typedef must therefore match in every wrapper here.
ggml_v3_tensor * ggml_v3_map_unary_f32(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_unary_op_f32_t fun) {
    return ops::map_f32<P>(ctx, opcode::MAP_UNARY, fn_address(fun), false, a);
}
// The true flag makes the result share a's storage, so computing the node overwrites a.
ggml_v3_tensor * ggml_v3_map_unary_inplace_f32(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_unary_op_f32_t fun) {
    return ops::map_f32<P>(ctx, opcode::MAP_UNARY, fn_address(fun), true, a);
}
// Binary maps have their own helper, which takes no opcode and expects the operands before the
// function. Mind the different argument order when copying one of the neighbouring wrappers.
ggml_v3_tensor * ggml_v3_map_binary_f32(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b, ggml_v3_binary_op_f32_t fun) {
    return ops::map_binary_f32<P>(ctx, a, b, fn_address(fun), false);
}
ggml_v3_tensor * ggml_v3_map_binary_inplace_f32(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b, ggml_v3_binary_op_f32_t fun) {
    return ops::map_binary_f32<P>(ctx, a, b, fn_address(fun), true);
}
// Takes the same path as the unary map and differs only in the opcode and the callback type. The
// f32 wrappers have no n_tasks parameter, and their rows in the operation table ask for no
// splitting.
ggml_v3_tensor * ggml_v3_map_custom1_f32(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_custom1_op_f32_t fun) {
    return ops::map_f32<P>(ctx, opcode::MAP_CUSTOM1_F32, fn_address(fun), false, a);
}
ggml_v3_tensor * ggml_v3_map_custom1_inplace_f32(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_custom1_op_f32_t fun) {
    return ops::map_f32<P>(ctx, opcode::MAP_CUSTOM1_F32, fn_address(fun), true, a);
}
// Operands follow the in-place flag as trailing arguments, and their number has to fit the opcode:
// one for CUSTOM1, two for CUSTOM2 and three for CUSTOM3.
ggml_v3_tensor * ggml_v3_map_custom2_f32(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b, ggml_v3_custom2_op_f32_t fun) {
    return ops::map_f32<P>(ctx, opcode::MAP_CUSTOM2_F32, fn_address(fun), false, a, b);
}
ggml_v3_tensor * ggml_v3_map_custom2_inplace_f32(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b, ggml_v3_custom2_op_f32_t fun) {
    return ops::map_f32<P>(ctx, opcode::MAP_CUSTOM2_F32, fn_address(fun), true, a, b);
}
ggml_v3_tensor * ggml_v3_map_custom3_f32(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b, ggml_v3_tensor * c,
                                   ggml_v3_custom3_op_f32_t fun) {
    return ops::map_f32<P>(ctx, opcode::MAP_CUSTOM3_F32, fn_address(fun), false, a, b, c);
}
ggml_v3_tensor * ggml_v3_map_custom3_inplace_f32(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b, ggml_v3_tensor * c,
                                           ggml_v3_custom3_op_f32_t fun) {
    return ops::map_f32<P>(ctx, opcode::MAP_CUSTOM3_F32, fn_address(fun), true, a, b, c);
}
// Unlike the f32 form, this one takes a task count and a userdata pointer. The operation table
// splits these nodes by task_rule::custom, so several threads may run fun at once on the same
// userdata. Whatever userdata points to must outlive the graph's computation.
ggml_v3_tensor * ggml_v3_map_custom1(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_custom1_op_t fun, int n_tasks, void * userdata) {
    return ops::map_custom<P>(ctx, opcode::MAP_CUSTOM1, fn_address(fun), n_tasks, userdata, false, a);
}
ggml_v3_tensor * ggml_v3_map_custom1_inplace(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_custom1_op_t fun, int n_tasks,
                                       void * userdata) {
    return ops::map_custom<P>(ctx, opcode::MAP_CUSTOM1, fn_address(fun), n_tasks, userdata, true, a);
}
ggml_v3_tensor * ggml_v3_map_custom2(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b, ggml_v3_custom2_op_t fun, int n_tasks,
                               void * userdata) {
    return ops::map_custom<P>(ctx, opcode::MAP_CUSTOM2, fn_address(fun), n_tasks, userdata, false, a, b);
}
// In place refers to the first operand: a is overwritten and b is only an input.
ggml_v3_tensor * ggml_v3_map_custom2_inplace(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b, ggml_v3_custom2_op_t fun,
                                       int n_tasks, void * userdata) {
    return ops::map_custom<P>(ctx, opcode::MAP_CUSTOM2, fn_address(fun), n_tasks, userdata, true, a, b);
}
ggml_v3_tensor * ggml_v3_map_custom3(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b, ggml_v3_tensor * c,
                               ggml_v3_custom3_op_t fun, int n_tasks, void * userdata) {
    return ops::map_custom<P>(ctx, opcode::MAP_CUSTOM3, fn_address(fun), n_tasks, userdata, false, a, b, c);
}
// As with the smaller in-place forms, only a gives up its storage. With n_tasks above 1, fun must
// confine each task to its own share of the result, since the tasks write to the same memory.
ggml_v3_tensor * ggml_v3_map_custom3_inplace(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b, ggml_v3_tensor * c,
                                       ggml_v3_custom3_op_t fun, int n_tasks, void * userdata) {
    return ops::map_custom<P>(ctx, opcode::MAP_CUSTOM3, fn_address(fun), n_tasks, userdata, true, a, b, c);
}
