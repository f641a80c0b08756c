// The v3 quantize API: per-type entry points with their sizes and histograms, the chunk
// dispatcher's spans, refusals and assertions, threaded spans, and agreement with the current
// library's dispatcher for every type both quantize.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "core/quants_reference.h"
#include "ggml.h"
#include "ggml_v3-quants.h"
#include "ggml_v3.h"

namespace {

using quants_ref::random_row;

int64_t total(const int64_t * hist) {
    int64_t s = 0;
    for (int b = 0; b < 16; ++b) s += hist[b];
    return s;
}

using entry_fn = size_t (*)(const float *, void *, int, int, int64_t *);

struct EntryCase {
    const char * name;
    entry_fn entry;
    ggml_v3_type type;
    bool counts;  // the 32-value types count every code
};

const EntryCase kEntries[] = {
    {"q4_0", ggml_v3_quantize_q4_0, GGML_V3_TYPE_Q4_0, true},  {"q4_1", ggml_v3_quantize_q4_1, GGML_V3_TYPE_Q4_1, true},
    {"q5_0", ggml_v3_quantize_q5_0, GGML_V3_TYPE_Q5_0, true},  {"q5_1", ggml_v3_quantize_q5_1, GGML_V3_TYPE_Q5_1, true},
    {"q8_0", ggml_v3_quantize_q8_0, GGML_V3_TYPE_Q8_0, true},  {"q2_K", ggml_v3_quantize_q2_K, GGML_V3_TYPE_Q2_K, false},
    {"q3_K", ggml_v3_quantize_q3_K, GGML_V3_TYPE_Q3_K, false}, {"q4_K", ggml_v3_quantize_q4_K, GGML_V3_TYPE_Q4_K, false},
    {"q5_K", ggml_v3_quantize_q5_K, GGML_V3_TYPE_Q5_K, false}, {"q6_K", ggml_v3_quantize_q6_K, GGML_V3_TYPE_Q6_K, false},
};

// Each entry point writes n / block records of the reference quantizer, row by row, returns their
// size and adds one count per code; a second call with the same histogram doubles every bucket.
TEST(V3Quantize, EntryPointsSizesRowsAndHistograms) {
    constexpr int n = 1024, k = 512;
    const auto x = random_row(n, 1);
    for (const EntryCase & e : kEntries) {
        SCOPED_TRACE(e.name);
        const size_t bytes = ggml_v3_row_size(e.type, n);
        std::vector<uint8_t> q(bytes + 16, 0xEE), want(bytes + 16, 0xEE);
        int64_t hist[16] = {}, once[16];
        EXPECT_EQ(e.entry(x.data(), q.data(), n, k, hist), bytes);
        // Row by row through the reference slot of the traits table.
        const auto reference = ggml_v3_internal_get_type_traits(e.type).from_float_reference;
        for (int r = 0; r < n / k; ++r) reference(x.data() + r * k, want.data() + ggml_v3_row_size(e.type, r * k), k);
        EXPECT_EQ(q, want);
        EXPECT_EQ(total(hist), e.counts ? n : 0);
        std::memcpy(once, hist, sizeof hist);
        e.entry(x.data(), q.data(), n, k, hist);
        for (int b = 0; b < 16; ++b) EXPECT_EQ(hist[b], 2 * once[b]) << b;
        // A null histogram is no counting, the same bytes.
        std::vector<uint8_t> q2(bytes + 16, 0xEE);
        EXPECT_EQ(e.entry(x.data(), q2.data(), n, k, nullptr), bytes);
        EXPECT_EQ(q2, want);
    }
}

// The buckets of the codes: the 4-bit code, half the 5-bit code, a q8_0 code / 16 + 8.
TEST(V3Quantize, HistogramBuckets) {
    // q4_0 [-8, 7, 0, ...] stores codes 0, 15 and thirty 8s.
    std::vector<float> x(32, 0.0f);
    x[0] = -8.0f;
    x[1] = 7.0f;
    std::vector<uint8_t> q(64);
    int64_t h4[16] = {};
    ggml_v3_quantize_q4_0(x.data(), q.data(), 32, 32, h4);
    EXPECT_EQ(h4[0], 1);
    EXPECT_EQ(h4[15], 1);
    EXPECT_EQ(h4[8], 30);
    // q5_0 of zeros: code 16 (nibble 0, fifth bit set) lands in bucket 8.
    int64_t h5[16] = {};
    std::vector<float> zeros(32, 0.0f);
    ggml_v3_quantize_q5_0(zeros.data(), q.data(), 32, 32, h5);
    EXPECT_EQ(h5[8], 32);
    // q8_0 with d = 1: each code is its value.
    const float codes[] = {-127, -112, -111, -16, -15, 0, 15, 16, 111, 112, 127};
    std::vector<float> y(32, 0.0f);
    std::copy(std::begin(codes), std::end(codes), y.begin());
    int64_t h8[16] = {};
    ggml_v3_quantize_q8_0(y.data(), q.data(), 32, 32, h8);
    const int64_t want[16] = {0, 2, 1, 0, 0, 0, 0, 1, 32 - 11 + 3, 1, 0, 0, 0, 0, 1, 2};
    for (int b = 0; b < 16; ++b) EXPECT_EQ(h8[b], want[b]) << b;
}

TEST(V3Quantize, TypesWithoutAQuantizerWriteNothingAndReturnZero) {
    const auto x = random_row(512, 2);
    const int types[] = {GGML_V3_TYPE_IQ2_XXS, GGML_V3_TYPE_IQ2_XS, GGML_V3_TYPE_Q8_1, GGML_V3_TYPE_Q8_K,
                         GGML_V3_TYPE_I8,      GGML_V3_TYPE_I16,    GGML_V3_TYPE_I32,  4,
                         5,                    GGML_V3_TYPE_COUNT,  1000,              -1};
    for (int t : types) {
        std::vector<uint8_t> dst(4096, 0x3C);
        int64_t hist[16] = {};
        EXPECT_EQ(ggml_v3_quantize_chunk((ggml_v3_type)t, x.data(), dst.data(), 0, 512, hist), 0u) << t;
        EXPECT_EQ(dst, std::vector<uint8_t>(4096, 0x3C)) << t;
        EXPECT_EQ(total(hist), 0) << t;
    }
    // The iq2 entry points themselves: no data written, so no size claimed.
    std::vector<uint8_t> dst(1024, 0x3C);
    int64_t hist[16] = {};
    EXPECT_EQ(ggml_v3_quantize_iq2_xxs(x.data(), dst.data(), 512, 256, hist), 0u);
    EXPECT_EQ(ggml_v3_quantize_iq2_xs(x.data(), dst.data(), 512, 256, hist), 0u);
    EXPECT_EQ(dst, std::vector<uint8_t>(1024, 0x3C));
}

// A span lands at its own records or elements and leaves the rest of dst alone.
TEST(V3Quantize, ChunkSpans) {
    ggml_v3_free(ggml_v3_init({1 << 16, nullptr, false}));
    const auto x = random_row(1024, 3);
    const struct {
        ggml_v3_type type;
        int start, n;
        size_t returned;
        int64_t counted;
    } spans[] = {
        {GGML_V3_TYPE_Q4_0, 64, 64, 36, 64},   {GGML_V3_TYPE_Q5_1, 32, 96, 72, 96}, {GGML_V3_TYPE_Q8_0, 0, 32, 34, 32},
        {GGML_V3_TYPE_Q4_K, 256, 512, 288, 0}, {GGML_V3_TYPE_Q6_K, 512, 256, 210, 0},
        {GGML_V3_TYPE_F16, 10, 3, 6, 0},       {GGML_V3_TYPE_F32, 7, 5, 20, 0},     {GGML_V3_TYPE_Q4_0, 32, 0, 0, 0},
    };
    for (const auto & s : spans) {
        SCOPED_TRACE(ggml_v3_type_name(s.type));
        SCOPED_TRACE(s.start);
        const size_t whole = ggml_v3_row_size(s.type, 1024);
        std::vector<uint8_t> dst(whole, 0x5A);
        int64_t hist[16] = {};
        EXPECT_EQ(ggml_v3_quantize_chunk(s.type, x.data(), dst.data(), s.start, s.n, hist), s.returned);
        EXPECT_EQ(total(hist), s.counted);
        const size_t first = ggml_v3_row_size(s.type, s.start), last = first + s.returned;
        std::vector<uint8_t> want(s.returned);
        if (s.type == GGML_V3_TYPE_F32) {
            std::memcpy(want.data(), x.data() + s.start, s.returned);
        } else if (s.n > 0) {
            ggml_v3_internal_get_type_traits(s.type).from_float_reference(x.data() + s.start, want.data(), s.n);
        }
        for (size_t i = 0; i < whole; ++i) {
            if (i >= first && i < last) {
                ASSERT_EQ(dst[i], want[i - first]) << i;
            } else {
                ASSERT_EQ(dst[i], 0x5A) << i;
            }
        }
    }
}

std::string assert_report(const char * cond) {
    std::string re = "GGML_V3_ASSERT: otherarch/ggml_v3\\.c:[0-9]+: ";
    for (const char * c = cond; *c; ++c) {
        if (std::strchr("\\^$.|?*+()[]{}%", *c)) re += '\\';
        re += *c;
    }
    return re;
}

TEST(V3QuantizeDeathTest, SpansOffABlockBoundary) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<float> x(1024, 1.0f);
    std::vector<uint8_t> dst(4096);
    const struct {
        ggml_v3_type type;
        int start;
        const char * cond;
    } cases[] = {
        {GGML_V3_TYPE_Q4_0, 16, "start % QK4_0 == 0"},   {GGML_V3_TYPE_Q4_1, 48, "start % QK4_1 == 0"},
        {GGML_V3_TYPE_Q5_0, 1, "start % QK5_0 == 0"},    {GGML_V3_TYPE_Q5_1, 40, "start % QK5_1 == 0"},
        {GGML_V3_TYPE_Q8_0, 8, "start % QK8_0 == 0"},    {GGML_V3_TYPE_Q4_K, 128, "start % QK_K == 0"},
        {GGML_V3_TYPE_Q2_K, 32, "start % QK_K == 0"},    {GGML_V3_TYPE_IQ2_XS, 64, "start % QK_K == 0"},
    };
    for (const auto & c : cases) {
        EXPECT_DEATH(ggml_v3_quantize_chunk(c.type, x.data(), dst.data(), c.start, 256, nullptr), assert_report(c.cond))
            << c.cond;
    }
}

