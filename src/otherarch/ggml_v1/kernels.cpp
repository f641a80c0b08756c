// The v1 forward kernels. Their arithmetic is this generation's own and fixed element by element:
// nothing is fused, the reductions (SUM, MEAN, NORM, SOFT_MAX) run in index order in double, GELU
// and the soft-max exponent are table lookups at the input rounded to half, and ROPE rotates in
// double. The row loops that compute the same thing as the current library's (element-wise
// arithmetic, scaling, sign tricks, table rows, ordered double sums) are core's.
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <vector>

#include "core/fp16.h"
#include "core/kernels/unary.h"
#include "core/tensor/shape.h"
#include "core/vec.h"
#include "otherarch/ggml_v1/assert.h"
#include "otherarch/ggml_v1/kernels.h"
#include "otherarch/ggml_v1/policy.h"
#include "otherarch/ggml_v1/quants.h"

// The shape predicates under the names the kernels' checks print.
namespace {

bool ggml_v1_are_same_shape(const ggml_v1_tensor * a, const ggml_v1_tensor * b) {
    return lectern::core::tensor::are_same_shape(a, b);
}
bool ggml_v1_is_contiguous(const ggml_v1_tensor * t) {
    return lectern::core::tensor::is_contiguous<lectern::v1::policy>(t);
}
bool ggml_v1_is_scalar(const ggml_v1_tensor * t) { return lectern::core::tensor::is_scalar(t); }

}  // namespace

namespace lectern::v1 {

namespace {

namespace shape = core::tensor;
namespace rows = kernels::unary_detail;

using params_t = ggml_v1_compute_params;
using tensor_t = ggml_v1_tensor;

// Kernels that call this make their checks first and return in the other phases, so a bad node
// stops the run before any data is written.
bool is_compute(const params_t * p) { return p->type == GGML_V1_TASK_COMPUTE; }
bool contiguous(const tensor_t * t) { return shape::is_contiguous<policy>(t); }
bool same_shape(const tensor_t * a, const tensor_t * b) { return shape::are_same_shape(a, b); }
// The three outer extents folded into one row count: ne = {8, 3, 2, 1} gives 6 rows. Callers that
// then step by nb[1] alone count on each plane starting right where the previous one ends.
int nrows(const tensor_t * t) { return t->ne[1] * t->ne[2] * t->ne[3]; }

// The offset is in bytes, as the nb strides are, and not in elements of T. Nothing compares T with
// the tensor's type, so the caller has to pick the right one.
template <typename T = float>
T * at(const tensor_t * t, size_t offset) {
    return reinterpret_cast<T *>(static_cast<char *>(t->data) + offset);
}

// Rows [ir0, ir1) of nr split in blocks of ceil(nr / nth): the share of GELU, SCALE and SOFT_MAX.
struct block_share {
    int ir0, ir1;
    // The last blocks can be short or empty. With nr = 10 and nth = 4, dr is 3 and the shares are
    // [0,3), [3,6), [6,9), [9,10). With nr = 5 and nth = 4, dr is 2 and the last task gets ir0 =
    // 6, ir1 = 5, which a loop from ir0 while below ir1 never enters.
    block_share(int nr, const params_t * p) {
        const int dr = (nr + p->nth - 1) / p->nth;
        ir0 = dr * p->ith;
        ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    }
};

// f(n, y, x[, z]) over every flat row: row j of each tensor at j times its nb[1].
template <typename F>
void each_flat_row(const tensor_t * dst, const tensor_t * src0, F f) {
    // src0 alone sets the number and length of the rows. nb[2] and nb[3] are never read, so both
    // tensors need their planes back to back and their rows packed. The cast to size_t keeps the
    // row offset from overflowing an int.
    const int n = nrows(src0);
    const int nc = src0->ne[0];
    for (int j = 0; j < n; ++j) {
        f(nc, at(dst, (size_t)j * dst->nb[1]), at<const float>(src0, (size_t)j * src0->nb[1]));
    }
}

// The two-operand form of the walk above. src1 is stepped with src0's extents and is not
// broadcast, so it must have at least as many rows and columns as src0.
template <typename F>
void each_flat_row2(const tensor_t * dst, const tensor_t * src0, const tensor_t * src1, F f) {
    const int n = nrows(src0);
    const int nc = src0->ne[0];
    for (int j = 0; j < n; ++j) {
        f(nc, at(dst, (size_t)j * dst->nb[1]), at<const float>(src0, (size_t)j * src0->nb[1]),
          at<const float>(src1, (size_t)j * src1->nb[1]));
    }
}

// ---- rows without a core counterpart ----

void row_sqrt(int64_t n, float * y, const float * x) {
    int64_t i = 0;
    // Both the vector and the scalar square root are correctly rounded, so an element gets the
    // same value whether it falls in a block of eight or in the tail.
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_sqrt_ps(_mm256_loadu_ps(x + i)));
    for (; i < n; ++i) y[i] = std::sqrt(x[i]);
}

// 1 where x > 0, -1 where x < 0, else 0 (-0 and NaN included).
void row_sgn(int64_t n, float * y, const float * x) {
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f), minus = _mm256_set1_ps(-1.0f);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        // The ordered comparisons are false for NaN, and each true lane keeps the bits of 1 or -1.
        // At most one of pos and neg is non-zero in a lane, so the OR below merges them without
        // mixing bits.
        const __m256 pos = _mm256_and_ps(_mm256_cmp_ps(v, zero, _CMP_GT_OQ), one);
        const __m256 neg = _mm256_and_ps(_mm256_cmp_ps(v, zero, _CMP_LT_OQ), minus);
        _mm256_storeu_ps(y + i, _mm256_or_ps(pos, neg));
    }
    for (; i < n; ++i) y[i] = core::sgn_f32(x[i]);
}

