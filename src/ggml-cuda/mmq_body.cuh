// The tiled kernel body shared by the quantized matrix-matrix kernels, and what each weight type
// gives it: a tile shape per device class, its x tiles in shared memory, a loader that fills them
// from blocks_per_warp weight blocks of mmq_y rows, and a tile dot over vdr words of a tile row.
//
// The tile shape is a compile-time constant of the kernel, so the device code of an architecture
// must use the shape its launcher picks for devices of that architecture: class 700 (compute
// capability 7.0 and later) and class 610 (6.1 to 6.9). Device code carries the body of its own
// class only; the emulator builds both.
#pragma once

#include "ggml-cuda/portable.cuh"

#include <cstdio>

#include "ggml-cuda/device.h"
#include "ggml-cuda/errors.h"
#include "ggml-cuda/mmq.cuh"
#include "ggml-cuda/mul_mat_engine.h"
#include "ggml-cuda/vecdotq.cuh"

#define GGML_CUDA_MMQ_CLASS_VOLTA 700
#define GGML_CUDA_MMQ_CLASS_PASCAL 610

// Static shared memory of one thread block.
#define GGML_CUDA_MMQ_SHARED_LIMIT (48 * 1024)

// Whether code of architecture arch carries kernel bodies of the tile class.
__host__ __device__ constexpr bool mmq_class_of(const int tile_class, const int arch) {
    return tile_class == GGML_CUDA_MMQ_CLASS_VOLTA ? arch >= 700 : arch >= 610 && arch < 700;
}

// Whether this compilation carries kernel bodies of the tile class.
__host__ __device__ constexpr bool mmq_class_built(const int tile_class) {
#if GGML_CUDA_EMULATED
    // The toolkit builds no architecture below 7.5, so the emulator carries only what a shipped
    // build carries; the running kernel's own architecture is checked as it starts.
    return tile_class == GGML_CUDA_MMQ_CLASS_VOLTA;
#else
    return mmq_class_of(tile_class, GGML_CUDA_ARCH);
#endif
}

struct mmq_shape {
    int mmq_x, mmq_y, nwarps;
};

// The y tiles: 32 words of q8 values and 4 (d8, s8) pairs (or d8 floats) per column.
__host__ __device__ constexpr int mmq_y_tile_bytes(const int mmq_x) {
    return mmq_x * WARP_SIZE * (int) sizeof(int) + mmq_x * (WARP_SIZE / QI8_1) * (int) sizeof(half2);
}

typedef float (*mmq_tile_dot_t)(const int * __restrict__ x_ql, const half2 * __restrict__ x_dm,
                                const int * __restrict__ x_qh, const int * __restrict__ x_sc,
                                const int * __restrict__ y_qs, const half2 * __restrict__ y_ds, const int i,
                                const int j, const int k);