const ggml_v3_type kQuantizable[] = {GGML_V3_TYPE_F32,  GGML_V3_TYPE_F16,  GGML_V3_TYPE_Q4_0, GGML_V3_TYPE_Q4_1,
                                     GGML_V3_TYPE_Q5_0, GGML_V3_TYPE_Q5_1, GGML_V3_TYPE_Q8_0, GGML_V3_TYPE_Q2_K,
                                     GGML_V3_TYPE_Q3_K, GGML_V3_TYPE_Q4_K, GGML_V3_TYPE_Q5_K, GGML_V3_TYPE_Q6_K};

// The llama v3 file quantizer's way: spans of 16,384 values quantized from 8 threads, each with
// its own histogram, give the bytes and summed counts of one call over the tensor.
TEST(V3Quantize, ThreadedSpansEqualOneCall) {
    constexpr int kSpan = 16384, kThreads = 8, kSpans = 12, n = kSpan * kSpans;
    const auto x = random_row(n, 4);
    for (ggml_v3_type t : kQuantizable) {
        SCOPED_TRACE(ggml_v3_type_name(t));
        const size_t bytes = ggml_v3_row_size(t, n);
        std::vector<uint8_t> one(bytes, 1), many(bytes, 2);
        int64_t h_one[16] = {};
        EXPECT_EQ(ggml_v3_quantize_chunk(t, x.data(), one.data(), 0, n, h_one), bytes);
        int64_t h_many[kThreads][16] = {};
        size_t written[kThreads] = {};
        std::vector<std::thread> workers;
        for (int w = 0; w < kThreads; ++w) {
            workers.emplace_back([&, w] {
                for (int s = w; s < kSpans; s += kThreads) {
                    written[w] += ggml_v3_quantize_chunk(t, x.data(), many.data(), s * kSpan, kSpan, h_many[w]);
                }
            });
        }
        for (auto & th : workers) th.join();
        size_t sum = 0;
        for (size_t v : written) sum += v;
        EXPECT_EQ(sum, bytes);
        EXPECT_EQ(one, many);
        for (int b = 0; b < 16; ++b) {
            int64_t c = 0;
            for (auto & h : h_many) c += h[b];
            EXPECT_EQ(c, h_one[b]) << b;
        }
    }
}

// For every type both generations quantize, the v3 dispatcher without importance weights gives
// the current library's bytes and histogram.
TEST(V3Quantize, ChunkEqualsTheCurrentLibrarysChunk) {
    constexpr int n = 2048;
    const auto x = random_row(2 * n, 5);
    for (ggml_v3_type t : kQuantizable) {
        SCOPED_TRACE(ggml_v3_type_name(t));
        for (int start : {0, n}) {
            const size_t bytes = ggml_v3_row_size(t, 2 * n);
            std::vector<uint8_t> a(bytes, 0x11), b(bytes, 0x11);
            int64_t ha[16] = {}, hb[16] = {};
            const size_t ra = ggml_v3_quantize_chunk(t, x.data(), a.data(), start, n, ha);
            const size_t rb = ggml_quantize_chunk((ggml_type)t, x.data(), b.data(), start, 1, n, hb, nullptr);
            EXPECT_EQ(ra, rb);
            EXPECT_EQ(a, b);
            for (int k = 0; k < 16; ++k) EXPECT_EQ(ha[k], hb[k]) << k;
        }
    }
}

}  // namespace
