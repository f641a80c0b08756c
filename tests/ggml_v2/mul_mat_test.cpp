// The v2 matrix products: every weight type of both layouts against the product of its
// dequantized rows, the f16 kernel's tail and work check, and the hand-off to the offload.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>

#include "core/fp16.h"
#include "core/vec.h"
#include "graph_helpers.h"
#include "otherarch/ggml_v2/kernels.h"
#include "otherarch/ggml_v2/offload.h"
#include "otherarch/ggml_v2/quants.h"

using namespace v2test;
namespace v2 = lectern::v2;

namespace {

struct LayoutGuard {
    bool saved = GetQuantsUnshuffled();
    ~LayoutGuard() { SetQuantsUnshuffled(saved); }
};

// W [K, N] times X [K, M, 2 batches]: each result element against the double-precision product
// of the dequantized weight row and the activation row. The activations are quantized to 8 bits
// for the quantized kernels, hence the tolerance of a few thousandths of the row's magnitude.
TEST(V2MulMat, EveryWeightTypeInBothLayoutsAgainstTheDequantizedProduct) {
    LayoutGuard guard;
    const int K = 96, N = 7, M = 5, B = 2;
    for (bool unshuffled : {false, true}) {
        SetQuantsUnshuffled(unshuffled);
        int covered = 0;
        for (int ti = 0; ti < GGML_V2_TYPE_COUNT; ++ti) {
            const ggml_v2_type type = static_cast<ggml_v2_type>(ti);
            const bool quantized = ggml_v2_is_quantized(type);
            const ggml_v2_quantize_fns fns = ggml_v2_active_quantize_fns(type);
            if (type != GGML_V2_TYPE_F32 && type != GGML_V2_TYPE_F16 &&
                !(quantized && fns.vec_dot && fns.quantize_row && fns.dequantize_row)) {
                continue;
            }
            ++covered;
            Ctx ctx(8 << 20);
            const std::vector<float> wf = random_values(K * N * B, 100 + ti);
            const std::vector<float> xf = random_values(K * M * B, 200 + ti);
            ggml_v2_tensor * w = ggml_v2_new_tensor_3d(ctx, type, K, N, B);
            std::vector<float> wd(wf.size());  // the weights as the kernel sees them
            if (type == GGML_V2_TYPE_F32) {
                memcpy(w->data, wf.data(), wf.size() * sizeof(float));
                wd = wf;
            } else if (type == GGML_V2_TYPE_F16) {
                ggml_v2_fp32_to_fp16_row(wf.data(), (ggml_v2_fp16_t *)w->data, (int64_t)wf.size());
                ggml_v2_fp16_to_fp32_row((const ggml_v2_fp16_t *)w->data, wd.data(), (int64_t)wf.size());
            } else {
                fns.quantize_row(wf.data(), w->data, (int)wf.size());
                fns.dequantize_row(w->data, wd.data(), (int)wf.size());
            }
            ggml_v2_tensor * x = f32_tensor(ctx, {K, M, B}, xf);
            ggml_v2_tensor * y = ggml_v2_mul_mat(ctx, w, x);
            compute(ctx, y, 3);
            ASSERT_EQ(y->ne[0], N);
            ASSERT_EQ(y->ne[1], M);
            for (int b = 0; b < B; ++b)
                for (int m = 0; m < M; ++m)
                    for (int n = 0; n < N; ++n) {
                        double ref = 0, mag = 0;
                        for (int k = 0; k < K; ++k) {
                            const double xv = type == GGML_V2_TYPE_F16 ? lectern::core::fp16_to_fp32(lectern::core::fp32_to_fp16(xf[(b * M + m) * K + k])) : xf[(b * M + m) * K + k];
                            ref += wd[(b * N + n) * K + k] * xv;
                            mag += fabs(wd[(b * N + n) * K + k] * xv);
                        }
                        const float got = ((const float *)y->data)[(b * M + m) * N + n];
                        const double tol = quantized ? 1e-2 * mag : 1e-5 * mag + 1e-6;
                        EXPECT_NEAR(got, ref, tol) << "layout " << unshuffled << " type " << ti << " at " << b << "," << m << "," << n;
                    }
        }
        // f32, f16 and the block formats with a product in the layout: q4_0 to q8_0 in the legacy
        // one, without q4_2 and q4_3 in the unshuffled one.
        EXPECT_EQ(covered, unshuffled ? 7 : 9);
    }
}

// K = 40: the first 32 products in the vector loop, the last 8 in double; same result on any
// thread split.
// f32 products, whatever the row length (the short rows are summed eight at a time) and the number
// of rows a thread gets (tiles cut short): every element is its row pair's dot product, bit for bit.
TEST(V2MulMat, F32ElementsAreTheirRowsDotProductBitForBit) {
    for (const int K : {1, 7, 16, 31, 32, 40}) {
        for (const int N : {13, 16}) {
            for (const int threads : {1, 3}) {
                const int M = 9, B = 2;
                Ctx ctx(8 << 20);
                const std::vector<float> wf = random_values(K * N * B, 300 + K);
                const std::vector<float> xf = random_values(K * M * B, 400 + N);
                ggml_v2_tensor * y = ggml_v2_mul_mat(ctx, f32_tensor(ctx, {K, N, B}, wf), f32_tensor(ctx, {K, M, B}, xf));
                compute(ctx, y, threads);
                for (int b = 0; b < B; ++b)
                    for (int m = 0; m < M; ++m)
                        for (int n = 0; n < N; ++n) {
                            float want = 0;
                            lectern::vec::dot_f32(K, &want, &wf[size_t((b * N + n) * K)], &xf[size_t((b * M + m) * K)]);
                            const float got = ((const float *)y->data)[(b * M + m) * N + n];
                            ASSERT_EQ(memcmp(&got, &want, 4), 0) << "K " << K << " N " << N << " threads " << threads
                                                                << " at " << b << "," << m << "," << n;
                        }
            }
        }
    }
}

TEST(V2MulMat, HalfProductTailAndThreadSplit) {
    Ctx ctx(1 << 20);
    const int K = 40;
    const std::vector<float> wf = random_values(K * 3, 1), xf = random_values(K * 2, 2);
    ggml_v2_tensor * w = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, K, 3);
    ggml_v2_fp32_to_fp16_row(wf.data(), (ggml_v2_fp16_t *)w->data, K * 3);
    ggml_v2_tensor * x = f32_tensor(ctx, {K, 2}, xf);
    std::vector<float> results[2];
    for (int n_threads : {1, 2}) {
        ggml_v2_tensor * y = ggml_v2_mul_mat(ctx, w, x);
        compute(ctx, y, n_threads);
        results[n_threads - 1] = values(y);
    }
    EXPECT_EQ(results[0], results[1]);
    ASSERT_EQ(results[0].size(), 6u);
    for (int m = 0; m < 2; ++m)
        for (int n = 0; n < 3; ++n) {
            double ref = 0;
            for (int k = 0; k < K; ++k)
                ref += (double)lectern::core::fp16_to_fp32(((const ggml_v2_fp16_t *)w->data)[n * K + k]) *
                       lectern::core::fp16_to_fp32(lectern::core::fp32_to_fp16(xf[m * K + k]));
            EXPECT_NEAR(results[0][m * 3 + n], ref, 1e-5);
        }
}

