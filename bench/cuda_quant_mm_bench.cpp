// Quantized device matrix products on a real device, each figure beside a reference measured in
// the same run: the matrix-vector product (one column, weights far larger than L2) as bandwidth
// against a device-to-device copy, and the matrix-matrix product over 512 columns as GFLOP/s
// against cuBLAS's F16 GEMM of the same shape. Without a device it says so and succeeds.
//
// LECTERN_BENCH_ROUNDS sets the timed rounds (default 20).
#include <cstdio>
#include <vector>

#include "ggml-cuda.h"
#include "ggml-cuda/cuda_api.h"
#include "ggml-cuda/device.h"
#include "ggml-cuda/errors.h"
#include "ggml-cuda/mmq.cuh"
#include "ggml-cuda/mmvq.cuh"
#include "ggml-cuda/quantize_q8_1.cuh"
#include "ggml.h"
#include "timing_main.h"

namespace {

// Owns one block of device memory for as long as its scope lasts. Blocks are used in place: the
// destructor frees p, so a copy would free the same pointer twice. The 0x11 fill also makes usable
// quantized weights, since a half-precision scale read as 0x1111 is about 0.0006, not an infinity
// or NaN.
struct device_block {
    void * p = nullptr;
    explicit device_block(size_t n) {
        CUDA_CHECK(cudaMalloc(&p, n));
        CUDA_CHECK(cudaMemset(p, 0x11, n));  // finite halves everywhere: 0x1111
    }
    ~device_block() { cudaFree(p); }
    template <typename T = char>
    T * at() const {
        return static_cast<T *>(p);
    }
};

// Median seconds of one run of f on the stream over the rounds.
template <typename F>
double time_on_stream(cudaStream_t stream, int rounds, F f) {
    // The events are recorded in the stream itself, before and after the work f queues, so the
    // time is the device's and f may return before its work is done.
    cudaEvent_t start, stop;
    CUDA_CHECK(cudaEventCreate(&start));
    CUDA_CHECK(cudaEventCreate(&stop));
    f();  // warm-up
    std::vector<double> t;
    for (int r = 0; r < rounds; ++r) {
        CUDA_CHECK(cudaEventRecord(start, stream));
        f();
        CUDA_CHECK(cudaEventRecord(stop, stream));
        // The elapsed time can be read only once both events have completed. The wait also means
        // the stream has finished f's work when the caller's blocks are freed.
        CUDA_CHECK(cudaEventSynchronize(stop));
        float ms = 0.0f;
        CUDA_CHECK(cudaEventElapsedTime(&ms, start, stop));
        t.push_back(ms * 1e-3);
    }
    // A kernel launch returns no status of its own, so a failed one would show up here.
    CUDA_CHECK(cudaGetLastError());
    cudaEventDestroy(start);
    cudaEventDestroy(stop);
    return lectern_bench::median(t);
}

}  // namespace

