// The v3 matrix products: MUL_MAT and MUL_MAT_ID give the current library's bytes for every weight
// type and thread count, the importance callback is called once per node (once per used expert)
// by task 1 or by the lone task, weights without a dot product and mixed experts are refused, and
// OUT_PROD adds with the 8-lane fused multiply-add, its tails unfused.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "v3_kernel_harness.h"

namespace {

struct WeightCase {
    ggml_v3_type type;
    const char * name;
};

const WeightCase kWeights[] = {
    {GGML_V3_TYPE_F32, "f32"},     {GGML_V3_TYPE_F16, "f16"},         {GGML_V3_TYPE_Q4_0, "q4_0"},
    {GGML_V3_TYPE_Q4_1, "q4_1"},   {GGML_V3_TYPE_Q5_0, "q5_0"},       {GGML_V3_TYPE_Q5_1, "q5_1"},
    {GGML_V3_TYPE_Q8_0, "q8_0"},   {GGML_V3_TYPE_Q2_K, "q2_K"},       {GGML_V3_TYPE_Q3_K, "q3_K"},
    {GGML_V3_TYPE_Q4_K, "q4_K"},   {GGML_V3_TYPE_Q5_K, "q5_K"},       {GGML_V3_TYPE_Q6_K, "q6_K"},
    {GGML_V3_TYPE_IQ2_XXS, "iq2_xxs"}, {GGML_V3_TYPE_IQ2_XS, "iq2_xs"},
};

class MulMatEveryType : public ::testing::TestWithParam<WeightCase> {};

// 37 weight rows: not a multiple of the tiles; one column (a decode step) and 19 (more columns
// than rows, so the columns are divided); with a src0 of 2 planes broadcast over 6.
TEST_P(MulMatEveryType, SameBytesAsCurrentLibrary) {
    const WeightCase wc = GetParam();
    for (int64_t cols : {1, 19}) {
        for (int64_t planes : {1, 3}) {
            for (int nth : {1, 4}) {
                v3k::Ctx ctx;
                ggml_v3_tensor * a = ggml_v3_new_tensor_3d(ctx, wc.type, 512, 37, planes == 1 ? 1 : 2);
                ggml_v3_tensor * b = ggml_v3_new_tensor_3d(ctx, GGML_V3_TYPE_F32, 512, cols, planes == 1 ? 1 : 6);
                v3k::fill(a, 11);
                v3k::fill(b, 12);
                ggml_v3_tensor * c = ggml_v3_mul_mat(ctx, a, b);
                EXPECT_TRUE(v3k::same_as_current(ggml_v3_compute_forward_mul_mat, ggml_cpu_mul_mat, c, nth))
                    << wc.name << " cols " << cols << " planes " << planes << " threads " << nth;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(V3Kernels, MulMatEveryType, ::testing::ValuesIn(kWeights),
                         [](const auto & info) { return std::string(info.param.name); });

// src1 already in the dot-product type (f16 weights by f16 activations, and strided) is read as
// stored.
TEST(V3KernelsMulMat, HalfActivationsAndStridedColumnsMatchCurrent) {
    v3k::Ctx ctx;
    ggml_v3_tensor * a = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F16, 64, 20);
    ggml_v3_tensor * b = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F16, 64, 9);
    v3k::fill(a, 1);
    v3k::fill(b, 2);
    ggml_v3_tensor * c = ggml_v3_mul_mat(ctx, a, b);
    EXPECT_TRUE(v3k::same_as_current(ggml_v3_compute_forward_mul_mat, ggml_cpu_mul_mat, c, 3));
    // Every other column of a wider f16 matrix.
    ggml_v3_tensor * wide = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F16, 64, 18);
    v3k::fill(wide, 3);
    ggml_v3_tensor * strided = ggml_v3_view_2d(ctx, wide, 64, 9, wide->nb[1] * 2, 0);
    ggml_v3_tensor * d = ggml_v3_mul_mat(ctx, a, strided);
    EXPECT_TRUE(v3k::same_as_current(ggml_v3_compute_forward_mul_mat, ggml_cpu_mul_mat, d, 4));
}

// ---- the importance callback ----

struct Collected {
    std::mutex m;
    std::vector<std::pair<const ggml_v3_tensor *, const ggml_v3_tensor *>> calls;
};
Collected * g_collected = nullptr;

void collect(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1) {
    std::lock_guard<std::mutex> lock(g_collected->m);
    g_collected->calls.emplace_back(src0, src1);
}

struct CollectorScope {
    Collected c;
    CollectorScope() {
        g_collected = &c;
        ggml_v3_set_imatrix_collection(collect);
    }
    ~CollectorScope() {
        ggml_v3_set_imatrix_collection(nullptr);
        g_collected = nullptr;
    }
};

// Once per node whatever the thread count: a node computed by one task reports from task 0.
TEST(V3KernelsImatrix, MulMatReportsItsOperandsOncePerNode) {
    for (int nth : {1, 4}) {
        v3k::Ctx ctx;
        ggml_v3_tensor * a = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_Q4_0, 64, 8);
        ggml_v3_tensor * b = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 64, 3);
        v3k::fill(a, 1);
        v3k::fill(b, 2);
        ggml_v3_tensor * c = ggml_v3_mul_mat(ctx, a, b);
        CollectorScope scope;
        v3k::run(ggml_v3_compute_forward_mul_mat, c, nth);
        ASSERT_EQ(scope.c.calls.size(), 1u) << nth << " threads";
        EXPECT_EQ(scope.c.calls[0].first, a);
        EXPECT_EQ(scope.c.calls[0].second, b);
    }
}

