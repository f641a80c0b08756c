// v2 contexts, pool accounting, tensor creation, element access, types, half tables and build
// features.
#include <cpuid.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/fp16.h"
#include "otherarch/ggml_v2/policy.h"
#include "v2_test.h"

namespace {

using v2test::Ctx;
using v2test::report;

// Marks a step that must fail. No pool can reach this size, so it can't be mistaken for a real
// high-water mark.
constexpr size_t kRefused = SIZE_MAX;

// One creation in a pool and what it leaves: the pool's high-water mark (kRefused: no tensor and
// the message), the scratch offset, and where the data went.
enum class Make { tensor, with_data, new_f32 };
// Where t->data must point: right after the tensor struct, at the scratch offset, nowhere, or at
// the caller's array. A refused step has no tensor, so its entry is not checked.
enum class Data { pool, scratch, none, given };
// Steps of one case run in order in the same context, so used_after and scratch_offs_after are
// running totals, not the cost of the step. n is ignored for new_f32, which makes a single value.
// An empty message means that nothing may be printed.
struct Step {
    Make make;
    int64_t n;  // F32 elements
    size_t used_after;
    size_t scratch_offs_after;
    Data data;
    const char * message;
};
// mem_size is the size asked for; the context rounds it up to a multiple of 16. With caller_buffer
// the test supplies the memory, otherwise the library allocates it.
struct PoolCase {
    const char * what;
    size_t mem_size;
    bool caller_buffer;
    bool no_alloc;
    size_t scratch_size;  // 0: none
    std::vector<Step> steps;
};

// The 512 is the 256 bytes already used plus 256 of overhead for the second tensor. Its data
// belongs to the caller and adds nothing.
const char * const kPoolFull512 =
    "ggml_v2_new_tensor_impl: not enough space in the context's memory pool (needed 512, available 256)\n";

// A tensor costs 256 bytes of overhead, a 32-byte object header and a 224-byte struct, plus data
// rounded up to 16. Three floats: 256 + 16 = 272. Ten floats in scratch: 40 rounds to 48, and the
// pool grows by 256 alone; the single value then adds 272, giving 528. In the 64-byte scratch,
// five more floats need 32 bytes beyond 48 and are refused. In the last case 65 floats take 272,
// so 528 exceeds 512.
const PoolCase kPoolCases[] = {
    {"3 floats take the overhead and 16 data bytes", 1000, false, false, 0, {{Make::tensor, 3, 272, 0, Data::pool, ""}}},
    {"a 256-byte pool holds one tensor over caller data, the second is refused",
     256,
     true,
     false,
     0,
     {{Make::with_data, 8, 256, 0, Data::given, ""}, {Make::with_data, 8, kRefused, 0, Data::given, kPoolFull512}}},
    {"no_alloc: each tensor costs the overhead alone and has no data",
     1024,
     false,
     true,
     0,
     {{Make::tensor, 100, 256, 0, Data::none, ""}, {Make::tensor, 1, 512, 0, Data::none, ""}}},
    {"no_alloc still gives single values their data",
     1024,
     false,
     true,
     0,
     {{Make::new_f32, 1, 272, 0, Data::pool, ""}}},
    {"with a scratch buffer, data goes there and single values stay in the pool",
     1024,
     false,
     false,
     256,
     {{Make::tensor, 10, 256, 48, Data::scratch, ""},
      {Make::new_f32, 1, 528, 48, Data::pool, ""},
      {Make::tensor, 1, 784, 64, Data::scratch, ""}}},
    {"a full scratch buffer refuses and keeps its offset",
     1024,
     false,
     false,
     64,
     {{Make::tensor, 12, 256, 48, Data::scratch, ""},
      {Make::tensor, 5, kRefused, 48, Data::scratch, "ggml_v2_new_tensor_impl: not enough space in the scratch memory\n"}}},
    {"a pool too small for the data is refused before anything is linked",
     512,
     false,
     false,
     0,
     {{Make::tensor, 65, kRefused, 0, Data::pool,
       "ggml_v2_new_tensor_impl: not enough space in the context's memory pool (needed 528, available 512)\n"}}},
};

TEST(V2Pool, Accounting) {
    for (const PoolCase & c : kPoolCases) {
        SCOPED_TRACE(c.what);
        // Declared before ctx so that it outlives the context using it. The 16 spare bytes leave
        // room to move the start up to an aligned address.
        std::vector<char> buffer(c.caller_buffer ? c.mem_size + 16 : 0);
        // Rounds the address up to a multiple of 16: 0x1008 becomes 0x1010, and an aligned address
        // stays as it is. A null pointer makes the context get its own memory.
        void * mem = c.caller_buffer ? reinterpret_cast<void *>((reinterpret_cast<uintptr_t>(buffer.data()) + 15) & ~uintptr_t(15))
                                     : nullptr;
        Ctx ctx(c.mem_size, mem, c.no_alloc);
        ASSERT_NE(ctx.ctx, nullptr);
        // 1000 becomes 1008; sizes that are already multiples of 16 stay unchanged.
        EXPECT_EQ(ctx->mem_size, (c.mem_size + 15) / 16 * 16);
        EXPECT_EQ(ggml_v2_used_mem(ctx), 0u);
        std::vector<char> scratch(c.scratch_size + 16);
        if (c.scratch_size) {
            // The call returns the offset reached in the previous scratch buffer, which is 0 here
            // because none was set.
            EXPECT_EQ(ggml_v2_set_scratch(ctx, {0, c.scratch_size, scratch.data()}), 0u);
        }
        alignas(16) static float given[64];
        for (const Step & s : c.steps) {
            // Both marks are saved before the call: a refusal must leave them as they were, and
            // scratch data must start at the old offset.
            const size_t before = ggml_v2_used_mem(ctx);
            const size_t offs_before = ctx->scratch.offs;
            // Refusal messages go to standard output. The capture encloses the creation alone and
            // is ended before the checks, so it holds just what the library printed.
            testing::internal::CaptureStdout();
            ggml_v2_tensor * t = nullptr;
            const int64_t ne = s.n;
            switch (s.make) {
                case Make::tensor: t = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, s.n); break;
                case Make::with_data: t = ggml_v2_new_tensor_impl(ctx, GGML_V2_TYPE_F32, 1, &ne, given); break;
                case Make::new_f32: t = ggml_v2_new_f32(ctx, 2.5f); break;
            }
            EXPECT_EQ(testing::internal::GetCapturedStdout(), s.message);
            if (s.used_after == kRefused) {
                EXPECT_EQ(t, nullptr);
                EXPECT_EQ(ggml_v2_used_mem(ctx), before);
                EXPECT_EQ(ctx->scratch.offs, offs_before);
                // There is no tensor to inspect. Later steps would go on from the unchanged marks.
                continue;
            }
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(ggml_v2_used_mem(ctx), s.used_after);
            EXPECT_EQ(ctx->scratch.offs, s.scratch_offs_after);
            EXPECT_EQ(t->backend, GGML_V2_BACKEND_CPU);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(t) % 16, 0u);
            char * data = static_cast<char *>(t->data);
            switch (s.data) {
                case Data::pool: EXPECT_EQ(data, reinterpret_cast<char *>(t) + sizeof(ggml_v2_tensor)); break;
                case Data::scratch: EXPECT_EQ(data, scratch.data() + offs_before); break;
                case Data::none: EXPECT_EQ(data, nullptr); break;
                case Data::given: EXPECT_EQ(data, reinterpret_cast<char *>(given)); break;
            }
            // The value is read back even under no_alloc, where an ordinary tensor has no data to
            // read.
            if (s.make == Make::new_f32) {
                EXPECT_EQ(ggml_v2_get_f32_1d(t, 0), 2.5f);
            }
        }
        // Read first, because taking the scratch buffer away clears the offset. The call must then
        // return what was reached, such as 64 after the 48 and 16 byte allocations.
        const size_t reached = ctx->scratch.offs;
        EXPECT_EQ(ggml_v2_set_scratch(ctx, {0, 0, nullptr}), c.scratch_size ? reached : 0u);
    }
}

