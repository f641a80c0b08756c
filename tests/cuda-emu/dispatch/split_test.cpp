// Row-split weights: the split made from per-device weights and cached per split, the rows each
// device holds (the same ranges for the buffer and the product), slices written and read whole.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "../kernels/kernel_fixture.h"
#include "cuda_fixture.h"
#include "ggml-cuda/extra.h"
#include "ggml-cuda/mul_mat.h"
#include "ggml-cuda/split.h"

namespace {

using lectern::cuda::split_of;
using lectern::cuda::split_rows;

// Sets the devices' compute capabilities for a scope.
struct capabilities {
    std::vector<int> saved;
    explicit capabilities(int cc) {
        for (int id = 0; id < g_device_count; ++id) {
            saved.push_back(g_device_caps[id].compute_capability);
            g_device_caps[id].compute_capability = cc;
        }
    }
    ~capabilities() {
        for (int id = 0; id < g_device_count; ++id) {
            g_device_caps[id].compute_capability = saved[id];
        }
    }
};

TEST(CudaSplit, TypesFromWeightsAreNormalisedAndCached) {
    CUDA_TEST_NEEDS(2);
    float weights[GGML_CUDA_MAX_DEVICES] = {3, 1};
    ggml_backend_buffer_type_t a = ggml_backend_cuda_split_buffer_type(weights);
    const float * split = split_of(a);
    ASSERT_NE(split, nullptr);
    EXPECT_EQ(split[0], 0.0f);
    EXPECT_EQ(split[1], 0.75f);
    EXPECT_STREQ(ggml_backend_buft_name(a), "CUDA_Split");
    float doubled[GGML_CUDA_MAX_DEVICES] = {6, 2};
    EXPECT_EQ(ggml_backend_cuda_split_buffer_type(doubled), a);
    // Null or all zero: the default split by device memory.
    const float zeros[GGML_CUDA_MAX_DEVICES] = {};
    ggml_backend_buffer_type_t def = ggml_backend_cuda_split_buffer_type(nullptr);
    EXPECT_EQ(ggml_backend_cuda_split_buffer_type(zeros), def);
    EXPECT_EQ(memcmp(split_of(def), g_tensor_split, sizeof(g_tensor_split)), 0);
    EXPECT_EQ(split_of(ggml_backend_cuda_buffer_type(0)), nullptr);
}

TEST(CudaSplit, RowRanges) {
    CUDA_TEST_NEEDS(2);
    struct Case {
        const char * what;
        std::vector<float> split;  // entries 0 .. device count - 1
        ggml_type type;
        int64_t nrows;
        int cc;
        std::vector<std::pair<int64_t, int64_t>> want;  // devices 0 and 1
    };
    const Case cases[] = {
        {"(0, 1.0): the whole matrix on device 0, bounds reaching the end unrounded", {0.0f, 1.0f}, GGML_TYPE_Q4_0,
         1000, 860, {{0, 1000}, {1000, 1000}}},
        {"(0, 0.75) cc 860: r = 128", {0.0f, 0.75f}, GGML_TYPE_Q4_0, 1000, 860, {{0, 640}, {640, 1000}}},
        {"(0, 0.75) cc 610: r = 64", {0.0f, 0.75f}, GGML_TYPE_Q4_0, 1000, 610, {{0, 704}, {704, 1000}}},
        {"(0, 0.75) q8_0: r = 64 on any device", {0.0f, 0.75f}, GGML_TYPE_Q8_0, 1000, 860, {{0, 704}, {704, 1000}}},
        {"(0, 0.75) f32: rows as they fall", {0.0f, 0.75f}, GGML_TYPE_F32, 100, 860, {{0, 75}, {75, 100}}},
        {"(0, 0): nothing on device 0", {0.0f, 0.0f}, GGML_TYPE_Q4_K, 1000, 860, {{0, 0}, {0, 1000}}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        float split[GGML_CUDA_MAX_DEVICES] = {};
        for (size_t i = 0; i < c.split.size(); ++i) {
            split[i] = c.split[i];
        }
        // With more devices, the ones after device 1 get nothing.
        for (int id = 2; id < g_device_count; ++id) {
            split[id] = 1.0f;
        }
        capabilities caps(c.cc);
        for (int id = 0; id < 2; ++id) {
            int64_t low, high;
            split_rows(c.nrows, c.type, split, id, &low, &high);
            const int64_t want_high = g_device_count > 2 && id == 1 ? std::min<int64_t>(c.want[1].second, c.nrows)
                                                                    : c.want[id].second;
            EXPECT_EQ(low, c.want[id].first) << "device " << id;
            EXPECT_EQ(high, want_high) << "device " << id;
        }
        for (int id = 2; id < g_device_count; ++id) {
            int64_t low, high;
            split_rows(c.nrows, c.type, split, id, &low, &high);
            EXPECT_EQ(low, high) << "device " << id;
        }
    }
    // The rounding follows the largest compute capability among the devices with rows.
    float split[GGML_CUDA_MAX_DEVICES] = {0.0f, 0.0f};
    for (int id = 2; id < g_device_count; ++id) split[id] = 0.0f;
    capabilities caps(610);
    g_device_caps[0].compute_capability = 860;  // holds no rows
    if (g_device_count == 2) {
        EXPECT_EQ(ggml_cuda_split_row_rounding(GGML_TYPE_Q4_0, split), 64);
    }
}

// Uploads are byte-exact over every device's slice, devices without rows get nothing, a partial
// write stops.
TEST(CudaSplit, SlicesHoldTheRowsWrittenWhole) {
    CUDA_TEST_NEEDS(2);
    struct Case {
        const char * what;
        std::vector<float> weights;
        ggml_type type;
        int64_t ne0, nrows;
    };
    const Case cases[] = {
        {"q4_0 over (3, 1)", {3, 1, 1}, GGML_TYPE_Q4_0, 256, 1000},
        {"f32 with a tail, (1, 1, 1)", {1, 1, 1}, GGML_TYPE_F32, 100, 77},
        {"q6_K, device 1 without rows", {1, 0, 1}, GGML_TYPE_Q6_K, 256, 300},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        float weights[GGML_CUDA_MAX_DEVICES] = {};
        for (int i = 0; i < g_device_count && i < (int) c.weights.size(); ++i) {
            weights[i] = c.weights[i];
        }
        ggml_backend_buffer_type_t buft = ggml_backend_cuda_split_buffer_type(weights);
        const float * split = split_of(buft);
        cuda_test::records r;
        ggml_tensor * t = ggml_new_tensor_2d(r.ctx, c.type, c.ne0, c.nrows);
        std::vector<size_t> used_before;
        for (int id = 0; id < g_device_count; ++id) {
            used_before.push_back(lectern_emu_memory_used(id));
        }
        {
            cuda_test::placed p(r.ctx, buft);
            ASSERT_NE(p.buffer, nullptr);
            EXPECT_EQ(t->backend, GGML_BACKEND_GPU_SPLIT);
            const auto * extra = static_cast<const ggml_tensor_extra_gpu *>(t->extra);
            size_t total = 0;
            for (int id = 0; id < g_device_count; ++id) {
                int64_t low, high;
                split_rows(c.nrows, c.type, split, id, &low, &high);
                const size_t slice = lectern::cuda::split_slice_size(t, split, id);
                total += slice;
                EXPECT_EQ(extra->data_device[id] == nullptr, low == high) << "device " << id;
                EXPECT_EQ(extra->events[id][0] == nullptr, low == high) << "device " << id;
                EXPECT_GE(lectern_emu_memory_used(id) - used_before[id], slice) << "device " << id;
            }
            EXPECT_EQ(ggml_backend_buft_get_alloc_size(buft, t), total);
            const std::vector<uint8_t> bytes = kernel_test::random_rows(c.type, c.ne0 * c.nrows, 7);
            cuda_test::put(t, bytes.data());
            EXPECT_EQ(cuda_test::bytes_of(t), bytes);
            // Each slice holds its rows, and zeros after them.
            for (int id = 0; id < g_device_count; ++id) {
                int64_t low, high;
                split_rows(c.nrows, c.type, split, id, &low, &high);
                if (low == high) continue;
                const size_t rows_bytes = (high - low) * t->nb[1];
                std::vector<uint8_t> slice(lectern::cuda::split_slice_size(t, split, id));
                cudaSetDevice(id);
                ASSERT_EQ(cudaMemcpy(slice.data(), extra->data_device[id], slice.size(), cudaMemcpyDeviceToHost),
                          cudaSuccess);
                EXPECT_EQ(memcmp(slice.data(), bytes.data() + low * t->nb[1], rows_bytes), 0) << "device " << id;
                for (size_t i = rows_bytes; i < slice.size(); ++i) {
                    ASSERT_EQ(slice[i], 0) << "device " << id << " tail byte " << i - rows_bytes;
                }
            }
            GTEST_FLAG_SET(death_test_style, "threadsafe");
            EXPECT_DEATH(ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size() / 2), "size == ggml_nbytes");
        }
        // Freed with the buffer.
        for (int id = 0; id < g_device_count; ++id) {
            EXPECT_EQ(lectern_emu_memory_used(id), used_before[id]) << "device " << id;
        }
    }
    EXPECT_TRUE(lectern_emu_faults().empty());
}

}  // namespace

