// Device buffers and their type, and the pinned host buffer type.
#include "ggml-cuda/buffer.h"

#include <cstdio>
#include <mutex>

#include "ggml-cuda/backend.h"
#include "ggml-cuda/device.h"
#include "ggml-cuda/errors.h"

namespace {

// ---- device buffers ---------------------------------------------------------------------------

const char * device_buffer_get_name(ggml_backend_buffer_t buffer) {
    // The address of this function is also the tag by which is_device_buffer knows a device
    // buffer, so no other kind of buffer may use it as its get_name.
    return static_cast<ggml_backend_cuda_device_buffer_context *>(buffer->context)->name.c_str();
}

// Releases the device memory and the context. The tensors' `extra` pointers lead into the
// context's `extras`, so tensors of this buffer must not be used afterwards.
void ggml_backend_cuda_buffer_free_buffer(ggml_backend_buffer_t buffer) {
    auto * ctx = static_cast<ggml_backend_cuda_device_buffer_context *>(buffer->context);
    CUDA_CHECK(cudaFree(ctx->dev_ptr));
    delete ctx;
}

void * device_buffer_get_base(ggml_backend_buffer_t buffer) {
    return static_cast<ggml_backend_cuda_device_buffer_context *>(buffer->context)->dev_ptr;
}

void ggml_backend_cuda_buffer_init_tensor(ggml_backend_buffer_t buffer, ggml_tensor * tensor) {
    auto * ctx = static_cast<ggml_backend_cuda_device_buffer_context *>(buffer->context);
    // A view that starts where its source starts shares the source's record, so the source must
    // have been initialized first. A view at another offset has its own address and gets its own
    // record below.
    if (tensor->view_src != nullptr && tensor->view_offs == 0) {
        tensor->backend = tensor->view_src->backend;
        tensor->extra = tensor->view_src->extra;
        return;
    }

    // Records are keyed by device address. A tensor placed where an earlier one lay finds the old
    // record, so it is reset before use.
    ggml_tensor_extra_gpu & extra = ctx->extras[tensor->data];
    extra = ggml_tensor_extra_gpu{};
    // Only the slot of this buffer's device is filled; the others keep their default from the
    // reset.
    extra.data_device[ctx->device] = tensor->data;
    tensor->backend = GGML_BACKEND_GPU;
    // The tensor borrows the record, which the buffer context owns.
    tensor->extra = &extra;

    // Views are left out because the bytes behind a view can be live data of its source, which
    // clearing would destroy.
    if (ggml_is_quantized(tensor->type) && tensor->view_src == nullptr) {
        // The padding the quantized kernels read past a row's end must hold zeros. It is cleared on
        // the device's stream 0, in order with the kernels that may still use the memory before.
        const size_t original_size = ggml_nbytes(tensor);
        // The size comes from device_alloc_size by way of the buffer type, so the range cleared
        // matches the range reserved. For two Q4_0 rows of 800 values it is 1026 bytes against 900
        // of data, and the 126 bytes from offset 900 are cleared.
        const size_t padded_size = ggml_backend_buft_get_alloc_size(buffer->buft, tensor);
        if (padded_size > original_size) {
            ggml_cuda_set_device(ctx->device);
            CUDA_CHECK(cudaMemsetAsync((char *)tensor->data + original_size, 0, padded_size - original_size, g_cudaStreams[ctx->device][0]));
        }
    }
}

// The blocking counterpart of the backend's set_tensor_async: it waits for all streams of the
// device, not just stream 0, so no running kernel sees its data change.
void ggml_backend_cuda_buffer_set_tensor(ggml_backend_buffer_t buffer, ggml_tensor * tensor, const void * data,
                                         size_t offset, size_t size) {
    auto * ctx = static_cast<ggml_backend_cuda_device_buffer_context *>(buffer->context);
    GGML_ASSERT(tensor->backend == GGML_BACKEND_GPU);
    ggml_cuda_set_device(ctx->device);
    CUDA_CHECK(cudaDeviceSynchronize());
    CUDA_CHECK(cudaMemcpy((char *)tensor->data + offset, data, size, cudaMemcpyHostToDevice));
    // cudaMemcpy from pageable host memory may return while the last part is still on its way to
    // the device; this wait makes the data complete on return.
    CUDA_CHECK(cudaDeviceSynchronize());
}

void ggml_backend_cuda_buffer_get_tensor(ggml_backend_buffer_t buffer, const ggml_tensor * tensor, void * data,
                                         size_t offset, size_t size) {
    auto * ctx = static_cast<ggml_backend_cuda_device_buffer_context *>(buffer->context);
    GGML_ASSERT(tensor->backend == GGML_BACKEND_GPU);
    ggml_cuda_set_device(ctx->device);
    // Kernels on any stream may still be writing the tensor, so the device must be idle before the
    // bytes are read.
    CUDA_CHECK(cudaDeviceSynchronize());
    CUDA_CHECK(cudaMemcpy(data, (const char *)tensor->data + offset, size, cudaMemcpyDeviceToHost));
    CUDA_CHECK(cudaDeviceSynchronize());
}

// `buffer` is the destination's. The tag check on the source must come first, as its context is
// cast to the device buffer type below.
bool ggml_backend_cuda_buffer_cpy_tensor(ggml_backend_buffer_t buffer, const ggml_tensor * src, ggml_tensor * dst) {
    if (!lectern::cuda::is_device_buffer(src->buffer)) {
        return false;  // the backend layer copies through host memory
    }
    GGML_ASSERT(ggml_nbytes(src) == ggml_nbytes(dst));
    auto * src_ctx = static_cast<ggml_backend_cuda_device_buffer_context *>(src->buffer->context);
    auto * dst_ctx = static_cast<ggml_backend_cuda_device_buffer_context *>(buffer->context);
    // Both devices must be idle: the source so that its data is final, the destination so that
    // nothing still uses the memory about to be overwritten.
    ggml_cuda_set_device(src_ctx->device);
    CUDA_CHECK(cudaDeviceSynchronize());
    ggml_cuda_set_device(dst_ctx->device);
    CUDA_CHECK(cudaDeviceSynchronize());
    CUDA_CHECK(cudaMemcpy((char *)dst->data, (const char *)src->data, ggml_nbytes(src), cudaMemcpyDeviceToDevice));
    // A copy between device addresses does not make the host wait, so this does; the destination
    // device is still the current one.
    CUDA_CHECK(cudaDeviceSynchronize());
    return true;
}

void ggml_backend_cuda_buffer_clear(ggml_backend_buffer_t buffer, uint8_t value) {
    auto * ctx = static_cast<ggml_backend_cuda_device_buffer_context *>(buffer->context);
    ggml_cuda_set_device(ctx->device);
    CUDA_CHECK(cudaDeviceSynchronize());
    // Fills the whole buffer, including padding and gaps between tensors, with `value` in each
    // byte. The memset may return early, hence the wait after it.
    CUDA_CHECK(cudaMemset(ctx->dev_ptr, value, buffer->size));
    CUDA_CHECK(cudaDeviceSynchronize());
}

const ggml_backend_buffer_i kDeviceBufferInterface = {
    /* get_name    */ device_buffer_get_name,
    /* free_buffer */ ggml_backend_cuda_buffer_free_buffer,
    /* get_base    */ device_buffer_get_base,
    /* init_tensor */ ggml_backend_cuda_buffer_init_tensor,
    /* set_tensor  */ ggml_backend_cuda_buffer_set_tensor,
    /* get_tensor  */ ggml_backend_cuda_buffer_get_tensor,
    /* cpy_tensor  */ ggml_backend_cuda_buffer_cpy_tensor,
    /* clear       */ ggml_backend_cuda_buffer_clear,
    /* reset       */ nullptr,
};

// ---- device buffer types ----------------------------------------------------------------------

const char * device_buffer_type_get_name(ggml_backend_buffer_type_t buft) {
    return static_cast<ggml_backend_cuda_device_buffer_type_context *>(buft->context)->name.c_str();
}

ggml_backend_buffer_t ggml_backend_cuda_buffer_type_alloc_buffer(ggml_backend_buffer_type_t buft, size_t size) {
    auto * buft_ctx = static_cast<ggml_backend_cuda_device_buffer_type_context *>(buft->context);
    ggml_cuda_set_device(buft_ctx->device);
    size = size == 0 ? 1 : size;  // a buffer always has an address of its own
    void * dev_ptr = nullptr;
    const cudaError_t err = cudaMalloc(&dev_ptr, size);
    if (err != cudaSuccess) {
        (void) cudaGetLastError();  // not fatal here: the caller is told by the null result
        fprintf(stderr, "%s: allocating %.2f MiB on device %d: cudaMalloc failed: %s\n", __func__,
                size / 1024.0 / 1024.0, buft_ctx->device, cudaGetErrorString(err));
        return nullptr;
    }
    auto * ctx = new ggml_backend_cuda_device_buffer_context{buft_ctx->device, dev_ptr, buft_ctx->name, {}};
    // The buffer records the adjusted size, so a request for 0 bytes gives a buffer of size 1.
    // From here the buffer owns the context, which its free_buffer deletes.
    return ggml_backend_buffer_init(buft, kDeviceBufferInterface, ctx, size);
}

size_t device_buffer_type_get_alignment(ggml_backend_buffer_type_t buft) {
    (void) buft;
    // In bytes, and the same for every device.
    return 128;
}

size_t device_buffer_type_get_alloc_size(ggml_backend_buffer_type_t buft, const ggml_tensor * tensor) {
    (void) buft;
    return lectern::cuda::device_alloc_size(tensor);
}

bool device_buffer_type_supports_backend(ggml_backend_buffer_type_t buft, ggml_backend_t backend) {
    // This test must come before backend_device, which casts the backend's context without
    // checking it.
    if (!ggml_backend_is_cuda(backend)) {
        return false;
    }
    auto * buft_ctx = static_cast<ggml_backend_cuda_device_buffer_type_context *>(buft->context);
    // Memory of device 1 is refused for a backend of device 0, even though both are CUDA.
    return buft_ctx->device == lectern::cuda::backend_device(backend);
}

// In ggml a null get_max_size means no limit on a single buffer, and a null is_host means that the
// host cannot access the memory directly.
const ggml_backend_buffer_type_i kDeviceBufferTypeInterface = {
    /* get_name         */ device_buffer_type_get_name,
    /* alloc_buffer     */ ggml_backend_cuda_buffer_type_alloc_buffer,
    /* get_alignment    */ device_buffer_type_get_alignment,
    /* get_max_size     */ nullptr,
    /* get_alloc_size   */ device_buffer_type_get_alloc_size,
    /* supports_backend */ device_buffer_type_supports_backend,
    /* is_host          */ nullptr,
};

// Callers keep and compare the addresses of these entries, so they live in a fixed array that
// never moves.
ggml_backend_buffer_type g_device_buffer_types[GGML_CUDA_MAX_DEVICES];
ggml_backend_cuda_device_buffer_type_context g_device_buffer_type_contexts[GGML_CUDA_MAX_DEVICES];
std::once_flag g_device_buffer_types_once;

// ---- pinned host buffers ----------------------------------------------------------------------

const char * host_buffer_type_get_name(ggml_backend_buffer_type_t buft) {
    (void) buft;
    return "CUDA_Host";
}

const char * host_buffer_get_name(ggml_backend_buffer_t buffer) {
    (void) buffer;
    return "CUDA_Host";
}

// For a buffer made from a pointer the context is the pinned memory itself, so it goes straight
// back to the matching free.
void host_buffer_free_buffer(ggml_backend_buffer_t buffer) { ggml_cuda_host_free(buffer->context); }

ggml_backend_buffer_t host_buffer_type_alloc_buffer(ggml_backend_buffer_type_t buft, size_t size) {
    void * ptr = ggml_cuda_host_malloc(size);
    // The fallback buffer keeps the CPU buffer type and its own way of being freed, so
    // host_buffer_free_buffer never gets memory that was not pinned.
    if (ptr == nullptr) {
        // No pinned memory: ordinary host memory serves as well, only slower to copy.
        return ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), size);
    }
    // The CPU buffer supplies all the data access. Its free function is replaced because a buffer
    // made from a pointer does not release that memory, and its type is replaced so that it
    // reports the pinned type.
    ggml_backend_buffer_t buffer = ggml_backend_cpu_buffer_from_ptr(ptr, size);
    buffer->buft = buft;
    buffer->iface.get_name = host_buffer_get_name;
    buffer->iface.free_buffer = host_buffer_free_buffer;
    return buffer;
}

