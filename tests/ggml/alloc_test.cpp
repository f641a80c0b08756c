// Tensor allocator free list and placement of a context's tensors in buffers.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "backend_fixture.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "ggml/alloc/alloc-impl.h"

namespace {

// Exercises the tensor allocator's free list and the placement of a whole context's tensors in
// buffers. Ctx supplies tensors without memory, whose addresses are then set by the allocator or
// placement call under test. The allocator tests check those addresses and the free blocks left
// over; the placement tests use a buffer type with adjustable limits to force splits and failures.
struct Ctx {
    ggml_context * ctx;
    explicit Ctx(size_t size = 256 * 1024) {
        ggml_init_params ip = {size, nullptr, true};
        ctx = ggml_init(ip);
    }
    ~Ctx() { ggml_free(ctx); }
    // One byte per element, so n is the tensor's size in bytes before the allocator rounds it up.
    ggml_tensor * bytes(int64_t n) { return ggml_new_tensor_1d(ctx, GGML_TYPE_I8, n); }
};

// A snapshot of the free list as address and size pairs, in list order. It shows merges and splits
// that the tensors' addresses alone would not reveal.
std::vector<std::pair<uintptr_t, size_t>> blocks(ggml_tallocr_t a) {
    std::vector<std::pair<uintptr_t, size_t>> v;
    for (int i = 0; i < lectern_tallocr_n_free_blocks(a); ++i) {
        void * addr;
        size_t size;
        lectern_tallocr_free_block(a, i, &addr, &size);
        v.push_back({(uintptr_t) addr, size});
    }
    return v;
}

TEST(alloc_tallocr, reset_over_a_cpu_buffer_starts_aligned) {
    ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), 1000);
    ggml_tallocr_t a = ggml_tallocr_new_from_buffer(buf);
    const uintptr_t base = (uintptr_t) ggml_backend_buffer_get_base(buf);
    // Rounds up to a multiple of 64. A base of 4112 gives 4160, so 48 bytes are skipped and a free
    // block of 1064 - 48 = 1016 remains.
    const uintptr_t first = (base + 63) / 64 * 64;
    auto b = blocks(a);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].first, first);
    EXPECT_EQ(b[0].second, 1064 - (first - base));
    EXPECT_FALSE(ggml_tallocr_is_measure(a));
    EXPECT_EQ(ggml_tallocr_get_buffer(a), buf);
    ggml_tallocr_free(a);  // not owned
    EXPECT_EQ(ggml_backend_buffer_get_size(buf), 1064u);
    ggml_backend_buffer_free(buf);
}

TEST(alloc_tallocr, measure_addresses_and_max_size) {
    Ctx c;
    ggml_tallocr_t a = ggml_tallocr_new_measure(64);
    EXPECT_TRUE(ggml_tallocr_is_measure(a));
    ggml_tensor * t[3] = {c.bytes(100), c.bytes(10), c.bytes(100)};
    for (ggml_tensor * x : t) ggml_tallocr_alloc(a, x);
    // Measuring starts at 4096, not 0, so a placed tensor's address differs from null. The sizes
    // 100, 10 and 100 round up to 128, 64 and 128, hence the steps to 4224 and 4288.
    EXPECT_EQ((uintptr_t) t[0]->data, 4096u);
    EXPECT_EQ((uintptr_t) t[1]->data, 4224u);
    EXPECT_EQ((uintptr_t) t[2]->data, 4288u);
    EXPECT_EQ(ggml_tallocr_max_size(a), 352u);  // 320 plus a tenth
    ggml_tallocr_free(a);
}

