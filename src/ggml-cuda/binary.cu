#include "ggml-cuda/portable.cuh"

#include <algorithm>
#include <cstdio>
#include <initializer_list>

#include "ggml-cuda/binary.cuh"

namespace {

static __device__ __forceinline__ float op_repeat(const float a, const float b) {
    (void) a;
    return b;
}

static __device__ __forceinline__ float op_add(const float a, const float b) { return a + b; }

static __device__ __forceinline__ float op_mul(const float a, const float b) { return a * b; }

// Built with fast maths, this is the device's approximate division.
static __device__ __forceinline__ float op_div(const float a, const float b) { return a / b; }

typedef float (*bin_op_t)(const float, const float);

// The element offsets of a destination row and of the row of b broadcast onto it.
struct bcast_rows {
    int dst, src1;
};

static __device__ __forceinline__ bcast_rows bcast_rows_of(const int i1, const int i2, const int i3, const int ne11,
                                                           const int ne12, const int ne13, const int s1, const int s2,
                                                           const int s3, const int s11, const int s12, const int s13) {
    const int i11 = i1 % ne11;
    const int i12 = i2 % ne12;
    const int i13 = i3 % ne13;
    return bcast_rows{i3 * s3 + i2 * s2 + i1 * s1, i13 * s13 + i12 * s12 + i11 * s11};
}

// Element i0 of the row: a at the destination's offset (REPEAT passes no a), b at i0 modulo its
// row length. a is read before the element is written, so a may be the destination itself.
template <bin_op_t bin_op, typename src0_t, typename src1_t, typename dst_t>
static __device__ __forceinline__ void bcast_element(const src0_t * src0, const src1_t * src1, dst_t * dst,
                                                     const bcast_rows r, const int i0, const int ne10) {
    const float a = src0 ? (float) src0[r.dst + i0] : 0.0f;
    dst[r.dst + i0] = (dst_t) bin_op(a, (float) src1[r.src1 + i0 % ne10]);
}

// One thread covers the elements i0s, i0s + blockDim.x * gridDim.x, ... of one destination row:
// the grid's x extent was sized for half a row, so about two. z enumerates (i2, i3), i3 fastest.
template <bin_op_t bin_op, typename src0_t, typename src1_t, typename dst_t>
static __global__ void k_bin_bcast(const src0_t * src0, const src1_t * src1, dst_t * dst, int ne0, int ne1, int ne2,
                                   int ne3, int ne10, int ne11, int ne12, int ne13, int s1, int s2, int s3, int s11,
                                   int s12, int s13) {
    const int i0s = blockDim.x * blockIdx.x + threadIdx.x;
    const int i1 = blockDim.y * blockIdx.y + threadIdx.y;
    const int i2 = (int) ((blockDim.z * blockIdx.z + threadIdx.z) / (unsigned) ne3);
    const int i3 = (int) ((blockDim.z * blockIdx.z + threadIdx.z) % (unsigned) ne3);
    if (i0s >= ne0 || i1 >= ne1 || i2 >= ne2 || i3 >= ne3) {
        return;
    }
    const bcast_rows r = bcast_rows_of(i1, i2, i3, ne11, ne12, ne13, s1, s2, s3, s11, s12, s13);
    for (int i0 = i0s; i0 < ne0; i0 += blockDim.x * gridDim.x) {
        bcast_element<bin_op>(src0, src1, dst, r, i0, ne10);
    }
}

// One element per thread on a one-dimensional grid, for shapes whose grid would pass the device's
// limit in y or z.
template <bin_op_t bin_op, typename src0_t, typename src1_t, typename dst_t>
static __global__ void k_bin_bcast_unravel(const src0_t * src0, const src1_t * src1, dst_t * dst, int ne0, int ne1,
                                           int ne2, int ne3, int ne10, int ne11, int ne12, int ne13, int s1, int s2,
                                           int s3, int s11, int s12, int s13) {
    const int i = blockDim.x * blockIdx.x + threadIdx.x;
    const int i3 = i / (ne2 * ne1 * ne0);
    const int i2 = (i / (ne1 * ne0)) % ne2;
    const int i1 = (i / ne0) % ne1;
    const int i0 = i % ne0;
    if (i0 >= ne0 || i1 >= ne1 || i2 >= ne2 || i3 >= ne3) {
        return;
    }
    const bcast_rows r = bcast_rows_of(i1, i2, i3, ne11, ne12, ne13, s1, s2, s3, s11, s12, s13);
    bcast_element<bin_op>(src0, src1, dst, r, i0, ne10);
}

template <bin_op_t bin_op, typename src0_t, typename dst_t>
void bin_bcast_queue(const ggml_cuda_bin_bcast_shape & sh, const src0_t * src0_dd, const float * src1_dd,
                     dst_t * dst_dd, cudaStream_t stream) {
    const int * ne = sh.ne;
    const int * ne1 = sh.ne1;
    const int * s = sh.s;
    const int * s1 = sh.s1;
    if (sh.unravel) {
        GGML_CUDA_LAUNCH(sh.grid[0], sh.block[0], 0, stream, k_bin_bcast_unravel<bin_op, src0_t, float, dst_t>)(
            src0_dd, src1_dd, dst_dd, ne[0], ne[1], ne[2], ne[3], ne1[0], ne1[1], ne1[2], ne1[3], s[1], s[2], s[3],
            s1[1], s1[2], s1[3]);
    } else {
        const dim3 block_dims(sh.block[0], sh.block[1], sh.block[2]);
        const dim3 block_nums(sh.grid[0], sh.grid[1], sh.grid[2]);
        GGML_CUDA_LAUNCH(block_nums, block_dims, 0, stream, k_bin_bcast<bin_op, src0_t, float, dst_t>)(
            src0_dd, src1_dd, dst_dd, ne[0], ne[1], ne[2], ne[3], ne1[0], ne1[1], ne1[2], ne1[3], s[1], s[2], s[3],
            s1[1], s1[2], s1[3]);
    }
}

template <bin_op_t bin_op>
bool bin_bcast_raw(ggml_type a_type, ggml_type dst_type, const ggml_cuda_bin_bcast_shape & sh, const void * a,
                   const float * b, void * dst, cudaStream_t stream) {
    if (a_type == GGML_TYPE_F32 && dst_type == GGML_TYPE_F32) {
        bin_bcast_queue<bin_op>(sh, static_cast<const float *>(a), b, static_cast<float *>(dst), stream);
    } else if (a_type == GGML_TYPE_F16 && dst_type == GGML_TYPE_F16) {
        bin_bcast_queue<bin_op>(sh, static_cast<const half *>(a), b, static_cast<half *>(dst), stream);
    } else if (a_type == GGML_TYPE_F16 && dst_type == GGML_TYPE_F32) {
        bin_bcast_queue<bin_op>(sh, static_cast<const half *>(a), b, static_cast<float *>(dst), stream);
    } else {
        return false;
    }
    return true;
}

template <bin_op_t bin_op, typename src0_t, typename dst_t>
void bin_bcast_launch(const ggml_tensor * b, const ggml_tensor * dst, const src0_t * src0_dd, const float * src1_dd,
                      dst_t * dst_dd, cudaStream_t stream) {
    // Every element offset a kernel forms lies below the tensors' byte sizes.
    GGML_ASSERT(ggml_cuda_fits_i32(ggml_nbytes(dst), ggml_nbytes(b)));
    const ggml_cuda_bin_bcast_shape sh =
        ggml_cuda_bin_bcast_shape_of(dst->ne, dst->nb, ggml_type_size(dst->type), b->ne, b->nb);
    if (sh.empty) {
        return;
    }
    const int s0 = sh.s[0];
    const int s10 = sh.s1[0];
    GGML_ASSERT(s0 == 1);
    GGML_ASSERT(s10 == 1);
    bin_bcast_queue<bin_op>(sh, src0_dd, src1_dd, dst_dd, stream);
}

// `a` is read at the destination's element offsets: its own strides are never consulted.
void require_a_like_dst(const ggml_tensor * a, const ggml_tensor * dst) {
    GGML_ASSERT(ggml_are_same_shape(a, dst));
    const size_t ta = ggml_type_size(a->type), td = ggml_type_size(dst->type);
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        GGML_ASSERT(a->nb[i] / ta == dst->nb[i] / td && a->nb[i] % ta == 0);
    }
}

