// Reverse-mode differentiation of the current library's graphs (bodies shared with the older
// generations in core/tensor/backward.h).
#include "core/tensor/backward.h"
#include "ggml/policy.h"

namespace backward = lectern::core::tensor::backward;
using P = lectern::ggml::policy;

extern "C" {

// Gives the two backward-graph builders C linkage; each passes its arguments on unchanged to a
// shared template instantiated with this library's policy, so the differentiation rules themselves
// are changed in the shared header, not here.
GGML_API void ggml_build_backward_expand(struct ggml_context * ctx, struct ggml_cgraph * gf, struct ggml_cgraph * gb,
                                         bool keep) {
    backward::build_backward_expand<P>(ctx, gf, gb, keep);
}

GGML_API void ggml_build_backward_gradient_checkpointing(struct ggml_context * ctx, struct ggml_cgraph * gf,
                                                         struct ggml_cgraph * gb, struct ggml_cgraph * gb_tmp,
                                                         struct ggml_tensor ** checkpoints, int n_checkpoints) {
    // The count travels with the pointer because the checkpoint array carries no length of its
    // own.
    backward::build_backward_gradient_checkpointing<P>(ctx, gf, gb, gb_tmp, checkpoints, n_checkpoints);
}

}  // extern "C"
