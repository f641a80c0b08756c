// v1 contexts, pool accounting, tensor creation, element access, sizes, half precision and build
// features.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/fp16.h"
#include "v1_test.h"

namespace {

using v1test::Ctx;
using v1test::report;

// Pins the byte layout of the pool, so a change to the header size, the record size or the 16-byte
// rounding shows up here.
TEST(V1Pool, AccountingAndLayout) {
    Ctx c(1 << 12);
    ASSERT_NE(c.ctx, nullptr);
    EXPECT_EQ(ggml_v1_used_mem(c), 0u);
    ggml_v1_tensor * t = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F32, 10);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(ggml_v1_used_mem(c), 240u);  // header 32, record 160, 40 data bytes rounded to 48
    // Header, record and data lie back to back: the record starts 32 bytes into the pool and its
    // data at 192.
    EXPECT_EQ(static_cast<char *>(t->data), reinterpret_cast<char *>(t) + 160);
    EXPECT_EQ(reinterpret_cast<char *>(t), static_cast<char *>(c->mem_buffer) + 32);
    EXPECT_EQ(t->ne[1], 1);
    EXPECT_EQ(t->op, GGML_V1_OP_NONE);

    ggml_v1_tensor * q = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_Q4_0, 64, 3);
    ASSERT_NE(q, nullptr);
    // A block of 32 elements takes 20 bytes, so 64 elements make a 40-byte row and three rows 120.
    // The last stride repeats 120 because the third extent is 1. In the pool the data is rounded
    // up to 128.
    const size_t nb[4] = {20, 40, 120, 120};
    EXPECT_EQ(memcmp(q->nb, nb, sizeof nb), 0);
    EXPECT_EQ(ggml_v1_used_mem(c), 240u + 32 + 160 + 128);
    EXPECT_EQ(ggml_v1_nbytes(q), 120u);
    EXPECT_EQ(c->n_objects, 2);

    // A 4-bit row keeps whole blocks only.
    ggml_v1_tensor * r = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_Q4_1, 40, 2);
    // 40 / 32 gives one whole block of 24 bytes; the remaining 8 elements add nothing to the
    // stride.
    EXPECT_EQ(r->nb[1], 24u);
    EXPECT_EQ(r->nb[2], 48u);
}

TEST(V1Pool, ScratchAndSingleValues) {
    Ctx c(1 << 12);
    alignas(16) static char scratch[1024];
    // The call returns the fill of the scratch it replaces, which is 0 when there was none.
    EXPECT_EQ(ggml_v1_set_scratch(c, {0, sizeof scratch, scratch}), 0u);
    ggml_v1_tensor * t = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F32, 10);
    // Only the header and record, 32 + 160, come from the pool; the 40 data bytes go to the
    // scratch and advance its offset to 48.
    EXPECT_EQ(ggml_v1_used_mem(c), 192u);
    EXPECT_EQ(t->data, static_cast<void *>(scratch));
    EXPECT_EQ(c->scratch.offs, 48u);
    // Single values keep their data in the pool even while a scratch is active: 32 + 160 + 4
    // rounded to 16 makes 208, and the scratch offset stays put.
    ggml_v1_tensor * v = ggml_v1_new_f32(c, 2.5f);
    EXPECT_EQ(ggml_v1_used_mem(c), 192u + 208);
    EXPECT_EQ(c->scratch.offs, 48u);
    EXPECT_EQ(static_cast<char *>(v->data), reinterpret_cast<char *>(v) + 160);
    EXPECT_EQ(ggml_v1_get_f32_1d(v, 0), 2.5f);
    EXPECT_EQ(c->scratch.data, static_cast<void *>(scratch));  // put back after being parked
    // The saved copy is not cleared after the scratch is restored.
    EXPECT_EQ(c->scratch_save.data, static_cast<void *>(scratch));
    ggml_v1_tensor * i = ggml_v1_new_i32(c, -7);
    EXPECT_EQ(static_cast<char *>(i->data), reinterpret_cast<char *>(i) + 160);
    EXPECT_EQ(ggml_v1_get_i32_1d(i, 0), -7);
    // Replacing a scratch that had a buffer returns how far it was filled; switching it off too.
    EXPECT_EQ(ggml_v1_set_scratch(c, {0, sizeof scratch, scratch}), 48u);
    // The scratch installed one call earlier was never used, so its fill is 0. From here on tensor
    // data goes back into the pool, right behind the record.
    EXPECT_EQ(ggml_v1_set_scratch(c, {0, 0, nullptr}), 0u);
    ggml_v1_tensor * p = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_I8, 1);
    EXPECT_EQ(static_cast<char *>(p->data), reinterpret_cast<char *>(p) + 160);
}

