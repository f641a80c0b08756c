// The quantize entry points: bytes, histograms, return values and the chunk forms.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <numeric>
#include <vector>

#include "quants_model.h"

namespace {

using namespace v2_model;
namespace rows = lectern::v2::rows;

using api_fn = size_t (*)(const float *, void *, int, int, int64_t *);

// Pairs a public entry point with the row quantizer whose bytes it must reproduce. The two tests
// that loop over these entries cover the shuffled and unshuffled forms with the same assertions.
struct Entry {
    const char * name;
    api_fn fn;
    ggml_v2_type type;
    // Tells nibble() which byte order to read the 4-bit codes in. It has no effect on q8_0, whose
    // codes are whole bytes.
    bool unshuffled;
    void (*reference)(const float *, void *, int);
};

// q4_2 and q4_3 have an entry in the _v2 group alone. Both q8_0 rows name the same reference,
// since byte codes have no nibble order.
const Entry kEntries[] = {
    {"q4_0", ggml_v2_quantize_q4_0, GGML_V2_TYPE_Q4_0, true, rows::quantize_q4_0_reference_unshuffled},
    {"q4_1", ggml_v2_quantize_q4_1, GGML_V2_TYPE_Q4_1, true, rows::quantize_q4_1_reference_unshuffled},
    {"q5_0", ggml_v2_quantize_q5_0, GGML_V2_TYPE_Q5_0, true, rows::quantize_q5_0_reference_unshuffled},
    {"q5_1", ggml_v2_quantize_q5_1, GGML_V2_TYPE_Q5_1, true, rows::quantize_q5_1_reference_unshuffled},
    {"q8_0", ggml_v2_quantize_q8_0, GGML_V2_TYPE_Q8_0, true, rows::quantize_q8_0_reference},
    {"q4_0_v2", ggml_v2_quantize_q4_0_v2, GGML_V2_TYPE_Q4_0, false, rows::quantize_q4_0_reference_legacy},
    {"q4_1_v2", ggml_v2_quantize_q4_1_v2, GGML_V2_TYPE_Q4_1, false, rows::quantize_q4_1_reference_legacy},
    {"q4_2_v2", ggml_v2_quantize_q4_2_v2, GGML_V2_TYPE_Q4_2, false, rows::quantize_q4_2_reference},
    {"q4_3_v2", ggml_v2_quantize_q4_3_v2, GGML_V2_TYPE_Q4_3, false, rows::quantize_q4_3_reference},
    {"q5_0_v2", ggml_v2_quantize_q5_0_v2, GGML_V2_TYPE_Q5_0, false, rows::quantize_q5_0_reference_legacy},
    {"q5_1_v2", ggml_v2_quantize_q5_1_v2, GGML_V2_TYPE_Q5_1, false, rows::quantize_q5_1_reference_legacy},
    {"q8_0_v2", ggml_v2_quantize_q8_0_v2, GGML_V2_TYPE_Q8_0, false, rows::quantize_q8_0_reference},
};

// The bucket of every stored value, from the block bytes: the 4-bit code, the 5-bit code halved,
// or q / 16 + 8.
std::array<int64_t, 16> buckets_of(ggml_v2_type t, bool unshuffled, const uint8_t * data, int n) {
    std::array<int64_t, 16> h{};
    const int L = block_len(t);
    // b counts whole blocks, so n is expected to be a multiple of L; a remainder would be left out
    // of the counts.
    for (int b = 0; b < n / L; ++b) {
        const uint8_t * blk = data + b * block_bytes(t);
        for (int e = 0; e < L; ++e) {
            switch (t) {
                // The offset skips the fields stored before the codes: a 4-byte scale here, scale
                // and minimum (8 bytes) for q4_1, a 2-byte half for q4_2, and two halves for q4_3.
                case GGML_V2_TYPE_Q4_0: ++h[nibble(unshuffled, blk + 4, e)]; break;
                case GGML_V2_TYPE_Q4_1: ++h[nibble(unshuffled, blk + 8, e)]; break;
                case GGML_V2_TYPE_Q4_2: ++h[nibble(false, blk + 2, e)]; break;
                case GGML_V2_TYPE_Q4_3: ++h[nibble(false, blk + 4, e)]; break;
                // The fifth bit of value e is bit e of the 32-bit word that follows the half
                // scale. With nibble 5 and that bit set the code is 21, which lands in bucket 10;
                // halving keeps codes 0 to 31 inside the 16 buckets.
                case GGML_V2_TYPE_Q5_0: ++h[(nibble(unshuffled, blk + 6, e) + 16 * ((u32le(blk + 2) >> e) & 1)) / 2]; break;
                case GGML_V2_TYPE_Q5_1: ++h[(nibble(unshuffled, blk + 8, e) + 16 * ((u32le(blk + 4) >> e) & 1)) / 2]; break;
                // The cast to int8_t must come before the division, or a byte of 200 would give
                // bucket 20 and write outside the array. Division truncates toward zero, so -15 to
                // 15 all fall in bucket 8, while -127 gives 1 and 127 gives 15.
                case GGML_V2_TYPE_Q8_0: ++h[int8_t(blk[4 + e]) / 16 + 8]; break;
                default: break;
            }
        }
    }
    return h;
}

// Rows of k values: the reference quantizer's bytes row by row, a count per stored value, and the
// bytes of n / L blocks returned; the histogram is added to, never cleared.
TEST(V2QuantApi, RowsBytesHistogramsAndReturns) {
    // 96 is a multiple of both block lengths, three blocks of 32 or six of 16, so rows end on
    // block boundaries.
    const int k = 96, n = 3 * k;
    const std::vector<float> x = random_row(n, 9, 4.0f);
    for (const Entry & e : kEntries) {
        SCOPED_TRACE(e.name);
        const size_t bytes = row_bytes(e.type, n);
        // The bytes past the expected size hold 0xEE, so a write beyond the last block shows up in
        // the guard check below.
        std::vector<uint8_t> got(bytes + 16, 0xEE), want(bytes);
        // Quantizing the three rows separately gives the same layout as one packed buffer, because
        // row_bytes of r * k values is exactly where row r starts.
        for (int r = 0; r < 3; ++r) e.reference(x.data() + r * k, want.data() + row_bytes(e.type, r * k), k);
        std::array<int64_t, 16> hist;
        // Starting from 1 instead of 0 tells adding apart from overwriting: a function that
        // cleared the histogram would come out one short in every bucket.
        hist.fill(1);
        EXPECT_EQ(e.fn(x.data(), got.data(), n, k, hist.data()), bytes);
        EXPECT_EQ(std::memcmp(got.data(), want.data(), bytes), 0);
        EXPECT_EQ(got[bytes], 0xEE);
        // The expected counts are taken from the reference bytes, not from the output under test,
        // so a miscount cannot be hidden by matching wrong bytes.
        std::array<int64_t, 16> expect = buckets_of(e.type, e.unshuffled, want.data(), n);
        for (auto & c : expect) c += 1;
        EXPECT_EQ(hist, expect);
        // One count per value plus the 16 initial ones: 288 + 16 = 304.
        EXPECT_EQ(std::accumulate(hist.begin(), hist.end(), int64_t(0)), n + 16);
        // A null histogram is allowed.
        EXPECT_EQ(e.fn(x.data(), got.data(), n, k, nullptr), bytes);
    }
}

// Degenerate inputs for every entry point, then a direct comparison of the two q4_0 layouts on one
// random row.
TEST(V2QuantApi, EdgeCasesOfTheHistogramAndReturn) {
    const std::vector<float> zeros(32, 0.0f);
    for (const Entry & e : kEntries) {
        SCOPED_TRACE(e.name);
        // n = 0: nothing written, nothing counted, 0 returned.
        std::array<int64_t, 16> hist{};
        // 64 bytes are enough for 32 values of any listed type; the largest, q8_0, needs 36.
        std::vector<uint8_t> out(64, 0xEE);
        EXPECT_EQ(e.fn(zeros.data(), out.data(), 0, 32, hist.data()), 0u);
        EXPECT_EQ(hist, (std::array<int64_t, 16>{}));
        EXPECT_EQ(out, std::vector<uint8_t>(64, 0xEE));
        // An all-zero row of 32: the signed types count every value in bucket 8, the min types in 0.
        EXPECT_EQ(e.fn(zeros.data(), out.data(), 32, 32, hist.data()), row_bytes(e.type, 32));
        // Types with a stored minimum encode zero as minimum 0 and code 0. The others use the
        // middle code: 8 for the 4-bit types, 16 halved for q5_0, and 0 / 16 + 8 for q8_0.
        const bool with_min = e.type == GGML_V2_TYPE_Q4_1 || e.type == GGML_V2_TYPE_Q4_3 || e.type == GGML_V2_TYPE_Q5_1;
        std::array<int64_t, 16> expect{};
        expect[with_min ? 0 : 8] = 32;
        EXPECT_EQ(hist, expect);
    }
    // The unshuffled and legacy q4_0 rows share d and differ in the byte order of their codes.
    const std::vector<float> x = random_row(32, 4);
    ggml_v2_block_q4_0 u, l;
    ggml_v2_quantize_q4_0(x.data(), &u, 32, 32, nullptr);
    ggml_v2_quantize_q4_0_v2(x.data(), &l, 32, 32, nullptr);
    EXPECT_EQ(u.scale, l.scale);
    EXPECT_NE(std::memcmp(u.codes, l.codes, 16), 0);
    int differ = 0;
    for (int e = 0; e < 32; ++e) {
        // Each code is read in its own layout, so order drops out and only rounding remains.
        // Truncating after adding 8.5 and roundf can disagree by one on a negative half, hence the
        // tolerance of 1.
        const int d = nibble(true, u.codes, e) - nibble(false, l.codes, e);
        EXPECT_LE(std::abs(d), 1);
        differ += d != 0;
    }
    EXPECT_LT(differ, 32);
}

// The chunk forms: the per-type function on the n values from start, into the blocks from
// start / L; other types return 0 and touch nothing.
TEST(V2QuantApi, ChunksByFamilyAndType) {
    // Both numbers are multiples of 32, so they suit the 16-value and the 32-value types alike.
    const int n = 64, start = 32;
    const std::vector<float> x = random_row(start + n, 21);
    // Expected behaviour of one type in one chunk family. legacy_family selects the _chunk_v2
    // function, and the same type can be accepted there yet refused by the other, as q4_2 and q4_3
    // are.
    struct Case {
        ggml_v2_type type;
        bool legacy_family;
        api_fn fn;  // null: not in the family
    } cases[] = {
        {GGML_V2_TYPE_Q4_0, false, ggml_v2_quantize_q4_0},   {GGML_V2_TYPE_Q4_1, false, ggml_v2_quantize_q4_1},
        {GGML_V2_TYPE_Q5_0, false, ggml_v2_quantize_q5_0},   {GGML_V2_TYPE_Q5_1, false, ggml_v2_quantize_q5_1},
        {GGML_V2_TYPE_Q8_0, false, ggml_v2_quantize_q8_0},   {GGML_V2_TYPE_Q4_2, false, nullptr},
        {GGML_V2_TYPE_Q4_3, false, nullptr},                 {GGML_V2_TYPE_F16, false, nullptr},
        {GGML_V2_TYPE_Q8_1, false, nullptr},                 {GGML_V2_TYPE_Q4_0, true, ggml_v2_quantize_q4_0_v2},
        {GGML_V2_TYPE_Q4_1, true, ggml_v2_quantize_q4_1_v2}, {GGML_V2_TYPE_Q4_2, true, ggml_v2_quantize_q4_2_v2},
        {GGML_V2_TYPE_Q4_3, true, ggml_v2_quantize_q4_3_v2}, {GGML_V2_TYPE_Q5_0, true, ggml_v2_quantize_q5_0_v2},
        {GGML_V2_TYPE_Q5_1, true, ggml_v2_quantize_q5_1_v2}, {GGML_V2_TYPE_Q8_0, true, ggml_v2_quantize_q8_0_v2},
        {GGML_V2_TYPE_Q8_1, true, nullptr},                  {GGML_V2_TYPE_F32, true, nullptr},
        {GGML_V2_TYPE_Q8_1B, true, nullptr},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(std::string(type_name(c.type)) + (c.legacy_family ? " _chunk_v2" : " _chunk"));
        // Both buffers start out identical, so comparing them whole also proves that bytes before
        // the chunk's offset and after its end were left alone.
        std::vector<uint8_t> got(256, 0xEE), want(256, 0xEE);
        std::array<int64_t, 16> hist{}, want_hist{};
        const size_t r = (c.legacy_family ? ggml_v2_quantize_chunk_v2 : ggml_v2_quantize_chunk)(
            c.type, x.data(), got.data(), start, n, hist.data());
        if (!c.fn) {
            EXPECT_EQ(r, 0u);
            EXPECT_EQ(got, want);
            EXPECT_EQ(hist, want_hist);
            continue;
        }
        // The chunk form takes the base pointers of the whole array and finds its own offsets,
        // while the direct call needs them applied by hand. For q4_0 a start of 32 means skipping
        // one 20-byte block.
        const size_t off = row_bytes(c.type, start);
        EXPECT_EQ(c.fn(x.data() + start, want.data() + off, n, n, want_hist.data()), r);
        EXPECT_EQ(r, row_bytes(c.type, n));
        EXPECT_EQ(got, want);
        EXPECT_EQ(hist, want_hist);
    }
    // A start of 16 is a block boundary of the 16-value types.
    std::vector<uint8_t> out(256);
    // 32 values are two blocks, so q4_2 returns 2 * 10 bytes and q4_3 below returns 2 * 12.
    EXPECT_EQ(ggml_v2_quantize_chunk_v2(GGML_V2_TYPE_Q4_2, x.data(), out.data(), 16, 32, nullptr), 20u);
    EXPECT_EQ(ggml_v2_quantize_chunk_v2(GGML_V2_TYPE_Q4_3, x.data(), out.data(), 16, 32, nullptr), 24u);
}

// A start inside a block has no output position, so the chunk forms must abort. EXPECT_DEATH runs
// the call in a child process, which leaves x and out here unchanged.
TEST(V2QuantApiDeathTest, ChunkStartsMustBeBlockAligned) {
    const std::vector<float> x(128, 1.0f);
    std::vector<uint8_t> out(256);
    const struct {
        bool legacy_family;
        ggml_v2_type type;
        // Pasted unescaped into the regular expression, so a condition with characters such as |
        // or + needs escaping first.
        const char * cond;
    } cases[] = {
        {false, GGML_V2_TYPE_Q4_0, "start % QK4_0 == 0"}, {false, GGML_V2_TYPE_Q4_1, "start % QK4_1 == 0"},
        {false, GGML_V2_TYPE_Q5_0, "start % QK5_0 == 0"}, {false, GGML_V2_TYPE_Q5_1, "start % QK5_1 == 0"},
        {false, GGML_V2_TYPE_Q8_0, "start % QK8_0 == 0"}, {true, GGML_V2_TYPE_Q4_0, "start % QK4_0 == 0"},
        {true, GGML_V2_TYPE_Q5_1, "start % QK5_1 == 0"},  {true, GGML_V2_TYPE_Q8_0, "start % QK8_0 == 0"},
    };
    // 16 is half of a 32-value block, which makes it misaligned for every type listed. The
    // 16-value types accept it, so they are tested separately with a start of 8.
    for (const auto & c : cases) {
        const std::string re = std::string("^GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: ") + c.cond + "\n";
        EXPECT_DEATH((c.legacy_family ? ggml_v2_quantize_chunk_v2 : ggml_v2_quantize_chunk)(c.type, x.data(), out.data(),
                                                                                            16, 32, nullptr),
                     re);
    }
    EXPECT_DEATH(ggml_v2_quantize_chunk_v2(GGML_V2_TYPE_Q4_2, x.data(), out.data(), 8, 32, nullptr),
                 "^GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: start % QK4_2 == 0\n");
    EXPECT_DEATH(ggml_v2_quantize_chunk_v2(GGML_V2_TYPE_Q4_3, x.data(), out.data(), 8, 32, nullptr),
                 "^GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: start % QK4_3 == 0\n");
    // Rows of no values would never end.
    EXPECT_DEATH(ggml_v2_quantize_q4_0(x.data(), out.data(), 64, 0, nullptr),
                 "^GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: n == 0 \\|\\| k > 0\n");
}

}  // namespace
