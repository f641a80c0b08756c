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
