// The v3 compute hook on emulated devices: which nodes it takes, on which worker and phase it
// works, the copy driver, and v3 graphs whose nodes run on the device against the same graphs on
// the CPU.
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "otherarch/ggml_v3-cuda/compute.h"
#include "otherarch/ggml_v3/ggml_v3-impl.h"
#include "v3_child.h"

using cuda_emu_test::device;
using cuda_emu_test::pattern;
using v3_cuda_test::header1;
using v3_cuda_test::host_ctx;
using v3_cuda_test::read_device;
using v3_cuda_test::start;

namespace {

// Writes a sine wave of amplitude 1.5 that depends only on the seed and the element index, so two
// tensors of equal shape and seed hold equal data; the CPU and device runs of one graph rely on
// that. With seed 1.0, element 0 is sin(1) * 1.5, about 1.262. The data is indexed as one packed
// float array, so t must be a contiguous F32 tensor in host memory.
void fill(ggml_v3_tensor * t, float seed) {
    float * d = static_cast<float *>(t->data);
    for (int64_t i = 0; i < ggml_v3_nelements(t); ++i) d[i] = std::sin(seed + 0.37f * float(i)) * 1.5f;
}

// Marks t as device-resident and sends its current host contents to the device, so fill must come
// first. The host copy stays readable, and the copy test later takes its expected values from it.
// Returning t lets a call wrap a tensor's creation.
ggml_v3_tensor * upload(ggml_v3_tensor * t) {
    t->backend = GGML_V3_BACKEND_GPU;
    ggml_v3_cuda_transform_tensor(t->data, t);
    return t;
}

}  // namespace

// Calls the hook directly, one node at a time, and separates two answers: taken (the hook claims
// the node, so the CPU must not compute it) and ran (result bytes were really written). One
// operand on the device is enough for an add to be taken, on either side; with both on the host it
// is declined.
TEST(CudaV3Hook, TakenDeclinedAndWhoWorks) {
    EXPECT_CHILD_PRINTS(({
        start({device("A", 8, 6, 8, false)});
        ggml_v3_context * ctx = host_ctx();
        ggml_v3_tensor * dev = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 64);
        ggml_v3_tensor * host = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 64);
        fill(dev, 1.0f);
        fill(host, 2.0f);
        upload(dev);
        ggml_v3_tensor * m0 = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 64, 64);
        ggml_v3_tensor * m1 = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 64, 64);
        fill(m0, 3.0f);
        upload(m0);
        struct Row {
            const char * name;
            // Builds the node only when its row runs, so every row gets a fresh result tensor that
            // no earlier row has written.
            std::function<ggml_v3_tensor *()> node;
            ggml_v3_task_type phase;
            // Worker index out of the four that params announces. The rows expect worker 1, and
            // worker 0 outside the compute phase, to get taken=1 ran=0: the node is still claimed,
            // so no thread falls back to the CPU, but the work happens once.
            int ith;
        } rows[] = {
            {"add dev+host c0", [&] { return ggml_v3_add(ctx, dev, host); }, GGML_V3_TASK_COMPUTE, 0},
            {"add host+dev c0", [&] { return ggml_v3_add(ctx, host, dev); }, GGML_V3_TASK_COMPUTE, 0},
            {"add dev+host c1", [&] { return ggml_v3_add(ctx, dev, host); }, GGML_V3_TASK_COMPUTE, 1},
            {"add dev+host init", [&] { return ggml_v3_add(ctx, dev, host); }, GGML_V3_TASK_INIT, 0},
            {"add dev+host fin", [&] { return ggml_v3_add(ctx, dev, host); }, GGML_V3_TASK_FINALIZE, 0},
            {"add host+host", [&] { return ggml_v3_add(ctx, host, host); }, GGML_V3_TASK_COMPUTE, 0},
            {"abs dev", [&] { return ggml_v3_abs(ctx, dev); }, GGML_V3_TASK_COMPUTE, 0},
            {"silu dev", [&] { return ggml_v3_silu(ctx, dev); }, GGML_V3_TASK_COMPUTE, 0},
            {"sqrt dev", [&] { return ggml_v3_sqrt(ctx, dev); }, GGML_V3_TASK_COMPUTE, 0},
            {"mul_mat dev", [&] { return ggml_v3_mul_mat(ctx, m0, m1); }, GGML_V3_TASK_COMPUTE, 0},
        };
        for (const Row & r : rows) {
            ggml_v3_tensor * node = r.node();
            // Sentinel for the ran check. The node has no device memory of its own, so a result
            // has to arrive in this host buffer, and a first byte that is still 0x7f afterwards
            // means nothing was written.
            memset(node->data, 0x7f, ggml_v3_nbytes(node));
            ggml_v3_compute_params params = {r.phase, r.ith, 4, 0, nullptr};
            const bool taken = ggml_v3_cuda_compute_forward(&params, node);
            // Read straight after the call with no synchronize between, so a result bound for the
            // host has to be there by the time the hook returns.
            const bool ran = static_cast<const unsigned char *>(node->data)[0] != 0x7f;
            fprintf(stderr, "%s: taken=%d ran=%d\n", r.name, taken, ran);
        }
        ggml_v3_free(ctx);
    }),
                        header1("A", 8, 6, false) +
                            "add dev+host c0: taken=1 ran=1\nadd host+dev c0: taken=1 ran=1\n"
                            "add dev+host c1: taken=1 ran=0\nadd dev+host init: taken=1 ran=0\n"
                            "add dev+host fin: taken=1 ran=0\nadd host+host: taken=0 ran=0\n"
                            "abs dev: taken=0 ran=0\nsilu dev: taken=1 ran=1\nsqrt dev: taken=0 ran=0\n"
                            "mul_mat dev: taken=1 ran=1\n");
}

