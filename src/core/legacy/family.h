// The legacy record family: the first two tensor-library generations keep a tensor's operands in
// src0, src1 and opt[4], the arguments of an operation in small I32 tensors beside them, and no
// view source; the first of them counts elements in 32 bits and names no tensor. Their contexts,
// tensors, accessors and node constructors are written once here, as templates over a
// generation's policy P, apart from the current family (core/tensor), whose records differ.
//
// A policy is one header per generation: a struct of static members, checked member by member by
// legacy::checklist<P> below, so a missing or misspelt member is a compile error naming it, never
// a quiet default. What a policy holds:
//   records    tensor, context, object, scratch, init_params, slot (used + context);
//              tensor_bytes, object_bytes: the record sizes the pool charges;
//              extent: the type of ne[] (int64_t or int32_t); has_names (the record has a
//              zero-terminated name[]); has_reserved (the record keeps, for the backward pass, a
//              view's offset or a permutation's axes in reserved[]); has_no_alloc (contexts can
//              create tensors without data);
//              round_mem_size (the pool size is rounded up to mem_align);
//   constants  fn_prefix ("ggml_v2_"), mem_align, max_dims, max_opt, max_contexts, type_count,
//              the element type numbers F32, F16, I8, I16, I32, and op_none;
//   tables     traits(type) (blck_size, type_size, is_quantized, layout: whether the block layout
//              is core's, see core_layout), h2f / f2h;
//   state      slots() (the context slots), first_init() (the one-time work of the first
//              context, inside the lock), every_init() (the work of every context creation,
//              inside the lock); the lock and first-call flag are legacy::pool_state<P>'s;
//   sink       fail(line, cond): [[noreturn]]; conditions are stated in the current library's
//              spelling ("ggml_nelements(a)") and the policy prints them in its generation's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace lectern::core::legacy {

// Whether a type's blocks are laid out as core's blocks of that kind, so core's row code may run
// on them. A generation's quantized formats with their own scales (f32 rather than f16, other
// nibble orders) answer none, and no core kernel is ever chosen for them.
enum class core_layout : int8_t { none, f32, f16, i8, i16, i32 };

// One type's sizes as the legacy templates read them.
struct type_traits {
    const char * name;
    int blck_size;
    size_t type_size;
    bool is_quantized;
    core_layout layout;
};

// Whether core's row code for `want` may run on a type of the generation: only when the type's
// blocks are laid out exactly as core's.
template <typename P>
bool has_core_layout(int type, core_layout want) {
    return want != core_layout::none && P::traits(type).layout == want;
}

template <typename P>
struct checklist {
    using tensor = typename P::tensor;
    using context = typename P::context;
    using object = typename P::object;
    using scratch = typename P::scratch;
    using init_params = typename P::init_params;
    using extent = typename P::extent;

