// Device tensor copies against the CPU's own results: element copies between 3-D strides,
// quantizing copies against the CPU's block quantizers byte for byte, the staged copies of a
// mixed placement, and the stops.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/fp16.h"
#include "core/quants/quants.h"
#include "cuda_fixture.h"
#include "ggml-cuda/cpy.cuh"
#include "ggml-cuda/pool.h"

namespace {

// Element i in logical order of a host tensor of up to three dimensions.
const uint8_t * element(const std::vector<uint8_t> & base, const ggml_tensor * t, int64_t i) {
    // Splits i into plane, row and column by the extents, then applies the byte strides, so
    // permuted views and views with gaps work too. With extents 8 x 6 x 3, i = 100 gives plane 2,
    // row 0, column 4. base must begin at the tensor's own data and not at that of the tensor it
    // views.
    const int64_t e0 = t->ne[0], e1 = t->ne[1];
    const int64_t i2 = i / (e0 * e1), i1 = (i - i2 * e0 * e1) / e0, i0 = i - i2 * e0 * e1 - i1 * e0;
    return base.data() + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2];
}

// What the CPU writes for a copy of src (its values in logical order) into a packed dst.
std::vector<uint8_t> cpu_copy(const std::vector<float> & x, ggml_type dst, int64_t n) {
    namespace lc = lectern::core;
    // Treats the n values as one long row. This gives the bytes of the packed tensor as long as
    // its rows hold whole blocks, as they do in the cases below.
    std::vector<uint8_t> out(ggml_row_size(dst, n));
    switch (dst) {
        case GGML_TYPE_F32: memcpy(out.data(), x.data(), out.size()); break;
        case GGML_TYPE_F16:
            for (int64_t i = 0; i < n; ++i) {
                const uint16_t h = lc::fp32_to_fp16(x[i]);
                memcpy(out.data() + 2 * i, &h, 2);
            }
            break;
        case GGML_TYPE_Q8_0:
            lc::quantize_row_q8_0_reference(x.data(), reinterpret_cast<block_q8_0 *>(out.data()), (int) n);
            break;
        case GGML_TYPE_Q4_0:
            lc::quantize_row_q4_0_reference(x.data(), reinterpret_cast<block_q4_0 *>(out.data()), (int) n);
            break;
        case GGML_TYPE_Q4_1:
            lc::quantize_row_q4_1_reference(x.data(), reinterpret_cast<block_q4_1 *>(out.data()), (int) n);
            break;
        // The test fails here but goes on with a buffer of zeros.
        default: ADD_FAILURE() << "no reference for " << ggml_type_name(dst);
    }
    return out;
}

void run_copy(const ggml_tensor * src, const ggml_tensor * dst) {
    // The copy is queued on the device, so the launch error is checked first and then the streams
    // are drained. Without the wait a caller could read the destination before the kernel has
    // written it.
    ggml_cuda_cpy(src, dst, nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    cuda_test::sync_all();
}

}  // namespace

TEST(CudaCpy, PackedCopiesWriteTheCpuBytes) {
    CUDA_TEST_NEEDS(1);
    struct Case {
        ggml_type dst;
        int64_t ne0, ne1, ne2;
    };
    // Rows of the block types are multiples of 32 values. q4_0 with 128 x 6 x 2 has 1536 values,
    // so 48 blocks of 18 bytes, and the planes follow one another without padding.
    const Case cases[] = {
        {GGML_TYPE_F32, 33, 5, 2}, {GGML_TYPE_F16, 4096, 7, 1}, {GGML_TYPE_Q8_0, 4096, 1, 1},
        {GGML_TYPE_Q4_0, 128, 6, 2}, {GGML_TYPE_Q4_1, 64, 3, 3},
    };
    for (const Case & c : cases) {
        cuda_test::records r;
        ggml_tensor * src = ggml_new_tensor_3d(r.ctx, GGML_TYPE_F32, c.ne0, c.ne1, c.ne2);
        ggml_tensor * dst = ggml_new_tensor_3d(r.ctx, c.dst, c.ne0, c.ne1, c.ne2);
        cuda_test::placed p(r.ctx, ggml_backend_cuda_buffer_type(g_main_device));
        const int64_t n = ggml_nelements(src);
        std::vector<float> x = cuda_test::random_floats(n, 11);
        if (c.dst == GGML_TYPE_Q8_0) {
            std::fill(x.begin() + 64, x.begin() + 96, 0.0f);  // a block of zeros: d = 0, zero quants
        }
        cuda_test::put(src, x.data());
        run_copy(src, dst);
        // Compares raw bytes and not decoded values, so a scale or a code that differs by one bit
        // is found.
        EXPECT_EQ(cuda_test::bytes_of(dst), cpu_copy(x, c.dst, n)) << ggml_type_name(c.dst);
    }
}

