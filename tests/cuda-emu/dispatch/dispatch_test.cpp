// Which nodes the CUDA hook takes and when it works; peer access by batch size; the flatten
// driver's copies, launch and waits; the backend's supports_op answers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cuda_fixture.h"
#include "ggml-cuda/buffer.h"
#include "ggml-cuda/dispatch.h"
#include "ggml-cuda/extra.h"
#include "ggml-cuda/flatten.h"
#include "ggml-cuda/pool.h"
#include "test_kernels.h"

namespace {

// Writes just the placement tag and returns the same record, so calls can nest inside a builder
// expression. No buffer or data comes with it, which is enough for questions answered from the
// record alone.
ggml_tensor * on(ggml_tensor * t, ggml_backend_type b) {
    t->backend = b;
    return t;
}

// A node of op over the sources, with the result shape of src0 (records only).
ggml_tensor * node_of(ggml_context * ctx, ggml_op op, ggml_tensor * src0, ggml_tensor * src1, int64_t ne1 = -1) {
    // The default of -1 keeps src0's ne[1]; a value of 0 or more replaces it. For a 64x64 src0 and
    // a 64x8 src1, passing 8 gives the product's 64x8 shape, with ne[2] and ne[3] still taken from
    // src0.
    ggml_tensor * n = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, src0->ne[0], ne1 >= 0 ? ne1 : src0->ne[1], src0->ne[2],
                                         src0->ne[3]);
    // Setting the op and sources by hand goes round the shape asserts of the ggml constructors, so
    // a node they would abort on can still be put to the hook.
    n->op = op;
    n->src[0] = src0;
    n->src[1] = src1;
    return n;
}

// One node and the two answers expected for it. Both are written for a process that has a device;
// the loop turns them to false when there is none.
struct AnswerCase {
    const char * what;
    std::function<ggml_tensor *(ggml_context *)> build;
    bool answer;  // the placement rules' answer
    bool taken;   // whether the hook takes it now (device code built)
};

}  // namespace

