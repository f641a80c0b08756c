// The v3 executor's per-node entry into the CUDA code and the single-device drivers. The device
// kernels and their launchers are the current backend's: a v3 node reaches them through a record
// of the current library's kind that carries the node's type, shape, strides, parameters and data.
#include "otherarch/ggml_v3-cuda/compute.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "core/exec/op_rows.h"
#include "ggml-cuda/cpy.cuh"
#include "ggml-cuda/flatten.h"
#include "ggml-cuda/flatten_driver.h"
#include "otherarch/ggml_v3-cuda/mul_mat.h"
#include "otherarch/ggml_v3-cuda/shadow.h"
#include "otherarch/ggml_v3/ggml_v3-impl.h"
#include "otherarch/ggml_v3/op_table.h"

// Remembers the last state applied by ggml_v3_cuda_set_peer_access. It starts false because CUDA
// leaves peer access off until it is enabled.
bool g_cuda_peer_access_on_v3 = false;

namespace {

using shadow = ggml_v3_cuda_shadow;

// Stands in the table for operations that move no data, such as view and reshape. A null entry
// would instead make ggml_v3_cuda_compute_forward decline the node.
void ggml_v3_cuda_nop(const ggml_v3_tensor *, const ggml_v3_tensor *, ggml_v3_tensor *) {}

// Serves both DUP and CONT: src0 is copied into the node's own data.
void ggml_v3_cuda_dup(const ggml_v3_tensor * src0, const ggml_v3_tensor *, ggml_v3_tensor * dst) {
    ggml_v3_cuda_cpy(src0, dst, nullptr);
}
// The copy goes into src1, the target operand of a CPY node; the node itself is not used.
void ggml_v3_cuda_cpy_node(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor *) {
    ggml_v3_cuda_cpy(src0, src1, nullptr);
}

// Defines a driver with the signature the device table expects; it passes the operands and the
// launcher to ggml_v3_cuda_op_flatten.
#define V3_FLATTEN(name, launcher)                                                                \
    void name(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {  \
        ggml_v3_cuda_op_flatten(src0, src1, dst, launcher);                                       \
    }
// The same driver for launchers that need src0 without gaps. src1 and dst are not checked here.
#define V3_FLATTEN_CONTIGUOUS(name, launcher)                                                     \
    void name(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {  \
        GGML_V3_CUDA_ASSERT(ggml_v3_is_contiguous(src0));                                        \
        ggml_v3_cuda_op_flatten(src0, src1, dst, launcher);                                       \
    }

// A driver defined here is reached through its row in kDevice or kUnaryDevice, so a new operation
// needs a line in both places.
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
                    // The address is built from the byte strides, so a view of row numbers with
                    // gaps between its elements is read correctly.
                    const int64_t i01 = *reinterpret_cast<const int32_t *>(
                        static_cast<const char *>(src1->data) + i10 * src1->nb[0] + i11 * src1->nb[1] +
                        i12 * src1->nb[2]);
                    // With a table of 100 rows, 0 to 99 pass; -1 and 100 fail.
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
    // Counts the rows of every plane. In a contiguous tensor the planes follow one another, so one
    // copy starting at plane 0 can run through them all.
    const int64_t nrows = ggml_v3_nrows(src);
    if (ggml_v3_is_contiguous(src)) return ggml_v3_cuda_cpy_tensor_2d(dst, src, 0, 0, 0, nrows, stream);
    // The packed size of a plane, taken from the row size and not from nb[2], which may include
    // gaps. An f32 plane of 8 x 4 values advances the output by 32 * 4 = 128 bytes.
    const size_t plane = ggml_v3_row_size(src->type, src->ne[0]) * src->ne[1];
    char * out = static_cast<char *>(dst);
    for (int64_t i3 = 0; i3 < src->ne[3]; ++i3) {
        // The inner loop runs over dimension 2, which puts the planes into dst in the order a
        // contiguous tensor has them.
        for (int64_t i2 = 0; i2 < src->ne[2]; ++i2) {
            const cudaError_t err = ggml_v3_cuda_cpy_tensor_2d(out, src, i3, i2, 0, src->ne[1], stream);
            // Stops at the first failure; planes already issued stay issued and the rest of dst is
            // not written.
            if (err != cudaSuccess) return err;
            out += plane;
        }
    }
    return cudaSuccess;
}

}  // namespace

// Copies rows i1_low up to but not including i1_high of one plane, through the current library's
// copy routine.
cudaError_t ggml_v3_cuda_cpy_tensor_2d(void * dst, const ggml_v3_tensor * src, int64_t i3, int64_t i2,
                                       int64_t i1_low, int64_t i1_high, cudaStream_t stream) {
    // The shadow is a local whose record is passed by address, so it has to live until the call
    // returns.
    const shadow s(src);
    return ggml_cuda_cpy_tensor_2d(dst, &s.t, i3, i2, i1_low, i1_high, stream);
}

namespace {

// v3's face of the shared single-device driver, which runs under v3's engine record.
struct v3_flatten {
    using tensor = ggml_v3_tensor;
    using launcher = ggml_v3_cuda_op_flatten_t;
    // The checks and calls spelled with v3's names, in the field order of flatten_texts. They are
    // text only: editing one does not change what is tested.
    static constexpr lectern::cuda::flatten_texts texts = {
        "ggml_v3_cuda_op_flatten",
        "!use_src1 || src1->backend != GGML_V3_BACKEND_GPU_SPLIT",
        "dst->backend != GGML_V3_BACKEND_GPU_SPLIT",
        nullptr,
        nullptr,
        "dst_on_device || ggml_v3_is_contiguous(dst)",
        "ggml_v3_cuda_cpy_tensor_2d(src0_ddf, src0, 0, 0, 0, nrows0, main_stream)",
        "ggml_v3_cuda_cpy_tensor_2d(src1_ddf, src1, 0, 0, 0, nrows1, main_stream)",
        "cudaMemcpyAsync(dst->data, dst_ddf, ggml_v3_nbytes(dst), cudaMemcpyDeviceToHost, main_stream)",
    };
    static bool on_device(const tensor * t) { return ggml_v3_cuda_on_device(t); }
    // An exact comparison: a split tensor is not on_gpu and is recognised by is_split.
    static bool on_gpu(const tensor * t) { return t->backend == GGML_V3_BACKEND_GPU; }
    static bool is_split(const tensor * t) { return t->backend == GGML_V3_BACKEND_GPU_SPLIT; }
    static bool on_cpu(const tensor * t) { return t->backend == GGML_V3_BACKEND_CPU; }
    static bool is_contiguous(const tensor * t) { return ggml_v3_is_contiguous(t); }
    static int64_t nelements(const tensor * t) { return ggml_v3_nelements(t); }
    static size_t nbytes(const tensor * t) { return ggml_v3_nbytes(t); }
    // Needs a tensor that has its CUDA extra; id selects that device's pointer.
    static void * device_data(const tensor * t, int id) { return ggml_v3_cuda_extra(t)->data_device[id]; }
    // Goes through copy_whole, so a permuted or sliced tensor arrives packed on the device.
    static cudaError_t stage(float * dst, const tensor * t, cudaStream_t stream) { return copy_whole(dst, t, stream); }
    static constexpr bool packs_host_copies = true;
    // Rewrites the strides in place to those of gap-free data, matching what stage writes. The
    // record passed in is modified, so its old strides are lost.
    static void pack(tensor & t) {
        t.nb[0] = ggml_v3_type_size(t.type);
        // ne[0] counts values and nb[0] is bytes per block, hence the division. For f32 of shape 8
        // x 4 x 2 the strides become 4, 32, 128 and 256.
        t.nb[1] = t.nb[0] * (t.ne[0] / ggml_v3_blck_size(t.type));
        for (int i = 2; i < GGML_V3_MAX_DIMS; ++i) t.nb[i] = t.nb[i - 1] * t.ne[i - 1];
    }
};

}  // namespace

void ggml_v3_cuda_op_flatten(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                             ggml_v3_cuda_op_flatten_t launcher) {
    // Holds v3's engine record in place until the function returns, so the driver and the launcher
    // it calls both run under it.
    const lectern::cuda::engine_scope scope(ggml_v3_cuda_mul_mat_engine());
    lectern::cuda::op_flatten<v3_flatten>(src0, src1, dst, launcher);
}

// Copies src0 into src1 on the main device. dst exists for the common signature, and the two
// callers above pass null.
void ggml_v3_cuda_cpy(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    (void) dst;
    const int64_t ne = ggml_v3_nelements(src0);
    // Only the element counts must agree, so the two shapes may differ: 6 x 4 can be copied into 8
    // x 3.
    GGML_V3_CUDA_ASSERT(ne == ggml_v3_nelements(src1));
    // Both ends must be wholly on the GPU; host and split tensors fail here.
    GGML_V3_CUDA_ASSERT(src0->backend == GGML_V3_BACKEND_GPU);
    GGML_V3_CUDA_ASSERT(src1->backend == GGML_V3_BACKEND_GPU);
    // Caps the byte size of either tensor at what an int can hold.
    GGML_V3_CUDA_ASSERT(ggml_v3_nbytes(src0) <= INT_MAX);
    GGML_V3_CUDA_ASSERT(ggml_v3_nbytes(src1) <= INT_MAX);
    // At most three dimensions are in use on either side.
    GGML_V3_CUDA_ASSERT(src0->ne[3] == 1);
    GGML_V3_CUDA_ASSERT(src1->ne[3] == 1);
    ggml_v3_cuda_set_device(g_main_device_v3);
    // The work goes to stream 0 of the main device, and this function does not wait for it.
    cudaStream_t main_stream = g_cudaStreams_v3[g_main_device_v3][0];
    const shadow s0(src0), s1(src1);
    ggml_cuda_cpy_launch(&s0.t, &s1.t, static_cast<const char *>(ggml_v3_cuda_main_data(src0)),
                         static_cast<char *>(ggml_v3_cuda_main_data(src1)), main_stream);
}

// Turns direct access between the main device and the others on for batches of up to 128 and off
// above that: 128 enables it, 129 disables it. A repeated request for the current state returns
// before the costly synchronisation.
void ggml_v3_cuda_set_peer_access(const int n_tokens) {
    const bool enable = n_tokens <= 128;
    if (enable == g_cuda_peer_access_on_v3) {
        return;
    }
    // A separate first loop, so that every device has finished its work before the access of any
    // pair is changed.
    for (int id = 0; id < g_device_count_v3; ++id) {
        ggml_v3_cuda_set_device(id);
        CUDA_V3_CHECK(cudaDeviceSynchronize());
    }
    for (int id = 0; id < g_device_count_v3; ++id) {
        ggml_v3_cuda_set_device(id);
        for (int id_other = 0; id_other < g_device_count_v3; ++id_other) {
            // Only pairs that include the main device matter. With devices 0, 1, 2 and main device
            // 0, the pairs 0-1 and 0-2 are set in both directions, while 1-2 is skipped.
            if (id == id_other || (id != g_main_device_v3 && id_other != g_main_device_v3)) continue;
            int can_access_peer;
            CUDA_V3_CHECK(cudaDeviceCanAccessPeer(&can_access_peer, id, id_other));
            if (can_access_peer) {
                if (enable) {
                    // The call grants the current device access to id_other. Access is one-way,
                    // which is why the loops visit both orders of a pair.
                    CUDA_V3_CHECK(cudaDeviceEnablePeerAccess(id_other, 0));
                } else {
                    CUDA_V3_CHECK(cudaDeviceDisablePeerAccess(id_other));
                }
            }
        }
    }
    // Set even if no pair supports peer access, so the devices are not synchronised again for the
    // same request.
    g_cuda_peer_access_on_v3 = enable;
}

namespace {

// The device's columns of the v3 operation table: the driver of each operation the device takes,
// and which of its nodes it takes. One row per operation in enum order, beside the CPU table.
using node_supports_fn = bool (*)(const ggml_v3_tensor * node);
using device_row = lectern::exec::device_row<ggml_v3_op, ggml_v3_cuda_func_t, node_supports_fn>;
using unary_device_row = lectern::exec::device_row<ggml_v3_unary_op, ggml_v3_cuda_func_t, node_supports_fn>;

// The unary kinds with device code.
constexpr unary_device_row U(ggml_v3_unary_op op) { return unary_device_row(op); }
// A row without runs() has no entry, and unary_on_device then keeps that kind off the device.
constexpr unary_device_row kUnaryDevice[lectern::v3::kUnaryOpCount] = {
    U(GGML_V3_UNARY_OP_ABS),
    U(GGML_V3_UNARY_OP_SGN),
    U(GGML_V3_UNARY_OP_NEG),
    U(GGML_V3_UNARY_OP_STEP),
    U(GGML_V3_UNARY_OP_TANH).runs(ggml_v3_cuda_tanh),
    U(GGML_V3_UNARY_OP_ELU),
    U(GGML_V3_UNARY_OP_RELU).runs(ggml_v3_cuda_relu),
    U(GGML_V3_UNARY_OP_GELU).runs(ggml_v3_cuda_gelu),
    U(GGML_V3_UNARY_OP_GELU_QUICK).runs(ggml_v3_cuda_gelu_quick),
    U(GGML_V3_UNARY_OP_SILU).runs(ggml_v3_cuda_silu),
};
// unary_row_of indexes the table by the kind's value, so a row out of order would run the wrong
// function; this stops the build instead.
static_assert(lectern::exec::rows_in_order(kUnaryDevice, lectern::v3::kUnaryOpCount),
              "one device row per unary kind, in enum order");

const unary_device_row * unary_row_of(const ggml_v3_tensor * node) {
    // As an unsigned number, a negative kind is also beyond the table and gives null.
    const unsigned kind = static_cast<unsigned>(ggml_v3_get_unary_op(node));
    return kind < static_cast<unsigned>(lectern::v3::kUnaryOpCount) ? &kUnaryDevice[kind] : nullptr;
}
bool unary_on_device(const ggml_v3_tensor * node) {
    const unary_device_row * r = unary_row_of(node);
    return r != nullptr && r->entry != nullptr;
}
// The kind is read from dst, which is the node itself. The row is used without a null check
// because ggml_v3_cuda_choose returns this driver after unary_on_device has accepted the node.
void ggml_v3_cuda_unary(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    unary_row_of(dst)->entry(src0, src1, dst);
}

// The driver multiplies matching outer planes only.
bool planes_match(const ggml_v3_tensor * node) { return node->src[0]->ne[3] == node->src[1]->ne[3]; }

// A row with no entry until runs() adds a driver and, where given, a test on the node.
constexpr device_row R(ggml_v3_op op) { return device_row(op); }

// A row without a driver leaves its operation to the caller. MUL_MAT and UNARY also carry a test,
// so the device may take one node of such an operation and refuse another.
constexpr device_row kDevice[GGML_V3_OP_COUNT] = {
    R(GGML_V3_OP_NONE).runs(ggml_v3_cuda_nop),
    R(GGML_V3_OP_DUP).runs(ggml_v3_cuda_dup),
    R(GGML_V3_OP_ADD).runs(ggml_v3_cuda_add),
    R(GGML_V3_OP_ADD1),
    R(GGML_V3_OP_ACC).runs(ggml_v3_cuda_acc),
    R(GGML_V3_OP_SUB),
    R(GGML_V3_OP_MUL).runs(ggml_v3_cuda_mul),
    R(GGML_V3_OP_DIV).runs(ggml_v3_cuda_div),
    R(GGML_V3_OP_SQR).runs(ggml_v3_cuda_sqr),
    R(GGML_V3_OP_SQRT),
    R(GGML_V3_OP_LOG),
    R(GGML_V3_OP_SUM),
    R(GGML_V3_OP_SUM_ROWS).runs(ggml_v3_cuda_sum_rows),
    R(GGML_V3_OP_MEAN),
    R(GGML_V3_OP_ARGMAX),
    R(GGML_V3_OP_REPEAT).runs(ggml_v3_cuda_repeat),
    R(GGML_V3_OP_REPEAT_BACK),
    R(GGML_V3_OP_CONCAT).runs(ggml_v3_cuda_concat),
    R(GGML_V3_OP_SILU_BACK),
    R(GGML_V3_OP_NORM).runs(ggml_v3_cuda_norm),
    R(GGML_V3_OP_RMS_NORM).runs(ggml_v3_cuda_rms_norm),
    R(GGML_V3_OP_RMS_NORM_BACK),
    R(GGML_V3_OP_GROUP_NORM).runs(ggml_v3_cuda_group_norm),
    R(GGML_V3_OP_MUL_MAT).runs(ggml_v3_cuda_mul_mat_dispatch, planes_match),
    R(GGML_V3_OP_MUL_MAT_ID).runs(ggml_v3_cuda_mul_mat_id),
    R(GGML_V3_OP_OUT_PROD),
    R(GGML_V3_OP_SCALE).runs(ggml_v3_cuda_scale),
    R(GGML_V3_OP_SET),
    R(GGML_V3_OP_CPY).runs(ggml_v3_cuda_cpy_node),
    R(GGML_V3_OP_CONT).runs(ggml_v3_cuda_dup),
    R(GGML_V3_OP_RESHAPE).runs(ggml_v3_cuda_nop),
    R(GGML_V3_OP_VIEW).runs(ggml_v3_cuda_nop),
    R(GGML_V3_OP_PERMUTE).runs(ggml_v3_cuda_nop),
    R(GGML_V3_OP_TRANSPOSE).runs(ggml_v3_cuda_nop),
    R(GGML_V3_OP_GET_ROWS).runs(ggml_v3_cuda_get_rows),
    R(GGML_V3_OP_GET_ROWS_BACK),
    R(GGML_V3_OP_DIAG),
    R(GGML_V3_OP_DIAG_MASK_INF).runs(ggml_v3_cuda_diag_mask_inf),
    R(GGML_V3_OP_DIAG_MASK_ZERO),
    R(GGML_V3_OP_SOFT_MAX).runs(ggml_v3_cuda_soft_max),
    R(GGML_V3_OP_SOFT_MAX_BACK),
    R(GGML_V3_OP_ROPE).runs(ggml_v3_cuda_rope),
    R(GGML_V3_OP_ROPE_BACK),
    R(GGML_V3_OP_ALIBI).runs(ggml_v3_cuda_alibi),
    R(GGML_V3_OP_CLAMP).runs(ggml_v3_cuda_clamp),
    R(GGML_V3_OP_CONV_TRANSPOSE_1D),
    R(GGML_V3_OP_IM2COL).runs(ggml_v3_cuda_im2col),
    R(GGML_V3_OP_CONV_TRANSPOSE_2D),
    R(GGML_V3_OP_POOL_1D),
    R(GGML_V3_OP_POOL_2D),
    R(GGML_V3_OP_UPSCALE).runs(ggml_v3_cuda_upscale),
    R(GGML_V3_OP_PAD).runs(ggml_v3_cuda_pad),
    R(GGML_V3_OP_ARGSORT).runs(ggml_v3_cuda_argsort),
    R(GGML_V3_OP_LEAKY_RELU).runs(ggml_v3_cuda_leaky_relu),
    R(GGML_V3_OP_FLASH_ATTN),
    R(GGML_V3_OP_FLASH_FF),
    R(GGML_V3_OP_FLASH_ATTN_BACK),
    R(GGML_V3_OP_WIN_PART),
    R(GGML_V3_OP_WIN_UNPART),
    R(GGML_V3_OP_GET_REL_POS),
    R(GGML_V3_OP_ADD_REL_POS),
    R(GGML_V3_OP_UNARY).runs(ggml_v3_cuda_unary, unary_on_device),
    R(GGML_V3_OP_MAP_UNARY),
    R(GGML_V3_OP_MAP_BINARY),
    R(GGML_V3_OP_MAP_CUSTOM1_F32),
    R(GGML_V3_OP_MAP_CUSTOM2_F32),
    R(GGML_V3_OP_MAP_CUSTOM3_F32),
    R(GGML_V3_OP_MAP_CUSTOM1),
    R(GGML_V3_OP_MAP_CUSTOM2),
    R(GGML_V3_OP_MAP_CUSTOM3),
    R(GGML_V3_OP_CROSS_ENTROPY_LOSS),
    R(GGML_V3_OP_CROSS_ENTROPY_LOSS_BACK),
};
// Protects the direct indexing by tensor->op in ggml_v3_cuda_choose: a missing or swapped row
// fails the build.
static_assert(lectern::exec::rows_in_order(kDevice, GGML_V3_OP_COUNT), "one device row per operation, in enum order");

}  // namespace

// Decides whether the device takes a node and returns its driver, or null if not. It launches
// nothing, so it can be asked without running the node.
ggml_v3_cuda_func_t ggml_v3_cuda_choose(const ggml_v3_tensor * tensor) {
    if (!g_cublas_loaded_v3 || g_device_count_v3 <= 0) return nullptr;
    const ggml_v3_tensor * src0 = tensor->src[0];
    const ggml_v3_tensor * src1 = tensor->src[1];
    // One operand or the result on the device is enough. src0 is judged by ggml_v3_cuda_on_device,
    // while src1 and the result must be on the GPU backend exactly.
    const bool any_on_device = tensor->backend == GGML_V3_BACKEND_GPU ||
                               (src0 != nullptr && ggml_v3_cuda_on_device(src0)) ||
                               (src1 != nullptr && src1->backend == GGML_V3_BACKEND_GPU);
    const bool product = tensor->op == GGML_V3_OP_MUL_MAT || tensor->op == GGML_V3_OP_MUL_MAT_ID;
    // Host-resident matrix products large enough to pay for their transfers run on the device too.
    if (!any_on_device && !(product && ggml_v3_cuda_can_mul_mat(src0, src1, const_cast<ggml_v3_tensor *>(tensor)))) {
        return nullptr;
    }
    // Must precede the table access below; the cast covers negative values too.
    if (static_cast<unsigned>(tensor->op) >= static_cast<unsigned>(GGML_V3_OP_COUNT)) return nullptr;
    const device_row & row = kDevice[tensor->op];
    // A missing test accepts every node of the operation. A MUL_MAT whose operands differ in ne[3]
    // is refused here even if its data is on the device.
    if (row.entry == nullptr || (row.supports != nullptr && !row.supports(tensor))) return nullptr;
    return row.entry;
}

// Returns true if the device takes the node and false if the caller has to compute it. True does
// not mean that the calling worker issued anything.
bool ggml_v3_cuda_compute_forward(struct ggml_v3_compute_params * params, struct ggml_v3_tensor * tensor) {
    const ggml_v3_cuda_func_t func = ggml_v3_cuda_choose(tensor);
    // The choice does not look at params, so workers asking about the same node in the same state
    // get the same answer, whatever their index or phase.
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
    // Runs after the switch above, so the driver sees the peer access chosen for this batch.
    func(tensor->src[0], tensor->src[1], tensor);
    return true;
}