// An object's offs points past its 32-byte header to the tensor. The first tensor takes 224 + 16 =
// 240 bytes from offset 32 and ends at 272, so the second starts at 272 + 32 = 304. Its ten bytes
// also round up to 16, hence the same size.
TEST(V2Pool, ObjectsAndListing) {
    Ctx ctx(4096);
    ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 3);
    ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_I8, 5, 2);
    EXPECT_EQ(ctx->n_objects, 2);
    ASSERT_NE(ctx->objects_begin, nullptr);
    EXPECT_EQ(ctx->objects_begin->offs, 32u);
    EXPECT_EQ(ctx->objects_begin->size, 240u);
    EXPECT_EQ(ctx->objects_begin->next, ctx->objects_end);
    EXPECT_EQ(ctx->objects_end->offs, 304u);
    EXPECT_EQ(ctx->objects_end->size, 240u);
    testing::internal::CaptureStdout();
    ggml_v2_print_objects(ctx);
    char expected[512];
    // Addresses differ from run to run, so the expected text is formatted here. Using %p for the
    // null pointer as well gives whatever spelling the C library uses for it.
    snprintf(expected, sizeof expected,
             "ggml_v2_print_objects: objects in context %p:\n"
             " - ggml_v2_object: offset = 32, size = 240, next = %p\n"
             " - ggml_v2_object: offset = 304, size = 240, next = %p\n"
             "ggml_v2_print_objects: --- end ---\n",
             static_cast<void *>(ctx.ctx), static_cast<void *>(ctx->objects_end), static_cast<void *>(nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

// nb[0] is the size of one block and nb[1] is the number of blocks in a row times that. For q4_0
// with 64 elements, two 20-byte blocks make a 40-byte row and two rows make 80 bytes. Unused
// dimensions have length 1 and repeat the stride before them.
TEST(V2Tensor, ShapesAndStrides) {
    Ctx ctx(1 << 16);
    struct Case {
        ggml_v2_type type;
        int n_dims;
        int64_t ne[4];
        size_t nb[4];
        size_t nbytes;
    };
    const Case cases[] = {
        {GGML_V2_TYPE_Q4_0, 2, {64, 2, 1, 1}, {20, 40, 80, 80}, 80},
        {GGML_V2_TYPE_Q4_2, 3, {32, 3, 2, 1}, {10, 20, 60, 120}, 120},
        {GGML_V2_TYPE_Q8_1B, 1, {64, 1, 1, 1}, {44, 88, 88, 88}, 88},
        {GGML_V2_TYPE_F16, 4, {3, 2, 2, 2}, {2, 6, 12, 24}, 48},
        {GGML_V2_TYPE_I32, 2, {5, 7, 1, 1}, {4, 20, 140, 140}, 140},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(ggml_v2_type_name(c.type));
        ggml_v2_tensor * t = ggml_v2_new_tensor(ctx, c.type, c.n_dims, c.ne);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->n_dims, c.n_dims);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(t->ne[i], c.ne[i]);
            EXPECT_EQ(t->nb[i], c.nb[i]);
        }
        EXPECT_EQ(ggml_v2_nbytes(t), c.nbytes);
        EXPECT_EQ(t->op, GGML_V2_OP_NONE);
        EXPECT_EQ(t->grad, nullptr);
        EXPECT_EQ(t->name[0], '\0');

        ggml_v2_tensor * d = ggml_v2_dup_tensor(ctx, t);
        // The transpose swaps the first two strides without moving data. Viewing it must carry
        // those strides over; packed ones worked out afresh from the shape would be wrong. For
        // q4_0 they are 40 and 20, the reverse of the original.
        ggml_v2_tensor * v = ggml_v2_view_tensor(ctx, ggml_v2_transpose(ctx, t));
        ASSERT_NE(d, nullptr);
        ASSERT_NE(v, nullptr);
        EXPECT_NE(d->data, t->data);
        EXPECT_EQ(v->data, t->data);
        EXPECT_EQ(d->n_dims, c.n_dims);
        EXPECT_EQ(memcmp(d->nb, c.nb, sizeof c.nb), 0);
        EXPECT_EQ(v->nb[0], c.nb[1]);  // a view keeps its source's strides
        EXPECT_EQ(v->nb[1], c.nb[0]);
    }
}

