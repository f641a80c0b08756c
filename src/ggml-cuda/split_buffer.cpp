// The "CUDA_Split" buffer type: tensors laid out in it get one slice of rows per device.
#include <array>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "ggml-cuda/backend.h"
#include "ggml-cuda/errors.h"
#include "ggml-cuda/extra.h"
#include "ggml-cuda/split.h"

// Divides a matrix by rows over the devices and keeps each device's slice in that device's own
// memory. A split is stored as start fractions; split_rows turns them into row bounds, and sizing,
// allocation and copying all go through it, so they agree on who holds what. A buffer starts
// empty: init_tensor allocates the slices and events and hangs their record on the tensor,
// set_tensor and get_tensor then copy through that record, and freeing the buffer releases
// everything. Buffer types are cached per split and outlive their buffers.
#define MATRIX_ROW_PADDING 512

namespace lectern::cuda {

// A device with a zero share starts where the next one starts. With starts 0, 0.5, 0.5 on three
// devices, device 1 has nothing, while device 2 runs from 0.5 to the implied end of 1.
bool split_has_rows(const float * tensor_split, int device_count, int id) {
    const float end = id + 1 < device_count ? tensor_split[id + 1] : 1.0f;
    return tensor_split[id] < end;
}

bool split_has_rows(const float * tensor_split, int id) { return split_has_rows(tensor_split, g_device_count, id); }

// The result depends on the whole split and not on one device, because neighbours must round their
// common bound alike. Devices without a share are left out, so an idle newer card does not raise
// the granularity.
int64_t split_row_rounding(ggml_type type, const float * tensor_split, int device_count,
                           const ggml_cuda_device_caps * caps) {
    // If no device has a share this stays at the minimum, and the capability test below then picks
    // 64.
    int max_compute_capability = INT_MIN;
    for (int id = 0; id < device_count; ++id) {
        if (split_has_rows(tensor_split, device_count, id) && caps[id].compute_capability > max_compute_capability) {
            max_compute_capability = caps[id].compute_capability;
        }
    }
    switch (type) {
        case GGML_TYPE_F32:
        case GGML_TYPE_F16: return 1;
        case GGML_TYPE_Q5_0:
        case GGML_TYPE_Q5_1:
        case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q6_K: return 64;
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q4_1:
        case GGML_TYPE_Q2_K:
        case GGML_TYPE_Q3_K:
        case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K:
        case GGML_TYPE_IQ2_XXS:
        case GGML_TYPE_IQ2_XS: return max_compute_capability >= 700 ? 128 : 64;
        default: GGML_ASSERT(false);
    }
    return 1;
}

int64_t split_row_rounding(ggml_type type, const float * tensor_split) {
    return split_row_rounding(type, tensor_split, g_device_count, g_device_caps);
}

// A device's end is computed by the same expression as the next device's start, so slices meet
// without gap or overlap. With 1000 rows, a rounding of 64 and starts 0 and 0.5, the bound is 500,
// rounded down to 448: device 0 gets rows 0 to 447 and device 1 the other 552. With only 50 rows
// the bound 25 becomes 0, and device 1 holds them all.
void split_rows(int64_t nrows, ggml_type type, const float * tensor_split, int device_count,
                const ggml_cuda_device_caps * caps, int id, int64_t * row_low, int64_t * row_high) {
    const int64_t rounding = split_row_rounding(type, tensor_split, device_count, caps);
    *row_low = 0;
    *row_high = nrows;
    if (id != 0) {
        *row_low = (int64_t) ((float) nrows * tensor_split[id]);
        // A start at the very end must not be rounded. With 1000 rows and a start of 1.0, rounding
        // would give 960 and hand 40 rows to a device without a share.
        if (*row_low < nrows) {
            *row_low -= *row_low % rounding;
        }
    }
    if (id != device_count - 1) {
        *row_high = (int64_t) ((float) nrows * tensor_split[id + 1]);
        // The same exception as for the start, so that this end still equals the next device's
        // start.
        if (*row_high < nrows) {
            *row_high -= *row_high % rounding;
        }
    }
}

void split_rows(int64_t nrows, ggml_type type, const float * tensor_split, int id, int64_t * row_low,
                int64_t * row_high) {
    split_rows(nrows, type, tensor_split, g_device_count, g_device_caps, id, row_low, row_high);
}

// The padding is added once, after the last row, and not to every row. For F32 rows of 4000
// elements, 4000 % 512 is 416, so 96 more elements are needed: 448 rows take 448 * 16000 + 384
// bytes.
size_t split_slice_size(const ggml_tensor * tensor, const float * tensor_split, int id) {
    int64_t row_low, row_high;
    split_rows(ggml_nrows(tensor), tensor->type, tensor_split, id, &row_low, &row_high);
    // A device without rows gets no tail either, which lets callers take 0 to mean that there is
    // no slice.
    if (row_low == row_high) {
        return 0;
    }
    const int64_t ne0 = tensor->ne[0];
    size_t size = (size_t) (row_high - row_low) * ggml_row_size(tensor->type, ne0);
    if (ne0 % MATRIX_ROW_PADDING != 0) {
        size += ggml_row_size(tensor->type, MATRIX_ROW_PADDING - ne0 % MATRIX_ROW_PADDING);
    }
    return size;
}

}  // namespace lectern::cuda

