// The legacy record family under a second policy shaped like the first generation's: a 160-byte
// record with 32-bit counts, no names, no reserved bytes, no no_alloc, seven types, and a pool
// size taken as given. The same templates that serve v2 must serve it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/fp16.h"
#include "core/legacy/access.h"
#include "core/legacy/ops.h"
#include "core/legacy/pool.h"

namespace {

namespace legacy = lectern::core::legacy;

// M_COUNT must stay last: it sizes kTraits and becomes the policy's type_count. The values index
// that table, so a new type needs its row at the same position.
enum mini_type { M_Q4_0, M_Q4_1, M_I8, M_I16, M_I32, M_F16, M_F32, M_COUNT };
enum mini_op { MOP_NONE, MOP_ADD, MOP_VIEW, MOP_PERMUTE, MOP_SOFT_MAX };

// With 8-byte pointers the fields up to data end at byte 152, and the padding brings the record to
// the 160 bytes that tensor_bytes states. Changing a field means rechecking that sum.
struct mini_tensor {
    mini_type type;
    int n_dims;
    int32_t ne[4];
    size_t nb[4];
    mini_op op;
    bool is_param;
    mini_tensor * grad;
    mini_tensor * src0;
    mini_tensor * src1;
    mini_tensor * opt[4];
    int n_tasks;
    int perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;
    void * data;
    char padding[8];
};
// Three 8-byte fields plus the padding make 32 bytes, the object_bytes of the policy and the
// header cost counted in the pool test.
struct mini_object {
    size_t offs;
    size_t size;
    mini_object * next;
    char padding[8];
};
struct mini_scratch {
    size_t offs;
    size_t size;
    void * data;
};
struct mini_context {
    size_t mem_size;
    void * mem_buffer;
    bool mem_buffer_owned;
    int n_objects;
    mini_object * objects_begin;
    mini_object * objects_end;
    mini_scratch scratch;
    mini_scratch scratch_save;
};
struct mini_params {
    size_t mem_size;
    void * mem_buffer;
};
struct mini_slot {
    bool used;
    mini_context context;
};
// Static storage starts zeroed, so each slot begins with used false. The length has to agree with
// max_contexts.
mini_slot g_slots[64];

using L = legacy::core_layout;
// Rows follow the order of mini_type. The two numbers are elements per block and bytes per block:
// a q4_0 row of 64 elements takes 64 / 32 * 20 = 40 bytes.
const legacy::type_traits kTraits[M_COUNT] = {
    {"q4_0", 32, 20, true, L::none}, {"q4_1", 32, 24, true, L::none}, {"i8", 1, 1, false, L::i8},
    {"i16", 1, 2, false, L::i16},    {"i32", 1, 4, false, L::i32},    {"f16", 1, 2, false, L::f16},
    {"f32", 1, 4, false, L::f32},
};

// The policy handed to the legacy templates: record types, sizes, feature switches and hooks, all
// resolved at compile time. Its extent is the element type of ne, which is what narrows 64-bit
// counts to 32 bits.
struct mini {
    using tensor = mini_tensor;
    using context = mini_context;
    using object = mini_object;
    using scratch = mini_scratch;
    using init_params = mini_params;
    using extent = int32_t;
    static constexpr size_t tensor_bytes = 160;
    static constexpr size_t object_bytes = 32;
    static constexpr bool has_names = false;
    static constexpr bool has_reserved = false;
    static constexpr bool has_no_alloc = false;
    // The pool test asks for 1000 bytes, not a multiple of 16, so any rounding to mem_align would
    // show there.
    static constexpr bool round_mem_size = false;
    static constexpr const char * fn_prefix = "mini_";
    static constexpr size_t mem_align = 16;
    static constexpr int max_dims = 4;
    static constexpr int max_opt = 4;
    static constexpr int max_contexts = 64;
    static constexpr int type_count = M_COUNT;
    static constexpr int F32 = M_F32, F16 = M_F16, I8 = M_I8, I16 = M_I16, I32 = M_I32;
    static constexpr mini_op op_none = MOP_NONE;
    // No range check here; the caller must pass a value below M_COUNT.
    static const legacy::type_traits & traits(int type) { return kTraits[type]; }
    static float h2f(uint16_t h) { return lectern::core::fp16_to_fp32(h); }
    static uint16_t f2h(float f) { return lectern::core::fp32_to_fp16(f); }
    static auto & slots() { return g_slots; }
    static void first_init() {}
    static void every_init() {}
    // Must not return, and must write to stderr, because the death test matches this exact "MINI:
    // line: condition" form there.
    [[noreturn]] static void fail(int line, const char * cond) {
        fprintf(stderr, "MINI: %d: %s\n", line, cond);
        abort();
    }
};
static_assert(legacy::checklist<mini>::ok);

// Ties a context to a scope, so its slot is given back even when an ASSERT leaves the test early.
struct MiniCtx {
    mini_context * ctx;
    explicit MiniCtx(size_t size) : ctx(legacy::init<mini>({size, nullptr})) {}
    ~MiniCtx() { legacy::free_context<mini>(ctx); }
};

mini_tensor * new_2d(mini_context * ctx, mini_type type, int64_t ne0, int64_t ne1) {
    const int64_t ne[2] = {ne0, ne1};
    return legacy::new_tensor<mini>(ctx, type, 2, ne, legacy::place::allocate, nullptr);
}

TEST(LegacyFamily, PoolOfTheFirstGeneration) {
    MiniCtx c(1000);
    ASSERT_NE(c.ctx, nullptr);
    EXPECT_EQ(c.ctx->mem_size, 1000u);  // taken as given
    const int64_t ten = 10;
    mini_tensor * t = legacy::new_tensor<mini>(c.ctx, M_F32, 1, &ten, legacy::place::allocate, nullptr);
    ASSERT_NE(t, nullptr);
    // Object header 32, record 160, then 10 floats of 4 bytes = 40, padded to 48 for the 16-byte
    // alignment: 240 in total.
    EXPECT_EQ(legacy::used_mem<mini>(c.ctx), 32u + 160 + 48);
    EXPECT_EQ(static_cast<char *>(t->data), reinterpret_cast<char *>(t) + 160);

    mini_tensor * q = new_2d(c.ctx, M_Q4_0, 64, 3);
    ASSERT_NE(q, nullptr);
    // For a block type nb[0] is the bytes of a whole block, 20; a row is 2 blocks, 40; three rows
    // make 120, which the unused fourth dimension repeats.
    const size_t nb[4] = {20, 40, 120, 120};
    EXPECT_EQ(memcmp(q->nb, nb, sizeof nb), 0);
    // The 120 data bytes are padded to 128, so the pool now stands at 560 of its 1000 bytes.
    EXPECT_EQ(legacy::used_mem<mini>(c.ctx), 240u + 32 + 160 + 128);

    // Single values and parameter records land in the pool while a scratch buffer is set.
    alignas(16) static char scratch[256];
    legacy::set_scratch<mini>(c.ctx, {0, sizeof scratch, scratch});
    mini_tensor * s = legacy::new_pool_tensor<mini>(c.ctx, M_I32, 1);
    EXPECT_EQ(static_cast<char *>(s->data), reinterpret_cast<char *>(s) + 160);
    // An untouched scratch offset shows that the data did not come from the scratch buffer.
    EXPECT_EQ(c.ctx->scratch.offs, 0u);
    // The fill converts to the tensor's own type, and 2.7 is truncated to 2, not rounded to 3.
    legacy::fill_f32<mini>(s, 2.7f);
    EXPECT_EQ(legacy::get_i32_1d<mini>(s, 0), 2);
}

TEST(LegacyFamily, ConstructorsWithoutNames) {
    MiniCtx c(1 << 16);
    mini_tensor * a = new_2d(c.ctx, M_F32, 4, 3);
    mini_tensor * b = new_2d(c.ctx, M_F32, 4, 3);
    // Has to come before the operations below: a result gets a grad because a source already has
    // one, and here only b does.
    b->grad = legacy::dup_tensor<mini>(c.ctx, b);
    mini_tensor * s = legacy::binary<mini>(c.ctx, a, b, MOP_ADD, false);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->op, MOP_ADD);
    EXPECT_NE(s->grad, nullptr);
    // Two columns of all three rows, starting 4 bytes in, at the second float. The row stride
    // stays b's 16 bytes although a viewed row holds only 8.
    mini_tensor * v = legacy::view<mini>(c.ctx, b, 2, (const int64_t[]){2, 3}, 16, 0, 0, 4, MOP_VIEW);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(static_cast<char *>(v->data), static_cast<char *>(b->data) + 4);
    // Derived from the given row stride and the row count, 16 * 3, not from the packed row size.
    EXPECT_EQ(v->nb[2], 48u);
    // Each argument names the place a source axis moves to, so axes 0 and 1 swap: b's 3 rows with
    // stride 16 become dimension 0, and no data moves.
    mini_tensor * p = legacy::permute<mini>(c.ctx, b, 1, 0, 2, 3, MOP_PERMUTE);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->ne[0], 3);
    EXPECT_EQ(p->nb[0], 16u);
    EXPECT_NE(p->grad, nullptr);
    // A null source yields a null result instead of reaching fail.
    EXPECT_EQ(legacy::soft_max<mini>(c.ctx, nullptr, MOP_SOFT_MAX, false), nullptr);
}

// A count the 32-bit record cannot hold is refused, never wrapped.
TEST(LegacyFamily, NarrowingIsChecked) {
    // 1 << 33 has its low 32 bits all zero, so a plain cast would store a count of 0. Data placed
    // at a given address keeps the pool's size out of the matter, leaving the extent check to end
    // the child process.
    EXPECT_DEATH(
        {
            MiniCtx c(4096);
            const int64_t ne = int64_t(1) << 33;
            static char data[16];
            legacy::new_tensor<mini>(c.ctx, M_I8, 1, &ne, legacy::place::at, data);
        },
        "MINI: [0-9]+: ne\\[i\\] fits the tensor's extent");
}

}  // namespace
