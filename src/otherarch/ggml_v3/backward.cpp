// Reverse-mode differentiation of v3 graphs (bodies shared with the other generations in
// core/tensor/backward.h).
#include "core/tensor/backward.h"
#include "otherarch/ggml_v3/policy.h"

namespace backward = lectern::core::tensor::backward;
using P = lectern::v3::policy;

// The policy P is bound at compile time, so an edit to the shared body also reaches the other
// generations, while a difference meant for v3 alone has to go through P.
void ggml_v3_build_backward_expand(struct ggml_v3_context * ctx, struct ggml_v3_cgraph * gf, struct ggml_v3_cgraph * gb,
                                   bool keep) {
    backward::build_backward_expand<P>(ctx, gf, gb, keep);
}

// The checkpoints array carries no length of its own, so n_checkpoints must not exceed the number
// of tensors it holds.
void ggml_v3_build_backward_gradient_checkpointing(struct ggml_v3_context * ctx, struct ggml_v3_cgraph * gf,
                                                   struct ggml_v3_cgraph * gb, struct ggml_v3_cgraph * gb_tmp,
                                                   struct ggml_v3_tensor ** checkpoints, int n_checkpoints) {
    backward::build_backward_gradient_checkpointing<P>(ctx, gf, gb, gb_tmp, checkpoints, n_checkpoints);
}
