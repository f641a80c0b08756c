// Backend layer: buffer types and buffers, tensor transfer and placement, multi-buffers, the CPU
// backend and the registry.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "backend_fixture.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "ggml/backend/backend-impl.h"

namespace {

// Owns a ggml context for the length of a test. By default its tensors are records without data,
// so that each test can place them in a buffer itself.
struct Ctx {
    ggml_context * ctx;
    explicit Ctx(bool no_alloc = true, size_t size = 64 * 1024) {
        ggml_init_params ip = {size, nullptr, no_alloc};
        ctx = ggml_init(ip);
    }
    ~Ctx() { ggml_free(ctx); }
};

TEST(backend_buffers, cpu_buffer_type_properties) {
    ggml_backend_buffer_type_t buft = ggml_backend_cpu_buffer_type();
    EXPECT_STREQ(ggml_backend_buft_name(buft), "CPU");
    EXPECT_EQ(ggml_backend_buft_get_alignment(buft), 64u);
    EXPECT_EQ(ggml_backend_buft_get_max_size(buft), SIZE_MAX);
    EXPECT_TRUE(ggml_backend_buft_is_host(buft));
    Ctx c;
    ggml_tensor * t = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 10, 3);
    // 10 * 3 floats of 4 bytes, with no padding added per tensor.
    EXPECT_EQ(ggml_backend_buft_get_alloc_size(buft, t), 120u);

    ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(buft, 1000);
    ASSERT_NE(buf, nullptr);
    // The CPU type adds 64 bytes to each request and reports the sum: 1000 + 64.
    EXPECT_EQ(ggml_backend_buffer_get_size(buf), 1064u);
    EXPECT_STREQ(ggml_backend_buffer_name(buf), "CPU");
    EXPECT_EQ(ggml_backend_buffer_get_type(buf), buft);
    EXPECT_TRUE(ggml_backend_buffer_is_host(buf));
    ggml_backend_buffer_clear(buf, 0xab);
    // The last byte of the reported size, so clearing covers the added 64 bytes too.
    EXPECT_EQ(((uint8_t *) ggml_backend_buffer_get_base(buf))[1063], 0xab);
    ggml_backend_buffer_free(buf);
    // Freeing null does nothing.
    ggml_backend_buffer_free(nullptr);

    // a huge request fails with null instead of wrapping
    EXPECT_EQ(ggml_backend_buft_alloc_buffer(buft, SIZE_MAX - 10), nullptr);

    // caller memory stays the caller's
    std::vector<uint8_t> mem(256, 1);
    ggml_backend_buffer_t wrap = ggml_backend_cpu_buffer_from_ptr(mem.data(), mem.size());
    EXPECT_EQ(ggml_backend_buffer_get_base(wrap), mem.data());
    // Wrapped memory keeps its exact size; the extra 64 bytes are only added to buffers the type
    // allocates.
    EXPECT_EQ(ggml_backend_buffer_get_size(wrap), 256u);
    EXPECT_EQ(ggml_backend_buffer_get_type(wrap), buft);
    ggml_backend_buffer_free(wrap);
    EXPECT_EQ(mem[0], 1);
}

TEST(backend_buffers, tensor_set_get_and_bounds) {
    Ctx c;
    ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), 256);
    ggml_tensor * t = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 3);
    char * base = (char *) ggml_backend_buffer_get_base(buf);
    // Placing a tensor sets both its buffer and its address, here 64 bytes into the buffer.
    ggml_backend_tensor_alloc(buf, t, base + 64);
    EXPECT_EQ(t->buffer, buf);
    EXPECT_EQ(t->data, base + 64);

    const float v = 7.5f;
    ggml_backend_tensor_set(t, &v, 8, 4);  // 8 + 4 <= 12
    float out[3] = {0, 0, 0};
    ggml_backend_tensor_get(t, out, 0, sizeof(out));
    // Byte offset 8 is element 2. The other two were never written, so they are not checked.
    EXPECT_EQ(out[2], 7.5f);

    // a view placed without a buffer of its own is read and written through its source's buffer
    ggml_tensor * view = ggml_view_tensor(c.ctx, t);
    ASSERT_EQ(view->view_src, t);
    // Set by hand and not through ggml_backend_view_init, which would also give the view a buffer.
    view->data = t->data;
    const float w = -1.0f;
    ggml_backend_tensor_set(view, &w, 0, 4);
    ggml_backend_tensor_get(view, out, 0, sizeof(out));
    EXPECT_EQ(out[0], -1.0f);

    // The tensor has 12 bytes and the write would end at 16.
    EXPECT_DEATH(ggml_backend_tensor_set(t, &v, 12, 4), "tensor write out of bounds");
    // Offset plus size wraps round to 1 here, which would pass a plain comparison with 12, so the
    // check has to hold against overflow as well.
    EXPECT_DEATH(ggml_backend_tensor_get(t, out, SIZE_MAX - 2, 4), "tensor read out of bounds");
    ggml_tensor * unplaced = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 3);
    EXPECT_DEATH(ggml_backend_tensor_set(unplaced, &v, 0, 4), "tensor not allocated");
    // A tensor can be placed only once; t already has a buffer.
    EXPECT_DEATH(ggml_backend_tensor_alloc(buf, t, base), "tensor->buffer == NULL");
    ggml_tensor * big = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 100);
    // 100 floats need 400 bytes, and the buffer has 256 + 64 = 320.
    EXPECT_DEATH(ggml_backend_tensor_alloc(buf, big, base), "ggml_backend_buffer_get_size");
    ggml_backend_buffer_free(buf);
}