TEST(alloc_tallocr, best_fit_prefers_the_later_of_equal_blocks) {
    Ctx c;
    ggml_tallocr_t a = ggml_tallocr_new_measure(64);
    // blocks of 256, 128 and 128 bytes separated by live tensors, then the tail
    ggml_tensor * t[6] = {c.bytes(256), c.bytes(64), c.bytes(128), c.bytes(64), c.bytes(128), c.bytes(64)};
    for (ggml_tensor * x : t) ggml_tallocr_alloc(a, x);
    for (int i : {0, 2, 4}) lectern_tallocr_free_tensor(a, t[i]);
    ASSERT_EQ(blocks(a).size(), 4u);
    ggml_tensor * r = c.bytes(100);
    ggml_tallocr_alloc(a, r);
    // 100 rounds up to 128, which fits both 128-byte holes exactly; the one at the higher address
    // wins.
    EXPECT_EQ(r->data, t[4]->data);
    ggml_tensor * r2 = c.bytes(200);  // only the 256-byte block fits before the tail
    ggml_tallocr_alloc(a, r2);
    // 200 rounds up to 256. The remaining 128-byte hole is too small, and the exact fit is taken
    // before the much larger tail.
    EXPECT_EQ(r2->data, t[0]->data);
    ggml_tallocr_free(a);
}

TEST(alloc_tallocr, freed_neighbours_merge) {
    Ctx c;
    std::vector<uint8_t> mem(4096);
    ggml_tallocr_t a = ggml_tallocr_new(mem.data(), mem.size(), 32);
    ggml_tensor * t[4] = {c.bytes(32), c.bytes(64), c.bytes(32), c.bytes(32)};
    for (ggml_tensor * x : t) ggml_tallocr_alloc(a, x);
    EXPECT_EQ(blocks(a).size(), 1u);
    // first, third, second: the three join into one block in front of the live fourth
    lectern_tallocr_free_tensor(a, t[0]);
    lectern_tallocr_free_tensor(a, t[2]);
    // t[0] and t[2] have live neighbours, so they stay separate blocks beside the tail.
    EXPECT_EQ(blocks(a).size(), 3u);
    lectern_tallocr_free_tensor(a, t[1]);
    auto b = blocks(a);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].first, (uintptr_t) t[0]->data);
    // 32 + 64 + 32: freeing the middle tensor has to join it with the blocks on both sides, not
    // just one.
    EXPECT_EQ(b[0].second, 128u);
    // freeing the fourth joins everything with the tail
    lectern_tallocr_free_tensor(a, t[3]);
    EXPECT_EQ(blocks(a).size(), 1u);
    // a tensor of another buffer passes through untouched
    ggml_tensor * foreign = c.bytes(32);
    std::vector<uint8_t> other(64);
    foreign->data = other.data();
    lectern_tallocr_free_tensor(a, foreign);
    EXPECT_EQ(blocks(a).size(), 1u);
    ggml_tallocr_free(a);
}

TEST(alloc_tallocr, out_of_space_is_fatal_with_a_message) {
    Ctx c;
    std::vector<uint8_t> mem(256);
    ggml_tallocr_t a = ggml_tallocr_new(mem.data(), mem.size(), 32);
    ggml_tensor * big = c.bytes(1000);
    ggml_set_name(big, "big");
    // The death test runs the call in a child process, so the allocator here is unaffected and can
    // still be freed. 1000 rounds up to 1024 at an alignment of 32. The pattern stops before the
    // largest block's size, which depends on where the vector's memory starts.
    EXPECT_DEATH(ggml_tallocr_alloc(a, big),
                 "not enough space in the buffer to allocate big \\(needed 1024, largest block available");
    ggml_tallocr_free(a);
}

TEST(alloc_tallocr, failed_buffer_gives_null) {
    lectern_test::TestBufferType tt;
    // Makes the buffer type refuse all allocations. Both constructors must then return null,
    // including the measuring one.
    tt.allow_allocs = 0;
    EXPECT_EQ(ggml_tallocr_new_from_buft(&tt.buft, 100), nullptr);
    EXPECT_EQ(ggml_tallocr_new_measure_from_buft(&tt.buft), nullptr);
}

