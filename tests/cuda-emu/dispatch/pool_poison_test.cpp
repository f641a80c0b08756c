// Scratch blocks of the device pools on emulated devices: what no holder owns is poisoned, in
// stream order, so a kernel that reads past its block reads NaN rather than a neighbour's data or
// an earlier holder's.
#include <cmath>
#include <cstring>
#include <vector>

#include "cuda_fixture.h"
#include "ggml-cuda/pool.h"
#include "test_kernels.h"

namespace {

// A block of 1000 floats (4000 bytes): the virtual pool hands out 4096, the legacy pool its
// look-ahead, so both leave slack behind the values.
constexpr int kValues = 1000;

float run_sum(const float * x, int n, cudaStream_t stream) {
    float * out = nullptr;
    cudaMalloc(reinterpret_cast<void **>(&out), sizeof(float));
    test_launch_sum(x, out, n, stream);
    float host = 0.0f;
    cudaMemcpy(&host, out, sizeof host, cudaMemcpyDeviceToHost);
    cudaFree(out);
    return host;
}

}  // namespace

// The block's slack held an earlier holder's ones; read one element past the block, the sum is
// NaN, while the kernel that keeps to its block adds up exactly what it was given.
TEST(CudaPoolPoison, AReadPastABlockReadsPoisonOnEveryDevice) {
    const int n = cuda_test::start();
    if (n == 0) GTEST_SKIP() << "no device";
    for (int id = 0; id < n; ++id) {
        SCOPED_TRACE(id);
        cudaSetDevice(id);
        const std::vector<float> ones(2 * kValues, 1.0f);
        {
            // An earlier holder fills a larger block with valid values, and hands it back.
            ggml_cuda_pool_block<float> earlier;
            float * p = earlier.alloc(2 * kValues);
            cudaMemcpy(p, ones.data(), ones.size() * sizeof(float), cudaMemcpyHostToDevice);
            cudaDeviceSynchronize();
        }
        ggml_cuda_pool_block<float> block;
        float * x = block.alloc(kValues);
        ASSERT_GT(block.actual_size, kValues * sizeof(float));
        cudaMemcpy(x, ones.data(), kValues * sizeof(float), cudaMemcpyHostToDevice);
        EXPECT_EQ(run_sum(x, kValues, nullptr), float(kValues));
        EXPECT_TRUE(std::isnan(run_sum(x, kValues + 1, nullptr)));
    }
    EXPECT_TRUE(lectern_emu_faults().empty());
}

// A kernel still queued when its block goes back reads the block's values; the block is poisoned
// after it, before the next holder's work (which the stream orders behind the poison).
TEST(CudaPoolPoison, AHandedBackBlockIsPoisonedAfterTheWorkQueuedBeforeIt) {
    const int n = cuda_test::start();
    if (n == 0) GTEST_SKIP() << "no device";
    for (int id = 0; id < n; ++id) {
        SCOPED_TRACE(id);
        cudaSetDevice(id);
        cudaStream_t stream = nullptr;
        cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking);
        float * out = nullptr;
        cudaMalloc(reinterpret_cast<void **>(&out), sizeof(float));
        const std::vector<float> twos(kValues, 2.0f);
        void * released = nullptr;
        {
            ggml_cuda_pool_block<float> block;
            float * x = block.alloc(kValues);
            released = x;
            cudaMemcpyAsync(x, twos.data(), twos.size() * sizeof(float), cudaMemcpyHostToDevice, stream);
            test_launch_sum(x, out, kValues, stream);
        }
        float sum = 0.0f;
        cudaMemcpyAsync(&sum, out, sizeof sum, cudaMemcpyDeviceToHost, stream);
        cudaStreamSynchronize(stream);
        EXPECT_EQ(sum, 2.0f * kValues);
        std::vector<uint32_t> after(kValues);
        cudaMemcpy(after.data(), released, kValues * sizeof(float), cudaMemcpyDeviceToHost);
        EXPECT_EQ(after.front(), 0xffffffffu);
        EXPECT_EQ(after.back(), 0xffffffffu);
        // The next holder's values, written in stream order, stay.
        {
            ggml_cuda_pool_block<float> block;
            float * x = block.alloc(kValues);
            cudaMemcpyAsync(x, twos.data(), twos.size() * sizeof(float), cudaMemcpyHostToDevice, stream);
            test_launch_sum(x, out, kValues, stream);
            cudaMemcpyAsync(&sum, out, sizeof sum, cudaMemcpyDeviceToHost, stream);
            cudaStreamSynchronize(stream);
            EXPECT_EQ(sum, 2.0f * kValues);
        }
        cudaFree(out);
        cudaStreamDestroy(stream);
    }
    EXPECT_TRUE(lectern_emu_faults().empty());
}
