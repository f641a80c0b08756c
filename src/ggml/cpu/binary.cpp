// Two-operand arithmetic kernels: ADD, ADD1, SUB, MUL and DIV, with broadcasting of src1 over
// src0 and the half-precision and block-quantized forms. Every element is one IEEE operation
// (no contraction), so the 8-lane, 4-lane and scalar paths agree bit for bit.
#include <cstdio>

#include "core/fp16.h"
#include "ggml/cpu/kernel.h"
#include "ggml/cpu/ops.h"
#include "ggml/cpu/vec.h"

using lectern::core::fp16_to_fp32;
using lectern::core::fp32_to_fp16;
using lectern::cpu::at;
using lectern::cpu::block_split;

namespace {

// Refusal of a type that lacks a converter the kernel needs, naming the type.
[[noreturn]] void fail_type(int line, const char * what, ggml_type type) {
    char msg[160];
    snprintf(msg, sizeof msg, "%s (type %s)", what, ggml_type_name(type));
    ggml_assert_fail(GGML_ASSERT_FILE, line, msg);
    abort();
}

// Row ir of a tensor with counts ne1, ne2 split into (i1, i2, i3).
struct row_index {
    int64_t i1, i2, i3;
};

inline row_index split_row(int64_t ir, int64_t ne1, int64_t ne2) {
    const int64_t i3 = ir / (ne2 * ne1);
    const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
    const int64_t i1 = ir - i3 * ne2 * ne1 - i2 * ne1;
    return {i1, i2, i3};
}

// Byte offset of row (i1, i2, i3) of t, and a typed pointer to it.
inline size_t row_offset(const ggml_tensor * t, const row_index & r) {
    return r.i1 * t->nb[1] + r.i2 * t->nb[2] + r.i3 * t->nb[3];
}

template <typename T>
inline T * row_at(const ggml_tensor * t, const row_index & r) {
    return at<T>(t, row_offset(t, r));
}

// Broadcast loop of ADD, MUL and DIV over the rows [first, end) taken with a stride.
template <typename VecOp, typename ScalarOp>
void broadcast_rows(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, int64_t first,
                    int64_t step, int64_t nr, VecOp vec_op, ScalarOp scalar_op, int64_t end) {
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const size_t nb10 = src1->nb[0];
    GGML_UNUSED(nr);
    for (int64_t ir = first; ir < end; ir += step) {
        const row_index r = split_row(ir, ne01, ne02);
        const int64_t i11 = r.i1 % ne11, i12 = r.i2 % ne12, i13 = r.i3 % ne13;
        float * d = row_at<float>(dst, r);
        const float * s0 = row_at<const float>(src0, r);
        const char * s1 = at<const char>(src1, row_offset(src1, {i11, i12, i13}));
        if (nb10 == sizeof(float)) {
            const int64_t nseg = ne00 / ne10;
            for (int64_t s = 0; s < nseg; ++s) {
                vec_op(ne10, d + s * ne10, s0 + s * ne10, reinterpret_cast<const float *>(s1));
            }
        } else {
            for (int64_t i0 = 0; i0 < ne00; ++i0) {
                const float b = *reinterpret_cast<const float *>(s1 + (i0 % ne10) * nb10);
                d[i0] = scalar_op(s0[i0], b);
            }
        }
    }
}

void add_f32(const ggml_compute_params * params, const ggml_tensor * src0, const ggml_tensor * src1,
             ggml_tensor * dst) {
    GGML_ASSERT(ggml_can_repeat(src1, src0) && ggml_are_same_shape(src0, dst));
    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }
    GGML_CHECK(dst->nb[0] == sizeof(float), "nb0 == sizeof(float)");
    GGML_CHECK(src0->nb[0] == sizeof(float), "nb00 == sizeof(float)");
    const int64_t nr = ggml_nrows(src0);
    const auto range = block_split(nr, params->ith, params->nth);
    broadcast_rows(src0, src1, dst, range.ir0, 1, nr, lectern::vec::add_f32,
                   [](float a, float b) { return a + b; }, range.ir1);
}

