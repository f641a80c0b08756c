// v3 matrix products on emulated devices: the path choice, the dequantizing and quantized kernels
// and cuBLAS through v3's driver against the v3 CPU MUL_MAT, products split over several devices
// against one device, and MUL_MAT_ID.
//
// Compute capabilities below those this toolkit builds (7.5) are reached by writing the v3 device
// table after start-up: the emulated devices report a buildable capability, so that start-up
// keeps them, and the table then holds the capability the host code plans for.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../kernels/kernel_fixture.h"
#include "otherarch/ggml_v3-cuda/compute.h"
#include "otherarch/ggml_v3-cuda/mul_mat.h"
#include "otherarch/ggml_v3/ggml_v3-impl.h"
#include "v3_child.h"

using cuda_emu_test::device;
using cuda_emu_test::pattern;
using lectern::cuda::mul_mat_desc;
using lectern::cuda::mul_mat_path;
using v3_cuda_test::header1;
using v3_cuda_test::host_ctx;
using v3_cuda_test::start;

namespace {

// ---- the path choice: a pure function of the descriptor ----

mul_mat_desc plain(ggml_type t0, int cc, int64_t ncols) {
    mul_mat_desc d{};
    d.type0 = t0;
    d.type1 = GGML_TYPE_F32;
    d.ne00 = 4096;
    d.ne11 = ncols;
    d.nrows1 = ncols;
    d.planes1 = 1;
    d.min_cc = cc;
    d.src0_contiguous = true;
    d.src1_packed = true;
    d.batched_one_plane = true;  // the v3 rule
    return d;
}

mul_mat_desc on_device(mul_mat_desc d) {
    d.all_on_device = true;
    return d;
}

TEST(CudaV3MulMatPath, Table) {
    struct Row {
        const char * name;
        mul_mat_desc d;
        mul_mat_path want;
    };
    std::vector<Row> rows;
    auto add = [&](const char * n, mul_mat_desc d, mul_mat_path p) { rows.push_back({n, d, p}); };
    add("q4_0 one column cc 860", plain(GGML_TYPE_Q4_0, 860, 1), mul_mat_path::mmvq);
    add("q4_0 one column cc 610", plain(GGML_TYPE_Q4_0, 610, 1), mul_mat_path::mmvq);
    add("q4_0 one column cc 699", plain(GGML_TYPE_Q4_0, 699, 1), mul_mat_path::mmvq);
    add("q4_0 one column cc 520", plain(GGML_TYPE_Q4_0, 520, 1), mul_mat_path::dmmv);
    {
        mul_mat_desc d = plain(GGML_TYPE_Q4_0, 860, 1);
        d.nrows1 = 3;  // one column in each of three planes
        d.planes1 = 3;
        add("q4_0 one column, three planes", d, mul_mat_path::dmmv);
    }
    add("f16 one column, host operands", plain(GGML_TYPE_F16, 860, 1), mul_mat_path::dmmv);
    {
        mul_mat_desc d = plain(GGML_TYPE_F16, 860, 1);
        d.ne00 = 4100;
        add("f16 one column, rows of 4100", d, mul_mat_path::cublas);
    }
    add("q4_K 512 columns cc 860", plain(GGML_TYPE_Q4_K, 860, 512), mul_mat_path::cublas);
    {
        mul_mat_desc d = plain(GGML_TYPE_Q4_K, 860, 512);
        d.use_mul_mat_q = true;
        add("q4_K 512 columns cc 860, switch on", d, mul_mat_path::mmq);
    }
    add("q4_K 32 columns cc 860", plain(GGML_TYPE_Q4_K, 860, 32), mul_mat_path::mmq);
    add("q4_K 33 columns cc 860", plain(GGML_TYPE_Q4_K, 860, 33), mul_mat_path::cublas);
    add("q5_1 512 columns cc 610", plain(GGML_TYPE_Q5_1, 610, 512), mul_mat_path::mmq);
    add("q5_1 512 columns cc 699", plain(GGML_TYPE_Q5_1, 699, 512), mul_mat_path::mmq);
    add("q5_1 512 columns cc 600", plain(GGML_TYPE_Q5_1, 600, 512), mul_mat_path::cublas);
    add("q6_K 8 columns cc 650", plain(GGML_TYPE_Q6_K, 650, 8), mul_mat_path::mmq);
    add("iq2_xs 64 columns cc 860", plain(GGML_TYPE_IQ2_XS, 860, 64), mul_mat_path::cublas);
    add("iq2_xxs one column cc 860", plain(GGML_TYPE_IQ2_XXS, 860, 1), mul_mat_path::mmvq);
    // No dequantizing kernel exists for the iq2 types: their one-column products stay on mmvq.
    add("iq2_xxs one column cc 600", plain(GGML_TYPE_IQ2_XXS, 600, 1), mul_mat_path::mmvq);
    add("f32 one column", plain(GGML_TYPE_F32, 860, 1), mul_mat_path::cublas);
    add("f32 on the device", on_device(plain(GGML_TYPE_F32, 860, 7)), mul_mat_path::cublas);
    add("f16 on the device cc 860, one plane", on_device(plain(GGML_TYPE_F16, 860, 7)),
        mul_mat_path::batched_cublas);
    {
        mul_mat_desc d = on_device(plain(GGML_TYPE_F16, 860, 7));
        d.batched_one_plane = false;
        add("f16 on the device, one plane, current rule", d, mul_mat_path::cublas);
    }
    add("f16 on the device cc 650, one plane", on_device(plain(GGML_TYPE_F16, 650, 7)), mul_mat_path::cublas);
    {
        mul_mat_desc d = on_device(plain(GGML_TYPE_F16, 610, 1));
        d.src0_permuted = d.src1_permuted = true;
        d.src0_contiguous = false;
        add("f16 permuted both, cc 610", d, mul_mat_path::p021);
        d.min_cc = 860;
        add("f16 permuted both, cc 860", d, mul_mat_path::batched_cublas);
    }
    {
        mul_mat_desc d = on_device(plain(GGML_TYPE_F16, 680, 1));
        d.src0_contiguous = false;
        add("f16 strided weights, cc 680", d, mul_mat_path::nc);
        d.src1_transposed = true;
        add("f16 strided weights, src1 transposed, cc 680", d, mul_mat_path::dmmv);
    }
    {
        mul_mat_desc d = on_device(plain(GGML_TYPE_F16, 860, 7));
        d.src1_transposed = true;
        add("f16 on the device, src1 transposed", d, mul_mat_path::cublas);
        d.src1_transposed = false;
        d.src1_packed = false;
        add("f16 on the device, src1 with gaps", d, mul_mat_path::cublas);
    }
    {
        mul_mat_desc d = on_device(plain(GGML_TYPE_F16, 860, 1));
        d.split = true;
        add("f16 split one column cc 860", d, mul_mat_path::dmmv);
    }
    add("q8_K", plain(GGML_TYPE_Q8_K, 860, 4), mul_mat_path::cublas);
    add("i32", plain(GGML_TYPE_I32, 860, 4), mul_mat_path::unsupported);
    for (const Row & r : rows) {
        EXPECT_STREQ(lectern::cuda::mul_mat_path_name(lectern::cuda::choose_mul_mat_path(r.d)),
                     lectern::cuda::mul_mat_path_name(r.want))
            << r.name;
    }
}

// The capability the host code plans for on device id.
void fake_cc(int id, int cc) { g_device_caps_v3[id].compute_capability = cc; }

TEST(CudaV3MulMatPath, TheDevicesWithRowsDecide) {
    // min_cc over the devices with a share of the split, whatever the weights' residency; the
    // switch is v3's.
    EXPECT_CHILD_PRINTS(({
        start({device("A", 8, 6, 8, true), device("B", 8, 6, 8, true)});
        fake_cc(1, 610);
        ggml_v3_context * ctx = host_ctx();
        ggml_v3_tensor * w = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_Q4_0, 256, 64);
        ggml_v3_tensor * x = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 256, 64);
        ggml_v3_tensor * y = ggml_v3_mul_mat(ctx, w, x);
        auto show = [&](const char * what) {
            const mul_mat_desc d = ggml_v3_cuda_describe_mul_mat(w, x, y);
            fprintf(stderr, "%s: min_cc=%d path=%s\n", what, d.min_cc,
                    lectern::cuda::mul_mat_path_name(lectern::cuda::choose_mul_mat_path(d)));
        };
        const float both[2] = {1.0f, 1.0f};
        const float first[2] = {1.0f, 0.0f};
        ggml_v3_cuda_set_tensor_split(both);
        show("both");
        ggml_v3_cuda_set_tensor_split(first);
        show("first only");
        ggml_v3_cuda_set_mul_mat_q(true);
        show("first only, switch on");
        ggml_v3_free(ctx);
    }),
                        "ggml_v3_init_cublas: found 2 CUDA devices:\n"
                        "  Device 0: A, compute capability 8.6, VMM: yes\n"
                        "  Device 1: B, compute capability 8.6, VMM: yes\n"
                        "both: min_cc=610 path=mmq\nfirst only: min_cc=860 path=cublas\n"
                        "first only, switch on: min_cc=860 path=mmq\n");
}

