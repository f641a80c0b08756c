// Graphs of the v2 library: the legacy family's graph record, visit, listing, dump and threaded
// executor, instantiated with v2's planner (its task and work table) and dispatcher.
#include "core/legacy/graph.h"

#include "otherarch/ggml_v2/op_table.h"
#include "otherarch/ggml_v2/quants.h"

namespace legacy = lectern::core::legacy;
using P = lectern::v2::policy;

// Gives the shared graph code what it needs to know of v2 and puts the C entry points on top of
// it. Those go through ops, which asks graph_face for the phase ids, the labels, the plan of a
// node and the tensor for the work buffer. plan takes the task rule and the work function from the
// node's table row; the sizes that mul_mat and conv return must cover what the kernels write into
// wdata.
static_assert(sizeof(ggml_v2_cgraph) == 98360, "the graph record is passed by value: its size is fixed");

namespace lectern::v2 {

namespace work {

size_t mul_mat(const ggml_v2_tensor * node, int) {
    const ggml_v2_tensor * a = node->src0;
    const ggml_v2_tensor * b = node->src1;
    // Room for all of src1 as halves, 2 bytes an element: 4096 elements ask for 8192 bytes.
    if (a->type == GGML_V2_TYPE_F16 && b->type == GGML_V2_TYPE_F32) {
        return sizeof(ggml_v2_fp16_t) * (size_t)nelements(b);
    }
    if (a->type == GGML_V2_TYPE_F32 && b->type == GGML_V2_TYPE_F32) return 0;
    if (is_quantized(a->type) && b->type == GGML_V2_TYPE_F32) {
        // The activations quantized to the dot type of the table the switch selects now.
        const ggml_v2_type t = ggml_v2_active_quantize_fns((ggml_v2_type)a->type).vec_dot_type;
        // Multiplied before dividing, since type_size is the bytes of a whole block: blocks of 32
        // elements in 36 bytes turn 4096 elements into 36 * 4096 / 32 = 4608 bytes, while 36 / 32
        // first would round down to 1.
        return type_size(t) * (size_t)nelements(b) / (size_t)blck_size(t);
    }
    GGML_V2_ASSERT(false);
    return 0;
}

size_t conv(const ggml_v2_tensor * node, int) {
    const ggml_v2_tensor * a = node->src0;
    const ggml_v2_tensor * b = node->src1;
    GGML_V2_ASSERT(node->src0->ne[3] == 1);
    GGML_V2_ASSERT(node->src1->ne[2] == 1);
    GGML_V2_ASSERT(node->src1->ne[3] == 1);
    const int64_t nk = a->ne[0];
    const int64_t ew0 = (a->ne[1] + 31) / 32 * 32;
    // Filters first, then the signal with nk / 2 padding slots at each end, the layout conv_1d
    // fills. With nk 3, 80 channels padded to 96, 384 filters and a signal of 3000 this is 3 * 96
    // * 384 + 3002 * 96 = 398784 elements, or 797568 bytes as halves.
    const int64_t n = (int64_t)(int32_t)(nk * ew0) * a->ne[2] + (2 * (nk / 2) + b->ne[0]) * ew0;
    if (a->type == GGML_V2_TYPE_F16 && b->type == GGML_V2_TYPE_F32) return sizeof(ggml_v2_fp16_t) * (size_t)n;
    if (a->type == GGML_V2_TYPE_F32 && b->type == GGML_V2_TYPE_F32) return sizeof(float) * (size_t)n;
    GGML_V2_ASSERT(false);
    return 0;
}

}  // namespace work

namespace {

struct graph_face {
    using graph = ggml_v2_cgraph;
    using params = ggml_v2_compute_params;
    static constexpr int max_nodes = GGML_V2_MAX_NODES;
    static constexpr int op_count = GGML_V2_OP_COUNT;
    static constexpr int task_init = GGML_V2_TASK_INIT;
    static constexpr int task_compute = GGML_V2_TASK_COMPUTE;
    static constexpr int task_finalize = GGML_V2_TASK_FINALIZE;

    static const char * op_label(int op) { return op >= 0 && op < op_count ? lectern::v2::op_label[op] : "?"; }
    static const char * op_symbol(int op) { return op >= 0 && op < op_count ? lectern::v2::op_symbol[op] : "?"; }

    static legacy::node_plan plan(ggml_v2_tensor * node, int n_threads) {
        const unsigned op = static_cast<unsigned>(node->op);
        if (op >= GGML_V2_OP_COUNT) {
            // The count is no operation; larger ids compute nothing.
            if (op == GGML_V2_OP_COUNT) GGML_V2_ASSERT(false);
            // A negative id lands here too, since the cast to unsigned makes it large. The
            // dispatcher returns at once for these ids, so one task without a buffer is enough.
            node->n_tasks = 1;
            return {1, 0};
        }
        const op_row & r = op_table[op];
        // Asked before the row is used: an offloaded product is planned as one task and takes its
        // buffer size from the offload, not from the row.
        if (op == GGML_V2_OP_MUL_MAT && offload_can_mul_mat(node->src0, node->src1, node)) {
            node->n_tasks = 1;
            return {1, offload_mul_mat_wsize(node->src0, node->src1, node)};
        }
        const int n_tasks = r.tasks == exec::task_rule::all ? n_threads : 1;
        node->n_tasks = n_tasks;
        return {n_tasks, r.work_size ? r.work_size(node, n_tasks) : 0};
    }

    static ggml_v2_tensor * new_work(ggml_v2_context * ctx, size_t bytes) {
        return ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I8, (int64_t)bytes);
    }

    static void compute_forward(params * p, ggml_v2_tensor * node) { ggml_v2_compute_forward(p, node); }
};

using ops = legacy::graph_ops<P, graph_face>;

}  // namespace

}  // namespace lectern::v2

using lectern::v2::ops;

extern "C" {

GGML_V2_API void ggml_v2_build_forward_expand(struct ggml_v2_cgraph * cgraph, struct ggml_v2_tensor * tensor) {
    ops::build_forward_expand(cgraph, tensor);
}

GGML_V2_API struct ggml_v2_cgraph ggml_v2_build_forward(struct ggml_v2_tensor * tensor) {
    struct ggml_v2_cgraph result;
    // The expansion adds to this record, so it must start out with no nodes.
    memset(&result, 0, sizeof result);
    result.n_threads = GGML_V2_DEFAULT_N_THREADS;
    ops::build_forward_expand(&result, tensor);
    return result;
}

GGML_V2_API void ggml_v2_graph_compute(struct ggml_v2_context * ctx, struct ggml_v2_cgraph * cgraph) {
    ops::compute(ctx, cgraph);
}

GGML_V2_API void ggml_v2_graph_reset(struct ggml_v2_cgraph * cgraph) { ops::reset(cgraph); }

GGML_V2_API void ggml_v2_graph_print(const struct ggml_v2_cgraph * cgraph) {
    ops::print(cgraph, ggml_v2_cycles_per_ms());
}

GGML_V2_API void ggml_v2_graph_dump_dot(const struct ggml_v2_cgraph * gb, const struct ggml_v2_cgraph * gf,
                                        const char * filename) {
    ops::dump_dot(gb, gf, filename, "ggml_v2_graph_dump_dot");
}

}  // extern "C"
