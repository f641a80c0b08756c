// v3 contexts beside the current library's, tensors, names, element access and lookups.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "generations/generations.h"
#include "otherarch/ggml_v3/policy.h"

namespace {

// 64 contexts of each generation at once: freeing one side's leaves the other's slots as they
// were.
TEST(V3Context, SixtyFourContextsOfEachGenerationCoexist) {
    // Both tables have 64 slots, so the 65th request of either kind has to fail. The two kinds are
    // opened alternately, which would show up any counter or slot they had in common.
    std::vector<ggml_context *> cur;
    std::vector<ggml_v3_context *> v3;
    for (int i = 0; i < 64; ++i) {
        cur.push_back(ggml_init({256, nullptr, false}));
        v3.push_back(ggml_v3_init({512, nullptr, false}));
        ASSERT_NE(cur.back(), nullptr);
        ASSERT_NE(v3.back(), nullptr);
        // A v3 context of 512 bytes has room for this one small tensor: a 32-byte object header
        // and 384 bytes for the struct with its padded data, 416 in all.
        ASSERT_NE(ggml_v3_new_tensor_1d(v3.back(), GGML_V3_TYPE_I32, 1), nullptr);
        // The slot number is stored as a mark, read back after the current library's contexts are
        // gone to show that v3's memory was left as it was.
        ggml_v3_set_i32(ggml_v3_get_first_tensor(v3.back()), i);
    }
    EXPECT_EQ(ggml_init({256, nullptr, false}), nullptr);
    EXPECT_EQ(ggml_v3_init({256, nullptr, false}), nullptr);

    for (ggml_context * c : cur) ggml_free(c);
    EXPECT_EQ(ggml_v3_init({256, nullptr, false}), nullptr);  // v3's slots are all still taken
    for (int i = 0; i < 64; ++i) {
        // Slots are handed out in ascending order, so the i-th context lives in slot i of v3's own
        // state.
        EXPECT_EQ(&g_v3_state.contexts[i].context, v3[i]);
        EXPECT_TRUE(g_v3_state.contexts[i].used);
        EXPECT_EQ(ggml_v3_get_mem_size(v3[i]), 512u);
        EXPECT_EQ(ggml_v3_get_i32_1d(ggml_v3_get_first_tensor(v3[i]), 0), i);
    }
    // The current library got its slots back; freeing v3's then leaves those alone.
    ggml_context * again = ggml_init({256, nullptr, false});
    ASSERT_NE(again, nullptr);
    for (ggml_v3_context * c : v3) ggml_v3_free(c);
    // With the whole current table free, `again` landed in slot 0; had v3's frees reached into
    // that table, the flag would now be false.
    EXPECT_TRUE(g_state.contexts[0].used);
    ggml_free(again);

    // The lowest free slot is reused.
    ggml_v3_context * a = ggml_v3_init({64, nullptr, false});
    ggml_v3_context * b = ggml_v3_init({64, nullptr, false});
    EXPECT_EQ(a, &g_v3_state.contexts[0].context);
    EXPECT_EQ(b, &g_v3_state.contexts[1].context);
    ggml_v3_free(a);
    // Slot 1 is still held by b here, so this shows that the freed slot 0 is chosen and not the
    // next one after b.
    ggml_v3_context * c = ggml_v3_init({64, nullptr, false});
    EXPECT_EQ(c, a);
    ggml_v3_free(b);
    ggml_v3_free(c);
}

TEST(V3Context, FreeOfUnknownPointersAndCallerBuffers) {
    ggml_v3_free(nullptr);
    // A context on the stack lies in none of the state's slots. Freeing it must find no match and
    // leave it alone, not release its members.
    ggml_v3_context bogus{};
    ggml_v3_free(&bogus);
    // A caller's buffer has to start on a 16-byte boundary, hence alignas. The fill pattern shows
    // afterwards whether the buffer's start was overwritten.
    alignas(16) static char buf[1024];
    std::memset(buf, 0x5a, sizeof buf);
    ggml_v3_context * ctx = ggml_v3_init({1000, buf, false});
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ggml_v3_get_mem_buffer(ctx), buf);
    EXPECT_EQ(ggml_v3_get_mem_size(ctx), 1000u);  // a caller's size is kept as given
    ggml_v3_free(ctx);
    ggml_v3_free(ctx);  // freed already: nothing happens
    // The context does not own this buffer. It is static storage, so handing it to the allocator's
    // free would be an error, and its first byte still holds the pattern.
    EXPECT_EQ(buf[0], 0x5a);
}