template <bin_op_t bin_op>
void ggml_cuda_op_bin_bcast(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                            const void * src0_dd, const float * src1_dd, void * dst_dd, cudaStream_t main_stream) {
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    if (src0->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32) {
        bin_bcast_launch<bin_op>(src1, dst, static_cast<const float *>(src0_dd), src1_dd, static_cast<float *>(dst_dd),
                                 main_stream);
    } else if (src0->type == GGML_TYPE_F16 && dst->type == GGML_TYPE_F16) {
        bin_bcast_launch<bin_op>(src1, dst, static_cast<const half *>(src0_dd), src1_dd, static_cast<half *>(dst_dd),
                                 main_stream);
    } else if (src0->type == GGML_TYPE_F16 && dst->type == GGML_TYPE_F32) {
        bin_bcast_launch<bin_op>(src1, dst, static_cast<const half *>(src0_dd), src1_dd, static_cast<float *>(dst_dd),
                                 main_stream);
    } else {
        fprintf(stderr, "%s: unsupported types: dst: %s, src0: %s, src1: %s\n", "ggml_cuda_op_bin_bcast",
                ggml_type_name(dst->type), ggml_type_name(src0->type), ggml_type_name(src1->type));
        GGML_ASSERT(false);
    }
}

bool accepted_triple(ggml_type a, ggml_type b, ggml_type dst) {
    return b == GGML_TYPE_F32 && ((a == GGML_TYPE_F32 && dst == GGML_TYPE_F32) ||
                                  (a == GGML_TYPE_F16 && (dst == GGML_TYPE_F16 || dst == GGML_TYPE_F32)));
}

