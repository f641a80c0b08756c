// Device converters against the CPU's dequantizers: every type to floats within 1 ulp, to halves
// as the rounding of the float results, which types have converters, partial grids and blocks, the
// iq2 sign bit and device tables, and the staged q8_0-to-half kernel with its checked and
// misaligned cases, all free of reads past the source.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/quants/iq2.h"
#include "cuda-emu/launch/launch.h"
#include "ggml-cuda/convert.cuh"
#include "kernel_fixture.h"
#include "table_kernels.h"

namespace {

using namespace kernel_test;

// The converters' output in host memory: float and half, k values, followed by `spare` sentinel
// values that must stay as they were.
struct converted {
    std::vector<float> f32;
    std::vector<uint16_t> f16;
};

converted run_both(ggml_type t, const std::vector<uint8_t> & src, int k, int spare) {
    converted out;
    device_buffer x(src.size());
    x.put(src.data(), src.size());
    if (to_fp32_cuda_t f = ggml_get_to_fp32_cuda(t)) {
        device_buffer y((k + spare) * sizeof(float));
        y.fill(kSentinelByte);
        f(x.ptr, y.at<float>(), k, main_stream());
        finish();
        out.f32 = y.get<float>(k + spare);
    }
    if (to_fp16_cuda_t f = ggml_get_to_fp16_cuda(t)) {
        device_buffer y((k + spare) * sizeof(uint16_t));
        y.fill(kSentinelByte);
        f(x.ptr, y.at<half>(), k, main_stream());
        finish();
        out.f16 = y.get<uint16_t>(k + spare);
    }
    return out;
}

bool sentinel_f32(float v) {
    uint32_t u;
    memcpy(&u, &v, 4);
    return u == 0x5a5a5a5au;
}

const ggml_type kBlockTypes[] = {GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0,    GGML_TYPE_Q5_1,
                                 GGML_TYPE_Q8_0, GGML_TYPE_Q2_K, GGML_TYPE_Q3_K,    GGML_TYPE_Q4_K,
                                 GGML_TYPE_Q5_K, GGML_TYPE_Q6_K, GGML_TYPE_IQ2_XXS, GGML_TYPE_IQ2_XS};

}  // namespace

TEST(CudaConvert, EveryTypeMatchesTheCpuDequantizer) {
    CUDA_TEST_NEEDS(1);
    // 4096 values: 16 super-blocks, 128 blocks of 32, two whole groups of the staged q8_0 kernel.
    const int k = 4096;
    for (ggml_type t : kBlockTypes) {
        SCOPED_TRACE(ggml_type_name(t));
        const std::vector<uint8_t> src = random_rows(t, k, 100 + t);
        const std::vector<float> ref = reference_values(t, src.data(), k);
        const converted got = run_both(t, src, k, 0);
        ASSERT_EQ(got.f32.size(), (size_t) k);
        ASSERT_EQ(got.f16.size(), (size_t) k);
        int64_t worst = 0;
        for (int i = 0; i < k; ++i) {
            worst = std::max(worst, ulps(got.f32[i], ref[i]));
            // The half output is the float result rounded to nearest.
            ASSERT_EQ(got.f16[i], lectern::core::fp32_to_fp16(got.f32[i])) << "value " << i;
        }
        EXPECT_LE(worst, 1);
    }
}

