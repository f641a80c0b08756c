// The driver functions and cuBLAS, reached at run time so the library needs neither to load.
#include <dlfcn.h>

#include "ggml-cuda/errors.h"

namespace lectern::cuda {

// Resolves driver and cuBLAS functions by name into two process-wide tables of pointers. The two
// loads treat failure differently: load_driver ends in the error reporter when a function is
// missing, while load_cublas returns false with a cause, so its caller can decide. A table must be
// loaded before a call goes through it. The cuBLAS side rests on three small helpers (open, look
// up, explain), which an emulation build replaces with its own.
driver_api g_driver;
cublas_api g_cublas;

namespace {

// The pointer type is deduced from the slot and the cast accepts any address, so the compiler
// cannot notice a name paired with the wrong slot.
template <typename F>
void driver_entry(const char * name, F & slot) {
    void * fn = nullptr;
    cudaDriverEntryPointQueryResult status = cudaDriverEntryPointSymbolNotFound;
    CUDA_CHECK(cudaGetDriverEntryPointByVersion(name, &fn, CUDA_VERSION, cudaEnableDefault, &status));
    // The query can succeed as a call and still find nothing, so the status and the pointer are
    // tested apart from the return code.
    if (status != cudaDriverEntryPointSuccess || fn == nullptr) {
        ggml_cuda_report_error(name, __func__, __LINE__, "the CUDA driver does not offer this function");
    }
    slot = reinterpret_cast<F>(fn);
}

#if defined(LECTERN_CUDA_EMU)
void * open_cublas() { return lectern_emu_cublas_open(); }
void * cublas_symbol(void *, const char * name) { return lectern_emu_cublas_symbol(name); }
const char * open_error() { return "cuBLAS is not available"; }
#else
// Two levels, so that the argument is expanded before it is quoted: a major version of 12 gives
// "12", not the macro's name.
#define LECTERN_STR2(x) #x
#define LECTERN_STR(x) LECTERN_STR2(x)
void * open_cublas() {
    // By the loader's search path first, then where the toolkit of the build keeps it.
    const char * soname = "libcublas.so." LECTERN_STR(CUBLAS_VER_MAJOR);
    void * lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
#if defined(LECTERN_CUBLAS_DIR)
    if (lib == nullptr) lib = dlopen(LECTERN_CUBLAS_DIR "/libcublas.so." LECTERN_STR(CUBLAS_VER_MAJOR), RTLD_NOW | RTLD_LOCAL);
#endif
    return lib;
}
void * cublas_symbol(void * lib, const char * name) { return dlsym(lib, name); }
const char * open_error() {
    // dlerror describes the latest failure, so after two attempts the text is about the second
    // path.
    const char * e = dlerror();
    return e != nullptr ? e : "libcublas could not be opened";
}
#endif

template <typename F>
bool cublas_entry(void * lib, const char * name, F & slot, const char ** why) {
    void * fn = cublas_symbol(lib, name);
    if (fn == nullptr) {
        *why = name;
        return false;
    }
    slot = reinterpret_cast<F>(fn);
    return true;
}

}  // namespace

void load_driver() {
    driver_entry("cuGetErrorString", g_driver.cuGetErrorString);
    driver_entry("cuDeviceGet", g_driver.cuDeviceGet);
    driver_entry("cuDeviceGetAttribute", g_driver.cuDeviceGetAttribute);
    driver_entry("cuMemGetAllocationGranularity", g_driver.cuMemGetAllocationGranularity);
    driver_entry("cuMemCreate", g_driver.cuMemCreate);
    driver_entry("cuMemRelease", g_driver.cuMemRelease);
    driver_entry("cuMemAddressReserve", g_driver.cuMemAddressReserve);
    driver_entry("cuMemMap", g_driver.cuMemMap);
    driver_entry("cuMemSetAccess", g_driver.cuMemSetAccess);
}

// The chain stops at the first missing symbol, whose name goes to *why. Entries after it stay
// unset, so g_cublas is complete only when this returns true.
bool load_cublas(const char ** why) {
    void * lib = open_cublas();
    if (lib == nullptr) {
        *why = open_error();
        return false;
    }
    // Opened once for the process; never closed.
    return cublas_entry(lib, "cublasCreate_v2", g_cublas.cublasCreate_v2, why) &&
           cublas_entry(lib, "cublasSetMathMode", g_cublas.cublasSetMathMode, why) &&
           cublas_entry(lib, "cublasSetStream_v2", g_cublas.cublasSetStream_v2, why) &&
           cublas_entry(lib, "cublasGetStatusString", g_cublas.cublasGetStatusString, why) &&
           cublas_entry(lib, "cublasSgemm_v2", g_cublas.cublasSgemm_v2, why) &&
           cublas_entry(lib, "cublasGemmEx", g_cublas.cublasGemmEx, why) &&
           cublas_entry(lib, "cublasGemmStridedBatchedEx", g_cublas.cublasGemmStridedBatchedEx, why) &&
           cublas_entry(lib, "cublasGemmBatchedEx", g_cublas.cublasGemmBatchedEx, why);
}

}  // namespace lectern::cuda
