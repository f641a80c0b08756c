// Every runtime, driver and cuBLAS call of the backend is tested; a failure ends the process
// through the error report, naming the call as written, the enclosing function and the line.
#pragma once

#include "ggml-cuda/cuda_api.h"

namespace lectern::cuda {

// The source name the backend's reports and assertions give.
inline constexpr const char * kSourceName = "ggml-cuda";

}  // namespace lectern::cuda

// Prints the error, the current device, the function, the line and the call, then ends through the
// tensor library's assertion path.
[[noreturn]] void ggml_cuda_report_error(const char * call_text, const char * function_name, int line,
                                         const char * error_text);

namespace lectern::cuda {

inline void check_runtime(cudaError_t err, const char * text, const char * function, int line) {
    if (err != cudaSuccess) ggml_cuda_report_error(text, function, line, cudaGetErrorString(err));
}

inline void check_cublas(cublasStatus_t status, const char * text, const char * function, int line) {
    if (status != CUBLAS_STATUS_SUCCESS) ggml_cuda_report_error(text, function, line, cublasGetStatusString(status));
}

inline void check_driver(CUresult result, const char * text, const char * function, int line) {
    if (result != CUDA_SUCCESS) {
        const char * message = nullptr;
        cuGetErrorString(result, &message);
        ggml_cuda_report_error(text, function, line, message != nullptr ? message : "unknown driver error");
    }
}

}  // namespace lectern::cuda

#define CUDA_CHECK(call) ::lectern::cuda::check_runtime((call), #call, __func__, __LINE__)
#define CUBLAS_CHECK(call) ::lectern::cuda::check_cublas((call), #call, __func__, __LINE__)
#define CU_CHECK(call) ::lectern::cuda::check_driver((call), #call, __func__, __LINE__)
