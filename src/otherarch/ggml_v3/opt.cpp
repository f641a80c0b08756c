// Optimisers of the v3 library: Adam and L-BFGS (bodies shared with the other generations in
// core/tensor/opt.h).
#include "core/tensor/opt.h"
#include "otherarch/ggml_v3/policy.h"

namespace {
using O = lectern::core::tensor::opt::library<lectern::v3::periphery>;
}

// Exposes the shared optimisers through v3's C types, with O binding them to v3's records. A
// caller takes default parameters, adjusts them, and either makes one ggml_v3_opt call or keeps a
// context, set up by init before any resume. These assertions tie the ends of the result codes
// together, because the functions below cast them straight to v3's enum.
static_assert((int)GGML_V3_OPT_CANCEL == (int)lectern::core::tensor::opt::cancelled, "the result codes");
static_assert((int)GGML_V3_LINESEARCH_INVALID_PARAMETERS == (int)lectern::core::tensor::opt::ls_bad_step,
              "the result codes");

struct ggml_v3_opt_params ggml_v3_opt_default_params(enum ggml_v3_opt_type type) { return O::default_params(type); }

void ggml_v3_opt_init(struct ggml_v3_context * ctx, struct ggml_v3_opt_context * opt, struct ggml_v3_opt_params params,
                      int64_t nx) {
    O::init(ctx, opt, params, nx);
}

// For callers that have already built the forward graph gf and backward graph gb of f.
enum ggml_v3_opt_result ggml_v3_opt_resume_g(struct ggml_v3_context * ctx, struct ggml_v3_opt_context * opt,
                                             struct ggml_v3_tensor * f, struct ggml_v3_cgraph * gf,
                                             struct ggml_v3_cgraph * gb, ggml_v3_opt_callback callback,
                                             void * callback_data) {
    return (ggml_v3_opt_result)O::resume_g(ctx, opt, f, gf, gb, callback, callback_data);
}

enum ggml_v3_opt_result ggml_v3_opt_resume(struct ggml_v3_context * ctx, struct ggml_v3_opt_context * opt,
                                           struct ggml_v3_tensor * f) {
    return (ggml_v3_opt_result)O::resume(ctx, opt, f);
}

// Needs no optimiser context from the caller.
enum ggml_v3_opt_result ggml_v3_opt(struct ggml_v3_context * ctx, struct ggml_v3_opt_params params,
                                    struct ggml_v3_tensor * f) {
    return (ggml_v3_opt_result)O::run(ctx, params, f);
}