// The first context of the process fills v3's own tables (zero until then, never the current
// library's arrays) and clears the state, NUMA layout included.
void first_init_in_a_fresh_process() {
    // The tables are indexed by the bits of a half-precision number: 0x3c00 is 1.0 and 0xc000 is
    // -2.0. Reading them before any init must give zeros.
    bool ok = ggml_v3_table_f32_f16[0x3c00] == 0.0f && ggml_v3_table_exp_f16[0x3c00] == 0 && !GGML_V3_OP_HAS_INIT[GGML_V3_OP_MUL_MAT];
    // Stale values are planted on purpose: a node count and a taken slot that the first init has
    // to wipe. Slot 5 would otherwise stay occupied with no owner.
    g_v3_state.numa.n_nodes = 3;
    g_v3_state.contexts[5].used = true;
    ggml_v3_context * ctx = ggml_v3_init({64, nullptr, false});
    ok = ok && ctx == &g_v3_state.contexts[0].context && !g_v3_state.contexts[5].used && g_v3_state.numa.n_nodes == 0;
    ok = ok && ggml_v3_table_f32_f16[0x3c00] == 1.0f && ggml_v3_table_f32_f16[0xc000] == -2.0f;
    // This table holds half-precision bits, not floats, so the expected value is converted the
    // same way before the comparison.
    ok = ok && ggml_v3_table_exp_f16[0x3c00] == lectern::core::fp32_to_fp16(std::exp(1.0f));
    ok = ok && ggml_v3_table_silu_f16[0] == 0 && ggml_v3_table_gelu_f16[0x3c00] != 0 && ggml_v3_table_gelu_quick_f16[0x3c00] != 0;
    // Only v3 has been initialised in this process, so the current library's table must still read
    // zero at 1.0. A shared array would show 1.0 here.
    ok = ok && (void *)ggml_v3_table_f32_f16 != (void *)ggml_table_f32_f16 && ggml_table_f32_f16[0x3c00] == 0.0f;
    for (int op = 0; op < GGML_V3_OP_COUNT; ++op) {
        // These operations have a set-up phase before the computing one. The loop compares both
        // flags for each operation, so a missing entry fails just as a surplus one does; cross
        // entropy loss alone also has a closing phase.
        const bool init = op == GGML_V3_OP_ACC || op == GGML_V3_OP_MUL_MAT || op == GGML_V3_OP_MUL_MAT_ID ||
                          op == GGML_V3_OP_OUT_PROD || op == GGML_V3_OP_SET || op == GGML_V3_OP_GET_ROWS_BACK ||
                          op == GGML_V3_OP_DIAG_MASK_INF || op == GGML_V3_OP_DIAG_MASK_ZERO ||
                          op == GGML_V3_OP_CONV_TRANSPOSE_1D || op == GGML_V3_OP_CONV_TRANSPOSE_2D ||
                          op == GGML_V3_OP_FLASH_ATTN_BACK || op == GGML_V3_OP_ADD_REL_POS ||
                          op == GGML_V3_OP_CROSS_ENTROPY_LOSS;
        ok = ok && GGML_V3_OP_HAS_INIT[op] == init && GGML_V3_OP_HAS_FINALIZE[op] == (op == GGML_V3_OP_CROSS_ENTROPY_LOSS);
    }
    ggml_v3_free(ctx);
    // The result leaves the child process as its exit code, which is all the parent test sees. Any
    // failed check above gives 1.
    exit(ok ? 0 : 1);
}

TEST(V3ContextDeathTest, FirstInitFillsOwnTablesAndClearsTheState) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, nothing initialised yet
    EXPECT_EXIT(first_init_in_a_fresh_process(), testing::ExitedWithCode(0), "");
}

