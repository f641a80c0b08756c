// v1 forward kernels, one node at a time through the dispatcher, against scalar references
// written from this generation's precision rules: element by element in single precision without
// fused arithmetic, reductions in index order in double, GELU and the soft-max exponent through
// the half tables (the references evaluate the table entries themselves), ROPE in double.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/fp16.h"
#include "v1_test.h"

namespace {

using v1test::Ctx;
using v1test::report;
using v1test::run_node;
using T = ggml_v1_tensor;

float h2f(uint16_t h) { return lectern::core::fp16_to_fp32(h); }
uint16_t f2h(float f) { return lectern::core::fp32_to_fp16(f); }
// The round trip drops a float to the nearest half, so a reference sees the same coarse argument
// that a table indexed by half bit patterns sees.
float half_round(float x) { return h2f(f2h(x)); }

// Input and result are both rounded to half, with the tanh formula between them evaluated in
// double. Leaving out either rounding would break the bit comparison, since a table entry is a
// half value chosen by a half argument.
float gelu_ref(float x) {
    const double xd = half_round(x);
    return half_round((float)(0.5 * xd * (1.0 + std::tanh(0.7978845608028654 * xd * (1.0 + 0.044715 * xd * xd)))));
}
// The argument is rounded to half before the exponential and the result after it, as in gelu_ref.
float exp_ref(float x) { return half_round((float)std::exp((double)half_round(x))); }

// Draws one number per element in flat index order, so a given seed and order of calls fixes the
// operands. Adding or swapping a call in a case changes the values of the tensors filled after it.
T * filled(ggml_v1_context * ctx, std::mt19937 & rng, ggml_v1_type type, int ne0, int ne1, int ne2 = 1, float lo = -3,
           float hi = 3) {
    T * t = ggml_v1_new_tensor_3d(ctx, type, ne0, ne1, ne2);
    std::uniform_real_distribution<float> d(lo, hi);
    for (int i = 0; i < ggml_v1_nelements(t); ++i) ggml_v1_set_f32_1d(t, i, d(rng));
    return t;
}

// Reads through the flat element index. The references start from these values and not from the
// drawn numbers, so an F16 operand enters them with the precision it has in the tensor.
std::vector<float> values(const T * t) {
    std::vector<float> v(ggml_v1_nelements(t));
    for (size_t i = 0; i < v.size(); ++i) v[i] = ggml_v1_get_f32_1d(t, (int)i);
    return v;
}

// One kernel case: builds its node from seeded operands and computes the expected elements of the
// result (read back as a flat array) from the operands before the node runs.
struct KernelCase {
    const char * what;
    // Cases with false here run with one task and skip the larger task counts.
    bool split;  // runs on several tasks too
    // want must be complete when this returns, because in-place nodes such as div and norm
    // overwrite the operand that the expectation is computed from.
    std::function<T *(ggml_v1_context *, std::mt19937 &, std::vector<float> & want)> make;
};

// Works on a copy of the elements, so the tensor keeps its operand values for the node that is run
// later.
template <typename F>
std::vector<float> map1(const T * a, F f) {
    std::vector<float> v = values(a);
    for (float & x : v) x = f(x);
    return v;
}

// Pairs elements by flat index and takes the length from a, so b needs at least as many elements
// and the same packed layout.
template <typename F>
std::vector<float> map2(const T * a, const T * b, F f) {
    std::vector<float> x = values(a), y = values(b);
    for (size_t i = 0; i < x.size(); ++i) x[i] = f(x[i], y[i]);
    return x;
}

// x holds consecutive rows of n values. For the row {1, 3} the mean is 2, the deviations are -1
// and 1, sum2 is 2, and the scale is 1 / sqrt(1 + 1e-5), about 0.999995.
std::vector<float> norm_ref(const std::vector<float> & x, int n) {
    std::vector<float> y(x.size());
    for (size_t r = 0; r < x.size() / n; ++r) {
        const float * p = &x[r * n];
        double sum = 0;
        for (int i = 0; i < n; ++i) sum += (double)p[i];
        const double mean = sum / n;
        double sum2 = 0;
        for (int i = 0; i < n; ++i) {
            // The deviation stays in double for the sum of squares, while the stored element is
            // narrowed to float before it is scaled. Squaring the narrowed value could change the
            // last bits of the scale.
            const double v = (double)p[i] - mean;
            y[r * n + i] = (float)v;
            sum2 += v * v;
        }
        // The epsilon is the float 1e-5f widened to double, which is not the same number as the
        // double 1e-5. It also keeps a constant row finite: sum2 is 0, the scale is about 316, and
        // the zero deviations stay zero.
        const float scale = (float)(1.0 / std::sqrt(sum2 / n + (double)1e-5f));
        for (int i = 0; i < n; ++i) y[r * n + i] *= scale;
    }
    return y;
}

// Each row of n values is rewritten in place in the copy y: subtract the maximum, take the
// exponential, then scale by the inverse of the sum. A row needs one finite value, because a sum
// of 0 gives an infinite scale and 0 times infinity is NaN.
std::vector<float> soft_max_ref(const std::vector<float> & x, int n) {
    std::vector<float> y(x);
    for (size_t r = 0; r < x.size() / n; ++r) {
        float * p = &y[r * n];
        double max = -INFINITY;
        for (int i = 0; i < n; ++i) max = std::fmax(max, (double)p[i]);
        double sum = 0;
        for (int i = 0; i < n; ++i) {
            // Negative infinity becomes an exact zero without passing through the exponential. The
            // subtraction is done in float, and exp_ref then rounds the difference to half, so the
            // largest element contributes exp(0) = 1.
            p[i] = p[i] == -INFINITY ? 0.0f : exp_ref(p[i] - (float)max);
            sum += (double)p[i];
        }
        // The inverse is narrowed to float before the multiplication. Dividing each element by the
        // double sum instead could round differently.
        const float scale = (float)(1.0 / sum);
        for (int i = 0; i < n; ++i) p[i] *= scale;
    }
    return y;
}

// Operands are drawn first, the expectation is written to w next, and the unevaluated node is
// returned for run_all. Row lengths such as 37, 13 and 27 are not multiples of 4 or 8, so a vector
// loop of such a width leaves a tail.
const KernelCase kCases[] = {
    {"add", true, [](ggml_v1_context * c, std::mt19937 & g, std::vector<float> & w) {
         T * a = filled(c, g, GGML_V1_TYPE_F32, 37, 10);
         T * b = filled(c, g, GGML_V1_TYPE_F32, 37, 10);
         w = map2(a, b, [](float x, float y) { return x + y; });
         return ggml_v1_add(c, a, b);
     }},
    {"add with strided src1", true, [](ggml_v1_context * c, std::mt19937 & g, std::vector<float> & w) {
         T * a = filled(c, g, GGML_V1_TYPE_F32, 6, 10);
         T * bt = filled(c, g, GGML_V1_TYPE_F32, 10, 6);
         T * b = ggml_v1_transpose(c, bt);
         std::vector<float> x = values(a), y = values(bt);
         // b is a 6 by 10 view of bt, so its column i in row j is bt's column j in row i. With i =
         // 2 and j = 3 the sum is x[20] + y[23].
         for (int j = 0; j < 10; ++j)
             for (int i = 0; i < 6; ++i) x[j * 6 + i] += y[i * 10 + j];
         w = x;
         return ggml_v1_add(c, a, b);
     }},
    {"sub", false, [](ggml_v1_context * c, std::mt19937 & g, std::vector<float> & w) {
         T * a = filled(c, g, GGML_V1_TYPE_F32, 13, 3);
         T * b = filled(c, g, GGML_V1_TYPE_F32, 13, 3);
         w = map2(a, b, [](float x, float y) { return x - y; });
         return ggml_v1_sub(c, a, b);
     }},
    {"mul", false, [](ggml_v1_context * c, std::mt19937 & g, std::vector<float> & w) {
         T * a = filled(c, g, GGML_V1_TYPE_F32, 13, 3);
         T * b = filled(c, g, GGML_V1_TYPE_F32, 13, 3);
         w = map2(a, b, [](float x, float y) { return x * y; });
         return ggml_v1_mul(c, a, b);
     }},
    {"div in place", false, [](ggml_v1_context * c, std::mt19937 & g, std::vector<float> & w) {
         T * a = filled(c, g, GGML_V1_TYPE_F32, 13, 3);
         T * b = filled(c, g, GGML_V1_TYPE_F32, 13, 3);
         // The quotients are taken before the node exists, since the in-place division puts its
         // result where a was.
         w = map2(a, b, [](float x, float y) { return x / y; });
         return ggml_v1_div_inplace(c, a, b);
     }},
    {"sqr", false, [](ggml_v1_context * c, std::mt19937 & g, std::vector<float> & w) {
         T * a = filled(c, g, GGML_V1_TYPE_F32, 19, 2);
         w = map1(a, [](float x) { return x * x; });
         return ggml_v1_sqr(c, a);
     }},
    {"sqrt", false, [](ggml_v1_context * c, std::mt19937 & g, std::vector<float> & w) {
         // The range 0 to 9 keeps the arguments of the square root from being negative.
         T * a = filled(c, g, GGML_V1_TYPE_F32, 19, 2, 1, 0, 9);
         w = map1(a, [](float x) { return std::sqrt(x); });
         return ggml_v1_sqrt(c, a);
     }},
    {"abs, sgn, neg, step, relu", false, [](ggml_v1_context * c, std::mt19937 & g, std::vector<float> & w) {
         T * a = filled(c, g, GGML_V1_TYPE_F32, 21, 2);
         // Zero and negative zero lie on the boundary of the comparisons, where sgn, step and relu
         // must give 0. NaN fails both comparisons too, but it comes through abs and makes the sum
         // NaN.
         ggml_v1_set_f32_1d(a, 3, 0.0f);
         ggml_v1_set_f32_1d(a, 12, -0.0f);
         ggml_v1_set_f32_1d(a, 17, NAN);
         w = map1(a, [](float x) {
             const float s = x > 0 ? 1.0f : x < 0 ? -1.0f : 0.0f;
             const float st = x > 0 ? 1.0f : 0.0f;
             const float r = x > 0 ? x : 0.0f;
             // The terms are added in the order of the graph built below, ((-|x| + sgn) + step) +
             // relu, because float addition is not associative. For x = 2 this is -2 + 1 + 1 + 2 =
             // 2, and for x = -2 it is -2 - 1 = -3.
             return -(std::fabs(x)) + s + st + r;
         });
         T * e = ggml_v1_add(c, ggml_v1_neg(c, ggml_v1_abs(c, a)), ggml_v1_sgn(c, a));
         // The graph is run node by node below: sources first.
         (void)e;
         return ggml_v1_add(c, ggml_v1_add(c, e, ggml_v1_step(c, a)), ggml_v1_relu(c, a));
     }},
    {"sum", false, [](ggml_v1_context * c, std::mt19937 & g, std::vector<float> & w) {
         T * a = filled(c, g, GGML_V1_TYPE_F32, 29, 3, 2);
         std::vector<float> x = values(a);
         // The 3 x 2 rows are summed in double one by one, and each row sum is narrowed before it
         // joins this float total. A single double sum over the 174 elements could end in
         // different bits.
         float total = 0;
         for (int r = 0; r < 6; ++r) {
             double s = 0;
             for (int i = 0; i < 29; ++i) s += x[r * 29 + i];
             total += (float)s;
         }
         w = {total};
         return ggml_v1_sum(c, a);
     }},
    {"mean", false, [](ggml_v1_context * c, std::mt19937 & g, std::vector<float> & w) {
         T * a = filled(c, g, GGML_V1_TYPE_F32, 29, 3, 2);
         std::vector<float> x = values(a);
         for (int r = 0; r < 6; ++r) {
             double s = 0;
             for (int i = 0; i < 29; ++i) s += x[r * 29 + i];
             // The row sum is narrowed to float first and then divided in float. Dividing in
             // double and narrowing afterwards could differ in the last bit.
             w.push_back((float)s / 29.0f);
         }
         return ggml_v1_mean(c, a);
     }},
    {"repeat", false, [](ggml_v1_context * c, std::mt19937 & g, std::vector<float> & w) {
         T * a = filled(c, g, GGML_V1_TYPE_F32, 3, 2);
         T * b = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 6, 4);
         std::vector<float> x = values(a);
         // The 3 by 2 source is tiled twice in both directions. Row 3, column 4 of the result
         // comes from source row 1, column 1, which is x[4].
         for (int r = 0; r < 4; ++r)
             for (int i = 0; i < 6; ++i) w.push_back(x[(r % 2) * 3 + i % 3]);
         return ggml_v1_repeat(c, a, b);
     }},
    {"gelu", true, [](ggml_v1_context * c, std::mt19937 & g, std::vector<float> & w) {
         T * a = filled(c, g, GGML_V1_TYPE_F32, 23, 9);
         // For an argument this small GELU is close to half of it, about 5e-5. That is below the
         // smallest normal half, about 6.1e-5, so the result is a subnormal half.
         ggml_v1_set_f32_1d(a, 0, 1e-4f);
         w = map1(a, gelu_ref);
         return ggml_v1_gelu(c, a);
     }},
    {"norm", true, [](ggml_v1_context * c, std::mt19937 & g, std::vector<float> & w) {
         T * a = filled(c, g, GGML_V1_TYPE_F32, 27, 5, 2);
         w = norm_ref(values(a), 27);
         return ggml_v1_norm(c, a);
     }},
    {"norm of a constant row", true, [](ggml_v1_context * c, std::mt19937 &, std::vector<float> & w) {
         T * a = ggml_v1_set_f32(ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 16, 3), 4.25f);
         // Sixteen times 4.25 is 68, and both the sum and the mean are exact, so every deviation
         // is exactly zero and the result can be compared by bits with 0.0f.
         w.assign(48, 0.0f);
         return ggml_v1_norm_inplace(c, a);
     }},
    {"scale", true, [](ggml_v1_context * c, std::mt19937 & g, std::vector<float> & w) {
         T * a = filled(c, g, GGML_V1_TYPE_F32, 35, 7);
         w = map1(a, [](float x) { return x * 0.125f; });
         return ggml_v1_scale(c, a, ggml_v1_new_f32(c, 0.125f));
     }},
    {"soft_max", true, [](ggml_v1_context * c, std::mt19937 & g, std::vector<float> & w) {
         T * a = filled(c, g, GGML_V1_TYPE_F32, 19, 6, 1, -8, 8);
         // Element 4 is in the first row, so that row mixes a masked value with finite ones while
         // the other rows stay finite.
         ggml_v1_set_f32_1d(a, 4, -INFINITY);
         w = soft_max_ref(values(a), 19);
         return ggml_v1_soft_max(c, a);
     }},
    {"soft_max of [0, -inf, 0] and [1000, 1000, x]", true, [](ggml_v1_context * c, std::mt19937 &, std::vector<float> & w) {
         T * a = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 3, 2);
         // exp(1000) overflows a float, so the second row depends on subtracting the maximum
         // first. Its two equal values become exp(0) = 1, the sum is 2, and the scale 0.5 gives
         // {0.5, 0.5, 0}.
         const float x[6] = {0, -INFINITY, 0, 1000, 1000, -INFINITY};
         memcpy(a->data, x, sizeof x);
         w = {0.5f, 0.0f, 0.5f, 0.5f, 0.5f, 0.0f};
         return ggml_v1_soft_max(c, a);
     }},
    {"diag_mask_inf", false, [](ggml_v1_context * c, std::mt19937 & g, std::vector<float> & w) {
         T * a = filled(c, g, GGML_V1_TYPE_F32, 5, 3, 2);
         w = values(a);
         for (int k = 0; k < 2; ++k) {
             // With 2 past columns, row j keeps columns 0 to 2 + j. Row 0 loses columns 3 and 4,
             // row 1 loses column 4 and row 2 loses none. A plane is 5 * 3 = 15 elements, hence k
             // * 15.
             w[k * 15 + 3] = w[k * 15 + 4] = w[k * 15 + 5 + 4] = -INFINITY;
         }
         return ggml_v1_diag_mask_inf(c, a, 2);
     }},
    {"get_rows f32", false, [](ggml_v1_context * c, std::mt19937 & g, std::vector<float> & w) {
         T * a = filled(c, g, GGML_V1_TYPE_F32, 7, 5);
         T * idx = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_I32, 3);
         // The indices are out of order and one is repeated, so rows must be picked by index
         // value, and the same row may be copied twice.
         const int32_t r[3] = {4, 0, 4};
         memcpy(idx->data, r, sizeof r);
         std::vector<float> x = values(a);
         for (int i : r) w.insert(w.end(), x.begin() + i * 7, x.begin() + i * 7 + 7);
         return ggml_v1_get_rows(c, a, idx);
     }},
    {"get_rows f16", false, [](ggml_v1_context * c, std::mt19937 & g, std::vector<float> & w) {
         T * a = filled(c, g, GGML_V1_TYPE_F16, 9, 3);
         T * idx = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_I32, 2);
         const int32_t r[2] = {2, 1};
         memcpy(idx->data, r, sizeof r);
         // The half values are widened to float when read. That conversion is exact, so the
         // expected rows need no further rounding.
         std::vector<float> x = values(a);
         for (int i : r) w.insert(w.end(), x.begin() + i * 9, x.begin() + i * 9 + 9);
         return ggml_v1_get_rows(c, a, idx);
     }},
    {"dup of a transposed f32 into f16 order", false, [](ggml_v1_context * c, std::mt19937 & g, std::vector<float> & w) {
         T * a = filled(c, g, GGML_V1_TYPE_F32, 5, 4);
         std::vector<float> x = values(a);
         // The transposed source is 4 wide and 5 high. Its row 1, column 2 is a's row 2, column 1,
         // which is x[11].
         for (int j = 0; j < 5; ++j)
             for (int i = 0; i < 4; ++i) w.push_back(x[i * 5 + j]);
         return ggml_v1_dup(c, ggml_v1_transpose(c, a));
     }},
    {"cpy f32 to f16", false, [](ggml_v1_context * c, std::mt19937 & g, std::vector<float> & w) {
         T * a = filled(c, g, GGML_V1_TYPE_F32, 11, 3);
         // The target is one row of 33 elements while the source is 11 by 3. The counts agree and
         // the comparison is flat, so the copy has to keep element order across the change of
         // shape.
         T * h = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F16, 33);
         w = map1(a, half_round);
         return ggml_v1_cpy(c, a, h);
     }},
    {"cpy f16 rows to f32", false, [](ggml_v1_context * c, std::mt19937 & g, std::vector<float> & w) {
         T * a = filled(c, g, GGML_V1_TYPE_F16, 12, 4);
         // The 4 byte offset skips two half values and the row step remains that of the 12 wide
         // tensor. Row 1 of the view is therefore x[14] to x[23].
         T * v = ggml_v1_view_2d(c, a, 10, 4, a->nb[1], 4);  // packed elements, padded rows
         std::vector<float> x = values(a);
         for (int j = 0; j < 4; ++j)
             for (int i = 0; i < 10; ++i) w.push_back(x[j * 12 + 2 + i]);
         return ggml_v1_cpy(c, v, ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 10, 4));
     }},
    {"cpy of a packed f32 in one block", false, [](ggml_v1_context * c, std::mt19937 & g, std::vector<float> & w) {
         T * a = filled(c, g, GGML_V1_TYPE_F32, 11, 3);
         w = values(a);
         // 11 by 3 and 3 by 11 both hold 33 elements, so the expectation is the source in its flat
         // order and not a transpose.
         return ggml_v1_cpy(c, a, ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 3, 11));
     }},
    {"cpy of a transposed f16 into f32", false, [](ggml_v1_context * c, std::mt19937 & g, std::vector<float> & w) {
         T * a = filled(c, g, GGML_V1_TYPE_F16, 6, 5);
         std::vector<float> x = values(a);
         for (int j = 0; j < 6; ++j)
             for (int i = 0; i < 5; ++i) w.push_back(x[i * 6 + j]);
         return ggml_v1_cpy(c, ggml_v1_transpose(c, a), ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 5, 6));
     }},
};