TEST(V1Pool, ExhaustionPrintsAndLeavesTheContext) {
    // The sizes are chosen so that each limit is hit once: 64 scratch bytes refuse 80 bytes of
    // data, and 400 pool bytes refuse a second tensor with its data inside.
    Ctx c(400);
    alignas(16) static char scratch[64];
    ggml_v1_set_scratch(c, {0, sizeof scratch, scratch});
    testing::internal::CaptureStdout();
    // Capture has to start before the failing call, and reading the captured text ends it, so each
    // message gets its own pair.
    EXPECT_EQ(ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F32, 20), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ggml_v1_new_tensor_impl: not enough space in the scratch memory\n");
    ASSERT_NE(ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F32, 4), nullptr);
    ggml_v1_set_scratch(c, {0, 0, nullptr});
    testing::internal::CaptureStdout();
    // 192 bytes are in use, and the new tensor needs 32 + 160 + 32 more, which gives the 416 in
    // the message.
    EXPECT_EQ(ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F32, 8), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ggml_v1_new_tensor_impl: not enough space in the context's memory pool (needed 416, available 400)\n");
    // Neither failure left a trace: the pool holds just the header and record of the one tensor
    // that succeeded.
    EXPECT_EQ(ggml_v1_used_mem(c), 192u);
    EXPECT_EQ(c->n_objects, 1);
}

// Slots are shared by the whole process, so this passes only if no other context is alive when it
// starts; tests that leave one behind would break it.
TEST(V1Pool, SixtyFourSlots) {
    std::vector<ggml_v1_context *> all;
    for (int i = 0; i < 64; ++i) {
        all.push_back(ggml_v1_init({256, nullptr}));
        ASSERT_NE(all.back(), nullptr) << i;
    }
    EXPECT_EQ(ggml_v1_init({256, nullptr}), nullptr);
    ggml_v1_free(all[3]);
    ggml_v1_context * again = ggml_v1_init({256, nullptr});
    // The freed slot is handed out again at the same address. That makes all[3] a live context
    // once more, so the loop below frees each of the 64 exactly once.
    EXPECT_EQ(again, all[3]);
    for (ggml_v1_context * c : all) ggml_v1_free(c);
    int dummy;
    ggml_v1_free(reinterpret_cast<ggml_v1_context *>(&dummy));  // no slot's: ignored
}

// A pool the library cannot allocate gives no context and keeps no slot.
TEST(V1Pool, FailedAllocationReleasesTheSlot) {
    // The size is far beyond what can be allocated, so the failure comes after a slot was sought.
    // Had it kept that slot, the last of the 64 contexts created next would be null.
    EXPECT_EQ(ggml_v1_init({SIZE_MAX - 64, nullptr}), nullptr);
    std::vector<ggml_v1_context *> all;
    for (int i = 0; i < 64; ++i) {
        all.push_back(ggml_v1_init({64, nullptr}));
        EXPECT_NE(all.back(), nullptr) << i;
    }
    for (ggml_v1_context * c : all) ggml_v1_free(c);
    static char buffer[512];
    // With a caller's buffer the context uses that memory directly and records that it does not
    // own it. The buffer is static, so it outlives the context.
    Ctx given(sizeof buffer, buffer);
    EXPECT_EQ(given->mem_buffer, static_cast<void *>(buffer));
    EXPECT_FALSE(given->mem_buffer_owned);
}