// Makes the device count fail before the context is created, then offers a node whose sources
// claim to be on the device. The hook has to decline on the missing start-up rather than go by the
// backend mark, which here has no device memory behind it.
TEST(CudaV3Hook, WithoutADeviceEveryNodeIsDeclined) {
    EXPECT_CHILD_PRINTS(({
                            lectern_emu_fail("cudaGetDeviceCount", cudaErrorNoDevice, 0, -1);
                            ggml_v3_context * ctx = host_ctx();
                            ggml_v3_tensor * t = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 64);
                            t->backend = GGML_V3_BACKEND_GPU;  // claimed, but nothing started
                            ggml_v3_tensor * n = ggml_v3_add(ctx, t, t);
                            ggml_v3_compute_params params = {GGML_V3_TASK_COMPUTE, 0, 1, 0, nullptr};
                            fprintf(stderr, "loaded=%d taken=%d\n", ggml_v3_cublas_loaded(),
                                    ggml_v3_cuda_compute_forward(&params, n));
                            ggml_v3_free(ctx);
                        }),
                        "loaded=0 taken=0\n");
}

// Runs one builder twice, first all on the CPU and then with weights and intermediate nodes on the
// device, and compares the returned values. The count of cudaDeviceSynchronize calls has to rise
// during the second run, so a device run that silently fell back to the CPU would not pass for
// agreement.
TEST(CudaV3Hook, GraphOnTheDeviceEqualsTheCpu) {
    // Element-wise and row nodes placed on the device (weights uploaded, intermediate nodes given
    // device memory), a host input staged in, including a non-contiguous 3-D view, and the result
    // brought back; against the same graph with everything on the CPU. Tolerance: 2e-3 relative to
    // max(1, |cpu|), for the CPU's table-based activations.
    EXPECT_CHILD_PRINTS(({
        start({device("A", 8, 6, 8, true)});
        auto build = [](ggml_v3_context * ctx, bool on_device) {
            ggml_v3_tensor * x = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 64, 4);
            ggml_v3_tensor * w = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 64, 4);
            // Five rows per plane although only four are used, which is what leaves the gaps in
            // the view taken from it below.
            ggml_v3_tensor * big = ggml_v3_new_tensor_3d(ctx, GGML_V3_TYPE_F32, 64, 5, 3);
            ggml_v3_tensor * w3 = ggml_v3_new_tensor_3d(ctx, GGML_V3_TYPE_F32, 64, 4, 3);
            fill(x, 0.5f);
            fill(w, 1.5f);
            fill(big, 2.5f);
            fill(w3, 3.5f);
            if (on_device) {
                upload(w);
                upload(w3);
            }
            // Gives a node its own device memory in the device run and passes it through untouched
            // in the CPU run, so both runs share one graph description. It has to happen before
            // the graph is computed, and each node placed here must be freed by hand at the end.
            auto place = [on_device](ggml_v3_tensor * t) {
                if (on_device) ggml_v3_cuda_assign_buffers_no_scratch(t);
                return t;
            };
            ggml_v3_tensor * m = place(ggml_v3_mul(ctx, x, w));
            // Mixes a device operand, m, with x, which stays on the host in both runs, so x is
            // needed on the device a second time.
            ggml_v3_tensor * a = place(ggml_v3_add(ctx, m, x));
            ggml_v3_tensor * q = place(ggml_v3_sqr(ctx, a));
            ggml_v3_tensor * r = place(ggml_v3_rms_norm(ctx, q, 1e-5f));
            ggml_v3_tensor * n = place(ggml_v3_norm(ctx, r, 1e-5f));
            ggml_v3_tensor * s = place(ggml_v3_scale(ctx, n, 0.5f));
            ggml_v3_tensor * g = place(ggml_v3_silu(ctx, s));
            ggml_v3_tensor * t = place(ggml_v3_tanh(ctx, g));
            ggml_v3_tensor * sm = place(ggml_v3_soft_max(ctx, t));
            ggml_v3_tensor * out = ggml_v3_gelu(ctx, sm);  // on the CPU side: brought back
            // A host view with gaps between its planes, staged plane by plane.
            ggml_v3_tensor * x3 = ggml_v3_view_3d(ctx, big, 64, 4, 3, big->nb[1], big->nb[2], 0);
            // Not placed, like out, so its result lands in host memory, where the code below reads
            // it.
            ggml_v3_tensor * out3 = ggml_v3_add(ctx, w3, x3);
            ggml_v3_cgraph * gf = ggml_v3_new_graph(ctx);
            ggml_v3_build_forward_expand(gf, out);
            ggml_v3_build_forward_expand(gf, out3);
            // Three threads, so the hook is reached by workers that must leave the node alone as
            // well as by the one that does the work.
            ggml_v3_graph_compute_with_ctx(ctx, gf, 3);
            // Copies both results out of the context: 64 * 4 = 256 values from out and 64 * 4 * 3
            // = 768 from out3, the 1024 the expected text names.
            std::vector<float> res(static_cast<float *>(out->data), static_cast<float *>(out->data) + ggml_v3_nelements(out));
            res.insert(res.end(), static_cast<float *>(out3->data), static_cast<float *>(out3->data) + ggml_v3_nelements(out3));
            if (on_device) {
                ggml_v3_cuda_free_data(w);
                ggml_v3_cuda_free_data(w3);
                // The nine nodes that went through place. One left out of this list would show up
                // as a nonzero leftover in the printed line.
                for (ggml_v3_tensor * p : {m, a, q, r, n, s, g, t, sm}) ggml_v3_cuda_free_data(p);
            }
            return res;
        };
        ggml_v3_context * c1 = host_ctx();
        ggml_v3_context * c2 = host_ctx();
        const std::vector<float> cpu = build(c1, false);
        const size_t syncs = lectern_emu_calls("cudaDeviceSynchronize");
        const std::vector<float> gpu = build(c2, true);
        size_t bad = 0;
        for (size_t i = 0; i < cpu.size(); ++i) {
            // Written as a negated <= so that a NaN on either side counts as bad; a plain > would
            // let it through. The bound is 0.002 for values up to magnitude 1 and grows beyond
            // that, for example 0.01 at 5.
            if (!(std::fabs(cpu[i] - gpu[i]) <= 2e-3f * std::fmax(1.0f, std::fabs(cpu[i])))) ++bad;
        }
        // Only the pool's mapped range stays: every upload and node allocation was returned.
        fprintf(stderr, "values=%zu bad=%zu device_ran=%d leftover=%zu\n", cpu.size(), bad,
                lectern_emu_calls("cudaDeviceSynchronize") > int(syncs), lectern_emu_memory_used(0) - g_cuda_pool_size_v3[0]);
        ggml_v3_free(c1);
        ggml_v3_free(c2);
    }),
                        header1("A", 8, 6, true) + "values=1024 bad=0 device_ran=1 leftover=0\n");
}