TEST(CudaConvert, ElementConversionsAreExactAndRoundTrip) {
    CUDA_TEST_NEEDS(1);
    // Every half bit pattern to float and back.
    const int k = 65536;
    std::vector<uint16_t> all(k);
    for (int i = 0; i < k; ++i) {
        all[i] = (uint16_t) i;
    }
    device_buffer h(k * 2), f(k * 4), back(k * 2);
    h.put(all.data(), k * 2);
    ggml_get_to_fp32_cuda(GGML_TYPE_F16)(h.ptr, f.at<float>(), k, main_stream());
    ggml_get_to_fp16_cuda(GGML_TYPE_F32)(f.ptr, back.at<half>(), k, main_stream());
    finish();
    const std::vector<float> wide = f.get<float>(k);
    const std::vector<uint16_t> narrow = back.get<uint16_t>(k);
    for (int i = 0; i < k; ++i) {
        const float ref = lectern::core::fp16_to_fp32_portable((uint16_t) i);
        if (std::isnan(ref)) {
            ASSERT_TRUE(std::isnan(wide[i]) && std::isnan(lectern::core::fp16_to_fp32(narrow[i]))) << i;
            continue;
        }
        ASSERT_EQ(lectern::core::fp32_to_bits(wide[i]), lectern::core::fp32_to_bits(ref)) << i;
        ASSERT_EQ(narrow[i], (uint16_t) i) << i;
    }
    // Floats to halves round to nearest, ties to even, like the CPU.
    const std::vector<float> x = cuda_test::random_floats(1000, 5, -70000.0f, 70000.0f);
    device_buffer xf(1000 * 4), xh(1000 * 2);
    xf.put(x.data(), 1000 * 4);
    ggml_get_to_fp16_cuda(GGML_TYPE_F32)(xf.ptr, xh.at<half>(), 1000, main_stream());
    finish();
    const std::vector<uint16_t> got = xh.get<uint16_t>(1000);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(got[i], lectern::core::fp32_to_fp16(x[i])) << x[i];
    }
}

TEST(CudaConvert, TypesWithoutAConverterGetNull) {
    CUDA_TEST_NEEDS(1);
    const ggml_type no_f16[] = {GGML_TYPE_F16, GGML_TYPE_Q8_1, GGML_TYPE_Q8_K, GGML_TYPE_I8,
                                GGML_TYPE_I16, GGML_TYPE_I32,  (ggml_type) 4,  (ggml_type) 5};
    const ggml_type no_f32[] = {GGML_TYPE_F32, GGML_TYPE_Q8_1, GGML_TYPE_Q8_K, GGML_TYPE_I8,
                                GGML_TYPE_I16, GGML_TYPE_I32,  (ggml_type) 4,  (ggml_type) 5};
    for (ggml_type t : no_f16) {
        EXPECT_EQ(ggml_get_to_fp16_cuda(t), nullptr) << (int) t;
    }
    for (ggml_type t : no_f32) {
        EXPECT_EQ(ggml_get_to_fp32_cuda(t), nullptr) << (int) t;
    }
    EXPECT_EQ(ggml_get_to_fp16_cuda((ggml_type) (GGML_TYPE_IQ2_XS + 1)), nullptr);
    EXPECT_EQ(ggml_get_to_fp32_cuda((ggml_type) (GGML_TYPE_IQ2_XS + 1)), nullptr);
    EXPECT_NE(ggml_get_to_fp32_cuda(GGML_TYPE_F16), nullptr);
    EXPECT_NE(ggml_get_to_fp16_cuda(GGML_TYPE_F32), nullptr);
}

TEST(CudaConvert, PartialGridsWriteExactlyTheirValues) {
    CUDA_TEST_NEEDS(1);
    struct Case {
        ggml_type type;
        int k;        // values asked for
        int written;  // values converted: whole blocks (q4_0) or whole super-blocks (K, iq2)
    };
    const Case cases[] = {
        {GGML_TYPE_Q4_0, 288, 288},        // 9 blocks: the second thread block has one
        {GGML_TYPE_Q4_1, 288, 288},
        {GGML_TYPE_Q5_0, 608, 608},        // generic kernel, a partly idle second thread block
        {GGML_TYPE_Q4_K, 3 * 256 + 100, 768},
        {GGML_TYPE_Q6_K, 3 * 256 + 100, 768},
        {GGML_TYPE_IQ2_XS, 256 + 255, 256},
        {GGML_TYPE_Q2_K, 200, 0},          // no whole super-block: nothing launched, nothing written
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(std::string(ggml_type_name(c.type)) + " k=" + std::to_string(c.k));
        const int spare = 64;
        const int rounded = (int) ((c.k + ggml_blck_size(c.type) - 1) / ggml_blck_size(c.type) * ggml_blck_size(c.type));
        const std::vector<uint8_t> src = random_rows(c.type, rounded, 7);
        const std::vector<float> ref = reference_values(c.type, src.data(), rounded);
        const converted got = run_both(c.type, src, c.k, spare);
        for (int i = 0; i < c.k + spare; ++i) {
            if (i < c.written) {
                ASSERT_LE(ulps(got.f32[i], ref[i]), 1) << i;
                ASSERT_EQ(got.f16[i], lectern::core::fp32_to_fp16(got.f32[i])) << i;
            } else {
                ASSERT_TRUE(sentinel_f32(got.f32[i])) << "float " << i << " written";
                ASSERT_EQ(got.f16[i], 0x5a5a) << "half " << i << " written";
            }
        }
    }
}