void row_step(int64_t n, float * y, const float * x) {
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // The comparison mask selects the bits of 1.0 or leaves 0.0, so zero, negative and NaN
        // lanes all come out as 0.
        _mm256_storeu_ps(y + i, _mm256_and_ps(_mm256_cmp_ps(_mm256_loadu_ps(x + i), zero, _CMP_GT_OQ), one));
    }
    for (; i < n; ++i) y[i] = core::step_f32(x[i]);
}

// Writes x - mean (rounded to float) into y and returns the sum in double, in index order, of the
// unrounded squared differences.
double centre_row(int n, float * y, const float * x, double mean) {
    double sum2 = 0.0;
    int i = 0;
    const __m256d m4 = _mm256_set1_pd(mean);
    for (; i + 4 <= n; i += 4) {
        // Widening to double before the subtraction keeps the difference from being rounded to
        // float until it is stored in y. The sum uses the wide value. For x = 1, 2, 3, 4 and mean
        // 2.5, y is -1.5, -0.5, 0.5, 1.5 and the sum is 5.
        const __m256d v = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(x + i)), m4);
        _mm_storeu_ps(y + i, _mm256_cvtpd_ps(v));
        alignas(32) double sq[4];
        _mm256_store_pd(sq, _mm256_mul_pd(v, v));
        // The four squares are added one at a time, not as a vector of partial sums.
        // Floating-point addition is not associative, so another grouping could change the last
        // bits and break the index order that the scalar tail continues.
        sum2 += sq[0];
        sum2 += sq[1];
        sum2 += sq[2];
        sum2 += sq[3];
    }
    for (; i < n; ++i) {
        const double v = (double)x[i] - mean;
        y[i] = (float)v;
        sum2 += v * v;
    }
    return sum2;
}

// The largest element (NaNs skipped), from minus infinity: every float widens to double exactly,
// so the float maximum is the double one rounded back.
float row_max(int n, const float * p) {
    // The vector maximum returns its second operand when either one is NaN, which is why the
    // running maximum has to stay second in the call below. An empty row, or one holding only
    // NaNs, returns minus infinity.
    __m256 m8 = _mm256_set1_ps(-INFINITY);
    int i = 0;
    for (; i + 8 <= n; i += 8) m8 = _mm256_max_ps(_mm256_loadu_ps(p + i), m8);  // a NaN lane keeps m8
    alignas(32) float m[8];
    _mm256_store_ps(m, m8);
    float max = -INFINITY;
    for (int k = 0; k < 8; ++k) max = m[k] > max ? m[k] : max;
    for (; i < n; ++i) max = p[i] > max ? p[i] : max;
    return max;
}