namespace {

struct SplitProduct {
    const char * what;
    std::vector<float> weights;  // per device (missing ones 0)
    ggml_type type;
    int64_t ne00, ne01, ne11;
    int main_device;
    bool host_dst;
};

// The product of split weights by a src1 on the main device (or in host memory with a host dst),
// against the scalar reference over the CPU's dequantized rows.
void run_split_product(const SplitProduct & c) {
    SCOPED_TRACE(c.what);
    float weights[GGML_CUDA_MAX_DEVICES] = {};
    for (int i = 0; i < g_device_count && i < (int) c.weights.size(); ++i) {
        weights[i] = c.weights[i];
    }
    ggml_backend_buffer_type_t buft = ggml_backend_cuda_split_buffer_type(weights);
    ggml_backend_t backend = ggml_backend_cuda_init(c.main_device);
    ASSERT_NE(backend, nullptr);

    const std::vector<uint8_t> w = kernel_test::random_rows(c.type, c.ne00 * c.ne01, 51);
    const std::vector<float> y = cuda_test::random_floats(c.ne00 * c.ne11, 52, -0.02f, 0.02f);

    cuda_test::records wr;
    ggml_tensor * src0 = ggml_new_tensor_2d(wr.ctx, c.type, c.ne00, c.ne01);
    cuda_test::placed wp(wr.ctx, buft);
    cuda_test::put(src0, w.data());

    std::vector<float> got(c.ne01 * c.ne11);
    if (c.host_dst) {
        ggml_init_params hp = {64 << 20, nullptr, false};
        ggml_context * host = ggml_init(hp);
        ggml_tensor * src1 = ggml_new_tensor_2d(host, GGML_TYPE_F32, c.ne00, c.ne11);
        memcpy(src1->data, y.data(), y.size() * 4);
        ggml_tensor * dst = ggml_mul_mat(host, src0, src1);
        EXPECT_TRUE(lectern::cuda::mul_mat_supported(dst));
        ggml_cuda_mul_mat_dispatch(src0, src1, dst);
        memcpy(got.data(), dst->data, got.size() * 4);  // complete on return
        ggml_free(host);
    } else {
        cuda_test::records ar;
        ggml_tensor * src1 = ggml_new_tensor_2d(ar.ctx, GGML_TYPE_F32, c.ne00, c.ne11);
        ggml_tensor * dst = ggml_mul_mat(ar.ctx, src0, src1);
        ggml_cgraph * gf = ggml_new_graph(ar.ctx);
        ggml_build_forward_expand(gf, dst);
        cuda_test::placed ap(ar.ctx, ggml_backend_cuda_buffer_type(c.main_device));
        cuda_test::put(src1, y.data());
        EXPECT_TRUE(ggml_backend_supports_op(backend, dst));
        EXPECT_TRUE(ggml_backend_graph_compute(backend, gf));
        ggml_backend_synchronize(backend);
        ggml_backend_tensor_get(dst, got.data(), 0, got.size() * 4);
    }
    ggml_backend_free(backend);

    const size_t row_bytes = ggml_row_size(c.type, c.ne00);
    int bad = 0;
    for (int64_t j = 0; j < c.ne11 && bad < 5; ++j) {
        for (int64_t i = 0; i < c.ne01 && bad < 5; ++i) {
            const std::vector<float> row = kernel_test::reference_values(c.type, w.data() + i * row_bytes, c.ne00);
            double want = 0.0, magnitude = 0.0;
            for (int64_t k = 0; k < c.ne00; ++k) {
                want += (double) row[k] * y[j * c.ne00 + k];
                magnitude += std::fabs((double) row[k] * y[j * c.ne00 + k]);
            }
            // F16 or TF32 operands (2^-11 each) and an F16 result on a device holding every row; src1
            // as q8_1 (half a step of 1/127 of each block's largest magnitude) for the quantized products.
            if (!(std::fabs(got[j * c.ne01 + i] - want) <= 4e-3 * magnitude + 1e-6)) {
                ADD_FAILURE() << "row " << i << " column " << j << ": " << got[j * c.ne01 + i] << ", want " << want;
                ++bad;
            }
        }
    }
    EXPECT_TRUE(lectern_emu_faults().empty());
}

}  // namespace