TEST(V3KernelsImatrix, NoCallbackNoCall) {
    v3k::Ctx ctx;
    ggml_v3_tensor * a = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 32, 4);
    ggml_v3_tensor * b = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 32, 2);
    v3k::fill(a, 1);
    v3k::fill(b, 2);
    ggml_v3_set_imatrix_collection(nullptr);
    v3k::run(ggml_v3_compute_forward_mul_mat, ggml_v3_mul_mat(ctx, a, b), 2);
    SUCCEED();
}

// Four experts of which rows go to 0, 2 and 3: one report per used expert, in expert order, with
// the expert's own weights.
ggml_v3_tensor * experts_node(ggml_v3_context * ctx, ggml_v3_tensor * as[4], ggml_v3_type type, int64_t rows) {
    for (int e = 0; e < 4; ++e) {
        as[e] = ggml_v3_new_tensor_2d(ctx, type, 256, 24);
        v3k::fill(as[e], 100 + e);
    }
    ggml_v3_tensor * ids = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_I32, 2, rows);
    for (int64_t r = 0; r < rows; ++r) {
        const int32_t used[3] = {0, 2, 3};
        v3k::i32(ids)[2 * r + 0] = 1;  // column 0 is not the one read
        v3k::i32(ids)[2 * r + 1] = used[(r * 7) % 3];
    }
    ggml_v3_tensor * b = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 256, rows);
    v3k::fill(b, 7);
    return ggml_v3_mul_mat_id(ctx, as, 4, ids, 1, b);
}

TEST(V3KernelsImatrix, MulMatIdReportsEachUsedExpertOnce) {
    for (int nth : {1, 4}) {
        v3k::Ctx ctx;
        ggml_v3_tensor * as[4];
        ggml_v3_tensor * c = experts_node(ctx, as, GGML_V3_TYPE_Q8_0, 10);
        CollectorScope scope;
        v3k::run(ggml_v3_compute_forward_mul_mat_id, c, nth);
        ASSERT_EQ(scope.c.calls.size(), 3u) << nth << " threads";
        EXPECT_EQ(scope.c.calls[0].first, as[0]);
        EXPECT_EQ(scope.c.calls[1].first, as[2]);
        EXPECT_EQ(scope.c.calls[2].first, as[3]);
        for (const auto & call : scope.c.calls) EXPECT_EQ(call.second, c->src[1]);
    }
}

TEST(V3KernelsMulMatId, SameBytesAsCurrentLibrary) {
    for (ggml_v3_type type : {GGML_V3_TYPE_F32, GGML_V3_TYPE_F16, GGML_V3_TYPE_Q4_0, GGML_V3_TYPE_Q4_K}) {
        for (int nth : {1, 3}) {
            v3k::Ctx ctx;
            ggml_v3_tensor * as[4];
            ggml_v3_tensor * c = experts_node(ctx, as, type, 13);
            EXPECT_TRUE(v3k::same_as_current(ggml_v3_compute_forward_mul_mat_id, ggml_cpu_mul_mat_id, c, nth))
                << "type " << type << " threads " << nth;
        }
    }
}