// p[i] = exp(p[i] - max) through the half table (0 where p[i] is minus infinity); returns the sum
// of the new values in double, in index order.
double exp_row(int n, float * p, float max) {
    // Subtracting the row's maximum makes the largest exponent 0, so the largest new value is
    // about 1 and large inputs cannot overflow. The row is overwritten in place, so max must have
    // been taken beforehand.
    double sum = 0.0;
    int i = 0;
    const __m256 m8 = _mm256_set1_ps(max);
    const __m256 ninf = _mm256_set1_ps(-INFINITY);
    for (; i + 8 <= n; i += 8) {
        const __m256 x = _mm256_loadu_ps(p + i);
        alignas(16) uint16_t h[8];
        // The difference is rounded to the nearest half and its 16 bits serve directly as the
        // table index. The table's entries are halves too, widened again after the lookup.
        _mm_store_si128(reinterpret_cast<__m128i *>(h), _mm256_cvtps_ph(_mm256_sub_ps(x, m8), 0));
        for (int k = 0; k < 8; ++k) h[k] = table_exp_f16[h[k]];
        __m256 v = _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i *>(h)));
        // Lanes that held minus infinity are forced to 0 from the original x, not from the
        // difference: if max is minus infinity as well, the difference is NaN and the lookup alone
        // would not give 0.
        v = _mm256_andnot_ps(_mm256_cmp_ps(x, ninf, _CMP_EQ_OQ), v);
        _mm256_storeu_ps(p + i, v);
        alignas(32) float e[8];
        _mm256_store_ps(e, v);
        // Masked lanes add 0.0 here, which leaves the sum as it was, so this agrees with the tail,
        // where such elements are skipped.
        for (int k = 0; k < 8; ++k) sum += (double)e[k];
    }
    for (; i < n; ++i) {
        if (p[i] == -INFINITY) {
            p[i] = 0.0f;
            continue;
        }
        const float val = table_f32_f16[table_exp_f16[core::fp32_to_fp16(p[i] - max)]];
        sum += (double)val;
        p[i] = val;
    }
    return sum;
}

// ---- copies ----

void copy_convert(const tensor_t * src0, const void * from, int to_type, void * to, int n) {
    // src0 is consulted only for its type; the data comes from the pointer, n packed elements at a
    // time. Equal types are copied bit for bit, the two float types convert into each other, and
    // any other pair stops.
    if (src0->type == to_type) {
        memcpy(to, from, (size_t)n * policy::traits(to_type).type_size);
    } else if (src0->type == GGML_V1_TYPE_F16 && to_type == GGML_V1_TYPE_F32) {
        core::fp16_to_fp32_row(static_cast<const uint16_t *>(from), static_cast<float *>(to), n);
    } else if (src0->type == GGML_V1_TYPE_F32 && to_type == GGML_V1_TYPE_F16) {
        core::fp32_to_fp16_row(static_cast<const float *>(from), static_cast<uint16_t *>(to), n);
    } else {
        GGML_V1_ASSERT(false);
    }
}

}  // namespace

// DUP and CPY: src0 (f16 or f32) into dst, packed in element order.
void forward_dup(const params_t * params, tensor_t * dst) {
    const tensor_t * src0 = dst->src0;
    // The copy is not divided among tasks: the output position runs through dst from its start, so
    // a second task would write the same bytes again.
    GGML_V1_ASSERT(params->ith == 0);
    GGML_V1_ASSERT(ggml_v1_is_contiguous(dst));
    GGML_V1_ASSERT(ggml_v1_nelements(dst) == ggml_v1_nelements(src0));
    if (!is_compute(params)) return;

    // Only the element counts have to agree, not the shapes. With both sides packed and of one
    // type, element order is byte order and a single block copy does it, even from 4 x 6 to 8 x 3.
    if (contiguous(src0) && src0->type == dst->type) {
        memcpy(dst->data, src0->data, (size_t)ggml_v1_nelements(dst) * policy::traits(src0->type).type_size);
        return;
    }
    const size_t es = policy::traits(src0->type).type_size;
    const size_t des = policy::traits(dst->type).type_size;
    const int ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    char * out = static_cast<char *>(dst->data);
    // Elements are packed within a row, though the rows themselves may lie apart or in another
    // order. Each row is found through the source strides and converted in one call, while the
    // output simply advances by a row's bytes.
    if (src0->nb[0] == es) {
        for (int i03 = 0; i03 < ne03; ++i03)
            for (int i02 = 0; i02 < ne02; ++i02)
                for (int i01 = 0; i01 < ne01; ++i01) {
                    const char * row = at<const char>(src0, i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3]);
                    copy_convert(src0, row, dst->type, out, ne00);
                    out += (size_t)ne00 * des;
                }
        return;
    }
    // The source's elements are spread out, as in a transposed view, so each is located on its
    // own. An f32 view with ne = {2, 3} and nb = {12, 4} is read at byte offsets 0, 12, 4, 16, 8,
    // 20 and written out in that order.
    for (int i03 = 0; i03 < ne03; ++i03)
        for (int i02 = 0; i02 < ne02; ++i02)
            for (int i01 = 0; i01 < ne01; ++i01)
                for (int i00 = 0; i00 < ne00; ++i00) {
                    const char * e = at<const char>(src0, i00 * src0->nb[0] + i01 * src0->nb[1] +
                                                              i02 * src0->nb[2] + i03 * src0->nb[3]);
                    copy_convert(src0, e, dst->type, out, 1);
                    out += des;
                }
}

