// The chunk dispatcher, the histogram quantizers and the importance-weighted quantizers.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <thread>
#include <vector>

#include "ggml-quants.h"
#include "ggml.h"
#include "quants_reference.h"

namespace {

// The types ggml_quantize_chunk is expected to handle. The last two work only with importance
// weights, so loops over this list must either pass weights or skip them.
const ggml_type kQuantTypes[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_Q4_0, GGML_TYPE_Q4_1,   GGML_TYPE_Q5_0,
                                 GGML_TYPE_Q5_1, GGML_TYPE_Q8_0, GGML_TYPE_Q2_K, GGML_TYPE_Q3_K,   GGML_TYPE_Q4_K,
                                 GGML_TYPE_Q5_K, GGML_TYPE_Q6_K, GGML_TYPE_IQ2_XXS, GGML_TYPE_IQ2_XS};

// One weight per column, made from the seed alone. The absolute value plus 0.1 keeps each weight
// positive, so no column drops out of the weighted error.
std::vector<float> column_weights(int n, uint32_t seed) {
    auto w = quants_ref::random_row(size_t(n), seed);
    for (auto & v : w) v = 0.1f + std::fabs(v);
    return w;
}

// Decodes n values in one call through the type's own decoder. The callers pass only
// block-quantized types, with n covering whole rows.
std::vector<float> dequantize(ggml_type type, const std::vector<uint8_t> & q, size_t n) {
    std::vector<float> y(n);
    ggml_internal_get_type_traits(type).to_float(q.data(), y.data(), int(n));
    return y;
}

}  // namespace

// Quantizing a tensor in T chunks on T threads gives the bytes and the histogram of one call.
TEST(QuantizeChunk, ThreadedChunksMatchOneCallForEveryType) {
    // 24 rows over 6 threads give exactly 4 rows each with no remainder. Thread t starts at value
    // t * 4 * 512, so thread 2 starts at 4096, which is row 8.
    constexpr int n_per_row = 512, nrows = 24, nthreads = 6;
    const auto x = quants_ref::random_row(size_t(n_per_row) * nrows, 3);
    const auto qw = column_weights(n_per_row, 4);
    for (ggml_type type : kQuantTypes) {
        for (const float * w : {static_cast<const float *>(nullptr), qw.data()}) {
            // Without weights these types have nothing to compare, so only their weighted pass
            // runs.
            if (!w && ggml_quantize_requires_imatrix(type)) continue;
            const size_t bytes = ggml_row_size(type, n_per_row) * nrows;
            // The two buffers start with different bytes, so a byte that neither run writes shows
            // up as a mismatch instead of passing unseen.
            std::vector<uint8_t> one(bytes, 0x5A), many(bytes, 0xA5);
            int64_t hist_one[16] = {};
            EXPECT_EQ(ggml_quantize_chunk(type, x.data(), one.data(), 0, nrows, n_per_row, hist_one, w), bytes);
            // Each thread has its own histogram and size slot, and the rows it writes are its own,
            // so the threads need no lock.
            int64_t hist_many[nthreads][16] = {};
            size_t sizes[nthreads] = {};
            std::vector<std::thread> threads;
            const int rows_per = nrows / nthreads;
            for (int t = 0; t < nthreads; ++t) {
                // t is captured by value because the loop changes it while threads run. Each call
                // gets the start of the whole output buffer: the function finds its place from the
                // start value, so adding an offset here would apply it twice.
                threads.emplace_back([&, t] {
                    sizes[t] = ggml_quantize_chunk(type, x.data(), many.data(), t * rows_per * n_per_row, rows_per,
                                                   n_per_row, hist_many[t], w);
                });
            }
            // The sizes, bytes and counts below may be read only after every thread has ended.
            for (auto & th : threads) th.join();
            EXPECT_EQ(std::accumulate(sizes, sizes + nthreads, size_t(0)), bytes) << ggml_type_name(type);
            EXPECT_EQ(one, many) << ggml_type_name(type) << (w ? " weighted" : "");
            // Types that count nothing pass too, with zero on both sides.
            for (int b = 0; b < 16; ++b) {
                int64_t sum = 0;
                for (int t = 0; t < nthreads; ++t) sum += hist_many[t][b];
                EXPECT_EQ(sum, hist_one[b]) << ggml_type_name(type) << " bucket " << b;
            }
        }
    }
}