TEST(alloc_ctx_tensors, splits_ranges_at_the_maximum_size) {
    lectern_test::TestBufferType tt;
    tt.max_size = 1000;
    tt.alignment = 16;
    Ctx c;
    ggml_tensor * t[3] = {c.bytes(400), c.bytes(400), c.bytes(400)};
    ggml_tensor * view = ggml_view_tensor(c.ctx, t[2]);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(c.ctx, &tt.buft);
    ASSERT_NE(buf, nullptr);
    // 400 + 400 fits under 1000, but a third 400 would make 1200, so a second buffer is started.
    // The view adds nothing to the sizes because it shares t[2]'s memory.
    EXPECT_EQ(tt.requested, (std::vector<size_t>{800, 400}));
    EXPECT_TRUE(ggml_backend_buffer_is_multi_buffer(buf));
    EXPECT_EQ(ggml_backend_buffer_get_size(buf), 1200u);
    for (ggml_tensor * x : t) ASSERT_NE(x->data, nullptr);
    EXPECT_EQ(t[1]->buffer, t[0]->buffer);
    EXPECT_NE(t[2]->buffer, t[0]->buffer);
    EXPECT_EQ(view->data, t[2]->data);
    EXPECT_EQ(view->buffer, t[2]->buffer);
    EXPECT_EQ(tt.live, 2);
    // Freeing the combined buffer must free both parts, as the live count shows.
    ggml_backend_buffer_free(buf);
    EXPECT_EQ(tt.live, 0);
}

// Null is also the answer when there is nothing to do, so a caller cannot take it for a failure
// without checking. Tensors that already have data are passed over, and no zero-sized buffer is
// requested.
TEST(alloc_ctx_tensors, nothing_to_place_gives_null) {
    lectern_test::TestBufferType tt;
    Ctx c;
    EXPECT_EQ(ggml_backend_alloc_ctx_tensors_from_buft(c.ctx, &tt.buft), nullptr);  // empty
    std::vector<uint8_t> mem(64);
    ggml_tensor * t = c.bytes(64);
    t->data = mem.data();
    EXPECT_EQ(ggml_backend_alloc_ctx_tensors_from_buft(c.ctx, &tt.buft), nullptr);
    EXPECT_TRUE(tt.requested.empty());
}

TEST(alloc_ctx_tensors, one_buffer_on_the_cpu) {
    Ctx c;
    ggml_tensor * a = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 10, 3);
    ggml_tensor * b = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F16, 7);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(c.ctx, cpu);
    ASSERT_NE(buf, nullptr);
    EXPECT_FALSE(ggml_backend_buffer_is_multi_buffer(buf));
    EXPECT_EQ(a->buffer, buf);
    EXPECT_EQ((uintptr_t) a->data % 64, 0u);
    EXPECT_EQ((uintptr_t) b->data % 64, 0u);
    // a has 30 floats, 120 bytes, which round up to 128 at an alignment of 64, so b can start no
    // earlier than that.
    EXPECT_GE((char *) b->data, (char *) a->data + 128);
    ggml_backend_buffer_free(buf);
    ggml_backend_free(cpu);
}

// Placement is all or nothing: when a later step fails, buffers obtained before it are released
// and the caller gets null.
TEST(alloc_ctx_tensors, failures_leave_nothing_allocated) {
    {
        lectern_test::TestBufferType tt;
        tt.max_size = 1000;
        Ctx c;
        c.bytes(400);
        c.bytes(400);
        c.bytes(400);
        // The three tensors need ranges of 800 and 400 bytes. The first allocation succeeds and
        // must be undone when the second is refused.
        tt.allow_allocs = 1;  // the second buffer can't be had
        EXPECT_EQ(ggml_backend_alloc_ctx_tensors_from_buft(c.ctx, &tt.buft), nullptr);
        EXPECT_EQ(tt.live, 0);
    }
    {
        lectern_test::TestBufferType tt;
        tt.max_size = 1000;
        Ctx c;
        c.bytes(400);
        c.bytes(400);
        // The two tensors before it fit together, but this one exceeds the maximum on its own, so
        // splitting cannot help.
        ggml_tensor * big = c.bytes(2000);
        ggml_set_name(big, "huge");
        // Capturing has to start before the call, because the message is written to stderr during
        // it.
        testing::internal::CaptureStderr();
        EXPECT_EQ(ggml_backend_alloc_ctx_tensors_from_buft(c.ctx, &tt.buft), nullptr);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("tensor huge is too large to fit in a TEST buffer (tensor size: 2000, max buffer size: 1000)"),
                  std::string::npos)
            << err;
        EXPECT_EQ(tt.live, 0);
    }
}

}  // namespace
