// The backward pass against central finite differences: for every operation with a gradient
// rule, the gradient graph's values must match (f(x + h) - f(x - h)) / 2h, differenced in double.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "autodiff_util.h"

namespace {

using adt::Ctx;

struct GradCase {
    const char * name;
    std::function<ggml_tensor *(Ctx &)> loss;  // builds the scalar loss, creating its parameters
    double h = 1e-2;
};

// f32 losses differenced with step h: rounding of the loss (~1e-6 relative) and the O(h^2)
// truncation both stay well inside these bounds for the smooth cases here.
constexpr double kAbsTol = 4e-3;
constexpr double kRelTol = 2e-2;

void check_case(const GradCase & c) {
    Ctx ctx;
    ggml_tensor * f = c.loss(ctx);
    ASSERT_TRUE(ggml_is_scalar(f));
    ASSERT_FALSE(ctx.params.empty());

    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 4096, true);
    ggml_build_forward_expand(gf, f);
    ggml_cgraph * gb = ggml_graph_dup(ctx, gf);
    ggml_build_backward_expand(ctx, gf, gb, false);

    adt::run_backward(gf, gb, f);
    std::vector<std::vector<float>> analytic;
    for (ggml_tensor * p : ctx.params) {
        std::vector<float> g(ggml_nelements(p));
        for (int64_t k = 0; k < ggml_nelements(p); ++k) g[k] = ggml_get_f32_1d(p->grad, (int) k);
        analytic.push_back(g);
    }

    for (size_t ip = 0; ip < ctx.params.size(); ++ip) {
        ggml_tensor * p = ctx.params[ip];
        for (int64_t k = 0; k < ggml_nelements(p); ++k) {
            const float x0 = ggml_get_f32_1d(p, (int) k);
            ggml_set_f32_1d(p, (int) k, x0 + (float) c.h);
            adt::compute(gf);
            const double fp = ggml_get_f32_1d(f, 0);
            ggml_set_f32_1d(p, (int) k, x0 - (float) c.h);
            adt::compute(gf);
            const double fm = ggml_get_f32_1d(f, 0);
            ggml_set_f32_1d(p, (int) k, x0);

            const double numeric = (fp - fm) / (2.0 * c.h);
            const double a = analytic[ip][k];
            EXPECT_NEAR(a, numeric, kAbsTol + kRelTol * std::fabs(numeric))
                << c.name << ": parameter " << ip << " element " << k;
        }
    }
}

class GradientCheck : public ::testing::TestWithParam<GradCase> {};

TEST_P(GradientCheck, MatchesCentralDifferences) { check_case(GetParam()); }

ggml_tensor * wsum(Ctx & c, ggml_tensor * y) { return c.weighted_sum(y); }

// The softmax, attention and SiLU kernels read half-precision tables: a wider step keeps the tables'
// rounding out of the difference quotient.
constexpr double kTableStep = 5e-2;

