// Optimisers of the v2 library: the legacy family's Adam and L-BFGS over v2 graphs, with v2's
// defaults. The backward graph is built on fresh gradient tensors, so the caller's seed gradients
// are not touched.
#include "core/legacy/opt.h"

#include "otherarch/ggml_v2/policy.h"

using P = lectern::v2::policy;

namespace lectern::v2 {

namespace {

struct opt_face {
    using params = ggml_v2_opt_params;
    using graph = ggml_v2_cgraph;
    static constexpr int max_params = GGML_V2_MAX_PARAMS;
    static constexpr bool keep = true;

    static ggml_v2_context * own_context() {
        ggml_v2_init_params ip = {16 * 1024 * 1024, nullptr, false};
        return ggml_v2_init(ip);
    }
    static void free_context(ggml_v2_context * ctx) { ggml_v2_free(ctx); }

    static graph build_forward(ggml_v2_tensor * f) { return ggml_v2_build_forward(f); }
    static graph build_backward(ggml_v2_context * ctx, graph * gf, bool keep) {
        return ggml_v2_build_backward(ctx, gf, keep);
    }
    static void reset(graph * g) { ggml_v2_graph_reset(g); }
    static void compute(ggml_v2_context * ctx, graph * g) { ggml_v2_graph_compute(ctx, g); }
    static void print(const graph * g) { ggml_v2_graph_print(g); }
    static void dump_dot(const graph * gb, const graph * gf, const char * filename) {
        ggml_v2_graph_dump_dot(gb, gf, filename);
    }
    static ggml_v2_tensor * new_vector(ggml_v2_context * ctx, int n) {
        return ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, n);
    }
};

using opt = core::legacy::opt_ops<P, opt_face>;

}  // namespace

}  // namespace lectern::v2

extern "C" {

GGML_V2_API struct ggml_v2_opt_params ggml_v2_opt_default_params(enum ggml_v2_opt_type type) {
    return lectern::core::legacy::default_params<ggml_v2_opt_params>((int)type);
}

GGML_V2_API enum ggml_v2_opt_result ggml_v2_opt(struct ggml_v2_context * ctx, struct ggml_v2_opt_params params,
                                                struct ggml_v2_tensor * f) {
    return (enum ggml_v2_opt_result)lectern::v2::opt::opt(ctx, params, f);
}

}  // extern "C"