TEST(CudaCpy, QuantizerEdgesOfOneBlock) {
    CUDA_TEST_NEEDS(1);
    struct Case {
        const char * what;
        ggml_type dst;
        std::function<void(float *)> fill;
        // Expectations worked out by hand. They hold independently of the CPU quantizer, with
        // which the block is compared afterwards.
        std::function<void(const uint8_t *)> check;
    };
    const Case cases[] = {
        {"q4_0, -2 first of largest magnitude, +2 later", GGML_TYPE_Q4_0,
         [](float * x) {
             // The filler stays within -0.5 to 0.5, so the two values of magnitude 2 decide the
             // scale. The first of them wins: -2 / -8 = 0.25. If the later +2 won the tie, the
             // scale would be -0.25 and the codes would be mirrored.
             for (int j = 0; j < 32; ++j) x[j] = 0.25f * (j % 5) - 0.5f;
             x[3] = -2.0f;
             x[20] = 2.0f;
         },
         [](const uint8_t * b) {
             const auto * q = reinterpret_cast<const block_q4_0 *>(b);
             // Byte j holds value j in its low four bits and value j + 16 in its high four, so
             // x[3] is the low half of codes[3] and x[20] the high half of codes[4].
             EXPECT_EQ(lectern::core::fp16_to_fp32(q->scale), 0.25f);
             EXPECT_EQ(q->codes[3] & 15, 0);    // -2 x 4 + 8.5 = 0.5, truncated
             EXPECT_EQ(q->codes[4] >> 4, 15);   // +2 x -4 ... 16.5, limited to 15
         }},
        {"q4_1 of 32 equal values", GGML_TYPE_Q4_1,
         [](float * x) {
             // Minimum and maximum are equal, so the range and with it the scale are 0. The
             // quantizer must not divide by that scale: the codes have to come out as 0, with the
             // value carried by min alone.
             for (int j = 0; j < 32; ++j) x[j] = 1.5f;
         },
         [](const uint8_t * b) {
             const auto * q = reinterpret_cast<const block_q4_1 *>(b);
             EXPECT_EQ(lectern::core::fp16_to_fp32(q->scale), 0.0f);
             EXPECT_EQ(lectern::core::fp16_to_fp32(q->min), 1.5f);
             for (int j = 0; j < 16; ++j) EXPECT_EQ(q->codes[j], 0);
         }},
        {"q8_0 of zeros", GGML_TYPE_Q8_0, [](float * x) { std::fill(x, x + 32, 0.0f); },
         [](const uint8_t * b) {
             const auto * q = reinterpret_cast<const block_q8_0 *>(b);
             // scale is compared as the raw 16 bits of the half, so a negative zero would fail as
             // well.
             EXPECT_EQ(q->scale, 0);
             for (int j = 0; j < 32; ++j) EXPECT_EQ(q->codes[j], 0);
         }},
    };
    for (const Case & c : cases) {
        cuda_test::records r;
        ggml_tensor * src = ggml_new_tensor_1d(r.ctx, GGML_TYPE_F32, 32);
        ggml_tensor * dst = ggml_new_tensor_1d(r.ctx, c.dst, 32);
        cuda_test::placed p(r.ctx, ggml_backend_cuda_buffer_type(g_main_device));
        std::vector<float> x(32);
        c.fill(x.data());
        cuda_test::put(src, x.data());
        run_copy(src, dst);
        const std::vector<uint8_t> got = cuda_test::bytes_of(dst);
        SCOPED_TRACE(c.what);
        c.check(got.data());
        EXPECT_EQ(got, cpu_copy(x, c.dst, 32));
    }
}