// ---- products against the v3 CPU ----

void fill_floats(ggml_v3_tensor * t, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    float * d = static_cast<float *>(t->data);
    for (int64_t i = 0; i < ggml_v3_nelements(t); ++i) d[i] = u(rng);
}

void fill_weights(ggml_v3_tensor * t, uint32_t seed) {
    const std::vector<uint8_t> w = kernel_test::random_rows(static_cast<ggml_type>(t->type), ggml_v3_nelements(t), seed);
    memcpy(t->data, w.data(), w.size());
}

// The v3 CPU's product of the node, the CUDA code kept out of it.
std::vector<float> cpu_product(ggml_v3_tensor * src0, ggml_v3_tensor * src1) {
    ggml_v3_context * ctx = host_ctx();
    // Host copies: the weights may have been uploaded already.
    ggml_v3_tensor * a = ggml_v3_dup_tensor(ctx, src0);
    ggml_v3_tensor * b = ggml_v3_dup_tensor(ctx, src1);
    memcpy(a->data, src0->data, ggml_v3_nbytes(src0));
    memcpy(b->data, src1->data, ggml_v3_nbytes(src1));
    ggml_v3_tensor * y = ggml_v3_mul_mat(ctx, a, b);
    ggml_v3_cgraph * gf = ggml_v3_new_graph(ctx);
    ggml_v3_build_forward_expand(gf, y);
    const bool loaded = g_cublas_loaded_v3;
    g_cublas_loaded_v3 = false;
    ggml_v3_graph_compute_with_ctx(ctx, gf, 2);
    g_cublas_loaded_v3 = loaded;
    std::vector<float> out(static_cast<float *>(y->data), static_cast<float *>(y->data) + ggml_v3_nelements(y));
    ggml_v3_free(ctx);
    return out;
}

