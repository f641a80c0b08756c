// A stand-in for the CUDA runtime, the driver calls the backend reaches through the runtime's
// entry-point lookup, and cuBLAS: the backend's host sources compile against this header with g++
// (LECTERN_CUDA_EMU) and run on the CPU against N configured devices.
//
// What it checks that a real device would not forgive either:
// - Memory registry: every device allocation (cudaMalloc, VMM mappings) is recorded with its device.
//   Copies check their kind against what the two pointers are, and that a range lies wholly inside
//   one allocation; memsets and stream work check the memory belongs to the stream's device (or a
//   peer with access enabled). Device memory is mapped without access outside copies and stream work,
//   so host code that dereferences a device pointer faults at once. New device memory is filled with
//   0xff bytes (NaN in f32 and f16), its first 16 MiB.
// - Streams run their work either at once (eager) or deferred: work waits in its stream until a
//   synchronising call needs it, and then streams take turns in a seeded random order bound only by
//   stream order and event waits. The legacy stream 0 is one more stream of the current device; it is
//   not ordered against the other streams (the backend makes only non-blocking streams).
// - Errors can be injected per call name (a failed count query, failed allocations, a missing cuBLAS).
//
// Configuration: the environment variable LECTERN_CUDA_EMU_DEVICES names a device set (0 to 3, see
// lectern_emu_device_set); LECTERN_CUDA_EMU_STREAMS is "eager" or "deferred:SEED" (the set's own mode
// when unset). Both are read once, on the first call; lectern_emu_configure replaces them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// ---- runtime ----

enum cudaError {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorLaunchOutOfResources = 7,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidDevicePointer = 17,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorInsufficientDriver = 35,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDeviceFunction = 98,
    cudaErrorInvalidDevice = 101,
    cudaErrorNoKernelImageForDevice = 209,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorNotReady = 600,
    cudaErrorIllegalAddress = 700,
    cudaErrorPeerAccessAlreadyEnabled = 704,
    cudaErrorPeerAccessNotEnabled = 705,
    cudaErrorNotSupported = 801,
    cudaErrorUnknown = 999,
};
typedef enum cudaError cudaError_t;

enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
};

enum cudaDriverEntryPointQueryResult {
    cudaDriverEntryPointSuccess = 0,
    cudaDriverEntryPointSymbolNotFound = 1,
    cudaDriverEntryPointVersionNotSufficent = 2,
};

#define cudaStreamDefault 0x00
#define cudaStreamNonBlocking 0x01
#define cudaEventDefault 0x00
#define cudaEventDisableTiming 0x02
#define cudaEnableDefault 0x0
#define CUDART_VERSION 13000
#define CUDA_VERSION 13000

typedef struct lectern_emu_stream * cudaStream_t;
typedef struct lectern_emu_event * cudaEvent_t;

struct cudaDeviceProp {
    char name[256];
    size_t totalGlobalMem;
    size_t sharedMemPerBlock;
    size_t sharedMemPerBlockOptin;
    int warpSize;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    int major;
    int minor;
    int multiProcessorCount;
    int integrated;
};

struct cudaFuncAttributes {
    size_t sharedSizeBytes;
    int maxThreadsPerBlock;
    int numRegs;
    int ptxVersion;
    int binaryVersion;
};

