// What the backend reports it can run of the element-wise, normalising and row operations: the
// nodes their launchers take, and none they would stop on or read wrongly (a strided source, an
// unsorted row length, a row not whole warps long, a type the kernels do not have).
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "cuda_fixture.h"
#include "ggml-cuda/dispatch.h"

namespace {

// Sets the op and the sources by hand, so the result type can be chosen apart from src0's.
// ggml_add gives its result the type of its first operand, so f16 + f32 into f32 has to be made
// this way. The node takes src0's shape in all GGML_MAX_DIMS dimensions, and src1's shape is not
// checked against it.
ggml_tensor * hand_node(ggml_context * c, ggml_op op, ggml_type type, ggml_tensor * src0, ggml_tensor * src1) {
    ggml_tensor * n = ggml_new_tensor(c, type, GGML_MAX_DIMS, src0->ne);
    n->op = op;
    n->src[0] = src0;
    n->src[1] = src1;
    return n;
}

}  // namespace

TEST(CudaElementwiseSupports, SupportsOpAnswersWhatTheLaunchersTake) {
    cuda_test::start();
    struct Case {
        const char * what;
        // Building is put off until the loop calls it, so a case's tensors go into the context
        // made for that case.
        std::function<ggml_tensor *(ggml_context *)> build;
        bool supported;
    };
    auto f32 = [](ggml_context * c, int64_t a, int64_t b = 1, int64_t d = 1, int64_t e = 1) {
        return ggml_new_tensor_4d(c, GGML_TYPE_F32, a, b, d, e);
    };
    auto f16 = [](ggml_context * c, int64_t a, int64_t b = 1) { return ggml_new_tensor_2d(c, GGML_TYPE_F16, a, b); };
    // An 8 x 8 tensor keeps its shape when transposed and only its strides change: nb[0] becomes
    // 32 bytes and nb[1] becomes 4. A refusal therefore comes from the layout and not from a shape
    // that does not fit.
    auto transposed = [f32](ggml_context * c) { return ggml_transpose(c, f32(c, 8, 8)); };
    // Rows of adjacent elements with a row between them.
    auto gapped = [f32](ggml_context * c) {
        ggml_tensor * base = f32(c, 8, 8);
        // Takes rows 0, 2, 4 and 6 of the base: nb[0] stays 4 bytes, a row fills 32 bytes and the
        // next one starts at 64.
        return ggml_view_2d(c, base, 8, 4, 2 * base->nb[1], 0);
    };
    // Several limits show in neighbouring cases. With warps of 32, 4096 is 128 * 32 and 992 is 31
    // * 32, while 1000 leaves 8 over and is refused. ARGSORT takes 1024 columns but refuses both
    // 6, which is no power of two, and 2048, which is one, so being a power of two is not enough.
    // GROUP_NORM is supported even with 10 channels that 4 groups do not divide evenly.
    const std::vector<Case> cases = {
        {"ADD f32 bias", [&](ggml_context * c) { return ggml_add(c, f32(c, 64, 4), f32(c, 64)); }, true},
        {"ADD f16 + f32 into f16", [&](ggml_context * c) { return ggml_add(c, f16(c, 64, 4), f32(c, 64)); }, true},
        {"ADD f16 + f32 into f32",
         [&](ggml_context * c) { return hand_node(c, GGML_OP_ADD, GGML_TYPE_F32, f16(c, 64, 4), f32(c, 64)); }, true},
        {"ADD f32 + f32 into f16",
         [&](ggml_context * c) { return hand_node(c, GGML_OP_ADD, GGML_TYPE_F16, f32(c, 64, 4), f32(c, 64)); }, false},
        {"ADD of an f16 b", [&](ggml_context * c) { return ggml_add(c, f32(c, 64, 4), f16(c, 64)); }, false},
        {"ADD of a transposed a (laid out unlike the node)",
         [&](ggml_context * c) { return ggml_add(c, transposed(c), f32(c, 8)); }, false},
        {"MUL by a transposed b (elements not adjacent)",
         [&](ggml_context * c) { return ggml_mul(c, f32(c, 8, 8), transposed(c)); }, false},
        {"DIV by a b of every other row",
         [&](ggml_context * c) {
             // The view's rows start 128 bytes apart and fill 64. The elements within a row are
             // still adjacent, which is enough for b, whereas the transposed b above is refused.
             ggml_tensor * base = f32(c, 16, 8);
             return ggml_div(c, f32(c, 16, 4), ggml_view_2d(c, base, 16, 4, 2 * base->nb[1], 0));
         },
         true},
        {"REPEAT f32", [&](ggml_context * c) { return ggml_repeat(c, f32(c, 64), f32(c, 64, 8)); }, true},
        {"REPEAT f16", [&](ggml_context * c) { return ggml_repeat(c, f16(c, 64), f16(c, 64, 8)); }, false},
        {"SQR", [&](ggml_context * c) { return ggml_sqr(c, f32(c, 100)); }, true},
        {"SQR of f16", [&](ggml_context * c) { return ggml_sqr(c, f16(c, 100)); }, false},
        {"GELU", [&](ggml_context * c) { return ggml_gelu(c, f32(c, 100)); }, true},
        {"SILU of a transposed view", [&](ggml_context * c) { return ggml_silu(c, transposed(c)); }, false},
        {"LEAKY_RELU", [&](ggml_context * c) { return ggml_leaky_relu(c, f32(c, 100), 0.1f, false); }, true},
        {"NORM of 4096 columns", [&](ggml_context * c) { return ggml_norm(c, f32(c, 4096, 2), 1e-5f); }, true},
        {"NORM of 1000 columns", [&](ggml_context * c) { return ggml_norm(c, f32(c, 1000, 2), 1e-5f); }, false},
        {"RMS_NORM of 992 columns", [&](ggml_context * c) { return ggml_rms_norm(c, f32(c, 992, 2), 1e-5f); }, true},
        {"RMS_NORM of a transposed view", [&](ggml_context * c) { return ggml_rms_norm(c, transposed(c), 1e-5f); },
         false},
        {"GROUP_NORM with dimension 3",
         [&](ggml_context * c) { return ggml_group_norm(c, f32(c, 8, 8, 10, 2), 4); }, true},
        {"GROUP_NORM of a permuted view",
         [&](ggml_context * c) { return ggml_group_norm(c, ggml_permute(c, f32(c, 4, 4, 4), 0, 2, 1, 3), 2); }, false},
        {"SUM_ROWS", [&](ggml_context * c) { return ggml_sum_rows(c, f32(c, 100, 3)); }, true},
        {"SUM_ROWS of a transposed view", [&](ggml_context * c) { return ggml_sum_rows(c, transposed(c)); }, false},
        {"ARGSORT of 1024 columns",
         [&](ggml_context * c) { return ggml_argsort(c, f32(c, 1024, 2), GGML_SORT_DESC); }, true},
        {"ARGSORT of 6 columns", [&](ggml_context * c) { return ggml_argsort(c, f32(c, 6, 2), GGML_SORT_ASC); },
         false},
        {"ARGSORT of 2048 columns",
         [&](ggml_context * c) { return ggml_argsort(c, f32(c, 2048, 2), GGML_SORT_ASC); }, false},
        {"DIAG_MASK_INF", [&](ggml_context * c) { return ggml_diag_mask_inf(c, f32(c, 5, 3, 2), 2); }, true},
        {"DIAG_MASK_INF of a transposed view", [&](ggml_context * c) { return ggml_diag_mask_inf(c, transposed(c), 2); },
         false},
        {"SCALE", [&](ggml_context * c) { return ggml_scale(c, f32(c, 100), 0.5f); }, true},
        {"SCALE of rows with gaps", [&](ggml_context * c) { return ggml_scale(c, gapped(c), 0.5f); }, false},
        {"CLAMP", [&](ggml_context * c) { return ggml_clamp(c, f32(c, 100), -1.0f, 1.0f); }, true},
    };
    for (const Case & c : cases) {
        cuda_test::records r;
        // The node is neither placed in a buffer nor computed here, so its op, types, shape and
        // strides have to settle the answer. EXPECT lets the remaining cases run after a mismatch,
        // and the label tells which one failed.
        EXPECT_EQ(ggml_backend_cuda_supports_op(c.build(r.ctx)), c.supported) << c.what;
    }
}