// Setting a scratch buffer returns the old offset and starts the new one at zero. Five floats take
// 20 bytes, rounded to 32, which the third call returns.
TEST(V2Tensor, ScratchAndNames) {
    Ctx ctx(4096);
    EXPECT_EQ(ggml_v2_set_scratch(ctx, {0, 0, nullptr}), 0u);
    alignas(16) static char buf[1024];
    EXPECT_EQ(ggml_v2_set_scratch(ctx, {0, sizeof buf, buf}), 0u);
    ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 5);
    EXPECT_EQ(ggml_v2_set_scratch(ctx, {0, sizeof buf, buf}), 32u);
    // Saving puts the scratch buffer aside until the matching load, so the next tensor's data goes
    // into the pool, directly behind its struct.
    ggml_v2_scratch_save(ctx);
    ggml_v2_tensor * t = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 5);
    EXPECT_EQ(static_cast<char *>(t->data), reinterpret_cast<char *>(t + 1));
    ggml_v2_scratch_load(ctx);
    EXPECT_EQ(ctx->scratch.data, buf);

    // A single value made between a caller's own save and load leaves both as they were.
    ggml_v2_scratch_save(ctx);
    // Single values also bypass the scratch buffer. If making one saved over the buffer the caller
    // had put aside, the load below would bring back an empty one.
    ASSERT_NE(ggml_v2_new_i32(ctx, 5), nullptr);
    ggml_v2_scratch_load(ctx);
    EXPECT_EQ(ctx->scratch.data, buf);

    const std::string forty(40, 'n');
    ggml_v2_set_name(t, forty.c_str());
    // The name field holds 32 bytes, so 31 characters fit before the terminator.
    EXPECT_EQ(std::string(ggml_v2_get_name(t)), forty.substr(0, 31));
    ggml_v2_set_name(t, "ab");
    // Bytes 2 to 7 held the letter n from the longer name, so this shows that a shorter name
    // clears what follows it.
    EXPECT_EQ(memcmp(t->name, "ab\0\0\0\0\0\0", 8), 0);
    EXPECT_EQ(t->name[31], '\0');
}