extern "C" {
const char * cudaGetErrorString(cudaError_t error);
const char * cudaGetErrorName(cudaError_t error);
cudaError_t cudaGetLastError(void);
cudaError_t cudaPeekAtLastError(void);
cudaError_t cudaGetDeviceCount(int * count);
cudaError_t cudaGetDevice(int * device);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDeviceProperties(cudaDeviceProp * prop, int device);
cudaError_t cudaDeviceSynchronize(void);
cudaError_t cudaDeviceCanAccessPeer(int * can_access, int device, int peer_device);
cudaError_t cudaDeviceEnablePeerAccess(int peer_device, unsigned int flags);
cudaError_t cudaDeviceDisablePeerAccess(int peer_device);
cudaError_t cudaMemGetInfo(size_t * free, size_t * total);
cudaError_t cudaFuncGetAttributes(cudaFuncAttributes * attr, const void * func);
cudaError_t cudaGetDriverEntryPointByVersion(const char * symbol, void ** func, unsigned int cuda_version,
                                             unsigned long long flags, cudaDriverEntryPointQueryResult * status);

cudaError_t cudaMalloc(void ** ptr, size_t size);
cudaError_t cudaFree(void * ptr);
cudaError_t cudaMallocHost(void ** ptr, size_t size);
cudaError_t cudaFreeHost(void * ptr);
cudaError_t cudaMemcpy(void * dst, const void * src, size_t count, cudaMemcpyKind kind);
cudaError_t cudaMemcpyAsync(void * dst, const void * src, size_t count, cudaMemcpyKind kind, cudaStream_t stream);
cudaError_t cudaMemcpy2DAsync(void * dst, size_t dpitch, const void * src, size_t spitch, size_t width, size_t height,
                              cudaMemcpyKind kind, cudaStream_t stream);
cudaError_t cudaMemcpyPeerAsync(void * dst, int dst_device, const void * src, int src_device, size_t count,
                                cudaStream_t stream);
// 3-D peer copies, of which the emulation takes one layer (depth 1) of pitched rows and no arrays.
typedef struct lectern_emu_array * cudaArray_t;
struct cudaPos {
    size_t x, y, z;
};
struct cudaExtent {
    size_t width, height, depth;
};
struct cudaPitchedPtr {
    void * ptr;
    size_t pitch;
    size_t xsize;
    size_t ysize;
};
struct cudaMemcpy3DPeerParms {
    cudaArray_t srcArray;
    struct cudaPos srcPos;
    struct cudaPitchedPtr srcPtr;
    int srcDevice;
    cudaArray_t dstArray;
    struct cudaPos dstPos;
    struct cudaPitchedPtr dstPtr;
    int dstDevice;
    struct cudaExtent extent;
};
static inline cudaPitchedPtr make_cudaPitchedPtr(void * d, size_t p, size_t xsz, size_t ysz) {
    return cudaPitchedPtr{d, p, xsz, ysz};
}
static inline cudaExtent make_cudaExtent(size_t w, size_t h, size_t d) { return cudaExtent{w, h, d}; }
cudaError_t cudaMemcpy3DPeerAsync(const cudaMemcpy3DPeerParms * p, cudaStream_t stream);
cudaError_t cudaMemset(void * ptr, int value, size_t count);
cudaError_t cudaMemsetAsync(void * ptr, int value, size_t count, cudaStream_t stream);

cudaError_t cudaStreamCreateWithFlags(cudaStream_t * stream, unsigned int flags);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags);
cudaError_t cudaEventCreateWithFlags(cudaEvent_t * event, unsigned int flags);
cudaError_t cudaEventCreate(cudaEvent_t * event);
cudaError_t cudaEventDestroy(cudaEvent_t event);
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream);
cudaError_t cudaEventSynchronize(cudaEvent_t event);
cudaError_t cudaEventQuery(cudaEvent_t event);
}

// ---- driver (reached through cudaGetDriverEntryPointByVersion, as the backend does) ----

typedef enum cudaError_enum {
    CUDA_SUCCESS = 0,
    CUDA_ERROR_INVALID_VALUE = 1,
    CUDA_ERROR_OUT_OF_MEMORY = 2,
    CUDA_ERROR_NOT_INITIALIZED = 3,
    CUDA_ERROR_INVALID_DEVICE = 101,
    CUDA_ERROR_INVALID_HANDLE = 400,
    CUDA_ERROR_NOT_SUPPORTED = 801,
} CUresult;

typedef int CUdevice;
typedef unsigned long long CUdeviceptr;
typedef unsigned long long CUmemGenericAllocationHandle;

typedef enum CUdevice_attribute_enum {
    CU_DEVICE_ATTRIBUTE_VIRTUAL_MEMORY_MANAGEMENT_SUPPORTED = 102,
} CUdevice_attribute;

