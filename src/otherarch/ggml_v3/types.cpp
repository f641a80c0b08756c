// Element types, the v3 type-traits table, shape queries, half precision and the
// importance-matrix hook. The row functions the table points at are v3's names of the shared ones.
#include "core/fp16.h"
#include "core/kernels/view.h"
#include "core/tensor/pool.h"
#include "ggml_v3-quants.h"
#include "otherarch/ggml_v3/op_table.h"
#include "otherarch/ggml_v3/policy.h"
#include "otherarch/ggml_v3/vec.h"

namespace core = lectern::core;
using P = lectern::v3::policy;

// One entry for each of the 65536 bit patterns of a half, so a 16-bit pattern used as an index
// cannot leave the table. Static storage starts at zero, so lookups mean nothing until the table
// is filled.
float ggml_v3_table_f32_f16[1 << 16];
ggml_v3_fp16_t ggml_v3_table_gelu_f16[1 << 16];
ggml_v3_fp16_t ggml_v3_table_gelu_quick_f16[1 << 16];
ggml_v3_fp16_t ggml_v3_table_silu_f16[1 << 16];
ggml_v3_fp16_t ggml_v3_table_exp_f16[1 << 16];

ggml_v3_collect_imatrix_t g_imatrix_collect_v3 = nullptr;

