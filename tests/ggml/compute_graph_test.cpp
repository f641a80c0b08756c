// A graph mixing broadcast arithmetic, activations, copies across layouts and products computes
// the same bytes on every thread count, equal to plain scalar loops; and the dispatcher's
// placement checks and no-op operations.
#include <algorithm>
#include <atomic>
#include <cmath>

#include "compute_util.h"
#include "ggml/cpu/vec.h"

namespace {

using ct::bits;
using ct::Ctx;
using ct::get;
using ct::node;
using ct::t4;

// The reference loops must repeat the rounding and the order of operations of the nodes, because
// results are compared bit for bit and float arithmetic is not associative.
TEST(ComputeGraph, MixedGraphIsThreadCountIndependentAndMatchesScalarLoops) {
    Ctx ctx;
    const int64_t C = 48, T = 6;
    ggml_tensor * x = t4(ctx, GGML_TYPE_F32, C, T);
    // One row of 48 values, which the addition repeats over the 6 rows of x; gain is broadcast the
    // same way in the product.
    ggml_tensor * bias = t4(ctx, GGML_TYPE_F32, C);
    ggml_tensor * gain = t4(ctx, GGML_TYPE_F32, C, 1);
    ggml_tensor * w = t4(ctx, GGML_TYPE_F16, C, 20);
    ct::fill_uniform(x, 71, -3.0f, 3.0f);
    ct::fill_uniform(bias, 72);
    ct::fill_uniform(gain, 73, 0.5f, 1.5f);
    ct::fill_uniform(w, 74);

    ggml_tensor * a = node(ctx, GGML_OP_ADD, t4(ctx, GGML_TYPE_F32, C, T), x, bias);
    ggml_tensor * g = node(ctx, GGML_OP_UNARY, t4(ctx, GGML_TYPE_F32, C, T), a);
    g->op_params[0] = GGML_UNARY_OP_GELU;
    ggml_tensor * m = node(ctx, GGML_OP_MUL, t4(ctx, GGML_TYPE_F32, C, T), g, gain);
    // Store into an F16 cache through a transposed view, then read it back contiguous.
    ggml_tensor * cache = t4(ctx, GGML_TYPE_F16, T, C);
    ggml_tensor * cview = t4(ctx, GGML_TYPE_F16, C, T);
    cview->data = cache->data;
    // Swapped strides make element (c, t) of cview the element (t, c) of cache. With 2-byte
    // elements and 12-byte cache rows, (3, 2) lies at 3 * 12 + 2 * 2 = byte 40 under both names.
    cview->nb[0] = cache->nb[1];
    cview->nb[1] = cache->nb[0];
    // Dimensions 2 and 3 have extent 1, so their stride is simply the whole tensor, 6 * 48 * 2 =
    // 576 bytes.
    cview->nb[2] = cview->nb[3] = ggml_nbytes(cache);
    node(ctx, GGML_OP_CPY, cview, m);
    // This reads cache, whose own fields do not point to the copy that fills it. Only the position
    // of cview before back in the graph list puts the write ahead of the read.
    ggml_tensor * back = node(ctx, GGML_OP_CONT, t4(ctx, GGML_TYPE_F32, T, C), cache);
    ggml_tensor * s = node(ctx, GGML_OP_UNARY, t4(ctx, GGML_TYPE_F32, T, C), back);
    s->op_params[0] = GGML_UNARY_OP_SILU;
    ggml_tensor * cont = node(ctx, GGML_OP_CPY, t4(ctx, GGML_TYPE_F32, C, T), m);
    ggml_tensor * p = node(ctx, GGML_OP_MUL_MAT, t4(ctx, GGML_TYPE_F32, 20, T), w, cont);
    ggml_tensor * sc = node(ctx, GGML_OP_SCALE, t4(ctx, GGML_TYPE_F32, 20, T), p);
    ct::set_param_f32(sc, 0, 0.125f);
    // Listed in execution order; a node placed before its inputs would read stale data.
    ct::Graph gr{a, g, m, cview, back, s, cont, p, sc};

    std::vector<std::vector<uint8_t>> first;
    // The one-thread run supplies the reference, and each later run recomputes the same tensors in
    // place. All nodes are compared, not just the last, so a mismatch in an intermediate result
    // shows too.
    for (int nt = 1; nt <= 16; ++nt) {
        ASSERT_EQ(ct::compute(gr, nt), GGML_EXIT_SUCCESS);
        std::vector<std::vector<uint8_t>> now;
        for (ggml_tensor * n : gr.nodes) now.push_back(ct::bytes(n));
        if (first.empty()) first = now;
        ASSERT_EQ(first, now) << "threads " << nt;
    }

    // A round trip through half precision. The activation references apply it to both argument and
    // result.
    auto h = [](float v) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16(v)); };
    auto gelu = [&](float v) {
        v = h(v);
        // The tanh approximation of GELU. The grouping of the factors matters for the last bit.
        const float t = ((0.044715f * v) * v + 1.0f) * (0.7978846f * v);
        return h((0.5f * v) * (std::tanh(t) + 1.0f));
    };
    auto silu = [&](float v) {
        v = h(v);
        return h(v / (std::exp(-v) + 1.0f));
    };
    std::vector<float> mref(C * T);
    for (int64_t t = 0; t < T; ++t)
        for (int64_t c = 0; c < C; ++c) {
            const float av = get(x, c, t) + get(bias, c);
            const float mv = gelu(av) * get(gain, c);
            mref[t * C + c] = mv;
            ASSERT_EQ(bits(get(m, c, t)), bits(mv));
            // back is indexed (t, c) because the store transposed it, and its values were rounded
            // to half once on the way through the cache.
            ASSERT_EQ(bits(get(back, t, c)), bits(h(mv)));
            ASSERT_EQ(bits(get(s, t, c)), bits(silu(h(mv))));
        }
    std::vector<ggml_fp16_t> wrow(C), xrow(C);
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t c = 0; c < C; ++c) xrow[c] = ggml_fp32_to_fp16(mref[t * C + c]);
        for (int64_t r = 0; r < 20; ++r) {
            float dot;
            // The dot product uses the library's vector routine, since a plain loop could add the
            // terms in another order and differ in the last bits.
            ggml_vec_dot_f16(static_cast<int>(C), &dot, static_cast<char *>(w->data) + r * w->nb[1], xrow.data());
            ASSERT_EQ(bits(get(sc, r, t)), bits(dot * 0.125f));
        }
    }
}