typedef enum CUmemAllocationType_enum { CU_MEM_ALLOCATION_TYPE_INVALID = 0, CU_MEM_ALLOCATION_TYPE_PINNED = 1 } CUmemAllocationType;
typedef enum CUmemLocationType_enum { CU_MEM_LOCATION_TYPE_INVALID = 0, CU_MEM_LOCATION_TYPE_DEVICE = 1 } CUmemLocationType;
typedef enum CUmemAllocationGranularity_flags_enum {
    CU_MEM_ALLOC_GRANULARITY_MINIMUM = 0,
    CU_MEM_ALLOC_GRANULARITY_RECOMMENDED = 1,
} CUmemAllocationGranularity_flags;
typedef enum CUmemAccess_flags_enum {
    CU_MEM_ACCESS_FLAGS_PROT_NONE = 0,
    CU_MEM_ACCESS_FLAGS_PROT_READ = 1,
    CU_MEM_ACCESS_FLAGS_PROT_READWRITE = 3,
} CUmemAccess_flags;

typedef struct CUmemLocation_st {
    CUmemLocationType type;
    int id;
} CUmemLocation;

typedef struct CUmemAllocationProp_st {
    CUmemAllocationType type;
    int requestedHandleTypes;
    CUmemLocation location;
    void * win32HandleMetaData;
    struct {
        unsigned char compressionType;
        unsigned char gpuDirectRDMACapable;
        unsigned short usage;
        unsigned char reserved[4];
    } allocFlags;
} CUmemAllocationProp;

typedef struct CUmemAccessDesc_st {
    CUmemLocation location;
    CUmemAccess_flags flags;
} CUmemAccessDesc;

extern "C" {
CUresult cuGetErrorString(CUresult error, const char ** text);
CUresult cuDeviceGet(CUdevice * device, int ordinal);
CUresult cuDeviceGetAttribute(int * value, CUdevice_attribute attrib, CUdevice device);
CUresult cuMemGetAllocationGranularity(size_t * granularity, const CUmemAllocationProp * prop,
                                       CUmemAllocationGranularity_flags option);
CUresult cuMemCreate(CUmemGenericAllocationHandle * handle, size_t size, const CUmemAllocationProp * prop,
                     unsigned long long flags);
CUresult cuMemRelease(CUmemGenericAllocationHandle handle);
CUresult cuMemAddressReserve(CUdeviceptr * ptr, size_t size, size_t alignment, CUdeviceptr addr, unsigned long long flags);
CUresult cuMemAddressFree(CUdeviceptr ptr, size_t size);
CUresult cuMemMap(CUdeviceptr ptr, size_t size, size_t offset, CUmemGenericAllocationHandle handle, unsigned long long flags);
CUresult cuMemUnmap(CUdeviceptr ptr, size_t size);
CUresult cuMemSetAccess(CUdeviceptr ptr, size_t size, const CUmemAccessDesc * desc, size_t count);
}

// ---- cuBLAS (the backend opens it at start-up; here lectern_emu_cublas_symbol stands in for dlsym) ----

typedef enum {
    CUBLAS_STATUS_SUCCESS = 0,
    CUBLAS_STATUS_NOT_INITIALIZED = 1,
    CUBLAS_STATUS_ALLOC_FAILED = 3,
    CUBLAS_STATUS_INVALID_VALUE = 7,
    CUBLAS_STATUS_ARCH_MISMATCH = 8,
    CUBLAS_STATUS_EXECUTION_FAILED = 13,
    CUBLAS_STATUS_INTERNAL_ERROR = 14,
    CUBLAS_STATUS_NOT_SUPPORTED = 15,
} cublasStatus_t;

typedef enum {
    CUBLAS_DEFAULT_MATH = 0,
    CUBLAS_TENSOR_OP_MATH = 1,
    CUBLAS_PEDANTIC_MATH = 2,
    CUBLAS_TF32_TENSOR_OP_MATH = 3,
} cublasMath_t;