void forward_add(const params_t * params, tensor_t * dst) {
    const tensor_t * src0 = dst->src0;
    const tensor_t * src1 = dst->src1;
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, src1) && ggml_v1_are_same_shape(src0, dst));
    if (!is_compute(params)) return;
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
    // dst and src0 must have packed rows on either path below; only src1 may have its elements
    // spaced apart.
    GGML_V1_ASSERT(nb0 == sizeof(float));
    GGML_V1_ASSERT(nb00 == sizeof(float));

    const int ith = params->ith, nth = params->nth;
    const int n = nrows(src0), nc = src0->ne[0];
    auto row = [&](int j) {
        return std::make_tuple(at(dst, (size_t)j * dst->nb[1]), at<const float>(src0, (size_t)j * src0->nb[1]),
                               at<const char>(src1, (size_t)j * src1->nb[1]));
    };
    if (src1->nb[0] == sizeof(float)) {
        // Packed rows are shared out in blocks of n / nth rounded down, with the remainder going
        // to the last task: 10 rows over 4 tasks split as 2, 2, 2, 4. With fewer rows than tasks,
        // the last task does them all.
        const int j0 = (n / nth) * ith;
        const int j1 = ith == nth - 1 ? n : (n / nth) * (ith + 1);
        for (int j = j0; j < j1; ++j) {
            auto [z, x, y] = row(j);
            vec::add_f32(nc, z, x, reinterpret_cast<const float *>(y));
        }
    } else {
        const size_t nb10 = src1->nb[0];
        // Here the rows are dealt out in turn: with 3 tasks, task 1 takes rows 1, 4, 7 and so on.
        // As in the block split, each row belongs to exactly one task, so the tasks need no
        // locking.
        for (int j = ith; j < n; j += nth) {
            auto [z, x, y] = row(j);
            for (int i = 0; i < nc; ++i) {
                float v;
                memcpy(&v, y + i * nb10, sizeof v);
                z[i] = x[i] + v;
            }
        }
    }
}

// From here to RELU the params go unused: one call covers every row, with no share per task and no
// shape check, so the extents of src0 have to fit the other tensors.
void forward_sub(const params_t *, tensor_t * dst) { each_flat_row2(dst, dst->src0, dst->src1, vec::sub_f32); }
void forward_mul(const params_t *, tensor_t * dst) { each_flat_row2(dst, dst->src0, dst->src1, vec::mul_f32); }
void forward_div(const params_t *, tensor_t * dst) { each_flat_row2(dst, dst->src0, dst->src1, vec::div_f32); }
void forward_sqr(const params_t *, tensor_t * dst) { each_flat_row(dst, dst->src0, rows::row_sqr); }
void forward_sqrt(const params_t *, tensor_t * dst) { each_flat_row(dst, dst->src0, row_sqrt); }
void forward_abs(const params_t *, tensor_t * dst) { each_flat_row(dst, dst->src0, rows::row_abs); }
void forward_sgn(const params_t *, tensor_t * dst) { each_flat_row(dst, dst->src0, row_sgn); }
void forward_neg(const params_t *, tensor_t * dst) { each_flat_row(dst, dst->src0, rows::row_neg); }
void forward_step(const params_t *, tensor_t * dst) { each_flat_row(dst, dst->src0, row_step); }
void forward_relu(const params_t *, tensor_t * dst) { each_flat_row(dst, dst->src0, rows::row_relu); }

