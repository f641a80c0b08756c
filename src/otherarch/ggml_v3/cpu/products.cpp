// The matrix product, RMS norm, soft-max and rotary embedding of v3 graphs, wired plainly over the
// shared bodies so that decode-shaped graphs run; and the runs of products over one input that the
// executor joins into one round.
#include <cstring>

#include "core/kernels/mul_mat.h"
#include "core/kernels/mul_mat_run.h"
#include "core/kernels/norm.h"
#include "core/kernels/rope.h"
#include "core/kernels/softmax.h"
#include "otherarch/ggml_v3/cpu/kernel.h"
#include "otherarch/ggml_v3/cpu/ops.h"

namespace lk = lectern::kernels;
using namespace lectern::v3::cpu;

namespace {

// Node k of a run as the run bodies read it.
struct run_products {
    ggml_v3_tensor * const * nodes;

    lk::product operator()(int k) const {
        const ggml_v3_tensor * t = nodes[k];
        return {view_of(t->src[0]), view_of(t->src[1]), view_of(t), t, t->src[0], t->src[1]};
    }
};

}  // namespace

void ggml_v3_compute_forward_mul_mat(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::mul_mat<P>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst),
                   ggml_v3_compute_node_counter());
}

int ggml_v3_mul_mat_run_length(ggml_v3_tensor * const * nodes, int n) {
    auto is_product = [nodes](int k) {
        const ggml_v3_tensor * t = nodes[k];
        return t->op == GGML_V3_OP_MUL_MAT && t->backend == GGML_V3_BACKEND_CPU &&
               t->src[0]->backend == GGML_V3_BACKEND_CPU && t->src[1]->backend == GGML_V3_BACKEND_CPU;
    };
    return lk::mul_mat_run_length<P>(n, is_product, run_products{nodes});
}

void ggml_v3_mul_mat_run(const ggml_v3_compute_params * params, ggml_v3_tensor * const * nodes, int n) {
    lk::mul_mat_run<P>(task_of(params), run_products{nodes}, n, ggml_v3_compute_node_counter());
}

int ggml_v3_mul_mat_first_rows(ggml_v3_tensor * const * nodes, int n, int ith, int nth, size_t budget,
                               ggml_v3_span * spans, int max_spans) {
    return lk::mul_mat_first_rows<P>(run_products{nodes}, n, ith, nth, budget, spans, max_spans);
}

void ggml_v3_compute_forward_rms_norm(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::rms_norm<P>(task_of(params), view_of(dst->src[0]), view_of(dst), param_f32(dst, 0));
}

void ggml_v3_compute_forward_soft_max(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    const ggml_v3_tensor * mask = dst->src[1];
    const lk::view mv = mask ? view_of(mask) : lk::view{};
    lk::soft_max<P>(task_of(params), view_of(dst->src[0]), mask ? &mv : nullptr, view_of(dst), param_f32(dst, 0));
}

void ggml_v3_compute_forward_rope(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::rope<P>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst), lk::rope_params_of(dst), true);
}
