// The device behind both variants' start-up, their failure reports, their buffer pools, pinned
// host memory, the plane copy and weight upload.
#include <immintrin.h>

#include <cstdio>
#include <cstdlib>

#include "ggml-cuda/pinned.h"
#include "ggml_v2-cuda.h"
#include "otherarch/ggml_v2-cuda/common.h"
#include "otherarch/ggml_v2/kernels.h"

namespace lectern::v2::cuda {

void cuda_fail(const char * source, int line, cudaError_t err) {
    fprintf(stderr, "CUDA error %d at %s:%d: %s\n", (int) err, source, line, cudaGetErrorString(err));
    exit(1);
}

void cublas_fail(const char * source, int line, cublasStatus_t status) {
    fprintf(stderr, "cuBLAS error %d at %s:%d\n", (int) status, source, line);
    exit(1);
}

void assert_fail(const char * source, int line, const char * cond) {
    fprintf(stderr, "GGML_V2_ASSERT: %s:%d: %s\n", source, line, cond);
    abort();
}

// ---- the pools ----

template <int kSlots>
first_fit_pool<kSlots>::guard::guard(std::atomic<bool> & b) : busy(b) {
    while (busy.exchange(true, std::memory_order_acquire)) {
        _mm_pause();
    }
}

template <int kSlots>
void * first_fit_pool<kSlots>::acquire(size_t size, size_t * actual_size) {
    guard lock(busy_);
    for (slot & s : slots_) {
        if (s.ptr != nullptr && s.size >= size) {
            void * ptr = s.ptr;
            *actual_size = s.size;
            s.ptr = nullptr;
            s.size = 0;
            lectern::cuda::pool_handed_out(ptr, size, *actual_size);
            return ptr;
        }
    }
    void * ptr = nullptr;
    V2_CUDA_CHECK(source_, cudaMalloc(&ptr, size));
    *actual_size = size;
    lectern::cuda::pool_handed_out(ptr, size, size);
    return ptr;
}

template <int kSlots>
void first_fit_pool<kSlots>::release(void * ptr, size_t size) {
    guard lock(busy_);
    lectern::cuda::pool_taken_back(ptr, size);
    for (slot & s : slots_) {
        if (s.ptr == nullptr) {
            s.ptr = ptr;
            s.size = size;
            return;
        }
    }
    fprintf(stderr, "%s", full_warning_);
    V2_CUDA_CHECK(source_, cudaFree(ptr));
}

template <int kSlots>
int first_fit_pool<kSlots>::cached() const {
    int n = 0;
    for (const slot & s : slots_) n += s.ptr != nullptr;
    return n;
}

template class first_fit_pool<256>;
template class first_fit_pool<16>;

first_fit_pool<256> g_pool(kCurrentSource, "WARNING: cuda buffer pool full, increase MAX_CUDA_BUFFERS\n");
first_fit_pool<16> g_pool_legacy(kLegacySource, "WARNING: cuda buffer pool full, increase MAX_CUDA_BUFFERS_V2\n");

// ---- the plane copy ----

cudaError_t h2d_tensor_2d(void * dst, const ggml_v2_tensor * src, int64_t i3, int64_t i2, cudaStream_t stream) {
    const uint64_t ne0 = src->ne[0];
    const uint64_t ne1 = src->ne[1];
    const uint64_t nb0 = src->nb[0];
    const uint64_t nb1 = src->nb[1];
    const size_t ts = ggml_v2_type_size(src->type);
    const size_t bs = ggml_v2_blck_size(src->type);
    const size_t row = ts * ne0 / bs;
    const char * x = static_cast<const char *>(src->data) + i2 * src->nb[2] + i3 * src->nb[3];
    if (nb0 == ts && nb1 == row) {
        return cudaMemcpyAsync(dst, x, ne1 * nb1, cudaMemcpyHostToDevice, stream);
    }
    if (nb0 == ts) {
        return cudaMemcpy2DAsync(dst, row, x, nb1, row, ne1, cudaMemcpyHostToDevice, stream);
    }
    for (uint64_t i1 = 0; i1 < ne1; ++i1) {
        void * rd = static_cast<char *>(dst) + i1 * ne0 * ts / bs;
        const cudaError_t r =
            cudaMemcpy2DAsync(rd, ts / bs, x + i1 * nb1, nb0, ts / bs, ne0, cudaMemcpyHostToDevice, stream);
        if (r != cudaSuccess) return r;
    }
    return cudaSuccess;
}

// ---- the device interface of the start-ups: every failure is an answer, never an exit ----

namespace {

bool device_count(int * count) {
    int n = 0;
    if (cudaGetDeviceCount(&n) != cudaSuccess) {
        (void) cudaGetLastError();  // no runtime, driver or device: a normal outcome
        return false;
    }
    if (n > 0) {
        // A device below the oldest architecture built would fail the first product: unusable.
        cudaFuncAttributes attr;
        if (cudaFuncGetAttributes(&attr, image_probe()) != cudaSuccess) {
            (void) cudaGetLastError();
            return false;
        }
    }
    *count = n;
    return true;
}

bool create_stream(void ** out) {
    cudaStream_t s = nullptr;
    if (cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking) != cudaSuccess) {
        (void) cudaGetLastError();
        return false;
    }
    *out = s;
    return true;
}

bool create_event(void ** out) {
    cudaEvent_t e = nullptr;
    if (cudaEventCreateWithFlags(&e, cudaEventDisableTiming) != cudaSuccess) {
        (void) cudaGetLastError();
        return false;
    }
    *out = e;
    return true;
}

bool create_blas(void ** out) {
    const char * why = nullptr;
    if (!lectern::cuda::load_cublas(&why)) return false;
    cublasHandle_t h = nullptr;
    if (cublasCreate_v2(&h) != CUBLAS_STATUS_SUCCESS) return false;
    if (cublasSetMathMode(h, CUBLAS_TF32_TENSOR_OP_MATH) != CUBLAS_STATUS_SUCCESS) return false;
    *out = h;
    return true;
}

void destroy_stream(void * s) { (void) cudaStreamDestroy(static_cast<cudaStream_t>(s)); }
void destroy_event(void * e) { (void) cudaEventDestroy(static_cast<cudaEvent_t>(e)); }
void destroy_blas(void *) {}  // a handle is the last object made: a start-up that has one succeeded

constexpr offload_device kDevice = {device_count, create_stream, create_event, create_blas,
                                    destroy_stream, destroy_event, destroy_blas};

bool can_mul_mat(const ggml_v2_tensor * src0, const ggml_v2_tensor * src1, const ggml_v2_tensor * dst) {
    return ggml_v2_cuda_can_mul_mat(src0, src1, const_cast<ggml_v2_tensor *>(dst));
}
size_t mul_mat_wsize(const ggml_v2_tensor * src0, const ggml_v2_tensor * src1, const ggml_v2_tensor * dst) {
    return ggml_v2_cuda_mul_mat_get_wsize(src0, src1, const_cast<ggml_v2_tensor *>(dst));
}

constexpr offload_products kProducts = {can_mul_mat, mul_mat_wsize, ggml_v2_cuda_mul_mat, ggml_v2_cuda_mul_mat_legacy};

// The library's device and its products, in place from the moment it is loaded: the CPU's matrix
// product hands a product over only once the variant the switch selects has started.
const bool g_installed = (set_offload_device(&kDevice), set_offload_products(&kProducts), true);

}  // namespace