// ---- element access ----

enum class Access { get_i32, get_f32, set_i32_get_i32, set_f32_get_i32, set_f32_get_f32, set_i32_get_f32 };
// Values are held as double, which represents each int32 and each float exactly, so one column
// type serves all accesses.
struct AccessCase {
    const char * what;
    ggml_v2_type type;
    Access access;
    // For get_* the value is placed straight into the data as a float, so those rows must use an
    // F32 tensor.
    double in;  // stored (get_*) or written value
    double out;
};

// Narrow integers keep their low bits: 300 - 256 = 44, -129 + 256 = 127, 70000 - 65536 = 4464.
// Between 2 and 4 halves are 1/512 apart, so 2.7 becomes 1382/512 = 2.69921875. 16777217 is 2^24 +
// 1, which a float can't hold, so it rounds to 2^24.
const AccessCase kAccessCases[] = {
    {"-2.7 read as i32 truncates toward zero", GGML_V2_TYPE_F32, Access::get_i32, -2.7, -2},
    {"300.9 into i8 keeps the low 8 bits of 300", GGML_V2_TYPE_I8, Access::set_f32_get_i32, 300.9, 44},
    {"-129 into i8 wraps", GGML_V2_TYPE_I8, Access::set_i32_get_i32, -129, 127},
    {"70000 into i16 wraps", GGML_V2_TYPE_I16, Access::set_i32_get_i32, 70000, 4464},
    {"i16 reads sign-extended", GGML_V2_TYPE_I16, Access::set_i32_get_f32, -5, -5},
    {"-1e10 into i32 is the processor's out-of-range value", GGML_V2_TYPE_I32, Access::set_f32_get_i32, -1e10,
     (double)INT32_MIN},
    {"f16 stores the nearest half", GGML_V2_TYPE_F16, Access::set_f32_get_f32, 2.7, 2.69921875},
    {"f16 read as i32 truncates", GGML_V2_TYPE_F16, Access::set_f32_get_i32, -3.75, -3},
    {"an int into f32 goes through float", GGML_V2_TYPE_F32, Access::set_i32_get_f32, 16777217, 16777216},
    {"f32 as stored", GGML_V2_TYPE_F32, Access::get_f32, 0.1f, 0.1f},
};