enum class rounding { none, q8_32, q8_256, half, half_gemm };

// How far a product may lie from the exact one: per weight value, the rounding of the activation
// it meets (half a quantization step of its 32- or 256-value block, plus the step's own rounding
// to half precision), or half-precision rounding of both operands and of the result; and a float
// summation allowance.
double allowance(rounding r, const float * w, const float * x, int64_t n) {
    double sum_abs = 0.0, bound = 0.0;
    for (int64_t i = 0; i < n; ++i) sum_abs += std::fabs(double(w[i]) * x[i]);
    const int block = r == rounding::q8_32 ? 32 : 256;
    for (int64_t b = 0; b < n && (r == rounding::q8_32 || r == rounding::q8_256); b += block) {
        double amax = 0.0;
        for (int64_t i = b; i < b + block && i < n; ++i) amax = std::fmax(amax, std::fabs(x[i]));
        for (int64_t i = b; i < b + block && i < n; ++i) {
            bound += std::fabs(w[i]) * (amax / 254.0 + std::fabs(x[i]) * 0x1p-10);
        }
    }
    if (r == rounding::half) bound += sum_abs * 0x1p-10;
    if (r == rounding::half_gemm) bound += sum_abs * 0x1p-9 * 1.5;
    return bound + sum_abs * 1e-5 + 1e-6;
}

rounding cpu_rounding(ggml_v3_type type) {
    switch (ggml_v3_internal_get_type_traits(type).vec_dot_type) {
        case GGML_V3_TYPE_Q8_0:
        case GGML_V3_TYPE_Q8_1: return rounding::q8_32;
        case GGML_V3_TYPE_Q8_K: return rounding::q8_256;
        case GGML_V3_TYPE_F16: return rounding::half;
        default: return rounding::none;
    }
}

