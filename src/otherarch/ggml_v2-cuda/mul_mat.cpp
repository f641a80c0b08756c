// The matrix products of both variants: 32-bit weights through Sgemm, half weights through GemmEx
// with half activations, and block-quantized weights (or halves, when that moves fewer bytes)
// converted on the device, then Sgemm, or multiplied directly for a single column where the
// variant has the kernel. Step i of a product (plane i02, i03) uses main and copy stream i mod 8
// and event i mod 64, so up to eight planes proceed at once.
#include <cstring>
#include <type_traits>

#include "core/fp16.h"
#include "otherarch/ggml_v2-cuda/common.h"

namespace lectern::v2::cuda {

namespace {

#if defined(LECTERN_CUDA_EMU)
// The emulated cuBLAS computes every 32-bit-accumulating type alike.
constexpr cublasComputeType_t kComputeFast16F = static_cast<cublasComputeType_t>(74);
#else
constexpr cublasComputeType_t kComputeFast16F = CUBLAS_COMPUTE_32F_FAST_16F;
#endif

struct shape {
    int64_t ne00, ne01, ne02, ne03, ne10, ne11;
    int64_t x_ne, y_ne, d_ne, n_mm;
    size_t nb2, nb3;

    shape(const ggml_v2_tensor * src0, const ggml_v2_tensor * src1, const ggml_v2_tensor * dst)
        : ne00(src0->ne[0]), ne01(src0->ne[1]), ne02(src0->ne[2]), ne03(src0->ne[3]), ne10(src1->ne[0]),
          ne11(src1->ne[1]), x_ne(ne00 * ne01), y_ne(ne10 * ne11), d_ne(ne01 * ne11), n_mm(ne02 * ne03),
          nb2(dst->nb[2]), nb3(dst->nb[3]) {}

