#include "ggml-cuda/portable.cuh"

#include <cstdint>

#include "core/quants/pack.h"
#include "ggml-cuda/convert.cuh"
#include "ggml-cuda/dequantize.cuh"
#include "ggml-cuda/device.h"
#include "ggml-cuda/errors.h"
#include "ggml-cuda/iq2_tables.cuh"
#include "ggml-cuda/mul_mat_engine.h"

#define CUDA_DEQUANTIZE_BLOCK_SIZE 256
// The staged q8_0 kernel converts 2048 values (64 records) per thread block.
#define CUDA_Q8_0_NE_ALIGN 2048

namespace {

// ---- element-wise and generic block kernels ---------------------------------------------------

template <typename src_t, typename dst_t>
static __global__ void convert_unary(const void * __restrict__ vx, dst_t * __restrict__ y, const int k) {
    const int i = blockDim.x * blockIdx.x + threadIdx.x;
    if (i >= k) {
        return;
    }
    const src_t * x = static_cast<const src_t *>(vx);
    y[i] = (float) x[i];
}

// Two values per thread: value j and j + qk/2 of a block when qr is 2, neighbours when it is 1.
template <int qk, int qr, dequantize_kernel_t dequantize_kernel, typename dst_t>
static __global__ void dequantize_block(const void * __restrict__ vx, dst_t * __restrict__ y, const int k) {
    const int i = 2 * (blockDim.x * blockIdx.x + threadIdx.x);
    if (i >= k) {
        return;
    }
    const int ib = i / qk;
    const int iqs = (i % qk) / qr;
    const int iybs = i - i % qk;
    const int y_offset = qr == 1 ? 1 : qk / 2;
    float2 v;
    dequantize_kernel(vx, ib, iqs, v);
    y[iybs + iqs + 0] = v.x;
    y[iybs + iqs + y_offset] = v.y;
}

// ---- q4_0, q4_1: eight blocks of 32 per thread block of 32 threads -----------------------------

// Value = d * code + offset: -8 d for q4_0, the block's minimum for q4_1.
static __device__ __forceinline__ float nibble_offset(const block_q4_0 * x, const float d) {
    (void) x;
    return -8 * d;
}

static __device__ __forceinline__ float nibble_offset(const block_q4_1 * x, const float d) {
    (void) d;
    return ggml_cuda_half_bits_to_float(x->min);
}

template <typename block_t, typename dst_t>
static __device__ __forceinline__ void dequantize_block_q4(const void * __restrict__ vx, dst_t * __restrict__ yy,
                                                           const int nb32) {
    const int i = blockIdx.x;
    const int tid = threadIdx.x;
    const int il = tid % 8;
    const int ir = tid / 8;
    const int ib = 8 * i + il;
    if (ib >= nb32) {
        return;
    }
    dst_t * y = yy + 256 * i + 32 * il + 4 * ir;
    const block_t * x = static_cast<const block_t *>(vx) + ib;
    const float d = ggml_cuda_half_bits_to_float(x->scale);
    const float dm = nibble_offset(x, d);  // prepared once: each value is one multiply-add
    const uint8_t * q = x->codes + 4 * ir;
    for (int l = 0; l < 4; ++l) {
        y[l + 0] = d * (q[l] & 0xF) + dm;
        y[l + 16] = d * (q[l] >> 4) + dm;
    }
}

template <typename dst_t>
static __global__ void dequantize_block_q4_0(const void * __restrict__ vx, dst_t * __restrict__ yy, const int nb32) {
    dequantize_block_q4<block_q4_0>(vx, yy, nb32);
}

template <typename dst_t>
static __global__ void dequantize_block_q4_1(const void * __restrict__ vx, dst_t * __restrict__ yy, const int nb32) {
    dequantize_block_q4<block_q4_1>(vx, yy, nb32);
}

// ---- q8_0 to half, staged ---------------------------------------------------------------------

// The records of 34 bytes are staged as aligned 32-bit words in shared memory (64 records, 544
// words), then converted as pairs of halves in half precision and stored 32 bits at a time. Each
// 16-bit field lies at an even byte offset, so it never straddles two words and is taken out of
// its word by a shift. With need_check the group is the last, partial one: words wholly past the
// source's k * 34 / 32 bytes are not read, and the word that crosses the end is read byte by byte
// up to it, so nothing beyond the source is touched.
template <bool need_check>
static __global__ void dequantize_block_q8_0_f16(const void * __restrict__ vx, half * __restrict__ y, const int k) {
    constexpr int nint = CUDA_Q8_0_NE_ALIGN / sizeof(int) + WARP_SIZE;
    constexpr int group_bytes = nint * (int) sizeof(int);

    const int i0 = CUDA_Q8_0_NE_ALIGN * blockIdx.x;
    const int * x0 = static_cast<const int *>(vx) + blockIdx.x * nint;
    const uint8_t * b0 = static_cast<const uint8_t *>(vx) + (int64_t) blockIdx.x * group_bytes;
    half2 * __restrict__ y2 = reinterpret_cast<half2 *>(y + i0);

    GGML_CUDA_SHARED(int, vals, [nint]);

    const int64_t source_bytes = (int64_t) k * (int64_t) sizeof(block_q8_0) / QK8_0;
    const int64_t group_start = (int64_t) blockIdx.x * group_bytes;
#pragma unroll
    for (int ix0 = 0; ix0 < nint; ix0 += WARP_SIZE) {
        const int ix = ix0 + threadIdx.x;
        if (need_check) {
            const int64_t at = group_start + 4 * ix;
            if (at >= source_bytes) {
                break;
            }
            if (at + 4 > source_bytes) {
                unsigned w = 0;
                for (int j = 0; j < (int) (source_bytes - at); ++j) {
                    w |= (unsigned) b0[4 * ix + j] << (8 * j);
                }
                vals[ix] = (int) w;
                break;
            }
        }
        vals[ix] = x0[ix];
    }

    __syncthreads();

#pragma unroll
    for (int iy = 0; iy < CUDA_Q8_0_NE_ALIGN; iy += 2 * WARP_SIZE) {
        if (need_check && i0 + iy + 2 * (int) threadIdx.x >= k) {
            return;
        }
        const int record = (iy + 2 * threadIdx.x) / QK8_0;
        const int at_d = (int) sizeof(block_q8_0) * record;
        const int at_q = at_d + 2 + 2 * (threadIdx.x % (QK8_0 / 2));
        const unsigned wd = (unsigned) vals[at_d / 4] >> (8 * (at_d % 4));
        const unsigned wq = (unsigned) vals[at_q / 4] >> (8 * (at_q % 4));
        const half d = __ushort_as_half((unsigned short) (wd & 0xFFFF));
        const half2 q = __halves2half2(__int2half_rn((int8_t) (wq & 0xFF)), __int2half_rn((int8_t) ((wq >> 8) & 0xFF)));
        y2[iy / 2 + threadIdx.x] = __hmul2(q, __half2half2(d));
    }
}

// ---- K types: one thread block per super-block of 256 values ----------------------------------

template <typename dst_t>
static __global__ void dequantize_block_q2_K(const void * __restrict__ vx, dst_t * __restrict__ yy) {
    const int i = blockIdx.x;
    const block_q2_K * x = static_cast<const block_q2_K *>(vx) + i;
    const int tid = threadIdx.x;
    const int n = tid / 32;
    const int l = tid - 32 * n;
    const int is = 8 * n + l / 16;
    const uint8_t q = x->codes[32 * n + l];
    dst_t * y = yy + 256 * i + 128 * n;
    const float dall = ggml_cuda_half_bits_to_float(x->scale);
    const float dmin = ggml_cuda_half_bits_to_float(x->min_scale);
    y[l + 0] = dall * (x->sub_scales[is + 0] & 0xF) * ((q >> 0) & 3) - dmin * (x->sub_scales[is + 0] >> 4);
    y[l + 32] = dall * (x->sub_scales[is + 2] & 0xF) * ((q >> 2) & 3) - dmin * (x->sub_scales[is + 2] >> 4);
    y[l + 64] = dall * (x->sub_scales[is + 4] & 0xF) * ((q >> 4) & 3) - dmin * (x->sub_scales[is + 4] >> 4);
    y[l + 96] = dall * (x->sub_scales[is + 6] & 0xF) * ((q >> 6) & 3) - dmin * (x->sub_scales[is + 6] >> 4);
}

template <typename dst_t>
static __global__ void dequantize_block_q3_K(const void * __restrict__ vx, dst_t * __restrict__ yy) {
    const int i = blockIdx.x;
    const block_q3_K * x = static_cast<const block_q3_K *>(vx) + i;
    const int tid = threadIdx.x;
    const int n = tid / 32;
    const int j = (tid / 8) % 4;
    const int is = 8 * n + 2 * j + (tid / 4) % 2;
    const int l0 = 4 * (tid % 8);
    const int shift = 2 * j;
    const uint8_t m = 1 << (tid / 8);
    const float dl = ggml_cuda_half_bits_to_float(x->scale) * (lectern::core::q3_K_scale(x->sub_scales, is) - 32);
    dst_t * y = yy + 256 * i + 128 * n + 32 * j;
    const uint8_t * q = x->codes + 32 * n;
    const uint8_t * hm = x->high_mask;
    for (int l = l0; l < l0 + 4; ++l) {
        y[l] = dl * ((int8_t) ((q[l] >> shift) & 3) - ((hm[l] & m) ? 0 : 4));
    }
}

template <typename dst_t>
static __global__ void dequantize_block_q4_K(const void * __restrict__ vx, dst_t * __restrict__ yy) {
    const block_q4_K * x = static_cast<const block_q4_K *>(vx);
    const int i = blockIdx.x;
    const int tid = threadIdx.x;
    const int il = tid / 8;
    const int ir = tid % 8;
    const int is = 2 * il;
    const int n = 4;
    dst_t * y = yy + 256 * i + 64 * il + n * ir;
    const float dall = ggml_cuda_half_bits_to_float(x[i].scale);
    const float dmin = ggml_cuda_half_bits_to_float(x[i].min_scale);
    const uint8_t * q = x[i].codes + 32 * il + n * ir;
    uint8_t sc, m;
    lectern::core::unpack_scale_min(is + 0, x[i].sub_scales, &sc, &m);
    const float d1 = dall * sc;
    const float m1 = dmin * m;
    lectern::core::unpack_scale_min(is + 1, x[i].sub_scales, &sc, &m);
    const float d2 = dall * sc;
    const float m2 = dmin * m;
    for (int l = 0; l < n; ++l) {
        y[l + 0] = d1 * (q[l] & 0xF) - m1;
        y[l + 32] = d2 * (q[l] >> 4) - m2;
    }
}

template <typename dst_t>
static __global__ void dequantize_block_q5_K(const void * __restrict__ vx, dst_t * __restrict__ yy) {
    const block_q5_K * x = static_cast<const block_q5_K *>(vx);
    const int i = blockIdx.x;
    const int tid = threadIdx.x;
    const int il = tid / 16;
    const int ir = tid % 16;
    const int is = 2 * il;
    dst_t * y = yy + 256 * i + 64 * il + 2 * ir;
    const float dall = ggml_cuda_half_bits_to_float(x[i].scale);
    const float dmin = ggml_cuda_half_bits_to_float(x[i].min_scale);
    const uint8_t * ql = x[i].codes + 32 * il + 2 * ir;
    const uint8_t * qh = x[i].high_bits + 2 * ir;
    uint8_t sc, m;
    lectern::core::unpack_scale_min(is + 0, x[i].sub_scales, &sc, &m);
    const float d1 = dall * sc;
    const float m1 = dmin * m;
    lectern::core::unpack_scale_min(is + 1, x[i].sub_scales, &sc, &m);
    const float d2 = dall * sc;
    const float m2 = dmin * m;
    uint8_t hm = 1 << (2 * il);
    y[0] = d1 * ((ql[0] & 0xF) + (qh[0] & hm ? 16 : 0)) - m1;
    y[1] = d1 * ((ql[1] & 0xF) + (qh[1] & hm ? 16 : 0)) - m1;
    hm <<= 1;
    y[32] = d2 * ((ql[0] >> 4) + (qh[0] & hm ? 16 : 0)) - m2;
    y[33] = d2 * ((ql[1] >> 4) + (qh[1] & hm ? 16 : 0)) - m2;
}

template <typename dst_t>
static __global__ void dequantize_block_q6_K(const void * __restrict__ vx, dst_t * __restrict__ yy) {
    const block_q6_K * x = static_cast<const block_q6_K *>(vx);
    const int i = blockIdx.x;
    const int tid = threadIdx.x;
    const int ip = tid / 32;
    const int il = tid - 32 * ip;
    const int is = 8 * ip + il / 16;
    dst_t * y = yy + 256 * i + 128 * ip + il;
    const float d = ggml_cuda_half_bits_to_float(x[i].scale);
    const uint8_t * ql = x[i].low_bits + 64 * ip + il;
    const uint8_t qh = x[i].high_bits[32 * ip + il];
    const int8_t * sc = x[i].sub_scales + is;
    y[0] = d * sc[0] * ((int8_t) ((ql[0] & 0xF) | (((qh >> 0) & 3) << 4)) - 32);
    y[32] = d * sc[2] * ((int8_t) ((ql[32] & 0xF) | (((qh >> 2) & 3) << 4)) - 32);
    y[64] = d * sc[4] * ((int8_t) ((ql[0] >> 4) | (((qh >> 4) & 3) << 4)) - 32);
    y[96] = d * sc[6] * ((int8_t) ((ql[32] >> 4) | (((qh >> 6) & 3) << 4)) - 32);
}

// ---- iq2: each thread expands one group of 8 values -------------------------------------------

template <typename dst_t>
static __device__ __forceinline__ void expand_iq2_group(const float db, const uint64_t grid_point, const uint8_t signs,
                                                        dst_t * y) {
    for (int j = 0; j < 8; ++j) {
        const float g = (float) ((grid_point >> (8 * j)) & 0xFF);
        y[j] = db * g * (signs & kmask_iq2xs[j] ? -1.f : 1.f);
    }
}

template <typename dst_t>
static __global__ void dequantize_block_iq2_xxs(const void * __restrict__ vx, dst_t * __restrict__ yy) {
    const int i = blockIdx.x;
    const block_iq2_xxs * x = static_cast<const block_iq2_xxs *>(vx);
    const int tid = threadIdx.x;
    const int il = tid / 8;  // group within the sub-block
    const int ib = tid % 8;  // sub-block
    dst_t * y = yy + 256 * i + 32 * ib + 8 * il;
    const uint8_t * q8 = reinterpret_cast<const uint8_t *>(x[i].codes) + 8 * ib;
    const uint64_t grid_point = iq2xxs_grid[q8[il]];
    const uint32_t aux32 = ggml_cuda_load_u32_le(q8 + 4);
    const float d = ggml_cuda_half_bits_to_float(x[i].scale) * (0.5f + (aux32 >> 28)) * 0.25f;
    const uint8_t signs = ksigns_iq2xs[(aux32 >> (7 * il)) & 127];
    expand_iq2_group(d, grid_point, signs, y);
}

template <typename dst_t>
static __global__ void dequantize_block_iq2_xs(const void * __restrict__ vx, dst_t * __restrict__ yy) {
    const int i = blockIdx.x;
    const block_iq2_xs * x = static_cast<const block_iq2_xs *>(vx);
    const int tid = threadIdx.x;
    const int il = tid / 8;
    const int ib = tid % 8;
    dst_t * y = yy + 256 * i + 32 * ib + 8 * il;
    const uint8_t * q8 = reinterpret_cast<const uint8_t *>(x[i].codes) + 2 * (4 * ib + il);
    const uint16_t q2 = (uint16_t) (q8[0] | (q8[1] << 8));
    const uint64_t grid_point = iq2xs_grid[q2 & 511];
    const float d = ggml_cuda_half_bits_to_float(x[i].scale) *
                    (0.5f + ((x[i].sub_scales[ib] >> 4 * (il / 2)) & 0xf)) * 0.25f;
    const uint8_t signs = ksigns_iq2xs[q2 >> 9];
    expand_iq2_group(d, grid_point, signs, y);
}

// ---- launchers ----------------------------------------------------------------------------------
// A grid of no blocks is not a valid launch: nothing to convert launches nothing.

template <typename src_t, typename dst_t>
static void convert_unary_cuda(const void * vx, dst_t * y, const int k, cudaStream_t stream) {
    const int num_blocks = (k + CUDA_DEQUANTIZE_BLOCK_SIZE - 1) / CUDA_DEQUANTIZE_BLOCK_SIZE;
    if (num_blocks > 0) {
        GGML_CUDA_LAUNCH(num_blocks, CUDA_DEQUANTIZE_BLOCK_SIZE, 0, stream, convert_unary<src_t, dst_t>)(vx, y, k);
    }
}

template <int qk, int qr, dequantize_kernel_t dequantize_kernel, typename dst_t>
static void dequantize_block_cuda(const void * vx, dst_t * y, const int k, cudaStream_t stream) {
    const int num_blocks = (k + 2 * CUDA_DEQUANTIZE_BLOCK_SIZE - 1) / (2 * CUDA_DEQUANTIZE_BLOCK_SIZE);
    if (num_blocks > 0) {
        GGML_CUDA_LAUNCH(num_blocks, CUDA_DEQUANTIZE_BLOCK_SIZE, 0, stream,
                         dequantize_block<qk, qr, dequantize_kernel, dst_t>)(vx, y, k);
    }
}

template <typename dst_t, void (*kernel)(const void *, dst_t *, int)>
static void dequantize_row_q4_cuda(const void * vx, dst_t * y, const int k, cudaStream_t stream) {
    const int nb32 = k / 32;
    const int nb = (k + 255) / 256;
    if (nb > 0) {
        GGML_CUDA_LAUNCH(nb, 32, 0, stream, kernel)(vx, y, nb32);
    }
}

// A source that is not 4-byte aligned (a plane of a multi-plane q8_0 tensor can start at any even
// byte) or a destination whose half pairs are not, cannot take the 32-bit staged loads and stores:
// it goes through the generic kernel.
static void dequantize_block_q8_0_f16_cuda(const void * vx, half * y, const int k, cudaStream_t stream) {
    if (reinterpret_cast<uintptr_t>(vx) % 4 != 0 || reinterpret_cast<uintptr_t>(y) % 4 != 0) {
        dequantize_block_cuda<QK8_0, 1, dequantize_q8_0>(vx, y, k, stream);
        return;
    }
    const int num_blocks = (k + CUDA_Q8_0_NE_ALIGN - 1) / CUDA_Q8_0_NE_ALIGN;
    if (num_blocks == 0) {
        return;
    }
    if (k % CUDA_Q8_0_NE_ALIGN == 0) {
        GGML_CUDA_LAUNCH(num_blocks, WARP_SIZE, 0, stream, dequantize_block_q8_0_f16<false>)(vx, y, k);
    } else {
        GGML_CUDA_LAUNCH(num_blocks, WARP_SIZE, 0, stream, dequantize_block_q8_0_f16<true>)(vx, y, k);
    }
}

// The K and iq2 types convert whole super-blocks only (k / 256 of them).
#define GGML_CUDA_SUPER_BLOCK_LAUNCHER(name, kernel, threads)                                            \
    template <typename dst_t>                                                                            \
    static void name(const void * vx, dst_t * y, const int k, cudaStream_t stream) {                     \
        const int nb = k / QK_K;                                                                         \
        if (nb > 0) {                                                                                    \
            GGML_CUDA_LAUNCH(nb, threads, 0, stream, kernel<dst_t>)(vx, y);                              \
        }                                                                                                \
    }

GGML_CUDA_SUPER_BLOCK_LAUNCHER(dequantize_row_q2_K_cuda, dequantize_block_q2_K, 64)
GGML_CUDA_SUPER_BLOCK_LAUNCHER(dequantize_row_q3_K_cuda, dequantize_block_q3_K, 64)
GGML_CUDA_SUPER_BLOCK_LAUNCHER(dequantize_row_q4_K_cuda, dequantize_block_q4_K, 32)
GGML_CUDA_SUPER_BLOCK_LAUNCHER(dequantize_row_q5_K_cuda, dequantize_block_q5_K, 64)
GGML_CUDA_SUPER_BLOCK_LAUNCHER(dequantize_row_q6_K_cuda, dequantize_block_q6_K, 64)
GGML_CUDA_SUPER_BLOCK_LAUNCHER(dequantize_row_iq2_xxs_cuda, dequantize_block_iq2_xxs, 32)
GGML_CUDA_SUPER_BLOCK_LAUNCHER(dequantize_row_iq2_xs_cuda, dequantize_block_iq2_xs, 32)

#undef GGML_CUDA_SUPER_BLOCK_LAUNCHER

template <typename dst_t>
using converter_t = void (*)(const void * x, dst_t * y, int k, cudaStream_t stream);

// The converters both outputs share; null for a type without one.
template <typename dst_t>
converter_t<dst_t> block_converter(ggml_type type) {
    switch (type) {
        case GGML_TYPE_Q4_0: return dequantize_row_q4_cuda<dst_t, dequantize_block_q4_0<dst_t>>;
        case GGML_TYPE_Q4_1: return dequantize_row_q4_cuda<dst_t, dequantize_block_q4_1<dst_t>>;
        case GGML_TYPE_Q5_0: return dequantize_block_cuda<QK5_0, 2, dequantize_q5_0, dst_t>;
        case GGML_TYPE_Q5_1: return dequantize_block_cuda<QK5_1, 2, dequantize_q5_1, dst_t>;
        case GGML_TYPE_Q8_0: return dequantize_block_cuda<QK8_0, 1, dequantize_q8_0, dst_t>;
        case GGML_TYPE_Q2_K: return dequantize_row_q2_K_cuda<dst_t>;
        case GGML_TYPE_Q3_K: return dequantize_row_q3_K_cuda<dst_t>;
        case GGML_TYPE_Q4_K: return dequantize_row_q4_K_cuda<dst_t>;
        case GGML_TYPE_Q5_K: return dequantize_row_q5_K_cuda<dst_t>;
        case GGML_TYPE_Q6_K: return dequantize_row_q6_K_cuda<dst_t>;
        case GGML_TYPE_IQ2_XXS: return dequantize_row_iq2_xxs_cuda<dst_t>;
        case GGML_TYPE_IQ2_XS: return dequantize_row_iq2_xs_cuda<dst_t>;
        default: return nullptr;
    }
}

}  // namespace

to_fp16_cuda_t ggml_get_to_fp16_cuda(ggml_type type) {
    switch (type) {
        case GGML_TYPE_Q8_0: {
            int id;
            MM_CUDA_CHECK(cudaGetDevice(&id));
            if (lectern::cuda::engine_cc(id) >= 600) {
                return dequantize_block_q8_0_f16_cuda;
            }
            return dequantize_block_cuda<QK8_0, 1, dequantize_q8_0, half>;
        }
        case GGML_TYPE_F32: return convert_unary_cuda<float, half>;
        default: return block_converter<half>(type);
    }
}

to_fp32_cuda_t ggml_get_to_fp32_cuda(ggml_type type) {
    switch (type) {
        case GGML_TYPE_F16: return convert_unary_cuda<half, float>;
        default: return block_converter<float>(type);
    }
}