TEST(V2MulMatDeath, HalfWorkOneHalfShortAndTransposedDestination) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Ctx ctx(1 << 20);
    ggml_v2_tensor * w = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 64, 3);
    ggml_v2_tensor * x = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 64, 2);
    ggml_v2_tensor * y = ggml_v2_mul_mat(ctx, w, x);
    ggml_v2_tensor * work = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I8, 256);
    ggml_v2_compute_params p = {GGML_V2_TASK_INIT, 0, 1, 254, work->data};
    EXPECT_DEATH(ggml_v2_compute_forward(&p, y), report("id*sizeof(ggml_v2_fp16_t) <= params->wsize"));
    ggml_v2_tensor * yt = ggml_v2_transpose(ctx, ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 2, 3));
    y->ne[0] = yt->ne[0], y->ne[1] = yt->ne[1];
    y->nb[0] = yt->nb[0], y->nb[1] = yt->nb[1];
    p.wsize = 256;
    EXPECT_DEATH(ggml_v2_compute_forward(&p, y), report("nb0 == sizeof(float)"));
}

// A started variant whose device takes every product: the node gets one task even on 8 threads,
// the offload's work figure, and only the caller's COMPUTE call reaches the device.
std::atomic<int> g_calls{0};
std::atomic<int> g_legacy_calls{0};
bool fake_true(int * count) { *count = 1; return true; }
bool fake_make(void ** p) { static int token; *p = &token; return true; }
void fake_release(void *) {}
const v2::offload_device kFakeDevice = {fake_true, fake_make, fake_make, fake_make, fake_release, fake_release, fake_release};
const v2::offload_products kFakeProducts = {
    [](const ggml_v2_tensor *, const ggml_v2_tensor *, const ggml_v2_tensor *) { return true; },
    [](const ggml_v2_tensor *, const ggml_v2_tensor *, const ggml_v2_tensor *) { return (size_t)1000; },
    [](const ggml_v2_tensor *, const ggml_v2_tensor *, ggml_v2_tensor * d, void *, size_t wsize) {
        g_calls++;
        ((float *)d->data)[0] = (float)wsize;
    },
    [](const ggml_v2_tensor *, const ggml_v2_tensor *, ggml_v2_tensor *, void *, size_t) { g_legacy_calls++; },
};

