// Optimisers of the v1 library: the legacy family's Adam and L-BFGS over v1 graphs, with v1's
// defaults, at most 16 parameter tensors, and the backward graph accumulating over the forward
// graph's own gradients. Dot products and norms are v1's dense dot product; Adam's moment updates
// fuse the multiply-adds of whole groups of 32 elements and round the rest separately.
#include <immintrin.h>

#include <cmath>

#include "core/legacy/opt.h"
#include "otherarch/ggml_v1/dot.h"
#include "otherarch/ggml_v1/policy.h"

using P = lectern::v1::policy;

namespace lectern::v1 {

namespace {

// y += x * v: fused for the elements filling whole groups of 32, product and sum rounded apart
// for the rest.
void fused_mad(int n, float * y, const float * x, float v) {
    const int np = n & ~31;
    const __m256 vv = _mm256_set1_ps(v);
    for (int i = 0; i < np; i += 8) {
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(_mm256_loadu_ps(x + i), vv, _mm256_loadu_ps(y + i)));
    }
    for (int i = np; i < n; ++i) {
        const float p = x[i] * v;
        y[i] = y[i] + p;
    }
}

struct opt_face {
    using params = ggml_v1_opt_params;
    using graph = ggml_v1_cgraph;
    static constexpr int max_params = GGML_V1_MAX_PARAMS;
    static constexpr bool keep = false;

    static ggml_v1_context * own_context() {
        ggml_v1_init_params ip = {16 * 1024 * 1024, nullptr};
        return ggml_v1_init(ip);
    }
    static void free_context(ggml_v1_context * ctx) { ggml_v1_free(ctx); }

    static graph build_forward(ggml_v1_tensor * f) { return ggml_v1_build_forward(f); }
    static graph build_backward(ggml_v1_context * ctx, graph * gf, bool keep) {
        return ggml_v1_build_backward(ctx, gf, keep);
    }
    static void reset(graph * g) { ggml_v1_graph_reset(g); }
    static void compute(ggml_v1_context * ctx, graph * g) { ggml_v1_graph_compute(ctx, g); }
    static void print(const graph * g) { ggml_v1_graph_print(g); }
    static void dump_dot(const graph * gb, const graph * gf, const char * filename) {
        ggml_v1_graph_dump_dot(gb, gf, filename);
    }
    static ggml_v1_tensor * new_vector(ggml_v1_context * ctx, int n) {
        return ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, n);
    }

    static float dot(int n, const float * a, const float * b) { return dot_f32(n, a, b); }
    static void adam_mad(int n, float * y, const float * x, float v) { fused_mad(n, y, x, v); }
};

using opt = core::legacy::opt_ops<P, opt_face>;

}  // namespace

}  // namespace lectern::v1

extern "C" {

GGML_V1_API struct ggml_v1_opt_params ggml_v1_opt_default_params(enum ggml_v1_opt_type type) {
    return lectern::core::legacy::default_params<ggml_v1_opt_params>((int)type);
}

GGML_V1_API enum ggml_v1_opt_result ggml_v1_opt(struct ggml_v1_context * ctx, struct ggml_v1_opt_params params,
                                                struct ggml_v1_tensor * f) {
    return (enum ggml_v1_opt_result)lectern::v1::opt::opt(ctx, params, f);
}

}  // extern "C"
