// Contexts, tensors, element access, half precision, clocks and build features of the v1 library:
// thin wrappers over the legacy record family's templates (core/legacy), instantiated with the v1
// policy.
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/fp16.h"
#include "core/fp16_tables.h"
#include "core/legacy/access.h"
#include "core/legacy/pool.h"
#include "otherarch/ggml_v1/policy.h"

namespace legacy = lectern::core::legacy;
using P = lectern::v1::policy;

namespace lectern::v1 {

state g_state;
float table_f32_f16[1 << 16];
ggml_v1_fp16_t table_gelu_f16[1 << 16];
ggml_v1_fp16_t table_exp_f16[1 << 16];

// This generation evaluates GELU in double precision before rounding to float and then to half,
// which gives other halves than the single-precision entry the later generations share, so its
// GELU table is its own. Its exp entry, (float)exp((double)x) rounded to half, is the shared one's
// at every half (the table test checks all of them).
void policy::first_init() {
    core::fill_fp16_tables(table_f32_f16, nullptr, nullptr, nullptr, table_exp_f16);
    for (uint32_t i = 0; i < (1u << 16); ++i) {
        const double xd = (double)table_f32_f16[i];
        const double gelu = 0.5 * xd * (1.0 + std::tanh(0.7978845608028654 * xd * (1.0 + 0.044715 * xd * xd)));
        table_gelu_f16[i] = core::fp32_to_fp16((float)gelu);
    }
}

}  // namespace lectern::v1

namespace {

// A type value past the count names no element type: fills and element access leave it alone.
bool beyond_types(const ggml_v1_tensor * t) { return (unsigned)t->type > (unsigned)GGML_V1_TYPE_COUNT; }

}  // namespace

extern "C" {

// ---- half precision ----

// The exact value, as the table holds it once the first context has filled it, and right before
// that too.
GGML_V1_API float ggml_v1_fp16_to_fp32(ggml_v1_fp16_t x) { return lectern::core::fp16_to_fp32(x); }
GGML_V1_API ggml_v1_fp16_t ggml_v1_fp32_to_fp16(float x) { return P::f2h(x); }

// ---- clocks ----

GGML_V1_API void ggml_v1_time_init(void) {}

GGML_V1_API int64_t ggml_v1_time_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + (int64_t)ts.tv_nsec / 1000000;
}

GGML_V1_API int64_t ggml_v1_time_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + (int64_t)ts.tv_nsec / 1000;
}

GGML_V1_API int64_t ggml_v1_cycles(void) { return (int64_t)clock(); }
GGML_V1_API int64_t ggml_v1_cycles_per_ms(void) { return 1000; }

// ---- contexts ----

// A pool the library must allocate is allocated before a slot is taken: when the allocation
// fails, no slot stays taken and the caller gets no context rather than one over a null pool.
GGML_V1_API struct ggml_v1_context * ggml_v1_init(struct ggml_v1_init_params params) {
    if (params.mem_buffer != nullptr) {
        return legacy::init<P>(params);
    }
    void * pool = nullptr;
    if (posix_memalign(&pool, GGML_V1_MEM_ALIGN, params.mem_size) != 0 || pool == nullptr) {
        return nullptr;
    }
    ggml_v1_context * ctx = legacy::init<P>({params.mem_size, pool});
    if (ctx == nullptr) {
        free(pool);
        return nullptr;
    }
    ctx->mem_buffer_owned = true;
    return ctx;
}

GGML_V1_API void ggml_v1_free(struct ggml_v1_context * ctx) { legacy::free_context<P>(ctx); }
GGML_V1_API size_t ggml_v1_used_mem(const struct ggml_v1_context * ctx) { return legacy::used_mem<P>(ctx); }
GGML_V1_API size_t ggml_v1_set_scratch(struct ggml_v1_context * ctx, struct ggml_v1_scratch scratch) {
    return legacy::set_scratch<P>(ctx, scratch);
}

GGML_V1_API void ggml_v1_print_object(const struct ggml_v1_object * obj) { legacy::print_object<P>(obj); }
GGML_V1_API void ggml_v1_print_objects(const struct ggml_v1_context * ctx) { legacy::print_objects<P>(ctx); }

// ---- tensors ----

GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_tensor_impl(struct ggml_v1_context * ctx, enum ggml_v1_type type,
                                                           int n_dims, const int * ne, void * data) {
    int64_t wide[GGML_V1_MAX_DIMS] = {1, 1, 1, 1};
    for (int i = 0; i < n_dims && i < GGML_V1_MAX_DIMS; ++i) wide[i] = ne[i];
    return legacy::new_tensor<P>(ctx, type, n_dims, wide, data ? legacy::place::at : legacy::place::allocate, data);
}

GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_tensor(struct ggml_v1_context * ctx, enum ggml_v1_type type,
                                                      int n_dims, const int * ne) {
    return ggml_v1_new_tensor_impl(ctx, type, n_dims, ne, nullptr);
}

GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_tensor_1d(struct ggml_v1_context * ctx, enum ggml_v1_type type, int ne0) {
    return ggml_v1_new_tensor(ctx, type, 1, &ne0);
}

GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_tensor_2d(struct ggml_v1_context * ctx, enum ggml_v1_type type, int ne0,
                                                         int ne1) {
    const int ne[2] = {ne0, ne1};
    return ggml_v1_new_tensor(ctx, type, 2, ne);
}

GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_tensor_3d(struct ggml_v1_context * ctx, enum ggml_v1_type type, int ne0,
                                                         int ne1, int ne2) {
    const int ne[3] = {ne0, ne1, ne2};
    return ggml_v1_new_tensor(ctx, type, 3, ne);
}

GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_tensor_4d(struct ggml_v1_context * ctx, enum ggml_v1_type type, int ne0,
                                                         int ne1, int ne2, int ne3) {
    const int ne[4] = {ne0, ne1, ne2, ne3};
    return ggml_v1_new_tensor(ctx, type, 4, ne);
}

namespace {

// Single values always live in the pool, whatever scratch buffer is set: the scratch is parked in
// the context's scratch_save while the one element is made.
ggml_v1_tensor * single_value(ggml_v1_context * ctx, ggml_v1_type type) {
    legacy::scratch_save<P>(ctx);
    const int64_t one = 1;
    ggml_v1_tensor * t = legacy::new_tensor<P>(ctx, type, 1, &one, legacy::place::allocate, nullptr);
    legacy::scratch_load<P>(ctx);
    return t;
}

}  // namespace

GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_i32(struct ggml_v1_context * ctx, int32_t value) {
    ggml_v1_tensor * t = single_value(ctx, GGML_V1_TYPE_I32);
    return t ? ggml_v1_set_i32(t, value) : nullptr;
}

GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_f32(struct ggml_v1_context * ctx, float value) {
    ggml_v1_tensor * t = single_value(ctx, GGML_V1_TYPE_F32);
    return t ? ggml_v1_set_f32(t, value) : nullptr;
}

GGML_V1_API struct ggml_v1_tensor * ggml_v1_dup_tensor(struct ggml_v1_context * ctx, const struct ggml_v1_tensor * src) {
    return legacy::dup_tensor<P>(ctx, src);
}

// A record over src's data with the strides of a fresh tensor of src's shape (not src's own).
GGML_V1_API struct ggml_v1_tensor * ggml_v1_view_tensor(struct ggml_v1_context * ctx, const struct ggml_v1_tensor * src) {
    int64_t ne[4];
    legacy::counts_of(src, ne);
    return legacy::new_tensor<P>(ctx, src->type, src->n_dims, ne, legacy::place::at, src->data);
}

// ---- data access ----

GGML_V1_API struct ggml_v1_tensor * ggml_v1_set_zero(struct ggml_v1_tensor * tensor) { return legacy::set_zero<P>(tensor); }
GGML_V1_API struct ggml_v1_tensor * ggml_v1_set_i32(struct ggml_v1_tensor * tensor, int32_t value) {
    return beyond_types(tensor) ? tensor : legacy::fill_i32<P>(tensor, value);
}
GGML_V1_API struct ggml_v1_tensor * ggml_v1_set_f32(struct ggml_v1_tensor * tensor, float value) {
    return beyond_types(tensor) ? tensor : legacy::fill_f32<P>(tensor, value);
}

GGML_V1_API int32_t ggml_v1_get_i32_1d(const struct ggml_v1_tensor * tensor, int i) {
    return beyond_types(tensor) ? 0 : legacy::get_i32_1d<P>(tensor, i);
}
GGML_V1_API void ggml_v1_set_i32_1d(const struct ggml_v1_tensor * tensor, int i, int32_t value) {
    if (!beyond_types(tensor)) legacy::set_i32_1d<P>(tensor, i, value);
}
GGML_V1_API float ggml_v1_get_f32_1d(const struct ggml_v1_tensor * tensor, int i) {
    return beyond_types(tensor) ? 0.0f : legacy::get_f32_1d<P>(tensor, i);
}
GGML_V1_API void ggml_v1_set_f32_1d(const struct ggml_v1_tensor * tensor, int i, float value) {
    if (!beyond_types(tensor)) legacy::set_f32_1d<P>(tensor, i, value);
}

GGML_V1_API void * ggml_v1_get_data(const struct ggml_v1_tensor * tensor) { return tensor->data; }
GGML_V1_API float * ggml_v1_get_data_f32(const struct ggml_v1_tensor * tensor) {
    return static_cast<float *>(tensor->data);
}

// ---- build features: what this build's kernels were compiled for ----

GGML_V1_API int ggml_v1_cpu_has_avx(void) { return 1; }
GGML_V1_API int ggml_v1_cpu_has_avx2(void) { return 1; }
GGML_V1_API int ggml_v1_cpu_has_avx512(void) { return 0; }
GGML_V1_API int ggml_v1_cpu_has_fma(void) { return 1; }
GGML_V1_API int ggml_v1_cpu_has_neon(void) { return 0; }
GGML_V1_API int ggml_v1_cpu_has_arm_fma(void) { return 0; }
GGML_V1_API int ggml_v1_cpu_has_f16c(void) { return 1; }
GGML_V1_API int ggml_v1_cpu_has_fp16_va(void) { return 0; }
GGML_V1_API int ggml_v1_cpu_has_wasm_simd(void) { return 0; }
GGML_V1_API int ggml_v1_cpu_has_blas(void) { return 0; }
GGML_V1_API int ggml_v1_cpu_has_sse3(void) { return 1; }
GGML_V1_API int ggml_v1_cpu_has_vsx(void) { return 0; }

}