TEST(V3Context, FillWalksAllFourStrides) {
    ggml_v3_context * ctx = ggml_v3_init({1 << 16, nullptr, false});
    // A 2 x 2 window into a 4 x 4 matrix, and a permuted 3-d tensor whose planes are not packed
    // after its rows: every fill writes the view's elements and nothing else.
    ggml_v3_tensor * m = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 4, 4);
    ggml_v3_set_f32(m, 0.0f);
    // The offset of 4 * 5 bytes is element 5, which is row 1, column 1 of the 4-wide matrix.
    ggml_v3_tensor * w = ggml_v3_new_tensor_impl(ctx, GGML_V3_TYPE_F32, 2, std::vector<int64_t>{2, 2}.data(), m, 4 * 5);
    // A new 2 x 2 tensor gets packed rows of 8 bytes. The window has to step by the parent's row
    // of 4 floats, 16 bytes, and its two rows then span 32.
    w->nb[1] = 16;
    w->nb[2] = w->nb[3] = 32;
    ggml_v3_set_f32(w, 1.5f);
    for (int i = 0; i < 16; ++i) {
        // Row 1 gives elements 5 and 6, row 2 gives 9 and 10. A fill that ignored the strides
        // would write 5 to 8 instead.
        const bool inside = (i == 5 || i == 6 || i == 9 || i == 10);
        EXPECT_EQ(ggml_v3_get_f32_1d(m, i), inside ? 1.5f : 0.0f) << i;
    }

    ggml_v3_tensor * cube = ggml_v3_new_tensor_3d(ctx, GGML_V3_TYPE_I16, 2, 3, 4);
    ggml_v3_set_i32(cube, 0);
    ggml_v3_tensor * p = ggml_v3_view_tensor(ctx, cube);
    // swap dimensions 1 and 2: counts 2, 4, 3
    p->ne[1] = 4; p->ne[2] = 3;
    // The cube's strides are 2, 4 and 12 bytes. After the swap, dimension 1 of the view steps 12
    // bytes, from plane to plane, and dimension 2 steps 4, from row to row.
    std::swap(p->nb[1], p->nb[2]);
    p->ne[1] = 2;  // only half of the planes
    ggml_v3_set_i32(p, 70000);  // low 16 bits: 4464
    int written = 0;
    for (int i2 = 0; i2 < 4; ++i2)
        for (int i1 = 0; i1 < 3; ++i1)
            for (int i0 = 0; i0 < 2; ++i0) {
                // Reading goes through the cube's own packed strides, so an error in the view's
                // walk cannot cancel itself out.
                const int v = ggml_v3_get_i32_nd(cube, i0, i1, i2, 0);
                EXPECT_EQ(v, i2 < 2 ? 4464 : 0) << i0 << "," << i1 << "," << i2;
                written += v != 0;
            }
    // Two elements in each of 3 rows of 2 planes make 12.
    EXPECT_EQ(written, 12);
    ggml_v3_free(ctx);
}

TEST(V3Context, ElementConversionsAndFlatAccess) {
    ggml_v3_context * ctx = ggml_v3_init({1 << 16, nullptr, false});
    ggml_v3_tensor * h = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F16, 3);
    ggml_v3_set_f32(h, 1.0f / 3.0f);
    // Half precision steps by 1/4096 in this range, so 1/3 is stored as 1365/4096.
    EXPECT_EQ(ggml_v3_get_f32_1d(h, 2), 0.333251953125f);
    ggml_v3_set_i32_1d(h, 1, 3);
    EXPECT_EQ(ggml_v3_get_f32_nd(h, 1, 0, 0, 0), 3.0f);

    ggml_v3_tensor * f = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 2);
    ggml_v3_set_f32_1d(f, 0, 2.9f);
    ggml_v3_set_f32_1d(f, 1, -2.9f);
    // Floats are cut towards zero when read as integers; rounding down would give -3 for -2.9.
    EXPECT_EQ(ggml_v3_get_i32_1d(f, 0), 2);
    EXPECT_EQ(ggml_v3_get_i32_1d(f, 1), -2);

    ggml_v3_tensor * i8 = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I8, 1);
    ggml_v3_set_f32(i8, 200.7f);  // truncated to 200, low byte kept, read back sign-extended
    EXPECT_EQ(ggml_v3_get_i32_1d(i8, 0), -56);

    // The transpose of a 3 x 2 matrix: flat index i goes through the unravelled coordinates.
    ggml_v3_tensor * a = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 3, 2);
    for (int i = 0; i < 6; ++i) ggml_v3_set_f32_1d(a, i, (float)i);
    ggml_v3_tensor * t = ggml_v3_view_tensor(ctx, a);
    std::swap(t->ne[0], t->ne[1]);
    std::swap(t->nb[0], t->nb[1]);
    // The stride between neighbours is now 12 bytes instead of 4, so flat access may not simply
    // index the data pointer.
    EXPECT_FALSE(ggml_v3_is_contiguous(t));
    // The matrix holds 0 1 2 and 3 4 5. Flat index 3 of the 2 x 3 transpose is the coordinate (1,
    // 1), at byte 12 + 4 = 16, which is the value 4.
    const int expect[6] = {0, 3, 1, 4, 2, 5};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(ggml_v3_get_i32_1d(t, i), expect[i]) << i;
    int64_t i0, i1, i3;
    // A null output pointer means the caller does not want that coordinate and is skipped. Here 5
    // splits into 5 % 2 = 1 and 5 / 2 = 2.
    ggml_v3_unravel_index(t, 5, &i0, &i1, nullptr, &i3);
    EXPECT_EQ(i0, 1);
    EXPECT_EQ(i1, 2);
    EXPECT_EQ(i3, 0);
    ggml_v3_free(ctx);
}