// ---- refused operands ----

using V3KernelsMulMatDeathTest = ::testing::Test;

TEST_F(V3KernelsMulMatDeathTest, WeightsWithoutDotProductAreRefusedByName) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    v3k::Ctx ctx;
    ggml_v3_tensor * a = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_Q8_K, 256, 4);
    ggml_v3_tensor * b = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 256, 2);
    ggml_v3_tensor * c = ggml_v3_mul_mat(ctx, a, b);
    EXPECT_DEATH(v3k::run(ggml_v3_compute_forward_mul_mat, c, 1), "type q8_K has no dot product");
}

// Two experts of 256 x 8 and two rows routed to the given ids.
ggml_v3_tensor * two_experts(ggml_v3_context * ctx, ggml_v3_type t0, ggml_v3_type t1, int32_t id0, int32_t id1) {
    ggml_v3_tensor * as[2] = {ggml_v3_new_tensor_2d(ctx, t0, 256, 8), ggml_v3_new_tensor_2d(ctx, t1, 256, 8)};
    ggml_v3_tensor * ids = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_I32, 1, 2);
    v3k::i32(ids)[0] = id0;
    v3k::i32(ids)[1] = id1;
    ggml_v3_tensor * b = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 256, 2);
    return ggml_v3_mul_mat_id(ctx, as, 2, ids, 0, b);
}

TEST_F(V3KernelsMulMatDeathTest, MixedExpertsAndIdsOutOfRangeAreRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    v3k::Ctx ctx;
    EXPECT_DEATH(v3k::run(ggml_v3_compute_forward_mul_mat_id,
                          two_experts(ctx, GGML_V3_TYPE_Q4_0, GGML_V3_TYPE_Q8_0, 0, 1), 1),
                 v3k::assert_re("expert 1 has the type, counts and strides of expert 0 (type q4_0)"));
    for (int32_t bad : {-1, 2}) {
        EXPECT_DEATH(v3k::run(ggml_v3_compute_forward_mul_mat_id,
                              two_experts(ctx, GGML_V3_TYPE_F32, GGML_V3_TYPE_F32, 0, bad), 1),
                     v3k::assert_re("row_id >= 0 && row_id < n_as"));
    }
}

// ---- OUT_PROD ----

// dst[i0, i1] = sum over i01 in ascending order of a[i0, i01] * b[i1, i01], where each step is the
// single-row multiply-add: fused over the first n rounded down to 32 elements, unfused after.
std::vector<float> out_prod_model(const std::vector<float> & a, const std::vector<float> & b, int64_t ne0,
                                  int64_t ne01, int64_t ne10) {
    std::vector<float> d(ne0 * ne10, 0.0f);
    const int64_t fused = ne0 & ~int64_t(31);
    for (int64_t i1 = 0; i1 < ne10; ++i1) {
        for (int64_t k = 0; k < ne01; ++k) {
            const float v = b[k * ne10 + i1];
            for (int64_t i0 = 0; i0 < ne0; ++i0) {
                float & y = d[i1 * ne0 + i0];
                if (i0 < fused) {
                    y = std::fmaf(a[k * ne0 + i0], v, y);
                } else {
                    const float p = a[k * ne0 + i0] * v;
                    y = y + p;
                }
            }
        }
    }
    return d;
}

// ne01 = 70: two full blocks of 32 rows and a tail of 6; ne0 = 45: 32 fused lanes and 13 unfused.
TEST(V3KernelsOutProd, MultiplyAddsAreTheEightLaneFusedOnes) {
    const int64_t ne0 = 45, ne01 = 70, ne10 = 5;
    for (ggml_v3_type type : {GGML_V3_TYPE_F32, GGML_V3_TYPE_Q8_0}) {
        for (int nth : {1, 4}) {
            v3k::Ctx ctx;
            // Quantized rows are whole blocks of 32, so only f32 rows have an unfused tail.
            const int64_t n0 = type == GGML_V3_TYPE_F32 ? ne0 : 64;
            ggml_v3_tensor * a = ggml_v3_new_tensor_2d(ctx, type, n0, ne01);
            ggml_v3_tensor * b = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, ne10, ne01);
            v3k::fill(a, 5);
            v3k::fill(b, 6);
            std::vector<float> av(n0 * ne01);
            if (type == GGML_V3_TYPE_F32) {
                std::memcpy(av.data(), a->data, av.size() * 4);
            } else {
                ggml_v3_internal_get_type_traits(type).to_float(a->data, av.data(), (int)av.size());
            }
            std::vector<float> bv(v3k::f32(b), v3k::f32(b) + ne10 * ne01);
            ggml_v3_tensor * c = ggml_v3_out_prod(ctx, a, b);
            v3k::run(ggml_v3_compute_forward_out_prod, c, nth);
            const std::vector<float> want = out_prod_model(av, bv, n0, ne01, ne10);
            ASSERT_EQ(std::memcmp(c->data, want.data(), want.size() * 4), 0) << "type " << type << " threads " << nth;
        }
    }
}