TEST(V2Access, Table) {
    Ctx ctx(1 << 14);
    for (const AccessCase & c : kAccessCases) {
        SCOPED_TRACE(c.what);
        ggml_v2_tensor * t = ggml_v2_new_tensor_1d(ctx, c.type, 4);
        ggml_v2_set_zero(t);
        // An inner element, so that it has a neighbour on each side to check for stray writes.
        const int i = 2;
        switch (c.access) {
            case Access::get_i32:
                static_cast<float *>(t->data)[i] = (float)c.in;
                EXPECT_EQ(ggml_v2_get_i32_1d(t, i), (int32_t)c.out);
                break;
            case Access::get_f32:
                static_cast<float *>(t->data)[i] = (float)c.in;
                EXPECT_EQ(ggml_v2_get_f32_1d(t, i), (float)c.out);
                break;
            case Access::set_i32_get_i32:
                ggml_v2_set_i32_1d(t, i, (int32_t)c.in);
                EXPECT_EQ(ggml_v2_get_i32_1d(t, i), (int32_t)c.out);
                break;
            case Access::set_f32_get_i32:
                ggml_v2_set_f32_1d(t, i, (float)c.in);
                EXPECT_EQ(ggml_v2_get_i32_1d(t, i), (int32_t)c.out);
                break;
            case Access::set_f32_get_f32:
                ggml_v2_set_f32_1d(t, i, (float)c.in);
                EXPECT_EQ(ggml_v2_get_f32_1d(t, i), (float)c.out);
                break;
            case Access::set_i32_get_f32:
                ggml_v2_set_i32_1d(t, i, (int32_t)c.in);
                EXPECT_EQ(ggml_v2_get_f32_1d(t, i), (float)c.out);
                break;
        }
        // Only element i changed.
        EXPECT_EQ(ggml_v2_get_i32_1d(t, 1), 0);
        // Catches a store that is too wide: 300 written to an i8 element as four bytes would leave
        // 1 in the next element.
        EXPECT_EQ(ggml_v2_get_i32_1d(t, 3), 0);
    }
}

// The fills write exactly the tensor's own elements, through all four strides: a 2x2x2 window
// whose planes are not packed after its rows.
TEST(V2Access, FillsWalkEveryStride) {
    Ctx ctx(1 << 14);
    struct Case {
        ggml_v2_type type;
        size_t elem;
    };
    for (const Case c : {Case{GGML_V2_TYPE_F32, 4}, Case{GGML_V2_TYPE_I32, 4}, Case{GGML_V2_TYPE_F16, 2},
                         Case{GGML_V2_TYPE_I16, 2}, Case{GGML_V2_TYPE_I8, 1}}) {
        SCOPED_TRACE(ggml_v2_type_name(c.type));
        ggml_v2_tensor * base = ggml_v2_new_tensor_3d(ctx, c.type, 4, 4, 2);
        ggml_v2_set_zero(base);
        // The window starts one element into each row and borrows the strides of base. Its planes
        // lie 16 elements apart although its two rows span only 8, so a fill that assumed packed
        // planes would miss. The elements written are 1, 2, 5, 6, 17, 18, 21 and 22.
        ggml_v2_tensor * w = ggml_v2_view_3d(ctx, base, 2, 2, 2, base->nb[1], base->nb[2], c.elem);
        ggml_v2_set_i32(w, 7);
        for (int i2 = 0; i2 < 2; ++i2) {
            for (int i1 = 0; i1 < 4; ++i1) {
                for (int i0 = 0; i0 < 4; ++i0) {
                    const bool inside = i1 < 2 && i0 >= 1 && i0 <= 2;
                    EXPECT_EQ(ggml_v2_get_i32_1d(base, i0 + 4 * i1 + 16 * i2), inside ? 7 : 0) << i0 << "," << i1 << "," << i2;
                }
            }
        }
        // A packed tensor: every element, including the vector tails.
        ggml_v2_tensor * p = ggml_v2_new_tensor_2d(ctx, c.type, 19, 3);
        ggml_v2_set_f32(p, -2.5f);
        // Integer types truncate toward zero, so -2.5 is stored as -2.
        const float expect = c.type == GGML_V2_TYPE_F32 || c.type == GGML_V2_TYPE_F16 ? -2.5f : -2.0f;
        for (int i = 0; i < 57; ++i) ASSERT_EQ(ggml_v2_get_f32_1d(p, i), expect) << i;
    }
}

