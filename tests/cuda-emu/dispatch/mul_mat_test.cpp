// Matrix products on the device: the path chosen for each kind of operand, the 2-D copy that
// stages operands, and MUL_MAT of every weight type through cuBLAS, the dequantizing
// matrix-vector product and the quantized products against a scalar reference and the CPU backend.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "../kernels/kernel_fixture.h"
#include "cuda_fixture.h"
#include "ggml-cuda/dispatch.h"
#include "ggml-cuda/extra.h"
#include "ggml-cuda/flatten.h"
#include "ggml-cuda/mul_mat.h"
#include "ggml-cuda/mul_mat_vec_f16.cuh"

namespace {

using lectern::cuda::choose_mul_mat_path;
using lectern::cuda::mul_mat_desc;
using lectern::cuda::mul_mat_path;

// A plain product on the main device: F32 x F32, one plane, every operand on the device.
mul_mat_desc plain(ggml_type type0, int min_cc, int64_t ne11) {
    // The braces clear every field not set below, so the permuted, transposed, split and
    // use_mul_mat_q flags start out false. src0 has the type passed in, and only src1 is fixed to
    // F32. With one plane the row count equals the column count, so a case that adds planes to a
    // single column has to raise nrows1 itself.
    mul_mat_desc d{};
    d.type0 = type0;
    d.type1 = GGML_TYPE_F32;
    // 4096 is 128 * 32, so the cases about rows that are not a multiple of 32 have to replace it.
    d.ne00 = 4096;
    d.ne11 = ne11;
    d.nrows1 = ne11;
    d.planes1 = 1;
    d.all_on_device = true;
    d.min_cc = min_cc;
    d.src0_contiguous = true;
    d.src1_packed = true;
    return d;
}

TEST(CudaMulMatPath, ChoiceTable) {
    struct Case {
        const char * what;
        mul_mat_desc d;
        mul_mat_path want;
    };
    std::vector<Case> cases;
    // The description is taken by value. A block can therefore add a case, change one field of the
    // same description and add the next, without altering the case already stored.
    auto add = [&](const char * what, mul_mat_desc d, mul_mat_path want) { cases.push_back({what, d, want}); };
    add("q4_0 one column cc 860", plain(GGML_TYPE_Q4_0, 860, 1), mul_mat_path::mmvq);
    add("q4_0 one column cc 610", plain(GGML_TYPE_Q4_0, 610, 1), mul_mat_path::mmvq);
    // 32 columns is the last count that takes mmq at capability 860, and 33 goes to cuBLAS. At 610
    // the same 33 columns stay with mmq.
    add("q4_0 32 columns cc 860", plain(GGML_TYPE_Q4_0, 860, 32), mul_mat_path::mmq);
    add("q4_0 33 columns cc 860", plain(GGML_TYPE_Q4_0, 860, 33), mul_mat_path::cublas);
    add("q4_0 33 columns cc 610", plain(GGML_TYPE_Q4_0, 610, 33), mul_mat_path::mmq);
    {
        mul_mat_desc d = plain(GGML_TYPE_Q4_0, 860, 33);
        // This flag lifts the 32-column limit: the same 33 columns at 860 went to cuBLAS above.
        d.use_mul_mat_q = true;
        add("q4_0 33 columns cc 860 mul_mat_q on", d, mul_mat_path::mmq);
    }
    add("q6_K 33 columns cc 860", plain(GGML_TYPE_Q6_K, 860, 33), mul_mat_path::cublas);
    add("iq2_xxs one column cc 860", plain(GGML_TYPE_IQ2_XXS, 860, 1), mul_mat_path::mmvq);
    add("iq2_xs one column cc 610", plain(GGML_TYPE_IQ2_XS, 610, 1), mul_mat_path::mmvq);
    {
        mul_mat_desc d = plain(GGML_TYPE_IQ2_XXS, 860, 1);
        // One column on each of 4 planes makes 4 src1 rows in total. The iq2 types are still given
        // mmvq here, while q4_0 over 2 planes goes to dmmv further down. That this choice can name
        // a product the backend then declines is covered by the last test of this namespace.
        d.nrows1 = 4;
        d.planes1 = 4;
        d.ne00 = 256;
        add("iq2_xxs one column over 4 planes", d, mul_mat_path::mmvq);
    }
    add("iq2_xxs 2 columns cc 860", plain(GGML_TYPE_IQ2_XXS, 860, 2), mul_mat_path::cublas);
    {
        mul_mat_desc d = plain(GGML_TYPE_IQ2_XXS, 860, 2);
        d.use_mul_mat_q = true;
        add("iq2_xxs 2 columns, mul_mat_q on: never mmq", d, mul_mat_path::cublas);
    }
    {
        mul_mat_desc d = plain(GGML_TYPE_Q4_0, 860, 1);
        // Two planes of one column give ne11 = 1 but nrows1 = 2. That is enough to move q4_0 from
        // mmvq to dmmv, so ne11 alone does not decide the path.
        d.nrows1 = 2;
        d.planes1 = 2;
        add("q4_0 one column over 2 planes", d, mul_mat_path::dmmv);
    }
    {
        mul_mat_desc d = plain(GGML_TYPE_Q4_0, 860, 1);
        // 4100 is 128 * 32 + 4. The remainder rules out mmvq for this single column and leaves
        // mmq. Only the choice is tested, so no tensor of that length has to exist.
        d.ne00 = 4100;
        add("q4_0 one column, rows not a multiple of 32", d, mul_mat_path::mmq);
    }
    {
        mul_mat_desc d = plain(GGML_TYPE_F16, 860, 1);
        // 100 is 3 * 32 + 4, which moves a single F16 column from dmmv to cuBLAS. The next case
        // has the same type and column count with 4096 values a row and does take dmmv.
        d.ne00 = 100;
        add("f16 one column, rows not a multiple of 32", d, mul_mat_path::cublas);
    }
    add("f16 one column cc 860", plain(GGML_TYPE_F16, 860, 1), mul_mat_path::dmmv);
    add("f16 40 columns", plain(GGML_TYPE_F16, 860, 40), mul_mat_path::cublas);
    add("f32 one column", plain(GGML_TYPE_F32, 860, 1), mul_mat_path::cublas);
    add("f32 over planes", [] { mul_mat_desc d = plain(GGML_TYPE_F32, 860, 7); d.planes1 = 8; return d; }(),
        mul_mat_path::cublas);
    {
        mul_mat_desc d = plain(GGML_TYPE_F16, 610, 1);
        // One description goes through three cases, and their order matters because each change
        // stays in force. Permuted operands take p021 at 610 and the batched cuBLAS path at 860,
        // and splitting the weights then sends the product to dmmv.
        d.src0_permuted = d.src1_permuted = true;
        d.src0_contiguous = false;
        d.planes1 = 8;
        add("f16 permuted both, cc 610", d, mul_mat_path::p021);
        d.min_cc = 860;
        add("f16 permuted both, cc 860", d, mul_mat_path::batched_cublas);
        d.split = true;
        d.all_on_device = true;
        add("f16 permuted both, split weights", d, mul_mat_path::dmmv);
    }
    {
        mul_mat_desc d = plain(GGML_TYPE_F16, 610, 1);
        // Strided weights that are not marked permuted take nc at 610. A transposed src1 or an
        // operand off the device each moves the product to dmmv. The transposed flag is reset
        // before the host case so that the two causes are tested apart.
        d.src0_contiguous = false;
        d.planes1 = 8;
        add("f16 strided weights, cc 610", d, mul_mat_path::nc);
        d.src1_transposed = true;
        add("f16 strided weights, src1 transposed, cc 610", d, mul_mat_path::dmmv);
        d.src1_transposed = false;
        d.all_on_device = false;
        add("f16 strided weights, host src1", d, mul_mat_path::dmmv);
    }
    {
        mul_mat_desc d = plain(GGML_TYPE_F16, 860, 40);
        // Gaps in src1 matter by type: at 860 an F32 src1 with gaps loses the batched path, while
        // an F16 src1 with the same gaps keeps it. Lowering the capability to 610 then removes
        // batching for the last case.
        d.planes1 = 32;
        add("f16 32 planes", d, mul_mat_path::batched_cublas);
        d.src1_packed = false;
        add("f16 32 planes of an F32 src1 with gaps", d, mul_mat_path::cublas);
        d.type1 = GGML_TYPE_F16;
        add("f16 32 planes of an F16 src1 with gaps", d, mul_mat_path::batched_cublas);
        d.min_cc = 610;
        add("f16 32 planes, cc 610", d, mul_mat_path::cublas);
    }
    add("q8_K weights", plain(GGML_TYPE_Q8_K, 860, 40), mul_mat_path::cublas);
    add("i32 weights", plain(GGML_TYPE_I32, 860, 40), mul_mat_path::unsupported);
    for (const Case & c : cases) {
        // Comparing the names rather than the enum values makes a failure print which path was
        // chosen and which was wanted.
        EXPECT_STREQ(lectern::cuda::mul_mat_path_name(choose_mul_mat_path(c.d)), lectern::cuda::mul_mat_path_name(c.want))
            << c.what;
    }
}

// ---- ggml_cuda_cpy_tensor_2d ----

TEST(CudaCpyTensor2d, ThreeLayouts) {
    CUDA_TEST_NEEDS(1);
    // The last field is no_alloc. As it is false, the tensors get host memory from the context and
    // can be filled through their data pointers straight away.
    ggml_init_params p = {1 << 20, nullptr, false};
    ggml_context * ctx = ggml_init(p);
    ggml_tensor * base = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 6, 5, 2);
    for (int i = 0; i < 60; ++i) {
        // Every element holds its own index, so a value read from a wrong row, column or plane
        // shows up as a different number.
        static_cast<float *>(base->data)[i] = (float) i;
    }
    struct Case {
        const char * what;
        ggml_tensor * src;
        const char * call;  // the one copy call the layout takes
    };
    // The second layout skips the first of 6 columns, as its offset is 4 bytes, and reads 4 while
    // keeping the base's 24-byte rows. The third reads the first 30 values as 6 rows of 5 and
    // transposes them, which gives 6 x 5 with 20 bytes between elements and 4 between rows.
    const Case cases[] = {
        {"packed rows", base, "cudaMemcpyAsync"},
        {"rows with gaps", ggml_view_3d(ctx, base, 4, 5, 2, base->nb[1], base->nb[2], 4), "cudaMemcpy2DAsync"},
        {"strided elements", ggml_transpose(ctx, ggml_view_2d(ctx, base, 5, 6, 5 * 4, 0)), "cudaMemcpy2DAsync"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const ggml_tensor * s = c.src;
        // Starting at row 1 and taking the last plane tests both offsets. For the packed tensor, 4
        // rows of 6 give 24 values, and the first one is element 1 * 6 + 1 * 30 = 36. The
        // transposed tensor has a single plane, so i2 is 0 there.
        const int64_t i1_low = 1, i1_high = s->ne[1], i2 = s->ne[2] - 1;
        const int64_t n = (i1_high - i1_low) * s->ne[0];
        kernel_test::device_buffer out(n * 4);
        // The counters keep running across cases, so what counts is the growth since this point
        // and not the total.
        const int calls_before = lectern_emu_calls(c.call);
        ASSERT_EQ(ggml_cuda_cpy_tensor_2d(out.ptr, s, 0, i2, i1_low, i1_high, kernel_test::main_stream()), cudaSuccess);
        // The copies are asynchronous, so the stream has to be finished before the output is read
        // back.
        kernel_test::finish();
        EXPECT_GT(lectern_emu_calls(c.call), calls_before);
        const std::vector<float> got = out.get<float>(n);
        for (int64_t i1 = i1_low; i1 < i1_high; ++i1) {
            for (int64_t i0 = 0; i0 < s->ne[0]; ++i0) {
                // The expected value is found by walking the source's strides, so one formula
                // serves all three layouts. The output is packed and starts at i1_low, hence the
                // subtraction in its index.
                const float want = *reinterpret_cast<const float *>(static_cast<const char *>(s->data) + i0 * s->nb[0] +
                                                                    i1 * s->nb[1] + i2 * s->nb[2]);
                EXPECT_EQ(got[(i1 - i1_low) * s->ne[0] + i0], want) << i0 << "," << i1;
            }
        }
    }
    // The element-strided layout copies row by row.
    const ggml_tensor * t = cases[2].src;
    kernel_test::device_buffer out(t->ne[0] * t->ne[1] * 4);
    const int before = lectern_emu_calls("cudaMemcpy2DAsync");
    ASSERT_EQ(ggml_cuda_cpy_tensor_2d(out.ptr, t, 0, 0, 0, t->ne[1], kernel_test::main_stream()), cudaSuccess);
    kernel_test::finish();
    // The transposed tensor has 5 rows, so copying the whole plane must make exactly 5 calls.
    EXPECT_EQ(lectern_emu_calls("cudaMemcpy2DAsync") - before, t->ne[1]);
    ggml_free(ctx);
}

// ---- MUL_MAT against the scalar reference and the CPU ----

struct Product {
    ggml_type type;
    // The weights are ne00 x ne01 x ne02 and src1 is ne00 x ne11 x ne12. ne12 has to be a multiple
    // of ne02, because each weight plane serves ne12 / ne02 consecutive src1 planes.
    int64_t ne00, ne01, ne02, ne11, ne12;
    mul_mat_path path;
    enum ggml_prec prec = GGML_PREC_DEFAULT;
};

std::string describe(const Product & c) {
    return std::string(ggml_type_name(c.type)) + " " + std::to_string(c.ne00) + "x" + std::to_string(c.ne01) + "x" +
           std::to_string(c.ne02) + " by " + std::to_string(c.ne11) + "x" + std::to_string(c.ne12) + " via " +
           lectern::cuda::mul_mat_path_name(c.path) + (c.prec == GGML_PREC_F32 ? " (f32 precision)" : "");
}

// compute fills path and supported for a device run only. A CPU outcome keeps the defaults, so
// these two fields mean nothing there.
struct Outcome {
    std::vector<float> dst;
    mul_mat_path path = mul_mat_path::unsupported;
    bool supported = false;
};

// The product computed by a backend with all tensors in its buffer: the weights' bytes w, src1 y.
Outcome compute(bool device, const Product & c, const std::vector<uint8_t> & w, const std::vector<float> & y) {
    Outcome o;
    ggml_backend_t backend = device ? ggml_backend_cuda_init(g_main_device) : ggml_backend_cpu_init();
    cuda_test::records r;
    ggml_tensor * src0 = ggml_new_tensor_3d(r.ctx, c.type, c.ne00, c.ne01, c.ne02);
    ggml_tensor * src1 = ggml_new_tensor_3d(r.ctx, GGML_TYPE_F32, c.ne00, c.ne11, c.ne12);
    ggml_tensor * dst = ggml_mul_mat(r.ctx, src0, src1);
    ggml_mul_mat_set_prec(dst, c.prec);
    ggml_cgraph * gf = ggml_new_graph(r.ctx);
    ggml_build_forward_expand(gf, dst);
    // Comes after the sources and the product node are created, so that all three belong to the
    // context being placed, and before the puts, which need memory to write to.
    cuda_test::placed p(r.ctx, device ? ggml_backend_cuda_buffer_type(g_main_device) : ggml_backend_cpu_buffer_type());
    cuda_test::put(src0, w.data());
    cuda_test::put(src1, y.data());
    if (device) {
        // Asked after placing, because the description also records whether the operands are on
        // the device.
        o.path = choose_mul_mat_path(lectern::cuda::describe_mul_mat(src0, src1, dst));
        o.supported = ggml_backend_supports_op(backend, dst);
    }
    EXPECT_TRUE(ggml_backend_graph_compute(backend, gf));
    // The graph may still be running on the device when compute returns, so the result is read
    // only after this wait.
    ggml_backend_synchronize(backend);
    o.dst.resize(ggml_nelements(dst));
    ggml_backend_tensor_get(dst, o.dst.data(), 0, ggml_nbytes(dst));
    ggml_backend_free(backend);
    return o;
}

// The product in double over the CPU's dequantized weights, and per value the sum of the terms'
// magnitudes (what rounding errors scale with).
void reference(const Product & c, const std::vector<uint8_t> & w, const std::vector<float> & y,
               std::vector<double> * want, std::vector<double> * magnitude) {
    const size_t row_bytes = ggml_row_size(c.type, c.ne00);
    // Number of src1 planes that share a weight plane. With ne02 = 2 and ne12 = 8 it is 4, so src1
    // plane 5 uses weight plane 5 / 4 = 1, and its row 3 is weight row 1 * 16 + 3 = 19 when ne01
    // is 16.
    const int64_t r2 = c.ne12 / c.ne02;
    for (int64_t i2 = 0; i2 < c.ne12; ++i2) {
        for (int64_t j = 0; j < c.ne11; ++j) {
            for (int64_t i = 0; i < c.ne01; ++i) {
                // Whole rows are decoded, since a quantized type packs its values in blocks and
                // has no address for a single value.
                const std::vector<float> row =
                    kernel_test::reference_values(c.type, w.data() + ((i2 / r2) * c.ne01 + i) * row_bytes, c.ne00);
                double s = 0.0, m = 0.0;
                for (int64_t k = 0; k < c.ne00; ++k) {
                    const double term = (double) row[k] * y[(i2 * c.ne11 + j) * c.ne00 + k];
                    s += term;
                    m += std::fabs(term);
                }
                // The loops run over planes, then columns, then weight rows, so appending yields
                // the order of dst in memory, which is ne01 x ne11 x ne12. check_product compares
                // by plain index and relies on this.
                want->push_back(s);
                magnitude->push_back(m);
            }
        }
    }
}

void check_product(const Product & c) {
    SCOPED_TRACE(describe(c));
    // The same bytes and src1 values go to the reference, the device and the CPU, so a difference
    // comes from the computation and not from the input.
    const std::vector<uint8_t> w = kernel_test::random_rows(c.type, c.ne00 * c.ne01 * c.ne02, 71);
    // Small src1 values keep F16 sums of the largest weights finite.
    const std::vector<float> y = cuda_test::random_floats(c.ne00 * c.ne11 * c.ne12, 72, -0.02f, 0.02f);
    std::vector<double> want, magnitude;
    reference(c, w, y, &want, &magnitude);

    const Outcome dev = compute(true, c, w, y);
    EXPECT_STREQ(lectern::cuda::mul_mat_path_name(dev.path), lectern::cuda::mul_mat_path_name(c.path));
    EXPECT_TRUE(dev.supported);
    EXPECT_TRUE(lectern_emu_faults().empty());
    const Outcome cpu = compute(false, c, w, y);
    // These must stop the function, because the loop below indexes all the vectors by the size of
    // want.
    ASSERT_EQ(dev.dst.size(), want.size());
    ASSERT_EQ(cpu.dst.size(), want.size());
    // Device: both operands rounded to F16 or TF32 (2^-11 each) and an F16 result: 4e-3 of the
    // terms' magnitude covers them. The CPU rounds src1 to 8-bit blocks for quantized weights: 2e-2.
    int bad = 0;
    // Gives up after five bad values, so a product that is wrong throughout does not flood the
    // output.
    for (size_t i = 0; i < want.size() && bad < 5; ++i) {
        // The bound grows with the sum of absolute terms, since cancellation can leave a small
        // result with a large rounding error. A magnitude of 0.5 allows 0.002 against the
        // reference and 0.01 against the CPU. The added 1e-6 keeps the bound above zero when all
        // terms vanish.
        const double tol_dev = 4e-3 * magnitude[i] + 1e-6;
        const double tol_cpu = 2e-2 * magnitude[i] + 1e-6;
        // Written as a negated <= so that a NaN counts as a failure. With a plain > the comparison
        // would be false and the NaN would pass.
        if (!(std::fabs(dev.dst[i] - want[i]) <= tol_dev) || !(std::fabs(dev.dst[i] - cpu.dst[i]) <= tol_cpu)) {
            ADD_FAILURE() << "value " << i << ": device " << dev.dst[i] << ", reference " << want[i] << ", cpu "
                          << cpu.dst[i] << ", magnitude " << magnitude[i];
            ++bad;
        }
    }
}

TEST(CudaMulMat, EveryWeightTypeMatchesTheReferenceAndTheCpu) {
    CUDA_TEST_NEEDS(1);
    const ggml_type quantized[] = {GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0,   GGML_TYPE_Q5_1,
                                   GGML_TYPE_Q8_0, GGML_TYPE_Q2_K, GGML_TYPE_Q3_K,   GGML_TYPE_Q4_K,
                                   GGML_TYPE_Q5_K, GGML_TYPE_Q6_K, GGML_TYPE_IQ2_XXS, GGML_TYPE_IQ2_XS};
    // The wanted paths depend on the main device's capability. The choice table sends 33 quantized
    // columns to mmq at 610, so the quantized cases of 36 and 40 columns expect a newer device,
    // where they go to cuBLAS.
    std::vector<Product> cases = {
        {GGML_TYPE_F32, 64, 48, 1, 40, 1, mul_mat_path::cublas},
        {GGML_TYPE_F32, 64, 48, 1, 1, 1, mul_mat_path::cublas},
        {GGML_TYPE_F32, 64, 12, 2, 5, 8, mul_mat_path::cublas},   // src1 planes broadcast over src0's
        {GGML_TYPE_F16, 64, 48, 1, 40, 1, mul_mat_path::cublas},
        {GGML_TYPE_F16, 64, 48, 1, 40, 1, mul_mat_path::cublas, GGML_PREC_F32},
        {GGML_TYPE_F16, 40, 48, 1, 3, 1, mul_mat_path::cublas},   // rows not a multiple of 32
        {GGML_TYPE_F16, 64, 48, 1, 1, 1, mul_mat_path::dmmv},
        {GGML_TYPE_Q4_0, 256, 16, 2, 36, 8, mul_mat_path::cublas},  // ne12 = 4 ne02
        {GGML_TYPE_Q8_0, 32, 3, 3, 40, 3, mul_mat_path::cublas},    // planes of an odd number of q8_0 blocks
        {GGML_TYPE_Q4_K, 256, 16, 1, 40, 1, mul_mat_path::cublas, GGML_PREC_F32},
    };
    for (ggml_type t : quantized) {
        // The iq2 types skip the last two products: the choice table gives them mmvq for one
        // column over planes and never mmq.
        const bool iq2 = t == GGML_TYPE_IQ2_XXS || t == GGML_TYPE_IQ2_XS;
        // The shapes select the path: 40 columns exceed the limit of 32 for mmq, a single column
        // on one plane takes mmvq, a single column on 2 planes takes dmmv, and 20 columns stay
        // under the limit.
        cases.push_back({t, 256, 16, 1, 40, 1, mul_mat_path::cublas});
        cases.push_back({t, 512, 16, 1, 1, 1, mul_mat_path::mmvq});
        if (!iq2) {
            cases.push_back({t, 256, 16, 1, 1, 2, mul_mat_path::dmmv});
            cases.push_back({t, 512, 40, 1, 20, 1, mul_mat_path::mmq});  // rows past the last tile
        }
    }
    for (const Product & c : cases) {
        check_product(c);
    }
}

TEST(CudaMulMat, BatchedF16Planes) {
    CUDA_TEST_NEEDS(1);
    struct Case {
        Product p;
        const char * call;
    };
    // The plane counts decide which batched call is expected. With 3 planes on both sides the
    // strided form is used. Where one weight plane serves several src1 planes, as with 2 against 8
    // or 1 against 1100, the other form is used.
    const Case cases[] = {
        {{GGML_TYPE_F16, 64, 24, 3, 10, 3, mul_mat_path::batched_cublas}, "cublasGemmStridedBatchedEx"},
        {{GGML_TYPE_F16, 64, 24, 2, 10, 8, mul_mat_path::batched_cublas}, "cublasGemmBatchedEx"},  // r2 = 4
        {{GGML_TYPE_F16, 64, 24, 2, 10, 8, mul_mat_path::batched_cublas, GGML_PREC_F32}, "cublasGemmBatchedEx"},
        {{GGML_TYPE_F16, 32, 2, 1, 2, 1100, mul_mat_path::batched_cublas}, "cublasGemmBatchedEx"},  // > 1024 planes
    };
    for (const Case & c : cases) {
        const int before = lectern_emu_calls(c.call);
        check_product(c.p);
        // One call has to cover the whole product, so even 1100 planes must not be divided over
        // several calls.
        EXPECT_EQ(lectern_emu_calls(c.call) - before, 1) << describe(c.p);
    }
}

// src0 on the device, src1 and dst in host memory: staged, gathered, and complete on return.
TEST(CudaMulMat, HostOperandsAndHostResult) {
    CUDA_TEST_NEEDS(1);
    const Product c{GGML_TYPE_Q5_K, 256, 16, 1, 40, 1, mul_mat_path::cublas};
    const std::vector<uint8_t> w = kernel_test::random_rows(c.type, c.ne00 * c.ne01, 81);
    const std::vector<float> y = cuda_test::random_floats(c.ne00 * c.ne11, 82, -0.02f, 0.02f);
    std::vector<double> want, magnitude;
    reference(c, w, y, &want, &magnitude);

    // The weights have a context and device buffer of their own, apart from the host context that
    // holds src1 and dst.
    cuda_test::records weights;
    ggml_tensor * src0 = ggml_new_tensor_2d(weights.ctx, c.type, c.ne00, c.ne01);
    cuda_test::placed p(weights.ctx, ggml_backend_cuda_buffer_type(g_main_device));
    cuda_test::put(src0, w.data());
    cuda_test::sync_all();

    ggml_init_params hp = {1 << 20, nullptr, false};
    ggml_context * host = ggml_init(hp);
    ggml_tensor * src1 = ggml_new_tensor_2d(host, GGML_TYPE_F32, c.ne00, c.ne11);
    memcpy(src1->data, y.data(), y.size() * 4);
    ggml_tensor * dst = ggml_mul_mat(host, src0, src1);
    // Guards the rest of the test: if the result were not marked as a host tensor, the checks
    // below would not exercise a host result.
    ASSERT_EQ(dst->backend, GGML_BACKEND_CPU);
    EXPECT_STREQ(lectern::cuda::mul_mat_path_name(choose_mul_mat_path(lectern::cuda::describe_mul_mat(src0, src1, dst))),
                 "cublas");
    // Calls the dispatcher directly, without a backend or a graph, so no later step could finish
    // the result on its behalf.
    ggml_cuda_mul_mat_dispatch(src0, src1, dst);
    // No wait here: a host result is complete when the call returns.
    const float * got = static_cast<const float *>(dst->data);
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(got[i], want[i], 4e-3 * magnitude[i] + 1e-6) << i;
    }
    ggml_free(host);
    EXPECT_TRUE(lectern_emu_faults().empty());
}