    float * dst_plane(ggml_v2_tensor * dst, int64_t i03, int64_t i02) const {
        return reinterpret_cast<float *>(static_cast<char *>(dst->data) + i02 * nb2 + i03 * nb3);
    }
};

// A pool buffer for the scope of one product.
struct buffer {
    const variant & v;
    void * ptr = nullptr;
    size_t actual = 0;
    // Size 0: no buffer (a weight already on the device, or a path that needs none).
    buffer(const variant & var, size_t size) : v(var) {
        if (size > 0) ptr = v.pool_acquire(size, &actual);
    }
    ~buffer() {
        if (ptr != nullptr) v.pool_release(ptr, actual);
    }
    template <typename T>
    T * as() const {
        return static_cast<T *>(ptr);
    }
};

bool on_device(const ggml_v2_tensor * t) { return t->backend == GGML_V2_BACKEND_GPU; }

// Activation plane at src (strides nb10, nb11) to y_ne halves at out, each to the nearest half.
void to_halves(const ggml_v2_tensor * src1, const char * src, uint16_t * out) {
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1];
    const size_t nb10 = src1->nb[0], nb11 = src1->nb[1];
    if (nb10 == sizeof(float) && nb11 == sizeof(float) * ne10) {
        core::fp32_to_fp16_row(reinterpret_cast<const float *>(src), out, ne10 * ne11);
    } else if (nb10 == sizeof(float)) {
        for (int64_t i01 = 0; i01 < ne11; ++i01) {
            core::fp32_to_fp16_row(reinterpret_cast<const float *>(src + i01 * nb11), out + i01 * ne10, ne10);
        }
    } else {
        for (int64_t i01 = 0; i01 < ne11; ++i01) {
            for (int64_t i00 = 0; i00 < ne10; ++i00) {
                float f;
                memcpy(&f, src + i01 * nb11 + i00 * nb10, sizeof f);
                out[i01 * ne10 + i00] = core::fp32_to_fp16(f);
            }
        }
    }
}

// The paths that multiply the weight as it is stored: 32-bit floats through Sgemm, halves through
// GemmEx with the activations converted to halves on the host (into the work buffer, each step
// into its own part, which that step's copy then reads). All on main stream i mod 8.
template <typename W>
void mul_mat_plain(const variant & v, const ggml_v2_tensor * src0, const ggml_v2_tensor * src1, ggml_v2_tensor * dst,
                   void * wdata) {
    constexpr bool kHalves = std::is_same<W, uint16_t>::value;
    const shape s(src0, src1, dst);
    const float alpha = 1.0f, beta = 0.0f;
    const bool resident = on_device(src0);
    buffer dX(v, resident ? 0 : sizeof(W) * s.n_mm * s.x_ne);
    buffer dY(v, sizeof(W) * s.n_mm * s.y_ne);
    buffer dD(v, sizeof(float) * s.n_mm * s.d_ne);
    // The executor sizes the work buffer by ggml_v2_cuda_mul_mat_get_wsize for every node it offloads.
    if (kHalves) V2_CUDA_ASSERT(v.source, wdata != nullptr);
    for (int64_t i03 = 0; i03 < s.ne03; ++i03) {
        for (int64_t i02 = 0; i02 < s.ne02; ++i02) {
            const int64_t i = i03 * s.ne02 + i02;
            const cudaStream_t stream = main_stream(v.which, i);
            W * x = resident ? static_cast<W *>(src0->data) + i * s.x_ne : dX.as<W>() + i * s.x_ne;
            W * y = dY.as<W>() + i * s.y_ne;
            float * d = dD.as<float>() + i * s.d_ne;
            if (!resident) V2_CUDA_CHECK(v.source, h2d_tensor_2d(x, src0, i03, i02, stream));
            V2_CUBLAS_CHECK(v.source, cublasSetStream_v2(blas(v.which), stream));
            if constexpr (kHalves) {
                uint16_t * h = static_cast<uint16_t *>(wdata) + i * s.y_ne;
                to_halves(src1, static_cast<const char *>(src1->data) + i02 * src1->nb[2] + i03 * src1->nb[3], h);
                V2_CUDA_CHECK(v.source,
                              cudaMemcpyAsync(y, h, sizeof(uint16_t) * s.y_ne, cudaMemcpyHostToDevice, stream));
                V2_CUBLAS_CHECK(v.source, cublasGemmEx(blas(v.which), CUBLAS_OP_T, CUBLAS_OP_N, (int) s.ne01,
                                                       (int) s.ne11, (int) s.ne10, &alpha, x, CUDA_R_16F,
                                                       (int) s.ne00, y, CUDA_R_16F, (int) s.ne10, &beta, d,
                                                       CUDA_R_32F, (int) s.ne01, kComputeFast16F, CUBLAS_GEMM_DEFAULT));
            } else {
                V2_CUDA_CHECK(v.source, h2d_tensor_2d(y, src1, i03, i02, stream));
                V2_CUBLAS_CHECK(v.source, cublasSgemm_v2(blas(v.which), CUBLAS_OP_T, CUBLAS_OP_N, (int) s.ne01,
                                                         (int) s.ne11, (int) s.ne10, &alpha, x, (int) s.ne00, y,
                                                         (int) s.ne10, &beta, d, (int) s.ne01));
            }
            V2_CUDA_CHECK(v.source, cudaMemcpyAsync(s.dst_plane(dst, i03, i02), d, sizeof(float) * s.d_ne,
                                                    cudaMemcpyDeviceToHost, stream));
        }
    }
    V2_CUDA_CHECK(v.source, cudaDeviceSynchronize());
}

void mul_mat_via_f32(const variant & v, const ggml_v2_tensor * src0, const ggml_v2_tensor * src1,
                     ggml_v2_tensor * dst) {
    const shape s(src0, src1, dst);
    const float alpha = 1.0f, beta = 0.0f;
    const to_fp32_launcher to_fp32_cuda = v.to_fp32(src0->type);
    V2_CUDA_ASSERT(v.source, to_fp32_cuda != nullptr);
    const mul_mat_vec_launcher vec = v.mul_mat_vec != nullptr ? v.mul_mat_vec(src0->type) : nullptr;
    const bool single = s.ne11 == 1 && vec != nullptr;
    const size_t q_sz = ggml_v2_type_size(src0->type) * s.x_ne / ggml_v2_blck_size(src0->type);
    const bool resident = on_device(src0);
    if (src0->backend != GGML_V2_BACKEND_CPU && !resident) {
        assert_fail(v.source, __LINE__, "false");
    }
    buffer dX(v, single ? 0 : sizeof(float) * s.n_mm * s.x_ne);
    buffer dY(v, sizeof(float) * s.n_mm * s.y_ne);
    buffer dD(v, sizeof(float) * s.n_mm * s.d_ne);
    buffer dQ(v, resident ? 0 : q_sz * s.n_mm);
    for (int64_t i03 = 0; i03 < s.ne03; ++i03) {
        for (int64_t i02 = 0; i02 < s.ne02; ++i02) {
            const int64_t i = i03 * s.ne02 + i02;
            const cudaStream_t stream = main_stream(v.which, i);
            const cudaStream_t copy = copy_stream(v.which, i);
            const cudaEvent_t ready = event(v.which, i);
            char * q = resident ? static_cast<char *>(src0->data) + i * q_sz : dQ.as<char>() + i * q_sz;
            float * y = dY.as<float>() + i * s.y_ne;
            float * d = dD.as<float>() + i * s.d_ne;
            if (!resident) V2_CUDA_CHECK(v.source, h2d_tensor_2d(q, src0, i03, i02, copy));
            if (!single) {
                float * x = dX.as<float>() + i * s.x_ne;
                to_fp32_cuda(q, x, (int) s.x_ne, copy);
                V2_CUDA_CHECK(v.source, cudaGetLastError());
                V2_CUDA_CHECK(v.source, cudaEventRecord(ready, copy));
                V2_CUDA_CHECK(v.source, h2d_tensor_2d(y, src1, i03, i02, stream));
                V2_CUDA_CHECK(v.source, cudaStreamWaitEvent(stream, ready, 0));
                V2_CUBLAS_CHECK(v.source, cublasSetStream_v2(blas(v.which), stream));
                V2_CUBLAS_CHECK(v.source, cublasSgemm_v2(blas(v.which), CUBLAS_OP_T, CUBLAS_OP_N, (int) s.ne01,
                                                         (int) s.ne11, (int) s.ne10, &alpha, x, (int) s.ne00, y,
                                                         (int) s.ne10, &beta, d, (int) s.ne01));
            } else {
                V2_CUDA_CHECK(v.source, cudaEventRecord(ready, copy));
                V2_CUDA_CHECK(v.source, h2d_tensor_2d(y, src1, i03, i02, stream));
                V2_CUDA_CHECK(v.source, cudaStreamWaitEvent(stream, ready, 0));
                vec(q, y, d, (int) s.ne00, (int) s.ne01, stream);
                V2_CUDA_CHECK(v.source, cudaGetLastError());
            }
            V2_CUDA_CHECK(v.source, cudaMemcpyAsync(s.dst_plane(dst, i03, i02), d, sizeof(float) * s.d_ne,
                                                    cudaMemcpyDeviceToHost, stream));
        }
    }
    V2_CUDA_CHECK(v.source, cudaDeviceSynchronize());
}

}  // namespace