// What every launch relies on of b and the destination.
bool launchable(const ggml_tensor * b, const ggml_tensor * dst) {
    return ggml_can_repeat(b, dst) && b->nb[0] == sizeof(float) && dst->nb[0] == ggml_type_size(dst->type) &&
           ggml_cuda_fits_i32(ggml_nbytes(dst), ggml_nbytes(b));
}

}  // namespace

ggml_cuda_bin_bcast_shape ggml_cuda_bin_bcast_shape_of(const int64_t dst_ne[4], const size_t dst_nb[4],
                                                       size_t dst_type_size, const int64_t b_ne[4],
                                                       const size_t b_nb[4], const bool may_merge) {
    ggml_cuda_bin_bcast_shape sh;
    if (dst_ne[0] * dst_ne[1] * dst_ne[2] * dst_ne[3] == 0) {
        sh.empty = true;
        return sh;
    }
    int64_t ne[4], ne1[4];
    size_t nb[4], nb1[4];
    for (int i = 0; i < 4; ++i) {
        ne[i] = dst_ne[i];
        ne1[i] = b_ne[i];
        nb[i] = dst_nb[i];
        nb1[i] = b_nb[i];
    }
    // 1 exactly where the extents agree (b's extent divides the destination's).
    int nr[4];
    for (int i = 0; i < 4; ++i) {
        nr[i] = (int) (b_ne[i] / dst_ne[i]);
    }
    // Merge the two lowest dimensions while b agrees with the destination up to dimension i, and
    // only where both tensors are packed across the boundary: the merged dimension then steps by
    // the stride of the next one.
    for (int i = 0; i < 4 && may_merge; ++i) {
        if (nr[i] != 1) {
            break;
        }
        if (i == 0) {
            continue;
        }
        if (nb[1] != (size_t) ne[0] * nb[0] || nb1[1] != (size_t) ne1[0] * nb1[0]) {
            break;
        }
        for (int64_t * e : {ne, ne1}) {
            e[0] *= e[1];
            e[1] = e[2];
            e[2] = e[3];
            e[3] = 1;
        }
        for (size_t * n : {nb, nb1}) {
            n[1] = n[2];
            n[2] = n[3];
        }
    }
    for (int i = 0; i < 4; ++i) {
        sh.ne[i] = (int) ne[i];
        sh.ne1[i] = (int) ne1[i];
        sh.s[i] = (int) (nb[i] / dst_type_size);
        sh.s1[i] = (int) (nb1[i] / sizeof(float));
    }

    const int64_t hne0 = std::max<int64_t>(ne[0] / 2, 1);
    const int64_t ne23 = ne[2] * ne[3];
    const unsigned bx = (unsigned) std::min<int64_t>(hne0, 128);
    const unsigned by = (unsigned) std::min<int64_t>(ne[1], 128 / bx);
    const unsigned bz = (unsigned) std::min<int64_t>(std::min<int64_t>(ne23, 128 / bx / by), 64);
    const int64_t gx = (hne0 + bx - 1) / bx;
    const int64_t gy = (ne[1] + by - 1) / by;
    const int64_t gz = (ne23 + bz - 1) / bz;
    if (gy > 65535 || gz > 65535) {
        sh.unravel = true;
        const int64_t n = ne[0] * ne[1] * ne23;
        sh.block[0] = 128;
        sh.grid[0] = (unsigned) ((n + 127) / 128);
        return sh;
    }
    sh.block[0] = bx;
    sh.block[1] = by;
    sh.block[2] = bz;
    sh.grid[0] = (unsigned) gx;
    sh.grid[1] = (unsigned) gy;
    sh.grid[2] = (unsigned) gz;
    return sh;
}

