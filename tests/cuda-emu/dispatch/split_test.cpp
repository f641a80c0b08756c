// Row-split weights: the split made from per-device weights and cached per split, the rows each
// device holds (the same ranges for the buffer and the product), slices written and read whole.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../kernels/kernel_fixture.h"
#include "cuda_fixture.h"
#include "ggml-cuda/extra.h"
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