int main() {
    ggml_init_cublas();
    if (g_device_count == 0) {
        printf("no CUDA device\n");
        return 0;
    }
    const int rounds = lectern_bench::env_int("LECTERN_BENCH_ROUNDS", 20);
    ggml_cuda_set_device(g_main_device);
    // Everything below is queued on this one stream, which runs in order, so a product sees its
    // quantized input complete without a wait between them.
    cudaStream_t stream = g_cudaStreams[g_main_device][0];
    printf("device %d, compute capability %d, %s\n", g_main_device, g_device_caps[g_main_device].compute_capability,
           lectern_bench::load_avg().c_str());

    ggml_init_params params = {ggml_tensor_overhead() * 16, nullptr, true};
    ggml_context * ctx = ggml_init(params);

    // mmvq: 65536 rows of 4096 values, one column.
    {
        const int64_t ncols = 4096, nrows = 65536;
        const size_t copy_bytes = 256u << 20;
        device_block a(copy_bytes), b(copy_bytes);
        const double t_copy = time_on_stream(stream, rounds, [&] {
            CUDA_CHECK(cudaMemcpyAsync(b.p, a.p, copy_bytes, cudaMemcpyDeviceToDevice, stream));
        });
        const double copy_bw = 2.0 * copy_bytes / t_copy;  // read and write
        printf("device copy: %.1f GB/s\n", copy_bw * 1e-9);

        // The quantized input takes 36 bytes per 32 values: 4096 values are 128 blocks, 4608
        // bytes.
        device_block x(ncols * 4), yq(ncols / 32 * 36), dst(nrows * 4);
        CUDA_CHECK(cudaMemset(x.p, 0, ncols * 4));
        quantize_row_q8_1_cuda(x.at<float>(), yq.p, ncols, 1, ncols, stream);
        // These tensors carry only type and shape, as the context allocates no data; the product
        // gets its memory through the device pointers.
        ggml_tensor * src1 = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, ncols);
        ggml_tensor * out = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, nrows);
        for (ggml_type t : {GGML_TYPE_Q4_0, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K}) {
            ggml_tensor * src0 = ggml_new_tensor_2d(ctx, t, ncols, nrows);
            const size_t bytes = ggml_nbytes(src0);
            device_block w(bytes);
            const double tt = time_on_stream(stream, rounds, [&] {
                ggml_cuda_op_mul_mat_vec_q(src0, src1, out, w.at(), nullptr, yq.at(), dst.at<float>(), 0, nrows, 1,
                                           ncols, stream);
            });
            // Only weight bytes count here, while the copy counts both directions: 151 MB of q4_0
            // in 1 ms is 151 GB/s, 56% of a 256 MiB copy taking 2 ms.
            const double bw = bytes / tt;
            printf("mmvq %-5s %6.1f MB of weights: %.1f GB/s, %.0f%% of the copy (needs >= 70%%)\n", ggml_type_name(t),
                   bytes / 1e6, bw * 1e-9, 100.0 * bw / copy_bw);
        }
    }

    // mmq: 4096 x 4096 weights times 512 columns, beside cuBLAS F16 GEMM of the same shape.
    {
        const int m = 4096, k = 4096, n = 512;
        device_block a16((size_t) m * k * 2), b16((size_t) k * n * 2), c32((size_t) m * n * 4);
        // The handle must queue on the timed stream, or the events would not enclose the GEMM.
        CUBLAS_CHECK(cublasSetStream_v2(g_cublas_handles[g_main_device], stream));
        const float alpha = 1.0f, beta = 0.0f;
        const double t_blas = time_on_stream(stream, rounds, [&] {
            // cuBLAS is column-major, so weight rows of k contiguous values are passed as columns
            // and transposed. With beta zero the old contents of c32 are not read.
            CUBLAS_CHECK(cublasGemmEx(g_cublas_handles[g_main_device], CUBLAS_OP_T, CUBLAS_OP_N, m, n, k, &alpha,
                                      a16.p, CUDA_R_16F, k, b16.p, CUDA_R_16F, k, &beta, c32.p, CUDA_R_32F, m,
                                      CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT));
        });
        // The leading 2.0 keeps the chain in double; m * n * k alone is about 8.6e9 and would
        // overflow an int. The result is about 17.2e9 operations per run.
        const double flops = 2.0 * m * n * k;
        printf("cuBLAS F16 GEMM %dx%dx%d: %.0f GFLOP/s\n", m, n, k, flops / t_blas * 1e-9);

        device_block x((size_t) k * n * 4), yq((size_t) n * k / 32 * 36), dst((size_t) m * n * 4);
        CUDA_CHECK(cudaMemset(x.p, 0, (size_t) k * n * 4));
        quantize_row_q8_1_cuda(x.at<float>(), yq.p, k, n, k, stream);
        ggml_tensor * src1 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, n);
        ggml_tensor * out = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, m, n);
        for (ggml_type t : {GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                            GGML_TYPE_Q2_K, GGML_TYPE_Q3_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K}) {
            ggml_tensor * src0 = ggml_new_tensor_2d(ctx, t, k, m);
            // Leaves room for 512 values past the last row, 288 bytes for q4_0.
            device_block w(ggml_nbytes(src0) + ggml_row_size(t, 512));
            const double tt = time_on_stream(stream, rounds, [&] {
                ggml_cuda_op_mul_mat_q(src0, src1, out, w.at(), nullptr, yq.at(), dst.at<float>(), 0, m, n, k, stream);
            });
            // Both products do the same operations, so the time ratio is the speed ratio: above 1
            // the quantized product is faster.
            printf("mmq %-5s: %.0f GFLOP/s, %.2f x cuBLAS F16\n", ggml_type_name(t), flops / tt * 1e-9, t_blas / tt);
        }
    }
    ggml_free(ctx);
    return 0;
}