TEST(ComputeGraph, ViewOperationsLeaveDataUntouched) {
    Ctx ctx;
    ggml_tensor * x = t4(ctx, GGML_TYPE_F32, 8);
    ct::fill_uniform(x, 75);
    const auto before = ct::bytes(x);
    for (ggml_op op : {GGML_OP_NONE, GGML_OP_RESHAPE, GGML_OP_VIEW, GGML_OP_PERMUTE, GGML_OP_TRANSPOSE}) {
        ggml_tensor * v = t4(ctx, GGML_TYPE_F32, 8);
        // Sharing x's memory means that a write by the operation through v would show up in x's
        // bytes.
        v->data = x->data;
        node(ctx, op, v, op == GGML_OP_NONE ? nullptr : x);
        // Phases are run directly through the dispatcher, as task 0 of 1 with no work buffer, so
        // no graph or planner is involved.
        for (int phase : {GGML_TASK_INIT, GGML_TASK_COMPUTE, GGML_TASK_FINALIZE}) {
            ggml_compute_params p = {static_cast<ggml_task_type>(phase), 0, 1, 0, nullptr};
            ggml_compute_node_cpu(&p, v);
        }
        EXPECT_EQ(before, ct::bytes(x)) << ggml_op_name(op);
    }
}

TEST(ComputeGraphDeath, OperandsOnTheDevice) {
    Ctx ctx;
    ggml_tensor * a = t4(ctx, GGML_TYPE_F32, 8);
    ggml_tensor * b = t4(ctx, GGML_TYPE_F32, 8);
    ggml_tensor * d = node(ctx, GGML_OP_ADD, t4(ctx, GGML_TYPE_F32, 8), a, b);
    ggml_compute_params p = {GGML_TASK_COMPUTE, 0, 1, 0, nullptr};
    // Death tests run their statement in a child process, so the tensors stay usable here and one
    // operand at a time can be moved.
    a->backend = GGML_BACKEND_GPU;
    EXPECT_DEATH(ggml_compute_node_cpu(&p, d), "tensor->src\\[0\\] == NULL \\|\\| tensor->src\\[0\\]->backend == GGML_BACKEND_CPU");
    a->backend = GGML_BACKEND_CPU;
    b->backend = GGML_BACKEND_GPU_SPLIT;
    EXPECT_DEATH(ggml_compute_node_cpu(&p, d), "tensor->src\\[1\\] == NULL \\|\\| tensor->src\\[1\\]->backend == GGML_BACKEND_CPU");
    d->op = GGML_OP_COUNT;
    // Both operands must be back on the CPU, or the placement check would stop the call before the
    // operation is looked at.
    b->backend = GGML_BACKEND_CPU;
    EXPECT_DEATH(ggml_compute_node_cpu(&p, d), "GGML_ASSERT: ggml:[0-9]+: false");
}

}  // namespace