const GradCase kCases[] = {
    {"dup", [](Ctx & c) { return wsum(c, ggml_dup(c, c.param({5, 3}))); }},
    {"cpy", [](Ctx & c) {
         ggml_tensor * dst = c.random({5, 3});
         return wsum(c, ggml_cpy(c, c.param({5, 3}), dst));
     }},
    {"add", [](Ctx & c) { return wsum(c, ggml_add(c, c.param({4, 3}), c.param({4, 3}))); }},
    {"add1_scalar_operand", [](Ctx & c) { return wsum(c, ggml_add1(c, c.param({4, 3}), c.param({1}))); }},
    {"acc", [](Ctx & c) {
         ggml_tensor * a = c.param({6, 4});
         ggml_tensor * b = c.param({3, 2});
         return wsum(c, ggml_acc(c, a, b, a->nb[1], a->nb[2], a->nb[3], a->nb[1] + 2 * sizeof(float)));
     }},
    {"sub", [](Ctx & c) { return wsum(c, ggml_sub(c, c.param({4, 3}), c.param({4, 3}))); }},
    {"mul", [](Ctx & c) { return wsum(c, ggml_mul(c, c.param({4, 3}), c.param({4, 3}))); }},
    {"div", [](Ctx & c) { return wsum(c, ggml_div(c, c.param({4, 3}), c.param({4, 3}, 0.5f, 1.5f))); }},
    {"sqr", [](Ctx & c) { return wsum(c, ggml_sqr(c, c.param({4, 3}))); }},
    {"sqrt", [](Ctx & c) { return wsum(c, ggml_sqrt(c, c.param({4, 3}, 0.5f, 2.0f, true))); }},
    {"log", [](Ctx & c) { return wsum(c, ggml_log(c, c.param({4, 3}, 0.5f, 2.0f, true))); }},
    {"sum", [](Ctx & c) { return ggml_sqr(c, ggml_sum(c, c.param({4, 3}))); }},
    {"sum_rows", [](Ctx & c) { return wsum(c, ggml_sum_rows(c, c.param({5, 3, 2}))); }},
    {"repeat_broadcast", [](Ctx & c) {
         ggml_tensor * shape = c.random({4, 6, 2});
         return wsum(c, ggml_repeat(c, c.param({2, 3, 1}), shape));
     }},
    {"repeat_back", [](Ctx & c) {
         ggml_tensor * shape = c.random({4, 2});
         return wsum(c, ggml_repeat_back(c, c.param({4, 6}), shape));
     }},
    {"rms_norm", [](Ctx & c) { return wsum(c, ggml_rms_norm(c, c.param({8, 3}), 1e-5f)); }},
    {"mul_mat", [](Ctx & c) { return wsum(c, ggml_mul_mat(c, c.param({4, 3}), c.param({4, 5}))); }},
    {"mul_mat_broadcast_batch", [](Ctx & c) {
         // weights shared over the batch of the right operand: their gradient is summed back
         return wsum(c, ggml_mul_mat(c, c.param({4, 3, 1, 1}), c.random({4, 5, 2, 3})));
     }},
    {"scale", [](Ctx & c) { return wsum(c, ggml_scale(c, c.param({4, 3}), 1.7f)); }},
    {"set_both_operands", [](Ctx & c) {
         ggml_tensor * a = c.param({6, 4});
         ggml_tensor * b = c.param({3, 2});
         return wsum(c, ggml_set(c, a, b, a->nb[1], a->nb[2], a->nb[3], a->nb[1] + sizeof(float)));
     }},
    {"set_first_operand_only", [](Ctx & c) {
         ggml_tensor * a = c.param({6, 4});
         ggml_tensor * b = c.random({3, 2});
         return wsum(c, ggml_set(c, a, b, a->nb[1], a->nb[2], a->nb[3], 2 * sizeof(float)));
     }},
    {"cont_of_transpose", [](Ctx & c) { return wsum(c, ggml_cont(c, ggml_transpose(c, c.param({3, 4})))); }},
    {"reshape", [](Ctx & c) { return wsum(c, ggml_reshape_2d(c, c.param({6, 4}), 8, 3)); }},
    {"reshape_then_transpose", [](Ctx & c) {
         // the reshape receives a transposed, non-contiguous gradient
         return wsum(c, ggml_transpose(c, ggml_reshape_2d(c, c.param({6, 4}), 8, 3)));
     }},
    {"view_overlapping_windows", [](Ctx & c) {
         ggml_tensor * x = c.param({6, 4});
         ggml_tensor * v1 = ggml_view_2d(c, x, 3, 2, x->nb[1], x->nb[1] + sizeof(float));
         ggml_tensor * v2 = ggml_view_2d(c, x, 4, 3, x->nb[1], 2 * sizeof(float));
         return ggml_add(c, wsum(c, v1), wsum(c, v2));
     }},
    {"view_of_view", [](Ctx & c) {
         ggml_tensor * x = c.param({6, 4});
         ggml_tensor * v = ggml_view_1d(c, x, 12, 6 * sizeof(float));
         return wsum(c, ggml_view_1d(c, v, 5, 3 * sizeof(float)));
     }},
    {"permute", [](Ctx & c) { return wsum(c, ggml_permute(c, c.param({2, 3, 4, 2}), 2, 0, 3, 1)); }},
    {"transpose", [](Ctx & c) { return wsum(c, ggml_transpose(c, c.param({3, 4}))); }},
    {"get_rows_repeated", [](Ctx & c) {
         return wsum(c, ggml_get_rows(c, c.param({4, 5}), c.i32({1, 3, 1, 0})));
     }},
    {"diag_mask_inf_softmax", [](Ctx & c) {
         return wsum(c, ggml_soft_max(c, ggml_diag_mask_inf(c, c.param({4, 4}), 1)));
     }, kTableStep},
    {"diag_mask_zero", [](Ctx & c) { return wsum(c, ggml_diag_mask_zero(c, c.param({4, 4}), 0)); }},
    {"soft_max", [](Ctx & c) { return wsum(c, ggml_soft_max(c, c.param({5, 3}))); }, kTableStep},
    {"soft_max_ext_scaled", [](Ctx & c) {
         return wsum(c, ggml_soft_max_ext(c, c.param({5, 3}), nullptr, 0.37f));
     }, kTableStep},
    {"rope_normal", [](Ctx & c) {
         return wsum(c, ggml_rope(c, c.param({8, 2, 3}), c.i32({0, 3, 7}), 8, 0, 0));
     }},
    {"rope_neox_partial", [](Ctx & c) {
         return wsum(c, ggml_rope(c, c.param({8, 2, 3}), c.i32({1, 2, 5}), 4, 2, 0));
     }},
    {"rope_back", [](Ctx & c) {
         ggml_tensor * y = ggml_rope_back(c, c.param({8, 2, 3}), c.i32({0, 3, 7}), 8, 0, 0, 0, 10000.0f, 1.0f,
                                          0.0f, 1.0f, 0.0f, 0.0f, 0.0f, false);
         y->grad = ggml_dup_tensor(c, y);  // the constructor makes no gradient for it
         return wsum(c, y);
     }},
    {"flash_attn", [](Ctx & c) {
         return wsum(c, ggml_flash_attn(c, c.param({4, 3, 2}), c.param({4, 5, 2}), c.param({5, 4, 2}), false));
     }, kTableStep},
    {"flash_attn_masked", [](Ctx & c) {
         return wsum(c, ggml_flash_attn(c, c.param({4, 5, 2}), c.param({4, 5, 2}), c.param({5, 4, 2}), true));
     }, kTableStep},
    {"abs", [](Ctx & c) { return wsum(c, ggml_abs(c, c.param({4, 3}))); }},
    {"sgn", [](Ctx & c) {
         ggml_tensor * x = c.param({4, 3});
         return ggml_add(c, wsum(c, ggml_sgn(c, x)), wsum(c, x));
     }},
    {"neg", [](Ctx & c) { return wsum(c, ggml_neg(c, c.param({4, 3}))); }},
    {"step", [](Ctx & c) {
         ggml_tensor * x = c.param({4, 3});
         return ggml_add(c, wsum(c, ggml_step(c, x)), wsum(c, x));
     }},
    {"relu", [](Ctx & c) { return wsum(c, ggml_relu(c, c.param({4, 3}))); }},
    {"silu", [](Ctx & c) { return wsum(c, ggml_silu(c, c.param({4, 3}))); }, kTableStep},
    {"cross_entropy_loss", [](Ctx & c) {
         ggml_tensor * target = ggml_soft_max(c, c.random({5, 3}));
         return ggml_cross_entropy_loss(c, c.param({5, 3}), target);
     }},
    {"parameter_used_twice", [](Ctx & c) {
         ggml_tensor * x = c.param({4, 3});
         return wsum(c, ggml_mul(c, ggml_sqr(c, x), x));
     }},
};

std::string case_name(const ::testing::TestParamInfo<GradCase> & info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(EveryRule, GradientCheck, ::testing::ValuesIn(kCases), case_name);

}  // namespace