// Each row summed in double and rounded, the row sums added in float.
void forward_sum(const params_t *, tensor_t * dst) {
    const tensor_t * src0 = dst->src0;
    float total = 0.0f;
    for (int i03 = 0; i03 < src0->ne[3]; ++i03)
        for (int i02 = 0; i02 < src0->ne[2]; ++i02)
            for (int i01 = 0; i01 < src0->ne[1]; ++i01) {
                const float * x = at<const float>(src0, i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3]);
                // The cast comes before the addition on purpose: each row's double sum is rounded
                // to float, then added in float. Keeping the total in double could change the last
                // bits of the result. A tensor with no rows gives 0.
                total += (float)vec::sum_f64(x, src0->ne[0]);
            }
    *static_cast<float *>(dst->data) = total;
}

void forward_mean(const params_t *, tensor_t * dst) {
    const tensor_t * src0 = dst->src0;
    // The row's sum is rounded to float and then divided in float, unlike NORM, which divides in
    // double. Each source row gives one value in dst, placed by dst's own strides.
    const float n = (float)src0->ne[0];
    for (int i03 = 0; i03 < src0->ne[3]; ++i03)
        for (int i02 = 0; i02 < src0->ne[2]; ++i02)
            for (int i01 = 0; i01 < src0->ne[1]; ++i01) {
                const float * x = at<const float>(src0, i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3]);
                *at(dst, i01 * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3]) = (float)vec::sum_f64(x, src0->ne[0]) / n;
            }
}

// The first plane of src0 tiled over the first plane of dst.
void forward_repeat(const params_t *, tensor_t * dst) {
    const tensor_t * src0 = dst->src0;
    const int ne00 = src0->ne[0], ne01 = src0->ne[1];
    // Keeps the divisions below from dividing by zero; an empty source leaves dst untouched.
    if (ne00 < 1 || ne01 < 1) return;
    const int nr0 = dst->ne[0] / ne00, nr1 = dst->ne[1] / ne01;
    for (int i1 = 0; i1 < nr1; ++i1)
        for (int i0 = 0; i0 < nr0; ++i0)
            for (int i01 = 0; i01 < ne01; ++i01) {
                // Tile (i1, i0) starts at row i1 * ne01 and column i0 * ne00. With a source of 2
                // columns and 3 rows, row 2 of tile (1, 1) lands in dst row 5 from column 2. The
                // copy moves whole f32 rows, so both sides must be packed along a row.
                memcpy(at(dst, (size_t)(i1 * ne01 + i01) * dst->nb[1] + (size_t)i0 * ne00 * dst->nb[0]),
                       at<const float>(src0, (size_t)i01 * src0->nb[1]), (size_t)ne00 * sizeof(float));
            }
}

void forward_gelu(const params_t * params, tensor_t * dst) {
    const tensor_t * src0 = dst->src0;
    GGML_V1_ASSERT(ggml_v1_is_contiguous(src0));
    GGML_V1_ASSERT(ggml_v1_is_contiguous(dst));
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, dst));
    if (!is_compute(params)) return;
    const block_share s(nrows(src0), params);
    for (int j = s.ir0; j < s.ir1; ++j) {
        rows::table_row(src0->ne[0], at(dst, (size_t)j * dst->nb[1]), at<const float>(src0, (size_t)j * src0->nb[1]),
                        table_gelu_f16);
    }
}

// Each row centred on its mean and divided by its root mean square (plus eps), in double.
void forward_norm(const params_t * params, tensor_t * dst) {
    const tensor_t * src0 = dst->src0;
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, dst));
    if (!is_compute(params)) return;
    GGML_V1_ASSERT(src0->nb[0] == sizeof(float));
    // The constant is the float nearest to 1e-5, widened. Writing it as a double literal would
    // give a slightly different value and could change results.
    const double eps = (double)1e-5f;
    const int n = src0->ne[0];
    for (int i03 = 0; i03 < src0->ne[3]; ++i03)
        for (int i02 = 0; i02 < src0->ne[2]; ++i02)
            for (int i01 = params->ith; i01 < src0->ne[1]; i01 += params->nth) {
                const float * x = at<const float>(src0, i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3]);
                float * y = at(dst, i01 * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3]);
                const double mean = vec::sum_f64(x, n) / n;
                const double sum2 = centre_row(n, y, x, mean);
                // eps keeps a constant row finite: its squared differences sum to 0, the factor is
                // about 316, and the centred zeros stay 0. For 1, 2, 3, 4 the sum is 5, the mean
                // square 1.25 and the factor about 0.894. It multiplies the centred values already
                // rounded to float in y.
                const float scale = (float)(1.0 / std::sqrt(sum2 / n + eps));
                vec::scale_f32(n, y, scale);
            }
}