typedef enum { CUBLAS_OP_N = 0, CUBLAS_OP_T = 1, CUBLAS_OP_C = 2 } cublasOperation_t;
typedef enum { CUDA_R_32F = 0, CUDA_R_16F = 2 } cudaDataType;
typedef enum { CUBLAS_COMPUTE_16F = 64, CUBLAS_COMPUTE_32F = 68 } cublasComputeType_t;
typedef enum { CUBLAS_GEMM_DEFAULT = -1, CUBLAS_GEMM_DEFAULT_TENSOR_OP = 99 } cublasGemmAlgo_t;

typedef struct lectern_emu_cublas * cublasHandle_t;

extern "C" {
cublasStatus_t cublasCreate_v2(cublasHandle_t * handle);
cublasStatus_t cublasDestroy_v2(cublasHandle_t handle);
cublasStatus_t cublasSetMathMode(cublasHandle_t handle, cublasMath_t mode);
cublasStatus_t cublasSetStream_v2(cublasHandle_t handle, cudaStream_t stream);
const char * cublasGetStatusString(cublasStatus_t status);
// Column-major products on the handle's stream, computed in plain loops (f32 accumulation, or f16
// rounding of each result for CUBLAS_COMPUTE_16F; f32 inputs rounded to TF32 under a handle in
// CUBLAS_TF32_TENSOR_OP_MATH); A, B and C must be memory of the handle's device.
cublasStatus_t cublasSgemm_v2(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n,
                              int k, const float * alpha, const float * A, int lda, const float * B, int ldb,
                              const float * beta, float * C, int ldc);
cublasStatus_t cublasGemmEx(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n,
                            int k, const void * alpha, const void * A, cudaDataType Atype, int lda, const void * B,
                            cudaDataType Btype, int ldb, const void * beta, void * C, cudaDataType Ctype, int ldc,
                            cublasComputeType_t compute, cublasGemmAlgo_t algo);
cublasStatus_t cublasGemmStridedBatchedEx(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb,
                                          int m, int n, int k, const void * alpha, const void * A, cudaDataType Atype,
                                          int lda, long long strideA, const void * B, cudaDataType Btype, int ldb,
                                          long long strideB, const void * beta, void * C, cudaDataType Ctype, int ldc,
                                          long long strideC, int batch, cublasComputeType_t compute,
                                          cublasGemmAlgo_t algo);
cublasStatus_t cublasGemmBatchedEx(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m,
                                   int n, int k, const void * alpha, const void * const A[], cudaDataType Atype,
                                   int lda, const void * const B[], cudaDataType Btype, int ldb, const void * beta,
                                   void * const C[], cudaDataType Ctype, int ldc, int batch,
                                   cublasComputeType_t compute, cublasGemmAlgo_t algo);
}

// ---- control of the emulation (tests and the kernel launcher) ----

struct lectern_emu_device {
    std::string name;
    int major = 8;
    int minor = 6;
    size_t total_memory = size_t(24) << 30;
    bool vmm = true;
    size_t vmm_granularity = size_t(2) << 20;  // recommended granularity, when vmm
    size_t shared_mem_per_block = 48 << 10;
    size_t shared_mem_per_block_optin = 99 << 10;
    int multiprocessors = 8;
};

// A device of `gib` GiB and compute capability major.minor, with VMM (2 MiB granularity) or without.
lectern_emu_device lectern_emu_make_device(const char * name, int major, int minor, size_t gib, bool vmm);

enum class lectern_emu_streams { eager, deferred };

// The devices of set 0 to 3: 0 none; 1 one 24 GiB device of compute capability 8.6 with VMM;
// 2 a device of 8 GiB, 7.5, without VMM and one of 24 GiB, 8.9, with VMM; 3 these two and a
// 16 GiB 8.0 device with VMM. Sets 0 and 1 run streams eagerly, 2 and 3 deferred (seeds 2 and 3).
std::vector<lectern_emu_device> lectern_emu_device_set(int set);

// Replaces the devices and the stream mode, and forgets every allocation, stream, event, handle and
// injected failure (nothing may still use them). For a test that needs a machine of its own before
// the backend starts up.
void lectern_emu_configure(const std::vector<lectern_emu_device> & devices, lectern_emu_streams mode,
                           uint64_t seed = 0);