// Counts the results outside the two products' allowances (the device's, the CPU's).
size_t count_bad(ggml_v3_tensor * src0, ggml_v3_tensor * src1, const std::vector<float> & gpu,
                 const std::vector<float> & cpu, rounding device) {
    const int64_t k = src0->ne[0], rows = src0->ne[1], cols = src1->ne[1];
    std::vector<float> w(k);
    size_t bad = 0;
    for (int64_t r = 0; r < rows; ++r) {
        ggml_v3_internal_get_type_traits(src0->type)
            .to_float(static_cast<const char *>(src0->data) + r * src0->nb[1], w.data(), int(k));
        for (int64_t c = 0; c < cols; ++c) {
            const float * x = static_cast<const float *>(src1->data) + c * k;
            const double tol = allowance(device, w.data(), x, k) + allowance(cpu_rounding(src0->type), w.data(), x, k);
            const float g = gpu[c * rows + r], h = cpu[c * rows + r];
            if (!(std::fabs(double(g) - h) <= tol)) {
                if (bad == 0) fprintf(stderr, "  first miss at row %lld col %lld: %g vs %g (allowance %g)\n",
                                      (long long) r, (long long) c, g, h, tol);
                ++bad;
            }
        }
    }
    return bad;
}

const ggml_v3_type kTwelve[] = {GGML_V3_TYPE_Q4_0, GGML_V3_TYPE_Q4_1,    GGML_V3_TYPE_Q5_0,  GGML_V3_TYPE_Q5_1,
                                GGML_V3_TYPE_Q8_0, GGML_V3_TYPE_Q2_K,    GGML_V3_TYPE_Q3_K,  GGML_V3_TYPE_Q4_K,
                                GGML_V3_TYPE_Q5_K, GGML_V3_TYPE_Q6_K,    GGML_V3_TYPE_IQ2_XXS, GGML_V3_TYPE_IQ2_XS};

// The suites run once per emulated device set, but these tests build machines of their own: the
// long ones run in one of those runs only.
bool long_test_elsewhere() {
    const char * set = getenv("LECTERN_CUDA_EMU_DEVICES");
    return set == nullptr || strcmp(set, "1") != 0;
}

bool has_dmmv(ggml_v3_type t) { return t != GGML_V3_TYPE_IQ2_XXS && t != GGML_V3_TYPE_IQ2_XS; }
bool has_mmq(ggml_v3_type t) { return has_dmmv(t); }

}  // namespace

TEST(CudaV3MulMat, EveryWeightTypeOnEveryKernelAgainstTheCpu) {
    // Weights on the device, activations and result on the host; 768-value rows (a partial
    // 512-value padding block, and for 32-value types a partial step of the vector kernels),
    // 128 rows (on the tile edge of every tile height) and 130 (off it), 1, 32 and 65 columns
    // (65: a second column tile). Each kernel runs through the driver; the tiled product also with
    // the 6.1 tile shapes. Last, the path the rules choose, with the switch on.
    if (long_test_elsewhere()) GTEST_SKIP() << "runs with device set 1";
    EXPECT_CHILD_PRINTS(({
        start({device("A", 8, 6, 8, true)});
        size_t runs = 0, bad_runs = 0;
        for (const ggml_v3_type type : kTwelve) {
            for (const int64_t rows : {128, 130}) {
                for (const int64_t cols : {1, 32, 65}) {
                    ggml_v3_context * ctx = host_ctx();
                    ggml_v3_tensor * w = ggml_v3_new_tensor_2d(ctx, type, 768, rows);
                    ggml_v3_tensor * x = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 768, cols);
                    ggml_v3_tensor * y = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, rows, cols);
                    fill_weights(w, uint32_t(type * 1000 + rows + cols));
                    fill_floats(x, uint32_t(cols));
                    const std::vector<float> cpu = cpu_product(w, x);
                    w->backend = GGML_V3_BACKEND_GPU;
                    ggml_v3_cuda_transform_tensor(w->data, w);
                    auto run = [&](const char * what, auto && product, rounding r) {
                        memset(y->data, 0xff, ggml_v3_nbytes(y));
                        product();
                        const std::vector<float> gpu(static_cast<float *>(y->data),
                                                     static_cast<float *>(y->data) + rows * cols);
                        const size_t bad = count_bad(w, x, gpu, cpu, r);
                        ++runs;
                        if (bad != 0) {
                            ++bad_runs;
                            fprintf(stderr, "%s %s rows=%lld cols=%lld: %zu bad\n", ggml_v3_type_name(type), what,
                                    (long long) rows, (long long) cols, bad);
                        }
                    };
                    if (cols == 1 && has_dmmv(type)) {
                        run("dmmv", [&] { ggml_v3_cuda_op_mul_mat(w, x, y, ggml_v3_cuda_op_dmmv, false); },
                            rounding::none);
                    }
                    if (cols == 1) {
                        run("mmvq", [&] { ggml_v3_cuda_op_mul_mat(w, x, y, ggml_v3_cuda_op_mmvq, true); },
                            rounding::q8_32);
                    }
                    if (has_mmq(type)) {
                        run("mmq", [&] { ggml_v3_cuda_op_mul_mat(w, x, y, ggml_v3_cuda_op_mul_mat_q, true); },
                            rounding::q8_32);
                    }
                    ggml_v3_cuda_set_mul_mat_q(true);
                    const mul_mat_path path =
                        lectern::cuda::choose_mul_mat_path(ggml_v3_cuda_describe_mul_mat(w, x, y));
                    const rounding chosen = path == mul_mat_path::cublas ? rounding::half_gemm : rounding::q8_32;
                    run("dispatch", [&] { ggml_v3_cuda_mul_mat_dispatch(w, x, y); }, chosen);
                    ggml_v3_cuda_set_mul_mat_q(false);
                    ggml_v3_cuda_free_data(w);
                    ggml_v3_free(ctx);
                }
            }
        }
        fprintf(stderr, "runs=%zu bad=%zu\n", runs, bad_runs);
    }),
                        header1("A", 8, 6, true) + "runs=" + std::to_string(10 * 2 + 12 * 2 + 10 * 2 * 3 + 12 * 2 * 3) +
                            " bad=0\n");
}

