// Graphs of the v1 library: the legacy family's graph record, visit, listing, dump and threaded
// executor, instantiated with v1's planner (task counts from its operation table, its own work
// rules) and its dispatcher.
#include "otherarch/ggml_v1/graph.h"

#include <climits>

#include "core/legacy/graph.h"
#include "otherarch/ggml_v1/assert.h"
#include "otherarch/ggml_v1/op_table.h"
#include "otherarch/ggml_v1/policy.h"

namespace legacy = lectern::core::legacy;
using P = lectern::v1::policy;

static_assert(sizeof(ggml_v1_cgraph) == 98360, "the graph record is passed by value: its size is fixed");

namespace lectern::v1 {

namespace {

constexpr int kDefaultThreads = 8;

int64_t up(int64_t n, int64_t m) { return (n + m - 1) / m * m; }

bool is_float(int type) { return type == GGML_V1_TYPE_F32 || type == GGML_V1_TYPE_F16; }

}  // namespace

namespace work {

// The activations converted to the weight's row format; a transposed weight gives every task a
// whole copy of the result.
size_t mul_mat(const ggml_v1_tensor * node, int n_tasks) {
    const ggml_v1_tensor * a = node->src0;
    const ggml_v1_tensor * b = node->src1;
    if (a->nb[1] < a->nb[0]) return ggml_v1_nbytes(node) * (size_t)n_tasks;
    const size_t nb = (size_t)ggml_v1_nelements(b);
    if (b->type == GGML_V1_TYPE_F32) {
        switch (a->type) {
            case GGML_V1_TYPE_F16: return sizeof(ggml_v1_fp16_t) * nb;
            case GGML_V1_TYPE_F32: return 0;
            case GGML_V1_TYPE_Q4_0: return 20 * nb / 32;
            case GGML_V1_TYPE_Q4_1: return 24 * nb / 32;
            default: break;
        }
    }
    GGML_V1_ASSERT(false);
    return 0;
}

// The kernel rows and the padded signal, both at the channel stride rounded up to 32; the sum is
// 32-bit as the kernels index it.
size_t conv(const ggml_v1_tensor * node, int) {
    const ggml_v1_tensor * a = node->src0;
    const ggml_v1_tensor * b = node->src1;
    GGML_V1_ASSERT(node->src0->ne[3] == 1);
    GGML_V1_ASSERT(node->src1->ne[2] == 1);
    GGML_V1_ASSERT(node->src1->ne[3] == 1);
    const int64_t nk = a->ne[0];
    const int64_t ew0 = up(a->ne[1], 32);
    const int64_t s = (int64_t)(int32_t)(nk * ew0 * a->ne[2] + (2 * (nk / 2) + b->ne[0]) * ew0);
    if (a->type == GGML_V1_TYPE_F16 && b->type == GGML_V1_TYPE_F32) return 2 * (size_t)s;
    if (a->type == GGML_V1_TYPE_F32 && b->type == GGML_V1_TYPE_F32) return 4 * (size_t)s;
    GGML_V1_ASSERT(false);
    return 0;
}

size_t flash_attn(const ggml_v1_tensor * node, int n_tasks) {
    const ggml_v1_tensor * k = node->src1;
    return is_float(k->type) ? 8 * (size_t)up(k->ne[1], 4) * (size_t)n_tasks : 0;
}

size_t flash_ff(const ggml_v1_tensor * node, int n_tasks) {
    const ggml_v1_tensor * b0 = node->src1;
    return is_float(b0->type) ? 8 * (size_t)b0->ne[1] * (size_t)n_tasks : 0;
}

}  // namespace work

namespace {

struct graph_face {
    using graph = ggml_v1_cgraph;
    using params = ggml_v1_compute_params;
    static constexpr int max_nodes = GGML_V1_MAX_NODES;
    static constexpr int op_count = GGML_V1_OP_COUNT;
    static constexpr int task_init = GGML_V1_TASK_INIT;
    static constexpr int task_compute = GGML_V1_TASK_COMPUTE;
    static constexpr int task_finalize = GGML_V1_TASK_FINALIZE;
    static constexpr bool first_listing = true;