// Each case builds bare records and puts the node to dispatch_answer and wants, so nothing is
// computed. The cases come in contrasting pairs where one property changes, such as 32 against 31
// columns or GELU against ELU.
TEST(CudaDispatch, HookAnswersFromPlacementOpAndOperands) {
    // There is no skip on 0 devices: the same cases then check that the hook declines all of them.
    const int n = cuda_test::start();
    const std::vector<AnswerCase> cases = {
        {"ADD of host tensors",
         [](ggml_context * c) {
             return ggml_add(c, ggml_new_tensor_1d(c, GGML_TYPE_F32, 64), ggml_new_tensor_1d(c, GGML_TYPE_F32, 64));
         },
         false, false},
        {"ADD with a device src0",
         [](ggml_context * c) {
             // The tag goes on src0 alone. src1 stays in host memory, so this shows that a single
             // device operand is enough for ADD.
             return ggml_add(c, on(ggml_new_tensor_1d(c, GGML_TYPE_F32, 64), GGML_BACKEND_GPU),
                             ggml_new_tensor_1d(c, GGML_TYPE_F32, 64));
         },
         true, true},
        {"ADD with a row-split src1 only",
         [](ggml_context * c) {
             // Here the tag is on src1 and is the row-split one, with src0 on the host. That
             // placement does not draw the ADD to the device.
             return ggml_add(c, ggml_new_tensor_1d(c, GGML_TYPE_F32, 64),
                             on(ggml_new_tensor_1d(c, GGML_TYPE_F32, 64), GGML_BACKEND_GPU_SPLIT));
         },
         false, false},
        {"MUL_MAT q4_0 4096x4096 by 32 host columns",
         [](ggml_context * c) {
             // No operand is tagged, so the size of the product alone earns the yes. The 31-column
             // case that follows differs by one column and gets a no, which pins the boundary for
             // this weight at 32.
             return ggml_mul_mat(c, ggml_new_tensor_2d(c, GGML_TYPE_Q4_0, 4096, 4096),
                                 ggml_new_tensor_2d(c, GGML_TYPE_F32, 4096, 32));
         },
         true, true},  // through the quantized matrix-matrix product
        {"MUL_MAT q4_0 4096x4096 by 31 host columns",
         [](ggml_context * c) {
             return ggml_mul_mat(c, ggml_new_tensor_2d(c, GGML_TYPE_Q4_0, 4096, 4096),
                                 ggml_new_tensor_2d(c, GGML_TYPE_F32, 4096, 31));
         },
         false, false},
        {"MUL_MAT with src0 ne[3] 2 on the device, src1 ne[3] 1",
         [](ggml_context * c) {
             // ggml_mul_mat asserts that src1's ne[3] is a multiple of src0's, and 1 % 2 is 1, so
             // this pair has to go through node_of. src0 is tagged for the device to show that
             // placement does not outweigh the shape.
             ggml_tensor * a = on(ggml_new_tensor_4d(c, GGML_TYPE_F32, 64, 64, 1, 2), GGML_BACKEND_GPU);
             return node_of(c, GGML_OP_MUL_MAT, a, ggml_new_tensor_4d(c, GGML_TYPE_F32, 64, 8, 1, 1), 8);
         },
         false, false},
        {"UNARY ELU on the device",
         [](ggml_context * c) { return ggml_elu(c, on(ggml_new_tensor_1d(c, GGML_TYPE_F32, 64), GGML_BACKEND_GPU)); },
         false, false},
        {"UNARY GELU on the device",
         [](ggml_context * c) { return ggml_gelu(c, on(ggml_new_tensor_1d(c, GGML_TYPE_F32, 64), GGML_BACKEND_GPU)); },
         true, true},
        {"SQRT on the device (no entry)",
         [](ggml_context * c) { return ggml_sqrt(c, on(ggml_new_tensor_1d(c, GGML_TYPE_F32, 64), GGML_BACKEND_GPU)); },
         false, false},
        {"CPY between device tensors",
         [](ggml_context * c) {
             return ggml_cpy(c, on(ggml_new_tensor_1d(c, GGML_TYPE_F32, 64), GGML_BACKEND_GPU),
                             on(ggml_new_tensor_1d(c, GGML_TYPE_F16, 64), GGML_BACKEND_GPU));
         },
         true, true},
        {"CONT of a device tensor's transpose",
         [](ggml_context * c) {
             // The buffer gives a view its source's placement.
             return ggml_cont(c, on(ggml_transpose(c, on(ggml_new_tensor_2d(c, GGML_TYPE_F32, 8, 4), GGML_BACKEND_GPU)),
                                    GGML_BACKEND_GPU));
         },
         true, true},
        {"VIEW of a device tensor",
         [](ggml_context * c) {
             // The view itself carries no tag set by this test; its src0 does.
             return ggml_view_1d(c, on(ggml_new_tensor_1d(c, GGML_TYPE_F32, 64), GGML_BACKEND_GPU), 8, 0);
         },
         true, true},
    };
    for (const AnswerCase & c : cases) {
        // A fresh context for each case, freed at the end of the iteration, so records do not pile
        // up and the node must not be used after it.
        cuda_test::records r;
        ggml_tensor * node = c.build(r.ctx);
        // Without a device nothing is taken, whatever the placement.
        EXPECT_EQ(lectern::cuda::dispatch_answer(node), n > 0 && c.answer) << c.what;
        EXPECT_EQ(lectern::cuda::wants(node), n > 0 && c.taken) << c.what;
    }
}