// Every node of the case, sources first, each through all three phases.
void run_all(T * node, int nth, std::vector<T *> & done) {
    // The null test ends the walk at a missing source. The search in done keeps a shared operand
    // or subexpression from running twice, which would apply an in-place node a second time.
    if (node == nullptr || std::find(done.begin(), done.end(), node) != done.end()) return;
    run_all(node->src0, nth, done);
    run_all(node->src1, nth, done);
    done.push_back(node);
    // Operands filled by the case have no operation and are recorded without being run.
    if (node->op != GGML_V1_OP_NONE) run_node(node, nth);
}

TEST(V1Kernels, AgainstScalarReferences) {
    for (const KernelCase & kc : kCases) {
        // Three and four tasks make the shares uneven: 10 rows leave a remainder of 1 or 2. The
        // cases with 3 or 2 rows also have fewer rows than four tasks.
        for (int nth : {1, 3, 4}) {
            if (nth > 1 && !kc.split) continue;
            SCOPED_TRACE(std::string(kc.what) + ", tasks " + std::to_string(nth));
            Ctx c(1 << 18);
            // The generator is seeded afresh for each task count, so a case has the same operands
            // and expectation whether it runs on one task or four.
            std::mt19937 rng(1234);
            std::vector<float> want;
            T * node = kc.make(c, rng, want);
            std::vector<T *> done;
            run_all(node, nth, done);
            const std::vector<float> got = values(node);
            // A size mismatch has to end the test here, because the loop below indexes want by the
            // length of got.
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); ++i) {
                // NaN results are checked for being NaN and not by bits, since sign and payload
                // may differ between two ways of computing them.
                if (std::isnan(want[i])) {
                    EXPECT_TRUE(std::isnan(got[i])) << i;
                } else {
                    // Comparing bit patterns separates -0 from 0, which a float comparison would
                    // accept as equal.
                    EXPECT_EQ(lectern::core::fp32_to_bits(got[i]), lectern::core::fp32_to_bits(want[i]))
                        << i << ": " << got[i] << " vs " << want[i];
                }
            }
        }
    }
}