TEST(CudaConvert, Iq2SignIndexBitSixNegatesTheSeventhValue) {
    CUDA_TEST_NEEDS(1);
    // iq2_xs: word q with bit 15 set has sign index q >> 9 with bit 6 set; iq2_xxs: a sign index
    // of 64 or more. Grid point 0 (eight 8s), scale 1, sub-block scale 0: db = 0.125.
    block_iq2_xs xs{};
    xs.scale = lectern::core::fp32_to_fp16(1.0f);
    xs.codes[0] = (uint16_t) (1u << 15);  // grid 0, sign index 64
    block_iq2_xxs xxs{};
    xxs.scale = lectern::core::fp32_to_fp16(1.0f);
    const uint32_t signs_word = 64u;  // group 0's sign index 64; scale bits 0
    memcpy(reinterpret_cast<uint8_t *>(xxs.codes) + 4, &signs_word, 4);
    struct Case {
        ggml_type type;
        const void * block;
        size_t size;
    };
    const Case cases[] = {{GGML_TYPE_IQ2_XS, &xs, sizeof xs}, {GGML_TYPE_IQ2_XXS, &xxs, sizeof xxs}};
    for (const Case & c : cases) {
        SCOPED_TRACE(ggml_type_name(c.type));
        std::vector<uint8_t> src(static_cast<const uint8_t *>(c.block), static_cast<const uint8_t *>(c.block) + c.size);
        const converted got = run_both(c.type, src, 256, 0);
        // ksigns_iq2xs[64] = 64 | 128 (odd count completed): values 6 and 7 negative.
        for (int j = 0; j < 8; ++j) {
            EXPECT_EQ(got.f32[j], j >= 6 ? -1.0f : 1.0f) << j;
        }
        const std::vector<float> ref = reference_values(c.type, src.data(), 256);
        for (int i = 0; i < 256; ++i) {
            EXPECT_EQ(got.f32[i], ref[i]) << i;
        }
    }
}

TEST(CudaConvert, DeviceIq2TablesAreTheHostTables) {
    CUDA_TEST_NEEDS(1);
    const size_t total = 2048 + 4096 + 128 + 8;
    device_buffer out(total);
    launch_copy_iq2_tables(out.at<uint8_t>(), main_stream());
    finish();
    const std::vector<uint8_t> got = out.get<uint8_t>(total);
    namespace lc = lectern::core;
    EXPECT_EQ(memcmp(got.data(), lc::iq2xxs_grid.data(), 2048), 0);
    EXPECT_EQ(memcmp(got.data() + 2048, lc::iq2xs_grid.data(), 4096), 0);
    EXPECT_EQ(memcmp(got.data() + 6144, lc::ksigns_iq2xs.data(), 128), 0);
    EXPECT_EQ(memcmp(got.data() + 6272, lc::kmask_iq2xs, 8), 0);
    // Known entries: iq2xxs 1 is 43 then seven 8s; 255 is 8, 25, 8, 8, 25, 43, 43, 43; iq2xs 511
    // is eight 43s.
    const uint8_t e1[8] = {43, 8, 8, 8, 8, 8, 8, 8};
    const uint8_t e255[8] = {8, 25, 8, 8, 25, 43, 43, 43};
    const uint8_t e511[8] = {43, 43, 43, 43, 43, 43, 43, 43};
    EXPECT_EQ(memcmp(got.data() + 8, e1, 8), 0);
    EXPECT_EQ(memcmp(got.data() + 8 * 255, e255, 8), 0);
    EXPECT_EQ(memcmp(got.data() + 2048 + 8 * 511, e511, 8), 0);
}

