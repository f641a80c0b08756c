// The 14 element types of the v2 library and the record layouts its callers size pools by.
#include <cstddef>

#include "core/legacy/pool.h"
#include "otherarch/ggml_v2/assert.h"
#include "otherarch/ggml_v2/policy.h"
#include "otherarch/ggml_v2/quants.h"

namespace legacy = lectern::core::legacy;
using P = lectern::v2::policy;
using L = legacy::core_layout;

// Field by field, the records as every v2-era runtime lays them out.
static_assert(sizeof(ggml_v2_tensor) == 224, "tensor record");
// The two enums fill the first eight bytes, which depends on the four-byte enum size asserted
// below.
static_assert(offsetof(ggml_v2_tensor, type) == 0 && offsetof(ggml_v2_tensor, backend) == 4);
// ne starts at 16 rather than 12, so its 8-byte extents are aligned; four of them reach 48, where
// nb begins.
static_assert(offsetof(ggml_v2_tensor, n_dims) == 8 && offsetof(ggml_v2_tensor, ne) == 16);
static_assert(offsetof(ggml_v2_tensor, nb) == 48 && offsetof(ggml_v2_tensor, op) == 80);
// is_param shares the 8-byte slot at 80 with op; the bytes left after it are padding before the
// pointer at 88.
static_assert(offsetof(ggml_v2_tensor, is_param) == 84 && offsetof(ggml_v2_tensor, grad) == 88);
static_assert(offsetof(ggml_v2_tensor, src0) == 96 && offsetof(ggml_v2_tensor, src1) == 104);
// opt spans 112 to 144, which is room for four 8-byte pointers.
static_assert(offsetof(ggml_v2_tensor, opt) == 112 && offsetof(ggml_v2_tensor, n_tasks) == 144);
static_assert(offsetof(ggml_v2_tensor, perf_runs) == 148 && offsetof(ggml_v2_tensor, perf_cycles) == 152);
static_assert(offsetof(ggml_v2_tensor, perf_time_us) == 160 && offsetof(ggml_v2_tensor, data) == 168);
static_assert(offsetof(ggml_v2_tensor, name) == 176 && sizeof(ggml_v2_tensor::name) == 32);
// 208 + 16 = 224, so the reserved bytes end exactly at the record size. A new field has to come
// out of them, or the size callers rely on changes.
static_assert(offsetof(ggml_v2_tensor, reserved) == 208 && sizeof(ggml_v2_tensor::reserved) == 16);
static_assert(sizeof(ggml_v2_object) == 32 && offsetof(ggml_v2_object, offs) == 0);
static_assert(offsetof(ggml_v2_object, size) == 8 && offsetof(ggml_v2_object, next) == 16);
// An object header and a tensor together take 32 + 224 = 256 bytes. As both sizes are multiples of
// the alignment, what follows them in the pool starts aligned if they did.
static_assert(sizeof(ggml_v2_tensor) % GGML_V2_MEM_ALIGN == 0 && sizeof(ggml_v2_object) % GGML_V2_MEM_ALIGN == 0,
              "records keep the pool aligned");
// The enums are struct fields and arguments of the C interface, so another width would shift the
// tensor's fields.
static_assert(sizeof(enum ggml_v2_type) == 4 && sizeof(enum ggml_v2_op) == 4 && sizeof(enum ggml_v2_ftype) == 4);
// The count catches an operation added or removed, but not two that swap places.
static_assert(GGML_V2_OP_COUNT == 50, "the operation ids");

namespace lectern::v2 {

// The quantized formats' sizes are their block records'; none of them is laid out as core's
// blocks under both layouts, so no core kernel may take them.
static_assert(block_bytes(GGML_V2_TYPE_Q4_0) == 20 && block_bytes(GGML_V2_TYPE_Q4_1) == 24 &&
              block_bytes(GGML_V2_TYPE_Q4_2) == 10 && block_bytes(GGML_V2_TYPE_Q4_3) == 12 &&
              block_bytes(GGML_V2_TYPE_Q5_0) == 22 && block_bytes(GGML_V2_TYPE_Q5_1) == 24 &&
              block_bytes(GGML_V2_TYPE_Q8_0) == 36 && block_bytes(GGML_V2_TYPE_Q8_1) == 40 &&
              block_bytes(GGML_V2_TYPE_Q8_1B) == 44);
// The 16-value formats hold 8 bytes of codes: with a half scale q4_2 takes 10 bytes, and with a
// half minimum as well q4_3 takes 12. A q4_0 block is a 4-byte scale and 16 bytes of codes, 20 in
// all.
static_assert(block_values(GGML_V2_TYPE_Q4_2) == 16 && block_values(GGML_V2_TYPE_Q4_3) == 16 &&
              block_values(GGML_V2_TYPE_Q4_0) == 32);
// Indexed by the type value, so the rows keep enum order. The two numbers are values per block and
// bytes per block, and must agree with block_values and block_bytes above.
const core::legacy::type_traits type_traits[GGML_V2_TYPE_COUNT] = {
    /* F32   */ {"f32", 1, 4, false, L::f32},
    /* F16   */ {"f16", 1, 2, false, L::f16},
    /* Q4_0  */ {"q4_0", 32, 20, true, L::none},
    /* Q4_1  */ {"q4_1", 32, 24, true, L::none},
    /* Q4_2  */ {"q4_2", 16, 10, true, L::none},
    /* Q4_3  */ {"q4_3", 16, 12, true, L::none},
    /* Q5_0  */ {"q5_0", 32, 22, true, L::none},
    /* Q5_1  */ {"q5_1", 32, 24, true, L::none},
    /* Q8_0  */ {"q8_0", 32, 36, true, L::none},
    /* Q8_1  */ {"q8_1", 32, 40, true, L::none},
    /* I8    */ {"i8", 1, 1, false, L::i8},
    /* I16   */ {"i16", 1, 2, false, L::i16},
    /* I32   */ {"i32", 1, 4, false, L::i32},
    /* Q8_1B */ {"q8_1b", 32, 44, true, L::none},
};

}  // namespace lectern::v2