TEST(CudaSplitProduct, MatchesTheReference) {
    CUDA_TEST_NEEDS(2);
    const SplitProduct cases[] = {
        {"q4_0 (3, 1), 40 columns", {3, 1, 0}, GGML_TYPE_Q4_0, 256, 1000, 40, 0, false},
        {"q4_0 (1, 1, 1), main device 1", {1, 1, 1}, GGML_TYPE_Q4_0, 256, 1000, 40, 1, false},
        {"f32 (1, 1, 1), one column", {1, 1, 1}, GGML_TYPE_F32, 64, 100, 1, 0, false},
        {"f16 (1, 2, 1), 300 columns", {1, 2, 1}, GGML_TYPE_F16, 64, 200, 300, 0, false},
        {"f16 (1, 1, 1), one column through dmmv", {1, 1, 1}, GGML_TYPE_F16, 64, 200, 1, 1, false},
        {"q6_K (1, 1, 1), host dst", {1, 1, 1}, GGML_TYPE_Q6_K, 256, 300, 40, 0, true},
        {"q8_0 (0, 1): no rows on the main device", {0, 1, 0}, GGML_TYPE_Q8_0, 64, 256, 40, 0, false},
        {"q4_K (1, 0, 1): device 1 idle", {1, 0, 1}, GGML_TYPE_Q4_K, 256, 512, 40, 0, false},
        // The quantized products, src1 as q8_1: the main device 1 writes the last slice in place,
        // rows 500 ... 999, not a whole number of tiles.
        {"q4_K (1, 1), 20 columns through mmq, main device 1", {1, 1, 0}, GGML_TYPE_Q4_K, 512, 1000, 20, 1, false},
        {"q4_0 (1, 1), one column through mmvq, main device 1", {1, 1, 0}, GGML_TYPE_Q4_0, 512, 1000, 1, 1, false},
        {"q8_0 (0, 1): mmq with no rows on the main device", {0, 1, 0}, GGML_TYPE_Q8_0, 512, 256, 20, 0, false},
        {"q6_K (1, 1, 1), mmvq into a host dst", {1, 1, 1}, GGML_TYPE_Q6_K, 256, 300, 1, 0, true},
        {"q5_1 (1, 2, 1), mmq from a host src1", {1, 2, 1}, GGML_TYPE_Q5_1, 512, 300, 24, 1, true},
    };
    for (const SplitProduct & c : cases) {
        run_split_product(c);
    }
}