void add_f16_f16(const ggml_compute_params * params, const ggml_tensor * src0, const ggml_tensor * src1,
                 ggml_tensor * dst) {
    GGML_ASSERT(ggml_are_same_shape(src0, src1) && ggml_are_same_shape(src0, dst));
    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }
    GGML_ASSERT(src0->type == GGML_TYPE_F16);
    GGML_ASSERT(src1->type == GGML_TYPE_F16);
    GGML_ASSERT(dst->type == GGML_TYPE_F16);
    GGML_CHECK(dst->nb[0] == sizeof(ggml_fp16_t), "nb0 == sizeof(ggml_fp16_t)");
    GGML_CHECK(src0->nb[0] == sizeof(ggml_fp16_t), "nb00 == sizeof(ggml_fp16_t)");
    GGML_REQUIRE(src1->nb[0] == sizeof(ggml_fp16_t));
    const auto range = block_split(ggml_nrows(src0), params->ith, params->nth);
    const int64_t ne0 = dst->ne[0];
    for (int64_t ir = range.ir0; ir < range.ir1; ++ir) {
        const row_index r = split_row(ir, dst->ne[1], dst->ne[2]);
        ggml_fp16_t * d = row_at<ggml_fp16_t>(dst, r);
        const ggml_fp16_t * a = row_at<const ggml_fp16_t>(src0, r);
        const ggml_fp16_t * b = row_at<const ggml_fp16_t>(src1, r);
        for (int64_t i = 0; i < ne0; ++i) {
            d[i] = fp32_to_fp16(fp16_to_fp32(a[i]) + fp16_to_fp32(b[i]));
        }
    }
}

void add_f16_f32(const ggml_compute_params * params, const ggml_tensor * src0, const ggml_tensor * src1,
                 ggml_tensor * dst) {
    GGML_ASSERT(ggml_are_same_shape(src0, src1) && ggml_are_same_shape(src0, dst));
    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }
    GGML_ASSERT(src0->type == GGML_TYPE_F16);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    if (dst->type == GGML_TYPE_F32) {
        GGML_CHECK(dst->nb[0] == sizeof(float), "nb0 == sizeof(float)");
    } else {
        GGML_ASSERT(dst->type == GGML_TYPE_F16);
        GGML_CHECK(dst->nb[0] == sizeof(ggml_fp16_t), "nb0 == sizeof(ggml_fp16_t)");
    }
    GGML_CHECK(src0->nb[0] == sizeof(ggml_fp16_t), "nb00 == sizeof(ggml_fp16_t)");
    GGML_REQUIRE(src1->nb[0] == sizeof(float));
    const auto range = block_split(ggml_nrows(src0), params->ith, params->nth);
    const int64_t ne0 = dst->ne[0];
    const bool f32_dst = dst->type == GGML_TYPE_F32;
    for (int64_t ir = range.ir0; ir < range.ir1; ++ir) {
        const row_index r = split_row(ir, dst->ne[1], dst->ne[2]);
        const size_t doff = row_offset(dst, r);
        const ggml_fp16_t * a = row_at<const ggml_fp16_t>(src0, r);
        const float * b = row_at<const float>(src1, r);
        if (f32_dst) {
            float * d = at<float>(dst, doff);
            for (int64_t i = 0; i < ne0; ++i) {
                d[i] = fp16_to_fp32(a[i]) + b[i];
            }
        } else {
            ggml_fp16_t * d = at<ggml_fp16_t>(dst, doff);
            for (int64_t i = 0; i < ne0; ++i) {
                d[i] = fp32_to_fp16(fp16_to_fp32(a[i]) + b[i]);
            }
        }
    }
}

void add_q_f32(const ggml_compute_params * params, const ggml_tensor * src0, const ggml_tensor * src1,
               ggml_tensor * dst) {
    GGML_ASSERT(ggml_are_same_shape(src0, src1) && ggml_are_same_shape(src0, dst));
    const ggml_type_traits_t tq = ggml_internal_get_type_traits(src0->type);
    const ggml_type_traits_t td = ggml_internal_get_type_traits(dst->type);
    if (!tq.to_float) {
        fail_type(__LINE__, "src0 has no to_float converter", src0->type);
    }
    if (dst->type != GGML_TYPE_F32 && !td.from_float) {
        fail_type(__LINE__, "dst has no from_float converter", dst->type);
    }
    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }
    const ggml_type type = src0->type;
    GGML_CHECK(src0->nb[0] == ggml_type_size(type), "nb00 == ggml_type_size(type)");
    GGML_CHECK(src1->nb[0] == sizeof(float), "nb10 == sizeof(float)");
    GGML_CHECK(dst->nb[0] <= dst->nb[1], "nb0 <= nb1");
    GGML_CHECK(dst->nb[1] <= dst->nb[2], "nb1 <= nb2");
    GGML_CHECK(dst->nb[2] <= dst->nb[3], "nb2 <= nb3");
    GGML_ASSERT(ggml_is_quantized(src0->type));
    GGML_ASSERT(src1->type == GGML_TYPE_F32);

    const int64_t ne00 = src0->ne[0];
    float * w = static_cast<float *>(params->wdata) + (ne00 + 16) * params->ith;
    const auto range = block_split(ggml_nrows(src0), params->ith, params->nth);
    for (int64_t ir = range.ir0; ir < range.ir1; ++ir) {
        const row_index r = split_row(ir, src0->ne[1], src0->ne[2]);
        const void * a = row_at<const char>(src0, r);
        const float * b = row_at<const float>(src1, r);
        void * d = row_at<char>(dst, r);
        tq.to_float(a, w, static_cast<int>(ne00));
        lectern::vec::add_f32(ne00, w, w, b);
        if (td.from_float) {
            td.from_float(w, d, static_cast<int>(ne00));
        } else {
            memcpy(d, w, dst->ne[0] * dst->nb[0]);
        }
    }
}

