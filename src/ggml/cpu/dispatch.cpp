// The CPU forward dispatcher: hands one node, for one task and phase, to its operation's kernel.
#include "ggml/compute.h"
#include "ggml/cpu/kernel.h"
#include "ggml/cpu/ops.h"

namespace {

inline bool is_type(const ggml_tensor * t, ggml_type type) { return t && t->type == type; }

}  // namespace

void ggml_compute_node_cpu(struct ggml_compute_params * params, struct ggml_tensor * tensor) {
    GGML_ASSERT(params);
    GGML_ASSERT(tensor->src[0] == NULL || tensor->src[0]->backend == GGML_BACKEND_CPU);
    GGML_ASSERT(tensor->src[1] == NULL || tensor->src[1]->backend == GGML_BACKEND_CPU);

    const ggml_tensor * src0 = tensor->src[0];
    const ggml_tensor * src1 = tensor->src[1];

    switch (tensor->op) {
        case GGML_OP_NONE:
        case GGML_OP_RESHAPE:
        case GGML_OP_VIEW:
        case GGML_OP_PERMUTE:
        case GGML_OP_TRANSPOSE:
            break;
        case GGML_OP_DUP:
        case GGML_OP_CPY:
        case GGML_OP_CONT:
            ggml_cpu_dup(params, tensor);
            break;
        case GGML_OP_ADD:
            ggml_cpu_add(params, tensor);
            break;
        case GGML_OP_ADD1:
            ggml_cpu_add1(params, tensor);
            break;
        case GGML_OP_ACC:
            ggml_cpu_acc(params, tensor);
            break;
        case GGML_OP_SUB:
            ggml_cpu_sub(params, tensor);
            break;
        case GGML_OP_MUL:
            ggml_cpu_mul(params, tensor);
            break;
        case GGML_OP_DIV:
            ggml_cpu_div(params, tensor);
            break;
        case GGML_OP_SQR:
            GGML_REQUIRE(is_type(src0, GGML_TYPE_F32));
            ggml_cpu_sqr(params, tensor);
            break;
        case GGML_OP_SQRT:
            GGML_REQUIRE(is_type(src0, GGML_TYPE_F32));
            ggml_cpu_sqrt(params, tensor);
            break;
        case GGML_OP_LOG:
            GGML_REQUIRE(is_type(src0, GGML_TYPE_F32));
            ggml_cpu_log(params, tensor);
            break;
        case GGML_OP_SUM:
            GGML_REQUIRE((is_type(src0, GGML_TYPE_F32) || is_type(src0, GGML_TYPE_F16)));
            ggml_cpu_sum(params, tensor);
            break;
        case GGML_OP_SUM_ROWS:
            ggml_cpu_sum_rows(params, tensor);
            break;
        case GGML_OP_MEAN:
            GGML_REQUIRE(is_type(src0, GGML_TYPE_F32));
            ggml_cpu_mean(params, tensor);
            break;
        case GGML_OP_ARGMAX:
            GGML_REQUIRE(is_type(src0, GGML_TYPE_F32));
            ggml_cpu_argmax(params, tensor);
            break;
        case GGML_OP_REPEAT:
            ggml_cpu_repeat(params, tensor);
            break;
        case GGML_OP_REPEAT_BACK:
            ggml_cpu_repeat_back(params, tensor);
            break;
        case GGML_OP_CONCAT:
            GGML_REQUIRE((is_type(src0, GGML_TYPE_F32) || is_type(src0, GGML_TYPE_I32)));
            ggml_cpu_concat(params, tensor);
            break;
        case GGML_OP_SILU_BACK:
            ggml_cpu_silu_back(params, tensor);
            break;
        case GGML_OP_NORM:
            ggml_cpu_norm(params, tensor);
            break;
        case GGML_OP_RMS_NORM:
            GGML_REQUIRE(is_type(src0, GGML_TYPE_F32));
            ggml_cpu_rms_norm(params, tensor);
            break;
        case GGML_OP_RMS_NORM_BACK:
            ggml_cpu_rms_norm_back(params, tensor);
            break;
        case GGML_OP_GROUP_NORM:
            ggml_cpu_group_norm(params, tensor);
            break;
        case GGML_OP_MUL_MAT:
            ggml_cpu_mul_mat(params, tensor);
            break;
        case GGML_OP_MUL_MAT_ID:
            ggml_cpu_mul_mat_id(params, tensor);
            break;
        case GGML_OP_OUT_PROD:
            ggml_cpu_out_prod(params, tensor);
            break;
        case GGML_OP_SCALE:
            GGML_REQUIRE(is_type(src0, GGML_TYPE_F32));
            ggml_cpu_scale(params, tensor);
            break;
        case GGML_OP_SET:
            ggml_cpu_set(params, tensor);
            break;
        case GGML_OP_GET_ROWS:
            ggml_cpu_get_rows(params, tensor);
            break;
        case GGML_OP_GET_ROWS_BACK:
            ggml_cpu_get_rows_back(params, tensor);
            break;
        case GGML_OP_DIAG:
            ggml_cpu_diag(params, tensor);
            break;
        case GGML_OP_DIAG_MASK_INF:
            GGML_REQUIRE(is_type(src0, GGML_TYPE_F32));
            ggml_cpu_diag_mask_inf(params, tensor);
            break;
        case GGML_OP_DIAG_MASK_ZERO:
            GGML_REQUIRE(is_type(src0, GGML_TYPE_F32));
            ggml_cpu_diag_mask_zero(params, tensor);
            break;
        case GGML_OP_SOFT_MAX:
            GGML_REQUIRE(is_type(src0, GGML_TYPE_F32));
            ggml_cpu_soft_max(params, tensor);
            break;
        case GGML_OP_SOFT_MAX_BACK:
            ggml_cpu_soft_max_back(params, tensor);
            break;
        case GGML_OP_ROPE:
            GGML_REQUIRE((is_type(src0, GGML_TYPE_F32) || is_type(src0, GGML_TYPE_F16)));
            if (params->type == GGML_TASK_COMPUTE) {
                ggml_cpu_rope(params, tensor);
            }
            break;
        case GGML_OP_ROPE_BACK:
            GGML_REQUIRE((is_type(src0, GGML_TYPE_F32) || is_type(src0, GGML_TYPE_F16)));
            if (params->type == GGML_TASK_COMPUTE) {
                ggml_cpu_rope_back(params, tensor);
            }
            break;
        case GGML_OP_ALIBI:
            ggml_cpu_alibi(params, tensor);
            break;
        case GGML_OP_CLAMP:
            GGML_REQUIRE(is_type(src0, GGML_TYPE_F32));
            ggml_cpu_clamp(params, tensor);
            break;
        case GGML_OP_CONV_TRANSPOSE_1D:
            ggml_cpu_conv_transpose_1d(params, tensor);
            break;
        case GGML_OP_IM2COL:
            ggml_cpu_im2col(params, tensor);
            break;
        case GGML_OP_CONV_TRANSPOSE_2D:
            ggml_cpu_conv_transpose_2d(params, tensor);
            break;
        case GGML_OP_POOL_1D:
            ggml_cpu_pool_1d(params, tensor);
            break;
        case GGML_OP_POOL_2D:
            ggml_cpu_pool_2d(params, tensor);
            break;
        case GGML_OP_UPSCALE:
            GGML_REQUIRE(is_type(src0, GGML_TYPE_F32));
            ggml_cpu_upscale(params, tensor);
            break;
        case GGML_OP_PAD:
            GGML_REQUIRE(is_type(src0, GGML_TYPE_F32));
            ggml_cpu_pad(params, tensor);
            break;
        case GGML_OP_ARGSORT:
            GGML_REQUIRE(is_type(src0, GGML_TYPE_F32));
            ggml_cpu_argsort(params, tensor);
            break;
        case GGML_OP_LEAKY_RELU:
            GGML_REQUIRE(is_type(src0, GGML_TYPE_F32));
            ggml_cpu_leaky_relu(params, tensor);
            break;
        case GGML_OP_FLASH_ATTN: {
            const int32_t t = tensor->op_params[0];
            GGML_ASSERT(t == 0 || t == 1);
            GGML_REQUIRE((is_type(src0, GGML_TYPE_F32) || is_type(src0, GGML_TYPE_F16)));
            ggml_cpu_flash_attn(params, tensor);
            break;
        }
        case GGML_OP_FLASH_FF:
            GGML_REQUIRE(is_type(src1, GGML_TYPE_F16));
            ggml_cpu_flash_ff(params, tensor);
            break;
        case GGML_OP_FLASH_ATTN_BACK: {
            const int32_t t = tensor->op_params[0];
            GGML_ASSERT(t == 0 || t == 1);
            GGML_REQUIRE(is_type(src0, GGML_TYPE_F32));
            ggml_cpu_flash_attn_back(params, tensor);
            break;
        }
        case GGML_OP_WIN_PART:
            GGML_REQUIRE(is_type(src0, GGML_TYPE_F32));
            ggml_cpu_win_part(params, tensor);
            break;
        case GGML_OP_WIN_UNPART:
            GGML_REQUIRE(is_type(src0, GGML_TYPE_F32));
            ggml_cpu_win_unpart(params, tensor);
            break;
        case GGML_OP_GET_REL_POS:
            GGML_REQUIRE(is_type(src0, GGML_TYPE_F16));
            ggml_cpu_get_rel_pos(params, tensor);
            break;
        case GGML_OP_ADD_REL_POS:
            GGML_REQUIRE(is_type(src0, GGML_TYPE_F32));
            ggml_cpu_add_rel_pos(params, tensor);
            break;
        case GGML_OP_UNARY:
            ggml_cpu_unary(params, tensor);
            break;
        case GGML_OP_MAP_UNARY:
            ggml_cpu_map_unary(params, tensor);
            break;
        case GGML_OP_MAP_BINARY:
            ggml_cpu_map_binary(params, tensor);
            break;
        case GGML_OP_MAP_CUSTOM1_F32:
            ggml_cpu_map_custom1_f32(params, tensor);
            break;
        case GGML_OP_MAP_CUSTOM2_F32:
            ggml_cpu_map_custom2_f32(params, tensor);
            break;
        case GGML_OP_MAP_CUSTOM3_F32:
            ggml_cpu_map_custom3_f32(params, tensor);
            break;
        case GGML_OP_MAP_CUSTOM1:
            ggml_cpu_map_custom1(params, tensor);
            break;
        case GGML_OP_MAP_CUSTOM2:
            ggml_cpu_map_custom2(params, tensor);
            break;
        case GGML_OP_MAP_CUSTOM3:
            ggml_cpu_map_custom3(params, tensor);
            break;
        case GGML_OP_CROSS_ENTROPY_LOSS:
            GGML_REQUIRE(is_type(src0, GGML_TYPE_F32));
            ggml_cpu_cross_entropy_loss(params, tensor);
            break;
        case GGML_OP_CROSS_ENTROPY_LOSS_BACK:
            ggml_cpu_cross_entropy_loss_back(params, tensor);
            break;
        case GGML_OP_COUNT:
        default:
            GGML_ASSERT(false);
            break;
    }
}