TEST(CudaConvert, Q8_0ToHalfStagedAndCheckedAndMisaligned) {
    CUDA_TEST_NEEDS(1);
    struct Case {
        const char * what;
        int k;
        size_t offset;  // byte offset of the source in its allocation
    };
    const Case cases[] = {
        {"two whole groups", 4096, 0},
        {"a checked third group of one record", 4128, 0},
        {"a plane at an odd record: 2 bytes off 4-byte alignment", 2048, 33 * sizeof(block_q8_0)},
        {"checked and misaligned", 4128, 2},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> src = random_rows(GGML_TYPE_Q8_0, c.k, 31);
        const std::vector<float> ref = reference_values(GGML_TYPE_Q8_0, src.data(), c.k);
        device_buffer x(c.offset + src.size());
        x.put(src.data(), src.size(), c.offset);
        const int spare = 96;
        device_buffer y((c.k + spare) * 2);
        y.fill(kSentinelByte);
        ggml_get_to_fp16_cuda(GGML_TYPE_Q8_0)(x.at(c.offset), y.at<half>(), c.k, main_stream());
        finish();
        const std::vector<uint16_t> got = y.get<uint16_t>(c.k + spare);
        for (int i = 0; i < c.k + spare; ++i) {
            // d * q is exact in float: the half product is its rounding.
            ASSERT_EQ(got[i], i < c.k ? lectern::core::fp32_to_fp16(ref[i]) : (uint16_t) 0x5a5a) << i;
        }
    }
}

// The source in host memory of exactly k * 34 / 32 bytes, so that AddressSanitizer sees any read
// past its end (4128 values: the last staged word crosses the end by two bytes).
TEST(CudaConvert, Q8_0ToHalfReadsNothingPastTheSource) {
    CUDA_TEST_NEEDS(1);
    const int k = 4128;
    const std::vector<uint8_t> src = random_rows(GGML_TYPE_Q8_0, k, 77);
    ASSERT_EQ(src.size() % 4, 2u);
    uint8_t * exact = static_cast<uint8_t *>(malloc(src.size()));
    memcpy(exact, src.data(), src.size());
    std::vector<uint16_t> out(k);
    const cuda_emu::pointer_check saved = cuda_emu::set_pointer_check(nullptr);
    ggml_get_to_fp16_cuda(GGML_TYPE_Q8_0)(exact, reinterpret_cast<half *>(out.data()), k, main_stream());
    finish();
    cuda_emu::set_pointer_check(saved);
    const std::vector<float> ref = reference_values(GGML_TYPE_Q8_0, src.data(), k);
    for (int i = 0; i < k; ++i) {
        ASSERT_EQ(out[i], lectern::core::fp32_to_fp16(ref[i])) << i;
    }
    free(exact);
}

TEST(CudaConvert, Q8_0ToHalfBelowComputeCapability600TakesTheGenericKernel) {
    CUDA_TEST_NEEDS(1);
    int id = 0;
    cudaGetDevice(&id);
    const to_fp16_cuda_t staged = ggml_get_to_fp16_cuda(GGML_TYPE_Q8_0);
    const int saved = g_device_caps[id].compute_capability;
    g_device_caps[id].compute_capability = 520;
    const to_fp16_cuda_t generic = ggml_get_to_fp16_cuda(GGML_TYPE_Q8_0);
    g_device_caps[id].compute_capability = saved;
    EXPECT_NE(staged, generic);
    // Both give d * q rounded to half: the staged one by a half multiplication, the generic one in
    // float and then rounded.
    const int k = 4128;
    const std::vector<uint8_t> src = random_rows(GGML_TYPE_Q8_0, k, 3);
    device_buffer x(src.size()), a(k * 2), b(k * 2);
    x.put(src.data(), src.size());
    staged(x.ptr, a.at<half>(), k, main_stream());
    generic(x.ptr, b.at<half>(), k, main_stream());
    finish();
    EXPECT_EQ(a.get<uint16_t>(k), b.get<uint16_t>(k));
}
