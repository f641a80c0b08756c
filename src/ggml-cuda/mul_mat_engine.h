// The device state the matrix-product engine runs over. The engine (path rules, driver, slice
// operations, cuBLAS calls, MUL_MAT_ID routing) is one implementation; each tensor-library
// generation with CUDA code has its own devices, streams, handles, pools, split and voice, and
// names them in one of these records. The engine reads the record of the generation whose product
// it is running: the current backend's unless a generation's entry point installs its own for the
// length of a call (on the graph thread that issues the product).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ggml-cuda/cuda_api.h"
#include "ggml-cuda/device.h"
#include "ggml.h"

namespace lectern::cuda {

struct mul_mat_engine {
    const int * device_count;
    const ggml_cuda_device_caps * caps;
    const int * main_device;
    cudaStream_t (*streams)[GGML_CUDA_MAX_STREAMS];
    cublasHandle_t * handles;
    // One event per device that orders the other devices behind the main device's inputs when the
    // weights' record has none of its own there; created on first use.
    cudaEvent_t * inputs_ready;
    void (*set_device)(int device);
    void * (*pool_acquire)(int device, size_t size, size_t * actual_size);
    void (*pool_release)(int device, void * ptr, size_t actual_size);
    // The rows [*row_low, *row_high) device id holds of a split src0 (its type and ne[1]).
    void (*split_rows)(const ggml_tensor * src0, int id, int64_t * row_low, int64_t * row_high);
    // How failures end the process: the CUDA error report and the assertion. Neither returns.
    void (*report)(const char * call_text, const char * function_name, int line, const char * error_text);
    void (*assert_fail)(int line, const char * cond);
};

// The current backend's record.
const mul_mat_engine & current_backend_engine();
// The record the engine reads now.
const mul_mat_engine & engine();

// Installs a generation's record for a scope, restoring the previous one after.
class engine_scope {
  public:
    explicit engine_scope(const mul_mat_engine & e);
    ~engine_scope();
    engine_scope(const engine_scope &) = delete;
    engine_scope & operator=(const engine_scope &) = delete;

  private:
    const mul_mat_engine * previous_;
};

[[noreturn]] inline void engine_assert_fail(int line, const char * cond) {
    engine().assert_fail(line, cond);
    __builtin_unreachable();
}
inline void engine_check_runtime(cudaError_t err, const char * text, const char * function, int line) {
    if (err != cudaSuccess) engine().report(text, function, line, cudaGetErrorString(err));
}
inline void engine_check_cublas(cublasStatus_t status, const char * text, const char * function, int line) {
    if (status != CUBLAS_STATUS_SUCCESS) engine().report(text, function, line, cublasGetStatusString(status));
}

inline int engine_main_device() { return *engine().main_device; }
inline int engine_device_count() { return *engine().device_count; }
inline int engine_cc(int id) { return engine().caps[id].compute_capability; }

// Scratch memory of the current device from the engine's pools for one scope; blocks declared one
// after another return in reverse order, as the virtual pool needs.
template <typename T>
struct engine_block {
    int device = -1;
    T * ptr = nullptr;
    size_t actual_size = 0;

    engine_block() = default;
    engine_block(const engine_block &) = delete;
    engine_block & operator=(const engine_block &) = delete;
    ~engine_block() {
        if (ptr != nullptr) engine().pool_release(device, ptr, actual_size);
    }

    T * alloc(size_t count);
    T * get() const { return ptr; }
};

}  // namespace lectern::cuda

#define MM_ASSERT(x)                                                         \
    do {                                                                     \
        if (!(x)) ::lectern::cuda::engine_assert_fail(__LINE__, #x);         \
    } while (0)
#define MM_CUDA_CHECK(call) ::lectern::cuda::engine_check_runtime((call), #call, __func__, __LINE__)
#define MM_CUBLAS_CHECK(call) ::lectern::cuda::engine_check_cublas((call), #call, __func__, __LINE__)

template <typename T>
T * lectern::cuda::engine_block<T>::alloc(size_t count) {
    MM_ASSERT(ptr == nullptr);
    MM_CUDA_CHECK(cudaGetDevice(&device));
    ptr = static_cast<T *>(engine().pool_acquire(device, count * sizeof(T), &actual_size));
    return ptr;
}