void add1_f32(const ggml_compute_params * params, const ggml_tensor * src0, const ggml_tensor * src1,
              ggml_tensor * dst) {
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    GGML_ASSERT(ggml_is_scalar(src1));
    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }
    GGML_CHECK(dst->nb[0] == sizeof(float), "nb0 == sizeof(float)");
    GGML_CHECK(src0->nb[0] == sizeof(float), "nb00 == sizeof(float)");
    const float v = *static_cast<const float *>(src1->data);
    const auto range = block_split(ggml_nrows(src0), params->ith, params->nth);
    const int64_t ne0 = dst->ne[0];
    for (int64_t ir = range.ir0; ir < range.ir1; ++ir) {
        const row_index r = split_row(ir, dst->ne[1], dst->ne[2]);
        float * d = row_at<float>(dst, r);
        const float * a = row_at<const float>(src0, r);
        lectern::vec::acc1_f32(ne0, d, a, v);
    }
}

void add1_f16(const ggml_compute_params * params, const ggml_tensor * src0, const ggml_tensor * src1,
              ggml_tensor * dst) {
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    GGML_ASSERT(ggml_is_scalar(src1));
    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }
    float v;
    if (src1->type == GGML_TYPE_F16) {
        v = fp16_to_fp32(*static_cast<const ggml_fp16_t *>(src1->data));
    } else {
        v = *static_cast<const float *>(src1->data);
    }
    GGML_ASSERT(src0->type == GGML_TYPE_F16);
    if (src1->type == GGML_TYPE_F16) {
        GGML_ASSERT(src1->type == GGML_TYPE_F16);
    } else {
        GGML_ASSERT(src1->type == GGML_TYPE_F32);
    }
    GGML_ASSERT(dst->type == GGML_TYPE_F16);
    GGML_CHECK(dst->nb[0] == sizeof(ggml_fp16_t), "nb0 == sizeof(ggml_fp16_t)");
    GGML_CHECK(src0->nb[0] == sizeof(ggml_fp16_t), "nb00 == sizeof(ggml_fp16_t)");
    const auto range = block_split(ggml_nrows(src0), params->ith, params->nth);
    const int64_t ne0 = dst->ne[0];
    for (int64_t ir = range.ir0; ir < range.ir1; ++ir) {
        const row_index r = split_row(ir, dst->ne[1], dst->ne[2]);
        ggml_fp16_t * d = row_at<ggml_fp16_t>(dst, r);
        const ggml_fp16_t * a = row_at<const ggml_fp16_t>(src0, r);
        for (int64_t i = 0; i < ne0; ++i) {
            d[i] = fp32_to_fp16(fp16_to_fp32(a[i]) + v);
        }
    }
}

void add1_q_f32(const ggml_compute_params * params, const ggml_tensor * src0, const ggml_tensor * src1,
                ggml_tensor * dst) {
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    GGML_ASSERT(ggml_is_scalar(src1));
    const ggml_type_traits_t tq = ggml_internal_get_type_traits(src0->type);
    if (!tq.to_float) {
        fail_type(__LINE__, "src0 has no to_float converter", src0->type);
    }
    if (!tq.from_float) {
        fail_type(__LINE__, "src0 has no from_float converter", src0->type);
    }
    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }
    const float v = *static_cast<const float *>(src1->data);
    const ggml_type type = src0->type;
    GGML_CHECK(src0->nb[0] == ggml_type_size(type), "nb00 == ggml_type_size(type)");
    GGML_CHECK(dst->nb[0] <= dst->nb[1], "nb0 <= nb1");
    GGML_CHECK(dst->nb[1] <= dst->nb[2], "nb1 <= nb2");
    GGML_CHECK(dst->nb[2] <= dst->nb[3], "nb2 <= nb3");
    GGML_ASSERT(ggml_is_quantized(src0->type));
    GGML_ASSERT(dst->type == src0->type);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);

    const int64_t ne0 = dst->ne[0];
    float * w = static_cast<float *>(params->wdata) + (ne0 + 16) * params->ith;
    const auto range = block_split(ggml_nrows(src0), params->ith, params->nth);
    for (int64_t ir = range.ir0; ir < range.ir1; ++ir) {
        const row_index r = split_row(ir, dst->ne[1], dst->ne[2]);
        const void * a = row_at<const char>(src0, r);
        void * d = row_at<char>(dst, r);
        tq.to_float(a, w, static_cast<int>(ne0));
        lectern::vec::acc1_f32(ne0, w, w, v);
        tq.from_float(w, d, static_cast<int>(ne0));
    }
}

}  // namespace