TEST(QuantizeChunk, NullWeightsGiveTheReferenceOutput) {
    constexpr int n_per_row = 512, nrows = 3;
    const auto x = quants_ref::random_row(size_t(n_per_row) * nrows, 8);
    // The reference functions take differing block pointers, so captureless lambdas wrap them to
    // one signature that a plain function pointer can hold.
    struct Case {
        ggml_type type;
        void (*reference)(const float *, void *, int);
    };
    const Case cases[] = {
        {GGML_TYPE_Q4_0, [](const float * a, void * b, int k) { quantize_row_q4_0_reference(a, (block_q4_0 *)b, k); }},
        {GGML_TYPE_Q4_1, [](const float * a, void * b, int k) { quantize_row_q4_1_reference(a, (block_q4_1 *)b, k); }},
        {GGML_TYPE_Q5_0, [](const float * a, void * b, int k) { quantize_row_q5_0_reference(a, (block_q5_0 *)b, k); }},
        {GGML_TYPE_Q5_1, [](const float * a, void * b, int k) { quantize_row_q5_1_reference(a, (block_q5_1 *)b, k); }},
        {GGML_TYPE_Q8_0, [](const float * a, void * b, int k) { quantize_row_q8_0_reference(a, (block_q8_0 *)b, k); }},
        {GGML_TYPE_Q2_K, [](const float * a, void * b, int k) { quantize_row_q2_K_reference(a, (block_q2_K *)b, k); }},
        {GGML_TYPE_Q3_K, [](const float * a, void * b, int k) { quantize_row_q3_K_reference(a, (block_q3_K *)b, k); }},
        {GGML_TYPE_Q4_K, [](const float * a, void * b, int k) { quantize_row_q4_K_reference(a, (block_q4_K *)b, k); }},
        {GGML_TYPE_Q5_K, [](const float * a, void * b, int k) { quantize_row_q5_K_reference(a, (block_q5_K *)b, k); }},
        {GGML_TYPE_Q6_K, [](const float * a, void * b, int k) { quantize_row_q6_K_reference(a, (block_q6_K *)b, k); }},
    };
    for (const Case & c : cases) {
        const size_t bytes = ggml_row_size(c.type, n_per_row) * nrows;
        std::vector<uint8_t> got(bytes), want(bytes);
        int64_t hist[16] = {};
        ggml_quantize_chunk(c.type, x.data(), got.data(), 0, nrows, n_per_row, hist, nullptr);
        c.reference(x.data(), want.data(), n_per_row * nrows);
        EXPECT_EQ(got, want) << ggml_type_name(c.type);
        const int64_t total = std::accumulate(hist, hist + 16, int64_t(0));
        // Relies on the order of ggml_type: the types up to Q8_0 count each code, here 512 * 3 =
        // 1536 in total, while the K types come later in the enum and leave the histogram at zero.
        const bool counts = c.type <= GGML_TYPE_Q8_0;
        EXPECT_EQ(total, counts ? int64_t(n_per_row) * nrows : 0) << ggml_type_name(c.type);
        // A null histogram is allowed on the counting paths.
        std::vector<uint8_t> again(bytes);
        ggml_quantize_chunk(c.type, x.data(), again.data(), 0, nrows, n_per_row, nullptr, nullptr);
        EXPECT_EQ(again, want) << ggml_type_name(c.type);
    }
}