TEST(backend_buffers, view_init_offsets_into_source) {
    Ctx c;
    ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), 256);
    ggml_tensor * t = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 16);
    char * base = (char *) ggml_backend_buffer_get_base(buf);
    ggml_backend_tensor_alloc(buf, t, base);
    // Differs from the value a new tensor starts with, so the check below shows that the view
    // takes it from its source.
    t->backend = GGML_BACKEND_GPU;
    ggml_tensor * view = ggml_view_tensor(c.ctx, t);
    view->view_offs = 16;
    // Cleared so that the address checked below can only come from ggml_backend_view_init.
    view->data = nullptr;
    // Smaller than the 64 bytes of the view, which doesn't matter: the view records this buffer as
    // its own, but its data still points into the buffer of the source.
    ggml_backend_buffer_t other = ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), 16);
    ggml_backend_view_init(other, view);
    EXPECT_EQ(view->data, base + 16);
    EXPECT_EQ(view->buffer, other);
    EXPECT_EQ(view->backend, GGML_BACKEND_GPU);
    ggml_backend_buffer_free(other);
    ggml_backend_buffer_free(buf);
}

TEST(backend_buffers, tensor_copy_paths) {
    Ctx c;
    lectern_test::TestBufferType dev;  // memory that is not host memory for the generic code
    // The memory is ordinary heap memory. The flag alone makes the generic code go through the
    // buffer's set and get functions.
    dev.host = false;
    ggml_backend_buffer_t hb = ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), 1024);
    ggml_backend_buffer_t db = ggml_backend_buft_alloc_buffer(&dev.buft, 1024);
    // Makes an 8x4 tensor at a byte offset of a buffer. An F32 one takes 128 bytes, so offsets 0
    // or 64, 256 and 512 keep the tensors apart, and all of them are multiples of the 64-byte CPU
    // alignment.
    auto place = [&](ggml_backend_buffer_t b, size_t off, ggml_type type) {
        ggml_tensor * t = ggml_new_tensor_2d(c.ctx, type, 8, 4);
        ggml_backend_tensor_alloc(b, t, (char *) ggml_backend_buffer_get_base(b) + off);
        return t;
    };
    ggml_tensor * h1 = place(hb, 64, GGML_TYPE_F32);
    ggml_tensor * h2 = place(hb, 256, GGML_TYPE_F32);
    ggml_tensor * d1 = place(db, 0, GGML_TYPE_F32);
    ggml_tensor * d2 = place(db, 256, GGML_TYPE_F32);
    std::vector<float> src(32), out(32);
    for (int i = 0; i < 32; ++i) src[i] = (float) i * 0.5f - 3.0f;
    ggml_backend_tensor_set(h1, src.data(), 0, 128);

    ggml_backend_tensor_copy(h1, h1);  // nothing to do
    ggml_backend_tensor_copy(h1, h2);  // host to host
    ggml_backend_tensor_copy(h2, d1);  // host source
    ggml_backend_tensor_copy(d1, d2);  // neither is host: through a temporary block
    // The values have gone from h1 through h2 and d1 to d2, so this one read checks all three
    // copies.
    ggml_backend_tensor_get(d2, out.data(), 0, 128);
    EXPECT_EQ(out, src);
    // Wiped so that the values compared next must come from the second read.
    std::fill(out.begin(), out.end(), 0.0f);
    ggml_backend_tensor_copy(d2, h2);  // host destination
    ggml_backend_tensor_get(h2, out.data(), 0, 128);
    EXPECT_EQ(out, src);

    ggml_tensor * h16 = place(hb, 512, GGML_TYPE_F16);
    // The shape is the same, but F16 elements take half the bytes, so the layouts differ.
    EXPECT_DEATH(ggml_backend_tensor_copy(h1, h16), "cannot copy tensors with different layouts");
    ggml_backend_buffer_free(hb);
    ggml_backend_buffer_free(db);
    // Only db is counted here, since hb comes from the CPU type.
    EXPECT_EQ(dev.live, 0);
}