void mul_mat(const variant & v, const ggml_v2_tensor * src0, const ggml_v2_tensor * src1, ggml_v2_tensor * dst,
             void * wdata) {
    if (!ggml_v2_cuda_can_mul_mat(src0, src1, dst)) {
        assert_fail(v.source, __LINE__, "ggml_v2_cuda_can_mul_mat(src0, src1, dst)");
    }
    // The switch selects which variant the products go to; a product never runs on objects that
    // were not made.
    V2_CUDA_ASSERT(v.source, lectern::v2::offload(v.which).started());
    // The products' index arithmetic and cuBLAS take 32-bit extents.
    V2_CUDA_ASSERT(v.source, src0->ne[0] <= INT32_MAX && src0->ne[1] <= INT32_MAX && src1->ne[1] <= INT32_MAX &&
                                 src0->ne[0] * src0->ne[1] <= INT32_MAX);
    if (src0->type == GGML_V2_TYPE_F32) {
        mul_mat_plain<float>(v, src0, src1, dst, wdata);
    } else if (src0->type == GGML_V2_TYPE_F16) {
        if (ggml_v2_cuda_mul_mat_use_f16(src0, src1, dst)) {
            mul_mat_plain<uint16_t>(v, src0, src1, dst, wdata);
        } else {
            mul_mat_via_f32(v, src0, src1, dst);
        }
    } else if (ggml_v2_is_quantized(src0->type)) {
        mul_mat_via_f32(v, src0, src1, dst);
    } else {
        assert_fail(v.source, __LINE__, "false");
    }
}

namespace {

void * current_acquire(size_t size, size_t * actual) { return g_pool.acquire(size, actual); }
void current_release(void * ptr, size_t size) { g_pool.release(ptr, size); }
void * legacy_acquire(size_t size, size_t * actual) { return g_pool_legacy.acquire(size, actual); }
void legacy_release(void * ptr, size_t size) { g_pool_legacy.release(ptr, size); }

const variant kCurrent = {offload_variant::current, kCurrentSource, current_acquire, current_release,
                          to_fp32_current, mul_mat_vec_current};
const variant kLegacy = {offload_variant::legacy, kLegacySource, legacy_acquire, legacy_release, to_fp32_legacy,
                         nullptr};

}  // namespace

}  // namespace lectern::v2::cuda

using namespace lectern::v2::cuda;

extern "C" {

void ggml_v2_cuda_mul_mat(const ggml_v2_tensor * src0, const ggml_v2_tensor * src1, ggml_v2_tensor * dst,
                          void * wdata, size_t) {
    mul_mat(kCurrent, src0, src1, dst, wdata);
}

void ggml_v2_cuda_mul_mat_legacy(const ggml_v2_tensor * src0, const ggml_v2_tensor * src1, ggml_v2_tensor * dst,
                                 void * wdata, size_t) {
    if (!ggml_v2_cuda_can_mul_mat(src0, src1, dst)) {
        assert_fail(kLegacySource, __LINE__, "ggml_v2_cuda_can_mul_mat(src0, src1, dst)");
    }
    // Weights go to the device only under the unshuffled layouts, whose codes this variant cannot read.
    if (src0->backend == GGML_V2_BACKEND_GPU) {
        assert_fail(kLegacySource, __LINE__,
                    "a weight in device memory needs the unshuffled offload variant (the layout switch is off)");
    }
    mul_mat(kLegacy, src0, src1, dst, wdata);
}

}  // extern "C"
