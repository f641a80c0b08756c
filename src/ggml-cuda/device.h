// The process-wide device state of the CUDA backend: written once by the start-up, read without
// locks afterwards; g_main_device and g_use_mul_mat_q are written and read by the thread that
// drives graph computation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ggml-cuda.h"
#include "ggml-cuda/cuda_api.h"
#include "ggml/ggml-cuda-decide.h"

#define GGML_CUDA_MAX_STREAMS 8

struct ggml_cuda_device_caps {
    int compute_capability;  // 100 * major + 10 * minor
    size_t shared_mem_per_block;
    bool vmm_supported;
    size_t vmm_granularity;  // recommended granularity of a device allocation; 0 without VMM
};

extern int g_device_count;
extern ggml_cuda_device_caps g_device_caps[GGML_CUDA_MAX_DEVICES];
extern float g_tensor_split[GGML_CUDA_MAX_DEVICES];
extern cudaStream_t g_cudaStreams[GGML_CUDA_MAX_DEVICES][GGML_CUDA_MAX_STREAMS];
extern cublasHandle_t g_cublas_handles[GGML_CUDA_MAX_DEVICES];
extern int g_main_device;
extern bool g_use_mul_mat_q;
extern bool g_cublas_initialized;
extern bool g_cublas_loaded;

// Makes `device` the calling thread's current device, asking the runtime first and switching only
// when it differs.
void ggml_cuda_set_device(int device);

namespace lectern::cuda {

// One generation's device tables, filled by the shared discovery, and how it reports failures.
// report and assert_fail never return.
struct device_set {
    int * count;
    ggml_cuda_device_caps * caps;
    float * split;
    cudaStream_t (*streams)[GGML_CUDA_MAX_STREAMS];
    cublasHandle_t * handles;
    void (*set_device)(int device);
    void (*report)(const char * call_text, const char * function_name, int line, const char * error_text);
    const char * fn_name;       // the start-up's name, in reports
    const char * handles_name;  // the handle table's name, in the reported cuBLAS calls
};

// For each of the first *count devices: its VMM support and granularity, its properties (and the
// line "  Device %d: ..." on stderr), capability and shared memory; then the default split, each
// device's share proportional to its memory.
void query_devices(const device_set & d);
// Whether device id (made current) has code of this build.
bool has_kernel_image(const device_set & d, int id);
// Eight non-blocking streams and a TF32 cuBLAS handle per device.
void create_streams(const device_set & d);

// A kernel of this build's device code, whose attributes tell whether a device has an image for it.
const void * image_probe_kernel();

}  // namespace lectern::cuda