TEST(QuantizeChunk, HistogramBuckets) {
    // Codes chosen through the values: q4_0 of a block 8 * (c - 8) / 8 ... gives each code once
    // per 16; q8_0 buckets are code / 16 (truncated) + 8.
    std::vector<float> x(32);
    // With scale 1 a value v gets code v + 8: -8 gives 0 and 7 gives 15. Two runs through the 16
    // values put 2 in each bucket.
    for (int i = 0; i < 32; ++i) x[i] = float(i % 16) - 8.0f;  // max magnitude -8: scale 1
    std::vector<uint8_t> q(64);
    int64_t hist[16] = {};
    // One block of 32 values takes 16 bytes of 4-bit codes and 2 bytes of scale.
    EXPECT_EQ(ggml_quantize_q4_0(x.data(), q.data(), 32, 32, hist), 18u);
    for (int b = 0; b < 16; ++b) EXPECT_EQ(hist[b], 2) << b;
    // Adds to the counts, never clears them.
    ggml_quantize_q4_0(x.data(), q.data(), 32, 32, hist);
    EXPECT_EQ(hist[0], 4);

    std::vector<float> y(32, 0.0f);
    // The largest magnitude is 127, which makes the scale 1, so each code equals its value and the
    // buckets can be worked out by hand.
    y[0] = 127.0f;
    y[1] = -127.0f;
    y[2] = 15.0f;
    y[3] = -17.0f;
    int64_t h8[16] = {};
    EXPECT_EQ(ggml_quantize_q8_0(y.data(), q.data(), 32, 32, h8), 34u);
    EXPECT_EQ(h8[15], 1);  // 127 / 16 = 7
    EXPECT_EQ(h8[1], 1);   // -127 / 16 = -7
    EXPECT_EQ(h8[7], 1);   // -17 / 16 = -1
    // Division truncates toward zero, so this bucket covers the codes from -15 to 15, about twice
    // the width of its neighbours.
    EXPECT_EQ(h8[8], 29);  // 15 / 16 = 0 and the 28 zeros
}

TEST(QuantizeChunk, DispatchEdgeCases) {
    const auto x = quants_ref::random_row(1024, 9);
    // f32: the bytes land unchanged at byte start * 4.
    std::vector<float> out(1024, -1.0f);
    // Two rows of 256 floats are 2048 bytes. The start counts values, not bytes or rows, and
    // applies to source and destination alike.
    EXPECT_EQ(ggml_quantize_chunk(GGML_TYPE_F32, x.data(), out.data(), 512, 2, 256, nullptr, nullptr), 2048u);
    EXPECT_EQ(std::memcmp(out.data() + 512, x.data() + 512, 2048), 0);
    // The value just before the chunk keeps its filler, so nothing was written ahead of the start.
    EXPECT_EQ(out[511], -1.0f);

    // q8_0 may start inside a row and counts every code.
    std::vector<uint8_t> q(34 * 32, 0);
    int64_t hist[16] = {};
    // Start 64 is not a multiple of the row length 96 but is one of the block length 32, which is
    // enough for this type. The 96 values make 3 blocks of 34 bytes.
    EXPECT_EQ(ggml_quantize_chunk(GGML_TYPE_Q8_0, x.data(), q.data(), 64, 1, 96, hist, nullptr), 3u * 34);
    EXPECT_EQ(std::accumulate(hist, hist + 16, int64_t(0)), 96);
    std::vector<uint8_t> want(3 * 34);
    quantize_row_q8_0_reference(x.data() + 64, reinterpret_cast<block_q8_0 *>(want.data()), 96);
    // Value 64 opens block 2, so the output begins at byte 68.
    EXPECT_EQ(std::memcmp(q.data() + 2 * 34, want.data(), want.size()), 0);

    // No quantizer: 0, nothing written, histogram untouched.
    for (ggml_type type : {GGML_TYPE_Q8_1, GGML_TYPE_Q8_K, GGML_TYPE_I8, GGML_TYPE_I16, GGML_TYPE_I32}) {
        // 4 rows of 256 values would need 4096 bytes even at 4 bytes each, so a stray write of
        // that size would land inside the buffer and be seen.
        std::vector<uint8_t> d(4096, 0x77);
        int64_t h[16] = {};
        EXPECT_EQ(ggml_quantize_chunk(type, x.data(), d.data(), 0, 4, 256, h, nullptr), 0u);
        EXPECT_EQ(d, std::vector<uint8_t>(4096, 0x77));
        EXPECT_EQ(std::accumulate(h, h + 16, int64_t(0)), 0);
    }
    // nrows 0 writes nothing and returns 0 for every row-wise type.
    for (ggml_type type : kQuantTypes) {
        std::vector<uint8_t> d(16, 0x33);
        // Weights are passed for every type because some of them require weights, and here only
        // the row count should matter.
        const auto qw = column_weights(256, 1);
        EXPECT_EQ(ggml_quantize_chunk(type, x.data(), d.data(), 0, 0, 256, nullptr, qw.data()), 0u);
        EXPECT_EQ(d, std::vector<uint8_t>(16, 0x33));
    }
    // With weights the 32-value types leave the histogram alone.
    const auto qw = column_weights(256, 2);
    int64_t h[16] = {};
    ggml_quantize_chunk(GGML_TYPE_Q4_0, x.data(), q.data(), 0, 1, 256, h, qw.data());
    EXPECT_EQ(std::accumulate(h, h + 16, int64_t(0)), 0);

    EXPECT_TRUE(ggml_quantize_requires_imatrix(GGML_TYPE_IQ2_XXS));
    EXPECT_TRUE(ggml_quantize_requires_imatrix(GGML_TYPE_IQ2_XS));
    EXPECT_FALSE(ggml_quantize_requires_imatrix(GGML_TYPE_Q2_K));
    EXPECT_FALSE(ggml_quantize_requires_imatrix(GGML_TYPE_Q4_0));
}