// Copies one F32 tensor to F32 and to F16 device memory through the hook and compares exactly,
// then checks that calling the copy driver directly with a host destination aborts.
TEST(CudaV3Copy, TypePairsOnTheDeviceAndRefusals) {
    EXPECT_CHILD_PRINTS(({
                            start({device("A", 8, 6, 8, false)});
                            ggml_v3_context * ctx = host_ctx();
                            ggml_v3_tensor * src = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 64, 3);
                            fill(src, 4.0f);
                            upload(src);
                            for (ggml_v3_type type : {GGML_V3_TYPE_F32, GGML_V3_TYPE_F16}) {
                                ggml_v3_tensor * dst = ggml_v3_new_tensor_2d(ctx, type, 64, 3);
                                ggml_v3_cuda_assign_buffers_no_scratch(dst);
                                ggml_v3_tensor * node = ggml_v3_cpy(ctx, src, dst);
                                ggml_v3_compute_params params = {GGML_V3_TASK_COMPUTE, 0, 1, 0, nullptr};
                                const bool taken = ggml_v3_cuda_compute_forward(&params, node);
                                // The copy may still be queued when the hook returns, since its
                                // destination is on the device; reading it back before this wait
                                // could fetch old bytes.
                                cudaDeviceSynchronize();
                                std::vector<char> back(ggml_v3_nbytes(dst));
                                // Reads the device memory itself, because dst->data on the host is
                                // not where the result went. The size follows the type: 768 bytes
                                // for F32, 384 for F16.
                                cudaMemcpy(back.data(), ggml_v3_cuda_main_data(dst), back.size(), cudaMemcpyDeviceToHost);
                                size_t bad = 0;
                                for (int64_t i = 0; i < ggml_v3_nelements(src); ++i) {
                                    const float want = static_cast<float *>(src->data)[i];
                                    const float got = type == GGML_V3_TYPE_F32
                                                          ? reinterpret_cast<float *>(back.data())[i]
                                                          : ggml_v3_fp16_to_fp32(reinterpret_cast<ggml_v3_fp16_t *>(back.data())[i]);
                                    // Halves lose precision, so the F16 expectation is the source
                                    // value rounded by the CPU's own conversion. That allows an
                                    // exact comparison without a tolerance.
                                    const float exact = type == GGML_V3_TYPE_F32 ? want : ggml_v3_fp16_to_fp32(ggml_v3_fp32_to_fp16(want));
                                    bad += got != exact;
                                }
                                fprintf(stderr, "%s taken=%d bad=%zu\n", ggml_v3_type_name(type), taken, bad);
                                ggml_v3_cuda_free_data(dst);
                            }
                            ggml_v3_cuda_free_data(src);
                            ggml_v3_free(ctx);
                        }),
                        header1("A", 8, 6, false) + "f32 taken=1 bad=0\nf16 taken=1 bad=0\n");
    // Only src is uploaded; dst keeps its host placement, and it is the src1 that the assertion
    // text names. The abort comes before the null third argument could matter.
    EXPECT_DEATH(
        {
            start({device("A", 8, 6, 8, false)});
            ggml_v3_context * ctx = host_ctx();
            ggml_v3_tensor * src = upload(ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 64));
            ggml_v3_tensor * dst = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 64);
            ggml_v3_cuda_cpy(src, dst, nullptr);
        },
        pattern("GGML_V3_ASSERT: otherarch/ggml_v3-cuda:@: src1->backend == GGML_V3_BACKEND_GPU\n"));
}