TEST(CudaV3MulMatSplit, TwoAndThreeDevicesEqualOne) {
    // Weights of 300 rows split over two devices ({1, 1, 0}: rows 0-127 and 128-299 for the
    // quantized types) and three ({1, 2, 1}: none on the main device, 0-127, 128-299), streams
    // deferred in a seeded order; one column (the vector kernels) and 300 (three 128-column
    // blocks of the tiled product or cuBLAS). Activations and result on the host, or both on the
    // main device (copied to the other devices, gathered back by peer copies). Every result must
    // equal, bit for bit, the same product with the weights whole on the main device.
    if (long_test_elsewhere()) GTEST_SKIP() << "runs with device set 1";
    EXPECT_CHILD_PRINTS(({
        lectern_emu_configure({device("A", 8, 6, 8, true), device("B", 8, 9, 8, false), device("C", 7, 5, 8, true)},
                              lectern_emu_streams::deferred, 11);
        ggml_v3_free(ggml_v3_init({1024, nullptr, true}));
        ggml_v3_cuda_set_mul_mat_q(true);
        size_t cases = 0, differing = 0;
        for (const ggml_v3_type type : {GGML_V3_TYPE_F32, GGML_V3_TYPE_Q4_0, GGML_V3_TYPE_Q6_K}) {
            for (const int64_t cols : {1, 300}) {
                for (const bool resident : {false, true}) {
                    ggml_v3_context * ctx = host_ctx();
                    ggml_v3_tensor * w = ggml_v3_new_tensor_2d(ctx, type, 256, 300);
                    ggml_v3_tensor * x = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 256, cols);
                    fill_weights(w, uint32_t(type + cols));
                    fill_floats(x, uint32_t(cols + 7));
                    if (resident) {
                        x->backend = GGML_V3_BACKEND_GPU;
                        ggml_v3_cuda_transform_tensor(x->data, x);
                    }
                    auto product = [&](const float * split_weights) {
                        ggml_v3_cuda_set_tensor_split(split_weights);
                        ggml_v3_context * c = host_ctx();
                        ggml_v3_tensor * ws = ggml_v3_new_tensor_2d(c, type, 256, 300);
                        memcpy(ws->data, w->data, ggml_v3_nbytes(w));
                        ws->backend = split_weights[1] != 0.0f || split_weights[2] != 0.0f ? GGML_V3_BACKEND_GPU_SPLIT
                                                                                          : GGML_V3_BACKEND_GPU;
                        ggml_v3_cuda_transform_tensor(ws->data, ws);
                        ggml_v3_tensor * y = ggml_v3_mul_mat(c, ws, x);
                        if (resident) ggml_v3_cuda_assign_buffers_no_scratch(y);
                        ggml_v3_cuda_set_peer_access(int(cols));
                        ggml_v3_cuda_mul_mat_dispatch(ws, x, y);
                        std::vector<char> out(ggml_v3_nbytes(y));
                        if (resident) {
                            ggml_v3_cuda_set_device(g_main_device_v3);
                            cudaDeviceSynchronize();
                            cudaMemcpy(out.data(), ggml_v3_cuda_main_data(y), out.size(), cudaMemcpyDeviceToHost);
                            ggml_v3_cuda_free_data(y);
                        } else {
                            memcpy(out.data(), y->data, out.size());
                        }
                        ggml_v3_cuda_free_data(ws);
                        ggml_v3_free(c);
                        return out;
                    };
                    const float one[3] = {1, 0, 0}, two[3] = {1, 1, 0}, three[3] = {1, 2, 1};
                    const std::vector<char> whole = product(one);
                    for (const float * s : {two, three}) {
                        const std::vector<char> split = product(s);
                        ++cases;
                        if (split != whole) {
                            ++differing;
                            fprintf(stderr, "%s cols=%lld resident=%d devices=%d differ\n", ggml_v3_type_name(type),
                                    (long long) cols, resident, s == two ? 2 : 3);
                        }
                    }
                    if (resident) ggml_v3_cuda_free_data(x);
                    ggml_v3_free(ctx);
                }
            }
        }
        const std::vector<std::string> faults = lectern_emu_faults();
        fprintf(stderr, "cases=%zu differing=%zu faults=%zu\n", cases, differing, faults.size());
    }),
                        "ggml_v3_init_cublas: found 3 CUDA devices:\n"
                        "  Device 0: A, compute capability 8.6, VMM: yes\n"
                        "  Device 1: B, compute capability 8.9, VMM: no\n"
                        "  Device 2: C, compute capability 7.5, VMM: yes\n"
                        "cases=24 differing=0 faults=0\n");
}