namespace {

using lectern::cuda::split_rows;
using lectern::cuda::split_slice_size;

// The split lives in the buffer's type, so all tensors of a buffer share it. The cast holds only
// for buffers made from this file's type.
const float * split_of_buffer(ggml_backend_buffer_t buffer) {
    return static_cast<const ggml_backend_cuda_split_type_context *>(buffer->buft->context)->tensor_split;
}

// The records of the buffer's tensors, which it owns with their slices and events.
struct ggml_backend_cuda_split_buffer_context {
    std::vector<ggml_tensor_extra_gpu *> tensor_extras;

    // Devices that got no slice have null entries, which are skipped. The records are deleted here
    // too, so a tensor's extra pointer must not be used once its buffer is freed.
    ~ggml_backend_cuda_split_buffer_context() {
        for (ggml_tensor_extra_gpu * extra : tensor_extras) {
            for (int id = 0; id < g_device_count; ++id) {
                for (int64_t is = 0; is < GGML_CUDA_MAX_STREAMS; ++is) {
                    if (extra->events[id][is] != nullptr) {
                        CUDA_CHECK(cudaEventDestroy(extra->events[id][is]));
                    }
                }
                if (extra->data_device[id] != nullptr) {
                    CUDA_CHECK(cudaFree(extra->data_device[id]));
                }
            }
            delete extra;
        }
    }
};

const char * split_buffer_get_name(ggml_backend_buffer_t buffer) {
    (void) buffer;
    return "CUDA_Split";
}

void split_buffer_free_buffer(ggml_backend_buffer_t buffer) {
    delete static_cast<ggml_backend_cuda_split_buffer_context *>(buffer->context);
}

// The buffer owns no memory; its tensors' addresses only need to be non-null.
void * split_buffer_get_base(ggml_backend_buffer_t buffer) {
    (void) buffer;
    // Also a multiple of the 128-byte alignment that the buffer type reports.
    return reinterpret_cast<void *>(0x1000);
}

// Calls f(id, first row, bytes of the rows) for every device with a slice of the tensor, with
// that device current.
template <typename F>
void for_each_slice(ggml_backend_buffer_t buffer, const ggml_tensor * tensor, F f) {
    const float * tensor_split = split_of_buffer(buffer);
    for (int id = 0; id < g_device_count; ++id) {
        int64_t row_low, row_high;
        split_rows(ggml_nrows(tensor), tensor->type, tensor_split, id, &row_low, &row_high);
        if (row_low == row_high) {
            continue;
        }
        // Counts the rows alone, without the padding that split_slice_size adds, so the copies
        // never touch the tail.
        const size_t original_size = (size_t) (row_high - row_low) * ggml_row_size(tensor->type, tensor->ne[0]);
        // Allocation and event creation in the callback act on the current device, so the switch
        // has to come first. The previous device is not restored afterwards.
        ggml_cuda_set_device(id);
        f(id, row_low, original_size);
    }
}

// Must run before the tensor is written or read, since it creates the record that both copies use.
void ggml_backend_cuda_split_buffer_init_tensor(ggml_backend_buffer_t buffer, ggml_tensor * tensor) {
    GGML_ASSERT(tensor->view_src == nullptr);  // views of split tensors are not supported
    // Rows are what the split divides: a split tensor is a matrix.
    GGML_ASSERT(tensor->ne[2] == 1 && tensor->ne[3] == 1);
    auto * ctx = static_cast<ggml_backend_cuda_split_buffer_context *>(buffer->context);
    const float * tensor_split = split_of_buffer(buffer);

    // The braces zero the record. The destructor relies on this to tell slices and events that
    // exist from those that were never made.
    auto * extra = new ggml_tensor_extra_gpu{};
    // Handed to the context before anything is allocated, so the buffer already owns whatever the
    // steps below add.
    ctx->tensor_extras.push_back(extra);

    for_each_slice(buffer, tensor, [&](int id, int64_t, size_t original_size) {
        const size_t size = split_slice_size(tensor, tensor_split, id);
        void * buf;
        CUDA_CHECK(cudaMalloc(&buf, size));
        // The tail past the rows, which the kernels read, holds zeros.
        if (size > original_size) {
            CUDA_CHECK(cudaMemset(static_cast<char *>(buf) + original_size, 0, size - original_size));
        }
        extra->data_device[id] = buf;
        for (int64_t is = 0; is < GGML_CUDA_MAX_STREAMS; ++is) {
            // One event per device and stream, made only where the device has rows; timing is
            // switched off as it is not needed for ordering work.
            CUDA_CHECK(cudaEventCreateWithFlags(&extra->events[id][is], cudaEventDisableTiming));
        }
    });
    tensor->backend = GGML_BACKEND_GPU_SPLIT;
    tensor->extra = extra;
}

void ggml_backend_cuda_split_buffer_set_tensor(ggml_backend_buffer_t buffer, ggml_tensor * tensor, const void * data,
                                               size_t offset, size_t size) {
    // A split tensor is written whole; the zeroed tails are left as they are.
    GGML_ASSERT(offset == 0);
    // The copies below take their positions from the split and not from offset and size, so only a
    // request for the whole tensor fits them.
    GGML_ASSERT(size == ggml_nbytes(tensor));
    auto * extra = static_cast<ggml_tensor_extra_gpu *>(tensor->extra);
    for_each_slice(buffer, tensor, [&](int id, int64_t row_low, size_t original_size) {
        // Host rows are found by their stride. With F32 rows of 4000 elements, a slice that starts
        // at row 448 is read from byte 448 * 16000 = 7168000.
        const char * buf_host = static_cast<const char *>(data) + row_low * tensor->nb[1];
        CUDA_CHECK(cudaMemcpy(extra->data_device[id], buf_host, original_size, cudaMemcpyHostToDevice));
    });
}

// The inverse of set_tensor: each slice goes back to its own rows in the host matrix, and together
// the slices fill it. The padding stays on the devices.
void ggml_backend_cuda_split_buffer_get_tensor(ggml_backend_buffer_t buffer, const ggml_tensor * tensor, void * data,
                                               size_t offset, size_t size) {
    GGML_ASSERT(offset == 0);
    GGML_ASSERT(size == ggml_nbytes(tensor));
    const auto * extra = static_cast<const ggml_tensor_extra_gpu *>(tensor->extra);
    for_each_slice(buffer, tensor, [&](int id, int64_t row_low, size_t original_size) {
        char * buf_host = static_cast<char *>(data) + row_low * tensor->nb[1];
        CUDA_CHECK(cudaMemcpy(buf_host, extra->data_device[id], original_size, cudaMemcpyDeviceToHost));
    });
}

void split_buffer_clear(ggml_backend_buffer_t buffer, uint8_t value) {
    (void) buffer;
    (void) value;
}

const ggml_backend_buffer_i kSplitBufferInterface = {
    /* get_name    */ split_buffer_get_name,
    /* free_buffer */ split_buffer_free_buffer,
    /* get_base    */ split_buffer_get_base,
    /* init_tensor */ ggml_backend_cuda_split_buffer_init_tensor,
    /* set_tensor  */ ggml_backend_cuda_split_buffer_set_tensor,
    /* get_tensor  */ ggml_backend_cuda_split_buffer_get_tensor,
    /* cpy_tensor  */ nullptr,
    /* clear       */ split_buffer_clear,
    /* reset       */ nullptr,
};

// The address of this function also identifies the type: split_of compares it, so no other buffer
// type may use it in its interface.
const char * split_buffer_type_get_name(ggml_backend_buffer_type_t buft) {
    (void) buft;
    return "CUDA_Split";
}

ggml_backend_buffer_t split_buffer_type_alloc_buffer(ggml_backend_buffer_type_t buft, size_t size) {
    // Device memory comes with each tensor's initialisation, one slice per device.
    return ggml_backend_buffer_init(buft, kSplitBufferInterface, new ggml_backend_cuda_split_buffer_context, size);
}

size_t split_buffer_type_get_alignment(ggml_backend_buffer_type_t buft) {
    (void) buft;
    return 128;
}

// Each device with rows brings its own tail, so the total can exceed the tensor's plain size
// several times over the padding. Two slices of F32 rows of 4000 elements add 2 * 384 bytes.
size_t split_buffer_type_get_alloc_size(ggml_backend_buffer_type_t buft, const ggml_tensor * tensor) {
    const float * tensor_split = static_cast<const ggml_backend_cuda_split_type_context *>(buft->context)->tensor_split;
    size_t total = 0;
    for (int id = 0; id < g_device_count; ++id) {
        total += split_slice_size(tensor, tensor_split, id);
    }
    return total;
}

bool split_buffer_type_supports_backend(ggml_backend_buffer_type_t buft, ggml_backend_t backend) {
    (void) buft;
    return ggml_backend_is_cuda(backend);
}

bool split_buffer_type_is_host(ggml_backend_buffer_type_t buft) {
    (void) buft;
    return false;
}

const ggml_backend_buffer_type_i kSplitBufferTypeInterface = {
    /* get_name         */ split_buffer_type_get_name,
    /* alloc_buffer     */ split_buffer_type_alloc_buffer,
    /* get_alignment    */ split_buffer_type_get_alignment,
    /* get_max_size     */ nullptr,
    /* get_alloc_size   */ split_buffer_type_get_alloc_size,
    /* supports_backend */ split_buffer_type_supports_backend,
    /* is_host          */ split_buffer_type_is_host,
};

// A buffer type together with the split its context points to. As buft refers to ctx in the same
// record, a record must stay at its address, which is why the table holds pointers.
struct split_type_record {
    ggml_backend_buffer_type buft;
    ggml_backend_cuda_split_type_context ctx;
};

// Held over both the lookup and the insertion, so two threads asking for the same split get the
// same record.
std::mutex g_split_types_mutex;
// One record per split, handed out for the life of the process: buffers made from a type may be
// freed by other objects' destructors at exit, so the table is never destroyed (and its records
// stay reachable to a leak checker).
std::map<std::array<float, GGML_CUDA_MAX_DEVICES>, split_type_record *> & g_split_types =
    *new std::map<std::array<float, GGML_CUDA_MAX_DEVICES>, split_type_record *>;

}  // namespace