TEST(V3Context, NamesLookupsAndObjectList) {
    ggml_v3_context * ctx = ggml_v3_init({1 << 16, nullptr, false});
    ggml_v3_tensor * a = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 4);
    // These two objects sit between the tensors in the context's list, so that a walk over tensors
    // has something to pass over.
    ggml_v3_new_object(ctx, GGML_V3_OBJECT_GRAPH, 100);
    ggml_v3_new_object(ctx, GGML_V3_OBJECT_WORK_BUFFER, 16);
    ggml_v3_tensor * b = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 64);
    const std::string long_name(100, 'x');
    ggml_v3_set_name(a, long_name.c_str());
    // A name keeps 63 characters, which leaves the last byte of its 64 for the terminator.
    EXPECT_EQ(std::string(ggml_v3_get_name(a)), long_name.substr(0, 63));
    ggml_v3_format_name(b, "%s-%d", "blk", 7);
    ggml_v3_tensor * v = ggml_v3_view_tensor(ctx, b);
    EXPECT_STREQ(ggml_v3_get_name(v), "blk-7 (view)");

    EXPECT_EQ(ggml_v3_get_first_tensor(ctx), a);
    EXPECT_EQ(ggml_v3_get_next_tensor(ctx, a), b);  // the graph and the work buffer are skipped
    EXPECT_EQ(ggml_v3_get_next_tensor(ctx, b), v);
    EXPECT_EQ(ggml_v3_get_next_tensor(ctx, v), nullptr);
    EXPECT_EQ(ggml_v3_get_tensor(ctx, "blk-7"), b);
    // Lookup compares whole names, so a prefix finds nothing.
    EXPECT_EQ(ggml_v3_get_tensor(ctx, "blk"), nullptr);
    // The largest tensor is b with 64 floats of 4 bytes; its view has the same size.
    EXPECT_EQ(ggml_v3_get_max_tensor_size(ctx), 256u);

    ggml_v3_context * small = ggml_v3_init({1024, nullptr, false});
    ggml_v3_new_tensor_1d(small, GGML_V3_TYPE_F32, 1);
    testing::internal::CaptureStdout();
    ggml_v3_print_objects(small);
    const std::string out = testing::internal::GetCapturedStdout();
    char expect[256];
    // The pointers are formatted with %p here too, because the text for a null pointer depends on
    // the C library.
    snprintf(expect, sizeof expect,
             "ggml_v3_print_objects: objects in context %p:\n - ggml_v3_object: type = 0, offset = 32, size = 384, next = %p\n"
             "ggml_v3_print_objects: --- end ---\n",
             (void *)small, (void *)nullptr);
    EXPECT_EQ(out, expect);
    ggml_v3_free(small);
    ggml_v3_free(ctx);
}

TEST(V3Context, AlignedMallocMessages) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(ggml_v3_aligned_malloc(0), nullptr);
    // The size is 4097 bytes short of 2^64, so the allocation must fail. In megabytes that is 2^44
    // less about 0.004, which two decimals round to the whole number.
    EXPECT_EQ(ggml_v3_aligned_malloc(SIZE_MAX - 4096), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "WARNING: Behavior may be unexpected when allocating 0 bytes for ggml_v3_aligned_malloc!\n"
              "ggml_v3_aligned_malloc: insufficient memory (attempted to allocate 17592186044416.00 MB)\n");
}

TEST(V3Context, OpParamsAndUnaryKind) {
    ggml_v3_context * ctx = ggml_v3_init({4096, nullptr, true});
    ggml_v3_tensor * t = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 4);
    // Parameters are 32-bit slots. Slot 0 is where a unary operation keeps its kind; slot 2 starts
    // as -1 and is then overwritten with the bits of a float.
    const int32_t params[3] = {GGML_V3_UNARY_OP_GELU, 5, -1};
    ggml_v3_set_op_params(t, params, sizeof params);
    ggml_v3_set_op_params_f32(t, 2, 0.25f);
    EXPECT_EQ(ggml_v3_get_op_params_i32(t, 1), 5);
    EXPECT_EQ(ggml_v3_get_op_params_f32(t, 2), 0.25f);
    EXPECT_STREQ(ggml_v3_op_desc(t), "NONE");
    t->op = GGML_V3_OP_UNARY;
    EXPECT_EQ(ggml_v3_get_unary_op(t), GGML_V3_UNARY_OP_GELU);
    EXPECT_STREQ(ggml_v3_op_desc(t), "GELU");
    // The parameters still say GELU, yet for an operation other than UNARY the description comes
    // from the operation itself.
    t->op = GGML_V3_OP_SOFT_MAX;
    EXPECT_STREQ(ggml_v3_op_desc(t), "SOFT_MAX");
    ggml_v3_free(ctx);
}

}  // namespace