namespace {

// A MUL_MAT_ID node over eight q4_0 experts of 64 rows on the device, tokens routed by `route`;
// the result on the main device, the activations too when `resident`.
struct routed {
    ggml_v3_context * ctx = host_ctx();
    ggml_v3_tensor * experts[8];
    ggml_v3_tensor * ids;
    ggml_v3_tensor * x;
    ggml_v3_tensor * y;
    routed(const std::vector<int32_t> & route, bool resident) {
        const int64_t n = int64_t(route.size());
        for (int e = 0; e < 8; ++e) {
            experts[e] = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_Q4_0, 256, 64);
            fill_weights(experts[e], uint32_t(100 + e));
        }
        ids = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_I32, 1, n);
        memcpy(ids->data, route.data(), route.size() * sizeof(int32_t));
        x = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 256, n);
        fill_floats(x, 5);
        y = ggml_v3_mul_mat_id(ctx, experts, 8, ids, 0, x);
        for (ggml_v3_tensor * e : experts) {
            e->backend = GGML_V3_BACKEND_GPU;
            ggml_v3_cuda_transform_tensor(e->data, e);
        }
        if (resident) {
            x->backend = GGML_V3_BACKEND_GPU;
            ggml_v3_cuda_transform_tensor(x->data, x);
        }
        ggml_v3_cuda_assign_buffers_no_scratch(y);
    }
    // Results outside the allowance of the CPU product of each token with its expert.
    size_t bad() {
        size_t n_bad = 0;
        for (int64_t t = 0; t < x->ne[1]; ++t) {
            ggml_v3_tensor * e = experts[static_cast<int32_t *>(ids->data)[t]];
            ggml_v3_context * c = host_ctx();
            ggml_v3_tensor * col = ggml_v3_new_tensor_1d(c, GGML_V3_TYPE_F32, 256);
            memcpy(col->data, static_cast<char *>(x->data) + t * x->nb[1], 256 * sizeof(float));
            const std::vector<float> cpu = cpu_product(e, col);
            std::vector<float> gpu(64);
            if (y->backend == GGML_V3_BACKEND_GPU) {
                cudaDeviceSynchronize();
                cudaMemcpy(gpu.data(), static_cast<char *>(ggml_v3_cuda_main_data(y)) + t * y->nb[1], 64 * sizeof(float),
                           cudaMemcpyDeviceToHost);
            } else {
                memcpy(gpu.data(), static_cast<char *>(y->data) + t * y->nb[1], 64 * sizeof(float));
            }
            n_bad += count_bad(e, col, gpu, cpu, rounding::q8_32);
            ggml_v3_free(c);
        }
        return n_bad;
    }
};

