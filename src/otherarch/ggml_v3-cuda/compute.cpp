// The v3 executor's per-node entry into the CUDA code. Until the device drivers of the v3 graph
// operations exist here, every node is declined and runs on the CPU.
#include "otherarch/ggml_v3-cuda/runtime.h"

bool ggml_v3_cuda_compute_forward(struct ggml_v3_compute_params * params, struct ggml_v3_tensor * tensor) {
    (void) params;
    (void) tensor;
    return false;
}
