// The current library and the v3 library behind one face, so that a table of cases about what
// both specify alike runs for both generations.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "ggml.h"
#include "ggml/ggml-impl.h"
#include "ggml_v3.h"
#include "otherarch/ggml_v3/ggml_v3-impl.h"

// Wraps the C functions of two ggml generations in two structs of static members with matching
// names, so that a typed test can write G::new_1d and compile against either library. GenCtx
// builds on such a struct to tie a context's lifetime to a scope, Generations lists the structs
// for the test suites, and GenerationName turns their prefixes into test names. The structs hold
// no state, and a member used by a shared test has to exist in both of them with the same meaning.
struct CurrentGen {
    using context = ggml_context;
    using tensor = ggml_tensor;
    // The start of this generation's function names as its messages print them. The tests also put
    // it into temporary file names, which keeps the two generations from writing the same file.
    static constexpr const char * prefix = "ggml_";
    // Typed constants, because the two libraries have separate enum types and new_1d takes the
    // library's own.
    static constexpr ggml_type F32 = GGML_TYPE_F32;
    static constexpr ggml_type F16 = GGML_TYPE_F16;
    static constexpr ggml_type I32 = GGML_TYPE_I32;

    static context * init(size_t mem, bool no_alloc = false, void * buf = nullptr) {
        // The parameter struct is filled by position, with the buffer before the flag, unlike the
        // order of the arguments above.
        return ggml_init({mem, buf, no_alloc});
    }
    static void free(context * c) { ggml_free(c); }
    static size_t used(const context * c) { return ggml_used_mem(c); }
    static size_t mem_size(const context * c) { return ggml_get_mem_size(c); }
    static size_t overhead() { return ggml_tensor_overhead(); }
    static bool no_alloc(context * c) { return ggml_get_no_alloc(c); }
    static tensor * new_1d(context * c, ggml_type t, int64_t n) { return ggml_new_tensor_1d(c, t, n); }
    static tensor * new_2d(context * c, ggml_type t, int64_t n0, int64_t n1) { return ggml_new_tensor_2d(c, t, n0, n1); }
    // Makes a one-dimensional view of n elements with the source's element type, starting offs
    // bytes into src. It calls the internal constructor directly, which takes the source and the
    // offset as they are.
    static tensor * new_view(context * c, tensor * src, int64_t n, size_t offs) {
        return ggml_new_tensor_impl(c, src->type, 1, &n, src, offs);
    }
    static tensor * new_i32(context * c, int32_t v) { return ggml_new_i32(c, v); }
    static int32_t get_i32(const tensor * t, int i) { return ggml_get_i32_1d(t, i); }
    // Returns the offset reached in the scratch that was installed before, or 0 if there was none.
    static size_t set_scratch(context * c, size_t offs, size_t size, void * data) {
        return ggml_set_scratch(c, {offs, size, data});
    }
    // the type-traits table and the type queries
    static ggml_type_traits_t traits(int t) { return ggml_internal_get_type_traits((ggml_type)t); }
    // The queries take a plain int and cast it here, so one numeric table can serve both enum
    // types.
    static const char * type_name(int t) { return ggml_type_name((ggml_type)t); }
    static int blck_size(int t) { return ggml_blck_size((ggml_type)t); }
    static size_t type_size(int t) { return ggml_type_size((ggml_type)t); }
    static bool is_quantized(int t) { return ggml_is_quantized((ggml_type)t); }
    static double type_sizef(int t) { return ggml_type_sizef((ggml_type)t); }
    static size_t row_size(int t, int64_t n) { return ggml_row_size((ggml_type)t, n); }
    static int ftype_to_type(int f) { return ggml_ftype_to_ggml_type((ggml_ftype)f); }
    // Counts tensor element types. CurrentGguf hides it with a count of its own for metadata value
    // types.
    static constexpr int type_count = GGML_TYPE_COUNT;
    // the lattice types (iq2) have no quantizer slots
    static constexpr bool lattice_from_float = false;
};