ggml_backend_buffer_type g_host_buffer_type;
std::once_flag g_host_buffer_type_once;

}  // namespace

bool lectern::cuda::is_device_buffer(ggml_backend_buffer_t buffer) {
    // Pinned host buffers carry another name function and give false, as does a null buffer. True
    // means that the context may be cast to the device buffer context.
    return buffer != nullptr && buffer->iface.get_name == device_buffer_get_name;
}

size_t lectern::cuda::device_alloc_size(const ggml_tensor * tensor) {
    size_t size = ggml_nbytes(tensor);
    const int64_t ne0 = tensor->ne[0];
    // The padding is added once, behind the last row, not to each row. A Q4_0 tensor with 800
    // values per row has 800 % 512 = 288, so 224 more values are reserved: 7 blocks of 32 at 18
    // bytes, 126 bytes. A row of 1024 values needs none.
    if (ggml_is_quantized(tensor->type) && ne0 % MATRIX_ROW_PADDING != 0) {
        size += ggml_row_size(tensor->type, MATRIX_ROW_PADDING - ne0 % MATRIX_ROW_PADDING);
    }
    return size;
}

ggml_backend_buffer_type_t ggml_backend_cuda_buffer_type(int device) {
    // All sixteen are made on the first call, whatever the device count; concurrent first calls
    // wait for the one that fills them.
    std::call_once(g_device_buffer_types_once, [] {
        for (int i = 0; i < GGML_CUDA_MAX_DEVICES; ++i) {
            g_device_buffer_type_contexts[i].device = i;
            g_device_buffer_type_contexts[i].name = "CUDA" + std::to_string(i);
            // The type points at the context in the same slot of the other array, and both last as
            // long as the process.
            g_device_buffer_types[i] = ggml_backend_buffer_type{kDeviceBufferTypeInterface, &g_device_buffer_type_contexts[i]};
        }
    });
    // An invalid device gives null. A valid one gives the same address on each call, which the
    // pointer comparisons in the backend depend on.
    if (device < 0 || device >= ggml_backend_cuda_get_device_count()) {
        return nullptr;
    }
    return &g_device_buffer_types[device];
}

ggml_backend_buffer_type_t ggml_backend_cuda_host_buffer_type(void) {
    std::call_once(g_host_buffer_type_once, [] {
        // Alignment, sizes, backend support and the host flag are taken from the CPU type, so
        // pinned memory is treated like ordinary host memory. Only the name and the allocation
        // differ, and neither needs a context, so that stays null.
        const ggml_backend_buffer_type_i & cpu = ggml_backend_cpu_buffer_type()->iface;
        g_host_buffer_type = ggml_backend_buffer_type{
            {
                /* get_name         */ host_buffer_type_get_name,
                /* alloc_buffer     */ host_buffer_type_alloc_buffer,
                /* get_alignment    */ cpu.get_alignment,
                /* get_max_size     */ nullptr,
                /* get_alloc_size   */ cpu.get_alloc_size,
                /* supports_backend */ cpu.supports_backend,
                /* is_host          */ cpu.is_host,
            },
            nullptr,
        };
    });
    return &g_host_buffer_type;
}
