// Reductions, repetition and joining of the v3 library (bodies in core/tensor/ops_reduce.h).
#include "core/tensor/ops_reduce.h"
#include "otherarch/ggml_v3/policy.h"

namespace ops = lectern::core::tensor::ops;
using P = lectern::v3::policy;

// Forwards v3's reductions, repetition and joining to the shared templates. None takes an in-place
// flag, as the result generally differs in shape from a.
ggml_v3_tensor * ggml_v3_sum(ggml_v3_context * ctx, ggml_v3_tensor * a) { return ops::sum<P>(ctx, a); }
ggml_v3_tensor * ggml_v3_sum_rows(ggml_v3_context * ctx, ggml_v3_tensor * a) { return ops::sum_rows<P>(ctx, a); }
ggml_v3_tensor * ggml_v3_mean(ggml_v3_context * ctx, ggml_v3_tensor * a) { return ops::mean<P>(ctx, a); }
ggml_v3_tensor * ggml_v3_argmax(ggml_v3_context * ctx, ggml_v3_tensor * a) { return ops::argmax<P>(ctx, a); }
// b gives only the target shape; each of its sizes must be a multiple of a's.
ggml_v3_tensor * ggml_v3_repeat(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b) { return ops::repeat<P>(ctx, a, b); }
// The reverse: the repeated copies in a are summed down to b's shape.
ggml_v3_tensor * ggml_v3_repeat_back(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b) { return ops::repeat_back<P>(ctx, a, b); }
ggml_v3_tensor * ggml_v3_concat(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b) { return ops::concat<P>(ctx, a, b); }
