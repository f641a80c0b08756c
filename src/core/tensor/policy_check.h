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

// An alias template is substituted in place, so for a policy without a tensor member T<P> is a
// substitution failure inside a void_t argument. That is why wide_counts and operand_slots fall
// back to false there and leave the reporting to the assertion messages.
template <typename P>
using T = typename P::tensor;
// As T<P>, for the context record; the creation calls, the context fields and the periphery's
// calls are spelled through it.
template <typename P>
using C = typename P::context;

// declval by reference needs no constructor and builds nothing, so this proves only that the seven
// types are named. The comma operator joins them into one expression: one missing name makes all
// of it ill-formed, so the assertion's message has to list the whole group. The same holds for the
// groups below.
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
// Chosen when ne and nb both exist; without either, the primary template answers false. decltype
// of an unparenthesised member gives its declared type, so the element type and the array length
// are compared together and exactly. With max_dims 4, int64_t[4] passes, while int32_t[4] and
// int64_t[3] give false. So does another 64-bit type that is not int64_t itself, such as long long
// where int64_t is long.
template <typename P>
struct wide_counts<P, std::void_t<decltype(std::declval<T<P> &>().ne), decltype(std::declval<T<P> &>().nb)>>
    : std::bool_constant<std::is_same_v<decltype(T<P>::ne), int64_t[P::max_dims]> &&
                         std::is_same_v<decltype(T<P>::nb), size_t[P::max_dims]>> {};

// The answer for a record without a src field, for instance one that keeps each operand in a field
// of its own: false, which the assertion below turns into a message.
template <typename P, typename = void>
struct operand_slots : std::false_type {};
// The operands must be an inline array of exactly max_src mutable pointers to the policy's own
// tensor type. With max_src 10, T<P> *[10] passes; a T<P> ** to an outside array, an array of
// const pointees or one of another length does not.
template <typename P>
struct operand_slots<P, std::void_t<decltype(std::declval<T<P> &>().src)>>
    : std::bool_constant<std::is_same_v<decltype(T<P>::src), T<P> *[P::max_src]>> {};

// As T<P>, for the graph record; graph_calls below uses it.
template <typename P>
using G = typename P::cgraph;

// What the graph-file, GGUF, optimiser and differentiation templates (graph_file.h, gguf.h,
// opt.h) take beyond the record policy.
LECTERN_POLICY_DETECT(names, (static_cast<const char *>(P::type_name(0)), static_cast<const char *>(P::op_name(0)),
                              static_cast<const char *>(P::op_symbol(0)), std::integral_constant<int, P::op_count>{},
                              std::integral_constant<int, P::type_count>{}, std::integral_constant<int, P::max_name>{},
                              std::integral_constant<int, P::max_op_params>{},
                              std::integral_constant<int, P::max_params>{}, bool(P::is_view_op(0))))
LECTERN_POLICY_DETECT(file_words,
                      (std::integral_constant<uint32_t, P::file_magic>{}, std::integral_constant<uint32_t, P::file_version>{},
                       static_cast<const char *>(P::export_fn), static_cast<const char *>(P::import_fn),
                       static_cast<const char *>(P::dump_dot_fn), std::declval<typename P::file_replacement &>()))
LECTERN_POLICY_DETECT(gguf_words,
                      (std::declval<typename P::gguf_record &>(), std::declval<typename P::gguf_params &>(),
                       static_cast<const char *>(P::gguf_reader), static_cast<const char *>(P::gguf_writer),
                       static_cast<const char *>(P::gguf_open_failed), static_cast<const char *>(P::gguf_write_failed),
                       std::integral_constant<uint32_t, P::gguf_version>{}))
LECTERN_POLICY_DETECT(memory,
                      (static_cast<C<P> *>(P::init(size_t{}, nullptr, false)), P::free(std::declval<C<P> *>()),
                       static_cast<void *>(P::aligned_malloc(size_t{})), P::aligned_free(nullptr, size_t{}),
                       P::set_no_alloc(std::declval<C<P> *>(), false),
                       static_cast<void *>(P::mem_buffer(std::declval<const C<P> *>())), size_t(P::tensor_overhead()),
                       size_t(P::graph_overhead_custom(size_t{}, false)),
                       P::new_work_object(std::declval<C<P> *>(), size_t{})))