// Each run needs no captures, so a plain function pointer is enough. As the contexts are created
// inside it, they belong to the child process that dies.
TEST(V2Access, Refusals) {
    struct Case {
        const char * cond;
        void (*run)();
    };
    const Case cases[] = {
        {"false",
         [] {
             Ctx ctx(4096);
             // A block format packs many elements with shared scaling, so it has no single element
             // to read, and the access ends at an assertion on false.
             ggml_v2_get_i32_1d(ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_Q4_0, 32), 0);
         }},
        {"false",
         [] {
             Ctx ctx(4096);
             ggml_v2_set_f32(ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_Q8_1B, 32), 1.0f);
         }},
        {"tensor->nb[0] == sizeof(int32_t)",
         [] {
             Ctx ctx(4096);
             // Transposing a 2x2 tensor makes nb[0] the old row stride, 8 bytes instead of 4. Flat
             // indexing relies on adjacent elements, so it is refused.
             ggml_v2_get_i32_1d(ggml_v2_transpose(ctx, ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_I32, 2, 2)), 0);
         }},
        {"tensor->nb[0] == sizeof(ggml_v2_fp16_t)",
         [] {
             Ctx ctx(4096);
             ggml_v2_set_f32_1d(ggml_v2_transpose(ctx, ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 2, 2)), 0, 1.0f);
         }},
        {"wtype != GGML_V2_TYPE_COUNT", [] { ggml_v2_ftype_to_ggml_v2_type(GGML_V2_FTYPE_MOSTLY_Q4_1_SOME_F16); }},
        {"wtype != GGML_V2_TYPE_COUNT", [] { ggml_v2_ftype_to_ggml_v2_type((ggml_v2_ftype)10); }},
        {"n_dims >= 1 && n_dims <= GGML_V2_MAX_DIMS",
         [] {
             Ctx ctx(4096);
             // All five lengths are valid, which leaves the number of dimensions as the sole
             // reason for refusal.
             const int64_t ne[5] = {1, 1, 1, 1, 1};
             ggml_v2_new_tensor(ctx, GGML_V2_TYPE_F32, 5, ne);
         }},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.cond);
        EXPECT_DEATH(c.run(), report(c.cond));
    }
}

// ---- types ----