const offload_device & device_interface() { return kDevice; }

}  // namespace lectern::v2::cuda

using namespace lectern::v2;
using namespace lectern::v2::cuda;

extern "C" {

void * ggml_v2_cuda_host_malloc(size_t size) { return lectern::cuda::pinned_malloc(size, "GGML_V2_CUDA_NO_PINNED"); }

void ggml_v2_cuda_host_free(void * ptr) { V2_CUDA_CHECK(kCurrentSource, cudaFreeHost(ptr)); }

bool ggml_v2_cuda_can_mul_mat(const ggml_v2_tensor * src0, const ggml_v2_tensor * src1, ggml_v2_tensor * dst) {
    if (!offload(selected_offload()).started()) {
        // Nothing can run on the device; a weight that lives only there cannot run anywhere.
        if (src0->backend == GGML_V2_BACKEND_GPU) {
            assert_fail(kCurrentSource, __LINE__,
                        "a weight in device memory needs the offload variant of the layout switch, which has not "
                        "started");
        }
        return false;
    }
    const int64_t ne10 = src1->ne[0];
    const int64_t ne0 = dst->ne[0];
    const int64_t ne1 = dst->ne[1];
    const bool type_ok =
        src0->type == GGML_V2_TYPE_F32 || src0->type == GGML_V2_TYPE_F16 || ggml_v2_is_quantized(src0->type);
    return type_ok && src1->type == GGML_V2_TYPE_F32 && dst->type == GGML_V2_TYPE_F32 &&
           ((ne0 >= 32 && ne1 >= 32 && ne10 >= 32) || src0->backend == GGML_V2_BACKEND_GPU);
}

size_t ggml_v2_cuda_mul_mat_get_wsize(const ggml_v2_tensor * src0, const ggml_v2_tensor * src1, ggml_v2_tensor * dst) {
    if (ggml_v2_cuda_mul_mat_use_f16(src0, src1, dst)) {
        return (size_t) ggml_v2_nelements(src1) * sizeof(uint16_t);
    }
    return 0;
}

void ggml_v2_cuda_transform_tensor(ggml_v2_tensor * tensor) {
    // Only the first plane is copied: a weight of more planes would leave the rest undefined.
    V2_CUDA_ASSERT(kCurrentSource, tensor->ne[2] == 1 && tensor->ne[3] == 1);
    if (!offload(offload_variant::current).started()) {
        return;  // no device: the weight stays in host memory, where the CPU kernels read it
    }
    const size_t size = (size_t) (tensor->ne[0] * tensor->ne[1] * tensor->ne[2] * tensor->ne[3]) *
                        ggml_v2_type_size(tensor->type) / ggml_v2_blck_size(tensor->type);
    size_t actual = 0;
    void * d = g_pool.acquire(size, &actual);
    const cudaStream_t stream = copy_stream(offload_variant::current, 0);
    V2_CUDA_CHECK(kCurrentSource, h2d_tensor_2d(d, tensor, 0, 0, stream));
    V2_CUDA_CHECK(kCurrentSource, cudaDeviceSynchronize());
    tensor->data = d;
    tensor->backend = GGML_V2_BACKEND_GPU;
}

}  // extern "C"

bool ggml_v2_cuda_mul_mat_use_f16(const ggml_v2_tensor * src0, const ggml_v2_tensor * src1, ggml_v2_tensor *) {
    const uint64_t src0_sz = ggml_v2_nbytes(src0);
    const uint64_t src1_sz = ggml_v2_nbytes(src1);
    // The activations as halves against as floats, with the weight as it is either way.
    return src0_sz + 2 * (uint64_t) ggml_v2_nelements(src1) < src0_sz + src1_sz;
}