TEST(V3KernelsOutProd, SameBytesAsCurrentLibrary) {
    for (ggml_v3_type type : {GGML_V3_TYPE_F32, GGML_V3_TYPE_Q4_K, GGML_V3_TYPE_Q5_1}) {
        v3k::Ctx ctx;
        ggml_v3_tensor * a = ggml_v3_new_tensor_3d(ctx, type, 256, 40, 2);
        ggml_v3_tensor * b = ggml_v3_new_tensor_3d(ctx, GGML_V3_TYPE_F32, 7, 40, 2);
        v3k::fill(a, 8);
        v3k::fill(b, 9);
        EXPECT_TRUE(v3k::same_as_current(ggml_v3_compute_forward_out_prod, ggml_cpu_out_prod,
                                         ggml_v3_out_prod(ctx, a, b), 3))
            << "type " << type;
    }
}

}  // namespace

// Products of seeded weights, in one graph, for the thread-count tables: every output's bytes on
// each of the thread counts against those of one thread.
struct ProductGraph {
    ggml_v3_context * ctx;
    ggml_v3_cgraph * gf;
    uint32_t seed = 1;
    std::vector<ggml_v3_tensor *> outs;

    explicit ProductGraph(ggml_v3_context * c) : ctx(c), gf(ggml_v3_new_graph(c)) {}
    ggml_v3_tensor * tensor(ggml_v3_type type, int64_t k, int64_t m) {
        ggml_v3_tensor * t = ggml_v3_new_tensor_2d(ctx, type, k, m);
        v3k::fill(t, seed++);
        return t;
    }
    ggml_v3_tensor * product(ggml_v3_tensor * w, ggml_v3_tensor * in) {
        ggml_v3_tensor * out = ggml_v3_mul_mat(ctx, w, in);
        ggml_v3_build_forward_expand(gf, out);
        outs.push_back(out);
        return out;
    }
    void expect_one_threads_bytes(std::initializer_list<int> threads) const {
        auto run = [&](int nt) {
            for (ggml_v3_tensor * t : outs) memset(t->data, 0xff, ggml_v3_nbytes(t));
            ggml_v3_graph_compute_with_ctx(ctx, gf, nt);
            std::vector<std::vector<uint8_t>> out;
            for (ggml_v3_tensor * t : outs) out.push_back(v3k::bytes_of(t));
            return out;
        };
        const std::vector<std::vector<uint8_t>> one = run(1);
        for (int nt : threads) {
            EXPECT_EQ(run(nt), one) << "threads " << nt;
        }
    }
};

// The matrix-vector products of a few decode steps' layers, one after another (runs over one
// input, products alone, products that read the one before, a long last one in many chunks): the
// bytes of every product are those of one thread on any thread count, whichever way the rounds
// share out the rows (owned ranges up to 8 columns and 64 tasks, the shared counter past them).
TEST(V3KernelsMulMat, ManyDecodeProductsOnAnyThreadCount) {
    for (int64_t cols : {1, 6, 12}) {
        SCOPED_TRACE(testing::Message() << "columns " << cols);
        v3k::Ctx ctx(size_t(160) << 20);
        ProductGraph g(ctx);
        auto weight = [&](int64_t k, int64_t m) { return g.tensor(GGML_V3_TYPE_Q4_0, k, m); };
        auto leaf = [&](int64_t k) { return g.tensor(GGML_V3_TYPE_F32, k, cols); };
        auto product = [&](ggml_v3_tensor * w, ggml_v3_tensor * in) { return g.product(w, in); };
        const int64_t d = 512, f = 1728;
        ggml_v3_tensor * in0 = leaf(d);
        for (int l = 0; l < 4; ++l) {
            for (int64_t m : {int64_t(600), int64_t(64), int64_t(64)}) product(weight(d, m), in0);
            ggml_v3_tensor * in2 = leaf(d);
            product(weight(d, f), in2);
            product(weight(d, f), in2);
            // The next layer reads this one's last product.
            in0 = product(weight(f, d), leaf(f));
        }
        product(weight(d, 5000), in0);

        g.expect_one_threads_bytes({2, 4, 15, 70});
    }
}