// Mirrors CurrentGen member by member over the v3 library. A change to a signature or default
// there has to be repeated here, or the shared tests stop compiling for one generation.
struct V3Gen {
    using context = ggml_v3_context;
    using tensor = ggml_v3_tensor;
    // Longer than the other prefix, because v3 messages carry the version in their function names.
    static constexpr const char * prefix = "ggml_v3_";
    static constexpr ggml_v3_type F32 = GGML_V3_TYPE_F32;
    static constexpr ggml_v3_type F16 = GGML_V3_TYPE_F16;
    static constexpr ggml_v3_type I32 = GGML_V3_TYPE_I32;

    static context * init(size_t mem, bool no_alloc = false, void * buf = nullptr) {
        return ggml_v3_init({mem, buf, no_alloc});
    }
    static void free(context * c) { ggml_v3_free(c); }
    static size_t used(const context * c) { return ggml_v3_used_mem(c); }
    static size_t mem_size(const context * c) { return ggml_v3_get_mem_size(c); }
    static size_t overhead() { return ggml_v3_tensor_overhead(); }
    static bool no_alloc(context * c) { return ggml_v3_get_no_alloc(c); }
    static tensor * new_1d(context * c, ggml_v3_type t, int64_t n) { return ggml_v3_new_tensor_1d(c, t, n); }
    static tensor * new_2d(context * c, ggml_v3_type t, int64_t n0, int64_t n1) {
        return ggml_v3_new_tensor_2d(c, t, n0, n1);
    }
    // Has the same meaning as in CurrentGen: n counts elements, offs counts bytes.
    static tensor * new_view(context * c, tensor * src, int64_t n, size_t offs) {
        return ggml_v3_new_tensor_impl(c, src->type, 1, &n, src, offs);
    }
    static tensor * new_i32(context * c, int32_t v) { return ggml_v3_new_i32(c, v); }
    static int32_t get_i32(const tensor * t, int i) { return ggml_v3_get_i32_1d(t, i); }
    static size_t set_scratch(context * c, size_t offs, size_t size, void * data) {
        return ggml_v3_set_scratch(c, {offs, size, data});
    }
    // the type-traits table and the type queries
    static ggml_v3_type_traits_t traits(int t) { return ggml_v3_internal_get_type_traits((ggml_v3_type)t); }
    static const char * type_name(int t) { return ggml_v3_type_name((ggml_v3_type)t); }
    static int blck_size(int t) { return ggml_v3_blck_size((ggml_v3_type)t); }
    static size_t type_size(int t) { return ggml_v3_type_size((ggml_v3_type)t); }
    static bool is_quantized(int t) { return ggml_v3_is_quantized((ggml_v3_type)t); }
    static double type_sizef(int t) { return ggml_v3_type_sizef((ggml_v3_type)t); }
    static size_t row_size(int t, int64_t n) { return ggml_v3_row_size((ggml_v3_type)t, n); }
    static int ftype_to_type(int f) { return ggml_v3_ftype_to_ggml_v3_type((ggml_v3_ftype)f); }
    // Hidden by V3Gguf's own count in the GGUF tests.
    static constexpr int type_count = GGML_V3_TYPE_COUNT;
    // the lattice types (iq2) fill their quantizer slots with converters that write nothing
    static constexpr bool lattice_from_float = true;
};

// A context of either generation, released at the end of its scope.
template <typename G>
struct GenCtx {
    // Public, so a test can check for null after construction. The constructor itself does not
    // report a failed init.
    typename G::context * ctx;
    explicit GenCtx(size_t mem, bool no_alloc = false, void * buf = nullptr) : ctx(G::init(mem, no_alloc, buf)) {}
    ~GenCtx() { G::free(ctx); }
    // A copy would hold the same pointer and free the context a second time.
    GenCtx(const GenCtx &) = delete;
    GenCtx & operator=(const GenCtx &) = delete;
    // Lets a GenCtx be passed wherever the face expects a context pointer, as in G::used(ctx).
    operator typename G::context *() const { return ctx; }
};

// Every generation of the face, for a typed table; a new generation adds its face here.
using Generations = testing::Types<CurrentGen, V3Gen>;

// The test names of a typed table: each generation's prefix.
class GenerationName {
public:
    // GoogleTest calls this with each type and its index. The index is ignored because the
    // prefixes already differ, giving suites such as Contexts/ggml_v3_.
    template <typename G>
    static std::string GetName(int) {
        return G::prefix;
    }
};