TEST(V2Types, Traits) {
    // blck is the number of elements in a block and size the bytes it takes, so the cost per
    // element is their quotient: for q4_0, 20 / 32 = 0.625 bytes.
    struct Row {
        ggml_v2_type type;
        const char * name;
        int blck;
        size_t size;
        bool quantized;
    };
    const Row rows[] = {
        {GGML_V2_TYPE_F32, "f32", 1, 4, false},     {GGML_V2_TYPE_F16, "f16", 1, 2, false},
        {GGML_V2_TYPE_Q4_0, "q4_0", 32, 20, true},  {GGML_V2_TYPE_Q4_1, "q4_1", 32, 24, true},
        {GGML_V2_TYPE_Q4_2, "q4_2", 16, 10, true},  {GGML_V2_TYPE_Q4_3, "q4_3", 16, 12, true},
        {GGML_V2_TYPE_Q5_0, "q5_0", 32, 22, true},  {GGML_V2_TYPE_Q5_1, "q5_1", 32, 24, true},
        {GGML_V2_TYPE_Q8_0, "q8_0", 32, 36, true},  {GGML_V2_TYPE_Q8_1, "q8_1", 32, 40, true},
        {GGML_V2_TYPE_I8, "i8", 1, 1, false},       {GGML_V2_TYPE_I16, "i16", 1, 2, false},
        {GGML_V2_TYPE_I32, "i32", 1, 4, false},     {GGML_V2_TYPE_Q8_1B, "q8_1b", 32, 44, true},
    };
    // A type added to the enum without a row here fails at this point instead of going unchecked.
    ASSERT_EQ(sizeof rows / sizeof rows[0], (size_t)GGML_V2_TYPE_COUNT);
    for (const Row & r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(ggml_v2_type_name(r.type), r.name);
        EXPECT_EQ(ggml_v2_blck_size(r.type), r.blck);
        EXPECT_EQ(ggml_v2_type_size(r.type), r.size);
        EXPECT_EQ(ggml_v2_is_quantized(r.type), r.quantized);
        EXPECT_EQ(ggml_v2_type_sizef(r.type), (float)r.size / (float)r.blck);
        // No core block kernel may take a v2 block format; plain elements are core's.
        namespace legacy = lectern::core::legacy;
        using P = lectern::v2::policy;
        EXPECT_EQ(P::traits(r.type).layout == legacy::core_layout::none, r.quantized);
        // Asking for the layout none must not count as a match, or two formats that both lack a
        // core layout would seem compatible.
        EXPECT_FALSE(legacy::has_core_layout<P>(r.type, legacy::core_layout::none));
        EXPECT_EQ(legacy::has_core_layout<P>(r.type, legacy::core_layout::f16), r.type == GGML_V2_TYPE_F16);
    }
    // The file types that map to one tensor type. The mixed q4_1 and f16 type and the unassigned
    // value 10 are covered in Refusals.
    const std::pair<ggml_v2_ftype, ggml_v2_type> ftypes[] = {
        {GGML_V2_FTYPE_ALL_F32, GGML_V2_TYPE_F32},         {GGML_V2_FTYPE_MOSTLY_F16, GGML_V2_TYPE_F16},
        {GGML_V2_FTYPE_MOSTLY_Q4_0, GGML_V2_TYPE_Q4_0},    {GGML_V2_FTYPE_MOSTLY_Q4_1, GGML_V2_TYPE_Q4_1},
        {GGML_V2_FTYPE_MOSTLY_Q4_2, GGML_V2_TYPE_Q4_2},    {GGML_V2_FTYPE_MOSTLY_Q4_3, GGML_V2_TYPE_Q4_3},
        {GGML_V2_FTYPE_MOSTLY_Q8_0, GGML_V2_TYPE_Q8_0},    {GGML_V2_FTYPE_MOSTLY_Q5_0, GGML_V2_TYPE_Q5_0},
        {GGML_V2_FTYPE_MOSTLY_Q5_1, GGML_V2_TYPE_Q5_1},
    };
    for (const auto & [ftype, type] : ftypes) EXPECT_EQ(ggml_v2_ftype_to_ggml_v2_type(ftype), type) << ftype;
}

// The four half tables against the formulas, entry by entry, in single precision in the order
// written.
TEST(V2Types, HalfTables) {
    // Widening is right before any context exists (a fresh process: the tables are still empty).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style starts the program anew for the child, whereas fast forks this process,
    // where an earlier test may have filled the tables already. 0x3c00 is 1.0 as a half, so exit
    // code 0 means it widened correctly.
    EXPECT_EXIT(exit(ggml_v2_fp16_to_fp32(0x3c00) == 1.0f ? 0 : 1), testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, "fast");
    Ctx ctx(16);  // the first context fills them
    namespace v2 = lectern::v2;
    namespace core = lectern::core;
    int checked = 0;
    // The counter is wider than 16 bits because a uint16_t would wrap to 0 after 65535 and the
    // loop would not end.
    for (uint32_t i = 0; i < (1u << 16); ++i) {
        const uint16_t h = (uint16_t)i;
        const float x = core::fp16_to_fp32(h);
        if (std::isnan(x)) continue;
        // Comparing bits also tells -0 from 0, which compare equal as floats.
        ASSERT_EQ(core::fp32_to_bits(v2::table_f32_f16[i]), core::fp32_to_bits(x)) << i;
        ASSERT_EQ(ggml_v2_fp16_to_fp32(h), x);
        // The constants and tanhf stay in single precision, as a double result could round to a
        // different half. At negative infinity gelu and silu come out as NaN; the check still
        // works because it compares 16-bit patterns, not floats.
        const float gelu = 0.5f * x * (1.0f + tanhf(0.7978845608f * x * (1.0f + 0.044715f * x * x)));
        ASSERT_EQ(v2::table_gelu_f16[i], core::fp32_to_fp16(gelu)) << i;
        ASSERT_EQ(v2::table_silu_f16[i], core::fp32_to_fp16(x / (1.0f + expf(-x)))) << i;
        ASSERT_EQ(v2::table_exp_f16[i], core::fp32_to_fp16(expf(x))) << i;
        ++checked;
    }
    // Guards against a loop that skips too much. Of the 65536 patterns 2046 are NaN, leaving
    // 63490.
    EXPECT_GT(checked, 63000);

    // Eleven values leave three after a group of eight, so both a vector loop and its tail are
    // tried. 65504 is the largest finite half, 65520 lies halfway to 65536 and becomes infinity,
    // and 1e-7 falls in the subnormal range.
    const float row[11] = {0.0f, -0.0f, 1.0f / 3, 65504.0f, 65520.0f, 1e-7f, -2.5f, 3.14159f, 1e5f, -1.0f, 0.5f};
    ggml_v2_fp16_t halves[11];
    float back[11];
    ggml_v2_fp32_to_fp16_row(row, halves, 11);
    ggml_v2_fp16_to_fp32_row(halves, back, 11);
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(halves[i], ggml_v2_fp32_to_fp16(row[i])) << i;
        EXPECT_EQ(core::fp32_to_bits(back[i]), core::fp32_to_bits(ggml_v2_fp16_to_fp32(halves[i]))) << i;
    }
    EXPECT_EQ(ggml_v2_fp32_to_fp16(65520.0f), 0x7c00);  // rounds to infinity
}

