// The CUDA runtime, driver and cuBLAS as the backend's host code sees them.
//
// The runtime is linked statically. The driver is never linked: its functions come from the
// runtime's entry-point lookup once a device count has been read, and cuBLAS is opened at start-up,
// so the library loads where neither is installed. Calls keep their vendor names: the names below
// stand for the loaded functions, so a call reads (and a failed call reports) as written.
//
// Built against the emulation of tests/cuda-emu (LECTERN_CUDA_EMU), the same code runs on the CPU.
#pragma once

#include <cstddef>

#if defined(LECTERN_CUDA_EMU)
#include "cuda-emu/runtime.h"
#else
#include <cublas_api.h>
#include <cuda.h>
#include <cuda_runtime.h>
#endif

#include <type_traits>

namespace lectern::cuda {

// Driver functions, from cudaGetDriverEntryPointByVersion.
struct driver_api {
    CUresult (*cuGetErrorString)(CUresult, const char **);
    CUresult (*cuDeviceGet)(CUdevice *, int);
    CUresult (*cuDeviceGetAttribute)(int *, CUdevice_attribute, CUdevice);
    CUresult (*cuMemGetAllocationGranularity)(size_t *, const CUmemAllocationProp *, CUmemAllocationGranularity_flags);
    CUresult (*cuMemCreate)(CUmemGenericAllocationHandle *, size_t, const CUmemAllocationProp *, unsigned long long);
    CUresult (*cuMemRelease)(CUmemGenericAllocationHandle);
    CUresult (*cuMemAddressReserve)(CUdeviceptr *, size_t, size_t, CUdeviceptr, unsigned long long);
    CUresult (*cuMemMap)(CUdeviceptr, size_t, size_t, CUmemGenericAllocationHandle, unsigned long long);
    CUresult (*cuMemSetAccess)(CUdeviceptr, size_t, const CUmemAccessDesc *, size_t);
};

// cuBLAS functions, from the shared library opened at start-up.
struct cublas_api {
    cublasStatus_t (*cublasCreate_v2)(cublasHandle_t *);
    cublasStatus_t (*cublasSetMathMode)(cublasHandle_t, cublasMath_t);
    cublasStatus_t (*cublasSetStream_v2)(cublasHandle_t, cudaStream_t);
    const char * (*cublasGetStatusString)(cublasStatus_t);
    cublasStatus_t (*cublasSgemm_v2)(cublasHandle_t, cublasOperation_t, cublasOperation_t, int, int, int,
                                     const float *, const float *, int, const float *, int, const float *, float *,
                                     int);
    cublasStatus_t (*cublasGemmEx)(cublasHandle_t, cublasOperation_t, cublasOperation_t, int, int, int, const void *,
                                   const void *, cudaDataType, int, const void *, cudaDataType, int, const void *,
                                   void *, cudaDataType, int, cublasComputeType_t, cublasGemmAlgo_t);
    cublasStatus_t (*cublasGemmStridedBatchedEx)(cublasHandle_t, cublasOperation_t, cublasOperation_t, int, int, int,
                                                 const void *, const void *, cudaDataType, int, long long,
                                                 const void *, cudaDataType, int, long long, const void *, void *,
                                                 cudaDataType, int, long long, int, cublasComputeType_t,
                                                 cublasGemmAlgo_t);
    cublasStatus_t (*cublasGemmBatchedEx)(cublasHandle_t, cublasOperation_t, cublasOperation_t, int, int, int,
                                          const void *, const void * const[], cudaDataType, int,
                                          const void * const[], cudaDataType, int, const void *, void * const[],
                                          cudaDataType, int, int, cublasComputeType_t, cublasGemmAlgo_t);
};

// The loaded tables: filled by load_driver and load_cublas during start-up, read-only after it.
extern driver_api g_driver;
extern cublas_api g_cublas;

// A pool's hand-out of `actual` bytes at block for a request of `size`, and its taking a block
// back. On emulated devices the bytes no holder owns (the slack behind a request, a block handed
// back) are poisoned in stream order, so a kernel that reads past its block reads poison rather
// than a neighbour's data; on real devices these do nothing.
inline void pool_handed_out(void * block, size_t size, size_t actual) {
#if defined(LECTERN_CUDA_EMU)
    lectern_emu_pool_hand_out(block, size, actual);
#else
    (void) block, (void) size, (void) actual;
#endif
}
inline void pool_taken_back(void * block, size_t actual) {
#if defined(LECTERN_CUDA_EMU)
    lectern_emu_pool_hand_back(block, actual);
#else
    (void) block, (void) actual;
#endif
}

// Fills g_driver through the runtime (after a successful device-count query); a missing function
// ends the process through the error report.
void load_driver();
// Opens cuBLAS and fills g_cublas; false, with the loader's message in *why, when it is absent.
bool load_cublas(const char ** why);

}  // namespace lectern::cuda

