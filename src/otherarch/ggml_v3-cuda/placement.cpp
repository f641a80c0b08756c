// Placement of v3 tensors on the devices: weights uploaded once, graph nodes placed in the scratch
// ring, in an allocation of their own or inside the tensor they alias; and their release.
#include "otherarch/ggml_v3-cuda/placement.h"

#include <cstring>

#include "ggml-cuda/split.h"
#include "otherarch/ggml_v3/op_table.h"

namespace {

// Also the number of placements after which a record is handed out again and overwritten, so a
// tensor from an earlier graph must not rely on its record after that.
constexpr int kExtraRingSize = 8192;

ggml_v3_tensor_extra_gpu * g_extra_ring_v3 = nullptr;
int g_extra_ring_next_v3 = 0;

// The buffer is allocated on first use with the size set beforehand; the offset is where the next
// scratch tensor goes. All three belong to the main device.
void * g_scratch_buffer_v3 = nullptr;
size_t g_scratch_size_v3 = 0;
size_t g_scratch_offset_v3 = 0;

// The next record of the ring, zero-filled. A graph holds at most as many nodes as the ring has
// records, so one graph never sees a record of its own reused.
ggml_v3_tensor_extra_gpu * ggml_v3_cuda_alloc_temp_tensor_extra() {
    if (g_extra_ring_v3 == nullptr) g_extra_ring_v3 = new ggml_v3_tensor_extra_gpu[kExtraRingSize];
    ggml_v3_tensor_extra_gpu * extra = &g_extra_ring_v3[g_extra_ring_next_v3];
    g_extra_ring_next_v3 = (g_extra_ring_next_v3 + 1) % kExtraRingSize;
    // All-zero means no memory and no events on any device, the state other code here tests for
    // with null checks.
    memset(static_cast<void *>(extra), 0, sizeof(*extra));
    return extra;
}

// A separate heap allocation for tensors that outlive a graph. It pairs with the delete in
// ggml_v3_cuda_free_data, whereas ring records are elements of one shared array.
ggml_v3_tensor_extra_gpu * new_extra() {
    ggml_v3_tensor_extra_gpu * extra = new ggml_v3_tensor_extra_gpu;
    memset(static_cast<void *>(extra), 0, sizeof(*extra));
    return extra;
}

size_t view_offset(const ggml_v3_tensor * t) {
    size_t offset = 0;
    // The offset is a size_t laid over the 32-bit parameter slots, so it is copied bytewise. Other
    // operations yield 0 and start at their source's own address.
    if (t->op == GGML_V3_OP_VIEW) memcpy(&offset, t->op_params, sizeof(offset));
    return offset;
}

char * scratch_buffer() {
    if (g_scratch_buffer_v3 == nullptr) {
        void * data = nullptr;
        CUDA_V3_CHECK(cudaMalloc(&data, g_scratch_size_v3));
        g_scratch_buffer_v3 = data;
    }
    return static_cast<char *>(g_scratch_buffer_v3);
}

bool is_view_op(ggml_v3_op op) { return lectern::v3::op_table[op].view; }

// Marks the node as a device tensor, then finds its address by the first case that fits: inside
// src0, at the target of a copy, in the scratch ring, or in new memory.
void ggml_v3_cuda_assign_buffers_impl(ggml_v3_tensor * tensor, bool scratch, bool force_inplace, bool no_alloc) {
    // Without a scratch size the node is left on the CPU; the return has to come before the
    // backend is changed.
    if (scratch && g_scratch_size_v3 == 0) {
        return;
    }
    tensor->backend = GGML_V3_BACKEND_GPU;

    // Whole view chains and the target of a copy come onto the device with the node.
    ggml_v3_tensor * src0 = tensor->src[0];
    // The source goes first, because the node's address is derived from it further down. The
    // recursion ends at a tensor that is already on a device or is not a view.
    if (src0 != nullptr && src0->backend == GGML_V3_BACKEND_CPU && is_view_op(src0->op)) {
        ggml_v3_cuda_assign_buffers_impl(src0, scratch, force_inplace, no_alloc);
    }
    if (tensor->op == GGML_V3_OP_CPY && tensor->src[1]->backend == GGML_V3_BACKEND_CPU) {
        ggml_v3_cuda_assign_buffers_impl(tensor->src[1], scratch, force_inplace, no_alloc);
    }
    // Only the backend marks are set, here and along the chain. The address comes later from
    // ggml_v3_cuda_assign_scratch_offset.
    if (scratch && no_alloc) {
        return;
    }

    // Equal host pointers mean the node overwrites its source, so it must share the device memory
    // too.
    const bool inplace = (src0 != nullptr && src0->data == tensor->data) || force_inplace ||
                         tensor->op == GGML_V3_OP_VIEW;
    const size_t size = ggml_v3_nbytes(tensor);
    ggml_v3_cuda_set_device(g_main_device_v3);

    ggml_v3_tensor_extra_gpu * extra = nullptr;
    // An in-place node whose source is not on a device falls through and gets storage of its own.
    if (inplace && src0 != nullptr && ggml_v3_cuda_on_device(src0)) {
        extra = ggml_v3_cuda_alloc_temp_tensor_extra();
        extra->data_device[g_main_device_v3] = static_cast<char *>(ggml_v3_cuda_main_data(src0)) + view_offset(tensor);
    } else if (tensor->op == GGML_V3_OP_CPY) {
        extra = ggml_v3_cuda_alloc_temp_tensor_extra();
        extra->data_device[g_main_device_v3] = ggml_v3_cuda_main_data(tensor->src[1]);
    } else if (scratch) {
        // Asserted before the wrap, so that a tensor is sure to fit once the offset is back at 0.
        GGML_V3_CUDA_ASSERT(size <= g_scratch_size_v3);
        // A tensor is never split across the end. With a size of 100, an offset of 80 and a
        // request of 30, 110 exceeds 100, so it is placed at 0 and the next one at 30. Wrapping
        // reuses memory of earlier nodes, whose values must no longer be needed.
        if (g_scratch_offset_v3 + size > g_scratch_size_v3) g_scratch_offset_v3 = 0;
        char * data = scratch_buffer();
        extra = ggml_v3_cuda_alloc_temp_tensor_extra();
        extra->data_device[g_main_device_v3] = data + g_scratch_offset_v3;
        g_scratch_offset_v3 += size;
        GGML_V3_CUDA_ASSERT(g_scratch_offset_v3 <= g_scratch_size_v3);
    } else {
        void * data = nullptr;
        CUDA_V3_CHECK(cudaMalloc(&data, size));
        // cudaMalloc leaves memory undefined, so a tensor with its own allocation is cleared to
        // start from zeros.
        CUDA_V3_CHECK(cudaMemset(data, 0, size));
        extra = new_extra();
        extra->data_device[g_main_device_v3] = data;
    }
    tensor->extra = extra;
}

}  // namespace

