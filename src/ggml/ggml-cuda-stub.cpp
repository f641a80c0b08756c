// The CUDA entry points of a build without the CUDA backend: start-up finds no device, so it
// installs no hooks record in the executor and registers no device backend, and the per-node
// entry declines every node; everything runs on the CPU.
#include <cstdio>

#include "ggml-cuda.h"
#include "ggml/ggml-cuda-decide.h"

bool lectern::cuda::usable() { return false; }

static bool g_cublas_initialized = false;
static bool g_cublas_loaded = false;

void ggml_init_cublas(void) {
    if (g_cublas_initialized) {
        return;
    }
    g_cublas_initialized = true;
    // No device runtime in this build: the device count query fails, quietly.
    g_cublas_loaded = false;
}

bool ggml_cublas_loaded(void) { return g_cublas_loaded; }

bool ggml_cuda_can_mul_mat(const struct ggml_tensor * src0, const struct ggml_tensor * src1,
                           const struct ggml_tensor * dst) {
    return lectern::cuda::can_mul_mat(g_cublas_loaded, src0, src1, dst);
}

bool ggml_cuda_compute_forward(struct ggml_compute_params * params, struct ggml_tensor * tensor) {
    (void) params;
    (void) tensor;
    return false;  // support is never loaded here
}

// Pinned memory needs the device runtime: callers fall back to ordinary memory.
void * ggml_cuda_host_malloc(size_t size) {
    (void) size;
    return nullptr;
}

void ggml_cuda_host_free(void * ptr) { (void) ptr; }

int ggml_cuda_get_device_count(void) { return 0; }

void ggml_cuda_get_device_description(int device, char * description, size_t description_size) {
    (void) device;
    if (description_size > 0) snprintf(description, description_size, "%s", "");
}

void ggml_cuda_set_mul_mat_q(bool mul_mat_q) { (void) mul_mat_q; }

// The backend layer's CUDA entries: no device, so no device buffer type and no backend; the
// pinned host type hands out ordinary CPU buffers, as it does where pinned memory is unavailable.
ggml_backend_buffer_type_t ggml_backend_cuda_buffer_type(int device) {
    (void) device;
    return nullptr;
}

ggml_backend_buffer_type_t ggml_backend_cuda_host_buffer_type(void) { return ggml_backend_cpu_buffer_type(); }

// No devices to split rows over.
ggml_backend_buffer_type_t ggml_backend_cuda_split_buffer_type(const float * tensor_split) {
    (void) tensor_split;
    return nullptr;
}

ggml_backend_t ggml_backend_cuda_init(int device) {
    fprintf(stderr, "%s: error: invalid device %d\n", __func__, device);
    return nullptr;
}

bool ggml_backend_is_cuda(ggml_backend_t backend) {
    (void) backend;
    return false;
}

int ggml_backend_cuda_get_device_count(void) { return 0; }

void ggml_backend_cuda_get_device_description(int device, char * description, size_t description_size) {
    ggml_cuda_get_device_description(device, description, description_size);
}

void ggml_backend_cuda_get_device_memory(int device, size_t * free, size_t * total) {
    (void) device;
    *free = 0;
    *total = 0;
}

int ggml_backend_cuda_reg_devices(void) { return 0; }
