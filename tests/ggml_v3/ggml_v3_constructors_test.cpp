// The constructors v3 composes from shared ones, and which constructors v3 exports.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "generations/generations.h"
#include "support/exported_names.h"

namespace {

// The composite convolutions are chains of shared constructors: im2col, two reshapes, the product,
// then the layout of the result (for a batch, the channel axis moves in front of the batch axis).
TEST(V3Constructors, ConvolutionChainsAndTopK) {
    GenCtx<V3Gen> ctx(4 << 20, true);
    ggml_v3_tensor * k = ggml_v3_new_tensor_4d(ctx, GGML_V3_TYPE_F16, 3, 3, 4, 8);
    ggml_v3_tensor * x1 = ggml_v3_new_tensor_4d(ctx, GGML_V3_TYPE_F32, 16, 12, 4, 1);
    ggml_v3_tensor * y1 = ggml_v3_conv_2d(ctx, k, x1, 1, 1, 1, 1, 1, 1);
    EXPECT_EQ(y1->op, GGML_V3_OP_RESHAPE);
    ASSERT_EQ(y1->src[0]->op, GGML_V3_OP_MUL_MAT);
    EXPECT_EQ(y1->src[0]->src[0]->src[0]->op, GGML_V3_OP_IM2COL);
    EXPECT_EQ(y1->ne[0], 16); EXPECT_EQ(y1->ne[1], 12); EXPECT_EQ(y1->ne[2], 8); EXPECT_EQ(y1->ne[3], 1);
    ggml_v3_tensor * x2 = ggml_v3_new_tensor_4d(ctx, GGML_V3_TYPE_F32, 16, 12, 4, 2);
    ggml_v3_tensor * y2 = ggml_v3_conv_2d(ctx, k, x2, 1, 1, 1, 1, 1, 1);
    EXPECT_EQ(y2->op, GGML_V3_OP_CONT);
    EXPECT_EQ(y2->src[0]->op, GGML_V3_OP_PERMUTE);
    EXPECT_EQ(y2->ne[2], 8); EXPECT_EQ(y2->ne[3], 2);
    ggml_v3_tensor * k1 = ggml_v3_new_tensor_3d(ctx, GGML_V3_TYPE_F16, 3, 4, 8);
    ggml_v3_tensor * s1 = ggml_v3_new_tensor_3d(ctx, GGML_V3_TYPE_F32, 20, 4, 1);
    ggml_v3_tensor * z1 = ggml_v3_conv_1d_ph(ctx, k1, s1, 1, 1);
    EXPECT_EQ(z1->op, GGML_V3_OP_RESHAPE);
    EXPECT_EQ(z1->ne[0], 20); EXPECT_EQ(z1->ne[1], 8); EXPECT_EQ(z1->ne[2], 1);
    EXPECT_EQ(ggml_v3_conv_2d_sk_p0(ctx, k, x1)->ne[0], 5);
    EXPECT_EQ(ggml_v3_conv_2d_s1_ph(ctx, k, x1)->ne[1], 12);
    // top_k: a VIEW of the first k indices of a descending sort, no gradient
    ggml_v3_tensor * m = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 8, 6);
    ggml_v3_set_param(ctx, m);
    ggml_v3_tensor * tk = ggml_v3_top_k(ctx, m, 3);
    EXPECT_EQ(tk->op, GGML_V3_OP_VIEW);
    EXPECT_EQ(tk->src[0]->op, GGML_V3_OP_ARGSORT);
    EXPECT_EQ(tk->src[0]->op_params[0], GGML_V3_SORT_DESC);
    EXPECT_EQ(tk->ne[0], 3); EXPECT_EQ(tk->ne[1], 6);
    EXPECT_EQ(tk->grad, nullptr);
    EXPECT_STREQ(tk->name, " (view)");
}

// ---- the exported surface ----

TEST(V3Exports, ConstructorsOfTheCurrentLibraryOnly) {
    if (system("nm --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no nm on this machine";
    const std::set<std::string> names = lectern_test::exported_names();
    ASSERT_FALSE(names.empty());
    for (const char * stem : {"cast", "hardswish", "hardsigmoid", "conv_depthwise_2d"}) {
        EXPECT_EQ(names.count(std::string("ggml_") + stem), 1u) << stem;
        EXPECT_EQ(names.count(std::string("ggml_v3_") + stem), 0u) << stem;
    }
    for (const char * stem : {"add", "mul_mat_id", "rope_back", "flash_attn_back", "map_custom3_inplace", "top_k",
                              "new_graph_custom", "graph_view", "graph_cpy", "graph_reset", "graph_clear",
                              "graph_get_tensor", "build_forward_expand", "can_repeat_rows", "set_param"}) {
        EXPECT_EQ(names.count(std::string("ggml_v3_") + stem), 1u) << stem;
    }
    // the hash set stays internal, as in the current library
    EXPECT_EQ(names.count("ggml_v3_hash_insert"), 0u);
}

}  // namespace