namespace {

// The range is checked before the lookup, so the public functions below that go through here can
// pass on a caller's value unchecked. GGML_V2_TYPE_COUNT itself is rejected.
const legacy::type_traits & traits_of(enum ggml_v2_type type) {
    GGML_V2_ASSERT(type >= 0 && type < GGML_V2_TYPE_COUNT);
    return P::traits(type);
}

}  // namespace

extern "C" {

GGML_V2_API int64_t ggml_v2_nelements(const struct ggml_v2_tensor * tensor) { return legacy::nelements(tensor); }
GGML_V2_API int ggml_v2_nrows(const struct ggml_v2_tensor * tensor) { return legacy::nrows<P>(tensor); }
GGML_V2_API size_t ggml_v2_nbytes(const struct ggml_v2_tensor * tensor) { return legacy::nbytes<P>(tensor); }

GGML_V2_API int ggml_v2_blck_size(enum ggml_v2_type type) { return traits_of(type).blck_size; }
// Bytes of a whole block, not of one value: 20 for q4_0, whose block holds 32 values.
GGML_V2_API size_t ggml_v2_type_size(enum ggml_v2_type type) { return traits_of(type).type_size; }
GGML_V2_API float ggml_v2_type_sizef(enum ggml_v2_type type) {
    // Average bytes per value: 20 / 32 = 0.625 for q4_0. The casts come before the division
    // because an integer quotient would be 0.
    return (float)traits_of(type).type_size / (float)traits_of(type).blck_size;
}
GGML_V2_API const char * ggml_v2_type_name(enum ggml_v2_type type) { return traits_of(type).name; }
// For a quantized tensor this is the block size, 44 for q8_1b, so it cannot serve as the step from
// one value to the next.
GGML_V2_API size_t ggml_v2_element_size(const struct ggml_v2_tensor * tensor) { return traits_of(tensor->type).type_size; }
GGML_V2_API bool ggml_v2_is_quantized(enum ggml_v2_type type) { return traits_of(type).is_quantized; }

GGML_V2_API enum ggml_v2_type ggml_v2_ftype_to_ggml_v2_type(enum ggml_v2_ftype ftype) {
    // The count stands for "no match" and is caught by the assertion after the switch. q8_1, q8_1b
    // and the integer types are not reachable from a file type.
    enum ggml_v2_type wtype = GGML_V2_TYPE_COUNT;
    switch (ftype) {
        case GGML_V2_FTYPE_ALL_F32: wtype = GGML_V2_TYPE_F32; break;
        case GGML_V2_FTYPE_MOSTLY_F16: wtype = GGML_V2_TYPE_F16; break;
        case GGML_V2_FTYPE_MOSTLY_Q4_0: wtype = GGML_V2_TYPE_Q4_0; break;
        case GGML_V2_FTYPE_MOSTLY_Q4_1: wtype = GGML_V2_TYPE_Q4_1; break;
        case GGML_V2_FTYPE_MOSTLY_Q4_2: wtype = GGML_V2_TYPE_Q4_2; break;
        case GGML_V2_FTYPE_MOSTLY_Q4_3: wtype = GGML_V2_TYPE_Q4_3; break;
        case GGML_V2_FTYPE_MOSTLY_Q8_0: wtype = GGML_V2_TYPE_Q8_0; break;
        case GGML_V2_FTYPE_MOSTLY_Q5_0: wtype = GGML_V2_TYPE_Q5_0; break;
        case GGML_V2_FTYPE_MOSTLY_Q5_1: wtype = GGML_V2_TYPE_Q5_1; break;
        default: break;  // 4 (some f16 among q4_1) and unknown values name no single type
    }
    GGML_V2_ASSERT(wtype != GGML_V2_TYPE_COUNT);
    return wtype;
}

}