TEST(CudaCpy, StridedCopiesFollowEachSidesStrides) {
    CUDA_TEST_NEEDS(1);
    struct Case {
        const char * what;
        // builds (src, dst) from the two placed tensors a (F32 8 x 6 x 3) and cache (the
        // destination's storage)
        std::function<std::pair<ggml_tensor *, ggml_tensor *>(ggml_context *, ggml_tensor *, ggml_tensor *)> views;
        ggml_type cache_type;
        int64_t cache_ne0, cache_ne1;
    };
    const Case cases[] = {
        {"CONT of a transposed view",
         [](ggml_context * c, ggml_tensor * a, ggml_tensor * cache) {
             // First views the 6 x 3 rows of a as 18 rows of 8, then swaps the two dimensions.
             // Neighbours in the result lie 32 bytes apart in memory and its rows 4 bytes apart.
             ggml_tensor * t = ggml_transpose(c, ggml_view_2d(c, a, 8, 18, a->nb[1], 0));  // 18 x 8, nb0 > nb1
             return std::make_pair(t, ggml_view_2d(c, cache, 18, 8, cache->nb[1], 0));
         },
         GGML_TYPE_F32, 18, 8},
        {"a permuted 3-D view into packed rows",
         [](ggml_context * c, ggml_tensor * a, ggml_tensor * cache) {
             // ggml_permute names the new place of each old dimension: 8 goes to place 2, 6 to
             // place 0 and 3 to place 1.
             ggml_tensor * t = ggml_permute(c, a, 2, 0, 1, 3);  // 6 x 3 x 8
             return std::make_pair(t, ggml_view_3d(c, cache, 6, 3, 8, cache->nb[1], cache->nb[1] * 3, 0));
         },
         GGML_TYPE_F32, 6, 24},
        {"F32 into every other column of an F16 cache (reshaping copy)",
         [](ggml_context * c, ggml_tensor * a, ggml_tensor * cache) {
             // Starts at row 1 and steps two rows, so it covers rows 1, 3 and 5 of the cache. The
             // 144 values are matched by logical order and not by index: value 50 is a(2, 0, 1)
             // and lands in column 2 of row 3.
             ggml_tensor * dst = ggml_view_2d(c, cache, 48, 3, cache->nb[1] * 2, cache->nb[1]);
             return std::make_pair(a, dst);
         },
         GGML_TYPE_F16, 48, 6},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        cuda_test::records r;
        ggml_tensor * a = ggml_new_tensor_3d(r.ctx, GGML_TYPE_F32, 8, 6, 3);
        ggml_tensor * cache = ggml_new_tensor_2d(r.ctx, c.cache_type, c.cache_ne0, c.cache_ne1);
        cuda_test::placed p(r.ctx, ggml_backend_cuda_buffer_type(g_main_device));
        const std::vector<float> x = cuda_test::random_floats(ggml_nelements(a), 21);
        cuda_test::put(a, x.data());
        // A known pattern in the whole cache makes a write outside the view visible.
        std::vector<uint8_t> before(ggml_nbytes(cache), 0x5a);
        cuda_test::put(cache, before.data());
        auto views = c.views(r.ctx, a, cache);
        // a was initialised when it was placed. A view made since then needs its own call, so this
        // picks the one or two tensors of the pair that are not a.
        ggml_backend_view_init(p.buffer, views.first == a ? views.second : views.first);
        if (views.first != a) ggml_backend_view_init(p.buffer, views.second);
        run_copy(views.first, views.second);

        // The expected cache: the untouched bytes as they were, element i of the source's
        // logical order at element i of the destination's.
        std::vector<uint8_t> a_bytes(x.size() * sizeof(float));
        memcpy(a_bytes.data(), x.data(), a_bytes.size());
        std::vector<uint8_t> expect = before;
        const int64_t cache_offset = (const char *) views.second->data - (const char *) cache->data;
        // A copy of the cache from the first byte of the view on, because element() counts from
        // the tensor's own data. It is written back into expect after the loop.
        std::vector<uint8_t> window(expect.begin() + cache_offset, expect.end());
        for (int64_t i = 0; i < ggml_nelements(views.first); ++i) {
            const int64_t src_offset = (const char *) views.first->data - (const char *) a->data;
            std::vector<uint8_t> a_window(a_bytes.begin() + src_offset, a_bytes.end());
            float v;
            memcpy(&v, element(a_window, views.first, i), sizeof v);
            // window is not const, so writing through this pointer is allowed; element() adds the
            // const.
            uint8_t * d = const_cast<uint8_t *>(element(window, views.second, i));
            if (c.cache_type == GGML_TYPE_F16) {
                const uint16_t h = lectern::core::fp32_to_fp16(v);
                memcpy(d, &h, 2);
            } else {
                memcpy(d, &v, 4);
            }
        }
        std::copy(window.begin(), window.end(), expect.begin() + cache_offset);
        // Compares the whole cache, so the rows between those of the view are checked too.
        EXPECT_EQ(cuda_test::bytes_of(cache), expect);
    }
}