// Traits of a type: qk, qr, qi, need_sum, vdr, the block record, the shape of each class, the x
// tile bytes for mmq_y rows, and the templates
//   allocate<mmq_y>(x_ql, x_dm, x_qh, x_sc), load<mmq_y, nwarps, need_check>(...), dot(...).
//
// The body: thread (tx, ty) of block (bx, by) keeps the sums of rows tx, tx + 32, ... and columns
// ty, ty + nwarps, ... of the block's mmq_y x mmq_x tile of dst.
template <typename T, int mmq_x, int mmq_y, int nwarps, bool need_check>
static __device__ __forceinline__ void mul_mat_q(const void * __restrict__ vx, const void * __restrict__ vy,
                                                 float * __restrict__ dst, const int ncols_x, const int nrows_x,
                                                 const int ncols_y, const int nrows_y, const int nrows_dst) {
    constexpr int qk = T::qk, qr = T::qr, qi = T::qi, vdr = T::vdr;
    static_assert(T::x_tile_bytes(mmq_y) + mmq_y_tile_bytes(mmq_x) <= GGML_CUDA_MMQ_SHARED_LIMIT,
                  "the tiles of a thread block exceed the static shared memory");
    static_assert(mmq_y % WARP_SIZE == 0 && mmq_x % nwarps == 0, "tile shape");

    const typename T::block * x = static_cast<const typename T::block *>(vx);
    const block_q8_1_cuda * y = static_cast<const block_q8_1_cuda *>(vy);

    const int blocks_per_row_x = ncols_x / qk;
    const int blocks_per_col_y = nrows_y / QK8_1;
    constexpr int blocks_per_warp = WARP_SIZE / qi;

    const int row_x_0 = blockIdx.x * mmq_y;
    const int col_y_0 = blockIdx.y * mmq_x;

    int * tile_x_ql = nullptr;
    half2 * tile_x_dm = nullptr;
    int * tile_x_qh = nullptr;
    int * tile_x_sc = nullptr;
    T::template allocate<mmq_y>(&tile_x_ql, &tile_x_dm, &tile_x_qh, &tile_x_sc);

    GGML_CUDA_SHARED(int, tile_y_qs, [mmq_x * WARP_SIZE]);
    GGML_CUDA_SHARED(half2, tile_y_ds, [mmq_x * WARP_SIZE / QI8_1]);

    float sum[mmq_y / WARP_SIZE][mmq_x / nwarps];
#pragma unroll
    for (int i = 0; i < mmq_y / WARP_SIZE; ++i) {
#pragma unroll
        for (int j = 0; j < mmq_x / nwarps; ++j) {
            sum[i][j] = 0.0f;
        }
    }

    for (int ib0 = 0; ib0 < blocks_per_row_x; ib0 += blocks_per_warp) {
        T::template load<mmq_y, nwarps, need_check>(x + row_x_0 * blocks_per_row_x + ib0, tile_x_ql, tile_x_dm,
                                                    tile_x_qh, tile_x_sc, threadIdx.y, nrows_x - row_x_0 - 1,
                                                    threadIdx.x, blocks_per_row_x);

#pragma unroll
        for (int ir = 0; ir < qr; ++ir) {
            const int kqs = ir * WARP_SIZE + threadIdx.x;
            const int kbxd = kqs / QI8_1;

            // Columns past the end repeat the last column; their sums are never stored.
#pragma unroll
            for (int i = 0; i < mmq_x; i += nwarps) {
                const int col_y_eff = min(col_y_0 + (int) threadIdx.y + i, ncols_y - 1);
                const block_q8_1_cuda * by0 = &y[col_y_eff * blocks_per_col_y + ib0 * (qk / QK8_1) + kbxd];
                tile_y_qs[(threadIdx.y + i) * WARP_SIZE + threadIdx.x] = get_int_b4(by0->qs, threadIdx.x % QI8_1);
            }

#pragma unroll
            for (int ids0 = 0; ids0 < mmq_x; ids0 += nwarps * QI8_1) {
                const int ids = (ids0 + threadIdx.y * QI8_1 + threadIdx.x / (WARP_SIZE / QI8_1)) % mmq_x;
                const int kby = threadIdx.x % (WARP_SIZE / QI8_1);
                const int col_y_eff = min(col_y_0 + ids, ncols_y - 1);
                const half2 ds =
                    y[col_y_eff * blocks_per_col_y + ib0 * (qk / QK8_1) + ir * (WARP_SIZE / QI8_1) + kby].ds;
                half2 * dsi_dst = &tile_y_ds[ids * (WARP_SIZE / QI8_1) + kby];
                if (T::need_sum) {
                    *dsi_dst = ds;
                } else {
                    *reinterpret_cast<float *>(dsi_dst) = __low2float(ds);
                }
            }

            __syncthreads();

            // Not unrolled: the sums stay in registers either way, and an unrolled k loop keeps
            // more tile words live than the registers hold.
#pragma unroll 1
            for (int k = ir * WARP_SIZE / qr; k < (ir + 1) * WARP_SIZE / qr; k += vdr) {
#pragma unroll
                for (int j = 0; j < mmq_x; j += nwarps) {
#pragma unroll
                    for (int i = 0; i < mmq_y; i += WARP_SIZE) {
                        sum[i / WARP_SIZE][j / nwarps] += T::dot(tile_x_ql, tile_x_dm, tile_x_qh, tile_x_sc, tile_y_qs,
                                                                 tile_y_ds, threadIdx.x + i, threadIdx.y + j, k);
                    }
                }
            }

            __syncthreads();
        }
    }

    // Only the slice's own rows are stored: a tile past the last row must not reach the next
    // column's rows (nrows_dst is the column stride, which may exceed nrows_x).
#pragma unroll
    for (int j = 0; j < mmq_x; j += nwarps) {
        const int col_dst = col_y_0 + j + threadIdx.y;
        if (col_dst >= ncols_y) {
            return;
        }
#pragma unroll
        for (int i = 0; i < mmq_y; i += WARP_SIZE) {
            const int row_dst = row_x_0 + threadIdx.x + i;
            if (row_dst >= nrows_x) {
                continue;
            }
            dst[col_dst * nrows_dst + row_dst] = sum[i / WARP_SIZE][j / nwarps];
        }
    }
}