int64_t ggml_v3_cuda_split_row_rounding(ggml_v3_type type) {
    return lectern::cuda::split_row_rounding(static_cast<ggml_type>(type), g_tensor_split_v3, g_device_count_v3,
                                             g_device_caps_v3);
}

// Gives the half-open row range [row_low, row_high) of device id. Upload and product must both use
// it, or a device would compute on rows it does not hold.
void ggml_v3_cuda_split_rows(int64_t nrows, ggml_v3_type type, int id, int64_t * row_low, int64_t * row_high) {
    lectern::cuda::split_rows(nrows, static_cast<ggml_type>(type), g_tensor_split_v3, g_device_count_v3,
                              g_device_caps_v3, id, row_low, row_high);
}

void ggml_v3_cuda_transform_tensor(void * data, ggml_v3_tensor * tensor) {
    const int64_t nrows = ggml_v3_nrows(tensor);
    const int64_t ne0 = tensor->ne[0];
    const size_t nb1 = tensor->nb[1];
    const ggml_v3_backend_type backend = tensor->backend;
    ggml_v3_tensor_extra_gpu * extra = new_extra();

    // A GPU tensor goes whole to the main device, a split one in row ranges to every device. Any
    // other backend stops at the assert.
    for (int id = 0; id < g_device_count_v3; ++id) {
        if (backend == GGML_V3_BACKEND_GPU && id != g_main_device_v3) {
            continue;
        }
        ggml_v3_cuda_set_device(id);
        int64_t row_low = 0;
        int64_t row_high = nrows;
        if (backend == GGML_V3_BACKEND_GPU_SPLIT) {
            // The product reads each device's rows by this same range.
            ggml_v3_cuda_split_rows(nrows, tensor->type, id, &row_low, &row_high);
        } else if (backend != GGML_V3_BACKEND_GPU) {
            GGML_V3_CUDA_ASSERT(false);
        }
        // A device with no share keeps a null pointer and no events, which ggml_v3_cuda_free_data
        // skips.
        if (row_low == row_high) {
            continue;
        }
        const size_t original_size = ggml_v3_row_size(tensor->type, ne0) * (row_high - row_low);
        // One pad follows the last row; earlier rows run on into the next one. For f32 with ne0 =
        // 4000, 4000 % 512 is 416, so 96 values or 384 bytes are added.
        size_t size = original_size;
        // Rows padded to a multiple of 512 values, the padding zero, so kernels may read whole tiles.
        if (ne0 % 512 != 0) size += ggml_v3_row_size(tensor->type, 512 - ne0 % 512);
        char * buf = nullptr;
        CUDA_V3_CHECK(cudaMalloc((void **) &buf, size));
        if (size > original_size) CUDA_V3_CHECK(cudaMemset(buf + original_size, 0, size - original_size));
        // The host offset uses the tensor's row stride, but the copy is a single run of packed
        // rows, so the host rows must lie without gaps.
        const char * buf_host = static_cast<const char *>(data) + row_low * nb1;
        CUDA_V3_CHECK(cudaMemcpy(buf, buf_host, original_size, cudaMemcpyHostToDevice));
        extra->data_device[id] = buf;
        if (backend == GGML_V3_BACKEND_GPU_SPLIT) {
            // One event per stream, timing disabled (0x02): they order the split product's passes.
            for (int is = 0; is < GGML_CUDA_MAX_STREAMS; ++is) {
                CUDA_V3_CHECK(cudaEventCreateWithFlags(&extra->events[id][is], 0x02));
            }
        }
    }
    tensor->extra = extra;
}

