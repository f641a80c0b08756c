// One face per earlier tensor-library generation: the record types, the calls the older GPT
// loaders and passes make, and the graph constructors they all build in the same form, under one
// name each. A family's policy derives from its generation's face and adds what is its own (its
// record, messages, weight-type rules, or constructors that end a pass on a full pool).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ggml_v1.h"
#include "ggml_v2.h"
#include "ggml_v3.h"
#include "otherarch/gpt/load_frame.h"
#include "otherarch/gpt/weight_types.h"

// The calls every generation's library offers in the same form under its own prefix G (the first
// library takes its extents as int).
#define LEGACY_LIB_CALLS(G)                                                                                  \
    static double sizef(type t) { return G##_type_sizef(t); }                                               \
    static void free(context * c) { G##_free(c); }                                                          \
    static size_t used_mem(const context * c) { return G##_used_mem(c); }                                   \
    static tensor * new_1d(context * c, type t, int64_t a) { return G##_new_tensor_1d(c, t, a); }           \
    static tensor * new_2d(context * c, type t, int64_t a, int64_t b) { return G##_new_tensor_2d(c, t, a, b); } \
    static tensor * new_3d(context * c, type t, int64_t a, int64_t b, int64_t d) {                          \
        return G##_new_tensor_3d(c, t, a, b, d);                                                            \
    }                                                                                                        \
    static int64_t ne(const tensor * t, int i) { return int64_t(t->ne[i]); }                                \
    static size_t nb(const tensor * t, int i) { return size_t(t->nb[i]); }                                  \
    static int64_t nelements(const tensor * t) { return int64_t(G##_nelements(t)); }                        \
    static size_t nbytes(const tensor * t) { return G##_nbytes(t); }                                        \
    static size_t element_size(const tensor * t) { return G##_element_size(t); }                            \
    static int64_t blck_size(type t) { return int64_t(G##_blck_size(t)); }                                  \
    static void * data(const tensor * t) { return t->data; }                                                \
                                                                                                             \
    static void expand(graph * g, tensor * t) { G##_build_forward_expand(g, t); }                           \
    static tensor * get_rows(context * c, tensor * a, tensor * b) { return G##_get_rows(c, a, b); }         \
    static tensor * add(context * c, tensor * a, tensor * b) { return G##_add(c, a, b); }                   \
    static tensor * mul(context * c, tensor * a, tensor * b) { return G##_mul(c, a, b); }                   \
    static tensor * repeat(context * c, tensor * a, tensor * b) { return G##_repeat(c, a, b); }             \
    static tensor * mul_mat(context * c, tensor * a, tensor * b) { return G##_mul_mat(c, a, b); }           \
    static tensor * transpose(context * c, tensor * a) { return G##_transpose(c, a); }                      \
    static tensor * gelu(context * c, tensor * a) { return G##_gelu(c, a); }                                \
    static tensor * cpy(context * c, tensor * a, tensor * b) { return G##_cpy(c, a, b); }                   \
    static tensor * permute(context * c, tensor * a, int p0, int p1, int p2, int p3) {                      \
        return G##_permute(c, a, p0, p1, p2, p3);                                                           \
    }                                                                                                        \
    static tensor * reshape_2d(context * c, tensor * a, int64_t a0, int64_t a1) {                           \
        return G##_reshape_2d(c, a, a0, a1);                                                                \
    }                                                                                                        \
    static tensor * reshape_3d(context * c, tensor * a, int64_t a0, int64_t a1, int64_t a2) {               \
        return G##_reshape_3d(c, a, a0, a1, a2);                                                            \
    }                                                                                                        \
    static tensor * view_1d(context * c, tensor * a, int64_t n, size_t off) { return G##_view_1d(c, a, n, off); } \
    static tensor * view_2d(context * c, tensor * a, int64_t n0, int64_t n1, size_t nb1, size_t off) {      \
        return G##_view_2d(c, a, n0, n1, nb1, off);                                                         \
    }

// The calls the second and third libraries add in the same form.
#define LEGACY_LATER_LIB_CALLS(G)                                                                           \
    static context * init(size_t size, void * buf = nullptr) { return G##_init({size, buf, false}); }       \
    static tensor * cont(context * c, tensor * a) { return G##_cont(c, a); }                                \
    static tensor * view_3d(context * c, tensor * a, int64_t n0, int64_t n1, int64_t n2, size_t nb1, size_t nb2, \
                            size_t off) {                                                                    \
        return G##_view_3d(c, a, n0, n1, n2, nb1, nb2, off);                                                \
    }

// The first library: 32-bit extents, no in-place score operations, and a scale factor passed as a
// one-element tensor.
struct legacy_v1_lib {
    using tensor = ggml_v1_tensor;
    using context = ggml_v1_context;
    using type = ggml_v1_type;
    using graph = ggml_v1_cgraph;
    static constexpr int era = 1;
    static constexpr const char * prefix = "ggml_v1";
    static constexpr type f32 = GGML_V1_TYPE_F32;
    static constexpr type f16 = GGML_V1_TYPE_F16;
    static constexpr type i32 = GGML_V1_TYPE_I32;

    LEGACY_LIB_CALLS(ggml_v1)
    static context * init(size_t size, void * buf = nullptr) { return ggml_v1_init({size, buf}); }
    static tensor * norm(context * c, tensor * a) { return ggml_v1_norm(c, a); }
    // The attention scores: scaled, the future masked, normalised.
    static tensor * scale(context * c, tensor * a, float s) { return ggml_v1_scale(c, a, ggml_v1_new_f32(c, s)); }
    static tensor * diag_mask_inf(context * c, tensor * a, int n_past) { return ggml_v1_diag_mask_inf(c, a, n_past); }
    static tensor * soft_max(context * c, tensor * a) { return ggml_v1_soft_max(c, a); }
};

// The second library: 64-bit extents, whole-file weight types, and the scores scaled, masked and
// normalised in place (the factor still a one-element tensor).
struct legacy_v2_lib {
    using tensor = ggml_v2_tensor;
    using context = ggml_v2_context;
    using type = ggml_v2_type;
    using graph = ggml_v2_cgraph;
    static constexpr int era = 2;
    static constexpr const char * prefix = "ggml_v2";
    static constexpr type f32 = GGML_V2_TYPE_F32;
    static constexpr type f16 = GGML_V2_TYPE_F16;
    static constexpr type i32 = GGML_V2_TYPE_I32;

    LEGACY_LIB_CALLS(ggml_v2)
    static bool weight_type(int32_t code, type & t) { return legacy_v2_weight_type(code, t); }
    static size_t record_type_size(int32_t ttype) { return legacy_v2_record_type_size(ttype); }
    LEGACY_LATER_LIB_CALLS(ggml_v2)
    static tensor * norm(context * c, tensor * a) { return ggml_v2_norm(c, a); }
    static tensor * scale(context * c, tensor * a, float s) {
        return ggml_v2_scale_inplace(c, a, ggml_v2_new_f32(c, s));
    }
    static tensor * diag_mask_inf(context * c, tensor * a, int n_past) {
        return ggml_v2_diag_mask_inf_inplace(c, a, n_past);
    }
    static tensor * soft_max(context * c, tensor * a) { return ggml_v2_soft_max_inplace(c, a); }
};

// The third library: norms with an epsilon, a plain scale factor, scores in place, and a process
// stopped (not a null tensor) when a pass's pool is full. Its MPT pass builds the scores with the
// library's copying forms itself.
struct legacy_v3_lib {
    using tensor = ggml_v3_tensor;
    using context = ggml_v3_context;
    using type = ggml_v3_type;
    using graph = ggml_v3_cgraph;
    static constexpr int era = 3;
    static constexpr const char * prefix = "ggml_v3";
    static constexpr type f32 = GGML_V3_TYPE_F32;
    static constexpr type f16 = GGML_V3_TYPE_F16;
    static constexpr type i32 = GGML_V3_TYPE_I32;
    static constexpr float norm_eps = 1e-5f;

    LEGACY_LIB_CALLS(ggml_v3)
    static bool weight_type(int32_t code, type & t) { return legacy_v3_weight_type(code, t); }
    static size_t record_type_size(int32_t ttype) { return legacy_v3_record_type_size(ttype); }
    LEGACY_LATER_LIB_CALLS(ggml_v3)
    static tensor * norm(context * c, tensor * a) { return ggml_v3_norm(c, a, norm_eps); }
    static tensor * scale(context * c, tensor * a, float s) { return ggml_v3_scale_inplace(c, a, s); }
    static tensor * diag_mask_inf(context * c, tensor * a, int n_past) {
        return ggml_v3_diag_mask_inf_inplace(c, a, n_past);
    }
    static tensor * soft_max(context * c, tensor * a) { return ggml_v3_soft_max_inplace(c, a); }
};

#undef LEGACY_LIB_CALLS
#undef LEGACY_LATER_LIB_CALLS

// x * w + b, the parameters repeated across the tokens (the product first, then the sum).
template <class L>
typename L::tensor * legacy_affine(typename L::context * c, typename L::tensor * x, typename L::tensor * w,
                                   typename L::tensor * b) {
    x = L::mul(c, L::repeat(c, w, x), x);
    return L::add(c, x, L::repeat(c, b, x));
}

// w x + b, the bias repeated across the tokens and added to the product.
template <class L>
typename L::tensor * legacy_linear(typename L::context * c, typename L::tensor * x, typename L::tensor * w,
                                   typename L::tensor * b) {
    x = L::mul_mat(c, w, x);
    return L::add(c, x, L::repeat(c, b, x));
}

// A loader's tensor context of the estimated size, the size printed first; null after a message.
template <class L>
typename L::context * legacy_init_model_ctx(const char * loader, uint64_t size) {
    printf("%s: ggml ctx size = %6.2f MB\n", loader, double(size) / (1024.0 * 1024.0));
    typename L::context * ctx = L::init(size_t(size));
    if (!ctx) fprintf(stderr, "%s: %s_init() failed\n", loader, L::prefix);
    return ctx;
}

// The loaders' tensor creation: every tensor is made at the estimated size and registered by name
// for the tensor loop; the first one that does not fit is reported ("<loader>: <no_room> '<name>'"),
// and the load then fails.
template <class L>
struct legacy_tensor_maker {
    using tensor = typename L::tensor;
    typename L::context * ctx;
    std::map<std::string, tensor *> & tensors;
    std::vector<legacy_tensor_slot> & slots;
    const char * loader;
    const char * no_room;
    bool created = true;

    tensor * operator()(const std::string & name, typename L::type type, int64_t ne0, int64_t ne1) {
        tensor * t = ne1 > 0 ? L::new_2d(ctx, type, ne0, ne1) : L::new_1d(ctx, type, ne0);
        if (!t) {
            if (created) fprintf(stderr, "%s: %s '%s'\n", loader, no_room, name.c_str());
            created = false;
            return nullptr;
        }
        tensors[name] = t;
        legacy_tensor_slot s;
        s.name = name;
        s.ne0 = L::ne(t, 0);
        s.ne1 = L::ne(t, 1);
        s.nelements = s.ne0 * s.ne1;
        s.nbytes = L::nbytes(t);
        s.blck_size = L::blck_size(type);
        s.data = L::data(t);
        slots.push_back(s);
        return t;
    }
};