// The quantized matrix-vector product takes one src1 row: a single column over several planes is
// declined rather than stopped in the slice operation.
TEST(CudaMulMat, QuantizedMatrixVectorOverPlanesIsDeclined) {
    CUDA_TEST_NEEDS(1);
    cuda_test::records r;
    ggml_tensor * src0 = ggml_new_tensor_3d(r.ctx, GGML_TYPE_IQ2_XXS, 256, 16, 1);
    // One column on each of 2 planes, which is two src1 rows in total although ne11 is 1.
    ggml_tensor * planes = ggml_new_tensor_3d(r.ctx, GGML_TYPE_F32, 256, 1, 2);
    ggml_tensor * one = ggml_new_tensor_2d(r.ctx, GGML_TYPE_F32, 256, 1);
    ggml_tensor * over_planes = ggml_mul_mat(r.ctx, src0, planes);
    ggml_tensor * single = ggml_mul_mat(r.ctx, src0, one);
    cuda_test::placed p(r.ctx, ggml_backend_cuda_buffer_type(g_main_device));
    EXPECT_STREQ(lectern::cuda::mul_mat_path_name(
                     choose_mul_mat_path(lectern::cuda::describe_mul_mat(src0, planes, over_planes))),
                 "mmvq");
    // The path check above still yields mmvq, so the refusal has to come from supports_op. The
    // single product uses the same weights and is accepted, which leaves the second plane as the
    // cause. Neither product is computed.
    EXPECT_FALSE(ggml_backend_cuda_supports_op(over_planes));
    EXPECT_TRUE(ggml_backend_cuda_supports_op(single));
}

}  // namespace

