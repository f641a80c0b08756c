// Element types, the type-traits table, shape queries and half precision.
#include "core/fp16.h"
#include "core/tensor/pool.h"
#include "ggml/ggml-impl.h"
#include "ggml/policy.h"
#include "ggml-quants.h"
#include "ggml/cpu/vec.h"

extern "C" {
// Facts about each element type sit in one constant table indexed by ggml_type, and the name, size
// and conversion queries read from it. The shape queries work on a tensor alone: ne holds the
// lengths and nb the byte strides, and they combine these with the type's block size where layout
// matters. Half precision has two routes: single values go through the core conversion, while
// widening a row reads ggml_table_f32_f16. The tables here start as zeros and have to be filled
// before code that looks values up in them runs.
float ggml_table_f32_f16[1 << 16];
// 1 << 16 is 65536 entries, one for each bit pattern of a half-precision value, so a pattern can
// serve directly as the index and cannot fall outside the table.
ggml_fp16_t ggml_table_gelu_f16[1 << 16];
ggml_fp16_t ggml_table_gelu_quick_f16[1 << 16];
ggml_fp16_t ggml_table_silu_f16[1 << 16];
ggml_fp16_t ggml_table_exp_f16[1 << 16];
}

// Goes through the table-driven row function, so the F16 to-float slot also depends on
// ggml_table_f32_f16 having been filled.
static void fp16_to_fp32_row_trait(const void * x, float * y, int k) {
    ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t *>(x), y, k);
}

// Fills both from-float slots of F16, since there is no separate reference version for that type.
static void fp32_to_fp16_row_trait(const float * x, void * y, int k) {
    ggml_fp32_to_fp16_row(x, static_cast<ggml_fp16_t *>(y), k);
}

// The traits slots take untyped rows; the block formats' functions take their records.
template <typename Block, void (*F)(const Block *, float *, int)>
static void to_float_of(const void * x, float * y, int k) {
    // F is a template argument and not a run-time value, so each instantiation is an ordinary
    // function whose address fits the slot.
    F(static_cast<const Block *>(x), y, k);
}

// Needed for the reference quantizers, which take typed blocks; the plain quantize_row functions
// go into their slot unwrapped.
template <typename Block, void (*F)(const float *, Block *, int)>
static void from_float_of(const float * x, void * y, int k) {
    F(x, static_cast<Block *>(y), k);
}