// 300 columns over two devices: blocks 0-127, 128-255 and 256-299 on streams 0, 1 and 2 of each
// device, each behind the main device's inputs, and the main stream waits for all of them.
TEST(CudaSplitProduct, ColumnBlocksAreOrderedByEvents) {
    CUDA_TEST_NEEDS(2);
    if (g_device_count != 2) {
        GTEST_SKIP() << "counts for two devices";
    }
    const int records_before = lectern_emu_calls("cudaEventRecord");
    const int waits_before = lectern_emu_calls("cudaStreamWaitEvent");
    const int gathers_before = lectern_emu_calls("cudaMemcpy3DPeerAsync");
    run_split_product({"f32 (1, 1), 300 columns", {1, 1}, GGML_TYPE_F32, 64, 256, 300, 0, false});
    // The inputs-ready event, then every (device, stream) but the main stream after its blocks.
    EXPECT_EQ(lectern_emu_calls("cudaEventRecord") - records_before, 1 + 5);
    // Five streams wait for the inputs; the main stream waits for 2 devices x 3 streams.
    EXPECT_EQ(lectern_emu_calls("cudaStreamWaitEvent") - waits_before, 5 + 6);
    // Device 1 sends each of its three blocks to the main device.
    EXPECT_EQ(lectern_emu_calls("cudaMemcpy3DPeerAsync") - gathers_before, 3);
}