// Offers one CPY node to the hook four times, changing phase and thread, and reads dst after each
// offer. The hook answers true each time, so whether the copy ran can be told only from the bytes:
// dst holds zeros until the COMPUTE offer to thread 0 brings in x.
TEST(CudaDispatch, OnlyThreadZeroInTheComputePhaseRunsANode) {
    CUDA_TEST_NEEDS(1);
    cuda_test::records r;
    ggml_tensor * src = ggml_new_tensor_1d(r.ctx, GGML_TYPE_F32, 64);
    ggml_tensor * dst = ggml_new_tensor_1d(r.ctx, GGML_TYPE_F32, 64);
    cuda_test::placed p(r.ctx, ggml_backend_cuda_buffer_type(g_main_device));
    ASSERT_NE(p.buffer, nullptr);
    const std::vector<float> x = cuda_test::random_floats(64, 1);
    const std::vector<float> zeros(64, 0.0f);
    cuda_test::put(src, x.data());
    cuda_test::put(dst, zeros.data());
    // Built after the buffer is placed, when src and dst already have their device addresses.
    ggml_tensor * node = ggml_cpy(r.ctx, src, dst);

    struct Offer {
        ggml_task_type phase;
        int ith;
        bool runs;
    };
    // The offer that runs must stay last. dst is not cleared between offers, so once x has been
    // copied a later offer expecting zeros would fail.
    for (const Offer & o : {Offer{GGML_TASK_INIT, 0, false}, Offer{GGML_TASK_COMPUTE, 1, false},
                            Offer{GGML_TASK_FINALIZE, 0, false}, Offer{GGML_TASK_COMPUTE, 0, true}}) {
        ggml_compute_params params = {};
        params.type = o.phase;
        params.ith = o.ith;
        params.nth = 2;
        EXPECT_TRUE(ggml_cuda_compute_forward(&params, node));  // the node is the device's either way
        // Waits before reading, so that a copy wrongly started by one of the idle offers would
        // have landed and shown up instead of still being in flight.
        cuda_test::sync_all();
        std::vector<float> got(64);
        ggml_backend_tensor_get(dst, got.data(), 0, sizeof(float) * 64);
        EXPECT_EQ(got, o.runs ? x : zeros) << "phase " << o.phase << " thread " << o.ith;
    }
}

// Drives the peer access switch through the hook and checks its cost in emulator call counts.
// State carries over from step to step, so the order of the steps is part of the test.
TEST(CudaDispatch, PeerAccessFollowsTheBatchOfRowSplitProducts) {
    const int n = cuda_test::start();
    if (n < 1) {
        GTEST_SKIP() << "no device";
    }
    // The expected counts start from the off state. A test that ran earlier in this process and
    // left peer access on would break them, which is why the end of this one switches it off
    // again.
    ASSERT_FALSE(g_cuda_peer_access_on);
    // Holds the weight and two new records per step: 1 + 5 * 2 = 11, within the default room for
    // 64. Adding many steps would need a larger count.
    cuda_test::records r;
    // A node whose weight is row-split: the hook updates peer access from src1's columns, on
    // thread 0 in the COMPUTE phase only.
    ggml_tensor * weight = on(ggml_new_tensor_2d(r.ctx, GGML_TYPE_F32, 64, 64), GGML_BACKEND_GPU_SPLIT);
    auto product_of = [&](int64_t columns) {
        // The op is NONE because these records have no data a product could read. The column count
        // goes into src1's ne[1], which is where the hook finds the batch.
        return node_of(r.ctx, GGML_OP_NONE, weight, ggml_new_tensor_2d(r.ctx, GGML_TYPE_F32, 64, columns), columns);
    };
    // Counts ordered pairs that have the main device on one side and that the runtime says can
    // reach each other. With 3 devices, main device 0 and full access, these are (0,1), (0,2),
    // (1,0) and (2,0), so 4; (1,2) and (2,1) are left out. One device gives 0.
    int enable_pairs = 0;
    for (int id = 0; id < n; ++id) {
        for (int other = 0; other < n; ++other) {
            int can = 0;
            if (id != other && (id == g_main_device || other == g_main_device) &&
                cudaDeviceCanAccessPeer(&can, id, other) == cudaSuccess && can) {
                ++enable_pairs;
            }
        }
    }

    // syncs and enables are the calls expected during this one step, not running totals; on_after
    // is the switch's state once the step is done.
    struct Step {
        int64_t batch;
        ggml_task_type phase;
        int ith;
        int syncs, enables;
        bool on_after;
    };
    // The first three steps must leave the switch off without any call. The fourth turns it on, at
    // one synchronize per device and one enable per counted pair, and the fifth repeats it to show
    // that an unchanged state costs nothing.
    const Step steps[] = {
        {512, GGML_TASK_COMPUTE, 0, 0, 0, false},  // already off
        {1, GGML_TASK_INIT, 0, 0, 0, false},       // not the working phase
        {1, GGML_TASK_COMPUTE, 1, 0, 0, false},    // not the working thread
        {1, GGML_TASK_COMPUTE, 0, n, enable_pairs, true},
        {1, GGML_TASK_COMPUTE, 0, 0, 0, true},     // unchanged
    };
    for (const Step & s : steps) {
        // The emulator's counters run on for the whole process, so each step compares differences.
        const int syncs = lectern_emu_calls("cudaDeviceSynchronize");
        const int enables = lectern_emu_calls("cudaDeviceEnablePeerAccess");
        ggml_compute_params params = {};
        params.type = s.phase;
        params.ith = s.ith;
        params.nth = 2;
        EXPECT_TRUE(ggml_cuda_compute_forward(&params, product_of(s.batch)));
        EXPECT_EQ(lectern_emu_calls("cudaDeviceSynchronize") - syncs, s.syncs) << "batch " << s.batch;
        EXPECT_EQ(lectern_emu_calls("cudaDeviceEnablePeerAccess") - enables, s.enables) << "batch " << s.batch;
        EXPECT_EQ(g_cuda_peer_access_on, s.on_after);
    }
    for (int id = 0; id < n; ++id) {
        for (int other = 0; other < n; ++other) {
            // Access is directional, so both orders of a pair are looked at: with 2 devices, (0,1)
            // and (1,0).
            if (id != other && (id == g_main_device || other == g_main_device)) {
                EXPECT_TRUE(lectern_emu_peer_enabled(id, other) || n == 1);
            }
        }
    }
    const int disables = lectern_emu_calls("cudaDeviceDisablePeerAccess");
    // Calls the setter directly, so the phase and thread conditions of the hook play no part here.
    ggml_cuda_set_peer_access(129);  // above 128 columns: off again
    EXPECT_FALSE(g_cuda_peer_access_on);
    // Switching off must undo exactly the ordered pairs that were enabled, one disable for each.
    EXPECT_EQ(lectern_emu_calls("cudaDeviceDisablePeerAccess") - disables, enable_pairs);
}