// Switches peer access by batch size on three devices and reads the emulator's state for each
// pair. Sizes 1 and 128 turn it on and 512 turns it off again, so the limit lies somewhere between
// the last two; the test does not pin it exactly.
TEST(CudaV3Peer, AccessFollowsTheBatchOnMainAndOthers) {
    EXPECT_CHILD_PRINTS(({
                            lectern_emu_configure({device("A", 8, 6, 8, false), device("B", 8, 6, 8, false),
                                                   device("C", 8, 6, 8, false)},
                                                  lectern_emu_streams::eager);
                            ggml_v3_init_cublas();
                            auto show = [](const char * what) {
                                // Access is expected between device 0 and the others only, so 1>2
                                // stays 0 even while the flag is on.
                                fprintf(stderr, "%s: on=%d 0>1=%d 1>0=%d 0>2=%d 1>2=%d\n", what, g_cuda_peer_access_on_v3,
                                        lectern_emu_peer_enabled(0, 1), lectern_emu_peer_enabled(1, 0),
                                        lectern_emu_peer_enabled(0, 2), lectern_emu_peer_enabled(1, 2));
                            };
                            ggml_v3_cuda_set_peer_access(1);
                            show("1");
                            ggml_v3_cuda_set_peer_access(128);
                            show("128");
                            ggml_v3_cuda_set_peer_access(512);
                            show("512");
                        }),
                        std::string("ggml_v3_init_cublas: found 3 CUDA devices:\n") +
                            "  Device 0: A, compute capability 8.6, VMM: no\n  Device 1: B, compute capability 8.6, VMM: no\n"
                            "  Device 2: C, compute capability 8.6, VMM: no\n"
                            "1: on=1 0>1=1 1>0=1 0>2=1 1>2=0\n128: on=1 0>1=1 1>0=1 0>2=1 1>2=0\n"
                            "512: on=0 0>1=0 1>0=0 0>2=0 1>2=0\n");
}