// Pastes the function names together: q4_0 with vdt q8_0 yields dequantize_row_q4_0 and
// ggml_vec_dot_q4_0_q8_0. T and vdt state the dot product's partner type twice, as enum value and
// as name part, and have to agree.
#define QUANT_TRAITS(name, blk, size, T, vdt)                                                     \
    {#name, blk, size, true, to_float_of<block_##name, dequantize_row_##name>, quantize_row_##name, \
     from_float_of<block_##name, quantize_row_##name##_reference>, ggml_vec_dot_##name##_##vdt, T}

// Row converters and dot products of the quantized types, and the two plain dot products, are
// registered here by the modules that implement them.
namespace lectern::ggml {

// The position of an entry is its ggml_type value, so entries 4 and 5 must stay as placeholders to
// keep later types in place. Size is in bytes per block: 4096 elements of Q4_0 are 128 blocks of
// 18 bytes, 2304 in all. A null slot means the type has no such routine, so callers test it before
// calling.
const ggml_type_traits_t type_traits[GGML_TYPE_COUNT] = {
    /* F32     */ {"f32", 1, sizeof(float), false, nullptr, nullptr, nullptr, ggml_vec_dot_f32, GGML_TYPE_F32},
    /* F16     */ {"f16", 1, sizeof(ggml_fp16_t), false, fp16_to_fp32_row_trait, fp32_to_fp16_row_trait,
                   fp32_to_fp16_row_trait, ggml_vec_dot_f16, GGML_TYPE_F16},
    /* Q4_0    */ QUANT_TRAITS(q4_0, 32, 18, GGML_TYPE_Q8_0, q8_0),
    /* Q4_1    */ QUANT_TRAITS(q4_1, 32, 20, GGML_TYPE_Q8_1, q8_1),
    /* 4       */ {"DEPRECATED", 0, 0, false, nullptr, nullptr, nullptr, nullptr, GGML_TYPE_COUNT},
    /* 5       */ {"DEPRECATED", 0, 0, false, nullptr, nullptr, nullptr, nullptr, GGML_TYPE_COUNT},
    /* Q5_0    */ QUANT_TRAITS(q5_0, 32, 22, GGML_TYPE_Q8_0, q8_0),
    /* Q5_1    */ QUANT_TRAITS(q5_1, 32, 24, GGML_TYPE_Q8_1, q8_1),
    /* Q8_0    */ QUANT_TRAITS(q8_0, 32, 34, GGML_TYPE_Q8_0, q8_0),
    /* Q8_1    */ {"q8_1", 32, 40, true, nullptr, quantize_row_q8_1,
                   from_float_of<block_q8_1, quantize_row_q8_1_reference>, nullptr, GGML_TYPE_Q8_1},
    /* Q2_K    */ QUANT_TRAITS(q2_K, 256, 84, GGML_TYPE_Q8_K, q8_K),
    /* Q3_K    */ QUANT_TRAITS(q3_K, 256, 110, GGML_TYPE_Q8_K, q8_K),
    /* Q4_K    */ QUANT_TRAITS(q4_K, 256, 144, GGML_TYPE_Q8_K, q8_K),
    /* Q5_K    */ QUANT_TRAITS(q5_K, 256, 176, GGML_TYPE_Q8_K, q8_K),
    /* Q6_K    */ QUANT_TRAITS(q6_K, 256, 210, GGML_TYPE_Q8_K, q8_K),
    /* Q8_K    */ {"q8_K", 256, 292, true, nullptr, quantize_row_q8_K, nullptr, nullptr, GGML_TYPE_F32},
    /* IQ2_XXS */ {"iq2_xxs", 256, 66, true, to_float_of<block_iq2_xxs, dequantize_row_iq2_xxs>, nullptr, nullptr,
                   ggml_vec_dot_iq2_xxs_q8_K, GGML_TYPE_Q8_K},
    /* IQ2_XS  */ {"iq2_xs", 256, 74, true, to_float_of<block_iq2_xs, dequantize_row_iq2_xs>, nullptr, nullptr,
                   ggml_vec_dot_iq2_xs_q8_K, GGML_TYPE_Q8_K},
    /* I8      */ {"i8", 1, sizeof(int8_t), false, nullptr, nullptr, nullptr, nullptr, GGML_TYPE_F32},
    /* I16     */ {"i16", 1, sizeof(int16_t), false, nullptr, nullptr, nullptr, nullptr, GGML_TYPE_F32},
    /* I32     */ {"i32", 1, sizeof(int32_t), false, nullptr, nullptr, nullptr, nullptr, GGML_TYPE_F32},
};

}  // namespace lectern::ggml

using lectern::ggml::type_traits;
using P = lectern::ggml::policy;

ggml_type_traits_t ggml_internal_get_type_traits(enum ggml_type type) {
    GGML_ASSERT(type < GGML_TYPE_COUNT);
    return type_traits[type];
}

// These lookups index the table directly; the caller must pass a value below GGML_TYPE_COUNT.
const char * ggml_type_name(enum ggml_type type) { return type_traits[type].type_name; }
int ggml_blck_size(enum ggml_type type) { return type_traits[type].blck_size; }
size_t ggml_type_size(enum ggml_type type) { return type_traits[type].type_size; }
bool ggml_is_quantized(enum ggml_type type) { return type_traits[type].is_quantized; }

// Bytes per element as a fraction, which integer division would lose: Q4_0 gives 18 / 32 = 0.5625.
double ggml_type_sizef(enum ggml_type type) {
    return (double) type_traits[type].type_size / type_traits[type].blck_size;
}

size_t ggml_row_size(enum ggml_type type, int64_t ne) { return lectern::core::tensor::row_size<P>(type, ne); }

enum ggml_type ggml_ftype_to_ggml_type(enum ggml_ftype ftype) {
    enum ggml_type wtype = GGML_TYPE_COUNT;
    switch (ftype) {
        case GGML_FTYPE_ALL_F32: wtype = GGML_TYPE_F32; break;
        case GGML_FTYPE_MOSTLY_F16: wtype = GGML_TYPE_F16; break;
        case GGML_FTYPE_MOSTLY_Q4_0: wtype = GGML_TYPE_Q4_0; break;
        case GGML_FTYPE_MOSTLY_Q4_1: wtype = GGML_TYPE_Q4_1; break;
        case GGML_FTYPE_MOSTLY_Q8_0: wtype = GGML_TYPE_Q8_0; break;
        case GGML_FTYPE_MOSTLY_Q5_0: wtype = GGML_TYPE_Q5_0; break;
        case GGML_FTYPE_MOSTLY_Q5_1: wtype = GGML_TYPE_Q5_1; break;
        case GGML_FTYPE_MOSTLY_Q2_K: wtype = GGML_TYPE_Q2_K; break;
        case GGML_FTYPE_MOSTLY_Q3_K: wtype = GGML_TYPE_Q3_K; break;
        case GGML_FTYPE_MOSTLY_Q4_K: wtype = GGML_TYPE_Q4_K; break;
        case GGML_FTYPE_MOSTLY_Q5_K: wtype = GGML_TYPE_Q5_K; break;
        case GGML_FTYPE_MOSTLY_Q6_K: wtype = GGML_TYPE_Q6_K; break;
        case GGML_FTYPE_MOSTLY_IQ2_XXS: wtype = GGML_TYPE_IQ2_XXS; break;
        case GGML_FTYPE_MOSTLY_IQ2_XS: wtype = GGML_TYPE_IQ2_XS; break;
        default: wtype = GGML_TYPE_COUNT; break;
    }
    // An ftype without a case keeps GGML_TYPE_COUNT and stops here, so callers do not receive a
    // value that cannot index the traits table.
    GGML_ASSERT(wtype != GGML_TYPE_COUNT);
    return wtype;
}

// ---- shape queries ----

size_t ggml_element_size(const struct ggml_tensor * tensor) { return ggml_type_size(tensor->type); }

// Unused dimensions must hold 1, not 0, because a single zero length makes the whole product zero.
int64_t ggml_nelements(const struct ggml_tensor * tensor) {
    return tensor->ne[0] * tensor->ne[1] * tensor->ne[2] * tensor->ne[3];
}

int64_t ggml_nrows(const struct ggml_tensor * tensor) { return tensor->ne[1] * tensor->ne[2] * tensor->ne[3]; }

size_t ggml_nbytes(const struct ggml_tensor * tensor) { return lectern::core::tensor::nbytes<P>(tensor); }

size_t ggml_nbytes_pad(const struct ggml_tensor * tensor) { return lectern::core::tensor::pad<P>(ggml_nbytes(tensor)); }

// This test and the three after it are nested: a scalar also passes as a vector, a matrix and 3d,
// so test the narrowest shape first.
bool ggml_is_scalar(const struct ggml_tensor * t) {
    return t->ne[0] == 1 && t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1;
}
bool ggml_is_vector(const struct ggml_tensor * t) { return t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1; }
bool ggml_is_matrix(const struct ggml_tensor * t) { return t->ne[2] == 1 && t->ne[3] == 1; }
bool ggml_is_3d(const struct ggml_tensor * t) { return t->ne[3] == 1; }

// Searches from the last dimension down, so inner ones still count: {8, 1, 3, 1} gives 3, and {1,
// 1, 1, 1} gives 1.
int ggml_n_dims(const struct ggml_tensor * t) {
    for (int i = GGML_MAX_DIMS - 1; i >= 1; --i) {
        if (t->ne[i] > 1) return i + 1;
    }
    return 1;
}

// Judged by strides alone: an f32 tensor of 4 by 3 has nb {4, 16}, and swapping the two dimensions
// makes it {16, 4}.
bool ggml_is_transposed(const struct ggml_tensor * t) { return t->nb[0] > t->nb[1]; }

// Equal neighbouring strides do not count, so swapping dimensions that have the same stride is not
// reported.
bool ggml_is_permuted(const struct ggml_tensor * t) {
    return t->nb[0] > t->nb[1] || t->nb[1] > t->nb[2] || t->nb[2] > t->nb[3];
}

// The row stride divides by the block size because nb[0] is the size of a block: Q4_0 with ne[0] =
// 64 needs nb[1] = 18 * 64 / 32 = 36.
bool ggml_is_contiguous(const struct ggml_tensor * t) {
    return t->nb[0] == ggml_type_size(t->type) &&
           t->nb[1] == (t->nb[0] * t->ne[0]) / ggml_blck_size(t->type) &&
           t->nb[2] == t->nb[1] * t->ne[1] && t->nb[3] == t->nb[2] * t->ne[2];
}

// Leaves nb[1] unchecked, so rows may have gaps between them. A two-column view of a four-column
// f32 matrix with 3 rows, nb {4, 16, 48, 48}, passes here but fails ggml_is_contiguous.
bool ggml_is_contiguous_except_dim_1(const struct ggml_tensor * t) {
    return t->nb[0] == ggml_type_size(t->type) && t->nb[2] == t->nb[1] * t->ne[1] && t->nb[3] == t->nb[2] * t->ne[2];
}

// Compares lengths only; types and strides may differ.
bool ggml_are_same_shape(const struct ggml_tensor * t0, const struct ggml_tensor * t1) {
    return t0->ne[0] == t1->ne[0] && t0->ne[1] == t1->ne[1] && t0->ne[2] == t1->ne[2] && t0->ne[3] == t1->ne[3];
}

// ---- half precision ----

// The conversion instruction gives the value the widening table holds for every pattern, and needs
// no table filled by the first context: a caller converting before any ggml_init gets the right value.
float ggml_fp16_to_fp32(ggml_fp16_t h) { return lectern::core::fp16_to_fp32(h); }

ggml_fp16_t ggml_fp32_to_fp16(float x) { return lectern::core::fp32_to_fp16(x); }

void ggml_fp16_to_fp32_row(const ggml_fp16_t * x, float * y, int n) {
    for (int i = 0; i < n; ++i) {
        // Unlike the single-value conversion, this gives zeros until the table has been filled.
        y[i] = ggml_table_f32_f16[x[i]];
    }
}

void ggml_fp32_to_fp16_row(const float * x, ggml_fp16_t * y, int n) {
    // Keeps an empty or negative count from reaching the core converter.
    if (n <= 0) return;
    lectern::core::fp32_to_fp16_row(x, y, n);
}