namespace {

// What the launcher was handed, kept for the test to inspect after flatten returns. The pointers
// may be staging blocks that are back in the pool by then, so they are only compared or looked up,
// never read through.
struct Seen {
    const float * src0;
    const float * src1;
    float * dst;
    int copies_before_launch;
};
// A global because the launcher's fixed signature has no room for a test's own data. It holds the
// latest call, and each case overwrites it.
Seen g_seen;

// Copies src0 into dst on the device: stands for an element-wise kernel.
void copy_launcher(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_dd,
                   const float * src1_dd, float * dst_dd, cudaStream_t stream) {
    (void) src0;
    (void) src1;
    // The count must be taken before the copy below, which uses the same runtime function; read
    // afterwards, it would include the launcher's own call and be one too high.
    g_seen = {src0_dd, src1_dd, dst_dd, lectern_emu_calls("cudaMemcpyAsync")};
    cudaMemcpyAsync(dst_dd, src0_dd, ggml_nbytes(dst), cudaMemcpyDeviceToDevice, stream);
}

}  // namespace

// Runs flatten over mixes of host and device operands and reads its behaviour from three sides:
// the pointers the launcher saw, the number of copies and waits, and the bytes in dst. In the
// first case two copies go in, the launcher makes one and one comes back, so 4 cudaMemcpyAsync
// calls and 1 synchronize.
TEST(CudaDispatch, FlattenStagesHostOperandsLaunchesAndBringsAHostResultBack) {
    CUDA_TEST_NEEDS(1);
    struct Case {
        bool src0_dev, src1_dev, has_src1, dst_dev;
        int copies_in, copies_back, syncs;
    };
    const Case cases[] = {
        {false, false, true, false, 2, 1, 1},  // everything staged, the result brought back and waited for
        {true, false, true, false, 1, 1, 1},
        {true, true, true, true, 0, 0, 0},     // all on the device: nothing copied, nothing waited for
        {false, false, false, true, 1, 0, 0},  // no src1; a device result is not waited for
        {true, false, true, true, 1, 0, 0},
    };
    for (const Case & c : cases) {
        // Two contexts, since placing a context gives device memory to the tensors in it. Host
        // tensors stay in host_r and get their memory from host_data.
        cuda_test::records host_r, dev_r;
        auto make = [&](bool dev) {
            // 32 * 3 = 96 floats, the length of the x and got vectors below; change them together.
            return ggml_new_tensor_2d(dev ? dev_r.ctx : host_r.ctx, GGML_TYPE_F32, 32, 3);
        };
        ggml_tensor * src0 = make(c.src0_dev);
        ggml_tensor * src1 = c.has_src1 ? make(c.src1_dev) : nullptr;
        ggml_tensor * dst = make(c.dst_dev);
        std::vector<std::vector<uint8_t>> host_data;
        for (ggml_tensor * t : {src0, src1, dst}) {
            if (t != nullptr && !(t == src0 ? c.src0_dev : t == src1 ? c.src1_dev : c.dst_dev)) {
                // Growing host_data moves the inner vectors but keeps their heap blocks, so data
                // pointers handed out earlier in this loop stay valid.
                host_data.emplace_back(ggml_nbytes(t));
                t->data = host_data.back().data();
            }
        }
        // In the all-host case dev_r has no tensors to place, so no buffer is asserted here,
        // unlike in the other tests.
        cuda_test::placed p(dev_r.ctx, ggml_backend_cuda_buffer_type(g_main_device));
        // Only src0 gets values. src1 is there to be staged and counted; the launcher does not
        // read it.
        const std::vector<float> x = cuda_test::random_floats(96, 7);
        if (c.src0_dev) {
            cuda_test::put(src0, x.data());
        } else {
            memcpy(src0->data, x.data(), ggml_nbytes(src0));
        }
        const int main_device = g_main_device;
        const size_t pool_before = g_cuda_pool_used[main_device];
        const int memcpys = lectern_emu_calls("cudaMemcpyAsync");
        const int syncs = lectern_emu_calls("cudaDeviceSynchronize");

        ggml_cuda_op_flatten(src0, src1, dst, copy_launcher);

        EXPECT_EQ(g_seen.copies_before_launch - memcpys, c.copies_in);
        // The 1 in the middle is the device-to-device copy made by copy_launcher itself.
        EXPECT_EQ(lectern_emu_calls("cudaMemcpyAsync") - memcpys, c.copies_in + 1 + c.copies_back);
        EXPECT_EQ(lectern_emu_calls("cudaDeviceSynchronize") - syncs, c.syncs);
        // Whether an operand was staged or already resident, the launcher must get an address on
        // the main device.
        for (const void * ptr : {static_cast<const void *>(g_seen.src0), static_cast<const void *>(g_seen.dst)}) {
            EXPECT_EQ(lectern_emu_device_of(ptr), main_device);
        }
        EXPECT_EQ(g_seen.src1 == nullptr, !c.has_src1);
        if (c.src0_dev) {
            // A resident operand is handed over in place, not through a staging copy.
            EXPECT_EQ(g_seen.src0, ggml_cuda_data_on(src0, main_device));
        }
        // The staging blocks are back in the pool.
        EXPECT_EQ(g_cuda_pool_used[main_device], pool_before);
        std::vector<float> got(96);
        if (c.dst_dev) {
            ggml_backend_tensor_get(dst, got.data(), 0, ggml_nbytes(dst));
        } else {
            memcpy(got.data(), dst->data, ggml_nbytes(dst));
        }
        EXPECT_EQ(got, x);
    }
}

