// The operation table as its readers see it: the order check a device table reuses, what the CPU
// backend reports it runs, and the operations with nothing to compute.
#include "compute_util.h"

#include "ggml-backend.h"
#include "ggml/backend/backend-impl.h"
#include "ggml/op_table.h"

namespace {

using ct::Ctx;
using ct::t4;

// A device table is checked the way the operation table is: one row per operation, in order,
// each naming its own.
struct device_row {
    ggml_op op;
};
constexpr device_row in_order[] = {{GGML_OP_NONE}, {GGML_OP_DUP}, {GGML_OP_ADD}};
constexpr device_row swapped[] = {{GGML_OP_NONE}, {GGML_OP_ADD}, {GGML_OP_DUP}};
constexpr device_row short_of_one[] = {{GGML_OP_NONE}, {GGML_OP_DUP}};
static_assert(lectern::ops::rows_in_order(in_order, 3), "rows in enum order pass");
static_assert(!lectern::ops::rows_in_order(swapped, 3), "rows out of order fail");
static_assert(!lectern::ops::rows_in_order(short_of_one, 3), "a missing row fails");
static_assert(!lectern::ops::rows_in_order(in_order, 4), "a table shorter than the enum fails");

// The CPU backend runs every operation whatever its operand types, except a product whose
// activations are neither f32 nor the weights' dot-product type, and a copy into a lattice type.
TEST(OpTable, CpuBackendRefusesOnlyItsTwoRules) {
    Ctx ctx;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    struct Case {
        ggml_type src0, src1, dst;
        ggml_op refused[2];  // the operations that refuse it (GGML_OP_NONE: none)
    } cases[] = {
        {GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F32, {GGML_OP_NONE, GGML_OP_NONE}},
        {GGML_TYPE_Q4_0, GGML_TYPE_Q8_0, GGML_TYPE_F32, {GGML_OP_NONE, GGML_OP_NONE}},
        {GGML_TYPE_Q4_K, GGML_TYPE_Q8_K, GGML_TYPE_F16, {GGML_OP_NONE, GGML_OP_NONE}},
        {GGML_TYPE_F16, GGML_TYPE_F16, GGML_TYPE_Q4_0, {GGML_OP_NONE, GGML_OP_NONE}},
        {GGML_TYPE_Q4_K, GGML_TYPE_Q8_0, GGML_TYPE_F32, {GGML_OP_MUL_MAT, GGML_OP_NONE}},
        {GGML_TYPE_Q4_0, GGML_TYPE_F16, GGML_TYPE_IQ2_XS, {GGML_OP_MUL_MAT, GGML_OP_CPY}},
        {GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_IQ2_XXS, {GGML_OP_CPY, GGML_OP_NONE}},
    };
    for (const Case & c : cases) {
        ggml_tensor * a = t4(ctx, c.src0, 256, 2);
        ggml_tensor * b = t4(ctx, c.src1, 256, 2);
        for (int i = 0; i < GGML_OP_COUNT; ++i) {
            const ggml_op op = static_cast<ggml_op>(i);
            ggml_tensor * n = ct::node(ctx, op, t4(ctx, c.dst, 256, 2), a, b, a);
            const bool refused = op != GGML_OP_NONE && (op == c.refused[0] || op == c.refused[1]);
            EXPECT_EQ(ggml_backend_supports_op(cpu, n), !refused)
                << ggml_op_name(op) << " " << ggml_type_name(c.src0) << " " << ggml_type_name(c.src1) << " -> "
                << ggml_type_name(c.dst);
        }
    }
    ggml_backend_free(cpu);
}

// NONE and the four views compute nothing on the CPU, in any phase and over any operand type;
// the scheduler and the allocator know the same four as views.
TEST(OpTable, OperationsWithNothingToCompute) {
    Ctx ctx;
    const ggml_op views[] = {GGML_OP_RESHAPE, GGML_OP_VIEW, GGML_OP_PERMUTE, GGML_OP_TRANSPOSE};
    int n_views = 0;
    for (int i = 0; i < GGML_OP_COUNT; ++i) n_views += lectern_is_view_op(static_cast<ggml_op>(i));
    EXPECT_EQ(n_views, 4);
    for (ggml_op v : views) EXPECT_TRUE(lectern_is_view_op(v)) << ggml_op_name(v);
    EXPECT_FALSE(lectern_is_view_op(GGML_OP_COUNT));

    for (ggml_op op : {GGML_OP_NONE, GGML_OP_RESHAPE, GGML_OP_VIEW, GGML_OP_PERMUTE, GGML_OP_TRANSPOSE}) {
        ggml_tensor * src = t4(ctx, GGML_TYPE_I32, 4, 2);
        ggml_tensor * dst = ct::node(ctx, op, t4(ctx, GGML_TYPE_F32, 4, 2), src);
        memset(dst->data, 0x5a, ggml_nbytes(dst));
        const std::vector<uint8_t> before = ct::bytes(dst);
        for (ggml_task_type phase : {GGML_TASK_INIT, GGML_TASK_COMPUTE, GGML_TASK_FINALIZE}) {
            ggml_compute_params p = {phase, 0, 1, 0, nullptr};
            ggml_compute_node_cpu(&p, dst);
        }
        EXPECT_EQ(ct::bytes(dst), before) << ggml_op_name(op);
    }
}

}  // namespace
