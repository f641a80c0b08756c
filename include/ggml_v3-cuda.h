/* lectern tensor library, third generation: the start-up of its CUDA code and the per-node entry
 * the v3 executor offers every node to before running it on the CPU. */
#ifndef GGML_V3_CUDA_H
#define GGML_V3_CUDA_H

#include "ggml_v3.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GGML_V3_CUDA_MAX_DEVICES 16

struct ggml_v3_compute_params;

/* One-time start-up, called by the first ggml_v3_init; later calls return at once. Without a
 * usable device the CUDA code stays unloaded, silently. */
GGML_V3_API void ggml_v3_init_cublas(void);

/* Whether the start-up found a device. */
GGML_V3_API bool ggml_v3_cublas_loaded(void);

/* Offered every phase of every node by every task before the CPU kernel. True: the device took the
 * node (or this call has nothing to do for it) and the CPU kernel must not run. */
GGML_V3_API bool ggml_v3_cuda_compute_forward(struct ggml_v3_compute_params * params, struct ggml_v3_tensor * tensor);

#ifdef __cplusplus
}
#endif

#endif /* GGML_V3_CUDA_H */