namespace {

void scale_launcher(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_dd,
                    const float * src1_dd, float * dst_dd, cudaStream_t stream) {
    (void) src1;
    (void) src1_dd;
    (void) dst;
    // Halving is exact for floats of this size, so the test can compare results with equality and
    // needs no tolerance.
    test_launch_scale(src0_dd, dst_dd, 0.5f, (int) ggml_nelements(src0), 256, stream);
}

void refused_launcher(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_dd,
                      const float * src1_dd, float * dst_dd, cudaStream_t stream) {
    (void) src1;
    (void) src1_dd;
    (void) dst;
    // The same call as in scale_launcher except for 1025 in place of 256, which the device
    // refuses. Nothing is checked here: the error stays pending for flatten to find.
    test_launch_scale(src0_dd, dst_dd, 0.5f, (int) ggml_nelements(src0), 1025, stream);
}

}  // namespace

// Unlike the counting test above, this one sends a real kernel through flatten, with no src1 and
// both tensors in host memory.
TEST(CudaDispatch, FlattenRunsAKernelOnHostOperands) {
    CUDA_TEST_NEEDS(1);
    // The last field is false, so the context allocates data too: a and d take 300 * 3 * 4 = 3600
    // bytes each out of 1 MiB.
    ggml_init_params ip = {1 << 20, nullptr, false};
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 300, 3);
    ggml_tensor * d = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 300, 3);
    const std::vector<float> x = cuda_test::random_floats(900, 8);
    memcpy(a->data, x.data(), ggml_nbytes(a));
    ggml_cuda_op_flatten(a, nullptr, d, scale_launcher);
    // Can be read straight away, because flatten waits for a result it brings back to the host.
    const float * got = static_cast<const float *>(d->data);
    for (int i = 0; i < 900; ++i) {
        ASSERT_EQ(got[i], 0.5f * x[i]) << i;
    }
    ggml_free(ctx);
}