TEST(CudaCpy, MixedPlacementIsStagedThroughThePool) {
    CUDA_TEST_NEEDS(1);
    // Separate contexts, since placing a context puts its tensors on the device. The host tensors
    // are pointed at plain vectors instead.
    cuda_test::records host_r, dev_r;
    ggml_tensor * host_src = ggml_new_tensor_2d(host_r.ctx, GGML_TYPE_F32, 64, 4);
    ggml_tensor * host_dst_store = ggml_new_tensor_2d(host_r.ctx, GGML_TYPE_F32, 64, 8);
    ggml_tensor * dev_f16 = ggml_new_tensor_2d(dev_r.ctx, GGML_TYPE_F16, 64, 4);
    ggml_tensor * dev_f32 = ggml_new_tensor_2d(dev_r.ctx, GGML_TYPE_F32, 64, 4);
    cuda_test::placed p(dev_r.ctx, ggml_backend_cuda_buffer_type(g_main_device));
    std::vector<float> src_data = cuda_test::random_floats(256, 4);
    std::vector<float> store(512, -7.0f);
    host_src->data = src_data.data();
    host_dst_store->data = store.data();
    // Staging memory is borrowed from the pool and must be given back, so the same figure is
    // expected after both copies.
    const size_t pool_before = g_cuda_pool_used[g_main_device];

    // Host into device, converted.
    ggml_tensor * node = ggml_cpy(host_r.ctx, host_src, dev_f16);
    // Unlike ggml_cuda_cpy, which stops on a tensor outside the device, this entry accepts a host
    // tensor on either side.
    ggml_cuda_copy_entry_cpy(host_src, dev_f16, node);
    cuda_test::sync_all();
    EXPECT_EQ(cuda_test::bytes_of(dev_f16), cpu_copy(src_data, GGML_TYPE_F16, 256));

    // Device into every other row of a host tensor: the rows between keep their bytes.
    cuda_test::put(dev_f32, src_data.data());
    ggml_tensor * rows = ggml_view_2d(host_r.ctx, host_dst_store, 64, 4, host_dst_store->nb[1] * 2, 0);
    ggml_cuda_copy_entry_cpy(dev_f32, rows, ggml_cpy(host_r.ctx, dev_f32, rows));
    // store is read without a sync, so the call above must have finished writing the host memory
    // by the time it returns.
    for (int row = 0; row < 8; ++row) {
        for (int col = 0; col < 64; ++col) {
            // Host rows 0, 2, 4 and 6 take device rows 0 to 3. The odd rows keep -7, so staging
            // that wrote back the whole span with other bytes in the gaps would fail.
            const float expect = row % 2 == 0 ? src_data[(row / 2) * 64 + col] : -7.0f;
            ASSERT_EQ(store[row * 64 + col], expect) << row << ", " << col;
        }
    }
    EXPECT_EQ(g_cuda_pool_used[g_main_device], pool_before);
    EXPECT_TRUE(lectern_emu_faults().empty());
}