void ggml_cpu_add(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    switch (src0->type) {
        case GGML_TYPE_F32:
            // The broadcast loop reads src1 and writes dst as f32.
            GGML_REQUIRE(src1->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32);
            add_f32(params, src0, src1, dst);
            break;
        case GGML_TYPE_F16:
            if (src1->type == GGML_TYPE_F16) {
                add_f16_f16(params, src0, src1, dst);
            } else if (src1->type == GGML_TYPE_F32) {
                add_f16_f32(params, src0, src1, dst);
            } else {
                GGML_ASSERT(false);
            }
            break;
        default:
            GGML_REQUIRE(lectern::cpu::is_block_storage_type(src0->type));
            add_q_f32(params, src0, src1, dst);
            break;
    }
}

void ggml_cpu_add1(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    switch (src0->type) {
        case GGML_TYPE_F32:
            GGML_REQUIRE(src1->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32);
            add1_f32(params, src0, src1, dst);
            break;
        case GGML_TYPE_F16:
            GGML_REQUIRE(src1->type == GGML_TYPE_F16 || src1->type == GGML_TYPE_F32);
            add1_f16(params, src0, src1, dst);
            break;
        default:
            GGML_REQUIRE(lectern::cpu::is_block_storage_type(src0->type) || src0->type == GGML_TYPE_Q8_1);
            add1_q_f32(params, src0, src1, dst);
            break;
    }
}

void ggml_cpu_sub(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    GGML_REQUIRE(src0->type == GGML_TYPE_F32);
    GGML_REQUIRE(src1->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32);
    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }
    GGML_CHECK(dst->nb[0] == sizeof(float), "nb0 == sizeof(float)");
    GGML_CHECK(src0->nb[0] == sizeof(float), "nb00 == sizeof(float)");
    const int64_t nr = ggml_nrows(src0);
    const int64_t ne0 = dst->ne[0];
    const size_t nb10 = src1->nb[0];
    for (int64_t ir = 0; ir < nr; ++ir) {
        const row_index r = split_row(ir, dst->ne[1], dst->ne[2]);
        float * d = row_at<float>(dst, r);
        const float * a = row_at<const float>(src0, r);
        const char * b = row_at<const char>(src1, r);
        if (nb10 == sizeof(float)) {
            lectern::vec::sub_f32(ne0, d, a, reinterpret_cast<const float *>(b));
        } else {
            for (int64_t i = 0; i < ne0; ++i) {
                d[i] = a[i] - *reinterpret_cast<const float *>(b + i * nb10);
            }
        }
    }
}

namespace {

template <typename VecOp, typename ScalarOp>
void mul_div_f32(const ggml_compute_params * params, ggml_tensor * dst, VecOp vec_op, ScalarOp scalar_op) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    GGML_ASSERT(ggml_can_repeat(src1, src0) && ggml_are_same_shape(src0, dst));
    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }
    GGML_CHECK(dst->nb[0] == sizeof(float), "nb0 == sizeof(float)");
    GGML_CHECK(src0->nb[0] == sizeof(float), "nb00 == sizeof(float)");
    const int64_t nr = ggml_nrows(src0);
    broadcast_rows(src0, src1, dst, params->ith, params->nth, nr, vec_op, scalar_op, nr);
}

}  // namespace

void ggml_cpu_mul(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    GGML_ASSERT(src1->type == GGML_TYPE_F32 && "only f32 src1 supported for now");
    GGML_REQUIRE(src0->type == GGML_TYPE_F32);
    mul_div_f32(params, dst, lectern::vec::mul_f32, [](float a, float b) { return a * b; });
}

void ggml_cpu_div(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    GGML_REQUIRE(src0->type == GGML_TYPE_F32);
    // The broadcast loop reads src1 and writes dst as f32.
    GGML_REQUIRE(src1->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32);
    mul_div_f32(params, dst, lectern::vec::div_f32, [](float a, float b) { return a / b; });
}