TEST(V1Kernels, SumOfSmallMatrix) {
    Ctx c(1 << 12);
    T * a = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 3, 2);
    const float x[6] = {1, 2, 3, 4, 5, 6};
    memcpy(a->data, x, sizeof x);
    T * s = ggml_v1_sum(c, a);
    run_node(s, 1);
    // The row sums 6 and 15 and the total are small integers, exact in float, so no tolerance is
    // needed.
    EXPECT_EQ(ggml_v1_get_f32_1d(s, 0), 21.0f);
}

// The 4-bit rows: the whole blocks dequantised, the columns past them zero.
TEST(V1Kernels, GetRowsOfFourBitRows) {
    for (ggml_v1_type type : {GGML_V1_TYPE_Q4_0, GGML_V1_TYPE_Q4_1}) {
        Ctx c(1 << 14);
        // Of the 48 columns, the first 32 fill the block and the last 16 have no codes.
        T * a = ggml_v1_new_tensor_2d(c, type, 48, 2);  // one block per row
        std::mt19937 rng(7);
        // Random bytes give varied codes, but they also land in the scale fields and may form any
        // float there. Row 1 therefore gets known scales below and is the row that is fetched.
        for (size_t i = 0; i < ggml_v1_nbytes(a); ++i) static_cast<uint8_t *>(a->data)[i] = (uint8_t)rng();
        const float d[2] = {0.5f, -0.25f}, m[2] = {1.0f, -2.0f};
        char * row1 = static_cast<char *>(a->data) + a->nb[1];
        if (type == GGML_V1_TYPE_Q4_0) {
            memcpy(row1, &d[0], 4);
        } else {
            // The q4_1 block starts with its minimum, followed by the scale and then the codes.
            // The q4_0 block has just the scale in front, which is why codes begins at byte 8 or
            // at byte 4.
            memcpy(row1, &m[1], 4);
            memcpy(row1 + 4, &d[1], 4);
        }
        T * idx = ggml_v1_new_i32(c, 1);
        T * out = ggml_v1_get_rows(c, a, idx);
        // Filling the result with 99 first shows that the kernel itself writes the zeros in
        // columns 32 to 47. Otherwise zeros already in that memory could pass the test.
        ggml_v1_set_f32(out, 99.0f);
        run_node(out, 1);
        const uint8_t * codes = reinterpret_cast<const uint8_t *>(row1 + (type == GGML_V1_TYPE_Q4_0 ? 4 : 8));
        for (int i = 0; i < 48; ++i) {
            // Two columns share a byte: the even one has the low four bits, the odd one the high
            // four.
            const int q = i < 32 ? (i % 2 ? codes[i / 2] >> 4 : codes[i / 2] & 15) : 0;
            float want = 0.0f;
            // The scales and the minimum are exact in binary, so equality holds without a
            // tolerance. Code 11 gives (11 - 8) * 0.5 = 1.5 in q4_0 and 11 * -0.25 - 2 = -4.75 in
            // q4_1.
            if (i < 32) want = type == GGML_V1_TYPE_Q4_0 ? (float)(q - 8) * d[0] : (float)q * d[1] + m[1];
            EXPECT_EQ(ggml_v1_get_f32_1d(out, i), want) << i;
        }
    }
}

