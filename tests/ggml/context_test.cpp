// Contexts, pool accounting, tensors, views, names, element access and lookups.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ggml.h"
#include "ggml/ggml-impl.h"

namespace {

// Checks contexts from the outside and through their internal fields: how many pool bytes each
// object takes, when an allocation is refused, how context slots are reused, and how views, names
// and lookups behave. The Element tests then write and read single values through flat and
// n-dimensional indexes, with conversions between types and with strides changed by hand. Expected
// numbers rest on a 32-byte object header, a 368-byte tensor record and padding to 16 bytes. The
// wrapper frees its context at scope end, so a test that leaves early does not keep one of the
// limited slots.
struct Ctx {
    ggml_context * ctx;
    explicit Ctx(size_t mem, bool no_alloc = false, void * buf = nullptr) {
        ctx = ggml_init({mem, buf, no_alloc});
    }
    ~Ctx() { ggml_free(ctx); }
    operator ggml_context *() const { return ctx; }
};

// Returned as char * so that the tests can add byte offsets to it.
char * pool(ggml_context * ctx) { return static_cast<char *>(ggml_get_mem_buffer(ctx)); }

}  // namespace

TEST(Context, RecordSizes) {
    EXPECT_EQ(sizeof(ggml_object), 32u);
    EXPECT_EQ(sizeof(ggml_tensor), 368u);
    // 32 bytes of header plus 368 of record; most offsets expected below are built from this sum.
    EXPECT_EQ(ggml_tensor_overhead(), 400u);
}

TEST(Context, ZeroSizedPoolRejectsTensorWithMessage) {
    Ctx c(0);
    ASSERT_NE(c.ctx, nullptr);
    // A requested size of 0 becomes one 16-byte unit, so the context itself is still created.
    EXPECT_EQ(ggml_get_mem_size(c), 16u);
    testing::internal::CaptureStdout();
    ggml_tensor * t = ggml_new_tensor_1d(c, GGML_TYPE_F32, 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(t, nullptr);
    // The 384 is 368 for the record plus 4 data bytes, 372, rounded up to a multiple of 16. The
    // 32-byte header is not part of the reported figure.
    EXPECT_EQ(out, "ggml_new_object: not enough space in the context's memory pool (needed 384, available 16)\n");
    // The refused object must leave nothing behind in the accounting.
    EXPECT_EQ(ggml_used_mem(c), 0u);
}

TEST(Context, PoolAccountingIsExact) {
    Ctx c(4096);
    EXPECT_EQ(ggml_get_mem_size(c), 4096u);
    EXPECT_EQ(ggml_used_mem(c), 0u);
    ggml_tensor * t = ggml_new_tensor_1d(c, GGML_TYPE_F32, 10);
    ASSERT_NE(t, nullptr);
    // Ten floats take 40 bytes; 368 + 40 = 408 is padded to 416, and the header adds 32, which
    // gives 448.
    EXPECT_EQ(ggml_used_mem(c), 32u + 416u);
    // Data starts right behind the record, at 32 + 368.
    EXPECT_EQ(static_cast<char *>(t->data), pool(c) + 400);
    EXPECT_EQ(reinterpret_cast<char *>(t), pool(c) + 32);
    EXPECT_EQ(t->nb[0], 4u);
    EXPECT_EQ(t->nb[1], 40u);
    EXPECT_EQ(t->nb[3], 40u);
    EXPECT_EQ(t->ne[1], 1);
    // second object follows without gap
    ggml_tensor * u = ggml_new_tensor_2d(c, GGML_TYPE_F16, 3, 2);
    EXPECT_EQ(reinterpret_cast<char *>(u), pool(c) + 448 + 32);
    // Six half floats take 12 bytes, and 368 + 12 = 380 is padded to 384, the 368 + 16 written
    // here.
    EXPECT_EQ(ggml_used_mem(c), 448u + 32u + 368u + 16u);
    EXPECT_EQ(c.ctx->n_objects, 2);
}

TEST(Context, OwnSizeRoundedCallerSizeKept) {
    {
        Ctx c(100);
        // 100 rounds up to 112, the next multiple of 16, which is possible because the context
        // allocates this pool itself.
        EXPECT_EQ(ggml_get_mem_size(c), 112u);
    }
    alignas(16) static char buf[100];
    {
        Ctx c(100, false, buf);
        // A caller's buffer cannot grow, so rounding up here would claim 12 bytes that do not
        // belong to the pool.
        EXPECT_EQ(ggml_get_mem_size(c), 100u);
        EXPECT_EQ(ggml_get_mem_buffer(c), buf);
    }
}

TEST(Context, CallerPoolIsLeftUntouchedByFree) {
    std::vector<char> storage(2048 + 16, 0x5a);
    // Rounds the address up to a multiple of 16, which ggml_init asserts for a caller's buffer.
    // The 16 extra bytes in storage pay for a shift of up to 15.
    char * buf = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(storage.data()) + 15) & ~uintptr_t(15));
    ggml_context * ctx = ggml_init({1024, buf, false});
    ASSERT_NE(ctx, nullptr);
    ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_free(ctx);
    // still ours, and writable after the free (ASan would catch a release)
    buf[0] = 1;
    // Offset 2000 is beyond the 1024 bytes given to the context but still inside storage, so the
    // fill byte must have survived.
    EXPECT_EQ(buf[2000], 0x5a);
}