void ggml_v3_cuda_free_data(ggml_v3_tensor * tensor) {
    if (tensor == nullptr || tensor->extra == nullptr || tensor->backend == GGML_V3_BACKEND_CPU) {
        return;
    }
    ggml_v3_tensor_extra_gpu * extra = ggml_v3_cuda_extra(tensor);
    for (int id = 0; id < g_device_count_v3; ++id) {
        // Memory and events are released with the device they were created on as the current one.
        ggml_v3_cuda_set_device(id);
        if (extra->data_device[id] != nullptr) CUDA_V3_CHECK(cudaFree(extra->data_device[id]));
        for (int is = 0; is < GGML_CUDA_MAX_STREAMS; ++is) {
            if (extra->events[id][is] != nullptr) CUDA_V3_CHECK(cudaEventDestroy(extra->events[id][is]));
        }
    }
    delete extra;
    // No dangling record is left behind.
    tensor->extra = nullptr;
}

// The four entries differ only in flags. This one places in the scratch ring, or does nothing when
// no scratch size is set.
void ggml_v3_cuda_assign_buffers(ggml_v3_tensor * tensor) { ggml_v3_cuda_assign_buffers_impl(tensor, true, false, false); }
void ggml_v3_cuda_assign_buffers_no_scratch(ggml_v3_tensor * tensor) {
    ggml_v3_cuda_assign_buffers_impl(tensor, false, false, false);
}
// Takes src0's device memory even when the host pointers differ; without a source on a device, new
// memory is allocated.
void ggml_v3_cuda_assign_buffers_force_inplace(ggml_v3_tensor * tensor) {
    ggml_v3_cuda_assign_buffers_impl(tensor, false, true, false);
}
void ggml_v3_cuda_assign_buffers_no_alloc(ggml_v3_tensor * tensor) {
    ggml_v3_cuda_assign_buffers_impl(tensor, true, false, true);
}

// Second step after the no_alloc entry: the caller plans the offsets itself, so the ring's own
// offset is neither read nor moved.
void ggml_v3_cuda_assign_scratch_offset(ggml_v3_tensor * tensor, size_t offset) {
    if (g_scratch_size_v3 == 0) {
        return;
    }
    ggml_v3_cuda_set_device(g_main_device_v3);
    char * data = scratch_buffer();
    ggml_v3_tensor_extra_gpu * extra = ggml_v3_cuda_alloc_temp_tensor_extra();
    const ggml_v3_tensor * view_src = tensor->view_src;
    // A view follows the tensor it looks into and ignores the given offset, so both keep seeing
    // the same data.
    if (view_src != nullptr && ggml_v3_cuda_on_device(view_src)) {
        extra->data_device[g_main_device_v3] = static_cast<char *>(ggml_v3_cuda_main_data(view_src)) + view_offset(tensor);
    } else {
        extra->data_device[g_main_device_v3] = data + offset;
    }
    tensor->extra = extra;
}

// The tensor must have been placed already, as the destination is read from its record.
void ggml_v3_cuda_copy_to_device(ggml_v3_tensor * tensor) {
    GGML_V3_CUDA_ASSERT(tensor->backend == GGML_V3_BACKEND_GPU);
    GGML_V3_CUDA_ASSERT(ggml_v3_is_contiguous(tensor));
    ggml_v3_cuda_set_device(g_main_device_v3);
    CUDA_V3_CHECK(cudaMemcpy(ggml_v3_cuda_main_data(tensor), tensor->data, ggml_v3_nbytes(tensor), cudaMemcpyHostToDevice));
}

void ggml_v3_cuda_set_scratch_size(size_t scratch_size) {
    // A larger size takes effect at the next scratch placement; a smaller one changes nothing.
    if (scratch_size > g_scratch_size_v3) ggml_v3_cuda_free_scratch();
    // Set after the old buffer is gone, so the next scratch_buffer call allocates at the new size.
    // Going from 100 to 200 frees and grows; asking for 50 afterwards leaves 200.
    if (scratch_size > g_scratch_size_v3) g_scratch_size_v3 = scratch_size;
}

// The size is kept, so a later placement allocates the buffer again. Nodes placed in the old
// buffer hold stale addresses and must be placed anew before use.
void ggml_v3_cuda_free_scratch(void) {
    if (g_scratch_buffer_v3 == nullptr) {
        return;
    }
    CUDA_V3_CHECK(cudaFree(g_scratch_buffer_v3));
    g_scratch_buffer_v3 = nullptr;
}