const float * lectern::cuda::split_of(ggml_backend_buffer_type_t buft) {
    // Compares the function pointer and not the name's text; only after a match is the context
    // known to have the type cast to below.
    if (buft == nullptr || buft->iface.get_name != split_buffer_type_get_name) {
        return nullptr;
    }
    return static_cast<const ggml_backend_cuda_split_type_context *>(buft->context)->tensor_split;
}

// Takes relative shares in any scale and turns them into start fractions: on two devices, shares 3
// and 1 give running starts 0 and 3, and dividing by the sum 4 yields 0 and 0.75. Null or all
// zeros selects the default split. A non-null array must have GGML_CUDA_MAX_DEVICES readable
// entries, because the zero test looks at each of them.
ggml_backend_buffer_type_t ggml_backend_cuda_split_buffer_type(const float * tensor_split) {
    std::array<float, GGML_CUDA_MAX_DEVICES> split{};
    bool all_zero = true;
    for (int i = 0; tensor_split != nullptr && i < GGML_CUDA_MAX_DEVICES; ++i) {
        all_zero = all_zero && tensor_split[i] == 0.0f;
    }
    if (tensor_split == nullptr || all_zero) {
        // Copied unchanged, so g_tensor_split has to hold start fractions already, not shares.
        memcpy(split.data(), g_tensor_split, sizeof(g_tensor_split));
    } else {
        float split_sum = 0.0f;
        for (int i = 0; i < g_device_count; ++i) {
            // Stored before the share is added, so an entry is the sum of the shares before it and
            // the first is 0. Entries past the device count stay 0 and cannot make equal splits
            // differ as keys.
            split[i] = split_sum;
            split_sum += tensor_split[i];
        }
        for (int i = 0; i < g_device_count; ++i) {
            split[i] /= split_sum;
        }
    }

    std::lock_guard<std::mutex> lock(g_split_types_mutex);
    // The key is the normalised split, so shares 3, 1 and 6, 2 find the same record and callers
    // get the same pointer.
    auto it = g_split_types.find(split);
    if (it != g_split_types.end()) {
        return &it->second->buft;
    }
    auto * record = new split_type_record;
    memcpy(record->ctx.tensor_split, split.data(), sizeof(record->ctx.tensor_split));
    // The context points into the record itself and not at the local array, which ends with this
    // call.
    record->buft = ggml_backend_buffer_type{kSplitBufferTypeInterface, &record->ctx};
    g_split_types.emplace(split, record);
    return &record->buft;
}