// The configured devices and mode.
const std::vector<lectern_emu_device> & lectern_emu_devices();
lectern_emu_streams lectern_emu_stream_mode();

// Makes the calls named `call` (a runtime, driver or cuBLAS function name, or "dlopen:cublas")
// fail with `code` (a cudaError_t, CUresult or cublasStatus_t value), after `skip` calls that
// succeed, `times` times (-1: from then on). For "cudaGetDeviceCount" a failure is a machine
// without driver.
void lectern_emu_fail(const char * call, int code, int skip = 0, int times = 1);

// Runs `work` on `stream` (null: the legacy stream of the current device) in stream order, with
// device memory accessible while it runs: at once when streams are eager, else when a
// synchronising call needs it. What a kernel launch calls. The work must not call the runtime from
// other threads than its own. Returns cudaErrorInvalidResourceHandle, and records it as the last
// error, when the stream belongs to another device than the current one.
cudaError_t lectern_emu_stream_enqueue(cudaStream_t stream, std::function<void()> work);
// The device of a stream (null: the current device); -1 for an unknown stream.
int lectern_emu_stream_device(cudaStream_t stream);
// Records an error as the calling thread's last error (cudaGetLastError returns it): how a failed
// launch reports itself.
void lectern_emu_set_last_error(cudaError_t error);
// Whether [ptr, ptr + size) is device memory that `device` may access (its own, or a peer's with
// access enabled); what a kernel checks of its pointer arguments.
bool lectern_emu_device_accessible(const void * ptr, size_t size, int device);
// What the backend's pools tell the emulation of the device memory they manage: a block of
// `actual` bytes handed out for `size` of them, and a block handed back. What no holder owns (the
// slack behind the bytes asked for, a block handed back) is filled with 0xff bytes once the work
// queued on every stream before the call has run, so a kernel still queued that reads the block
// is not disturbed, and a kernel that reads past its block reads poison rather than a
// neighbour's data.
void lectern_emu_pool_hand_out(const void * block, size_t size, size_t actual);
void lectern_emu_pool_hand_back(const void * block, size_t actual);
// The architecture of the code a device of compute capability major.minor runs from the build's
// architecture list (the shipped one: machine code for 7.5, 8.0, 8.6 and 8.9, portable code for
// 9.0), as __CUDA_ARCH__ reads there: machine code of its major version and not above it, else
// portable code not above it; 0 when there is none. lectern_emu_code_arch: the same for a
// configured device.
int lectern_emu_image_arch(int major, int minor);
int lectern_emu_code_arch(int device);
// The device owning ptr, or -1 when it is not device memory.
int lectern_emu_device_of(const void * ptr);
// Where address lies against the device allocations (for the report of a faulting kernel), as
// text in out; false when it is near none. Reads the registry without its lock: only for a
// process that is about to stop.
bool lectern_emu_describe_address(const void * address, char * out, size_t size);

// Misuse the emulation detected (a copy of the wrong kind, memory of another device, a bad
// pointer), one line each, in order; cleared by lectern_emu_configure.
std::vector<std::string> lectern_emu_faults();
// Bytes of device memory in use on a device (cudaMalloc and VMM allocations).
size_t lectern_emu_memory_used(int device);
// Counts of runtime, driver and cuBLAS calls by name since the last configure.
int lectern_emu_calls(const char * call);
// Whether peer access from `device` to `peer` is enabled.
bool lectern_emu_peer_enabled(int device, int peer);
// The stream and math mode of a cuBLAS handle (for checks of the backend's set-up).
cudaStream_t lectern_emu_cublas_stream(cublasHandle_t handle);
cublasMath_t lectern_emu_cublas_math(cublasHandle_t handle);
int lectern_emu_cublas_device(cublasHandle_t handle);

// The stand-ins of dlopen and dlsym for cuBLAS: null when "dlopen:cublas" is failing.
void * lectern_emu_cublas_open();
void * lectern_emu_cublas_symbol(const char * name);