namespace lectern::v3 {

namespace {

// Gives the slot a function of exactly its own signature. Casting the typed function's pointer
// instead and calling through it would be undefined behaviour.
void fp16_to_fp32_row_trait(const void * x, float * y, int k) {
    ggml_v3_fp16_to_fp32_row(static_cast<const ggml_v3_fp16_t *>(x), y, k);
}

void fp32_to_fp16_row_trait(const float * x, void * y, int k) {
    ggml_v3_fp32_to_fp16_row(x, static_cast<ggml_v3_fp16_t *>(y), k);
}

// The traits slots take untyped rows; the block formats' functions take their records.
template <typename Block, void (*F)(const Block *, float *, int)>
void to_float_of(const void * x, float * y, int k) {
    // F is a template argument, so each block format gets its own plain function that fits the
    // slot and needs no stored state. For q4_0 it casts the row to block_q4_0 and calls
    // ggml_v3_dequantize_row_q4_0.
    F(static_cast<const Block *>(x), y, k);
}

// The quantizing counterpart of to_float_of. The macro below uses it for the reference quantizer
// alone; the other quantizer goes into its slot directly, without a cast of its output.
template <typename Block, void (*F)(const float *, Block *, int)>
void from_float_of(const float * x, void * y, int k) {
    F(x, static_cast<Block *>(y), k);
}

}  // namespace

// A block format's row: its dequantizer, activation and reference quantizers and dot product under
// their v3 names. The two iq2 quantizers accept a row and write nothing: this library cannot
// produce those formats (a copy into them is refused before it gets here).
#define V3_QUANT_TRAITS(name, blk, size, vdt, VDT)                                                      \
    {#name, blk, size, true, to_float_of<block_##name, ggml_v3_dequantize_row_##name>,                  \
     ggml_v3_quantize_row_##name, from_float_of<block_##name, ggml_v3_quantize_row_##name##_reference>, \
     ggml_v3_vec_dot_##name##_##vdt, VDT}

// Rows stand in enumerator order, so the two DEPRECATED entries must stay to keep later types at
// their index. Sizes are per block: q4_0 packs 32 values into 18 bytes. The last column is the
// type the other operand of the dot product must have, q8_0 for a q4_0 row. Null slots mean there
// is no such function, as with the integer types, so callers must test a slot before calling it.
const ggml_v3_type_traits_t type_traits[GGML_V3_TYPE_COUNT] = {
    /* F32     */ {"f32", 1, sizeof(float), false, nullptr, nullptr, nullptr, ggml_v3_vec_dot_f32, GGML_V3_TYPE_F32},
    /* F16     */ {"f16", 1, sizeof(ggml_v3_fp16_t), false, fp16_to_fp32_row_trait, fp32_to_fp16_row_trait,
                   fp32_to_fp16_row_trait, ggml_v3_vec_dot_f16, GGML_V3_TYPE_F16},
    /* Q4_0    */ V3_QUANT_TRAITS(q4_0, 32, 18, q8_0, GGML_V3_TYPE_Q8_0),
    /* Q4_1    */ V3_QUANT_TRAITS(q4_1, 32, 20, q8_1, GGML_V3_TYPE_Q8_1),
    /* 4       */ {"DEPRECATED", 0, 0, false, nullptr, nullptr, nullptr, nullptr, GGML_V3_TYPE_COUNT},
    /* 5       */ {"DEPRECATED", 0, 0, false, nullptr, nullptr, nullptr, nullptr, GGML_V3_TYPE_COUNT},
    /* Q5_0    */ V3_QUANT_TRAITS(q5_0, 32, 22, q8_0, GGML_V3_TYPE_Q8_0),
    /* Q5_1    */ V3_QUANT_TRAITS(q5_1, 32, 24, q8_1, GGML_V3_TYPE_Q8_1),
    /* Q8_0    */ V3_QUANT_TRAITS(q8_0, 32, 34, q8_0, GGML_V3_TYPE_Q8_0),
    /* Q8_1    */ {"q8_1", 32, 40, true, nullptr, ggml_v3_quantize_row_q8_1,
                   from_float_of<block_q8_1, ggml_v3_quantize_row_q8_1_reference>, nullptr, GGML_V3_TYPE_Q8_1},
    /* Q2_K    */ V3_QUANT_TRAITS(q2_K, 256, 84, q8_K, GGML_V3_TYPE_Q8_K),
    /* Q3_K    */ V3_QUANT_TRAITS(q3_K, 256, 110, q8_K, GGML_V3_TYPE_Q8_K),
    /* Q4_K    */ V3_QUANT_TRAITS(q4_K, 256, 144, q8_K, GGML_V3_TYPE_Q8_K),
    /* Q5_K    */ V3_QUANT_TRAITS(q5_K, 256, 176, q8_K, GGML_V3_TYPE_Q8_K),
    /* Q6_K    */ V3_QUANT_TRAITS(q6_K, 256, 210, q8_K, GGML_V3_TYPE_Q8_K),
    /* Q8_K    */ {"q8_K", 256, 292, true, nullptr, ggml_v3_quantize_row_q8_K, nullptr, nullptr, GGML_V3_TYPE_F32},
    /* IQ2_XXS */ V3_QUANT_TRAITS(iq2_xxs, 256, 66, q8_K, GGML_V3_TYPE_Q8_K),
    /* IQ2_XS  */ V3_QUANT_TRAITS(iq2_xs, 256, 74, q8_K, GGML_V3_TYPE_Q8_K),
    /* I8      */ {"i8", 1, sizeof(int8_t), false, nullptr, nullptr, nullptr, nullptr, GGML_V3_TYPE_F32},
    /* I16     */ {"i16", 1, sizeof(int16_t), false, nullptr, nullptr, nullptr, nullptr, GGML_V3_TYPE_F32},
    /* I32     */ {"i32", 1, sizeof(int32_t), false, nullptr, nullptr, nullptr, nullptr, GGML_V3_TYPE_F32},
};

#undef V3_QUANT_TRAITS

}  // namespace lectern::v3

using lectern::v3::type_traits;

// Hands out a copy, so a caller cannot alter the shared table. The accessors below index the table
// directly and rely on the caller for a value under GGML_V3_TYPE_COUNT.
ggml_v3_type_traits_t ggml_v3_internal_get_type_traits(enum ggml_v3_type type) {
    GGML_V3_ASSERT(type < GGML_V3_TYPE_COUNT);
    return type_traits[type];
}

const char * ggml_v3_type_name(enum ggml_v3_type type) { return type_traits[type].type_name; }
int ggml_v3_blck_size(enum ggml_v3_type type) { return type_traits[type].blck_size; }
// Bytes per block, not per element, so it must be paired with ggml_v3_blck_size when a row is
// sized.
size_t ggml_v3_type_size(enum ggml_v3_type type) { return type_traits[type].type_size; }
bool ggml_v3_is_quantized(enum ggml_v3_type type) { return type_traits[type].is_quantized; }

// Average bytes per element, which is fractional for block formats: q4_0 gives 18 / 32 = 0.5625.
// The cast comes before the division because integer division would yield 0 here. The two
// DEPRECATED types have a block size of 0 and no meaningful result.
double ggml_v3_type_sizef(enum ggml_v3_type type) {
    return (double)type_traits[type].type_size / type_traits[type].blck_size;
}

size_t ggml_v3_row_size(enum ggml_v3_type type, int64_t ne) { return core::tensor::row_size<P>(type, ne); }

// Whole-file types are numbered separately from element types, so they are mapped case by case and
// cannot simply be cast.
enum ggml_v3_type ggml_v3_ftype_to_ggml_v3_type(enum ggml_v3_ftype ftype) {
    enum ggml_v3_type wtype = GGML_V3_TYPE_COUNT;
    switch (ftype) {
        case GGML_V3_FTYPE_ALL_F32: wtype = GGML_V3_TYPE_F32; break;
        case GGML_V3_FTYPE_MOSTLY_F16: wtype = GGML_V3_TYPE_F16; break;
        case GGML_V3_FTYPE_MOSTLY_Q4_0: wtype = GGML_V3_TYPE_Q4_0; break;
        case GGML_V3_FTYPE_MOSTLY_Q4_1: wtype = GGML_V3_TYPE_Q4_1; break;
        case GGML_V3_FTYPE_MOSTLY_Q8_0: wtype = GGML_V3_TYPE_Q8_0; break;
        case GGML_V3_FTYPE_MOSTLY_Q5_0: wtype = GGML_V3_TYPE_Q5_0; break;
        case GGML_V3_FTYPE_MOSTLY_Q5_1: wtype = GGML_V3_TYPE_Q5_1; break;
        case GGML_V3_FTYPE_MOSTLY_Q2_K: wtype = GGML_V3_TYPE_Q2_K; break;
        case GGML_V3_FTYPE_MOSTLY_Q3_K: wtype = GGML_V3_TYPE_Q3_K; break;
        case GGML_V3_FTYPE_MOSTLY_Q4_K: wtype = GGML_V3_TYPE_Q4_K; break;
        case GGML_V3_FTYPE_MOSTLY_Q5_K: wtype = GGML_V3_TYPE_Q5_K; break;
        case GGML_V3_FTYPE_MOSTLY_Q6_K: wtype = GGML_V3_TYPE_Q6_K; break;
        case GGML_V3_FTYPE_MOSTLY_IQ2_XXS: wtype = GGML_V3_TYPE_IQ2_XXS; break;
        case GGML_V3_FTYPE_MOSTLY_IQ2_XS: wtype = GGML_V3_TYPE_IQ2_XS; break;
        // GGML_V3_FTYPE_UNKNOWN and GGML_V3_FTYPE_MOSTLY_Q4_1_SOME_F16 have no case of their own
        // and end here, as does any number outside the enum.
        default: wtype = GGML_V3_TYPE_COUNT; break;
    }
    // An unmapped value fails this assertion and is not reported through the return value, so a
    // caller holding a number read from a file has to screen it first.
    GGML_V3_ASSERT(wtype != GGML_V3_TYPE_COUNT);
    return wtype;
}

const char * ggml_v3_op_name(enum ggml_v3_op op) { return lectern::v3::op_table[op].name; }
const char * ggml_v3_op_symbol(enum ggml_v3_op op) { return lectern::v3::op_table[op].symbol; }

// The shared graph-file code asks the periphery which operations are views.
bool lectern::v3::periphery::is_view_op(int op) { return lectern::v3::op_table[op].view; }
const char * ggml_v3_unary_op_name(enum ggml_v3_unary_op op) { return lectern::v3::unary_table[op].name; }

// ---- shape queries ----

int64_t ggml_v3_nelements(const ggml_v3_tensor * t) { return t->ne[0] * t->ne[1] * t->ne[2] * t->ne[3]; }
// Every extent but the first is multiplied: 3 x 4 x 2 x 1 has 8 rows and 24 elements. Unused
// dimensions must hold 1, because a 0 would wipe out the product.
int64_t ggml_v3_nrows(const ggml_v3_tensor * t) { return t->ne[1] * t->ne[2] * t->ne[3]; }
size_t ggml_v3_nbytes(const ggml_v3_tensor * t) { return core::tensor::nbytes<P>(t); }
size_t ggml_v3_nbytes_pad(const ggml_v3_tensor * t) { return core::tensor::pad<P>(ggml_v3_nbytes(t)); }
// For a quantized tensor this is the size of a block, 18 for q4_0, so multiplying it by an element
// index does not give a byte offset.
size_t ggml_v3_element_size(const ggml_v3_tensor * t) { return ggml_v3_type_size(t->type); }

// Searches from the outermost dimension for the first extent above 1. Extents 8, 1, 3, 1 give 3
// despite the 1 in between, while 8, 1, 1, 1 and all ones both give 1.
int ggml_v3_n_dims(const ggml_v3_tensor * t) {
    for (int i = GGML_V3_MAX_DIMS - 1; i >= 1; --i) {
        if (t->ne[i] > 1) return i + 1;
    }
    return 1;
}

bool ggml_v3_is_scalar(const ggml_v3_tensor * t) {
    return t->ne[0] == 1 && t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1;
}
// The shape tests nest: a scalar also passes as a vector, a vector as a matrix and a matrix as 3d.
// Code that tells them apart must test the narrowest first.
bool ggml_v3_is_vector(const ggml_v3_tensor * t) { return t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1; }
bool ggml_v3_is_matrix(const ggml_v3_tensor * t) { return t->ne[2] == 1 && t->ne[3] == 1; }
bool ggml_v3_is_3d(const ggml_v3_tensor * t) { return t->ne[3] == 1; }

bool ggml_v3_is_contiguous(const ggml_v3_tensor * t) {
    return lectern::kernels::is_contiguous<P>(core::tensor::as_view(t));
}
// Looks at strides alone. A 4 x 3 f32 matrix has strides 4 and 16; transposing swaps them, and 16
// > 4 answers true.
bool ggml_v3_is_transposed(const ggml_v3_tensor * t) { return t->nb[0] > t->nb[1]; }
// Strides in natural order never decrease. Swapping the middle dimensions of a 4 x 3 x 2 f32
// tensor turns 4, 16, 48 into 4, 48, 16, which is permuted although ggml_v3_is_transposed says no.
bool ggml_v3_is_permuted(const ggml_v3_tensor * t) {
    return t->nb[0] > t->nb[1] || t->nb[1] > t->nb[2] || t->nb[2] > t->nb[3];
}
bool ggml_v3_are_same_shape(const ggml_v3_tensor * t0, const ggml_v3_tensor * t1) {
    return lectern::kernels::same_shape(core::tensor::as_view(t0), core::tensor::as_view(t1));
}

// ---- half precision and the importance hook ----

// The conversion instruction gives the value the widening table holds for every pattern, and needs
// no table filled by the first context: a caller converting before any ggml_v3_init gets the right value.
float ggml_v3_fp16_to_fp32(ggml_v3_fp16_t h) { return core::fp16_to_fp32(h); }
ggml_v3_fp16_t ggml_v3_fp32_to_fp16(float x) { return core::fp32_to_fp16(x); }

// There is one hook for the whole process: a later call replaces the earlier one, and null removes
// it. The store takes no lock, so set it while no graph is being computed.
void ggml_v3_set_imatrix_collection(ggml_v3_collect_imatrix_t imatrix_collect) { g_imatrix_collect_v3 = imatrix_collect; }