TEST(CudaCpyDeathTest, CopiesTheKernelsCannotTakeStop) {
    CUDA_TEST_NEEDS(1);
    struct Case {
        const char * what;
        ggml_type src_type, dst_type;
        int64_t src_ne[4], dst_ne[4];
        bool transpose_src;
        const char * stop;
    };
    // The records differ from a valid copy in the one property named. The transposed source is
    // square, so its counts and row lengths still fit and the stride check is what stops it: nb[0]
    // is 256 bytes instead of 4.
    const Case cases[] = {
        {"element counts differ", GGML_TYPE_F32, GGML_TYPE_F32, {64, 1, 1, 1}, {32, 1, 1, 1}, false,
         "ne == ggml_nelements\\(src1\\)"},
        {"48 values into q4_0", GGML_TYPE_F32, GGML_TYPE_Q4_0, {48, 1, 1, 1}, {32, 1, 1, 1}, false, ""},
        {"a 4-D source", GGML_TYPE_F32, GGML_TYPE_F32, {32, 2, 2, 2}, {32, 2, 2, 2}, false, "src0->ne\\[3\\] == 1"},
        {"f16 to f32", GGML_TYPE_F16, GGML_TYPE_F32, {64, 1, 1, 1}, {64, 1, 1, 1}, false,
         "ggml_cuda_cpy: unsupported type combination \\(f16 to f32\\)\n.*GGML_ASSERT: ggml-cuda:[0-9]+: false"},
        {"a transposed source into q4_0", GGML_TYPE_F32, GGML_TYPE_Q4_0, {64, 64, 1, 1}, {64, 64, 1, 1}, true,
         "src0->nb\\[0\\] == sizeof\\(float\\)"},
    };
    for (const Case & c : cases) {
        cuda_test::records r;
        ggml_tensor * src = ggml_new_tensor(r.ctx, c.src_type, 4, c.src_ne);
        // q4_0 rows hold whole blocks, so the 48-value destination is made as 64 and viewed.
        ggml_tensor * dst = ggml_new_tensor(r.ctx, c.dst_type, 4, c.dst_ne);
        cuda_test::placed p(r.ctx, ggml_backend_cuda_buffer_type(g_main_device));
        const ggml_tensor * from = c.transpose_src ? ggml_transpose(r.ctx, src) : src;
        if (from != src) {
            // The transpose was made after the placement and has to be initialised, or the copy
            // would stop on its placement before reaching the stride check.
            ggml_backend_view_init(p.buffer, const_cast<ggml_tensor *>(from));
        }
        if (std::string(c.what) == "48 values into q4_0") {
            // 48 values cannot fill q4_0 blocks: the count check stops first.
            ggml_tensor * d48 = ggml_new_tensor_1d(r.ctx, GGML_TYPE_Q4_0, 32);
            d48->ne[0] = 48;  // a record only: the check reads the counts before any memory
            d48->backend = GGML_BACKEND_GPU;
            // Borrows the record of the placed dst so that the tensor passes for one on the
            // device.
            d48->extra = dst->extra;
            EXPECT_DEATH(ggml_cuda_cpy(src, d48, nullptr), "ne % QK4_0 == 0") << c.what;
            continue;
        }
        EXPECT_DEATH(ggml_cuda_cpy(from, dst, nullptr), c.stop) << c.what;
    }
    // A new context that is not placed: a fresh tensor belongs to the CPU, and the copy must
    // refuse it before it looks for device data.
    cuda_test::records r;
    ggml_tensor * host = ggml_new_tensor_1d(r.ctx, GGML_TYPE_F32, 64);
    EXPECT_DEATH(ggml_cuda_cpy(host, host, nullptr), "src0->backend == GGML_BACKEND_GPU");
}
