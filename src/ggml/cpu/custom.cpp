// Custom-function operations: the caller's row functions (MAP_UNARY, MAP_BINARY) and whole-node
// functions (MAP_CUSTOMn_F32 once, MAP_CUSTOMn on every task), called in the COMPUTE phase only.
#include "ggml/cpu/kernel.h"
#include "ggml/cpu/ops.h"

using lectern::cpu::at;
using lectern::cpu::op_param_ptr;

namespace {

typedef void (*unary_row_fn)(int n, float * dst, const float * src0);
typedef void (*binary_row_fn)(int n, float * dst, const float * src0, const float * src1);
typedef void (*custom1_f32_fn)(ggml_tensor * dst, const ggml_tensor * a);
typedef void (*custom2_f32_fn)(ggml_tensor * dst, const ggml_tensor * a, const ggml_tensor * b);
typedef void (*custom3_f32_fn)(ggml_tensor * dst, const ggml_tensor * a, const ggml_tensor * b, const ggml_tensor * c);
typedef void (*custom1_fn)(ggml_tensor * dst, const ggml_tensor * a, int ith, int nth, void * userdata);
typedef void (*custom2_fn)(ggml_tensor * dst, const ggml_tensor * a, const ggml_tensor * b, int ith, int nth,
                           void * userdata);
typedef void (*custom3_fn)(ggml_tensor * dst, const ggml_tensor * a, const ggml_tensor * b, const ggml_tensor * c,
                           int ith, int nth, void * userdata);

// Parameter record of MAP_CUSTOM1..3: the function (slots 0-1), the task count (slot 2) and the
// caller's pointer (slots 4-5).
constexpr int kUserdataSlot = 4;

}  // namespace

void ggml_cpu_map_unary(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const auto fun = op_param_ptr<unary_row_fn>(dst, 0);
    const ggml_tensor * src0 = dst->src[0];
    GGML_REQUIRE(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    // Rows are addressed by the flat row index times nb[1].
    GGML_ASSERT(ggml_is_contiguous_except_dim_1(src0));
    GGML_ASSERT(ggml_is_contiguous_except_dim_1(dst));
    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }
    const int64_t n = ggml_nrows(src0);
    const int nc = static_cast<int>(src0->ne[0]);
    for (int64_t i = 0; i < n; ++i) {
        fun(nc, at<float>(dst, i * dst->nb[1]), at<const float>(src0, i * src0->nb[1]));
    }
}

void ggml_cpu_map_binary(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const auto fun = op_param_ptr<binary_row_fn>(dst, 0);
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    GGML_REQUIRE(src0->type == GGML_TYPE_F32);
    // The row function reads src1 as floats, row for row with src0.
    GGML_REQUIRE(src1->type == GGML_TYPE_F32);
    GGML_ASSERT(ggml_is_contiguous_except_dim_1(src0));
    GGML_ASSERT(ggml_is_contiguous_except_dim_1(src1));
    GGML_ASSERT(ggml_is_contiguous_except_dim_1(dst));
    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }
    const int64_t n = ggml_nrows(src0);
    const int nc = static_cast<int>(src0->ne[0]);
    for (int64_t i = 0; i < n; ++i) {
        fun(nc, at<float>(dst, i * dst->nb[1]), at<const float>(src0, i * src0->nb[1]),
            at<const float>(src1, i * src1->nb[1]));
    }
}

void ggml_cpu_map_custom1_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }
    op_param_ptr<custom1_f32_fn>(dst, 0)(dst, dst->src[0]);
}

void ggml_cpu_map_custom2_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }
    op_param_ptr<custom2_f32_fn>(dst, 0)(dst, dst->src[0], dst->src[1]);
}

void ggml_cpu_map_custom3_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }
    op_param_ptr<custom3_f32_fn>(dst, 0)(dst, dst->src[0], dst->src[1], dst->src[2]);
}

void ggml_cpu_map_custom1(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }
    op_param_ptr<custom1_fn>(dst, 0)(dst, dst->src[0], params->ith, params->nth,
                                     op_param_ptr<void *>(dst, kUserdataSlot));
}

void ggml_cpu_map_custom2(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }
    op_param_ptr<custom2_fn>(dst, 0)(dst, dst->src[0], dst->src[1], params->ith, params->nth,
                                     op_param_ptr<void *>(dst, kUserdataSlot));
}

void ggml_cpu_map_custom3(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }
    op_param_ptr<custom3_fn>(dst, 0)(dst, dst->src[0], dst->src[1], dst->src[2], params->ith, params->nth,
                                     op_param_ptr<void *>(dst, kUserdataSlot));
}
