// Contexts, tensors, element access, half precision, clocks and build features of the v2 library:
// thin wrappers over the legacy record family's templates (core/legacy), instantiated with the v2
// policy.
#include <time.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/fp16.h"
#include "core/fp16_tables.h"
#include "core/legacy/access.h"
#include "core/legacy/pool.h"
#include "core/process/cpu_features.h"
#include "otherarch/ggml_v2/offload.h"
#include "otherarch/ggml_v2/policy.h"

namespace legacy = lectern::core::legacy;
using P = lectern::v2::policy;

// The GELU table's constant, sqrt(2/pi) to ten places, is the same single-precision value as the
// shared table builder's.
static_assert(0.7978845608f == 0.79788456080286535587989211986876f);

namespace lectern::v2 {

state g_state;
// One entry for each of the 65536 bit patterns of a half, so the pattern itself is the index and
// needs no range check. This table takes 256 KiB, the three of halves below 128 KiB each.
float table_f32_f16[1 << 16];
ggml_v2_fp16_t table_gelu_f16[1 << 16];
ggml_v2_fp16_t table_silu_f16[1 << 16];
ggml_v2_fp16_t table_exp_f16[1 << 16];

// Until this has run the tables hold zeros, as static storage does, so code that indexes them must
// come after the first context creation.
void policy::first_init() {
    ggml_v2_time_init();
    core::fill_fp16_tables(table_f32_f16, table_gelu_f16, nullptr, table_silu_f16, table_exp_f16);
}

// Every context creation starts the offload variant the switch selects now; one that has started
// or that found no device is left as it is.
void policy::every_init() { start_offload(selected_offload()); }

}  // namespace lectern::v2

extern "C" {

// ---- half precision ----

// The exact value, as the table holds it once the first context has filled it, and right before
// that too.
GGML_V2_API float ggml_v2_fp16_to_fp32(ggml_v2_fp16_t x) { return lectern::core::fp16_to_fp32(x); }
// Narrowing can lose bits: 2049 lies between the neighbouring halves 2048 and 2050, so a round
// trip cannot return it.
GGML_V2_API ggml_v2_fp16_t ggml_v2_fp32_to_fp16(float x) { return P::f2h(x); }

// The same exact widening, eight at a time.
GGML_V2_API void ggml_v2_fp16_to_fp32_row(const ggml_v2_fp16_t * x, float * y, int64_t n) {
    lectern::core::fp16_to_fp32_row(x, y, n);
}

// n counts elements, not bytes: for n = 1000 the call reads 4000 bytes at x and writes 2000 at y.
GGML_V2_API void ggml_v2_fp32_to_fp16_row(const float * x, ggml_v2_fp16_t * y, int64_t n) {
    lectern::core::fp32_to_fp16_row(x, y, n);
}

// ---- clocks ----

GGML_V2_API void ggml_v2_time_init(void) {}

// Milliseconds on the monotonic clock, which setting the wall clock does not move; its zero point
// is arbitrary, so use differences. The fraction is cut off: 12 s and 345678901 ns give 12345.
GGML_V2_API int64_t ggml_v2_time_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + (int64_t)ts.tv_nsec / 1000000;
}

// The same clock in microseconds: 12 s and 345678901 ns give 12345678. The seconds are widened
// before the multiplication, so the product is formed in 64 bits.
GGML_V2_API int64_t ggml_v2_time_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + (int64_t)ts.tv_nsec / 1000;
}

// Processor time of the whole process, not hardware cycles. It adds up over threads, so four busy
// threads advance it about four times as fast as the clocks above, and it hardly moves while the
// process sleeps.
GGML_V2_API int64_t ggml_v2_cycles(void) { return (int64_t)clock(); }
// Fits clock() on POSIX systems, where CLOCKS_PER_SEC is 1000000. The two functions must change
// together.
GGML_V2_API int64_t ggml_v2_cycles_per_ms(void) { return 1000; }

// ---- contexts ----

