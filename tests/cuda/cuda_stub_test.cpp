// A build without the CUDA backend answers the backend layer's CUDA entry points as a machine
// without devices: no device or split buffer types, no backend, ordinary memory for pinned buffers.
#include <gtest/gtest.h>

#include "ggml-cuda.h"

TEST(CudaStub, AnswersAsAMachineWithoutDevices) {
    if (LECTERN_CUDA_BUILD) GTEST_SKIP() << "a build with the CUDA backend";
    EXPECT_EQ(ggml_backend_cuda_get_device_count(), 0);
    EXPECT_EQ(ggml_backend_cuda_buffer_type(0), nullptr);
    const float weights[GGML_CUDA_MAX_DEVICES] = {3.0f, 1.0f};
    EXPECT_EQ(ggml_backend_cuda_split_buffer_type(weights), nullptr);
    EXPECT_EQ(ggml_backend_cuda_split_buffer_type(nullptr), nullptr);
    EXPECT_EQ(ggml_backend_cuda_host_buffer_type(), ggml_backend_cpu_buffer_type());
    EXPECT_FALSE(ggml_backend_is_cuda(nullptr));
}
