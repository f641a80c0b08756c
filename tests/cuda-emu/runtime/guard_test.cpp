// Device allocations against a guard page: a kernel that reads one element past an allocation
// stops with the kernel, block and thread named and the address placed against the allocation,
// and the slack after the allocation reads as poison rather than zeros.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "cuda-emu/launch/launch.h"
#include "cuda-emu/runtime.h"

namespace {

void copy_kernel(const float * in, float * out, int n) {
    const int i = (int) (blockIdx.x * blockDim.x + threadIdx.x);
    if (i < n) {
        out[i] = in[i];
    }
}

void copy(const float * in, float * out, int n) {
    cuda_emu::make_launcher("copy_kernel", &copy_kernel, dim3((n + 63) / 64), dim3(64), 0, (cudaStream_t) nullptr)(
        in, out, n);
}

}  // namespace

TEST(CudaEmuGuard, AllocationsEndAgainstANoAccessPage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    lectern_emu_configure({lectern_emu_make_device("Test", 8, 6, 1, true)}, lectern_emu_streams::eager, 0);
    for (int n : {1, 63, 64, 100, 1024, 1500}) {
        float *in = nullptr, *out = nullptr;
        ASSERT_EQ(cudaMalloc((void **) &in, n * sizeof(float)), cudaSuccess);
        ASSERT_EQ(cudaMalloc((void **) &out, (n + 64) * sizeof(float)), cudaSuccess);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(in) % 256, 0u);
        std::vector<float> host(n);
        for (int i = 0; i < n; ++i) {
            host[i] = (float) i;
        }
        ASSERT_EQ(cudaMemcpy(in, host.data(), n * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
        copy(in, out, n);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        std::vector<float> back(n + 64);
        ASSERT_EQ(cudaMemcpy(back.data(), out, back.size() * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(back[i], host[i]);
        }
        // The partial block past n reads what lies between the allocation and its guard page.
        const int slack = (int) (((n * 4 + 255) / 256 * 256 - n * 4) / 4);
        if (slack > 0) {
            copy(in, out, n + slack);
            ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
            ASSERT_EQ(cudaMemcpy(back.data(), out, back.size() * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
            EXPECT_TRUE(std::isnan(back[n])) << "n " << n;
        }
        const int past = n + slack;  // the first float of the guard page
        EXPECT_DEATH(
            {
                copy(in, out, past + 1);
                cudaDeviceSynchronize();
            },
            "kernel copy_kernel, block \\([0-9]+,0,0\\), thread \\([0-9]+,0,0\\): an invalid access to address "
            "0x[0-9a-f]+, [0-9]+ bytes past the end of a device allocation of [0-9]+ bytes");
        cudaFree(in);
        cudaFree(out);
    }
}