TEST(V1Tensors, ViewsAndCopies) {
    Ctx c(1 << 14);
    ggml_v1_tensor * a = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 4, 3);
    ggml_v1_tensor * t = ggml_v1_transpose(c, a);
    ggml_v1_tensor * v = ggml_v1_view_tensor(c, t);
    EXPECT_EQ(v->data, a->data);
    EXPECT_EQ(v->ne[0], 3);
    EXPECT_EQ(v->nb[0], 4u);
    // The transposed tensor has extents 3 and 4 with strides 16 and 4. The view takes over the
    // extents but computes packed strides from them: 4, then 3 * 4 = 12, then 12 * 4 = 48.
    EXPECT_EQ(v->nb[1], 12u);  // fresh, not the transposed strides
    EXPECT_EQ(v->nb[2], 48u);
    // The tensor with data takes 32 + 160 + 48 = 240 bytes; the transpose and the view add a
    // header and record each, since they share its data.
    EXPECT_EQ(ggml_v1_used_mem(c), 240u + 192 + 192);
    // A duplicate takes type and extents but gets storage of its own with packed strides.
    ggml_v1_tensor * d = ggml_v1_dup_tensor(c, t);
    EXPECT_NE(d->data, a->data);
    EXPECT_EQ(d->nb[1], 12u);
    static float given[8];
    const int ne[2] = {2, 4};
    ggml_v1_tensor * g = ggml_v1_new_tensor_impl(c, GGML_V1_TYPE_F32, 2, ne, given);
    EXPECT_EQ(g->data, static_cast<void *>(given));
    // The object header sits 32 bytes before the record. Its size covers the record alone, because
    // data supplied by the caller takes nothing from the pool.
    EXPECT_EQ(reinterpret_cast<ggml_v1_object *>(reinterpret_cast<char *>(g) - 32)->size, 160u);
}

// Fills reach every element through all four strides, and only those.
TEST(V1Access, FillsAndElements) {
    Ctx c(1 << 14);
    ggml_v1_tensor * a = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 3, 4);
    ggml_v1_set_f32(a, 1.0f);
    // The row stride of 24 skips every other 12-byte row and the offset of 4 skips the first
    // column, so the view covers elements 1, 2, 7 and 8.
    ggml_v1_set_f32(ggml_v1_view_2d(c, a, 2, 2, 24, 4), 9.0f);  // two columns of rows 0 and 2
    const float want[12] = {1, 9, 9, 1, 1, 1, 1, 9, 9, 1, 1, 1};
    EXPECT_EQ(memcmp(a->data, want, sizeof want), 0);

    ggml_v1_tensor * i = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_I32, 5);
    ggml_v1_set_f32(i, 2.7f);
    // Conversion to an integer type truncates toward zero: 2.7 becomes 2 and -2.7 becomes -2, not
    // -3.
    EXPECT_EQ(ggml_v1_get_i32_1d(i, 4), 2);
    ggml_v1_set_f32(i, -2.7f);
    EXPECT_EQ(ggml_v1_get_i32_1d(i, 0), -2);
    ggml_v1_tensor * h = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F16, 3);
    ggml_v1_set_f32(h, 2.7f);
    // 2.7 has no exact half, so the expected value takes the same round trip.
    EXPECT_EQ(ggml_v1_get_f32_1d(h, 2), lectern::core::fp16_to_fp32(lectern::core::fp32_to_fp16(2.7f)));
    ggml_v1_tensor * b = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_I8, 40);
    ggml_v1_set_i32(b, 0x1ff);
    // Integers keep their low bits: 0x1ff leaves 0xff, read back as -1, and 300 leaves 300 - 256 =
    // 44. Reading the last of 40 elements checks that the fill reaches the end.
    EXPECT_EQ(ggml_v1_get_i32_1d(b, 39), -1);
    ggml_v1_set_i32_1d(b, 1, 300);
    EXPECT_EQ(ggml_v1_get_f32_1d(b, 1), 44.0f);
    ggml_v1_tensor * s = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_I16, 2);
    ggml_v1_set_i32(s, 70000);
    EXPECT_EQ(ggml_v1_get_i32_1d(s, 1), 70000 - 65536);
    ggml_v1_set_f32_1d(s, 0, -3.9f);
    EXPECT_EQ(ggml_v1_get_i32_1d(s, 0), -3);
    ggml_v1_set_zero(s);
    EXPECT_EQ(ggml_v1_get_i32_1d(s, 1), 0);
}

