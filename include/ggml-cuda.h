/* lectern tensor library: the CUDA backend's start-up, its per-node entry into the CPU executor, and
 * its buffer types and backend for the backend layer. */
#ifndef GGML_CUDA_H
#define GGML_CUDA_H

#include "ggml-backend.h"
#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GGML_CUDA_MAX_DEVICES 16

struct ggml_compute_params;

/* One-time start-up, called by the first ggml_init; later calls return at once. With a usable
 * device it installs the backend's entry in the executor and registers one backend per device in
 * the backend registry. Without one CUDA support stays unloaded, silently, and every node stays on
 * the CPU. */
GGML_API void ggml_init_cublas(void);

/* Whether the start-up's device count query succeeded (a runtime and driver are there). Devices
 * may still be absent or unusable: then no work goes to them. */
GGML_API bool ggml_cublas_loaded(void);

/* Page-locked host memory of size bytes, or null: when GGML_CUDA_NO_PINNED is set (to anything),
 * or when the runtime cannot give it (one warning line); callers fall back to ordinary memory. */
GGML_API void * ggml_cuda_host_malloc(size_t size);
GGML_API void   ggml_cuda_host_free(void * ptr);

/* The runtime's device count, asked afresh; 0 when the query fails. */
GGML_API int  ggml_cuda_get_device_count(void);
/* The device's name, truncated to the buffer. */
GGML_API void ggml_cuda_get_device_description(int device, char * description, size_t description_size);
/* Whether matrix products may use the quantized kernels (the inference context sets it per batch). */
GGML_API void ggml_cuda_set_mul_mat_q(bool mul_mat_q);

/* Whether the device can multiply these operands (src0 F32, F16 or quantized; src1 and dst F32;
 * src1 ne[0], dst ne[0] and ne[1] all at least 32). False while CUDA support is not loaded. */
GGML_API bool ggml_cuda_can_mul_mat(const struct ggml_tensor * src0, const struct ggml_tensor * src1,
                                    const struct ggml_tensor * dst);

/* Offered, once the start-up has installed it, every node the device may take, in every phase and
 * by every task, before the CPU kernel. True means the device took the node (or this task has
 * nothing to do for it) and the CPU kernel must not run. */
GGML_API bool ggml_cuda_compute_forward(struct ggml_compute_params * params, struct ggml_tensor * tensor);

/* ---- the CUDA backend in the backend layer ---- */

/* The device buffer type of a device ("CUDA0" to "CUDA15"); null for a number that is not a
 * device. The same record on every call. */
GGML_API ggml_backend_buffer_type_t ggml_backend_cuda_buffer_type(int device);
/* Pinned host memory ("CUDA_Host"); where none can be had, its buffers are ordinary CPU buffers. */
GGML_API ggml_backend_buffer_type_t ggml_backend_cuda_host_buffer_type(void);
/* Weights whose rows are divided over all devices ("CUDA_Split"): tensor_split is null or points to
 * GGML_CUDA_MAX_DEVICES per-device weights; null or all zero gives the default split by device
 * memory. One record per distinct split, for the process. Null in a build without CUDA. A tensor
 * in such a buffer is 2-D, is written and read whole, and is computed only by the devices. */
GGML_API ggml_backend_buffer_type_t ggml_backend_cuda_split_buffer_type(const float * tensor_split);
/* The backend of a device, which becomes the main device; null (with a message) for a number that
 * is not a usable device. */
GGML_API ggml_backend_t ggml_backend_cuda_init(int device);
GGML_API bool ggml_backend_is_cuda(ggml_backend_t backend);
GGML_API int  ggml_backend_cuda_get_device_count(void);
GGML_API void ggml_backend_cuda_get_device_description(int device, char * description, size_t description_size);
GGML_API void ggml_backend_cuda_get_device_memory(int device, size_t * free, size_t * total);
/* Registers one backend per device in the backend registry (once per process) and gives the device
 * count. */
GGML_API int  ggml_backend_cuda_reg_devices(void);

#ifdef __cplusplus
}
#endif

#endif /* GGML_CUDA_H */