// Position p = n_past + i2 with mode 0; with mode 1 the positions before n_past stay as they are.
TEST(V1Kernels, RopeModes) {
    for (ggml_v1_type type : {GGML_V1_TYPE_F32, GGML_V1_TYPE_F16}) {
        for (int mode : {0, 1}) {
            SCOPED_TRACE(std::to_string(type) + " mode " + std::to_string(mode));
            Ctx c(1 << 16);
            std::mt19937 rng(99);
            // n_dims is odd and smaller than the row. The pairs start at columns 0, 2 and 4, so
            // the last one also turns column 5, while columns 6 and 7 keep their values.
            const int n_dims = 5, ne0 = 8, ne1 = 2, ne2 = 6, n_past = 3;
            T * a = filled(c, rng, type, ne0, ne1, ne2);
            std::vector<float> x = values(a), want = x;
            // Mode 0 turns all six planes at positions 3 to 8. Mode 1 starts at plane 3 and uses
            // the plane index itself, giving positions 3 to 5.
            for (int i2 = mode == 0 ? 0 : n_past; i2 < ne2; ++i2) {
                const int p = mode == 0 ? n_past + i2 : i2;
                for (int i1 = 0; i1 < ne1; ++i1)
                    for (int i0 = 0; i0 < n_dims; i0 += 2) {
                        // The angle falls with the column and grows with the position. For i0 = 2
                        // and p = 3 it is 10000^(-0.4) * 3, about 0.075.
                        const double theta = std::pow(10000.0, -(double)i0 / n_dims) * p;
                        const size_t k = (size_t)(i2 * ne1 + i1) * ne0 + i0;
                        // The pair is read from the untouched copy x and both results are computed
                        // before either is stored, because each of them needs both old values.
                        const double x0 = x[k], x1 = x[k + 1];
                        float r0 = (float)(x0 * std::cos(theta) - x1 * std::sin(theta));
                        float r1 = (float)(x0 * std::sin(theta) + x1 * std::cos(theta));
                        // For half tensors the double result is narrowed to float and then to
                        // half. Going straight from double to half could round differently.
                        if (type == GGML_V1_TYPE_F16) {
                            r0 = half_round(r0);
                            r1 = half_round(r1);
                        }
                        want[k] = r0;
                        want[k + 1] = r1;
                    }
            }
            T * r = ggml_v1_rope(c, a, n_past, n_dims, mode);
            run_node(r, 1);
            EXPECT_EQ(values(a), want);  // in place
            if (mode == 1) {
                EXPECT_EQ(std::vector<float>(want.begin(), want.begin() + ne0 * ne1 * n_past),
                          std::vector<float>(x.begin(), x.begin() + ne0 * ne1 * n_past));
            }
        }
    }
}

