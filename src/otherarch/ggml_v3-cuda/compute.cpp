// The v3 executor's per-node entry into the CUDA code and the single-device drivers. The device
// kernels and their launchers are the current backend's: a v3 node reaches them through a record
// of the current library's kind that carries the node's type, shape, strides, parameters and data.
#include "otherarch/ggml_v3-cuda/compute.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "ggml-cuda/cpy.cuh"
#include "ggml-cuda/flatten.h"
#include "otherarch/ggml_v3-cuda/mul_mat.h"
#include "otherarch/ggml_v3-cuda/shadow.h"
#include "otherarch/ggml_v3/ggml_v3-impl.h"

bool g_cuda_peer_access_on_v3 = false;

namespace {

using shadow = ggml_v3_cuda_shadow;

void ggml_v3_cuda_nop(const ggml_v3_tensor *, const ggml_v3_tensor *, ggml_v3_tensor *) {}

void ggml_v3_cuda_dup(const ggml_v3_tensor * src0, const ggml_v3_tensor *, ggml_v3_tensor * dst) {
    ggml_v3_cuda_cpy(src0, dst, nullptr);
}
void ggml_v3_cuda_cpy_node(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor *) {
    ggml_v3_cuda_cpy(src0, src1, nullptr);
}

#define V3_FLATTEN(name, launcher)                                                                \
    void name(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {  \
        ggml_v3_cuda_op_flatten(src0, src1, dst, launcher);                                       \
    }
#define V3_FLATTEN_CONTIGUOUS(name, launcher)                                                     \
    void name(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {  \
        GGML_V3_CUDA_ASSERT(ggml_v3_is_contiguous(src0));                                        \
        ggml_v3_cuda_op_flatten(src0, src1, dst, launcher);                                       \
    }

V3_FLATTEN(ggml_v3_cuda_add, ggml_v3_cuda_op_add)
V3_FLATTEN(ggml_v3_cuda_mul, ggml_v3_cuda_op_mul)
V3_FLATTEN(ggml_v3_cuda_div, ggml_v3_cuda_op_div)
V3_FLATTEN(ggml_v3_cuda_repeat, ggml_v3_cuda_op_repeat)
V3_FLATTEN(ggml_v3_cuda_acc, ggml_v3_cuda_op_acc)
V3_FLATTEN(ggml_v3_cuda_sqr, ggml_v3_cuda_op_sqr)
V3_FLATTEN_CONTIGUOUS(ggml_v3_cuda_sum_rows, ggml_v3_cuda_op_sum_rows)
V3_FLATTEN(ggml_v3_cuda_concat, ggml_v3_cuda_op_concat)
V3_FLATTEN(ggml_v3_cuda_norm, ggml_v3_cuda_op_norm)
V3_FLATTEN(ggml_v3_cuda_rms_norm, ggml_v3_cuda_op_rms_norm)
V3_FLATTEN(ggml_v3_cuda_group_norm, ggml_v3_cuda_op_group_norm)
V3_FLATTEN(ggml_v3_cuda_scale, ggml_v3_cuda_op_scale)
V3_FLATTEN(ggml_v3_cuda_diag_mask_inf, ggml_v3_cuda_op_diag_mask_inf)
V3_FLATTEN(ggml_v3_cuda_soft_max, ggml_v3_cuda_op_soft_max)
V3_FLATTEN_CONTIGUOUS(ggml_v3_cuda_rope, ggml_v3_cuda_op_rope)
V3_FLATTEN(ggml_v3_cuda_alibi, ggml_v3_cuda_op_alibi)
V3_FLATTEN(ggml_v3_cuda_clamp, ggml_v3_cuda_op_clamp)
V3_FLATTEN(ggml_v3_cuda_im2col, ggml_v3_cuda_op_im2col)
V3_FLATTEN(ggml_v3_cuda_upscale, ggml_v3_cuda_op_upscale)
V3_FLATTEN(ggml_v3_cuda_pad, ggml_v3_cuda_op_pad)
V3_FLATTEN_CONTIGUOUS(ggml_v3_cuda_argsort, ggml_v3_cuda_op_argsort)
V3_FLATTEN(ggml_v3_cuda_leaky_relu, ggml_v3_cuda_op_leaky_relu)
V3_FLATTEN(ggml_v3_cuda_tanh, ggml_v3_cuda_op_tanh)
V3_FLATTEN(ggml_v3_cuda_relu, ggml_v3_cuda_op_relu)
V3_FLATTEN(ggml_v3_cuda_gelu, ggml_v3_cuda_op_gelu)
V3_FLATTEN(ggml_v3_cuda_gelu_quick, ggml_v3_cuda_op_gelu_quick)
V3_FLATTEN(ggml_v3_cuda_silu, ggml_v3_cuda_op_silu)

// Row numbers in host memory are checked against the table before anything is launched; those
// already on the device are not read back, and the kernels write a row of zeros for a bad one.
void ggml_v3_cuda_get_rows(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    if (src1->type == GGML_V3_TYPE_I32 && src1->backend == GGML_V3_BACKEND_CPU) {
        const int64_t ne01 = src0->ne[1];
        for (int64_t i12 = 0; i12 < src1->ne[2]; ++i12) {
            for (int64_t i11 = 0; i11 < src1->ne[1]; ++i11) {
                for (int64_t i10 = 0; i10 < src1->ne[0]; ++i10) {
                    const int64_t i01 = *reinterpret_cast<const int32_t *>(
                        static_cast<const char *>(src1->data) + i10 * src1->nb[0] + i11 * src1->nb[1] +
                        i12 * src1->nb[2]);
                    GGML_V3_CUDA_ASSERT(i01 >= 0 && i01 < ne01);
                }
            }
        }
    }
    ggml_v3_cuda_op_flatten(src0, src1, dst, ggml_v3_cuda_op_get_rows);
}

// Rows of every plane of src packed into dst; a non-contiguous tensor is copied plane by plane,
// each plane from its own nb2/nb3 offset.
cudaError_t copy_whole(void * dst, const ggml_v3_tensor * src, cudaStream_t stream) {
    const int64_t nrows = ggml_v3_nrows(src);
    if (ggml_v3_is_contiguous(src)) return ggml_v3_cuda_cpy_tensor_2d(dst, src, 0, 0, 0, nrows, stream);
    const size_t plane = ggml_v3_row_size(src->type, src->ne[0]) * src->ne[1];
    char * out = static_cast<char *>(dst);
    for (int64_t i3 = 0; i3 < src->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < src->ne[2]; ++i2) {
            const cudaError_t err = ggml_v3_cuda_cpy_tensor_2d(out, src, i3, i2, 0, src->ne[1], stream);
            if (err != cudaSuccess) return err;
            out += plane;
        }
    }
    return cudaSuccess;
}

}  // namespace

cudaError_t ggml_v3_cuda_cpy_tensor_2d(void * dst, const ggml_v3_tensor * src, int64_t i3, int64_t i2,
                                       int64_t i1_low, int64_t i1_high, cudaStream_t stream) {
    const shadow s(src);
    return ggml_cuda_cpy_tensor_2d(dst, &s.t, i3, i2, i1_low, i1_high, stream);
}

void ggml_v3_cuda_op_flatten(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                             ggml_v3_cuda_op_flatten_t launcher) {
    const bool use_src1 = src1 != nullptr;
    GGML_V3_CUDA_ASSERT(!use_src1 || src1->backend != GGML_V3_BACKEND_GPU_SPLIT);
    GGML_V3_CUDA_ASSERT(dst->backend != GGML_V3_BACKEND_GPU_SPLIT);

    const bool src0_on_device = ggml_v3_cuda_on_device(src0);
    const bool src1_on_device = use_src1 && src1->backend == GGML_V3_BACKEND_GPU;
    const bool dst_on_device = dst->backend == GGML_V3_BACKEND_GPU;
    // A host result is staged packed and copied back whole: gaps between its rows would be overwritten.
    GGML_V3_CUDA_ASSERT(dst_on_device || ggml_v3_is_contiguous(dst));

    ggml_v3_cuda_set_device(g_main_device_v3);
    cudaStream_t main_stream = g_cudaStreams_v3[g_main_device_v3][0];

    // Declared in this order, the blocks go back dst's first, then src1's, then src0's.
    ggml_v3_cuda_pool_alloc<float> src0_f;
    ggml_v3_cuda_pool_alloc<float> src1_f;
    ggml_v3_cuda_pool_alloc<float> dst_f;

    float * src0_ddf = nullptr;
    float * src1_ddf = nullptr;
    float * dst_ddf = nullptr;
    if (src0_on_device) {
        src0_ddf = static_cast<float *>(ggml_v3_cuda_main_data(src0));
    } else {
        src0_ddf = src0_f.alloc(ggml_v3_nelements(src0));
        lectern::v3::cuda::check_runtime(copy_whole(src0_ddf, src0, main_stream),
                                         "ggml_v3_cuda_cpy_tensor_2d(src0_ddf, src0, 0, 0, 0, nrows0, main_stream)",
                                         __func__, __LINE__);
    }
    if (use_src1) {
        if (src1_on_device) {
            src1_ddf = static_cast<float *>(ggml_v3_cuda_main_data(src1));
        } else {
            src1_ddf = src1_f.alloc(ggml_v3_nelements(src1));
            lectern::v3::cuda::check_runtime(copy_whole(src1_ddf, src1, main_stream),
                                             "ggml_v3_cuda_cpy_tensor_2d(src1_ddf, src1, 0, 0, 0, nrows1, main_stream)",
                                             __func__, __LINE__);
        }
    }
    dst_ddf = dst_on_device ? static_cast<float *>(ggml_v3_cuda_main_data(dst)) : dst_f.alloc(ggml_v3_nelements(dst));

    // A host operand arrives packed: the launcher sees it with the strides of its packed copy, and
    // a host result is staged packed too.
    ggml_v3_tensor s0 = *src0;
    ggml_v3_tensor s1 = use_src1 ? *src1 : ggml_v3_tensor{};
    ggml_v3_tensor sd = *dst;
    auto pack = [](ggml_v3_tensor & t) {
        t.nb[0] = ggml_v3_type_size(t.type);
        t.nb[1] = t.nb[0] * (t.ne[0] / ggml_v3_blck_size(t.type));
        for (int i = 2; i < GGML_V3_MAX_DIMS; ++i) t.nb[i] = t.nb[i - 1] * t.ne[i - 1];
    };
    if (!src0_on_device) pack(s0);
    if (use_src1 && !src1_on_device) pack(s1);
    if (!dst_on_device) pack(sd);
    launcher(&s0, use_src1 ? &s1 : nullptr, &sd, src0_ddf, src1_ddf, dst_ddf, main_stream);
    CUDA_V3_CHECK(cudaGetLastError());

    if (!dst_on_device) {
        CUDA_V3_CHECK(cudaMemcpyAsync(dst->data, dst_ddf, ggml_v3_nbytes(dst), cudaMemcpyDeviceToHost, main_stream));
    }
    if (dst->backend == GGML_V3_BACKEND_CPU) {
        CUDA_V3_CHECK(cudaDeviceSynchronize());
    }
}

void ggml_v3_cuda_cpy(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    (void) dst;
    const int64_t ne = ggml_v3_nelements(src0);
    GGML_V3_CUDA_ASSERT(ne == ggml_v3_nelements(src1));
    GGML_V3_CUDA_ASSERT(src0->backend == GGML_V3_BACKEND_GPU);
    GGML_V3_CUDA_ASSERT(src1->backend == GGML_V3_BACKEND_GPU);
    GGML_V3_CUDA_ASSERT(ggml_v3_nbytes(src0) <= INT_MAX);
    GGML_V3_CUDA_ASSERT(ggml_v3_nbytes(src1) <= INT_MAX);
    GGML_V3_CUDA_ASSERT(src0->ne[3] == 1);
    GGML_V3_CUDA_ASSERT(src1->ne[3] == 1);
    ggml_v3_cuda_set_device(g_main_device_v3);
    cudaStream_t main_stream = g_cudaStreams_v3[g_main_device_v3][0];
    const shadow s0(src0), s1(src1);
    ggml_cuda_cpy_launch(&s0.t, &s1.t, static_cast<const char *>(ggml_v3_cuda_main_data(src0)),
                         static_cast<char *>(ggml_v3_cuda_main_data(src1)), main_stream);
}

void ggml_v3_cuda_set_peer_access(const int n_tokens) {
    const bool enable = n_tokens <= 128;
    if (enable == g_cuda_peer_access_on_v3) {
        return;
    }
    for (int id = 0; id < g_device_count_v3; ++id) {
        ggml_v3_cuda_set_device(id);
        CUDA_V3_CHECK(cudaDeviceSynchronize());
    }
    for (int id = 0; id < g_device_count_v3; ++id) {
        ggml_v3_cuda_set_device(id);
        for (int id_other = 0; id_other < g_device_count_v3; ++id_other) {
            if (id == id_other || (id != g_main_device_v3 && id_other != g_main_device_v3)) continue;
            int can_access_peer;
            CUDA_V3_CHECK(cudaDeviceCanAccessPeer(&can_access_peer, id, id_other));
            if (can_access_peer) {
                if (enable) {
                    CUDA_V3_CHECK(cudaDeviceEnablePeerAccess(id_other, 0));
                } else {
                    CUDA_V3_CHECK(cudaDeviceDisablePeerAccess(id_other));
                }
            }
        }
    }
    g_cuda_peer_access_on_v3 = enable;
}

ggml_v3_cuda_func_t ggml_v3_cuda_choose(const ggml_v3_tensor * tensor) {
    if (!g_cublas_loaded_v3 || g_device_count_v3 <= 0) return nullptr;
    const ggml_v3_tensor * src0 = tensor->src[0];
    const ggml_v3_tensor * src1 = tensor->src[1];
    const bool any_on_device = tensor->backend == GGML_V3_BACKEND_GPU ||
                               (src0 != nullptr && ggml_v3_cuda_on_device(src0)) ||
                               (src1 != nullptr && src1->backend == GGML_V3_BACKEND_GPU);
    const bool product = tensor->op == GGML_V3_OP_MUL_MAT || tensor->op == GGML_V3_OP_MUL_MAT_ID;
    // Host-resident matrix products large enough to pay for their transfers run on the device too.
    if (!any_on_device && !(product && ggml_v3_cuda_can_mul_mat(src0, src1, const_cast<ggml_v3_tensor *>(tensor)))) {
        return nullptr;
    }
    switch (tensor->op) {
        case GGML_V3_OP_MUL_MAT:
            // The driver multiplies matching outer planes only.
            if (src0->ne[3] != src1->ne[3]) return nullptr;
            return ggml_v3_cuda_mul_mat_dispatch;
        case GGML_V3_OP_MUL_MAT_ID: return ggml_v3_cuda_mul_mat_id;
        case GGML_V3_OP_NONE:
        case GGML_V3_OP_RESHAPE:
        case GGML_V3_OP_VIEW:
        case GGML_V3_OP_PERMUTE:
        case GGML_V3_OP_TRANSPOSE: return ggml_v3_cuda_nop;
        case GGML_V3_OP_DUP:
        case GGML_V3_OP_CONT: return ggml_v3_cuda_dup;
        case GGML_V3_OP_CPY: return ggml_v3_cuda_cpy_node;
        case GGML_V3_OP_ADD: return ggml_v3_cuda_add;
        case GGML_V3_OP_MUL: return ggml_v3_cuda_mul;
        case GGML_V3_OP_DIV: return ggml_v3_cuda_div;
        case GGML_V3_OP_REPEAT: return ggml_v3_cuda_repeat;
        case GGML_V3_OP_ACC: return ggml_v3_cuda_acc;
        case GGML_V3_OP_SQR: return ggml_v3_cuda_sqr;
        case GGML_V3_OP_SUM_ROWS: return ggml_v3_cuda_sum_rows;
        case GGML_V3_OP_CONCAT: return ggml_v3_cuda_concat;
        case GGML_V3_OP_NORM: return ggml_v3_cuda_norm;
        case GGML_V3_OP_RMS_NORM: return ggml_v3_cuda_rms_norm;
        case GGML_V3_OP_GROUP_NORM: return ggml_v3_cuda_group_norm;
        case GGML_V3_OP_SCALE: return ggml_v3_cuda_scale;
        case GGML_V3_OP_GET_ROWS: return ggml_v3_cuda_get_rows;
        case GGML_V3_OP_DIAG_MASK_INF: return ggml_v3_cuda_diag_mask_inf;
        case GGML_V3_OP_SOFT_MAX: return ggml_v3_cuda_soft_max;
        case GGML_V3_OP_ROPE: return ggml_v3_cuda_rope;
        case GGML_V3_OP_ALIBI: return ggml_v3_cuda_alibi;
        case GGML_V3_OP_CLAMP: return ggml_v3_cuda_clamp;
        case GGML_V3_OP_IM2COL: return ggml_v3_cuda_im2col;
        case GGML_V3_OP_UPSCALE: return ggml_v3_cuda_upscale;
        case GGML_V3_OP_PAD: return ggml_v3_cuda_pad;
        case GGML_V3_OP_ARGSORT: return ggml_v3_cuda_argsort;
        case GGML_V3_OP_LEAKY_RELU: return ggml_v3_cuda_leaky_relu;
        case GGML_V3_OP_UNARY:
            switch (ggml_v3_get_unary_op(tensor)) {
                case GGML_V3_UNARY_OP_TANH: return ggml_v3_cuda_tanh;
                case GGML_V3_UNARY_OP_RELU: return ggml_v3_cuda_relu;
                case GGML_V3_UNARY_OP_GELU: return ggml_v3_cuda_gelu;
                case GGML_V3_UNARY_OP_GELU_QUICK: return ggml_v3_cuda_gelu_quick;
                case GGML_V3_UNARY_OP_SILU: return ggml_v3_cuda_silu;
                default: return nullptr;
            }
        default: return nullptr;
    }
}

bool ggml_v3_cuda_compute_forward(struct ggml_v3_compute_params * params, struct ggml_v3_tensor * tensor) {
    const ggml_v3_cuda_func_t func = ggml_v3_cuda_choose(tensor);
    if (func == nullptr) {
        return false;
    }
    // The device work of a taken node is issued once, by worker 0 in the compute phase; the other
    // workers and phases report it done.
    if (params->ith != 0 || params->type != GGML_V3_TASK_COMPUTE) {
        return true;
    }
    // Peer access follows the batch size; switching it here, on the one issuing thread, keeps
    // workers from toggling it at once.
    if (tensor->src[0] != nullptr && tensor->src[0]->backend == GGML_V3_BACKEND_GPU_SPLIT) {
        ggml_v3_cuda_set_peer_access(int(tensor->src[1]->ne[1]));
    }
    func(tensor->src[0], tensor->src[1], tensor);
    return true;
}
