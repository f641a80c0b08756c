// The matrix product chooses core's hand-written tile and panel kernels only for types the
// policy says are stored in core's block layout. A generation whose q4_0 (or whose q8_0, the
// activations' type) has another layout keeps its own dot product from its traits, and that
// path computes the same bytes as the tiles on core-layout data.
#include "kernel_harness.h"

#include "core/exec/plan_rules.h"
#include "core/kernels/mul_mat.h"
#include "ggml/policy.h"

namespace {

using lectern::cpu::ggml_policy;
namespace mm = lectern::kernels::mul_mat_detail;

// Policies that say q4_0, or q8_0, is not core's layout.
struct q4_0_foreign : ggml_policy {
    static constexpr bool core_layout(int type) { return type != GGML_TYPE_Q4_0 && ggml_policy::core_layout(type); }
};
struct q8_0_foreign : ggml_policy {
    static constexpr bool core_layout(int type) { return type != GGML_TYPE_Q8_0 && ggml_policy::core_layout(type); }
};
static_assert(lectern::kernels::kernel_policy_complete<q4_0_foreign>());

bool has_core_kernels(const mm::dot_info & d) {
    return d.tile_rc != nullptr || d.tile_r1 != nullptr || d.tile_r1_last != nullptr || d.tile_1c != nullptr ||
           d.panel != nullptr || d.ready_column != nullptr || d.ready_r1 != nullptr;
}

TEST(KernelMulMatLayout, CoreKernelsOnlyForCoreLayouts) {
    const ggml_type_traits_t q4 = ggml_internal_get_type_traits(GGML_TYPE_Q4_0);
    const ggml_type_traits_t q8 = ggml_internal_get_type_traits(GGML_TYPE_Q8_0);

    EXPECT_TRUE(has_core_kernels(mm::weight_dot<ggml_policy>(GGML_TYPE_Q4_0)));

    const mm::dot_info foreign_weights = mm::weight_dot<q4_0_foreign>(GGML_TYPE_Q4_0);
    EXPECT_FALSE(has_core_kernels(foreign_weights));
    EXPECT_EQ(foreign_weights.vec_dot, q4.vec_dot);
    EXPECT_EQ(foreign_weights.vec_dot_type, GGML_TYPE_Q8_0);

    // The activations' layout counts as much as the weights'.
    EXPECT_FALSE(has_core_kernels(mm::weight_dot<q8_0_foreign>(GGML_TYPE_Q4_0)));
    const mm::dot_info foreign_q8 = mm::weight_dot<q8_0_foreign>(GGML_TYPE_Q8_0);
    EXPECT_FALSE(has_core_kernels(foreign_q8));
    EXPECT_EQ(foreign_q8.vec_dot, q8.vec_dot);

    // Other types keep what they had.
    for (ggml_type t : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q4_K, GGML_TYPE_Q6_K, GGML_TYPE_Q5_0}) {
        const mm::dot_info a = mm::weight_dot<ggml_policy>(t), b = mm::weight_dot<q4_0_foreign>(t);
        EXPECT_EQ(a.vec_dot, b.vec_dot) << ggml_type_name(t);
        EXPECT_EQ(a.tile_rc, b.tile_rc) << ggml_type_name(t);
        EXPECT_EQ(a.panel, b.panel) << ggml_type_name(t);
    }
}

template <typename P>
void product_kernel(const ggml_compute_params * params, ggml_tensor * dst) {
    using lectern::cpu::task_of;
    using lectern::cpu::view_of;
    lectern::kernels::mul_mat<P>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst), nullptr);
}

TEST(KernelMulMatLayout, OwnDotProductGivesTheTilesBytes) {
    struct Case {
        int64_t k, m, n;
    } cases[] = {{64, 8, 1}, {256, 37, 5}, {96, 64, 19}};
    for (const Case & c : cases) {
        for (int nth : {1, 3}) {
            SCOPED_TRACE(testing::Message() << c.k << "x" << c.m << " by " << c.n << ", " << nth << " threads");
            kt::Pool pool;
            ggml_tensor * w = pool.make(GGML_TYPE_Q4_0, {c.k, c.m});
            ggml_tensor * x = pool.make(GGML_TYPE_F32, {c.k, c.n});
            std::mt19937 rng(uint32_t(c.k * 131 + c.m * 7 + c.n));
            std::uniform_real_distribution<float> d(-1.0f, 1.0f);
            std::vector<float> row(c.k);
            for (int64_t r = 0; r < c.m; ++r) {
                for (float & f : row) f = d(rng);
                ggml_internal_get_type_traits(GGML_TYPE_Q4_0)
                    .from_float(row.data(), static_cast<char *>(w->data) + r * w->nb[1], int(c.k));
            }
            for (int64_t i = 0; i < c.k * c.n; ++i) kt::f32(x)[i] = d(rng);

            ggml_tensor * core_out = pool.node(GGML_OP_MUL_MAT, GGML_TYPE_F32, {c.m, c.n}, {w, x});
            ggml_tensor * own_out = pool.node(GGML_OP_MUL_MAT, GGML_TYPE_F32, {c.m, c.n}, {w, x});
            const size_t wsize = lectern::exec::work_mul_mat<ggml_policy>(core_out, nth) + 64;
            kt::run_bytes(product_kernel<ggml_policy>, core_out, nth, wsize);
            kt::run_bytes(product_kernel<q4_0_foreign>, own_out, nth, wsize);
            EXPECT_EQ(kt::bytes_of(core_out), kt::bytes_of(own_out));
        }
    }
}

}  // namespace
