// The v3 CUDA code's own device state, its pools and its error report. Discovery, streams,
// handles and the pool logic are the current backend's, run over these tables.
#pragma once

#include <cstddef>

#include "ggml-cuda/device.h"
#include "ggml-cuda/pool.h"
#include "ggml_v3-cuda.h"

extern int g_device_count_v3;
extern bool g_cublas_initialized_v3;
extern bool g_cublas_loaded_v3;
extern ggml_cuda_device_caps g_device_caps_v3[GGML_V3_CUDA_MAX_DEVICES];
extern float g_tensor_split_v3[GGML_V3_CUDA_MAX_DEVICES];
extern int g_main_device_v3;
extern bool g_use_mul_mat_q_v3;
extern cudaStream_t g_cudaStreams_v3[GGML_V3_CUDA_MAX_DEVICES][GGML_CUDA_MAX_STREAMS];
extern cublasHandle_t g_cublas_handles_v3[GGML_V3_CUDA_MAX_DEVICES];
extern CUdeviceptr g_cuda_pool_addr_v3[GGML_V3_CUDA_MAX_DEVICES];
extern size_t g_cuda_pool_size_v3[GGML_V3_CUDA_MAX_DEVICES];
extern size_t g_cuda_pool_used_v3[GGML_V3_CUDA_MAX_DEVICES];
extern ggml_cuda_pool_slot g_cuda_pool_slots_v3[GGML_V3_CUDA_MAX_DEVICES][MAX_CUDA_BUFFERS];

// Prints the failed call with the current device and v3's source name, then ends the process
// through the v3 assertion.
[[noreturn]] void ggml_v3_cuda_report_error(const char * call_text, const char * function_name, int line,
                                            const char * error_text);
// The v3 assertion under the CUDA code's source name.
[[noreturn]] void ggml_v3_cuda_assert_fail(int line, const char * cond);

void ggml_v3_cuda_set_device(int device);
void * ggml_v3_cuda_pool_acquire(int device, size_t size, size_t * actual_size);
void ggml_v3_cuda_pool_release(int device, void * ptr, size_t actual_size);

#define GGML_V3_CUDA_ASSERT(x)                                  \
    do {                                                        \
        if (!(x)) ggml_v3_cuda_assert_fail(__LINE__, #x);       \
    } while (0)

namespace lectern::v3::cuda {

inline void check_runtime(cudaError_t err, const char * text, const char * function, int line) {
    if (err != cudaSuccess) ggml_v3_cuda_report_error(text, function, line, cudaGetErrorString(err));
}

}  // namespace lectern::v3::cuda

#define CUDA_V3_CHECK(call) ::lectern::v3::cuda::check_runtime((call), #call, __func__, __LINE__)

