// Contexts of every generation from one table: pool accounting, scalars, scratch memory and views
// of views, which every generation specifies alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "generations/generations.h"

namespace {

// Runs four typed tests on contexts, each compiled once per generation through the type parameter
// G. The tests create contexts through GenCtx, call the library through G, and compare the bytes
// in use and the tensors' data pointers with exact figures. Those figures rest on a fixed cost of
// 400 bytes a tensor (a 32-byte object record and a 368-byte tensor) and on data rounded up to 16
// bytes.
template <typename G>
class Contexts : public testing::Test {};

TYPED_TEST_SUITE(Contexts, Generations, GenerationName);

// The largest size_t cannot be a real fill level, so it can share the used_after column with byte
// counts.
constexpr size_t kRefused = SIZE_MAX;

// F32 tensors of the given element counts, one after another, and the pool's high-water mark
// after each (kRefused: the pool message, no tensor, nothing used).
struct PoolCase {
    const char * what;
    size_t mem_size;
    bool no_alloc;
    std::vector<int64_t> tensors;
    // Runs parallel to tensors and is read by the same index, so both lists need the same length.
    std::vector<size_t> used_after;
};

// The 448 in the fifth case comes from 368 + 40 = 408 bytes, rounded to 416, plus the 32-byte
// record. The 3-element tensor then adds 384 + 32 = 416, which gives 864.
const PoolCase kPoolCases[] = {
    {"a 0-byte request gives a 16-byte pool that holds nothing", 0, false, {1}, {kRefused}},
    {"overhead + 16 bytes hold one 1-element tensor and nothing more", 416, false, {1, 1}, {416, kRefused}},
    {"overhead + 16 bytes hold one 4-element tensor and nothing more", 416, false, {4, 1}, {416, kRefused}},
    {"5 elements round up to 32 data bytes and do not fit", 416, false, {5}, {kRefused}},
    {"data rounds up to 16 and objects follow without gaps", 4096, false, {10, 3}, {448, 864}},
    {"no_alloc: each tensor costs the overhead alone", 4096, true, {10, 1000, 1}, {400, 800, 1200}},
};

TYPED_TEST(Contexts, PoolAccounting) {
    using G = TypeParam;
    for (const PoolCase & c : kPoolCases) {
        SCOPED_TRACE(c.what);
        GenCtx<G> ctx(c.mem_size, c.no_alloc);
        ASSERT_NE(ctx.ctx, nullptr);
        EXPECT_EQ(G::mem_size(ctx), c.mem_size == 0 ? 16u : c.mem_size);
        EXPECT_EQ(G::used(ctx), 0u);
        for (size_t i = 0; i < c.tensors.size(); ++i) {
            const size_t before = G::used(ctx);
            // The capture wraps the creation call alone and ends before any assertion can leave
            // the test.
            testing::internal::CaptureStdout();
            auto * t = G::new_1d(ctx, G::F32, c.tensors[i]);
            const std::string out = testing::internal::GetCapturedStdout();
            if (c.used_after[i] == kRefused) {
                EXPECT_EQ(t, nullptr);
                // The message counts the rounded object without its 32-byte record. Five floats in
                // the 416-byte pool need 368 + 20 = 388, rounded to 400, which looks as if it fits
                // until the record makes it 432.
                const size_t needed = before + ((G::overhead() - 32 + (c.no_alloc ? 0 : 4 * c.tensors[i]) + 15) & ~size_t(15));
                EXPECT_EQ(out, std::string(G::prefix) + "new_object: not enough space in the context's memory pool (needed " +
                                   std::to_string(needed) + ", available " + std::to_string(G::mem_size(ctx)) + ")\n");
                EXPECT_EQ(G::used(ctx), before);
            } else {
                ASSERT_NE(t, nullptr);
                EXPECT_EQ(out, "");
                EXPECT_EQ(G::used(ctx), c.used_after[i]);
                EXPECT_EQ(t->data == nullptr, c.no_alloc);
                if (!c.no_alloc) {
                    // Pool data starts directly behind the tensor struct.
                    EXPECT_EQ(static_cast<char *>(t->data), reinterpret_cast<char *>(t + 1));
                }
            }
        }
    }
}

TYPED_TEST(Contexts, ScalarsGetPoolDataEvenWithoutAllocation) {
    using G = TypeParam;
    GenCtx<G> ctx(4096, true);
    auto * t = G::new_i32(ctx, -7);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->data, nullptr);
    EXPECT_EQ(G::get_i32(t, 0), -7);
    EXPECT_TRUE(G::no_alloc(ctx));
    // The 4 bytes of the scalar round up to 16, the same cost as in a context that allocates.
    EXPECT_EQ(G::used(ctx), G::overhead() + 16);
}

TYPED_TEST(Contexts, ScratchHandsOutDataAndRefusesOverflow) {
    using G = TypeParam;
    GenCtx<G> ctx(4096);
    alignas(16) static char scratch[64];
    EXPECT_EQ(G::set_scratch(ctx, 0, sizeof scratch, scratch), 0u);  // none installed before
    // Ten floats take 40 of the 64 scratch bytes, so a second such tensor would end at 80.
    auto * t = G::new_1d(ctx, G::F32, 10);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(static_cast<char *>(t->data), scratch);
    // The pool pays for the record and the struct, while the data lives in scratch.
    EXPECT_EQ(G::used(ctx), G::overhead());
    testing::internal::CaptureStdout();
    EXPECT_EQ(G::new_1d(ctx, G::F32, 10), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string(G::prefix) + "new_tensor_impl: not enough space in the scratch memory pool (needed 80, available 64)\n");
    EXPECT_EQ(G::used(ctx), G::overhead());
    // Installing an empty scratch returns the old offset. It is still 40, so the refused tensor
    // did not move it.
    EXPECT_EQ(G::set_scratch(ctx, 0, 0, nullptr), 40u);  // the offset reached
}

TYPED_TEST(Contexts, AViewOfAViewRefersToTheBaseWithTheSummedOffset) {
    using G = TypeParam;
    GenCtx<G> ctx(4096);
    auto * base = G::new_2d(ctx, G::F32, 4, 4);
    // Lengths are in elements and offsets in bytes: 8 here plus 4 in the next view gives 12 from
    // the base.
    auto * v1 = G::new_view(ctx, base, 8, 8);
    auto * v2 = G::new_view(ctx, v1, 2, 4);
    ASSERT_NE(v2, nullptr);
    EXPECT_EQ(v1->view_src, base);
    EXPECT_EQ(v2->view_src, base);
    EXPECT_EQ(v2->view_offs, 12u);
    EXPECT_EQ(static_cast<char *>(v2->data), static_cast<char *>(base->data) + 12);
    // A view costs its record only.
    EXPECT_EQ(G::used(ctx), 32 + 368 + 64 + 2 * G::overhead());
}

}  // namespace