// Each context is created inside the death statement, so it lives in the child process and takes
// no slot in this one.
TEST(V1Access, RefusedAccess) {
    EXPECT_DEATH(
        {
            Ctx c(1 << 12);
            ggml_v1_set_i32(ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_Q4_0, 32), 1);
        },
        report("false"));
    EXPECT_DEATH(
        {
            Ctx c(1 << 12);
            ggml_v1_get_f32_1d(ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_Q4_1, 32), 0);
        },
        report("false"));
    // Pairs an element type with the exact assertion its access must trip.
    struct Stride {
        ggml_v1_type type;
        const char * text;
    };
    for (const Stride & s : {Stride{GGML_V1_TYPE_I8, "tensor->nb[0] == sizeof(int8_t)"},
                             Stride{GGML_V1_TYPE_I16, "tensor->nb[0] == sizeof(int16_t)"},
                             Stride{GGML_V1_TYPE_I32, "tensor->nb[0] == sizeof(int32_t)"},
                             Stride{GGML_V1_TYPE_F16, "tensor->nb[0] == sizeof(ggml_v1_fp16_t)"},
                             Stride{GGML_V1_TYPE_F32, "tensor->nb[0] == sizeof(float)"}}) {
        // Transposing a 2x2 tensor makes the first stride a whole row, twice the element size.
        // Access by a flat index requires packed elements, so it must refuse this.
        EXPECT_DEATH(
            {
                Ctx c(1 << 12);
                ggml_v1_tensor * t = ggml_v1_transpose(c, ggml_v1_new_tensor_2d(c, s.type, 2, 2));
                ggml_v1_set_i32_1d(t, 0, 1);
            },
            report(s.text));
    }
    // A type value past the count is left alone.
    Ctx c(1 << 12);
    ggml_v1_tensor * t = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_I32, 2);
    ggml_v1_set_i32(t, 5);
    // With the unknown type, writes do nothing and reads return 0. Restoring the real type and
    // reading 5 proves that the stored data was not touched.
    t->type = static_cast<ggml_v1_type>(9);
    ggml_v1_set_i32(t, 1);
    ggml_v1_set_f32_1d(t, 0, 1.0f);
    EXPECT_EQ(ggml_v1_get_i32_1d(t, 0), 0);
    t->type = GGML_V1_TYPE_I32;
    EXPECT_EQ(ggml_v1_get_i32_1d(t, 0), 5);
}

TEST(V1Types, SizesAndConversions) {
    // Both arrays are indexed by the enum's value, so their order must follow it. Sizes are bytes
    // per block, and a block is a single element except for the two 4-bit types.
    const size_t sizes[7] = {20, 24, 1, 2, 4, 2, 4};
    const int blocks[7] = {32, 32, 1, 1, 1, 1, 1};
    for (int t = 0; t < GGML_V1_TYPE_COUNT; ++t) {
        EXPECT_EQ(ggml_v1_type_size(static_cast<ggml_v1_type>(t)), sizes[t]);
        EXPECT_EQ(ggml_v1_blck_size(static_cast<ggml_v1_type>(t)), blocks[t]);
    }
    // Bytes per element: 20 / 32 and 24 / 32.
    EXPECT_EQ(ggml_v1_type_sizef(GGML_V1_TYPE_Q4_0), 0.625f);
    EXPECT_EQ(ggml_v1_type_sizef(GGML_V1_TYPE_Q4_1), 0.75f);
    EXPECT_DEATH(ggml_v1_type_size(GGML_V1_TYPE_COUNT), report("type >= 0 && type < GGML_V1_TYPE_COUNT"));

    EXPECT_TRUE(std::isinf(ggml_v1_fp16_to_fp32(ggml_v1_fp32_to_fp16(65520.0f))));
    EXPECT_EQ(ggml_v1_fp16_to_fp32(ggml_v1_fp32_to_fp16(65519.0f)), 65504.0f);
    EXPECT_EQ(ggml_v1_fp32_to_fp16(1.0f + 1.0f / 2048), 0x3c00);  // a tie goes to even
    // 1 + 3/2048 lies midway between 0x3c01 and 0x3c02, so here the even choice is upward.
    EXPECT_EQ(ggml_v1_fp32_to_fp16(1.0f + 3.0f / 2048), 0x3c02);
    EXPECT_EQ(ggml_v1_fp16_to_fp32(0x0001), std::ldexp(1.0f, -24));

    Ctx c(1 << 12);
    ggml_v1_tensor * t = ggml_v1_new_tensor_3d(c, GGML_V1_TYPE_F16, 5, 3, 2);
    EXPECT_EQ(ggml_v1_nelements(t), 30);
    // Rows are counted over all outer dimensions: 3 * 2 = 6.
    EXPECT_EQ(ggml_v1_nrows(t), 6);
    EXPECT_EQ(ggml_v1_nbytes(t), 60u);
    EXPECT_EQ(ggml_v1_element_size(t), 2u);
}

