// The v3 matrix products: MUL_MAT, MUL_MAT_ID and OUT_PROD over the bodies the current library
// instantiates too, and the runs of products over one input that the executor joins into one
// round. What v3 adds: the operands reported to the importance-matrix callback, and experts
// checked against the layout every expert is read with.
#include <cstdio>

#include "core/kernels/mul_mat.h"
#include "core/kernels/mul_mat_run.h"
#include "core/kernels/out_prod.h"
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

// The task that reports a product's operands to the importance-matrix callback, while the others
// compute: task 1, or task 0 when it computes alone.
bool reports(const ggml_v3_compute_params * params) {
    return params->type == GGML_V3_TASK_COMPUTE && params->ith == (params->nth > 1 ? 1 : 0);
}

// Every expert is read with expert 0's type, counts and strides.
void check_experts(const ggml_v3_tensor * dst, int32_t n_as) {
    if (n_as > GGML_V3_MAX_SRC - 2) P::fail(__LINE__, "n_as <= GGML_V3_MAX_SRC - 2");
    const ggml_v3_tensor * e0 = dst->src[2];
    for (int32_t a = 1; a < n_as; ++a) {
        const ggml_v3_tensor * e = dst->src[2 + a];
        bool same = e != nullptr && e->type == e0->type;
        for (int i = 0; same && i < GGML_V3_MAX_DIMS; ++i) same = e->ne[i] == e0->ne[i] && e->nb[i] == e0->nb[i];
        if (!same) {
            char msg[160];
            std::snprintf(msg, sizeof msg, "expert %d has the type, counts and strides of expert 0 (type %s)", (int)a,
                          P::traits(e0->type).type_name);
            P::fail(__LINE__, msg);
        }
    }
}

}  // namespace

void ggml_v3_compute_forward_mul_mat(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    const ggml_v3_tensor * src0 = dst->src[0];
    const ggml_v3_tensor * src1 = dst->src[1];
    if (g_imatrix_collect_v3 != nullptr && reports(params)) g_imatrix_collect_v3(src0, src1);
    lk::mul_mat<P>(task_of(params), view_of(src0), view_of(src1), view_of(dst),
                   ggml_v3_compute_node_counter(), nullptr, 1.0f, ggml_v3_compute_node_ranges());
}

// src[0] the expert ids, src[1] the input, src[2 + a] the weights of expert a; op_params[0] the
// column of ids to read, op_params[1] the expert count.
void ggml_v3_compute_forward_mul_mat_id(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    const int32_t n_as = param_i32(dst, 1);
    check_experts(dst, n_as);
    const ggml_v3_tensor * src1 = dst->src[1];
    auto weight = [dst](int32_t a) { return view_of(dst->src[a + 2]); };
    const bool report = g_imatrix_collect_v3 != nullptr && reports(params);
    auto used = [dst, src1, report](int32_t a) {
        if (report) g_imatrix_collect_v3(dst->src[a + 2], src1);
    };
    lk::mul_mat_id<P>(task_of(params), view_of(dst->src[0]), view_of(src1), view_of(dst), param_i32(dst, 0), n_as,
                      weight, used);
}

void ggml_v3_compute_forward_out_prod(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::out_prod<P>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst));
}

int ggml_v3_mul_mat_run_length(ggml_v3_tensor * const * nodes, int n) {
    auto is_product = [nodes](int k) {
        const ggml_v3_tensor * t = nodes[k];
        return t->op == GGML_V3_OP_MUL_MAT && t->backend == GGML_V3_BACKEND_CPU &&
               t->src[0]->backend == GGML_V3_BACKEND_CPU && t->src[1]->backend == GGML_V3_BACKEND_CPU;
    };
    return lk::mul_mat_run_length<P>(n, is_product, run_products{nodes});
}

// Every product of the run is reported, as it would be alone.
void ggml_v3_mul_mat_run(const ggml_v3_compute_params * params, ggml_v3_tensor * const * nodes, int n) {
    if (g_imatrix_collect_v3 != nullptr && reports(params)) {
        for (int k = 0; k < n; ++k) g_imatrix_collect_v3(nodes[k]->src[0], nodes[k]->src[1]);
    }
    lk::mul_mat_run<P>(task_of(params), run_products{nodes}, n, ggml_v3_compute_node_counter(),
                       ggml_v3_compute_node_ranges());
}

int ggml_v3_mul_mat_first_rows(ggml_v3_tensor * const * nodes, int n, int ith, int nth, size_t budget,
                               ggml_v3_span * spans, int max_spans) {
    // Inside a run, the rounds take a product's rows from owned ranges.
    return lk::mul_mat_first_rows<P>(run_products{nodes}, n, ith, nth, budget, spans, max_spans,
                                     ggml_v3_compute_node_ranges() != nullptr);
}

bool ggml_v3_mul_mat_init_splits(const ggml_v3_tensor * node, int nth) {
    return node->op == GGML_V3_OP_MUL_MAT && node->backend == GGML_V3_BACKEND_CPU &&
           node->src[0]->backend == GGML_V3_BACKEND_CPU && node->src[1]->backend == GGML_V3_BACKEND_CPU &&
           lk::mul_mat_init_splits<P>(view_of(node->src[0]), view_of(node->src[1]), nth);
}

void ggml_v3_mul_mat_init_part(const ggml_v3_compute_params * params, const ggml_v3_tensor * node) {
    lk::mul_mat_init_part<P>(task_of(params), view_of(node->src[0]), view_of(node->src[1]));
}