LECTERN_POLICY_DETECT(tensor_calls,
                      (static_cast<T<P> *>(P::new_tensor(std::declval<C<P> *>(), 0, 1, std::declval<const int64_t *>())),
                       static_cast<T<P> *>(P::set_name(std::declval<T<P> *>(), "")),
                       int(P::n_dims(std::declval<const T<P> *>())), int64_t(P::nelements(std::declval<const T<P> *>())),
                       size_t(P::nbytes(std::declval<const T<P> *>())), size_t(P::nbytes_pad(std::declval<const T<P> *>())),
                       bool(P::is_contiguous(std::declval<const T<P> *>())), bool(P::is_matrix(std::declval<const T<P> *>())),
                       bool(P::is_scalar(std::declval<const T<P> *>())),
                       int32_t(P::get_i32_1d(std::declval<const T<P> *>(), 0)),
                       float(P::get_f32_1d(std::declval<const T<P> *>(), 0)),
                       P::set_f32_1d(std::declval<const T<P> *>(), 0, 0.0f), P::set_f32(std::declval<T<P> *>(), 0.0f),
                       static_cast<T<P> *>(P::reshape_4d(std::declval<C<P> *>(), std::declval<T<P> *>(), 1, 1, 1, 1)),
                       static_cast<T<P> *>(P::view_4d(std::declval<C<P> *>(), std::declval<T<P> *>(), 1, 1, 1, 1)),
                       static_cast<T<P> *>(P::transpose(std::declval<C<P> *>(), std::declval<T<P> *>())),
                       int64_t(P::cycles_per_ms()), P::vec_dot_f32(0, std::declval<float *>(), nullptr, nullptr)))
LECTERN_POLICY_DETECT(graph_calls,
                      (std::declval<typename P::cplan &>(),
                       static_cast<G<P> *>(P::new_graph_custom(std::declval<C<P> *>(), size_t{}, false)),
                       static_cast<G<P> *>(P::graph_dup(std::declval<C<P> *>(), std::declval<G<P> *>())),
                       P::build_forward_expand(std::declval<G<P> *>(), std::declval<T<P> *>()),
                       P::build_backward_expand(std::declval<C<P> *>(), std::declval<G<P> *>(), std::declval<G<P> *>(),
                                                false),
                       P::graph_plan(std::declval<G<P> *>(), 1),
                       int(P::graph_compute(std::declval<G<P> *>(), std::declval<typename P::cplan *>())),
                       P::graph_print(std::declval<const G<P> *>()),
                       P::graph_dump_dot(std::declval<const G<P> *>(), std::declval<const G<P> *>(), "")))
LECTERN_POLICY_DETECT(optimiser,
                      (std::declval<typename P::optimiser::params &>(), std::declval<typename P::optimiser::record &>(),
                       std::declval<typename P::optimiser::callback &>(),
                       P::optimiser::params_of(std::declval<typename P::optimiser::record &>()),
                       P::optimiser::read(std::declval<const typename P::optimiser::params &>()),
                       P::optimiser::write(std::declval<const typename P::optimiser::settings &>()),
                       P::optimiser::view(std::declval<typename P::optimiser::record &>())))

}  // namespace lectern::core::tensor::policy_members