// ---- single-column F16 products of permuted and strided weights ----

namespace strided {

// dst (ne01 x ne12) of the node from its sources' host values, in double, with the terms' magnitudes.
void reference(const ggml_tensor * node, const std::vector<uint16_t> & x, const std::vector<float> & y,
               std::vector<double> * want, std::vector<double> * magnitude) {
    const ggml_tensor * a = node->src[0];
    const ggml_tensor * b = node->src[1];
    const int64_t r2 = b->ne[2] / a->ne[2];
    for (int64_t i2 = 0; i2 < b->ne[2]; ++i2) {
        for (int64_t i = 0; i < a->ne[1]; ++i) {
            double s = 0.0, m = 0.0;
            for (int64_t k = 0; k < a->ne[0]; ++k) {
                // Byte strides are summed and divided by the element size, 2 for F16 here and 4
                // for F32 below, to index the base's host copy. In the nc case the view starts at
                // byte 32 and its rows are 160 bytes apart, so row 1 begins at (32 + 160) / 2 =
                // 96, which is element 16 of the base's second row of 80.
                const size_t ia = (a->view_offs + k * a->nb[0] + i * a->nb[1] + (i2 / r2) * a->nb[2]) / 2;
                const size_t ib = (b->view_offs + k * b->nb[0] + i2 * b->nb[2]) / 4;
                const double term = (double) lectern::core::fp16_to_fp32(x[ia]) * y[ib];
                s += term;
                m += std::fabs(term);
            }
            want->push_back(s);
            magnitude->push_back(m);
        }
    }
}

struct Case {
    const char * what;
    // Makes the product node over an F16 base and an F32 base, both filled by the test.
    std::function<ggml_tensor *(ggml_context *, ggml_tensor ** xb, ggml_tensor ** yb)> build;
    // Called directly in run 0, which bypasses the path choice. That is the only way to reach
    // these kernels on a device for which the chooser prefers another path.
    void (*kernel)(const ggml_tensor *, const ggml_tensor *, ggml_tensor *);
    const char * chosen;  // the path a device of compute capability 7.0 or above takes
};

}  // namespace strided

