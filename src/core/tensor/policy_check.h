// The members a generation's record policy states for the record-level templates of core/tensor
// (pool.h, ops_*.h, graph.h, backward.h, shape.h, elements.h), beyond its kernel policy
// (core/kernels/policy_check.h). Every member is required, and the record fields the templates
// read and write are checked for their kinds: the extents are 64-bit counts and the strides byte
// counts, so storing a count into a record never narrows it. A generation whose records differ
// in that (32-bit extents, operands outside src[], parameters outside op_params) cannot take
// these templates and fails here, naming what differs. A generation's policy header ends with
//   static_assert(lectern::core::tensor::record_policy_complete<its_policy>());
//
// The members, by group:
//   records    tensor, context, object, cgraph, hash_set, init_params, scratch
//   constants  fn_prefix, mem_align, max_dims, max_src, object_tensor, object_graph, backend_cpu,
//              default_graph_size, unary_op_count
//   state      slots() (the context slots), first_init()
//   creation   new_tensor_impl, dup_tensor, view_tensor, format_name, new_object, set_zero
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "core/kernels/policy_check.h"

namespace lectern::core::tensor::policy_members {

template <typename P>
using T = typename P::tensor;
template <typename P>
using C = typename P::context;

LECTERN_POLICY_DETECT(records, (std::declval<typename P::tensor &>(), std::declval<typename P::context &>(),
                                std::declval<typename P::object &>(), std::declval<typename P::cgraph &>(),
                                std::declval<typename P::hash_set &>(), std::declval<typename P::init_params &>(),
                                std::declval<typename P::scratch &>()))
LECTERN_POLICY_DETECT(constants,
                      (static_cast<const char *>(P::fn_prefix), std::integral_constant<size_t, P::mem_align>{},
                       std::integral_constant<int, P::max_dims>{}, std::integral_constant<int, P::max_src>{},
                       std::integral_constant<int, P::default_graph_size>{},
                       std::integral_constant<int, P::unary_op_count>{}, P::object_tensor, P::object_graph,
                       P::backend_cpu))
LECTERN_POLICY_DETECT(state, (P::slots(), P::first_init()))
LECTERN_POLICY_DETECT(creation,
                      (static_cast<T<P> *>(P::new_tensor_impl(std::declval<C<P> *>(), decltype(std::declval<T<P> &>().type){},
                                                               1, std::declval<const int64_t *>(),
                                                               std::declval<T<P> *>(), size_t{})),
                       static_cast<T<P> *>(P::dup_tensor(std::declval<C<P> *>(), std::declval<const T<P> *>())),
                       static_cast<T<P> *>(P::view_tensor(std::declval<C<P> *>(), std::declval<T<P> *>())),
                       static_cast<T<P> *>(P::format_name(std::declval<T<P> *>(), "%s", "")),
                       P::new_object(std::declval<C<P> *>(), P::object_tensor, size_t{}),
                       static_cast<T<P> *>(P::set_zero(std::declval<T<P> *>()))))
// The tensor fields the templates read and write by name.
LECTERN_POLICY_DETECT(tensor_fields,
                      (std::declval<T<P> &>().type, std::declval<T<P> &>().backend, std::declval<T<P> &>().ne,
                       std::declval<T<P> &>().nb, std::declval<T<P> &>().op, std::declval<T<P> &>().op_params,
                       std::declval<T<P> &>().src, std::declval<T<P> &>().grad, std::declval<T<P> &>().view_src,
                       std::declval<T<P> &>().view_offs, std::declval<T<P> &>().data, std::declval<T<P> &>().name,
                       std::declval<T<P> &>().is_param))
LECTERN_POLICY_DETECT(context_fields,
                      (std::declval<C<P> &>().no_alloc, std::declval<C<P> &>().no_alloc_save,
                       std::declval<C<P> &>().scratch, std::declval<C<P> &>().scratch_save,
                       std::declval<C<P> &>().mem_buffer, std::declval<C<P> &>().mem_size,
                       std::declval<C<P> &>().n_objects, std::declval<C<P> &>().objects_begin,
                       std::declval<C<P> &>().objects_end))

template <typename P, typename = void>
struct wide_counts : std::false_type {};
template <typename P>
struct wide_counts<P, std::void_t<decltype(std::declval<T<P> &>().ne), decltype(std::declval<T<P> &>().nb)>>
    : std::bool_constant<std::is_same_v<decltype(T<P>::ne), int64_t[P::max_dims]> &&
                         std::is_same_v<decltype(T<P>::nb), size_t[P::max_dims]>> {};

template <typename P, typename = void>
struct operand_slots : std::false_type {};
template <typename P>
struct operand_slots<P, std::void_t<decltype(std::declval<T<P> &>().src)>>
    : std::bool_constant<std::is_same_v<decltype(T<P>::src), T<P> *[P::max_src]>> {};

}  // namespace lectern::core::tensor::policy_members

namespace lectern::core::tensor {

template <typename P>
constexpr bool record_policy_complete() {
    namespace m = policy_members;
    static_assert(m::records<P>::value,
                  "a record policy names its records: tensor, context, object, cgraph, hash_set, init_params, scratch");
    static_assert(m::constants<P>::value,
                  "a record policy states fn_prefix, mem_align, max_dims, max_src, default_graph_size, "
                  "unary_op_count, object_tensor, object_graph and backend_cpu");
    static_assert(m::state<P>::value, "a record policy states slots() and first_init()");
    static_assert(m::creation<P>::value,
                  "a record policy states new_tensor_impl, dup_tensor, view_tensor, format_name, new_object and "
                  "set_zero");
    static_assert(m::tensor_fields<P>::value,
                  "the tensor record has type, backend, ne, nb, op, op_params, src, grad, view_src, view_offs, data, "
                  "name and is_param");
    static_assert(m::context_fields<P>::value,
                  "the context record has no_alloc, no_alloc_save, scratch, scratch_save, mem_buffer, mem_size, "
                  "n_objects, objects_begin and objects_end");
    static_assert(m::wide_counts<P>::value,
                  "the tensor record keeps max_dims 64-bit extents and byte strides: the templates store counts "
                  "into it unnarrowed");
    static_assert(m::operand_slots<P>::value, "the tensor record keeps its operands in src[max_src]");
    return true;
}

}  // namespace lectern::core::tensor