// The row division of ADD: blocks with the remainder on the last task when src1's rows are packed,
// every nth row otherwise.
TEST(V1Kernels, AddRowShares) {
    for (bool packed : {true, false}) {
        Ctx c(1 << 16);
        T * a = ggml_v1_set_f32(ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 2, 10), 0.0f);
        // The second form has the same 2 by 10 shape and the same ones, but its row elements lie
        // 10 floats apart. The difference in the shares thus comes from the layout alone.
        T * b = packed ? ggml_v1_set_f32(ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 2, 10), 1.0f)
                       : ggml_v1_transpose(c, ggml_v1_set_f32(ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 10, 2), 1.0f));
        T * s = ggml_v1_add(c, a, b);
        // A row that no task writes keeps -1 and fails the comparison.
        std::vector<int> owner(10, -1);
        for (int ith = 0; ith < 4; ++ith) {
            // The result is cleared before each task, so the ones found afterwards were written by
            // this task and not by an earlier one.
            ggml_v1_set_f32(s, 0.0f);
            ggml_v1_compute_params p = {GGML_V1_TASK_COMPUTE, ith, 4, 0, nullptr};
            ggml_v1_compute_forward(&p, s);
            for (int r = 0; r < 10; ++r)
                if (ggml_v1_get_f32_1d(s, 2 * r) == 1.0f) owner[r] = ith;
        }
        // Ten rows over four tasks give blocks of 10 / 4 = 2, and the last task takes 2 + 2 = 4.
        // In the strided form row r belongs to task r % 4.
        const std::vector<int> want = packed ? std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3, 3, 3}
                                             : std::vector<int>{0, 1, 2, 3, 0, 1, 2, 3, 0, 1};
        EXPECT_EQ(owner, want);
    }
}

