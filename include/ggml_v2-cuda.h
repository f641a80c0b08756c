/* lectern tensor library, second generation: the matrix-product offload to a CUDA device. Two
 * variants share these entry points' rules: the current one (unshuffled block layouts) and the
 * legacy one (shuffled layouts, with the retired 4-bit types); the layout switch picks the variant
 * for every product. Without a started variant nothing is offloaded and every product runs on the
 * CPU. */
#ifndef GGML_V2_CUDA_H
#define GGML_V2_CUDA_H

#include "ggml_v2.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Page-locked host memory, or null: when GGML_V2_CUDA_NO_PINNED is set (to any value), or when the
 * allocation fails (with a warning); callers then use ordinary memory. */
GGML_V2_API void * ggml_v2_cuda_host_malloc(size_t size);
GGML_V2_API void ggml_v2_cuda_host_free(void * ptr);

/* Whether a matrix product goes to the device: only while the variant the layout switch selects
 * has started, for an F32, F16 or block-quantized src0 with F32 src1 and dst, when the product is
 * large (dst and src1 rows of 32 and more) or its weight already lives on the device. */
GGML_V2_API bool ggml_v2_cuda_can_mul_mat(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                          struct ggml_v2_tensor * dst);
/* Bytes of the executor's work buffer the product needs: the activations as halves when the half
 * path moves fewer bytes, else 0. */
GGML_V2_API size_t ggml_v2_cuda_mul_mat_get_wsize(const struct ggml_v2_tensor * src0,
                                                  const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst);

/* The product on the device, the result left in dst's host memory; wdata is the work buffer. */
GGML_V2_API void ggml_v2_cuda_mul_mat(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                      struct ggml_v2_tensor * dst, void * wdata, size_t wsize);
GGML_V2_API void ggml_v2_cuda_mul_mat_legacy(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                             struct ggml_v2_tensor * dst, void * wdata, size_t wsize);

/* Moves a two-dimensional weight into device memory for the rest of the process: data becomes a
 * device pointer and backend GGML_V2_BACKEND_GPU; the host copy stays the caller's. */
GGML_V2_API void ggml_v2_cuda_transform_tensor(struct ggml_v2_tensor * tensor);

#ifdef __cplusplus
}

/* Whether the half path moves fewer bytes than the float one. */
GGML_V2_API bool ggml_v2_cuda_mul_mat_use_f16(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                              struct ggml_v2_tensor * dst);
#endif

#endif /* GGML_V2_CUDA_H */