namespace {

// Atomic because several tasks may update them at once; every task of a run stores the same nth.
std::atomic<int> g_custom_calls{0};
std::atomic<int> g_custom_nth{0};
// Task ith takes rows ith, ith + nth and so on, so no two tasks write the same row. With 32 rows
// and 3 tasks, task 1 copies rows 1, 4, ..., 31. Elements within a row must be adjacent, as each
// row is one memcpy.
void count_tasks(ggml_tensor * dst, const ggml_tensor * a, int ith, int nth, void * ud) {
    EXPECT_EQ(ud, &g_custom_calls);
    g_custom_nth = nth;
    // Each task copies its interleaved rows.
    for (int64_t r = ith; r < ggml_nrows(a); r += nth)
        memcpy(static_cast<char *>(dst->data) + r * dst->nb[1], static_cast<const char *>(a->data) + r * a->nb[1],
               a->ne[0] * sizeof(float));
    g_custom_calls++;
}

// Nodes made by the library's constructors and a graph made by its builder compute through
// ggml_graph_compute_with_ctx the same on every thread count.
TEST(ComputeGraph, ConstructedGraphThroughTheContext) {
    std::vector<std::vector<uint8_t>> results;
    for (int nt : {1, 3, 8}) {
        // The context owns the tensors, the graph and the work buffer of the compute call. A fresh
        // one per thread count, filled from the same seeds, gives every run equal inputs.
        ggml_init_params ip = {16u << 20, nullptr, false};
        ggml_context * ctx = ggml_init(ip);
        ggml_tensor * w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 32);
        ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 5);
        ggml_tensor * bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 32);
        ct::fill_uniform(w, 81);
        ct::fill_uniform(x, 82);
        ct::fill_uniform(bias, 83);
        // The product of 64 x 32 weights and 64 x 5 inputs is 32 x 5, so the 32 bias values are
        // added to each of 5 rows.
        ggml_tensor * y = ggml_gelu(ctx, ggml_add(ctx, ggml_mul_mat(ctx, w, x), bias));
        // The transpose is only a view with swapped strides; the copy packs it into 5 x 32, which
        // count_tasks relies on.
        ggml_tensor * t = ggml_cont(ctx, ggml_transpose(ctx, ggml_scale(ctx, y, 0.5f)));
        ggml_tensor * h = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 5, 32);
        ggml_tensor * c = ggml_cpy(ctx, t, h);
        ggml_tensor * m = ggml_map_custom1(ctx, t, count_tasks, 3, &g_custom_calls);
        ggml_cgraph * g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, c);
        // Both results depend on t. The second expansion adds m to the graph without repeating the
        // nodes already reached through c.
        ggml_build_forward_expand(g, m);
        // The counter is global and would otherwise carry over from the previous thread count.
        g_custom_calls = 0;
        ggml_graph_compute_with_ctx(ctx, g, nt);
        // Three tasks asked for: as many as there are threads, at most three.
        EXPECT_EQ(g_custom_calls.load(), std::min(nt, 3)) << nt;
        EXPECT_EQ(g_custom_nth.load(), std::min(nt, 3)) << nt;
        EXPECT_EQ(ct::bytes(m), ct::bytes(t));
        for (int i1 = 0; i1 < 32; ++i1)
            for (int i0 = 0; i0 < 5; ++i0) EXPECT_EQ(get(t, i0, i1), get(y, i1, i0) * 0.5f);
        // Bytes are copied out before ggml_free releases the tensors.
        std::vector<uint8_t> all = ct::bytes(y);
        const auto cb = ct::bytes(c);
        all.insert(all.end(), cb.begin(), cb.end());
        results.push_back(all);
        ggml_free(ctx);
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], results[2]);
}

}  // namespace
