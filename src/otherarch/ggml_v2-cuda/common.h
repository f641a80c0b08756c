// What the two offload variants share on the host: their failure reports, the first-fit buffer
// pool, the plane copy and the device objects the start-up made for each.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ggml-cuda/cuda_api.h"
#include "ggml_v2-cuda.h"
#include "otherarch/ggml_v2/offload.h"

namespace lectern::v2::cuda {

// The source names the two variants' reports give.
inline constexpr const char * kCurrentSource = "otherarch/ggml_v2-cuda";
inline constexpr const char * kLegacySource = "otherarch/ggml_v2-cuda-legacy";

// "CUDA error %d at %s:%d: %s" / "cuBLAS error %d at %s:%d" on stderr, then exit status 1.
[[noreturn]] void cuda_fail(const char * source, int line, cudaError_t err);
[[noreturn]] void cublas_fail(const char * source, int line, cublasStatus_t status);
// "GGML_V2_ASSERT: %s:%d: %s" on stderr, then abort (nothing flushed, no stack).
[[noreturn]] void assert_fail(const char * source, int line, const char * cond);

inline void check_cuda(cudaError_t err, const char * source, int line) {
    if (err != cudaSuccess) cuda_fail(source, line, err);
}
inline void check_cublas(cublasStatus_t status, const char * source, int line) {
    if (status != CUBLAS_STATUS_SUCCESS) cublas_fail(source, line, status);
}

// A cache of device buffers: a request takes the first cached buffer that is large enough, else a
// new one; a release goes to the first free slot, or is freed with a warning when none is left.
// One spin byte guards it, held across the allocation and the free.
template <int kSlots>
class first_fit_pool {
  public:
    constexpr first_fit_pool(const char * source, const char * full_warning)
        : source_(source), full_warning_(full_warning) {}

    void * acquire(size_t size, size_t * actual_size);
    void release(void * ptr, size_t size);

    // Cached buffers (for tests).
    int cached() const;

  private:
    struct slot {
        void * ptr = nullptr;
        size_t size = 0;
    };
    struct guard {
        std::atomic<bool> & busy;
        explicit guard(std::atomic<bool> & b);
        ~guard() { busy.store(false, std::memory_order_release); }
    };

    slot slots_[kSlots] = {};
    std::atomic<bool> busy_{false};
    const char * source_;
    const char * full_warning_;
};

extern first_fit_pool<256> g_pool;        // the current variant's (MAX_CUDA_BUFFERS)
extern first_fit_pool<16> g_pool_legacy;  // the legacy variant's (MAX_CUDA_BUFFERS_V2)

// Copies plane (i2, i3) of a host tensor into a packed device buffer, asynchronously on stream.
cudaError_t h2d_tensor_2d(void * dst, const ggml_v2_tensor * src, int64_t i3, int64_t i2, cudaStream_t stream);

// A variant's device objects, as its start-up made them.
inline cudaStream_t main_stream(offload_variant v, int64_t i) {
    return static_cast<cudaStream_t>(offload(v).main_streams[i % kOffloadStreams]);
}
inline cudaStream_t copy_stream(offload_variant v, int64_t i) {
    return static_cast<cudaStream_t>(offload(v).copy_streams[i % kOffloadStreams]);
}
inline cudaEvent_t event(offload_variant v, int64_t i) {
    return static_cast<cudaEvent_t>(offload(v).events[i % kOffloadEvents]);
}
inline cublasHandle_t blas(offload_variant v) { return static_cast<cublasHandle_t>(offload(v).blas); }

// The device interface the start-ups use; installed when the library loads.
const offload_device & device_interface();

// A type's to-float launcher (x, y, k values, stream) and single-column product launcher (x, y,
// dst, ncols, nrows, stream) in one variant; null where the variant has none.
using to_fp32_launcher = void (*)(const void * x, float * y, int k, cudaStream_t stream);
using mul_mat_vec_launcher = void (*)(const void * x, const float * y, float * dst, int ncols, int nrows,
                                      cudaStream_t stream);
to_fp32_launcher to_fp32_current(ggml_v2_type type);
mul_mat_vec_launcher mul_mat_vec_current(ggml_v2_type type);
to_fp32_launcher to_fp32_legacy(ggml_v2_type type);

// A kernel of this module's device code: whether the current device has an image of it tells
// whether this build runs there at all.
const void * image_probe();

// One variant as a product sees it.
struct variant {
    offload_variant which;
    const char * source;
    void * (*pool_acquire)(size_t size, size_t * actual_size);
    void (*pool_release)(void * ptr, size_t size);
    to_fp32_launcher (*to_fp32)(ggml_v2_type type);
    mul_mat_vec_launcher (*mul_mat_vec)(ggml_v2_type type);  // null: every product dequantizes
};

// The three product paths, on a variant's objects.
void mul_mat(const variant & v, const ggml_v2_tensor * src0, const ggml_v2_tensor * src1, ggml_v2_tensor * dst,
             void * wdata);

}  // namespace lectern::v2::cuda

#define V2_CUDA_CHECK(source, call) ::lectern::v2::cuda::check_cuda((call), (source), __LINE__)
#define V2_CUBLAS_CHECK(source, call) ::lectern::v2::cuda::check_cublas((call), (source), __LINE__)
#define V2_CUDA_ASSERT(source, x)                                                  \
    do {                                                                           \
        if (!(x)) ::lectern::v2::cuda::assert_fail((source), __LINE__, #x);        \
    } while (0)
