// The v3 CUDA code of a build without a device runtime: start-up finds no device, quietly, and
// the per-node entry declines every node, so everything runs on the CPU.
#include "ggml_v3-cuda.h"

namespace {

bool g_initialized = false;
bool g_loaded = false;

}  // namespace

void ggml_v3_init_cublas(void) {
    if (g_initialized) {
        return;
    }
    g_initialized = true;
    // The device count cannot be had: the CUDA code stays unloaded and prints nothing.
    g_loaded = false;
}

bool ggml_v3_cublas_loaded(void) { return g_loaded; }

bool ggml_v3_cuda_compute_forward(struct ggml_v3_compute_params * params, struct ggml_v3_tensor * tensor) {
    (void)params;
    (void)tensor;
    return false;  // not loaded: every node stays on the CPU
}

// Without devices there is nothing to configure and nowhere to place a tensor: the switches and
// placement calls leave every tensor's data in host memory, where the CPU kernels read it.
int ggml_v3_cuda_get_device_count(void) { return 0; }
void ggml_v3_cuda_get_device_description(int, char * description, size_t description_size) {
    if (description_size > 0) description[0] = '\0';
}
void ggml_v3_cuda_set_main_device(int) {}
void ggml_v3_cuda_set_tensor_split(const float *) {}
void ggml_v3_cuda_set_mul_mat_q(bool) {}
void * ggml_v3_cuda_host_malloc(size_t) { return nullptr; }
void ggml_v3_cuda_host_free(void *) {}
bool ggml_v3_cuda_can_mul_mat(const struct ggml_v3_tensor *, const struct ggml_v3_tensor *, struct ggml_v3_tensor *) {
    return false;
}
void ggml_v3_cuda_transform_tensor(void *, struct ggml_v3_tensor *) {}
void ggml_v3_cuda_free_data(struct ggml_v3_tensor *) {}
void ggml_v3_cuda_assign_buffers(struct ggml_v3_tensor *) {}
void ggml_v3_cuda_assign_buffers_no_scratch(struct ggml_v3_tensor *) {}
void ggml_v3_cuda_assign_buffers_force_inplace(struct ggml_v3_tensor *) {}
void ggml_v3_cuda_assign_buffers_no_alloc(struct ggml_v3_tensor *) {}
void ggml_v3_cuda_assign_scratch_offset(struct ggml_v3_tensor *, size_t) {}
void ggml_v3_cuda_copy_to_device(struct ggml_v3_tensor *) {}
void ggml_v3_cuda_set_scratch_size(size_t) {}
void ggml_v3_cuda_free_scratch(void) {}
