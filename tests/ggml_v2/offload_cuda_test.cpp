// The matrix-product offload on a machine without a device (this one, or a build without CUDA):
// context creation under either switch value starts nothing and prints nothing, no product is
// accepted, so every product runs on the CPU, and pinned memory switched off is a silent null.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "ggml_v2-cuda.h"
#include "otherarch/ggml_v2/offload.h"

namespace {

namespace v2 = lectern::v2;

// A fresh process: the library's own device is in place, and no earlier case started anything.
struct Fresh : ::testing::Test {
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace

TEST_F(Fresh, NoDeviceStartsNothingAndAcceptsNothing) {
    EXPECT_EXIT(
        {
            ggml_v2_context * ctx = nullptr;
            for (bool unshuffled : {true, false, true}) {
                SetQuantsUnshuffled(unshuffled);
                if (ctx) ggml_v2_free(ctx);
                ctx = ggml_v2_init({size_t(8) << 20, nullptr, false});
            }
            int started = v2::offload(v2::offload_variant::current).started() +
                          v2::offload(v2::offload_variant::legacy).started();
            int accepted = 0;
            for (ggml_v2_type t : {GGML_V2_TYPE_F32, GGML_V2_TYPE_F16, GGML_V2_TYPE_Q4_0, GGML_V2_TYPE_Q4_3}) {
                for (bool unshuffled : {true, false}) {
                    SetQuantsUnshuffled(unshuffled);
                    ggml_v2_tensor * w = ggml_v2_new_tensor_2d(ctx, t, 256, 256);
                    ggml_v2_tensor * a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 256, 64);
                    ggml_v2_tensor * d = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 256, 64);
                    accepted += ggml_v2_cuda_can_mul_mat(w, a, d);
                }
            }
            // Without a device an upload leaves the weight where the CPU reads it.
            SetQuantsUnshuffled(true);
            ggml_v2_tensor * w = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_0, 64, 64);
            void * host = w->data;
            ggml_v2_cuda_transform_tensor(w);
            const bool stayed = w->data == host && w->backend == GGML_V2_BACKEND_CPU;
            setenv("GGML_V2_CUDA_NO_PINNED", "", 1);
            const bool no_pinned = ggml_v2_cuda_host_malloc(1 << 20) == nullptr;
            fprintf(stderr, "started=%d accepted=%d stayed=%d no_pinned=%d\n", started, accepted, stayed, no_pinned);
            fflush(stderr);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "^started=0 accepted=0 stayed=1 no_pinned=1\n$");
}

// The work-size rule holds whether or not a device is there: F16 x n floats needs 2n bytes.
TEST(V2OffloadRules, HalfActivationsWorkSize) {
    ggml_v2_context * ctx = ggml_v2_init({size_t(1) << 20, nullptr, false});
    for (int64_t n : {1, 33, 1000}) {
        ggml_v2_tensor * w = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, n, 4);
        ggml_v2_tensor * a = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, n);
        ggml_v2_tensor * d = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 4);
        EXPECT_TRUE(ggml_v2_cuda_mul_mat_use_f16(w, a, d));
        EXPECT_EQ(ggml_v2_cuda_mul_mat_get_wsize(w, a, d), size_t(2 * n));
    }
    ggml_v2_free(ctx);
}