// Every operation, on a device-resident node: the ones the device takes, and the unary kinds.
// A product of unequal outer planes stays on the CPU.
TEST(CudaV3Hook, EveryOperationAsItsDeviceColumnSays) {
    EXPECT_CHILD_PRINTS(({
        start({device("A", 8, 6, 8, false)});
        ggml_v3_context * ctx = host_ctx();
        ggml_v3_tensor * dev = ggml_v3_new_tensor_4d(ctx, GGML_V3_TYPE_F32, 64, 2, 1, 1);
        fill(dev, 1.0f);
        upload(dev);
        ggml_v3_tensor * node = ggml_v3_new_tensor_4d(ctx, GGML_V3_TYPE_F32, 64, 2, 1, 1);
        node->src[0] = dev;
        node->src[1] = dev;
        node->op_params[0] = GGML_V3_UNARY_OP_TANH;
        std::string taken;
        for (int op = 0; op < GGML_V3_OP_COUNT; ++op) {
            // Names are collected in enum order, so the expected text depends on that order as
            // well as on the set of operations taken.
            node->op = static_cast<ggml_v3_op>(op);
            if (ggml_v3_cuda_choose(node) != nullptr) taken += std::string(ggml_v3_op_name(node->op)) + " ";
        }
        fprintf(stderr, "ops: %s\n", taken.c_str());
        node->op = GGML_V3_OP_UNARY;
        std::string kinds;
        for (int k = 0; k < 12; ++k) {
            // For a unary node the first parameter selects the kind. The earlier loop had it set
            // to TANH, a kind the device takes, which is why UNARY appears in the operation list.
            node->op_params[0] = k;
            if (ggml_v3_cuda_choose(node) != nullptr) kinds += std::to_string(k) + " ";
        }
        fprintf(stderr, "unary: %s\n", kinds.c_str());
        ggml_v3_tensor * other = ggml_v3_new_tensor_4d(ctx, GGML_V3_TYPE_F32, 64, 2, 1, 2);
        node->op = GGML_V3_OP_MUL_MAT;
        node->src[1] = other;
        fprintf(stderr, "planes differ: %d\n", ggml_v3_cuda_choose(node) != nullptr);
        ggml_v3_free(ctx);
    }),
                        header1("A", 8, 6, false) +
                            "ops: NONE DUP ADD ACC MUL DIV SQR SUM_ROWS REPEAT CONCAT NORM RMS_NORM GROUP_NORM MUL_MAT "
                            "MUL_MAT_ID SCALE CPY CONT RESHAPE VIEW PERMUTE TRANSPOSE GET_ROWS DIAG_MASK_INF SOFT_MAX "
                            "ROPE ALIBI CLAMP IM2COL UPSCALE PAD ARGSORT LEAKY_RELU UNARY \n"
                            "unary: 4 6 7 8 9 \nplanes differ: 0\n");
}