// The kernel of a type for one tile class; the bodies of the other class are left out of device
// code, where the launcher never selects them. The tiles keep up to 255 registers per thread, so
// a block fits a multiprocessor's 65,536 only at the class's own block of nwarps warps: the
// launch bounds say so (the build's resource check reads them, and a larger launch is refused).
template <typename T, int tile_class, bool need_check>
static __global__ void __launch_bounds__(WARP_SIZE * T::shape(tile_class).nwarps)
    mul_mat_q_kernel(const void * __restrict__ vx, const void * __restrict__ vy, float * __restrict__ dst,
                     const int ncols_x, const int nrows_x, const int ncols_y, const int nrows_y, const int nrows_dst) {
#if GGML_CUDA_EMULATED
    if (!mmq_class_of(tile_class, GGML_CUDA_ARCH)) {
        char why[128];
        snprintf(why, sizeof why, "code of architecture sm_%d carries no body of tile class %d", GGML_CUDA_ARCH / 10,
                 tile_class);
        ::cuda_emu::trap(why);
    }
#endif
    if constexpr (mmq_class_built(tile_class)) {
        constexpr mmq_shape s = T::shape(tile_class);
        mul_mat_q<T, s.mmq_x, s.mmq_y, s.nwarps, need_check>(vx, vy, dst, ncols_x, nrows_x, ncols_y, nrows_y,
                                                            nrows_dst);
    } else {
#if defined(__CUDA_ARCH__)
        __trap();
#elif GGML_CUDA_EMULATED
        ::cuda_emu::trap("the build carries no code of this tile class for the device's architecture");
#endif
    }
}

template <typename T, int tile_class>
static void mul_mat_q_launch(const void * vx, const void * vy, float * dst, const int ncols_x, const int nrows_x,
                             const int ncols_y, const int nrows_y, const int nrows_dst, cudaStream_t stream) {
    constexpr mmq_shape s = T::shape(tile_class);
    static_assert(T::x_tile_bytes(s.mmq_y) + mmq_y_tile_bytes(s.mmq_x) <= GGML_CUDA_MMQ_SHARED_LIMIT,
                  "the tiles of a thread block exceed the static shared memory");
    const int block_num_x = (nrows_x + s.mmq_y - 1) / s.mmq_y;
    const int block_num_y = (ncols_y + s.mmq_x - 1) / s.mmq_x;
    const dim3 block_nums(block_num_x, block_num_y, 1);
    const dim3 block_dims(WARP_SIZE, s.nwarps, 1);
    if (nrows_x % s.mmq_y == 0) {
        GGML_CUDA_LAUNCH(block_nums, block_dims, 0, stream, mul_mat_q_kernel<T, tile_class, false>)(
            vx, vy, dst, ncols_x, nrows_x, ncols_y, nrows_y, nrows_dst);
    } else {
        GGML_CUDA_LAUNCH(block_nums, block_dims, 0, stream, mul_mat_q_kernel<T, tile_class, true>)(
            vx, vy, dst, ncols_x, nrows_x, ncols_y, nrows_y, nrows_dst);
    }
}

// The launcher body: the tile class of the current device.
template <typename T>
static void mul_mat_q_cuda(const void * vx, const void * vy, float * dst, const int ncols_x, const int nrows_x,
                           const int ncols_y, const int nrows_y, const int nrows_dst, cudaStream_t stream) {
    int id;
    MM_CUDA_CHECK(cudaGetDevice(&id));
    const int compute_capability = lectern::cuda::engine_cc(id);
    if (nrows_x == 0 || ncols_y == 0) {
        return;
    }
    if (compute_capability >= GGML_CUDA_MMQ_CLASS_VOLTA) {
        mul_mat_q_launch<T, GGML_CUDA_MMQ_CLASS_VOLTA>(vx, vy, dst, ncols_x, nrows_x, ncols_y, nrows_y, nrows_dst,
                                                       stream);
    } else if (compute_capability >= GGML_CUDA_MMQ_CLASS_PASCAL) {
        mul_mat_q_launch<T, GGML_CUDA_MMQ_CLASS_PASCAL>(vx, vy, dst, ncols_x, nrows_x, ncols_y, nrows_y, nrows_dst,
                                                        stream);
    } else {
        MM_ASSERT(false);
    }
}

// Row i of a tile, clamped to the last row of the matrix where the tile runs past it.
template <bool need_check>
static __device__ __forceinline__ int mmq_tile_row(const int i, const int i_max) {
    return need_check ? min(i, i_max) : i;
}
