// Quantized tensors through the graph: F32 -> quantized type by CPY, back by GET_ROWS, and a
// matrix product with quantized weights.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "ggml-quants.h"
#include "ggml.h"

namespace {

// Runs small graphs over quantized tensors and compares the results with values computed by
// calling the type's row functions directly. Both tests draw seeded Gaussian rows, loop over the
// same list of types and build a fresh context for each one. Comparison is exact, so the graph
// must use the same quantizers and dot products as the direct calls, whatever the thread count.
std::vector<float> gaussian(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v(n);
    for (auto & x : v) x = dist(rng);
    return v;
}

// Both tests walk this list, so a type added here needs from_float, to_float and vec_dot, an
// activation type with from_float, and a block size that divides 512.
const ggml_type kQuantTypes[] = {GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                 GGML_TYPE_Q2_K, GGML_TYPE_Q3_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

// CPY quantizes each row with the type's row quantizer; GET_ROWS dequantizes the chosen rows:
// together they equal dequantize(quantize(x)) row by row, bit for bit.
TEST(QuantsOps, CpyThenGetRowsEqualsRoundTrip) {
    const int n = 512, rows = 3;
    const std::vector<float> x = gaussian(size_t(n) * rows, 3);
    for (ggml_type type : kQuantTypes) {
        const ggml_type_traits_t t = ggml_internal_get_type_traits(type);
        // no_alloc is false, so tensor data lives in these 8 MiB and can be filled with memcpy
        // before the graph is built.
        ggml_init_params ip = {size_t(8) << 20, nullptr, false};
        ggml_context * ctx = ggml_init(ip);
        ggml_tensor * src = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, rows);
        std::memcpy(src->data, x.data(), x.size() * sizeof(float));
        ggml_tensor * q = ggml_new_tensor_2d(ctx, type, n, rows);
        ggml_tensor * ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 4);
        // Row 2 is picked twice and the order is not ascending, so a plain copy of the rows would
        // fail.
        const int32_t pick[4] = {2, 0, 2, 1};
        std::memcpy(ids->data, pick, sizeof pick);
        ggml_tensor * cpy = ggml_cpy(ctx, src, q);
        // Reading from cpy rather than q makes the copy a dependency of the output. With q, the
        // graph would hold no CPY node and the rows would be read unfilled.
        ggml_tensor * out = ggml_get_rows(ctx, cpy, ids);
        ggml_cgraph * g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, out);
        ggml_graph_compute_with_ctx(ctx, g, 2);

        std::vector<uint8_t> ref(ggml_row_size(type, n));
        std::vector<float> back(n);
        for (int r = 0; r < 4; ++r) {
            // Output row r is checked against source row pick[r]: r = 0 starts at x[1024], r = 1
            // at x[0]. ref and back hold one row and are overwritten on each pass.
            t.from_float(x.data() + size_t(pick[r]) * n, ref.data(), n);
            t.to_float(ref.data(), back.data(), n);
            const float * got = static_cast<const float *>(out->data) + size_t(r) * n;
            ASSERT_EQ(std::memcmp(got, back.data(), n * sizeof(float)), 0) << t.type_name << " row " << r;
        }
        ggml_free(ctx);
    }
}

// MUL_MAT with quantized weights equals the per-element dot products of the weight rows with
// the activation columns quantized to the type's activation format.
TEST(QuantsOps, MulMatUsesTheDotProducts) {
    const int n = 512, m = 5, cols = 3;
    const std::vector<float> w = gaussian(size_t(n) * m, 4), a = gaussian(size_t(n) * cols, 5);
    for (ggml_type type : kQuantTypes) {
        const ggml_type_traits_t t = ggml_internal_get_type_traits(type);
        // vec_dot takes its second operand in vec_dot_type, which can differ from the weight type,
        // so the activation quantizer comes from that type's traits.
        const ggml_type_traits_t at = ggml_internal_get_type_traits(t.vec_dot_type);
        ggml_init_params ip = {size_t(8) << 20, nullptr, false};
        ggml_context * ctx = ggml_init(ip);
        ggml_tensor * wt = ggml_new_tensor_2d(ctx, type, n, m);
        const size_t rs = ggml_row_size(type, n);
        // Quantized rows are addressed in bytes: row r starts r * rs bytes into the data, not r *
        // n elements.
        for (int r = 0; r < m; ++r) t.from_float(w.data() + size_t(r) * n, static_cast<uint8_t *>(wt->data) + r * rs, n);
        ggml_tensor * act = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, cols);
        std::memcpy(act->data, a.data(), a.size() * sizeof(float));
        ggml_tensor * out = ggml_mul_mat(ctx, wt, act);
        ggml_cgraph * g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, out);
        ggml_graph_compute_with_ctx(ctx, g, 3);

        std::vector<uint8_t> qa(ggml_row_size(t.vec_dot_type, n));
        for (int c = 0; c < cols; ++c) {
            at.from_float(a.data() + size_t(c) * n, qa.data(), n);
            for (int r = 0; r < m; ++r) {
                float s;
                t.vec_dot(n, &s, static_cast<const uint8_t *>(wt->data) + r * rs, qa.data());
                // The product has m values per activation column, so column 2, row 3 is element 2
                // * 5 + 3 = 13.
                ASSERT_EQ(static_cast<const float *>(out->data)[c * m + r], s) << t.type_name;
            }
        }
        ggml_free(ctx);
    }
}

}  // namespace