// dst shares src0's data: its own rows are scaled.
void forward_scale(const params_t * params, tensor_t * dst) {
    const tensor_t * src0 = dst->src0;
    const tensor_t * src1 = dst->src1;
    GGML_V1_ASSERT(ggml_v1_is_contiguous(src0));
    GGML_V1_ASSERT(ggml_v1_is_contiguous(dst));
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, dst));
    GGML_V1_ASSERT(ggml_v1_is_scalar(src1));
    if (!is_compute(params)) return;
    const float v = *static_cast<const float *>(src1->data);
    const block_share s(nrows(src0), params);
    // Values are read and written through dst alone; src0 gives only the extents. Since the
    // scaling is in place, a row handled twice would be scaled twice, which the disjoint block
    // shares prevent.
    for (int j = s.ir0; j < s.ir1; ++j) vec::scale_f32(src0->ne[0], at(dst, (size_t)j * dst->nb[1]), v);
}

// Rows of src0 picked by the i32 indices in src1, as f32. A 4-bit row gives its whole blocks;
// the columns past them have no values and are written as 0.
void forward_get_rows(const params_t *, tensor_t * dst) {
    const tensor_t * src0 = dst->src0;
    const tensor_t * src1 = dst->src1;
    const int nr = ggml_v1_nelements(src1);
    const int nc = src0->ne[0];
    const int32_t * idx = static_cast<const int32_t *>(src1->data);
    for (int i = 0; i < nr; ++i) {
        const int r = idx[i];
        // The index is data, so it is checked before it becomes an address. Indices may repeat or
        // come in any order: output row i depends only on idx[i].
        GGML_V1_ASSERT(r >= 0 && r < src0->ne[1]);
        const char * row = at<const char>(src0, (size_t)r * src0->nb[1]);
        float * y = at(dst, (size_t)i * dst->nb[1]);
        switch (src0->type) {
            case GGML_V1_TYPE_F32:
                memcpy(y, row, (size_t)nc * sizeof(float));
                break;
            case GGML_V1_TYPE_F16:
                core::fp16_to_fp32_row(reinterpret_cast<const uint16_t *>(row), y, nc);
                break;
            case GGML_V1_TYPE_Q4_0:
            case GGML_V1_TYPE_Q4_1: {
                if (src0->type == GGML_V1_TYPE_Q4_0) {
                    dequantize_row_q4_0(row, y, nc);
                } else {
                    dequantize_row_q4_1(row, y, nc);
                }
                // For nc = 70 this is 64, so columns 64 to 69 are cleared; for a multiple of 32
                // nothing is. Zero bytes are 0.0 as floats.
                const int whole = nc / 32 * 32;
                memset(y + whole, 0, (size_t)(nc - whole) * sizeof(float));
                break;
            }
            default:
                GGML_V1_ASSERT(false);
        }
    }
}

// Minus infinity above the diagonal shifted by n_past, in every matrix; nothing else is written.
void forward_diag_mask_inf(const params_t *, tensor_t * dst) {
    const tensor_t * src0 = dst->src0;
    const int n_past = *static_cast<const int32_t *>(dst->src1->data);
    const int n = nrows(src0), nc = src0->ne[0], nr = src0->ne[1];
    // nr is the divisor on the next line, so a tensor without rows has to leave first.
    if (nr == 0) return;
    const int nz = n / nr;
    for (int k = 0; k < nz; ++k)
        for (int j = 0; j < nr; ++j)
            for (int i = n_past; i < nc; ++i) {
                // With n_past = 2 and 5 columns, row 0 loses columns 3 and 4, row 1 loses column
                // 4, and row 2 loses none. The other elements must already be in dst. SOFT_MAX
                // later turns each masked element into a weight of exactly 0.
                if (i > n_past + j) *at(dst, k * dst->nb[2] + j * dst->nb[1] + i * dst->nb[0]) = -INFINITY;
            }
}