// The first context builds the tables: exact half values, and GELU and exp evaluated in double.
TEST(V1Tables, BuiltByTheFirstContext) {
    // Only the initialisation matters, so the smallest of pools will do.
    Ctx c(64);
    for (uint32_t i = 0; i < (1u << 16); ++i) {
        const uint16_t h = static_cast<uint16_t>(i);
        const float x = lectern::core::fp16_to_fp32(h);
        const double xd = x;
        // Evaluated in double, narrowed to float and then to half. The two roundings are part of
        // the expectation, since going straight from double to half could give a different last
        // bit.
        const float g = (float)(0.5 * xd * (1.0 + std::tanh(0.7978845608028654 * xd * (1.0 + 0.044715 * xd * xd))));
        const uint16_t ge = lectern::core::fp32_to_fp16(g);
        const uint16_t ee = lectern::core::fp32_to_fp16((float)std::exp(xd));
        // Compared as bytes, so NaN entries are checked too; the function tables are skipped for
        // those inputs.
        ASSERT_EQ(memcmp(&lectern::v1::table_f32_f16[i], &x, sizeof x), 0) << i;
        if (std::isnan(x)) continue;
        ASSERT_EQ(lectern::v1::table_gelu_f16[i], ge) << i;
        ASSERT_EQ(lectern::v1::table_exp_f16[i], ee) << i;
    }
}

TEST(V1Features, FixedAtBuild) {
    // With flags of 0 or 1, a sum of 5 requires all five to be set, and the sum of 0 below
    // requires all seven to be clear.
    EXPECT_EQ(ggml_v1_cpu_has_avx() + ggml_v1_cpu_has_avx2() + ggml_v1_cpu_has_fma() + ggml_v1_cpu_has_f16c() +
                  ggml_v1_cpu_has_sse3(),
              5);
    EXPECT_EQ(ggml_v1_cpu_has_avx512() + ggml_v1_cpu_has_neon() + ggml_v1_cpu_has_arm_fma() +
                  ggml_v1_cpu_has_fp16_va() + ggml_v1_cpu_has_wasm_simd() + ggml_v1_cpu_has_blas() +
                  ggml_v1_cpu_has_vsx(),
              0);
    EXPECT_EQ(ggml_v1_cycles_per_ms(), 1000);
    const int64_t a = ggml_v1_time_us();
    // Equality is allowed because two calls can fall within the same microsecond.
    EXPECT_GE(ggml_v1_time_us(), a);
    EXPECT_GE(ggml_v1_time_ms(), a / 1000);
}

TEST(V1Pool, PrintObjects) {
    Ctx c(1 << 10);
    ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F32, 1);
    testing::internal::CaptureStdout();
    ggml_v1_print_objects(c);
    const std::string out = testing::internal::GetCapturedStdout();
    char want[256];
    // The offset is where the object's contents begin, after its own 32-byte header, and 176 is
    // the 160-byte record plus 4 data bytes rounded to 16. Pointers are formatted with %p here as
    // well, since the text for null depends on the C library.
    snprintf(want, sizeof want,
             "ggml_v1_print_objects: objects in context %p:\n - ggml_v1_object: offset = 32, size = 176, next = %p\n"
             "ggml_v1_print_objects: --- end ---\n",
             static_cast<void *>(c.ctx), static_cast<void *>(nullptr));
    EXPECT_EQ(out, want);
}

}  // namespace