#if !defined(LECTERN_CUDA_EMU)
// The tables' entries have the vendor's own signatures (the cast picks the one overload that has).
#define LECTERN_SAME_SIGNATURE(table, fn)                                                                  \
    static_assert(std::is_same<decltype(static_cast<decltype(lectern::cuda::table::fn)>(&::fn)),      \
                               decltype(lectern::cuda::table::fn)>::value, #fn)
LECTERN_SAME_SIGNATURE(driver_api, cuGetErrorString);
LECTERN_SAME_SIGNATURE(driver_api, cuDeviceGet);
LECTERN_SAME_SIGNATURE(driver_api, cuDeviceGetAttribute);
LECTERN_SAME_SIGNATURE(driver_api, cuMemGetAllocationGranularity);
LECTERN_SAME_SIGNATURE(driver_api, cuMemCreate);
LECTERN_SAME_SIGNATURE(driver_api, cuMemRelease);
LECTERN_SAME_SIGNATURE(driver_api, cuMemAddressReserve);
LECTERN_SAME_SIGNATURE(driver_api, cuMemMap);
LECTERN_SAME_SIGNATURE(driver_api, cuMemSetAccess);
LECTERN_SAME_SIGNATURE(cublas_api, cublasCreate_v2);
LECTERN_SAME_SIGNATURE(cublas_api, cublasSetMathMode);
LECTERN_SAME_SIGNATURE(cublas_api, cublasSetStream_v2);
LECTERN_SAME_SIGNATURE(cublas_api, cublasGetStatusString);
LECTERN_SAME_SIGNATURE(cublas_api, cublasSgemm_v2);
LECTERN_SAME_SIGNATURE(cublas_api, cublasGemmEx);
LECTERN_SAME_SIGNATURE(cublas_api, cublasGemmStridedBatchedEx);
LECTERN_SAME_SIGNATURE(cublas_api, cublasGemmBatchedEx);
#undef LECTERN_SAME_SIGNATURE
#endif

// CUDA 13 has the device-property query without its former suffix; the suffixed name keeps the
// call texts of the reports.
#if CUDART_VERSION >= 13000
static inline cudaError_t cudaGetDeviceProperties_v2(cudaDeviceProp * prop, int device) {
    return cudaGetDeviceProperties(prop, device);
}
#endif

// The loaded functions under their own names.
#define cuGetErrorString(...) ::lectern::cuda::g_driver.cuGetErrorString(__VA_ARGS__)
#define cuDeviceGet(...) ::lectern::cuda::g_driver.cuDeviceGet(__VA_ARGS__)
#define cuDeviceGetAttribute(...) ::lectern::cuda::g_driver.cuDeviceGetAttribute(__VA_ARGS__)
#define cuMemGetAllocationGranularity(...) ::lectern::cuda::g_driver.cuMemGetAllocationGranularity(__VA_ARGS__)
#define cuMemCreate(...) ::lectern::cuda::g_driver.cuMemCreate(__VA_ARGS__)
#define cuMemRelease(...) ::lectern::cuda::g_driver.cuMemRelease(__VA_ARGS__)
#define cuMemAddressReserve(...) ::lectern::cuda::g_driver.cuMemAddressReserve(__VA_ARGS__)
#define cuMemMap(...) ::lectern::cuda::g_driver.cuMemMap(__VA_ARGS__)
#define cuMemSetAccess(...) ::lectern::cuda::g_driver.cuMemSetAccess(__VA_ARGS__)
#define cublasCreate_v2(...) ::lectern::cuda::g_cublas.cublasCreate_v2(__VA_ARGS__)
#define cublasSetMathMode(...) ::lectern::cuda::g_cublas.cublasSetMathMode(__VA_ARGS__)
#define cublasSetStream_v2(...) ::lectern::cuda::g_cublas.cublasSetStream_v2(__VA_ARGS__)
#define cublasGetStatusString(...) ::lectern::cuda::g_cublas.cublasGetStatusString(__VA_ARGS__)
#define cublasSgemm_v2(...) ::lectern::cuda::g_cublas.cublasSgemm_v2(__VA_ARGS__)
#define cublasGemmEx(...) ::lectern::cuda::g_cublas.cublasGemmEx(__VA_ARGS__)
#define cublasGemmStridedBatchedEx(...) ::lectern::cuda::g_cublas.cublasGemmStridedBatchedEx(__VA_ARGS__)
#define cublasGemmBatchedEx(...) ::lectern::cuda::g_cublas.cublasGemmBatchedEx(__VA_ARGS__)