// dst shares src0's data: each of its rows becomes its soft-max.
void forward_soft_max(const params_t * params, tensor_t * dst) {
    const tensor_t * src0 = dst->src0;
    GGML_V1_ASSERT(ggml_v1_is_contiguous(src0));
    GGML_V1_ASSERT(ggml_v1_is_contiguous(dst));
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, dst));
    if (!is_compute(params)) return;
    const int nc = src0->ne[0];
    const block_share s(nrows(src0), params);
    for (int j = s.ir0; j < s.ir1; ++j) {
        float * p = at(dst, (size_t)j * dst->nb[1]);
        // The maximum is an argument, so it is complete before exp_row starts to overwrite the
        // same row. For 1, 2, 3 the exponentials are about 0.135, 0.368 and 1, their sum is 1.503,
        // and the scaled row is about 0.090, 0.245, 0.665.
        const double sum = exp_row(nc, p, row_max(nc, p));
        vec::scale_f32(nc, p, (float)(1.0 / sum));
    }
}

// Adjacent pairs below n_dims rotated by position times 10000^(-i0 / n_dims), in double. With
// mode 0 position i2 is n_past + i2; otherwise the positions before n_past are left alone.
void forward_rope(const params_t *, tensor_t * dst) {
    const tensor_t * src0 = dst->src0;
    const int32_t * args = static_cast<const int32_t *>(dst->src1->data);
    const int n_past = args[0], n_dims = args[1], mode = args[2];
    // Strides as this generation keeps them: 32-bit.
    const int64_t nb0 = (int32_t)src0->nb[0], nb1 = (int32_t)src0->nb[1];
    const int64_t nb2 = (int32_t)src0->nb[2], nb3 = (int32_t)src0->nb[3];
    const bool half = src0->type == GGML_V1_TYPE_F16;
    // One pair for each even column below n_dims, so 5 gives pairs starting at 0, 2 and 4. Zero or
    // a negative n_dims gives none, and nothing is rotated.
    const int pairs = n_dims > 0 ? (n_dims + 1) / 2 : 0;
    // Cosine and sine of each pair, side by side. The angle depends only on the pair and the
    // position i2, so it is worked out once per i2 and reused for all rows along i1.
    std::vector<double> cs(2 * (size_t)pairs);
    const char * in = static_cast<const char *>(src0->data);
    char * out = static_cast<char *>(dst->data);
    for (int i3 = 0; i3 < src0->ne[3]; ++i3) {
        // With n_past = 3 and ne[2] = 5, mode 0 visits all five entries as positions 3 to 7; any
        // other mode visits only entries 3 and 4, at those same positions.
        for (int i2 = mode == 0 ? 0 : n_past; i2 < src0->ne[2]; ++i2) {
            const int p = mode == 0 ? n_past + i2 : i2;
            for (int k = 0; k < pairs; ++k) {
                // For n_dims = 4 the first pair turns by p radians and the second by p / 100, so
                // at position 3 the angles are 3 and 0.03.
                const double theta = std::pow(10000.0, -(double)(2 * k) / (double)n_dims) * (double)p;
                cs[2 * k] = std::cos(theta);
                cs[2 * k + 1] = std::sin(theta);
            }
            for (int i1 = 0; i1 < src0->ne[1]; ++i1) {
                for (int k = 0; k < pairs; ++k) {
                    // The offset comes from src0's strides but is used for dst too, so both must
                    // share one layout. Columns beyond the last pair are never written, and dst
                    // must already hold them.
                    const int64_t off = i3 * nb3 + i2 * nb2 + i1 * nb1 + (int64_t)(2 * k) * nb0;
                    const double c = cs[2 * k], s = cs[2 * k + 1];
                    if (half) {
                        uint16_t h[2];
                        // Both halves are read before either is written, because each output needs
                        // both old values; this is what lets dst be the same memory as src0. The
                        // two elements are copied as one block, so they have to be adjacent.
                        memcpy(h, in + off, sizeof h);
                        const double x0 = ggml_v1_fp16_to_fp32(h[0]), x1 = ggml_v1_fp16_to_fp32(h[1]);
                        h[0] = ggml_v1_fp32_to_fp16((float)(x0 * c - x1 * s));
                        h[1] = ggml_v1_fp32_to_fp16((float)(x0 * s + x1 * c));
                        memcpy(out + off, h, sizeof h);
                    } else {
                        float x[2];
                        memcpy(x, in + off, sizeof x);
                        const double x0 = x[0], x1 = x[1];
                        // The products and their sum stay in double and are rounded once, on the
                        // store. Any type other than F16 takes this branch and is read as f32.
                        x[0] = (float)(x0 * c - x1 * s);
                        x[1] = (float)(x0 * s + x1 * c);
                        memcpy(out + off, x, sizeof x);
                    }
                }
            }
        }
    }
}

}  // namespace lectern::v1