void ggml_cuda_op_add(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_dd,
                      const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    require_a_like_dst(src0, dst);
    ggml_cuda_op_bin_bcast<op_add>(src0, src1, dst, src0_dd, src1_dd, dst_dd, main_stream);
}

void ggml_cuda_op_mul(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_dd,
                      const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    require_a_like_dst(src0, dst);
    ggml_cuda_op_bin_bcast<op_mul>(src0, src1, dst, src0_dd, src1_dd, dst_dd, main_stream);
}

void ggml_cuda_op_div(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_dd,
                      const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    require_a_like_dst(src0, dst);
    ggml_cuda_op_bin_bcast<op_div>(src0, src1, dst, src0_dd, src1_dd, dst_dd, main_stream);
}

void ggml_cuda_op_repeat(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                         const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1;
    (void) src1_dd;
    ggml_cuda_op_bin_bcast<op_repeat>(dst, src0, dst, nullptr, src0_dd, dst_dd, main_stream);
}

void ggml_cuda_add(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    ggml_cuda_op_flatten(src0, src1, dst, ggml_cuda_op_add);
}

void ggml_cuda_mul(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    ggml_cuda_op_flatten(src0, src1, dst, ggml_cuda_op_mul);
}

void ggml_cuda_div(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    ggml_cuda_op_flatten(src0, src1, dst, ggml_cuda_op_div);
}

void ggml_cuda_repeat(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    ggml_cuda_op_flatten(src0, src1, dst, ggml_cuda_op_repeat);
}

bool ggml_cuda_bin_bcast_raw(const ggml_cuda_bin_op_kind op, const ggml_type a_type, const ggml_type dst_type,
                             const ggml_cuda_bin_bcast_shape & sh, const void * a, const float * b, void * dst,
                             cudaStream_t stream) {
    switch (op) {
        case GGML_CUDA_BIN_ADD: return bin_bcast_raw<op_add>(a_type, dst_type, sh, a, b, dst, stream);
        case GGML_CUDA_BIN_MUL: return bin_bcast_raw<op_mul>(a_type, dst_type, sh, a, b, dst, stream);
        case GGML_CUDA_BIN_DIV: return bin_bcast_raw<op_div>(a_type, dst_type, sh, a, b, dst, stream);
        case GGML_CUDA_BIN_REPEAT: return bin_bcast_raw<op_repeat>(a_type, dst_type, sh, a, b, dst, stream);
    }
    return false;
}

bool ggml_cuda_bin_bcast_supported(const ggml_tensor * node) {
    const ggml_tensor * a = node->src[0];
    const ggml_tensor * b = node->src[1];
    if (a == nullptr || b == nullptr || !accepted_triple(a->type, b->type, node->type) || !launchable(b, node) ||
        !ggml_are_same_shape(a, node)) {
        return false;
    }
    const size_t ta = ggml_type_size(a->type), td = ggml_type_size(node->type);
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        if (a->nb[i] % ta != 0 || a->nb[i] / ta != node->nb[i] / td) {
            return false;
        }
    }
    return true;
}

bool ggml_cuda_repeat_supported(const ggml_tensor * node) {
    const ggml_tensor * b = node->src[0];
    return b != nullptr && accepted_triple(node->type, b->type, node->type) && launchable(b, node);
}
