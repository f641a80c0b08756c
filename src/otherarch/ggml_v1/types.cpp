// The 7 element types of the v1 library and the record layouts its callers size pools by.
#include <cstddef>

#include "core/legacy/pool.h"
#include "otherarch/ggml_v1/assert.h"
#include "otherarch/ggml_v1/policy.h"

namespace legacy = lectern::core::legacy;
using P = lectern::v1::policy;
using L = legacy::core_layout;

// Field by field, the records as every v1-era runtime lays them out.
static_assert(sizeof(ggml_v1_tensor) == 160, "tensor record");
static_assert(offsetof(ggml_v1_tensor, type) == 0 && offsetof(ggml_v1_tensor, n_dims) == 4);
static_assert(offsetof(ggml_v1_tensor, ne) == 8 && offsetof(ggml_v1_tensor, nb) == 24);
static_assert(offsetof(ggml_v1_tensor, op) == 56 && offsetof(ggml_v1_tensor, is_param) == 60);
static_assert(offsetof(ggml_v1_tensor, grad) == 64 && offsetof(ggml_v1_tensor, src0) == 72);
static_assert(offsetof(ggml_v1_tensor, src1) == 80 && offsetof(ggml_v1_tensor, opt) == 88);
static_assert(offsetof(ggml_v1_tensor, n_tasks) == 120 && offsetof(ggml_v1_tensor, perf_runs) == 124);
static_assert(offsetof(ggml_v1_tensor, perf_cycles) == 128 && offsetof(ggml_v1_tensor, perf_time_us) == 136);
static_assert(offsetof(ggml_v1_tensor, data) == 144);
static_assert(sizeof(ggml_v1_object) == 32 && offsetof(ggml_v1_object, offs) == 0);
static_assert(offsetof(ggml_v1_object, size) == 8 && offsetof(ggml_v1_object, next) == 16);
static_assert(sizeof(ggml_v1_tensor) % GGML_V1_MEM_ALIGN == 0 && sizeof(ggml_v1_object) % GGML_V1_MEM_ALIGN == 0,
              "records keep the pool aligned");
static_assert(sizeof(enum ggml_v1_type) == 4 && sizeof(enum ggml_v1_op) == 4 && sizeof(enum ggml_v1_task_type) == 4);
static_assert(GGML_V1_OP_COUNT == 33, "the operation ids");

namespace lectern::v1 {

// The 4-bit types keep a row's scales ahead of its codes, unlike any block format of core.
const core::legacy::type_traits type_traits[GGML_V1_TYPE_COUNT] = {
    /* Q4_0 */ {"q4_0", 32, 20, true, L::none},
    /* Q4_1 */ {"q4_1", 32, 24, true, L::none},
    /* I8   */ {"i8", 1, 1, false, L::i8},
    /* I16  */ {"i16", 1, 2, false, L::i16},
    /* I32  */ {"i32", 1, 4, false, L::i32},
    /* F16  */ {"f16", 1, 2, false, L::f16},
    /* F32  */ {"f32", 1, 4, false, L::f32},
};

}  // namespace lectern::v1

namespace {

const legacy::type_traits & traits_of(enum ggml_v1_type type) {
    GGML_V1_ASSERT(type >= 0 && type < GGML_V1_TYPE_COUNT);
    return P::traits(type);
}

}  // namespace

extern "C" {

// Counts in 32 bits, as the record keeps them.
GGML_V1_API int ggml_v1_nelements(const struct ggml_v1_tensor * tensor) {
    return (int)((int64_t)tensor->ne[0] * tensor->ne[1] * tensor->ne[2] * tensor->ne[3]);
}
GGML_V1_API int ggml_v1_nrows(const struct ggml_v1_tensor * tensor) { return legacy::nrows<P>(tensor); }
GGML_V1_API size_t ggml_v1_nbytes(const struct ggml_v1_tensor * tensor) { return legacy::nbytes<P>(tensor); }

GGML_V1_API int ggml_v1_blck_size(enum ggml_v1_type type) { return traits_of(type).blck_size; }
GGML_V1_API size_t ggml_v1_type_size(enum ggml_v1_type type) { return traits_of(type).type_size; }
GGML_V1_API float ggml_v1_type_sizef(enum ggml_v1_type type) {
    return (float)traits_of(type).type_size / (float)traits_of(type).blck_size;
}
GGML_V1_API size_t ggml_v1_element_size(const struct ggml_v1_tensor * tensor) { return traits_of(tensor->type).type_size; }

}