TEST(QuantizeChunk, CallerObligationsAreFatal) {
    // Earlier tests start threads, and forking a process that has had threads is risky; this style
    // runs the test program afresh for each death check.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<float> x(1024, 1.0f);
    std::vector<uint8_t> q(4096);
    // 16 is the middle of a 32-value block, and a block cannot be written in part.
    EXPECT_DEATH(ggml_quantize_chunk(GGML_TYPE_Q4_0, x.data(), q.data(), 16, 1, 32, nullptr, nullptr),
                 "start % QK4_0 == 0");
    // 256 is a whole super-block but only half of the 512-value row. These types must start on a
    // row, unlike Q8_0 above.
    EXPECT_DEATH(ggml_quantize_chunk(GGML_TYPE_Q4_K, x.data(), q.data(), 256, 1, 512, nullptr, nullptr),
                 "start % n_per_row == 0");
    EXPECT_DEATH(ggml_quantize_chunk(GGML_TYPE_Q8_0, x.data(), q.data(), 8, 1, 32, nullptr, nullptr),
                 "start % QK8_0 == 0");
    // -32 is a multiple of the block length, so only the separate sign check can refuse it.
    EXPECT_DEATH(ggml_quantize_chunk(GGML_TYPE_Q4_0, x.data(), q.data(), -32, 1, 32, nullptr, nullptr),
                 "start >= 0");
    // Null weights mean "unweighted" to the dispatcher, but a weighted quantizer called directly
    // has no such fallback.
    EXPECT_DEATH(quantize_row_q2_K_weighted(x.data(), reinterpret_cast<block_q2_K *>(q.data()), 256, nullptr),
                 "ggml-quants:[0-9]+: quant_weights");
}

// Heavy importance on some columns lowers the error on those columns.
TEST(QuantizeWeighted, ConcentratedWeightsLowerTheErrorThere) {
    constexpr int n_per_row = 512, nrows = 32;
    const auto x = quants_ref::random_row(size_t(n_per_row) * nrows, 21);
    std::vector<float> flat(n_per_row, 1.0f), heavy(n_per_row, 1.0f);
    // Three columns in every 16 are heavy, so even a 16-value sub-block mixes heavy and light
    // values and the quantizer has to trade one against the other.
    auto is_heavy = [](int c) { return c % 16 < 3; };
    for (int c = 0; c < n_per_row; ++c) {
        if (is_heavy(c)) heavy[c] = 100.0f;
    }
    for (ggml_type type : kQuantTypes) {
        // F32 is copied exactly, so both of its errors would be zero and the strict comparison
        // below could not hold.
        if (type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_Q8_0) continue;
        const size_t bytes = ggml_row_size(type, n_per_row) * nrows;
        // Sums the plain squared error over the heavy columns only, leaving the weights out of the
        // sum so that the flat and heavy runs are measured on the same scale.
        auto err_on_heavy = [&](const std::vector<float> & w) {
            std::vector<uint8_t> q(bytes);
            EXPECT_EQ(ggml_quantize_chunk(type, x.data(), q.data(), 0, nrows, n_per_row, nullptr, w.data()), bytes);
            const auto y = dequantize(type, q, x.size());
            double e = 0;
            for (size_t i = 0; i < x.size(); ++i) {
                if (is_heavy(int(i % n_per_row))) e += double(x[i] - y[i]) * (x[i] - y[i]);
            }
            return e;
        };
        const double e_flat = err_on_heavy(flat), e_heavy = err_on_heavy(heavy);
        // Asks for at least a fifth less error, so a difference of mere rounding does not pass.
        EXPECT_LT(e_heavy, 0.8 * e_flat) << ggml_type_name(type);
    }
}

