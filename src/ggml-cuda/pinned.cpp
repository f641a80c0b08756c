// Page-locked host memory; its absence is never an error (callers fall back to ordinary memory).
#include <cstdio>
#include <cstdlib>

#include "ggml-cuda/device.h"
#include "ggml-cuda/errors.h"
#include "ggml-cuda/pinned.h"

void * lectern::cuda::pinned_malloc(size_t size, const char * no_pinned) {
    if (getenv(no_pinned) != nullptr) {
        return nullptr;
    }
    void * ptr = nullptr;
    const cudaError_t err = cudaMallocHost((void **) &ptr, size);
    if (err != cudaSuccess) {
        // The failure must not linger as the runtime's last error.
        (void) cudaGetLastError();
        fprintf(stderr, "WARNING: failed to allocate %.2f MB of pinned memory: %s\n", double(size) / 1024.0 / 1024.0,
                cudaGetErrorString(err));
        return nullptr;
    }
    return ptr;
}

void * ggml_cuda_host_malloc(size_t size) { return lectern::cuda::pinned_malloc(size, "GGML_CUDA_NO_PINNED"); }

void ggml_cuda_host_free(void * ptr) {
    if (ptr == nullptr) {
        return;  // what a failed ggml_cuda_host_malloc gave; the runtime need not be asked
    }
    CUDA_CHECK(cudaFreeHost(ptr));
}