TEST(CudaMulMat, PermutedAndStridedF16Columns) {
    CUDA_TEST_NEEDS(1);
    const strided::Case cases[] = {
        {"p021: both operands permuted, 4 weight planes, 8 src1 planes",
         [](ggml_context * c, ggml_tensor ** xb, ggml_tensor ** yb) {
             *xb = ggml_new_tensor_3d(c, GGML_TYPE_F16, 64, 4, 8);
             *yb = ggml_new_tensor_3d(c, GGML_TYPE_F32, 64, 8, 1);
             // Swapping dimensions 1 and 2 turns the 64 x 4 x 8 weights into 64 x 8 x 4, and the
             // 64 x 8 x 1 src1 into 64 x 1 x 8. The product thus has one column on each of 8
             // planes, and each weight plane serves 2 of them.
             return ggml_mul_mat(c, ggml_permute(c, *xb, 0, 2, 1, 3), ggml_permute(c, *yb, 0, 2, 1, 3));
         },
         ggml_cuda_mul_mat_vec_p021, "batched_cublas"},
        {"nc: rows with gaps, 2 weight planes, 4 src1 planes",
         [](ggml_context * c, ggml_tensor ** xb, ggml_tensor ** yb) {
             *xb = ggml_new_tensor_3d(c, GGML_TYPE_F16, 80, 8, 2);
             *yb = ggml_new_tensor_3d(c, GGML_TYPE_F32, 64, 1, 4);
             // Reads 64 of the 80 values in a row, starting at the 17th, since the offset is 16
             // F16 values of 2 bytes. The rows keep the base's stride, which leaves gaps.
             ggml_tensor * x = ggml_view_3d(c, *xb, 64, 8, 2, (*xb)->nb[1], (*xb)->nb[2], 16 * 2);
             return ggml_mul_mat(c, x, *yb);
         },
         ggml_cuda_mul_mat_vec_nc, "batched_cublas"},
    };
    for (const strided::Case & c : cases) {
        SCOPED_TRACE(c.what);
        for (int run = 0; run < 2; ++run) {
            // Each run has its own tensors, so the second cannot pass on a result left behind by
            // the first.
            cuda_test::records r;
            ggml_tensor *xb = nullptr, *yb = nullptr;
            ggml_tensor * node = c.build(r.ctx, &xb, &yb);
            cuda_test::placed p(r.ctx, ggml_backend_cuda_buffer_type(g_main_device));
            std::vector<uint16_t> x(ggml_nelements(xb));
            const std::vector<float> xf = cuda_test::random_floats(x.size(), 91, -1.0f, 1.0f);
            for (size_t i = 0; i < x.size(); ++i) {
                // The weights are rounded to F16 before the reference reads them, so this rounding
                // is not part of the error being measured. That matters for the tight 1e-5 bound
                // of run 0.
                x[i] = lectern::core::fp32_to_fp16(xf[i]);
            }
            const std::vector<float> y = cuda_test::random_floats(ggml_nelements(yb), 92, -1.0f, 1.0f);
            // The bases are filled, not the views. The node's sources share their memory, so the
            // product sees these values.
            cuda_test::put(xb, x.data());
            cuda_test::put(yb, y.data());
            std::vector<double> want, magnitude;
            strided::reference(node, x, y, &want, &magnitude);
            double tol_scale;
            if (run == 0) {
                // The kernel itself: float products summed by fused multiply-adds and a warp tree.
                c.kernel(node->src[0], node->src[1], node);
                tol_scale = 1e-5;
            } else {
                // What a current device chooses for the same product instead.
                EXPECT_STREQ(lectern::cuda::mul_mat_path_name(choose_mul_mat_path(
                                 lectern::cuda::describe_mul_mat(node->src[0], node->src[1], node))),
                             c.chosen);
                ggml_cuda_mul_mat_dispatch(node->src[0], node->src[1], node);
                tol_scale = 4e-3;
            }
            // Neither way of running the product has waited for the device here, so this has to
            // come before the result is read.
            cuda_test::sync_all();
            std::vector<float> got(ggml_nelements(node));
            ggml_backend_tensor_get(node, got.data(), 0, ggml_nbytes(node));
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_NEAR(got[i], want[i], tol_scale * magnitude[i] + 1e-6) << "run " << run << " value " << i;
            }
            EXPECT_TRUE(lectern_emu_faults().empty());
        }
    }
}