void compute_node(ggml_v3_tensor * node) {
    ggml_v3_compute_params params = {GGML_V3_TASK_COMPUTE, 0, 1, 0, nullptr};
    fprintf(stderr, "taken=%d\n", ggml_v3_cuda_compute_forward(&params, node));
}

}  // namespace

TEST(CudaV3MulMatId, TokensGoToTheirExperts) {
    // Tokens routed to experts {2, 5, 2}: expert 2 multiplies tokens 0 and 2 in one product, expert
    // 5 token 1; one token on the device multiplies in place. Against the CPU product of each token.
    EXPECT_CHILD_PRINTS(({
                            start({device("A", 8, 6, 8, true)});
                            routed batch({2, 5, 2}, false);
                            compute_node(batch.y);
                            fprintf(stderr, "batch bad=%zu\n", batch.bad());
                            routed one({6}, true);
                            compute_node(one.y);
                            fprintf(stderr, "one bad=%zu\n", one.bad());
                        }),
                        header1("A", 8, 6, true) + "taken=1\nbatch bad=0\ntaken=1\none bad=0\n");
}

TEST(CudaV3MulMatId, AnExpertOutsideTheTableStops) {
    // Both routes check every id: a token routed past the experts, or below them, is not skipped.
    const std::string message = pattern("GGML_V3_ASSERT: otherarch/ggml_v3-cuda:@: row_id >= 0 && row_id < n_as");
    EXPECT_DEATH(
        {
            start({device("A", 8, 6, 8, true)});
            routed one({9}, true);
            compute_node(one.y);
        },
        message);
    EXPECT_DEATH(
        {
            start({device("A", 8, 6, 8, true)});
            routed batch({2, -1, 5}, false);
            compute_node(batch.y);
        },
        message);
}

TEST(CudaV3MulMat, HostWeightsAreNotReadPastTheirLastBlock) {
    // Weights on the host reach the device as a pool copy of exactly their rows; the pool's slack
    // behind it is filled with NaN bits (a device without VMM: a fresh allocation). Rows of 130
    // q4_0 blocks (not a multiple of the 16 blocks a vector-kernel warp takes per step, nor of the
    // 8 a tile step loads) and of 3 q2_K blocks (2 per tile step) must still give the CPU's values.
    EXPECT_CHILD_PRINTS(({
        start({device("A", 8, 6, 8, false)});
        struct Case {
            ggml_v3_type type;
            int64_t k;
        };
        for (const Case c : {Case{GGML_V3_TYPE_Q4_0, 4160}, Case{GGML_V3_TYPE_Q2_K, 768}}) {
            for (const int64_t cols : {1, 8}) {
                ggml_v3_context * ctx = host_ctx();
                ggml_v3_tensor * w = ggml_v3_new_tensor_2d(ctx, c.type, c.k, 64);
                ggml_v3_tensor * x = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, c.k, cols);
                ggml_v3_tensor * y = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 64, cols);
                fill_weights(w, 3);
                fill_floats(x, 4);
                const std::vector<float> cpu = cpu_product(w, x);
                ggml_v3_cuda_op_mul_mat(w, x, y, cols == 1 ? ggml_v3_cuda_op_mmvq : ggml_v3_cuda_op_mul_mat_q, true);
                const std::vector<float> gpu(static_cast<float *>(y->data), static_cast<float *>(y->data) + 64 * cols);
                fprintf(stderr, "%s cols=%lld bad=%zu\n", ggml_v3_type_name(c.type), (long long) cols,
                        count_bad(w, x, gpu, cpu, rounding::q8_32));
                ggml_v3_free(ctx);
            }
        }
    }),
                        header1("A", 8, 6, false) + "q4_0 cols=1 bad=0\nq4_0 cols=8 bad=0\nq2_K cols=1 bad=0\nq2_K cols=8 bad=0\n");
}