// ---- contexts and slots ----

// A process makes 64 contexts, is refused the 65th silently, frees them all and exits cleanly.
TEST(V2Context, SixtyFourSlots) {
    // Runs in a child process, and each exit code names the step that failed. The count assumes
    // that no other context is alive in this process, since 64 slots are shared by the whole
    // process. The final pattern demands that standard error stay empty.
    EXPECT_EXIT(
        {
            std::vector<ggml_v2_context *> all;
            for (int i = 0; i < 64; ++i) {
                ggml_v2_context * c = ggml_v2_init({1024, nullptr, false});
                if (c == nullptr) exit(2);
                all.push_back(c);
            }
            fflush(stdout);
            if (ggml_v2_init({1024, nullptr, false}) != nullptr) exit(3);
            ggml_v2_free(all[3]);
            if (ggml_v2_init({1024, nullptr, false}) != all[3]) exit(4);  // the freed slot comes back
            int unrelated = 0;
            ggml_v2_free(reinterpret_cast<ggml_v2_context *>(&unrelated));  // not a context: ignored
            ggml_v2_free(nullptr);
            for (ggml_v2_context * c : all) ggml_v2_free(c);
            exit(0);
        },
        testing::ExitedWithCode(0), "^$");
}

TEST(V2Context, BuildFeatures) {
    Ctx ctx(16);  // with no device installed, the offload finds none
    EXPECT_EQ(ggml_v2_cpu_has_blas(), 0);
    EXPECT_EQ(ggml_v2_cpu_has_cublas(), 0);
    EXPECT_EQ(ggml_v2_cpu_has_gpublas(), 0);
    EXPECT_EQ(ggml_v2_cpu_has_clblast(), 0);
    EXPECT_EQ(ggml_v2_cpu_has_neon(), 0);
    EXPECT_EQ(ggml_v2_cpu_has_avx2(), __builtin_cpu_supports("avx2") ? 1 : 0);
    // clang takes no "f16c" in __builtin_cpu_supports: read the CPUID bit (leaf 1, ECX bit 29).
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // __get_cpuid returns 0 when the leaf is not available, and then ecx is not looked at and the
    // feature counts as absent.
    const bool f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & (1u << 29)) != 0;
    EXPECT_EQ(ggml_v2_cpu_has_f16c(), f16c ? 1 : 0);
    // Checked in one direction: without the processor's support the answer must be 0, while a
    // processor that has it leaves the result open.
    if (!__builtin_cpu_supports("avx512f")) {
        EXPECT_EQ(ggml_v2_cpu_has_avx512(), 0);
    }
    // Microseconds are a thousand times finer than milliseconds, so this holds whichever of the
    // two calls is evaluated first.
    EXPECT_GE(ggml_v2_time_us(), ggml_v2_time_ms());
    EXPECT_EQ(ggml_v2_cycles_per_ms(), 1000);
}

}  // namespace