TEST(Context, SixtyFifthContextIsRefusedAndSlotReused) {
    std::vector<ggml_context *> ctxs;
    for (;;) {
        ggml_context * c = ggml_init({16, nullptr, true});
        if (c == nullptr) break;
        ctxs.push_back(c);
        // Ends the loop if the limit is not enforced; otherwise it would create contexts without
        // end.
        ASSERT_LE(ctxs.size(), 64u);
    }
    // other tests may hold none at this point: all 64 slots were ours
    EXPECT_EQ(ctxs.size(), 64u);
    ggml_context * freed = ctxs[17];
    ggml_free(freed);
    ggml_context * again = ggml_init({16, nullptr, true});
    // With all other slots in use, the one just released is the only candidate, so the same
    // address has to come back.
    EXPECT_EQ(again, freed);
    // The entry at 17 equals again, so this loop frees the reused context too, and each slot once.
    for (ggml_context * c : ctxs) ggml_free(c);
}

TEST(Context, DoubleFreeIsHarmless) {
    ggml_context * a = ggml_init({64, nullptr, false});
    ggml_free(a);
    ggml_free(a);  // must not release the pool again
    ggml_free(nullptr);
    ggml_context * b = ggml_init({64, nullptr, false});
    ggml_context * c = ggml_init({64, nullptr, false});
    // If the second free had damaged the slot bookkeeping, two later contexts could end up sharing
    // one slot.
    EXPECT_NE(b, c);
    ggml_free(b);
    ggml_free(c);
}

TEST(Context, ConcurrentInitFreeNeverShareASlot) {
    constexpr int kThreads = 8, kRounds = 300;
    // One entry for each slot, holding the thread that currently owns it, or -1 when no thread
    // does.
    std::atomic<int> live_owner[GGML_MAX_CONTEXTS];
    for (auto & o : live_owner) o = -1;
    std::atomic<bool> clash{false};
    ggml_free(ggml_init({16, nullptr, true}));  // first-init outside the race
    ggml_context * base = &g_state.contexts[0].context;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                ggml_context * c = ggml_init({32, nullptr, false});
                if (c == nullptr) continue;
                // Turns the context address into a slot index by its distance from slot 0. The
                // result is unsigned, so an address below the base becomes a huge index that the
                // range check catches.
                const size_t slot = (reinterpret_cast<char *>(c) - reinterpret_cast<char *>(base)) /
                                    sizeof(ggml_context_container);
                int expected = -1;
                // The exchange succeeds only while the entry is -1. If another thread's number is
                // still there, both hold the same slot at once. The range test comes first so that
                // a bad index is never used on the array.
                if (slot >= GGML_MAX_CONTEXTS || !live_owner[slot].compare_exchange_strong(expected, t)) {
                    clash = true;
                }
                ggml_new_tensor_1d(c, GGML_TYPE_F32, 2);
                // The claim is dropped before the free. Once the slot is free another thread may
                // receive it and record itself at once, so clearing afterwards would report a
                // false clash or wipe that thread's claim.
                if (slot < GGML_MAX_CONTEXTS) live_owner[slot] = -1;
                ggml_free(c);
            }
        });
    }
    for (auto & th : threads) th.join();
    EXPECT_FALSE(clash.load());
}