// f32 matrix-vector products whose column starts anywhere in a cache line (an activation in a
// scratch buffer lies at any multiple of four bytes), alone and in a run over one input: every
// result is the row primitive's on the column where it lies, bit for bit, on any thread count.
TEST(V3KernelsMulMat, F32ColumnsOffTheCacheLinesOnAnyThreadCount) {
    for (size_t offset : {size_t(4), size_t(16), size_t(36)}) {
        SCOPED_TRACE(testing::Message() << "column at byte " << offset);
        v3k::Ctx ctx(size_t(64) << 20);
        ProductGraph g(ctx);
        auto column = [&](int64_t k) {
            ggml_v3_tensor * buf = g.tensor(GGML_V3_TYPE_F32, k + 32, 1);
            const size_t to_line = (64 - reinterpret_cast<uintptr_t>(buf->data) % 64) % 64;
            return ggml_v3_view_2d(ctx, buf, k, 1, size_t(k) * sizeof(float), to_line + offset);
        };
        std::vector<ggml_v3_tensor *> ins;
        for (const auto & km : {std::pair<int64_t, int64_t>{33, 3}, {775, 37}, {768, 1201}}) {
            ins.push_back(column(km.first));
            g.product(g.tensor(GGML_V3_TYPE_F32, km.first, km.second), ins.back());
        }
        ggml_v3_tensor * shared = column(768);
        for (int64_t m : {int64_t(768), int64_t(256), int64_t(2048)}) {
            ins.push_back(shared);
            g.product(g.tensor(GGML_V3_TYPE_F32, 768, m), shared);
        }
        g.expect_one_threads_bytes({2, 3, 8, 70});
        for (size_t p = 0; p < g.outs.size(); ++p) {
            const ggml_v3_tensor * d = g.outs[p];
            const ggml_v3_tensor * a = d->src[0];
            for (int64_t r = 0; r < a->ne[1]; ++r) {
                float exact;
                ggml_v3_internal_get_type_traits(GGML_V3_TYPE_F32).vec_dot(int(a->ne[0]), &exact, static_cast<const char *>(a->data) + r * a->nb[1], ins[p]->data);
                uint32_t want, got;
                std::memcpy(&want, &exact, 4);
                std::memcpy(&got, static_cast<const float *>(d->data) + r, 4);
                ASSERT_EQ(got, want) << "row " << r << " of product " << p;
            }
        }
    }
}

// A few prompt layers of f32 and f16 products (runs over one input, products over the output of
// the one before): the columns each round rearranges once for its tasks' panels are its own, the
// bytes those of one thread on any thread count.
TEST(V3KernelsMulMat, PromptProductsOnAnyThreadCount) {
    const int64_t cols = 67;
    v3k::Ctx ctx(size_t(64) << 20);
    ProductGraph g(ctx);
    auto weight = [&](ggml_v3_type type, int64_t k, int64_t m) { return g.tensor(type, k, m); };
    auto product = [&](ggml_v3_tensor * w, ggml_v3_tensor * in) { return g.product(w, in); };
    const int64_t d = 200, f = 416;
    ggml_v3_tensor * in = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, d, cols);
    v3k::fill(in, 100);
    for (int l = 0; l < 2; ++l) {
        const ggml_v3_type type = l == 1 ? GGML_V3_TYPE_F16 : GGML_V3_TYPE_F32;
        ggml_v3_tensor * q = product(weight(type, d, d), in);
        product(weight(type, d, 96), in);
        ggml_v3_tensor * o = product(weight(type, d, d), q);
        in = product(weight(type, d, f), o);
        in = product(weight(type, f, d), in);
    }
    g.expect_one_threads_bytes({2, 4, 15});
}
