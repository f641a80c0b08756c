// The executor's offer of a node to the v3 CUDA code, with a seam for tests that record the
// offers in its place.
#include <atomic>

#include "ggml_v3-cuda.h"
#include "otherarch/ggml_v3/ggml_v3-impl.h"

namespace {

std::atomic<ggml_v3_forward_hook_t> g_hook{nullptr};

}  // namespace

ggml_v3_forward_hook_t ggml_v3_set_forward_hook(ggml_v3_forward_hook_t hook) { return g_hook.exchange(hook); }

bool ggml_v3_offer_to_device(ggml_v3_compute_params * params, ggml_v3_tensor * node) {
    const ggml_v3_forward_hook_t hook = g_hook.load(std::memory_order_relaxed);
    return hook ? hook(params, node) : ggml_v3_cuda_compute_forward(params, node);
}

bool ggml_v3_device_may_take(void) {
    return g_hook.load(std::memory_order_relaxed) != nullptr || ggml_v3_cublas_loaded();
}