TEST(CudaDispatchDeathTest, AKernelLaunchTheDeviceRefusesIsReportedByFlatten) {
    CUDA_TEST_NEEDS(1);
    ggml_init_params ip = {1 << 20, nullptr, false};
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 64);
    ggml_tensor * d = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 64);
    // The statement runs in a child process, so the parent still owns ctx and frees it afterwards.
    // The pattern ties the report to ggml_cuda_op_flatten and cudaGetLastError, and leaves the
    // device and source line numbers open.
    EXPECT_DEATH(ggml_cuda_op_flatten(a, nullptr, d, refused_launcher),
                 "CUDA error: invalid configuration argument\n  current device: [0-9]+, in function ggml_cuda_op_flatten "
                 "at ggml-cuda:[0-9]+\n  cudaGetLastError\\(\\)\n");
    ggml_free(ctx);
}

TEST(CudaDispatchDeathTest, FlattenRefusesAStridedHostOperand) {
    CUDA_TEST_NEEDS(1);
    ggml_init_params ip = {1 << 20, nullptr, false};
    ggml_context * ctx = ggml_init(ip);
    // Transposing 8x4 floats swaps the strides: elements of a row are now 32 bytes apart and rows
    // 4 bytes apart. Staging copies one packed block, so such a host operand has to stop. d is
    // packed, which leaves src0 as the sole cause.
    ggml_tensor * a = ggml_transpose(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 4));
    ggml_tensor * d = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 8);
    EXPECT_DEATH(ggml_cuda_op_flatten(a, nullptr, d, copy_launcher), "src0_on_device \\|\\| ggml_is_contiguous\\(src0\\)");
    ggml_free(ctx);
}

TEST(CudaDispatchDeathTest, FlattenRefusesAHostResultWithGapsBetweenRows) {
    CUDA_TEST_NEEDS(1);
    ggml_init_params ip = {1 << 20, nullptr, false};
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 8);
    ggml_tensor * padded = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 6, 8);
    // Each row of the view uses 4 floats, 16 bytes, but the next starts 24 bytes on, leaving gaps
    // of 8. A packed result copied back over it would put rows in the wrong place and overwrite
    // the gaps. Here a is packed, so the stop comes from dst.
    ggml_tensor * d = ggml_view_2d(ctx, padded, 4, 8, padded->nb[1], 0);
    EXPECT_DEATH(ggml_cuda_op_flatten(a, nullptr, d, copy_launcher), "dst_on_device \\|\\| ggml_is_contiguous\\(dst\\)");
    ggml_free(ctx);
}

