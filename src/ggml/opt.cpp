// Optimisers of the current library: Adam and L-BFGS (bodies shared with the older generations in
// core/tensor/opt.h).
#include "core/tensor/opt.h"
#include "ggml/policy.h"

namespace {
using O = lectern::core::tensor::opt::library<lectern::ggml::periphery>;
}

// The wrappers below cast the shared code's result straight to ggml_opt_result, so both
// enumerations must number their outcomes alike. These asserts tie one ordinary result and one
// line-search failure together; renumbering either of them on one side stops the build.
static_assert((int)GGML_OPT_RESULT_CANCELLED == (int)lectern::core::tensor::opt::cancelled, "the result codes");
static_assert((int)GGML_LS_BAD_STEP == (int)lectern::core::tensor::opt::ls_bad_step, "the result codes");

extern "C" {

GGML_API struct ggml_opt_params ggml_opt_default_params(enum ggml_opt_type type) { return O::default_params(type); }

GGML_API void ggml_opt_init(struct ggml_context * ctx, struct ggml_opt_context * opt, struct ggml_opt_params params,
                            int64_t nx) {
    O::init(ctx, opt, params, nx);
}

GGML_API enum ggml_opt_result ggml_opt_resume_g(struct ggml_context * ctx, struct ggml_opt_context * opt,
                                                struct ggml_tensor * f, struct ggml_cgraph * gf,
                                                struct ggml_cgraph * gb, ggml_opt_callback callback,
                                                void * callback_data) {
    // Expects opt to have been set up by ggml_opt_init, and evaluates through the graphs the
    // caller built for f.
    return (ggml_opt_result)O::resume_g(ctx, opt, f, gf, gb, callback, callback_data);
}

GGML_API enum ggml_opt_result ggml_opt_resume(struct ggml_context * ctx, struct ggml_opt_context * opt,
                                              struct ggml_tensor * f) {
    return (ggml_opt_result)O::resume(ctx, opt, f);
}

GGML_API enum ggml_opt_result ggml_opt(struct ggml_context * ctx, struct ggml_opt_params params,
                                       struct ggml_tensor * f) {
    // No optimiser context comes from the caller or goes back, so progress cannot be continued
    // afterwards; ggml_opt_init with a resume call keeps it.
    return (ggml_opt_result)O::run(ctx, params, f);
}

}  // extern "C"