TEST(Context, NoAllocTensorHasNoData) {
    Ctx c(1024, true);
    // The data would need 40000 bytes, far more than the 1024-byte pool; creation works because
    // only header and record are taken from it.
    ggml_tensor * t = ggml_new_tensor_2d(c, GGML_TYPE_F32, 100, 100);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->data, nullptr);
    EXPECT_EQ(ggml_used_mem(c), 32u + 368u);
    EXPECT_TRUE(ggml_get_no_alloc(c));
    ggml_set_no_alloc(c, false);
    EXPECT_FALSE(ggml_get_no_alloc(c));
}

TEST(Context, ScratchHandsOutDataAndRefusesOverflow) {
    Ctx c(4096);
    // 250 floats make 1000 bytes, enough for two tensors of 400 bytes but not for a third, which
    // would end at 1200.
    std::vector<float> scratch(250);
    EXPECT_EQ(ggml_set_scratch(c, {0, scratch.size() * sizeof(float), scratch.data()}), 0u);
    ggml_tensor * a = ggml_new_tensor_1d(c, GGML_TYPE_F32, 100);
    ggml_tensor * b = ggml_new_tensor_1d(c, GGML_TYPE_F32, 100);
    EXPECT_EQ(a->data, scratch.data());
    EXPECT_EQ(static_cast<char *>(b->data), reinterpret_cast<char *>(scratch.data()) + 400);
    // With data in scratch memory, each tensor costs the pool just 400 bytes.
    EXPECT_EQ(ggml_used_mem(c), 2u * 400u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ggml_new_tensor_1d(c, GGML_TYPE_F32, 100), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ggml_new_tensor_impl: not enough space in the scratch memory pool (needed 1200, available 1000)\n");
    // The refused tensor must not leave a record in the pool.
    EXPECT_EQ(ggml_used_mem(c), 800u);
    // switching it off reports the offset reached
    EXPECT_EQ(ggml_set_scratch(c, {0, 0, nullptr}), 800u);
    // The offset was reset by the previous call, so a second switch-off has nothing to report.
    EXPECT_EQ(ggml_set_scratch(c, {0, 0, nullptr}), 0u);
}

TEST(Context, ScalarAlwaysLivesInPool) {
    // Both ways of keeping data out of the pool are active, no-alloc here and scratch below, and a
    // scalar has to bypass the two of them.
    Ctx c(4096, true);
    std::vector<float> scratch(64);
    ggml_set_scratch(c, {0, sizeof(float) * 64, scratch.data()});
    ggml_tensor * s = ggml_new_f32(c, 2.5f);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(static_cast<char *>(s->data), reinterpret_cast<char *>(s) + 368);
    EXPECT_EQ(ggml_get_f32_1d(s, 0), 2.5f);
    // Creating the scalar suspends neither setting for longer than the call: the flag, the scratch
    // pointer and its offset must read as before.
    EXPECT_TRUE(ggml_get_no_alloc(c));
    EXPECT_EQ(c.ctx->scratch.data, scratch.data());
    EXPECT_EQ(c.ctx->scratch.offs, 0u);
    ggml_tensor * i = ggml_new_i32(c, -7);
    EXPECT_EQ(i->type, GGML_TYPE_I32);
    EXPECT_EQ(ggml_get_i32_1d(i, 0), -7);
}

TEST(Context, ViewsOfViewsReferToTheRoot) {
    Ctx c(1 << 16);
    ggml_tensor * root = ggml_new_tensor_2d(c, GGML_TYPE_F32, 8, 4);
    ggml_set_name(root, "root");
    // One dimension of root->ne is used, so this is 8 floats, or 32 bytes, starting at byte 32:
    // the second row of root.
    ggml_tensor * v1 = ggml_new_tensor_impl(c, GGML_TYPE_F32, 1, root->ne, root, 32);
    ggml_set_name(v1, "v1");
    ggml_tensor * v2 = ggml_view_tensor(c, v1);
    EXPECT_EQ(v1->view_src, root);
    EXPECT_EQ(v2->view_src, root);
    // The offset is counted from the root, so a view of v1 carries on v1's 32 bytes.
    EXPECT_EQ(v2->view_offs, 32u);
    EXPECT_EQ(v2->data, static_cast<char *>(root->data) + 32);
    EXPECT_STREQ(v2->name, "v1 (view)");
    // view objects hold only the record
    EXPECT_EQ(ggml_used_mem(c), 400u + 128u + 400u + 400u);

    ggml_set_name(v1, std::string(60, 'n').c_str());
    ggml_tensor * v3 = ggml_view_tensor(c, v1);
    // 60 letters plus " (view)" would be 67 characters; the limit of 63 leaves room for three of
    // the suffix.
    EXPECT_EQ(std::string(v3->name), std::string(60, 'n') + " (v");
}

TEST(Context, ViewOfDatalessSourceHasNoData) {
    Ctx c(4096, true);
    ggml_tensor * t = ggml_new_tensor_1d(c, GGML_TYPE_F32, 16);
    ggml_tensor * v = ggml_view_tensor(c, t);
    EXPECT_EQ(v->data, nullptr);
}

TEST(ContextDeath, ViewBeyondSource) {
    Ctx c(4096);
    ggml_tensor * t = ggml_new_tensor_1d(c, GGML_TYPE_F32, 4);
    const int64_t ne = 4;
    // 16 bytes of view data at offset 4 would end at byte 20, while the source has 16.
    EXPECT_DEATH(ggml_new_tensor_impl(c, GGML_TYPE_F32, 1, &ne, t, 4),
                 "GGML_ASSERT: ggml:[0-9]+: view_src == NULL \\|\\| data_size \\+ view_offs <= ggml_nbytes\\(view_src\\)");
}

TEST(ContextDeath, MisalignedCallerBuffer) {
    alignas(16) static char buf[64];
    EXPECT_DEATH(ggml_init({32, buf + 4, false}),
                 "GGML_ASSERT: ggml:[0-9]+: \\(\\(uintptr_t\\) \\(ctx->mem_buffer\\)\\)%GGML_MEM_ALIGN == 0");
}

TEST(Context, NamesAreCutTo63Characters) {
    Ctx c(4096, true);
    ggml_tensor * t = ggml_new_tensor_1d(c, GGML_TYPE_F32, 1);
    EXPECT_STREQ(ggml_get_name(t), "");
    std::string long_name(100, 'x');
    ggml_set_name(t, long_name.c_str());
    EXPECT_EQ(std::string(ggml_get_name(t)), std::string(63, 'x'));
    ggml_set_name(t, "ab");
    // Setting a short name has to clear the whole rest of the array, or letters of the earlier
    // long name would remain behind the terminator.
    for (int i = 2; i < GGML_MAX_NAME; ++i) ASSERT_EQ(t->name[i], 0) << i;
    ggml_format_name(t, "%s-%d", long_name.c_str(), 5);
    EXPECT_EQ(std::string(ggml_get_name(t)), std::string(63, 'x'));
    ggml_format_name(t, "w.%d", 12);
    EXPECT_STREQ(t->name, "w.12");
}

TEST(Context, LookupsWalkTensorsInPoolOrder) {
    Ctx c(1 << 16);
    EXPECT_EQ(ggml_get_first_tensor(c), nullptr);
    EXPECT_EQ(ggml_get_max_tensor_size(c), 0u);
    ggml_tensor * a = ggml_set_name(ggml_new_tensor_1d(c, GGML_TYPE_F32, 10), "same");
    // Objects of other kinds are put between the two tensors so that the walk has something to
    // skip.
    ggml_new_object(c, GGML_OBJECT_GRAPH, 100);
    ggml_new_object(c, GGML_OBJECT_WORK_BUFFER, 10);
    ggml_tensor * b = ggml_set_name(ggml_new_tensor_1d(c, GGML_TYPE_F32, 30), "same");
    EXPECT_EQ(ggml_get_first_tensor(c), a);
    EXPECT_EQ(ggml_get_next_tensor(c, a), b);
    EXPECT_EQ(ggml_get_next_tensor(c, b), nullptr);
    // Of two equal names the one created first wins, and the next check shows that a prefix is no
    // match.
    EXPECT_EQ(ggml_get_tensor(c, "same"), a);
    EXPECT_EQ(ggml_get_tensor(c, "sam"), nullptr);
    // 30 floats at 4 bytes each; the figure is the data size without padding or record.
    EXPECT_EQ(ggml_get_max_tensor_size(c), 120u);
    // Four objects were made, but the count grows with tensors and not with direct calls to
    // ggml_new_object.
    EXPECT_EQ(c.ctx->n_objects, 2);
}

TEST(Context, PrintObjects) {
    Ctx c(4096);
    ggml_new_tensor_1d(c, GGML_TYPE_F32, 4);
    testing::internal::CaptureStdout();
    ggml_print_objects(c);
    std::string out = testing::internal::GetCapturedStdout();
    char expect[256];
    // The null pointer is formatted with %p as well, because its printed form differs between C
    // libraries.
    snprintf(expect, sizeof expect,
             "ggml_print_objects: objects in context %p:\n"
             " - ggml_object: type = 0, offset = 32, size = 384, next = %p\n"
             "ggml_print_objects: --- end ---\n",
             (void *) c.ctx, (void *) nullptr);
    EXPECT_EQ(out, expect);
}

// ---- element access ----

TEST(Element, ConversionsOnWriteAndRead) {
    Ctx c(1 << 16);
    ggml_tensor * f = ggml_new_tensor_1d(c, GGML_TYPE_F32, 4);
    ggml_tensor * h = ggml_new_tensor_1d(c, GGML_TYPE_F16, 4);
    ggml_tensor * i8 = ggml_new_tensor_1d(c, GGML_TYPE_I8, 4);
    ggml_tensor * i16 = ggml_new_tensor_1d(c, GGML_TYPE_I16, 4);
    ggml_tensor * i32 = ggml_new_tensor_1d(c, GGML_TYPE_I32, 4);

    ggml_set_f32_1d(f, 0, -2.7f);
    // Conversion to integer drops the fraction toward zero, so -2.7 gives -2 and not -3.
    EXPECT_EQ(ggml_get_i32_1d(f, 0), -2);
    ggml_set_f32_1d(i8, 1, 300.0f);
    // Narrowing keeps the low 8 bits: 300 - 256 = 44.
    EXPECT_EQ(ggml_get_i32_1d(i8, 1), 44);
    ggml_set_i32_1d(i16, 2, 70000);
    EXPECT_EQ(ggml_get_i32_1d(i16, 2), 70000 - 65536);
    ggml_set_f32_1d(h, 3, 0.1f);
    EXPECT_EQ(static_cast<ggml_fp16_t *>(h->data)[3], 0x2E66);
    EXPECT_EQ(ggml_get_f32_1d(h, 3), ggml_fp16_to_fp32(0x2E66));
    ggml_set_i32_1d(h, 0, 2049);  // ties to even: 2048
    EXPECT_EQ(ggml_get_f32_1d(h, 0), 2048.0f);
    ggml_set_i32_1d(i32, 0, 16777217);
    // 16777217 is 2^24 + 1, which a float cannot hold, so the read rounds. The integer read below
    // shows that the stored value is still exact.
    EXPECT_EQ(ggml_get_f32_1d(i32, 0), 16777216.0f);
    EXPECT_EQ(ggml_get_i32_1d(i32, 0), 16777217);
}

TEST(Element, OutOfRangeFloatToIntegerIsDefined) {
    Ctx c(1 << 16);
    ggml_tensor * i32 = ggml_new_tensor_1d(c, GGML_TYPE_I32, 4);
    ggml_tensor * i8 = ggml_new_tensor_1d(c, GGML_TYPE_I8, 4);
    ggml_tensor * f = ggml_new_tensor_1d(c, GGML_TYPE_F32, 4);
    // A plain C++ cast of these values to int32_t is undefined, so the tests pin one result,
    // INT32_MIN, both when storing into an integer tensor and when reading a float tensor as an
    // integer.
    const float cases[] = {NAN, 3e9f, -3e9f, INFINITY};
    for (float v : cases) {
        ggml_set_f32_1d(i32, 0, v);
        EXPECT_EQ(ggml_get_i32_1d(i32, 0), INT32_MIN) << v;
        ggml_set_f32_1d(i8, 0, v);
        EXPECT_EQ(ggml_get_i32_1d(i8, 0), 0) << v;  // low 8 bits of INT32_MIN
        ggml_set_f32_1d(f, 0, v);
        EXPECT_EQ(ggml_get_i32_1d(f, 0), INT32_MIN) << v;
    }
    // The lower limit is itself representable and must pass as an ordinary value.
    ggml_set_f32_1d(i32, 0, -2147483648.0f);
    EXPECT_EQ(ggml_get_i32_1d(i32, 0), INT32_MIN);
    ggml_set_f32_1d(i32, 0, 2147483520.0f);  // largest float below 2^31
    EXPECT_EQ(ggml_get_i32_1d(i32, 0), 2147483520);
}

TEST(Element, NdAndNonContiguousFlatAccess) {
    Ctx c(1 << 16);
    ggml_tensor * t = ggml_new_tensor_2d(c, GGML_TYPE_F32, 3, 2);
    for (int i = 0; i < 6; ++i) ggml_set_f32_1d(t, i, (float) i);
    // Index (1, 1) is flat element 1 + 1 * 3 = 4, and each element holds its own flat number.
    EXPECT_EQ(ggml_get_f32_nd(t, 1, 1, 0, 0), 4.0f);
    // transposed view: ne {2, 3}, nb {12, 4}
    ggml_tensor * v = ggml_view_tensor(c, t);
    // Swapping extents and strides by hand leaves the data in place but makes the view
    // non-contiguous. Flat index 1 is then (1, 0), 12 bytes in, which is element 3 of t.
    v->ne[0] = 2; v->ne[1] = 3;
    v->nb[0] = 12; v->nb[1] = 4;
    const float want[] = {0, 3, 1, 4, 2, 5};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(ggml_get_f32_1d(v, i), want[i]) << i;
    ggml_set_i32_1d(v, 1, 42);
    EXPECT_EQ(ggml_get_f32_1d(t, 3), 42.0f);
    int64_t i0, i1, i2, i3;
    // The split follows the view's extents {2, 3}: 5 = 1 + 2 * 2, so i0 is 1 and i1 is 2.
    ggml_unravel_index(v, 5, &i0, &i1, &i2, &i3);
    EXPECT_EQ(i0, 1); EXPECT_EQ(i1, 2); EXPECT_EQ(i2, 0); EXPECT_EQ(i3, 0);
    // Outputs passed as null are skipped, so a caller can ask for one coordinate alone.
    ggml_unravel_index(v, 3, nullptr, &i1, nullptr, nullptr);
    EXPECT_EQ(i1, 1);
}

TEST(Element, FillWritesOnlyTheViewThroughAllStrides) {
    Ctx c(1 << 16);
    // 4x3x2 source; view of elements 1..2 in dim 0, all of dim 1, plane 1 only, and a
    // dimension-0 stride of two elements in a second view
    ggml_tensor * src = ggml_new_tensor_3d(c, GGML_TYPE_F32, 4, 3, 2);
    ggml_set_f32(src, 0.0f);
    ggml_tensor * v = ggml_view_tensor(c, src);
    v->ne[0] = 2; v->ne[2] = 1;
    // Plane 1 plus one float puts the start at element 1 of its first row. Row and plane strides
    // remain those of src, so the gaps between the view's rows must stay 0.
    v->data = static_cast<char *>(src->data) + src->nb[2] + 4;
    ggml_set_f32(v, 7.0f);
    for (int i2 = 0; i2 < 2; ++i2)
        for (int i1 = 0; i1 < 3; ++i1)
            for (int i0 = 0; i0 < 4; ++i0) {
                const bool in = i2 == 1 && (i0 == 1 || i0 == 2);
                EXPECT_EQ(ggml_get_f32_nd(src, i0, i1, i2, 0), in ? 7.0f : 0.0f) << i0 << i1 << i2;
            }
    ggml_tensor * w = ggml_view_tensor(c, src);
    // With an 8-byte step the two elements of a row are 0 and 2 of src; element 1 lies between
    // them and must not be touched, so a fill that assumes packed rows would fail here.
    w->ne[0] = 2; w->ne[1] = 1; w->ne[2] = 2; w->nb[0] = 8;
    w->data = src->data;
    ggml_set_i32(w, -1);
    EXPECT_EQ(ggml_get_f32_nd(src, 0, 0, 0, 0), -1.0f);
    EXPECT_EQ(ggml_get_f32_nd(src, 1, 0, 0, 0), 0.0f);
    EXPECT_EQ(ggml_get_f32_nd(src, 2, 0, 1, 0), -1.0f);
    EXPECT_EQ(ggml_get_f32_nd(src, 3, 0, 1, 0), 0.0f);
}

TEST(Element, FillEveryTypeAndZero) {
    Ctx c(1 << 16);
    // The values 3 and -2 are exact in all of these types, so one expectation serves them all.
    const ggml_type types[] = {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_I8, GGML_TYPE_I16, GGML_TYPE_I32};
    for (ggml_type type : types) {
        ggml_tensor * t = ggml_new_tensor_2d(c, type, 5, 3);
        ggml_set_f32(t, 3.0f);
        for (int i = 0; i < 15; ++i) ASSERT_EQ(ggml_get_f32_1d(t, i), 3.0f) << ggml_type_name(type);
        ggml_set_i32(t, -2);
        for (int i = 0; i < 15; ++i) ASSERT_EQ(ggml_get_i32_1d(t, i), -2) << ggml_type_name(type);
        ggml_set_zero(t);
        for (int i = 0; i < 15; ++i) ASSERT_EQ(ggml_get_i32_1d(t, i), 0);
    }
}

TEST(ElementDeath, UnsupportedTypeAndStride) {
    Ctx c(1 << 16);
    // 32 elements are one full Q8_0 block. Values in a block share a scale, so there is no single
    // element to read or write.
    ggml_tensor * q = ggml_new_tensor_1d(c, GGML_TYPE_Q8_0, 32);
    EXPECT_DEATH(ggml_get_f32_1d(q, 0), "GGML_ASSERT: ggml:[0-9]+: false");
    EXPECT_DEATH(ggml_set_f32(q, 1.0f), "GGML_ASSERT: ggml:[0-9]+: false");
}

TEST(AssertDeath, MessageFormat) {
    // The leading ^ demands that nothing is printed before the message.
    EXPECT_DEATH(ggml_assert_fail("ggml", 123, "x == y"), "^GGML_ASSERT: ggml:123: x == y\n");
}