TEST(QuantizeWeighted, DegenerateBlocks) {
    std::vector<float> qw(256, 1.0f);
    // An all-zero q6_K super-block is 210 zero bytes.
    std::vector<float> zeros(256, 0.0f);
    // The filler is not zero, so the zeros checked below must have been written by the quantizer.
    std::vector<uint8_t> q(256, 0xEE);
    quantize_row_q6_K_weighted(zeros.data(), reinterpret_cast<block_q6_K *>(q.data()), 256, qw.data());
    for (int i = 0; i < 210; ++i) ASSERT_EQ(q[i], 0) << i;
    // Constant blocks of every weighted type decode close to the constant.
    std::vector<float> c(256, 0.75f);
    for (ggml_type type : {GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q2_K,
                           GGML_TYPE_Q3_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K}) {
        std::vector<uint8_t> d(ggml_row_size(type, 256));
        ggml_quantize_chunk(type, c.data(), d.data(), 0, 1, 256, nullptr, qw.data());
        const auto y = dequantize(type, d, 256);
        // A constant block has no spread to derive a scale from. A NaN from a division by zero
        // would fail here too, since no comparison with it holds.
        for (float v : y) ASSERT_NEAR(v, 0.75f, 0.1f) << ggml_type_name(type);
    }
}

// q4_K and q5_K: the sub-block with the largest scale gets scale code 63, and the one with the
// largest offset minimum code 63.
TEST(QuantizeWeighted, KScaleCodesReachTheTop) {
    auto x = quants_ref::random_row(256, 30);
    for (int i = 64; i < 96; ++i) x[i] *= 4.0f;   // sub-block 2: the largest spread
    for (int i = 160; i < 192; ++i) x[i] -= 5.0f;  // sub-block 5: the largest offset
    // Flat weights leave the spread and offset made above as the only reason for one sub-block to
    // stand out.
    std::vector<float> qw(256, 1.0f);
    block_q4_K b4;
    quantize_row_q4_K_weighted(x.data(), &b4, 256, qw.data());
    block_q5_K b5;
    quantize_row_q5_K_weighted(x.data(), &b5, 256, qw.data());
    // Both records pack eight scales and eight minimums of 6 bits into 12 bytes, so one unpacking
    // loop serves the two.
    for (const uint8_t * sc : {b4.sub_scales, b5.sub_scales}) {
        uint8_t s_max = 0, m_max = 0;
        for (int j = 0; j < 8; ++j) {
            uint8_t s, m;
            // 6-bit unpacking as laid out in the record.
            if (j < 4) {
                // The first four sub-blocks use the low 6 bits of a byte: for j = 2 the scale is
                // in byte 2 and the minimum in byte 6.
                s = sc[j] & 63;
                m = sc[j + 4] & 63;
            } else {
                // The last four are split: for j = 5 byte 9 holds the low 4 bits of the scale, and
                // the top 2 bits of byte 1 hold the rest. Low bits 15 and top bits 3 give 15 + 48
                // = 63.
                s = (sc[j + 4] & 0xF) | ((sc[j - 4] >> 6) << 4);
                m = (sc[j + 4] >> 4) | ((sc[j] >> 6) << 4);
            }
            s_max = std::max(s_max, s);
            m_max = std::max(m_max, m);
        }
        // 63 is the largest 6-bit code. Anything less would leave part of the code range unused,
        // and losing the top two bits in packing would cap the last four sub-blocks at 15. Only
        // the maximum is checked, not which sub-block holds it.
        EXPECT_EQ(s_max, 63);
        EXPECT_EQ(m_max, 63);
    }
}
