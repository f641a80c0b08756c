// CPU matrix products: MUL_MAT, MUL_MAT_ID and OUT_PROD, and the runs of products over one input
// the executor joins into one round. The bodies are in core/kernels/mul_mat.h, mul_mat_run.h and
// out_prod.h; here the nodes become views, and a run's nodes the products its body reads.
#include <cstring>

#include "core/kernels/mul_mat.h"
#include "core/kernels/mul_mat_run.h"
#include "core/kernels/out_prod.h"
#include "ggml/compute.h"
#include "ggml/cpu/ops.h"
#include "ggml/policy.h"

using lectern::cpu::ggml_policy;
using lectern::cpu::task_of;
using lectern::cpu::view_of;

namespace {

// Node k of a run as the run bodies read it, filled on demand.
struct run_products {
    struct ggml_tensor * const * nodes;

    lectern::kernels::product operator()(int k) const {
        const ggml_tensor * t = nodes[k];
        return {view_of(t->src[0]), view_of(t->src[1]), view_of(t), t, t->src[0], t->src[1]};
    }
};

}  // namespace

void ggml_cpu_mul_mat(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const lectern::kernels::view src0 = view_of(dst->src[0]), src1 = view_of(dst->src[1]), d = view_of(dst);
    // Scores whose only reader is a soft-max of this mask (ggml_mul_mat_skip_masked).
    const ggml_tensor * mask = dst->op_params[1] == 1 ? dst->src[2] : nullptr;
    if (mask != nullptr && mask->backend == GGML_BACKEND_CPU) {
        const lectern::kernels::view m = view_of(mask);
        float scale;
        std::memcpy(&scale, &dst->op_params[2], sizeof scale);
        lectern::kernels::mul_mat<ggml_policy>(task_of(params), src0, src1, d, ggml_compute_node_counter(), &m, scale,
                                               ggml_compute_node_ranges());
        return;
    }
    lectern::kernels::mul_mat<ggml_policy>(task_of(params), src0, src1, d, ggml_compute_node_counter(), nullptr, 1.0f,
                                           ggml_compute_node_ranges());
}

int ggml_cpu_mul_mat_run_length(struct ggml_tensor * const * nodes, int n) {
    auto is_product = [nodes](int k) {
        const ggml_tensor * t = nodes[k];
        return t->op == GGML_OP_MUL_MAT && t->backend == GGML_BACKEND_CPU && t->src[0]->backend == GGML_BACKEND_CPU &&
               t->src[1]->backend == GGML_BACKEND_CPU;
    };
    return lectern::kernels::mul_mat_run_length<ggml_policy>(n, is_product, run_products{nodes});
}

void ggml_cpu_mul_mat_run(const struct ggml_compute_params * params, struct ggml_tensor * const * nodes, int n) {
    lectern::kernels::mul_mat_run<ggml_policy>(task_of(params), run_products{nodes}, n, ggml_compute_node_counter(),
                                               ggml_compute_node_ranges());
}

int ggml_cpu_mul_mat_first_rows(struct ggml_tensor * const * nodes, int n, int ith, int nth, size_t budget,
                                 struct ggml_cpu_span * spans, int max_spans) {
    // Inside a run, the rounds take a product's rows from owned ranges.
    return lectern::kernels::mul_mat_first_rows<ggml_policy>(run_products{nodes}, n, ith, nth, budget, spans,
                                                              max_spans, ggml_compute_node_ranges() != nullptr);
}

bool ggml_cpu_mul_mat_init_splits(const struct ggml_tensor * node, int nth) {
    return node->op == GGML_OP_MUL_MAT && node->backend == GGML_BACKEND_CPU &&
           node->src[0]->backend == GGML_BACKEND_CPU && node->src[1]->backend == GGML_BACKEND_CPU &&
           lectern::kernels::mul_mat_init_splits<ggml_policy>(view_of(node->src[0]), view_of(node->src[1]), nth);
}

bool ggml_cpu_mul_mat_init_shared(const struct ggml_tensor * node, int nth) {
    using namespace lectern::kernels::mul_mat_detail;
    const lectern::kernels::view src1 = view_of(node->src[1]);
    const int vdt = weight_dot<ggml_policy>(node->src[0]->type).vec_dot_type;
    return src1.type != vdt && !converts_per_task(src1, vdt, nth);
}

void ggml_cpu_mul_mat_init_part(const struct ggml_compute_params * params, const struct ggml_tensor * node) {
    lectern::kernels::mul_mat_init_part<ggml_policy>(task_of(params), view_of(node->src[0]), view_of(node->src[1]));
}

void ggml_cpu_mul_mat_id(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    // src[0] the expert ids, src[1] the input, src[2 + a] the weights of expert a.
    const lectern::kernels::view ids = view_of(dst->src[0]), src1 = view_of(dst->src[1]), d = view_of(dst);
    auto weight = [dst](int32_t a) { return view_of(dst->src[a + 2]); };
    lectern::kernels::mul_mat_id<ggml_policy>(task_of(params), ids, src1, d, dst->op_params[0], dst->op_params[1],
                                              weight);
}

void ggml_cpu_out_prod(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lectern::kernels::out_prod<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]),
                                            view_of(dst));
}
