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

GGML_V3_API int ggml_v3_cuda_get_device_count(void);
GGML_V3_API void ggml_v3_cuda_get_device_description(int device, char * description, size_t description_size);
GGML_V3_API void ggml_v3_cuda_set_main_device(int main_device);
/* Weights per device (GGML_V3_CUDA_MAX_DEVICES of them); null or all zero keeps the current split. */
GGML_V3_API void ggml_v3_cuda_set_tensor_split(const float * tensor_split);
GGML_V3_API void ggml_v3_cuda_set_mul_mat_q(bool mul_mat_q);
/* Page-locked host memory, or null (GGML_V3_CUDA_NO_PINNED set, or the allocation failed). */
GGML_V3_API void * ggml_v3_cuda_host_malloc(size_t size);
GGML_V3_API void ggml_v3_cuda_host_free(void * ptr);
GGML_V3_API bool ggml_v3_cuda_can_mul_mat(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,
                                          struct ggml_v3_tensor * dst);

/* Tensor placement: weights whose backend the caller set to GPU are uploaded whole to the main
 * device; graph nodes are placed in the scratch ring, in memory of their own or inside the tensor
 * they alias. */
GGML_V3_API void ggml_v3_cuda_transform_tensor(void * data, struct ggml_v3_tensor * tensor);
GGML_V3_API void ggml_v3_cuda_free_data(struct ggml_v3_tensor * tensor);
GGML_V3_API void ggml_v3_cuda_assign_buffers(struct ggml_v3_tensor * tensor);
GGML_V3_API void ggml_v3_cuda_assign_buffers_no_scratch(struct ggml_v3_tensor * tensor);
GGML_V3_API void ggml_v3_cuda_assign_buffers_force_inplace(struct ggml_v3_tensor * tensor);
GGML_V3_API void ggml_v3_cuda_assign_buffers_no_alloc(struct ggml_v3_tensor * tensor);
GGML_V3_API void ggml_v3_cuda_assign_scratch_offset(struct ggml_v3_tensor * tensor, size_t offset);
GGML_V3_API void ggml_v3_cuda_copy_to_device(struct ggml_v3_tensor * tensor);
GGML_V3_API void ggml_v3_cuda_set_scratch_size(size_t scratch_size);
GGML_V3_API void ggml_v3_cuda_free_scratch(void);

/* Offered every phase of every node by every task before the CPU kernel. True: the device took the
 * node (or this call has nothing to do for it) and the CPU kernel must not run. */
GGML_V3_API bool ggml_v3_cuda_compute_forward(struct ggml_v3_compute_params * params, struct ggml_v3_tensor * tensor);

#ifdef __cplusplus
}
#endif

#endif /* GGML_V3_CUDA_H */