// ---- MUL_MAT_ID ----

TEST(CudaMulMatId, ExpertsMatchTheCpuAndAnUnusedExpertRunsNothing) {
    CUDA_TEST_NEEDS(1);
    struct Case {
        const char * what;
        ggml_type type;
        int64_t columns;
        std::vector<int32_t> chosen;  // the selected expert of each column (id column 1)
        // Counts the experts whose product goes through cuBLAS, not the columns. In the first case
        // expert 2 has 4 columns and expert 0 has 2, which makes two products, and expert 1 adds
        // none. In the second case expert 1 has a single F16 column and takes dmmv, so it is left
        // out of the count.
        int cublas_products;          // products the device runs through cuBLAS
    };
    const Case cases[] = {
        {"f32 experts, 6 columns over experts 0 and 2", GGML_TYPE_F32, 6, {2, 0, 2, 2, 0, 2}, 2},
        {"f16 experts, 5 columns, expert 1 once (dmmv)", GGML_TYPE_F16, 5, {0, 1, 0, 2, 2}, 2},
        {"f32 experts, one column", GGML_TYPE_F32, 1, {1}, 1},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const int n_as = 3;
        const int64_t k = 64, rows = 16;
        std::vector<std::vector<float>> dst(2);
        // Stays -1 unless the device pass runs, and no case expects that value.
        int products = -1;
        // Pass 0 runs on the CPU and pass 1 on the device, and the same index selects the slot in
        // dst.
        for (int device = 0; device < 2; ++device) {
            ggml_backend_t backend = device ? ggml_backend_cuda_init(g_main_device) : ggml_backend_cpu_init();
            cuda_test::records r;
            ggml_tensor * as[n_as];
            for (int i = 0; i < n_as; ++i) {
                as[i] = ggml_new_tensor_2d(r.ctx, c.type, k, rows);
            }
            ggml_tensor * ids = ggml_new_tensor_2d(r.ctx, GGML_TYPE_I32, 2, c.columns);
            ggml_tensor * b = ggml_new_tensor_2d(r.ctx, GGML_TYPE_F32, k, c.columns);
            ggml_tensor * out = ggml_mul_mat_id(r.ctx, as, n_as, ids, 1, b);
            ggml_cgraph * gf = ggml_new_graph(r.ctx);
            ggml_build_forward_expand(gf, out);
            cuda_test::placed p(r.ctx, device ? ggml_backend_cuda_buffer_type(g_main_device) : ggml_backend_cpu_buffer_type());
            for (int i = 0; i < n_as; ++i) {
                // The seed depends on the expert but not on the backend, so the experts differ
                // from one another and both passes multiply the same weights. Using a wrong expert
                // would change the result.
                const std::vector<uint8_t> w = kernel_test::random_rows(c.type, k * rows, 100 + i);
                cuda_test::put(as[i], w.data());
            }
            std::vector<int32_t> id_values;
            for (int32_t e : c.chosen) {
                // The values are stored in pairs, one pair for each column of b. For chosen
                // experts 2 and 0 the list begins 0, 2, 1, 0. The unused entry names a different
                // expert, so reading the wrong one of the two would give a wrong product.
                id_values.push_back((e + 1) % n_as);  // column 0 is not the one used
                id_values.push_back(e);
            }
            cuda_test::put(ids, id_values.data());
            const std::vector<float> y = cuda_test::random_floats(k * c.columns, 110, -0.5f, 0.5f);
            cuda_test::put(b, y.data());
            // Adds up both cuBLAS entry points, so the count does not depend on which of them a
            // weight type uses.
            const int before = lectern_emu_calls("cublasSgemm_v2") + lectern_emu_calls("cublasGemmEx");
            if (device) {
                EXPECT_TRUE(ggml_backend_supports_op(backend, out));
            }
            EXPECT_TRUE(ggml_backend_graph_compute(backend, gf));
            ggml_backend_synchronize(backend);
            if (device) {
                products = lectern_emu_calls("cublasSgemm_v2") + lectern_emu_calls("cublasGemmEx") - before;
            }
            dst[device].resize(ggml_nelements(out));
            ggml_backend_tensor_get(out, dst[device].data(), 0, ggml_nbytes(out));
            ggml_backend_free(backend);
        }
        EXPECT_EQ(products, c.cublas_products);
        // F32 and F16 weights against the CPU: F16/TF32 operand rounding on the device.
        for (size_t i = 0; i < dst[0].size(); ++i) {
            // The bound is relative with a floor: 0.02 for results up to 1 in size, and 0.06 for a
            // result of 3. The floor keeps results near zero from needing an almost exact match.
            EXPECT_NEAR(dst[1][i], dst[0][i], 2e-2 * std::max(1.0f, std::fabs(dst[0][i]))) << i;
        }
        EXPECT_TRUE(lectern_emu_faults().empty());
    }
}
