// The CUDA entry points of a build without the CUDA backend: start-up finds no device, so it
// installs no hooks record in the executor and registers no device backend, and the per-node
// entry declines every node; everything runs on the CPU.
#include "ggml-cuda.h"
#include "ggml/ggml-cuda-decide.h"

namespace lectern::cuda {

bool can_mul_mat(bool loaded, const ggml_tensor * src0, const ggml_tensor * src1, const ggml_tensor * dst) {
    if (!loaded) {
        return false;
    }
    const int64_t ne10 = src1->ne[0];
    const int64_t ne0 = dst->ne[0];
    const int64_t ne1 = dst->ne[1];
    const bool src0_ok = src0->type == GGML_TYPE_F32 || src0->type == GGML_TYPE_F16 || ggml_is_quantized(src0->type);
    return src0_ok && src1->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32 && ne0 >= 32 && ne1 >= 32 &&
           ne10 >= 32;
}

}  // namespace lectern::cuda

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

bool ggml_cuda_can_mul_mat(const struct ggml_tensor * src0, const struct ggml_tensor * src1,
                           const struct ggml_tensor * dst) {
    return lectern::cuda::can_mul_mat(g_cublas_loaded, src0, src1, dst);
}

bool ggml_cuda_compute_forward(struct ggml_compute_params * params, struct ggml_tensor * tensor) {
    (void) params;
    (void) tensor;
    return false;  // support is never loaded here
}
