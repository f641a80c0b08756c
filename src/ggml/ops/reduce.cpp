// Reductions, repetition and joining of the current library (bodies in core/tensor/ops_reduce.h).
#include "core/tensor/ops_reduce.h"
#include "ggml/policy.h"

namespace ops = lectern::core::tensor::ops;
using P = lectern::ggml::policy;

// Each function here only fixes the policy type: node building, checks and gradients all happen in
// the shared template, so a change there reaches every policy that instantiates it.
ggml_tensor * ggml_sum(ggml_context * ctx, ggml_tensor * a) { return ops::sum<P>(ctx, a); }
ggml_tensor * ggml_sum_rows(ggml_context * ctx, ggml_tensor * a) { return ops::sum_rows<P>(ctx, a); }
ggml_tensor * ggml_mean(ggml_context * ctx, ggml_tensor * a) { return ops::mean<P>(ctx, a); }
ggml_tensor * ggml_argmax(ggml_context * ctx, ggml_tensor * a) { return ops::argmax<P>(ctx, a); }
ggml_tensor * ggml_repeat(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) { return ops::repeat<P>(ctx, a, b); }
// The reverse of repeat: a is the larger tensor, and its repetitions are summed down to the shape
// of b.
ggml_tensor * ggml_repeat_back(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) { return ops::repeat_back<P>(ctx, a, b); }
ggml_tensor * ggml_concat(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) { return ops::concat<P>(ctx, a, b); }