// text is the condition expected in the failure report, and make builds a node and runs it into
// that stop.
struct Stop {
    const char * text;
    std::function<void(ggml_v1_context *)> make;
};

// Runs one phase for one task on the calling thread, so a stop can be tied to the phase in which
// it must occur. No work buffer is passed.
void compute(T * node, ggml_v1_task_type phase = GGML_V1_TASK_COMPUTE, int ith = 0, int nth = 1) {
    ggml_v1_compute_params p = {phase, ith, nth, 0, nullptr};
    ggml_v1_compute_forward(&p, node);
}

// Several entries build a node and then change its ne, nb, op or a source, so that the kernel
// meets operands that no longer fit together. The last two take rows 3 and -1, just past either
// end of a table or below it.
const Stop kStops[] = {
    {"false", [](ggml_v1_context * c) { compute(ggml_v1_cpy(c, ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F32, 32), ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_Q4_0, 32))); }},
    {"false", [](ggml_v1_context * c) { compute(ggml_v1_sqr(c, ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F16, 4)), GGML_V1_TASK_INIT); }},
    {"false", [](ggml_v1_context * c) { compute(ggml_v1_gelu(c, ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_I32, 4))); }},
    {"false", [](ggml_v1_context * c) { T * t = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F32, 4); t->op = GGML_V1_OP_COUNT; compute(t); }},
    {"false", [](ggml_v1_context * c) { compute(ggml_v1_mul_mat(c, ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_I32, 4, 2), ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 4, 3))); }},
    {"ne0 == ne01", [](ggml_v1_context * c) { T * m = ggml_v1_mul_mat(c, ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F16, 4, 2), ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 4, 3)); m->ne[0] = 3; compute(m, GGML_V1_TASK_FINALIZE); }},
    {"P >= 0", [](ggml_v1_context * c) { T * q = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 4, 3); T * k = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 4, 2); T * f = ggml_v1_flash_attn(c, q, k, ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 2, 4), false); compute(f); }},
    {"false", [](ggml_v1_context * c) { T * k = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 4, 2); compute(ggml_v1_flash_ff(c, k, k, k, k, k)); }},
    {"t == 0 || t == 1", [](ggml_v1_context * c) { T * k = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F16, 4, 2); T * f = ggml_v1_flash_attn(c, k, k, k, false); ggml_v1_set_i32(f->opt[1], 2); compute(f, GGML_V1_TASK_FINALIZE); }},
    {"params->ith == 0", [](ggml_v1_context * c) { compute(ggml_v1_dup(c, ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F32, 4)), GGML_V1_TASK_INIT, 1, 2); }},
    {"ggml_v1_is_contiguous(dst)", [](ggml_v1_context * c) { T * a = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 2, 2); T * d = ggml_v1_cpy(c, a, ggml_v1_transpose(c, ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 2, 2))); d->nb[0] = 8; compute(d, GGML_V1_TASK_FINALIZE); }},
    {"ggml_v1_are_same_shape(src0, src1) && ggml_v1_are_same_shape(src0, dst)", [](ggml_v1_context * c) { T * a = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F32, 4); T * s = ggml_v1_add(c, a, a); s->src1 = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F32, 5); compute(s, GGML_V1_TASK_INIT); }},
    {"nb0 == sizeof(float)", [](ggml_v1_context * c) { T * a = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F32, 4); T * s = ggml_v1_add(c, a, a); s->nb[0] = 8; compute(s); }},
    {"ggml_v1_is_contiguous(src0)", [](ggml_v1_context * c) { T * a = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 4, 4); T * s = ggml_v1_soft_max(c, a); s->src0 = ggml_v1_transpose(c, a); compute(s, GGML_V1_TASK_FINALIZE); }},
    {"ggml_v1_is_scalar(src1)", [](ggml_v1_context * c) { T * a = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F32, 4); T * s = ggml_v1_scale(c, a, ggml_v1_new_f32(c, 1)); s->src1 = a; compute(s, GGML_V1_TASK_INIT); }},
    {"src0->nb[0] == sizeof(float)", [](ggml_v1_context * c) { T * a = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 4, 4); T * t = ggml_v1_transpose(c, a); T * n = ggml_v1_norm(c, t); compute(n, GGML_V1_TASK_INIT); compute(n); }},
    {"r >= 0 && r < src0->ne[1]", [](ggml_v1_context * c) { compute(ggml_v1_get_rows(c, ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 4, 3), ggml_v1_new_i32(c, 3))); }},
    {"r >= 0 && r < src0->ne[1]", [](ggml_v1_context * c) { compute(ggml_v1_get_rows(c, ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F16, 4, 3), ggml_v1_new_i32(c, -1))); }},
};

