// The members a generation's kernel policy states for the record-free kernel bodies
// (core/kernels) and the planner's rules (core/exec/plan_rules.h). Every member is required: a
// policy that leaves one out, misspells it, or gives a run-time value where the bodies need a
// constant fails to compile here, with the member named, instead of quietly taking another
// generation's behaviour. A generation's policy header ends with
//   static_assert(lectern::kernels::kernel_policy_complete<its_policy>());
//
// The members, by group:
//   sink       fail(line, cond)                   the fatal check, in the generation's words
//   tables     h2f(h), f2h(f), exp_f16(h), gelu_f16(h), traits(type) (its type_size, blck_size,
//              is_quantized, vec_dot_type, vec_dot, to_float, from_float, type_name)
//   types      F32, F16, Q4_0, Q8_0, Q4_K, Q6_K, Q8_K, Q8_1, I8, I16, I32: the type numbers the
//              bodies branch on; is_block_storage(type): a block-quantized storage type
//   layouts    core_layout(type): the type's storage is the layout of core's block format of
//              that name, so core's hand-written kernels for the format (the matrix-product
//              tiles and panels) may run on it; a type of another layout runs the
//              generation's own dot product from its traits
//   rules      unwritable(type), dup_dequantizes, add1_takes_q8_1 (core/kernels/common.h)
//   orders     rms_sum_in_order, softmax_sum_in_order, rope_angle_cache (core/kernels/orders.h)
//   planner    max_row_tasks, unary_kinds, unary_all(kind), mul_mat_id_spare_copy
#pragma once

#include <cstdint>
#include <type_traits>

// Defines trait<P>: whether expr (over P) is well formed.
#define LECTERN_POLICY_DETECT(trait, ...)                                        \
    template <typename P, typename = void>                                       \
    struct trait : std::false_type {};                                           \
    template <typename P>                                                        \
    struct trait<P, std::void_t<decltype(__VA_ARGS__)>> : std::true_type {};

namespace lectern::kernels::policy_members {

LECTERN_POLICY_DETECT(fail, P::fail(0, ""))
LECTERN_POLICY_DETECT(h2f, float(P::h2f(uint16_t{})))
LECTERN_POLICY_DETECT(f2h, uint16_t(P::f2h(0.0f)))
LECTERN_POLICY_DETECT(exp_f16, uint16_t(P::exp_f16(uint16_t{})))
LECTERN_POLICY_DETECT(gelu_f16, uint16_t(P::gelu_f16(uint16_t{})))
LECTERN_POLICY_DETECT(traits, (P::traits(0).type_size, P::traits(0).blck_size, P::traits(0).is_quantized,
                               P::traits(0).vec_dot_type, P::traits(0).vec_dot, P::traits(0).to_float,
                               P::traits(0).from_float, P::traits(0).type_name))
LECTERN_POLICY_DETECT(is_block_storage, bool(P::is_block_storage(0)))
// The type numbers, as constants.
LECTERN_POLICY_DETECT(type_numbers,
                      (std::integral_constant<int, P::F32>{}, std::integral_constant<int, P::F16>{},
                       std::integral_constant<int, P::Q4_0>{}, std::integral_constant<int, P::Q8_0>{},
                       std::integral_constant<int, P::Q4_K>{}, std::integral_constant<int, P::Q6_K>{},
                       std::integral_constant<int, P::Q8_K>{}, std::integral_constant<int, P::Q8_1>{},
                       std::integral_constant<int, P::I8>{}, std::integral_constant<int, P::I16>{},
                       std::integral_constant<int, P::I32>{}))
LECTERN_POLICY_DETECT(core_layout, std::bool_constant<P::core_layout(0)>{})
LECTERN_POLICY_DETECT(unwritable, std::bool_constant<P::unwritable(0)>{})
LECTERN_POLICY_DETECT(dup_dequantizes, std::bool_constant<P::dup_dequantizes>{})
LECTERN_POLICY_DETECT(add1_takes_q8_1, std::bool_constant<P::add1_takes_q8_1>{})
LECTERN_POLICY_DETECT(rms_sum_in_order, std::bool_constant<P::rms_sum_in_order>{})
LECTERN_POLICY_DETECT(softmax_sum_in_order, std::bool_constant<P::softmax_sum_in_order>{})
LECTERN_POLICY_DETECT(rope_angle_cache, std::bool_constant<P::rope_angle_cache>{})
LECTERN_POLICY_DETECT(max_row_tasks, std::integral_constant<int, P::max_row_tasks>{})
LECTERN_POLICY_DETECT(unary_kinds, std::integral_constant<int, P::unary_kinds>{})
LECTERN_POLICY_DETECT(unary_all, bool(P::unary_all(0)))
LECTERN_POLICY_DETECT(mul_mat_id_spare_copy, std::bool_constant<P::mul_mat_id_spare_copy>{})

}  // namespace lectern::kernels::policy_members

namespace lectern::kernels {

template <typename P>
constexpr bool kernel_policy_complete() {
    namespace m = policy_members;
    static_assert(m::fail<P>::value, "a kernel policy states fail(line, cond): how a failed check ends the process");
    static_assert(m::h2f<P>::value && m::f2h<P>::value, "a kernel policy states h2f(half) and f2h(float)");
    static_assert(m::exp_f16<P>::value && m::gelu_f16<P>::value,
                  "a kernel policy states its half tables: exp_f16(half) and gelu_f16(half)");
    static_assert(m::traits<P>::value,
                  "a kernel policy states traits(type) with type_size, blck_size, is_quantized, vec_dot_type, "
                  "vec_dot, to_float, from_float and type_name");
    static_assert(m::is_block_storage<P>::value, "a kernel policy states is_block_storage(type)");
    static_assert(m::type_numbers<P>::value,
                  "a kernel policy states the type numbers F32, F16, Q4_0, Q8_0, Q4_K, Q6_K, Q8_K, Q8_1, I8, I16 and "
                  "I32 as constants");
    static_assert(m::core_layout<P>::value,
                  "a kernel policy states, as a constant per type, core_layout(type): whether the type's storage is "
                  "core's block layout of that name");
    static_assert(m::unwritable<P>::value, "a kernel policy states unwritable(type) as a constant");
    static_assert(m::dup_dequantizes<P>::value, "a kernel policy states dup_dequantizes");
    static_assert(m::add1_takes_q8_1<P>::value, "a kernel policy states add1_takes_q8_1");
    static_assert(m::rms_sum_in_order<P>::value && m::softmax_sum_in_order<P>::value,
                  "a kernel policy states its summation orders: rms_sum_in_order and softmax_sum_in_order");
    static_assert(m::rope_angle_cache<P>::value, "a kernel policy states rope_angle_cache");
    static_assert(m::max_row_tasks<P>::value && m::unary_kinds<P>::value && m::unary_all<P>::value &&
                      m::mul_mat_id_spare_copy<P>::value,
                  "a kernel policy states the planner's max_row_tasks, unary_kinds, unary_all(kind) and "
                  "mul_mat_id_spare_copy");
    return true;
}

}  // namespace lectern::kernels