TEST(backend_buffers, multi_buffer_owns_its_parts) {
    lectern_test::TestBufferType tt;
    ggml_backend_buffer_t parts[2] = {ggml_backend_buft_alloc_buffer(&tt.buft, 100),
                                      ggml_backend_buft_alloc_buffer(&tt.buft, 200)};
    // The multi-buffer takes over the parts, so they must not be freed one by one. The pointers in
    // the array stay usable until it is freed.
    ggml_backend_buffer_t multi = ggml_backend_multi_buffer_alloc_buffer(parts, 2);
    EXPECT_TRUE(ggml_backend_buffer_is_multi_buffer(multi));
    EXPECT_FALSE(ggml_backend_buffer_is_multi_buffer(parts[0]));
    // The sum of the parts, 100 + 200. The test type reports the requested size without its
    // rounding.
    EXPECT_EQ(ggml_backend_buffer_get_size(multi), 300u);
    EXPECT_STREQ(ggml_backend_buffer_name(multi), "TEST");
    EXPECT_EQ(ggml_backend_buffer_get_type(multi), &tt.buft);
    ggml_backend_buffer_set_usage(multi, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // Setting the usage of the whole passes it on to each part.
    EXPECT_EQ(parts[0]->usage, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_EQ(parts[1]->usage, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    ggml_backend_buffer_clear(multi, 5);
    // The last byte of the second part, which shows that clearing reaches every part in full.
    EXPECT_EQ(((uint8_t *) ggml_backend_buffer_get_base(parts[1]))[199], 5);
    EXPECT_EQ(tt.live, 2);
    ggml_backend_buffer_free(multi);
    EXPECT_EQ(tt.live, 0);
}

TEST(backend_cpu, backend_record) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    EXPECT_STREQ(ggml_backend_name(cpu), "CPU");
    EXPECT_STREQ(ggml_backend_name(nullptr), "NULL");
    EXPECT_TRUE(ggml_backend_is_cpu(cpu));
    EXPECT_FALSE(ggml_backend_is_cpu(nullptr));
    // The thread count of a new CPU backend before anyone sets it.
    EXPECT_EQ(lectern_backend_cpu_n_threads(cpu), 4);
    EXPECT_EQ(ggml_backend_get_default_buffer_type(cpu), ggml_backend_cpu_buffer_type());
    EXPECT_EQ(ggml_backend_get_alignment(cpu), 64u);
    EXPECT_TRUE(ggml_backend_buft_supports_backend(ggml_backend_cpu_buffer_type(), cpu));
    ggml_backend_cpu_set_n_threads(cpu, 2);
    EXPECT_EQ(lectern_backend_cpu_n_threads(cpu), 2);

    lectern_test::TestBackend other;
    // It also computes on the processor, but only the library's own CPU backend counts as one.
    EXPECT_FALSE(ggml_backend_is_cpu(&other.backend));
    EXPECT_FALSE(ggml_backend_buft_supports_backend(ggml_backend_cpu_buffer_type(), &other.backend));
    // The expected text is a regular expression, so the parentheses are escaped.
    EXPECT_DEATH(ggml_backend_cpu_set_n_threads(&other.backend, 2), "ggml_backend_is_cpu\\(backend_cpu\\)");
    ggml_backend_free(cpu);
    ggml_backend_free(nullptr);
}

TEST(backend_cpu, supports_op) {
    Ctx c;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    // Serves as the first source in every case. For a matrix product its type decides which second
    // source types are accepted: F32, or the type its dot product works with.
    ggml_tensor * q4 = ggml_new_tensor_2d(c.ctx, GGML_TYPE_Q4_0, 32, 4);
    // One operation with the types that decide the answer: src1 for a matrix product, dst for a
    // copy.
    struct Case {
        ggml_op op;
        ggml_type src1;
        ggml_type dst;
        bool expect;
    } cases[] = {
        {GGML_OP_MUL_MAT, GGML_TYPE_F32, GGML_TYPE_F32, true},
        {GGML_OP_MUL_MAT, GGML_TYPE_Q8_0, GGML_TYPE_F32, true},  // q4_0's dot-product partner
        {GGML_OP_MUL_MAT, GGML_TYPE_F16, GGML_TYPE_F32, false},
        {GGML_OP_CPY, GGML_TYPE_IQ2_XS, GGML_TYPE_IQ2_XS, false},
        {GGML_OP_CPY, GGML_TYPE_IQ2_XXS, GGML_TYPE_IQ2_XXS, false},
        {GGML_OP_CPY, GGML_TYPE_F16, GGML_TYPE_F16, true},
        {GGML_OP_ADD, GGML_TYPE_F32, GGML_TYPE_F32, true},
    };
    for (const Case & k : cases) {
        // A row length must be a multiple of the type's block size, and 256 fits all types in the
        // table, including the IQ2 ones with blocks of 256.
        ggml_tensor * b = ggml_new_tensor_2d(c.ctx, k.src1, 256, 1);
        ggml_tensor * node = ggml_new_tensor_2d(c.ctx, k.dst, 256, 1);
        // The node is filled in by hand because the shapes don't fit together. It is only asked
        // about and never computed.
        node->op = k.op;
        node->src[0] = q4;
        node->src[1] = b;
        EXPECT_EQ(ggml_backend_supports_op(cpu, node), k.expect) << ggml_op_name(k.op) << " " << ggml_type_name(k.src1);
    }
    ggml_backend_free(cpu);
}

// The registry is process-wide, so its behaviour is checked in one sequence.
TEST(backend_registry, lookups_and_construction) {
    // Holds only if nothing else has been registered in this process before.
    EXPECT_EQ(ggml_backend_reg_get_count(), 1u);
    EXPECT_EQ(ggml_backend_reg_find_by_name("CPU"), 0u);
    // Names are matched by case, and SIZE_MAX stands for not found.
    EXPECT_EQ(ggml_backend_reg_find_by_name("cpu"), SIZE_MAX);
    EXPECT_STREQ(ggml_backend_reg_get_name(0), "CPU");
    EXPECT_EQ(ggml_backend_reg_get_default_buffer_type(0), ggml_backend_cpu_buffer_type());
    ggml_backend_buffer_t buf = ggml_backend_reg_alloc_buffer(0, 10);
    // The request goes to the CPU type, which adds its 64 bytes: 10 + 64.
    EXPECT_EQ(ggml_backend_buffer_get_size(buf), 74u);
    ggml_backend_buffer_free(buf);

    // The text before the colon is the name and the rest goes to the backend as parameters. The
    // CPU backend ignores them, so the thread count below is still 4 and not 99.
    ggml_backend_t b = ggml_backend_reg_init_backend_from_str("CPU:threads=99,anything");
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(ggml_backend_is_cpu(b));
    EXPECT_EQ(lectern_backend_cpu_n_threads(b), 4);
    ggml_backend_free(b);
    b = ggml_backend_reg_init_backend_from_str("CPU");
    EXPECT_TRUE(ggml_backend_is_cpu(b));
    ggml_backend_free(b);

    testing::internal::CaptureStderr();
    EXPECT_EQ(ggml_backend_reg_init_backend_from_str("VULKAN:0"), nullptr);
    // The whole output is compared: the message gives the name without the parameters after the
    // colon.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ggml_backend_reg_init_backend_from_str: backend VULKAN not found\n");

    // What the init function below was called with.
    struct Seen {
        std::string params;
        void * user;
    };
    // Static, because a lambda passed as a plain function pointer can't capture a local variable.
    static Seen seen;
    const std::string long_name(200, 'x');
    int token = 0;
    ggml_backend_register(
        long_name.c_str(),
        [](const char * params, void * user) -> ggml_backend_t {
            seen.params = params;
            seen.user = user;
            return nullptr;
        },
        ggml_backend_cpu_buffer_type(), &token);
    // The entry can't be taken back here and stays for the rest of the process, which is why the
    // count of 1 is checked first.
    EXPECT_EQ(ggml_backend_reg_get_count(), 2u);
    // The registry keeps only the first 127 characters, so the full name of 200 no longer equals
    // the stored one, while its first 127 do.
    EXPECT_EQ(ggml_backend_reg_find_by_name(long_name.c_str()), SIZE_MAX);
    EXPECT_EQ(ggml_backend_reg_find_by_name(long_name.substr(0, 127).c_str()), 1u);
    EXPECT_EQ(strlen(ggml_backend_reg_get_name(1)), 127u);
    // The name in the string is shortened in the same way and so is found. Null alone would also
    // mean not found; the recorded parameters and user pointer prove that the init function ran.
    EXPECT_EQ(ggml_backend_reg_init_backend_from_str((long_name + ":p=1").c_str()), nullptr);
    EXPECT_EQ(seen.params, "p=1");
    EXPECT_EQ(seen.user, &token);
    // With two entries the valid indices are 0 and 1.
    EXPECT_DEATH(ggml_backend_reg_get_name(2), "i < ggml_backend_registry_count");
}

}  // namespace