    // records
    static_assert(sizeof(tensor) == P::tensor_bytes, "P::tensor_bytes: the tensor record's size");
    static_assert(sizeof(object) == P::object_bytes, "P::object_bytes: the object header's size");
    static_assert(std::is_same_v<extent, int64_t> || std::is_same_v<extent, int32_t>, "P::extent: int64_t or int32_t");
    static_assert(std::is_same_v<std::remove_all_extents_t<decltype(tensor::ne)>, extent>, "tensor::ne holds P::extent");
    static_assert(sizeof(tensor::ne) / sizeof(extent) == 4 && sizeof(tensor::nb) / sizeof(size_t) == 4, "ne[4], nb[4]");
    static_assert(sizeof(tensor::opt) / sizeof(tensor *) == P::max_opt, "opt[P::max_opt]");
    static_assert(std::is_same_v<decltype(tensor::src0), tensor *> && std::is_same_v<decltype(tensor::src1), tensor *> &&
                      std::is_same_v<decltype(tensor::grad), tensor *>,
                  "src0, src1, grad");
    static_assert(std::is_same_v<decltype(tensor::data), void *>, "data");
    static_assert(std::is_same_v<decltype(tensor::n_dims), int>, "n_dims");
    static_assert(std::is_same_v<decltype(P::has_names), const bool>, "P::has_names");
    static_assert(std::is_same_v<decltype(P::has_reserved), const bool>, "P::has_reserved");
    static_assert(std::is_same_v<decltype(P::has_no_alloc), const bool>, "P::has_no_alloc");
    static_assert(std::is_same_v<decltype(P::round_mem_size), const bool>, "P::round_mem_size");
    static_assert(std::is_same_v<decltype(object::offs), size_t> && std::is_same_v<decltype(object::size), size_t> &&
                      std::is_same_v<decltype(object::next), object *>,
                  "object: offs, size, next");
    static_assert(std::is_same_v<decltype(context::mem_size), size_t> && std::is_same_v<decltype(context::mem_buffer), void *> &&
                      std::is_same_v<decltype(context::mem_buffer_owned), bool> &&
                      std::is_same_v<decltype(context::n_objects), int> &&
                      std::is_same_v<decltype(context::objects_begin), object *> &&
                      std::is_same_v<decltype(context::objects_end), object *> &&
                      std::is_same_v<decltype(context::scratch), scratch> &&
                      std::is_same_v<decltype(context::scratch_save), scratch>,
                  "context: mem_size, mem_buffer, mem_buffer_owned, n_objects, objects_begin/end, scratch(_save)");
    static_assert(std::is_same_v<decltype(scratch::offs), size_t> && std::is_same_v<decltype(scratch::size), size_t> &&
                      std::is_same_v<decltype(scratch::data), void *>,
                  "scratch: offs, size, data");
    static_assert(std::is_same_v<decltype(init_params::mem_size), size_t> &&
                      std::is_same_v<decltype(init_params::mem_buffer), void *>,
                  "init_params: mem_size, mem_buffer");
    static_assert(std::is_same_v<decltype(P::slots()[0].used), bool> &&
                      std::is_same_v<decltype(P::slots()[0].context), context>,
                  "P::slots(): an array of {bool used; context context;}");
    static_assert(sizeof(P::slots()) / sizeof(P::slots()[0]) == P::max_contexts, "P::max_contexts slots");

    // constants
    static_assert(std::is_same_v<decltype(P::fn_prefix), const char * const>, "P::fn_prefix");
    static_assert(std::is_same_v<decltype(P::mem_align), const size_t> && (P::mem_align & (P::mem_align - 1)) == 0,
                  "P::mem_align: a power of two");
    static_assert(std::is_same_v<decltype(P::max_dims), const int> && P::max_dims == 4, "P::max_dims");
    static_assert(std::is_same_v<decltype(P::max_opt), const int>, "P::max_opt");
    static_assert(std::is_same_v<decltype(P::max_contexts), const int>, "P::max_contexts");
    static_assert(std::is_same_v<decltype(P::type_count), const int>, "P::type_count");
    static_assert(std::is_same_v<decltype(P::F32), const int> && std::is_same_v<decltype(P::F16), const int> &&
                      std::is_same_v<decltype(P::I8), const int> && std::is_same_v<decltype(P::I16), const int> &&
                      std::is_same_v<decltype(P::I32), const int>,
                  "P::F32, F16, I8, I16, I32");
    static_assert(std::is_same_v<decltype(tensor::op), std::remove_const_t<decltype(P::op_none)>>,
                  "P::op_none: a value of the record's op enum");

    // tables, state and sink
    static_assert(std::is_same_v<decltype(&P::traits), const type_traits & (*)(int)>, "P::traits(int)");
    static_assert(std::is_same_v<decltype(&P::h2f), float (*)(uint16_t)>, "P::h2f(uint16_t)");
    static_assert(std::is_same_v<decltype(&P::f2h), uint16_t (*)(float)>, "P::f2h(float)");
    static_assert(std::is_same_v<decltype(&P::first_init), void (*)()>, "P::first_init()");
    static_assert(std::is_same_v<decltype(&P::every_init), void (*)()>, "P::every_init()");
    static_assert(std::is_same_v<decltype(&P::fail), void (*)(int, const char *)>, "P::fail(line, cond)");

    static constexpr bool ok = true;
};

}  // namespace lectern::core::legacy
