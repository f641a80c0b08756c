// The CUDA hook of a build without a device, and the operand rule for device products.
#include <gtest/gtest.h>

#include "ggml-cuda.h"
#include "ggml/ggml-cuda-decide.h"
#include "ggml/ggml-impl.h"

// Checks that CUDA offload is declined when no device is present, then checks the rule that
// decides which matrix products a device would take. The first test goes through the public hook
// with a node already marked for the GPU. The second calls the decision function directly and
// passes device presence as an argument, so the rule can be tested without hardware. Contexts are
// created with no_alloc set, so tensors carry types and shapes but no data.
TEST(CudaHook, DeclinesEveryNodeWithoutDevice) {
    ggml_context * ctx = ggml_init({1 << 16, nullptr, true});
    ggml_init_cublas();  // a second call returns at once
    ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 64);
    ggml_tensor * b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 64);
    ggml_tensor * d = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 64);
    d->op = GGML_OP_MUL_MAT;
    d->src[0] = a;
    d->src[1] = b;
    d->backend = GGML_BACKEND_GPU;
    ggml_compute_params params{GGML_TASK_COMPUTE, 0, 1, 0, nullptr};
    EXPECT_FALSE(ggml_cuda_compute_forward(&params, d));
    EXPECT_FALSE(ggml_cuda_can_mul_mat(a, b, d));
    ggml_free(ctx);
}

TEST(CudaHook, MulMatOperandRule) {
    ggml_context * ctx = ggml_init({1 << 20, nullptr, true});
    struct Case { ggml_type t0, t1, td; int64_t ne10, ne0, ne1; bool want; };
    // The first three rows are accepted. The next three change one type of the first row, and the
    // last three lower one size below 32, so each refusal has a single cause.
    const Case cases[] = {
        {GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F32, 32, 32, 32, true},
        {GGML_TYPE_F16, GGML_TYPE_F32, GGML_TYPE_F32, 64, 32, 40, true},
        {GGML_TYPE_Q4_K, GGML_TYPE_F32, GGML_TYPE_F32, 256, 32, 32, true},
        {GGML_TYPE_I32, GGML_TYPE_F32, GGML_TYPE_F32, 32, 32, 32, false},
        {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_F32, 32, 32, 32, false},
        {GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F16, 32, 32, 32, false},
        {GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F32, 31, 32, 32, false},
        {GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F32, 32, 31, 32, false},
        {GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F32, 32, 32, 1, false},
    };
    for (const Case & c : cases) {
        const int64_t k = c.ne10;
        // The operands share row length k: for the second case s0 is 64x32, s1 is 64x40 and d is
        // 32x40. Q4_K uses k = 256 because its rows must be whole blocks of 256 values.
        ggml_tensor * s0 = ggml_new_tensor_2d(ctx, c.t0, k, c.ne0);
        ggml_tensor * s1 = ggml_new_tensor_2d(ctx, c.t1, k, c.ne1);
        ggml_tensor * d = ggml_new_tensor_2d(ctx, c.td, c.ne0, c.ne1);
        EXPECT_EQ(lectern::cuda::can_mul_mat(true, s0, s1, d), c.want) << ggml_type_name(c.t0) << " " << k;
        // Without a device even the accepted rows must be refused.
        EXPECT_FALSE(lectern::cuda::can_mul_mat(false, s0, s1, d));
    }
    ggml_free(ctx);
}