// Asks about bare records without any placement tag, so the answers rest on op, types and layout.
// The result of start is not used: the same answers are expected with no device.
TEST(CudaDispatch, SupportsOpAnswersWhatTheLaunchersTake) {
    cuda_test::start();
    struct Case {
        const char * what;
        std::function<ggml_tensor *(ggml_context *)> build;
        bool supported;
    };
    auto t1 = [](ggml_context * c, ggml_type t, int64_t n) { return ggml_new_tensor_1d(c, t, n); };
    // Returns a builder that is called later, from the loop. It captures by value because a and b
    // are gone once cpy has returned. The 64 elements make two whole blocks of 32 for the
    // quantized targets.
    auto cpy = [t1](ggml_type a, ggml_type b) {
        return [=](ggml_context * c) { return ggml_cpy(c, t1(c, a, 64), t1(c, b, 64)); };
    };
    const std::vector<Case> cases = {
        {"VIEW", [t1](ggml_context * c) { return ggml_view_1d(c, t1(c, GGML_TYPE_F32, 64), 8, 0); }, true},
        {"RESHAPE", [t1](ggml_context * c) { return ggml_reshape_2d(c, t1(c, GGML_TYPE_F32, 64), 8, 8); }, true},
        {"PERMUTE",
         [](ggml_context * c) { return ggml_permute(c, ggml_new_tensor_3d(c, GGML_TYPE_F32, 4, 4, 4), 1, 0, 2, 3); },
         true},
        {"CPY f32 to f32", cpy(GGML_TYPE_F32, GGML_TYPE_F32), true},
        {"CPY f32 to f16", cpy(GGML_TYPE_F32, GGML_TYPE_F16), true},
        {"CPY f32 to q4_0", cpy(GGML_TYPE_F32, GGML_TYPE_Q4_0), true},
        {"CPY f32 to q4_1", cpy(GGML_TYPE_F32, GGML_TYPE_Q4_1), true},
        {"CPY f32 to q8_0", cpy(GGML_TYPE_F32, GGML_TYPE_Q8_0), true},
        {"CPY f16 to f16", cpy(GGML_TYPE_F16, GGML_TYPE_F16), true},
        {"CPY f16 to f32", cpy(GGML_TYPE_F16, GGML_TYPE_F32), false},
        {"CPY f32 to q5_0", cpy(GGML_TYPE_F32, GGML_TYPE_Q5_0), false},
        {"CPY of a transposed f32 view into q4_0 (rows not packed)",
         [](ggml_context * c) {
             // The same types as the supported f32 to q4_0 copy, so the refusal comes from the
             // layout: after the transpose, neighbours in a row are 64 * 4 = 256 bytes apart.
             return ggml_cpy(c, ggml_transpose(c, ggml_new_tensor_2d(c, GGML_TYPE_F32, 64, 64)),
                             ggml_new_tensor_2d(c, GGML_TYPE_Q4_0, 64, 64));
         },
         false},
        {"CPY of 4-D tensors",
         [](ggml_context * c) {
             // Both sides are packed f32, a pair accepted above in 1-D; the fourth dimension of 2
             // is what turns the answer to no.
             return ggml_cpy(c, ggml_new_tensor_4d(c, GGML_TYPE_F32, 32, 2, 2, 2),
                             ggml_new_tensor_4d(c, GGML_TYPE_F32, 32, 2, 2, 2));
         },
         false},
        {"CONT of a transposed f32 view",
         [](ggml_context * c) { return ggml_cont(c, ggml_transpose(c, ggml_new_tensor_2d(c, GGML_TYPE_F32, 8, 4))); },
         true},
        {"DUP of i32", [t1](ggml_context * c) { return ggml_dup(c, t1(c, GGML_TYPE_I32, 64)); }, false},
        {"ADD",
         [t1](ggml_context * c) { return ggml_add(c, t1(c, GGML_TYPE_F32, 64), t1(c, GGML_TYPE_F32, 64)); }, true},
        {"MUL_MAT of f32 through cuBLAS",
         [](ggml_context * c) {
             return ggml_mul_mat(c, ggml_new_tensor_2d(c, GGML_TYPE_F32, 64, 64), ggml_new_tensor_2d(c, GGML_TYPE_F32, 64, 8));
         },
         true},
        {"UNARY ELU", [t1](ggml_context * c) { return ggml_elu(c, t1(c, GGML_TYPE_F32, 64)); }, false},
        {"UNARY ABS", [t1](ggml_context * c) { return ggml_abs(c, t1(c, GGML_TYPE_F32, 64)); }, false},
        {"SUM", [t1](ggml_context * c) { return ggml_sum(c, t1(c, GGML_TYPE_F32, 64)); }, false},
    };
    for (const Case & c : cases) {
        cuda_test::records r;
        EXPECT_EQ(ggml_backend_cuda_supports_op(c.build(r.ctx)), c.supported) << c.what;
    }
}