GGML_V2_API struct ggml_v2_context * ggml_v2_init(struct ggml_v2_init_params params) { return legacy::init<P>(params); }
// Tensor records live in the context's memory, so no tensor made from ctx may be used afterwards.
GGML_V2_API void ggml_v2_free(struct ggml_v2_context * ctx) { legacy::free_context<P>(ctx); }
GGML_V2_API size_t ggml_v2_used_mem(const struct ggml_v2_context * ctx) { return legacy::used_mem<P>(ctx); }
GGML_V2_API size_t ggml_v2_set_scratch(struct ggml_v2_context * ctx, struct ggml_v2_scratch scratch) {
    return legacy::set_scratch<P>(ctx, scratch);
}
GGML_V2_API void ggml_v2_scratch_save(struct ggml_v2_context * ctx) { legacy::scratch_save<P>(ctx); }
GGML_V2_API void ggml_v2_scratch_load(struct ggml_v2_context * ctx) { legacy::scratch_load<P>(ctx); }

GGML_V2_API void ggml_v2_print_object(const struct ggml_v2_object * obj) { legacy::print_object<P>(obj); }
GGML_V2_API void ggml_v2_print_objects(const struct ggml_v2_context * ctx) { legacy::print_objects<P>(ctx); }

// ---- tensors ----

GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_tensor_impl(struct ggml_v2_context * ctx, enum ggml_v2_type type,
                                                           int n_dims, const int64_t * ne, void * data) {
    // A null data pointer asks for storage from the context, so an address that turns out null
    // leads to an allocation and not to an error. Otherwise the tensor lies on the caller's
    // memory, which must be large enough and outlive it.
    return legacy::new_tensor<P>(ctx, type, n_dims, ne, data ? legacy::place::at : legacy::place::allocate, data);
}

GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_tensor(struct ggml_v2_context * ctx, enum ggml_v2_type type,
                                                      int n_dims, const int64_t * ne) {
    return ggml_v2_new_tensor_impl(ctx, type, n_dims, ne, nullptr);
}

GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_tensor_1d(struct ggml_v2_context * ctx, enum ggml_v2_type type,
                                                         int64_t ne0) {
    // The parameter's address serves as an array of one extent, so the dimension count must stay
    // 1; a larger one would read past it.
    return ggml_v2_new_tensor(ctx, type, 1, &ne0);
}

GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_tensor_2d(struct ggml_v2_context * ctx, enum ggml_v2_type type,
                                                         int64_t ne0, int64_t ne1) {
    // The array length and the dimension count passed below must agree, here and in the 3d and 4d
    // forms.
    const int64_t ne[2] = {ne0, ne1};
    return ggml_v2_new_tensor(ctx, type, 2, ne);
}

GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_tensor_3d(struct ggml_v2_context * ctx, enum ggml_v2_type type,
                                                         int64_t ne0, int64_t ne1, int64_t ne2) {
    const int64_t ne[3] = {ne0, ne1, ne2};
    return ggml_v2_new_tensor(ctx, type, 3, ne);
}

GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_tensor_4d(struct ggml_v2_context * ctx, enum ggml_v2_type type,
                                                         int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return ggml_v2_new_tensor(ctx, type, 4, ne);
}

GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_i32(struct ggml_v2_context * ctx, int32_t value) {
    ggml_v2_tensor * t = legacy::new_pool_tensor<P>(ctx, GGML_V2_TYPE_I32, 1);
    // When no tensor could be made, the null is handed on and no fill is tried.
    return t ? ggml_v2_set_i32(t, value) : nullptr;
}

// The value is written at once, while a graph is still being built, so the result can serve as a
// ready constant; the backward rules take their 2 for SQR and 0.5 for SQRT from here.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_f32(struct ggml_v2_context * ctx, float value) {
    ggml_v2_tensor * t = legacy::new_pool_tensor<P>(ctx, GGML_V2_TYPE_F32, 1);
    return t ? ggml_v2_set_f32(t, value) : nullptr;
}

// The backward walk's dup_tensor hook calls this, so a change here reaches differentiation too.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_dup_tensor(struct ggml_v2_context * ctx, const struct ggml_v2_tensor * src) {
    return legacy::dup_tensor<P>(ctx, src);
}

// The result shares src's data, so writing through it changes src, although src is const here.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_view_tensor(struct ggml_v2_context * ctx, const struct ggml_v2_tensor * src) {
    return legacy::view_tensor<P>(ctx, src);
}

// ---- data access ----

GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_zero(struct ggml_v2_tensor * tensor) { return legacy::set_zero<P>(tensor); }
// Returns the tensor so that calls can be chained; ggml_v2_new_i32 passes this result straight to
// its caller, and ggml_v2_new_f32 does the same with the float form.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_i32(struct ggml_v2_tensor * tensor, int32_t value) {
    return legacy::fill_i32<P>(tensor, value);
}
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_f32(struct ggml_v2_tensor * tensor, float value) {
    return legacy::fill_f32<P>(tensor, value);
}

GGML_V2_API int32_t ggml_v2_get_i32_1d(const struct ggml_v2_tensor * tensor, int i) { return legacy::get_i32_1d<P>(tensor, i); }
// The tensor is const although an element changes: const covers the record, not the data it points
// to.
GGML_V2_API void ggml_v2_set_i32_1d(const struct ggml_v2_tensor * tensor, int i, int32_t value) {
    legacy::set_i32_1d<P>(tensor, i, value);
}
GGML_V2_API float ggml_v2_get_f32_1d(const struct ggml_v2_tensor * tensor, int i) { return legacy::get_f32_1d<P>(tensor, i); }
GGML_V2_API void ggml_v2_set_f32_1d(const struct ggml_v2_tensor * tensor, int i, float value) {
    legacy::set_f32_1d<P>(tensor, i, value);
}

GGML_V2_API void * ggml_v2_get_data(const struct ggml_v2_tensor * tensor) { return tensor->data; }
// The cast checks no type, so the pointer makes sense for 32-bit float tensors; on a tensor of
// halves, one float read would span two elements.
GGML_V2_API float * ggml_v2_get_data_f32(const struct ggml_v2_tensor * tensor) {
    return static_cast<float *>(tensor->data);
}

GGML_V2_API const char * ggml_v2_get_name(const struct ggml_v2_tensor * tensor) { return tensor->name; }
GGML_V2_API void ggml_v2_set_name(struct ggml_v2_tensor * tensor, const char * name) {
    lectern::core::tensor::set_name(tensor, name);
}

// ---- build features ----

namespace {

namespace core = lectern::core;
namespace v2 = lectern::v2;

// The offload variant the layout switch selects took a device.
int offload_running() { return v2::offload(v2::selected_offload()).started() ? 1 : 0; }

}  // namespace

GGML_V2_API int ggml_v2_cpu_has_avx(void) { return core::cpu_has_avx(); }
GGML_V2_API int ggml_v2_cpu_has_avx2(void) { return core::cpu_has_avx2(); }
GGML_V2_API int ggml_v2_cpu_has_avx512(void) { return core::cpu_has_avx512(); }
GGML_V2_API int ggml_v2_cpu_has_avx512_vbmi(void) { return core::cpu_has_avx512_vbmi(); }
GGML_V2_API int ggml_v2_cpu_has_avx512_vnni(void) { return core::cpu_has_avx512_vnni(); }
GGML_V2_API int ggml_v2_cpu_has_fma(void) { return core::cpu_has_fma(); }
// A fixed answer, with no test at run time; the same holds for the other functions here that
// return 0.
GGML_V2_API int ggml_v2_cpu_has_neon(void) { return 0; }
GGML_V2_API int ggml_v2_cpu_has_arm_fma(void) { return 0; }
GGML_V2_API int ggml_v2_cpu_has_f16c(void) { return core::cpu_has_f16c(); }
GGML_V2_API int ggml_v2_cpu_has_fp16_va(void) { return 0; }
GGML_V2_API int ggml_v2_cpu_has_wasm_simd(void) { return 0; }
// The matrix products reach BLAS only through the offload.
GGML_V2_API int ggml_v2_cpu_has_blas(void) { return offload_running(); }
// Depends on the offload's state, which context creation tries to start, so the answer can go from
// 0 to 1 during a run. It stays 0 when no device was found, and it follows the variant that the
// layout switch selects at the time of the call.
GGML_V2_API int ggml_v2_cpu_has_cublas(void) { return offload_running(); }
GGML_V2_API int ggml_v2_cpu_has_clblast(void) { return 0; }
// With the CLBlast answer fixed at 0, this equals the cuBLAS one.
GGML_V2_API int ggml_v2_cpu_has_gpublas(void) { return ggml_v2_cpu_has_cublas() || ggml_v2_cpu_has_clblast(); }
GGML_V2_API int ggml_v2_cpu_has_sse3(void) { return core::cpu_has_sse3(); }
GGML_V2_API int ggml_v2_cpu_has_vsx(void) { return 0; }

}