TEST(V2MulMat, OffloadTakesTheWholeProductOnlyOnceStarted) {
    LayoutGuard guard;
    SetQuantsUnshuffled(true);
    v2::set_offload_products(&kFakeProducts);
    {
        // Not started: the CPU computes it.
        Ctx ctx(1 << 20);
        ggml_v2_tensor * y = ggml_v2_mul_mat(ctx, f32_tensor(ctx, {4, 2}, {1, 1, 1, 1, 2, 2, 2, 2}),
                                             f32_tensor(ctx, {4, 1}, {1, 2, 3, 4}));
        compute(ctx, y, 8);
        EXPECT_EQ(values(y), std::vector<float>({10, 20}));
        EXPECT_EQ(g_calls.load(), 0);
    }
    v2::set_offload_device(&kFakeDevice);
    {
        Ctx ctx(1 << 20);  // starts the current variant on the fake device
        ASSERT_TRUE(v2::offload(v2::offload_variant::current).started());
        ggml_v2_tensor * y = ggml_v2_mul_mat(ctx, f32_tensor(ctx, {4, 2}, {1, 1, 1, 1, 2, 2, 2, 2}),
                                             f32_tensor(ctx, {4, 1}, {1, 2, 3, 4}));
        ggml_v2_set_f32(y, -1.0f);
        auto g = std::make_unique<ggml_v2_cgraph>(ggml_v2_build_forward(y));
        g->n_threads = 8;
        ggml_v2_graph_compute(ctx, g.get());
        EXPECT_EQ(y->n_tasks, 1);
        EXPECT_EQ(g->work_size, 1000u + 7 * 64);
        EXPECT_EQ(g_calls.load(), 1);
        EXPECT_EQ(g_legacy_calls.load(), 0);
        EXPECT_EQ(values(y), std::vector<float>({(float)(1000 + 7 * 64), -1.0f}));
    }
    v2::set_offload_products(nullptr);
    v2::set_offload_device(nullptr);
}

}  // namespace