    static const char * op_label(int op) { return op >= 0 && op < op_count ? lectern::v1::op_label(op) : "?"; }
    static const char * op_symbol(int op) { return op >= 0 && op < op_count ? lectern::v1::op_symbol(op) : "?"; }

    static legacy::node_plan plan(ggml_v1_tensor * node, int n_threads) {
        const unsigned op = static_cast<unsigned>(node->op);
        if (op >= GGML_V1_OP_COUNT) {
            // The count is no operation; larger ids compute nothing.
            if (op == GGML_V1_OP_COUNT) GGML_V1_ASSERT(false);
            node->n_tasks = 1;
            return {1, 0};
        }
        const int n_tasks = op_table[op].tasks == exec::task_rule::all ? n_threads : 1;
        node->n_tasks = n_tasks;
        switch (op) {
            case GGML_V1_OP_MUL_MAT: return {n_tasks, work::mul_mat(node, n_tasks)};
            case GGML_V1_OP_CONV_1D_1S:
            case GGML_V1_OP_CONV_1D_2S: return {n_tasks, work::conv(node, n_tasks)};
            case GGML_V1_OP_FLASH_ATTN: return {n_tasks, work::flash_attn(node, n_tasks)};
            case GGML_V1_OP_FLASH_FF: return {n_tasks, work::flash_ff(node, n_tasks)};
            default: return {n_tasks, 0};
        }
    }

    // The work tensor is taken like any tensor (from the scratch buffer when one is set). Its
    // element count is 32-bit, and the kernels that plan for it write through it: a buffer that
    // cannot be made stops here, after the pool's own message.
    static ggml_v1_tensor * new_work(ggml_v1_context * ctx, size_t bytes) {
        if (bytes > (size_t)INT_MAX) assert_fail(__LINE__, "cgraph->work_size <= INT_MAX");
        ggml_v1_tensor * work = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I8, (int)bytes);
        if (work == nullptr) assert_fail(__LINE__, "cgraph->work != NULL");
        return work;
    }

    static void compute_forward(params * p, ggml_v1_tensor * node) { ggml_v1_compute_forward(p, node); }
};

using ops = legacy::graph_ops<P, graph_face>;

// 0 or less means the default, written back into the graph.
int resolve_threads(ggml_v1_cgraph * cgraph) {
    if (cgraph->n_threads <= 0) cgraph->n_threads = kDefaultThreads;
    return cgraph->n_threads;
}

}  // namespace

void plan_graph(ggml_v1_context * ctx, ggml_v1_cgraph * cgraph) { ops::plan(ctx, cgraph, resolve_threads(cgraph)); }

}  // namespace lectern::v1

using lectern::v1::ops;

extern "C" {

GGML_V1_API void ggml_v1_build_forward_expand(struct ggml_v1_cgraph * cgraph, struct ggml_v1_tensor * tensor) {
    ops::build_forward_expand(cgraph, tensor);
}

GGML_V1_API struct ggml_v1_cgraph ggml_v1_build_forward(struct ggml_v1_tensor * tensor) {
    struct ggml_v1_cgraph result;
    memset(&result, 0, sizeof result);
    ops::build_forward_expand(&result, tensor);
    return result;
}

GGML_V1_API void ggml_v1_graph_compute(struct ggml_v1_context * ctx, struct ggml_v1_cgraph * cgraph) {
    lectern::v1::resolve_threads(cgraph);
    ops::compute(ctx, cgraph);
}

GGML_V1_API void ggml_v1_graph_reset(struct ggml_v1_cgraph * cgraph) { ops::reset(cgraph); }

GGML_V1_API void ggml_v1_graph_print(const struct ggml_v1_cgraph * cgraph) {
    ops::print(cgraph, ggml_v1_cycles_per_ms());
}

GGML_V1_API void ggml_v1_graph_dump_dot(const struct ggml_v1_cgraph * gb, const struct ggml_v1_cgraph * gf,
                                        const char * filename) {
    ops::dump_dot(gb, gf, filename, "ggml_v1_graph_dump_dot");
}

}  // extern "C"