TEST(V1Kernels, Stops) {
    for (const Stop & s : kStops) {
        SCOPED_TRACE(s.text);
        // The death test runs the block in a child process, so the abort doesn't end the loop. The
        // context is created inside the block and belongs to that process.
        EXPECT_DEATH(
            {
                Ctx c(1 << 14);
                s.make(c);
            },
            report(s.text));
    }
}

// Views compute nothing; an operation value past the count does nothing.
TEST(V1Kernels, NothingToCompute) {
    Ctx c(1 << 12);
    T * f = ggml_v1_set_f32(ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 4, 2), 3.0f);
    // These four results share f's data, so a kernel that wrote through one of them would show up
    // in the check at the end.
    for (T * v : {ggml_v1_transpose(c, f), ggml_v1_reshape_2d(c, f, 2, 4), ggml_v1_view_1d(c, f, 2, 4),
                  ggml_v1_permute(c, f, 1, 0, 2, 3)}) {
        run_node(v, 2);
    }
    // GGML_V1_OP_COUNT itself stops the process, as an entry of kStops expects, while this larger
    // value must leave the tensor as it is.
    f->op = static_cast<ggml_v1_op>(40);
    run_node(f, 1);
    EXPECT_EQ(ggml_v1_get_f32_1d(f, 7), 3.0f);
}

}  // namespace