namespace lectern::core::tensor {

// There is no false result: a policy that lacks something stops the build in one of the
// assertions, which are tested when the body is instantiated. Call it only after the policy class
// is complete. A trait's answer is fixed at its first instantiation, so asking earlier, before the
// members are declared, would not be put right by asking again later.
template <typename P>
constexpr bool record_policy_complete() {
    namespace m = policy_members;
    // Tested first because later groups go through these names: a policy without tensor also fails
    // creation, tensor_fields, wide_counts and operand_slots, so the first message is the one to
    // act on.
    static_assert(m::records<P>::value,
                  "a record policy names its records: tensor, context, object, cgraph, hash_set, init_params, scratch");
    // The numbers pass through integral_constant, so each must be a compile-time constant that
    // fits its type: a runtime variable or a mem_align of -1 fails. The object kinds and the
    // backend are only named, so enumerators will do. Values are not judged, yet pad() in pool.h
    // masks with mem_align - 1 and needs a power of two: pad(30) is 32 for 16, but for 24 it is
    // also 32, no multiple of 24.
    static_assert(m::constants<P>::value,
                  "a record policy states fn_prefix, mem_align, max_dims, max_src, default_graph_size, "
                  "unary_op_count, object_tensor, object_graph and backend_cpu");
    // Only the calls without arguments are checked, not what they return. init() in pool.h marks a
    // slot used and hands out the address of its context, so slots() has to give access to the
    // lasting array, not a copy. first_init() runs while init() holds the generation's lock.
    static_assert(m::state<P>::value, "a record policy states slots() and first_init()");
    // The new_tensor_impl call passes a value of the record's own type field, so a policy whose
    // enum differs from its record's fails here. The results must convert to the policy's tensor
    // pointer, except new_object's, which is left open.
    static_assert(m::creation<P>::value,
                  "a record policy states new_tensor_impl, dup_tensor, view_tensor, format_name, new_object and "
                  "set_zero");
    // This asks only that the fields exist. The kinds of ne, nb and src are settled by the two
    // array checks below; for the others, such as is_param, a bool or an int both pass.
    static_assert(m::tensor_fields<P>::value,
                  "the tensor record has type, backend, ne, nb, op, op_params, src, grad, view_src, view_offs, data, "
                  "name and is_param");
    // The two _save fields are needed by new_scalar in pool.h, which parks no_alloc and the
    // scratch buffer there while it creates its tensor and then puts them back. There is one place
    // for each, so such saves cannot nest.
    static_assert(m::context_fields<P>::value,
                  "the context record has no_alloc, no_alloc_save, scratch, scratch_save, mem_buffer, mem_size, "
                  "n_objects, objects_begin and objects_end");
    // Strides are assigned in pool.h without a range check, so their width matters as much as the
    // extents'. A row of 2^30 elements of 4 bytes, in blocks of one, has nb[1] = 2^32, which a
    // 32-bit field would keep as 0. With int64_t extents, the test in store_count() is compiled
    // out.
    static_assert(m::wide_counts<P>::value,
                  "the tensor record keeps max_dims 64-bit extents and byte strides: the templates store counts "
                  "into it unnarrowed");
    // Fails alike for a missing src, another length and another pointee type.
    static_assert(m::operand_slots<P>::value, "the tensor record keeps its operands in src[max_src]");
    return true;
}

// The graph-file, GGUF, optimiser and differentiation side, over a complete record policy.
template <typename P>
constexpr bool periphery_complete() {
    namespace m = policy_members;
    // The groups below use the tensor, context and graph records, so the record policy is checked
    // first. A failure shows up as the message of the assertion inside that call.
    static_assert(record_policy_complete<P>());
    // The lookups are called with a plain 0, so they must take an integer: a parameter of enum
    // type would not accept it, even where the record's own field is an enum.
    static_assert(m::names<P>::value,
                  "a periphery states type_name, op_name, op_symbol, op_count, type_count, max_name, max_op_params, "
                  "max_params and is_view_op");
    // The three _fn members are text, not functions: each must convert to const char *. The magic
    // and version must be constants from 0 to 4294967295, as a negative one would narrow.
    // file_replacement need only be a type.
    static_assert(m::file_words<P>::value,
                  "a periphery states file_magic, file_version, export_fn, import_fn, dump_dot_fn and file_replacement");
    // gguf_reader and gguf_writer are text as well, like the two failure messages. The record and
    // params types are only named; their fields are not looked at.
    static_assert(m::gguf_words<P>::value,
                  "a periphery states gguf_record, gguf_params, gguf_reader, gguf_writer, gguf_open_failed, "
                  "gguf_write_failed and gguf_version");
    // init takes a size, a buffer and a flag here, not the params record that init() in pool.h
    // takes. mem_buffer must accept a const context yet return a pointer to mutable memory, and
    // aligned_free takes the size along with the pointer.
    static_assert(m::memory<P>::value,
                  "a periphery states init, free, aligned_malloc, aligned_free, set_no_alloc, mem_buffer, "
                  "tensor_overhead, graph_overhead_custom and new_work_object");
    // The queries are called on a const tensor, and so is set_f32_1d, though it is a setter;
    // set_f32 gets a mutable one. new_tensor takes its type as a plain integer, unlike
    // new_tensor_impl in the record policy.
    static_assert(m::tensor_calls<P>::value,
                  "a periphery states new_tensor, set_name, n_dims, nelements, nbytes, nbytes_pad, is_contiguous, "
                  "is_matrix, is_scalar, get_i32_1d, get_f32_1d, set_f32_1d, set_f32, reshape_4d, view_4d, transpose, "
                  "cycles_per_ms and vec_dot_f32");
    // Constness is part of the check: printing and dumping must accept const graphs, while
    // expanding, planning and computing get mutable ones. What graph_plan returns is not tested
    // here, only that cplan exists and that graph_compute takes a pointer to one and gives a
    // result convertible to int.
    static_assert(m::graph_calls<P>::value,
                  "a periphery states cplan, new_graph_custom, graph_dup, build_forward_expand, build_backward_expand, "
                  "graph_plan, graph_compute, graph_print and graph_dump_dot");
    // The optimiser needs a settings type too, since write takes one by const reference; a missing
    // one trips this same assertion. read takes const params, while params_of and view get a
    // mutable record.
    static_assert(m::optimiser<P>::value,
                  "a periphery states optimiser with params, record, callback, params_of, read, write and view");
    return true;
}

}  // namespace lectern::core::tensor
