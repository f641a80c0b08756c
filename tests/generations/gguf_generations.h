// What the GGUF table needs of each generation beyond generations.h: every container function
// under one spelling (G::gguf_init_empty is gguf_init_empty or gguf_v3_init_empty), the value
// type ids, the writer, and the tensor functions the round trips use.
#pragma once

#include <string>
#include <vector>

#include "generations/generations.h"

// Extends the generation structs with the GGUF container functions, so that one typed test can
// drive both libraries. The X-macro lists the function names once, and each struct expands it with
// its own entry macro into function-pointer constants that share the spelling gguf_<name>. Members
// whose types or arguments need adapting are written out by hand beside the list. A name added to
// the list must exist in both libraries, or one of the expansions fails to compile.
#define LECTERN_GGUF_FUNCTIONS(X)                                                                   \
    X(init_empty) X(init_from_file) X(free) X(type_name) X(get_version) X(get_alignment)            \
    X(get_data_offset) X(get_data) X(get_n_kv) X(find_key) X(get_key) X(get_kv_type) X(get_arr_type) \
    X(get_val_u8) X(get_val_i8) X(get_val_u16) X(get_val_i16) X(get_val_u32) X(get_val_i32)         \
    X(get_val_f32) X(get_val_u64) X(get_val_i64) X(get_val_f64) X(get_val_bool) X(get_val_str)      \
    X(get_val_data) X(get_arr_n) X(get_arr_data) X(get_arr_str) X(get_n_tensors) X(find_tensor)     \
    X(get_tensor_offset) X(get_tensor_name) X(get_tensor_type) X(set_val_u8) X(set_val_i8)          \
    X(set_val_u16) X(set_val_i16) X(set_val_u32) X(set_val_i32) X(set_val_f32) X(set_val_u64)       \
    X(set_val_i64) X(set_val_f64) X(set_val_bool) X(set_val_str) X(set_arr_data) X(set_arr_str)     \
    X(set_kv) X(add_tensor) X(set_tensor_type) X(set_tensor_data) X(get_meta_size) X(get_meta_data)

// Inherits the context and tensor functions as well as the prefix, so GenerationName works on it
// unchanged.
struct CurrentGguf : CurrentGen {
    using gguf = gguf_context;
    using init_params = gguf_init_params;
    using vtype = gguf_type;
// For init_empty this makes a constant gguf_init_empty holding the address of the global function.
// The leading :: is needed because the member has the same name and would otherwise be found
// first.
#define LECTERN_GGUF_ENTRY(f) static constexpr auto gguf_##f = &::gguf_##f;
    LECTERN_GGUF_FUNCTIONS(LECTERN_GGUF_ENTRY)
#undef LECTERN_GGUF_ENTRY
    static constexpr const char * reader = "gguf_init_from_file";
    // Constants of the library's own enum type, so they compare directly with what the type
    // getters return.
    static constexpr vtype ARRAY = GGUF_TYPE_ARRAY, STRING = GGUF_TYPE_STRING, INT32 = GGUF_TYPE_INT32,
                           FLOAT32 = GGUF_TYPE_FLOAT32, FLOAT64 = GGUF_TYPE_FLOAT64;
    // Hides the tensor type count inherited from CurrentGen: in the GGUF tests type_count means
    // value types.
    static constexpr int type_count = GGUF_TYPE_COUNT;

    static void write(const gguf * g, const std::string & path, bool only_meta) {
        gguf_write_to_file(g, path.c_str(), only_meta);
    }
    // The vector's length gives the number of dimensions, so a call can pass a braced shape such
    // as {7, 3}.
    static tensor * new_nd(context * c, int type, std::vector<int64_t> ne) {
        return ggml_new_tensor(c, (ggml_type) type, (int) ne.size(), ne.data());
    }
    static tensor * set_name(tensor * t, const char * name) { return ggml_set_name(t, name); }
    static size_t nbytes(const tensor * t) { return ggml_nbytes(t); }
    static tensor * get_tensor(context * c, const char * name) { return ggml_get_tensor(c, name); }
    // Walk a context with first, then next until it returns null.
    static tensor * first(context * c) { return ggml_get_first_tensor(c); }
    static tensor * next(context * c, tensor * t) { return ggml_get_next_tensor(c, t); }
};

// The v3 counterpart. The tests rely on its hand-written members matching those of CurrentGguf in
// name and meaning.
struct V3Gguf : V3Gen {
    using gguf = gguf_v3_context;
    using init_params = gguf_v3_init_params;
    using vtype = gguf_v3_type;
// Keeps the member name without v3 and puts the version into the target alone, so init_empty
// becomes gguf_init_empty pointing at gguf_v3_init_empty.
#define LECTERN_GGUF_ENTRY(f) static constexpr auto gguf_##f = &::gguf_v3_##f;
    LECTERN_GGUF_FUNCTIONS(LECTERN_GGUF_ENTRY)
#undef LECTERN_GGUF_ENTRY
    static constexpr const char * reader = "gguf_v3_init_from_file";
    static constexpr vtype ARRAY = GGUF_V3_TYPE_ARRAY, STRING = GGUF_V3_TYPE_STRING, INT32 = GGUF_V3_TYPE_INT32,
                           FLOAT32 = GGUF_V3_TYPE_FLOAT32, FLOAT64 = GGUF_V3_TYPE_FLOAT64;
    static constexpr int type_count = GGUF_V3_TYPE_COUNT;

    static void write(const gguf * g, const std::string & path, bool only_meta) {
        gguf_v3_write_to_file(g, path.c_str(), only_meta);
    }
    // The int type is cast to the v3 enum, which lets tests pass the current library's GGML_TYPE
    // numbers to both generations.
    static tensor * new_nd(context * c, int type, std::vector<int64_t> ne) {
        return ggml_v3_new_tensor(c, (ggml_v3_type) type, (int) ne.size(), ne.data());
    }
    static tensor * set_name(tensor * t, const char * name) { return ggml_v3_set_name(t, name); }
    static size_t nbytes(const tensor * t) { return ggml_v3_nbytes(t); }
    static tensor * get_tensor(context * c, const char * name) { return ggml_v3_get_tensor(c, name); }
    static tensor * first(context * c) { return ggml_v3_get_first_tensor(c); }
    static tensor * next(context * c, tensor * t) { return ggml_v3_get_next_tensor(c, t); }
};

// Every generation of the GGUF face, for a typed table.
using GgufGenerations = testing::Types<CurrentGguf, V3Gguf>;
