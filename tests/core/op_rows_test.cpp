// The shared operation rows and CPU dispatcher instantiated by a generation whose records are
// not the current ones: operands in src0/src1/opt[], the masked flag in a parameter tensor, a
// three-phase protocol. Also the row checks, the count store of the tensor pool, and the policy
// checklists' detection of a missing or non-constant member.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/exec/op_rows.h"
#include "core/kernels/policy_check.h"
#include "core/tensor/policy_check.h"
#include "core/tensor/pool.h"

namespace {

namespace ex = lectern::exec;

// ---- a generation of another shape ----

enum old_op : int { OLD_NONE, OLD_ADD, OLD_VIEW, OLD_ATTN, OLD_LOSS, OLD_ROPE, OLD_COUNT };
// Type numbers have a gap after 1, so a set of types must be tested by number and not by position
// in the enum.
enum old_type : int { OLD_F32 = 0, OLD_F16 = 1, OLD_I32 = 4 };
enum old_phase : int { OLD_INIT, OLD_COMPUTE, OLD_FINALIZE };

// A default record is an F32 node with no operation and no operands. The pointers are borrowed:
// the tests keep the operands as locals that outlive the calls.
struct old_tensor {
    int type = OLD_F32;
    old_op op = OLD_NONE;
    old_tensor * src0 = nullptr;
    old_tensor * src1 = nullptr;
    // With src0 and src1 these four slots make six operands, numbered 0 to 5. That is the 6 handed
    // to guards_well_formed.
    old_tensor * opt[4] = {};
    int32_t word = 0;  // the one value of an I32 parameter tensor
};

struct old_params {
    old_phase type;
    int ith, nth;
};

using old_kernel = void (*)(const old_params *, old_tensor *);
using old_row = ex::op_row<old_op, old_tensor, old_kernel>;

// Log shared by all the kernels below. They only append, so a test must clear it before the calls
// it wants to compare.
std::vector<std::string> g_calls;

// Writes the kernel's name and the phase as a number, so k_add called in OLD_COMPUTE leaves
// "add:1". INIT shows as 0 and FINALIZE as 2.
void record(const char * what, const old_params * p) {
    g_calls.push_back(std::string(what) + ":" + std::to_string((int)p->type));
}
// The kernels ignore their tensor and only log the call, so nodes need operands for the guards
// alone and never any data.
void k_add(const old_params * p, old_tensor *) { record("add", p); }
void k_attn(const old_params * p, old_tensor *) { record("attn", p); }
void k_loss(const old_params * p, old_tensor *) { record("loss", p); }
void k_rope(const old_params * p, old_tensor *) { record("rope", p); }

// The attention's type guard sits on its third operand, opt[0]; the flag word in opt[1].
constexpr old_row old_table[OLD_COUNT] = {
    old_row(OLD_NONE, "NONE", "none"),
    old_row(OLD_ADD, "ADD", "x+y").split_all().kernel(k_add).takes(1, ex::types(OLD_F32)),
    old_row(OLD_VIEW, "VIEW", "view(x)").as_view(),
    old_row(OLD_ATTN, "FLASH_ATTN", "flash_attn(x)").split_all().kernel(k_attn).flag_param().takes(2, ex::types(OLD_F32, OLD_F16)),
    old_row(OLD_LOSS, "CROSS_ENTROPY_LOSS", "cross_entropy_loss(x,y)").with_init().with_finalize().split_all().kernel(k_loss),
    old_row(OLD_ROPE, "ROPE", "rope(x)").kernel(k_rope).compute_only(),
};
// The entries are indexed by operation number, so a row out of place would send a node to another
// operation's kernel. This and the next five checks turn a bad table into a compile error.
static_assert(ex::rows_in_order(old_table, OLD_COUNT));
static_assert(ex::views_compute_nothing(old_table));
static_assert(ex::kernels_everywhere(old_table));
static_assert(ex::guards_well_formed(old_table, 6));
static_assert(ex::inline_only_when_split(old_table));
static_assert(ex::compute_only_has_no_phases(old_table));

// What the shared dispatcher needs to know of this generation: its record types, its table, how to
// reach operands and the flag, and how to fail. The dispatcher itself never has to name src0,
// opt[] or a phase.
struct old_face {
    using row = old_row;
    using tensor = old_tensor;
    using params = old_params;
    static constexpr const auto & rows = old_table;

    // Maps an operand number to its field: 0 is src0, 1 is src1, 2 is opt[0] and 5 is opt[3]. No
    // range check is made, so the number must lie in 0 to 5, which guards_well_formed establishes
    // for the table.
    static const tensor * operand(const tensor * t, int i) { return i == 0 ? t->src0 : i == 1 ? t->src1 : t->opt[i - 2]; }
    static int type_of(const tensor * t) { return t->type; }
    // Reads through opt[1] without a null test, so a node whose row has flag_param() must carry a
    // parameter tensor there.
    static int32_t flag_word(const tensor * t) { return t->opt[1]->word; }
    // Accepts 0 and 1 alone. Its message differs from that of refuse_type, which lets the death
    // tests tell which guard fired.
    static void check_flag(int32_t v) {
        if (!(v == 0 || v == 1)) {
            fprintf(stderr, "OLD_ASSERT: masked == 0 || masked == 1\n");
            abort();
        }
    }
    // Lets the entry of a compute_only() row drop the other phases; the ROPE case below shows it.
    static bool is_compute(const params * p) { return p->type == OLD_COMPUTE; }
    static void refuse_type() {
        fprintf(stderr, "OLD_ASSERT: false\n");
        abort();
    }
};

using old_dispatcher = ex::cpu_dispatcher<old_face>;
// Built at compile time, with one entry for each operation, indexed directly by node->op.
constexpr auto kOldEntries = old_dispatcher::entries();
static_assert(kOldEntries.size() == OLD_COUNT);

// Plays the executor for a single task (0 of 1), handing the entry all three phases in order
// whatever the row says. The params object is itself const, so the cast is valid only while
// nothing behind the entry writes to it.
void run_phases(old_tensor * node) {
    for (old_phase ph : {OLD_INIT, OLD_COMPUTE, OLD_FINALIZE}) {
        const old_params p = {ph, 0, 1};
        kOldEntries[node->op](const_cast<old_params *>(&p), node);
    }
}

TEST(OpRows, EachOperationReachesItsKernelInThePhasesItsRowGives) {
    old_tensor f32, mask;
    mask.type = OLD_I32;
    struct Case {
        old_op op;
        std::vector<std::string> calls;
    } cases[] = {
        {OLD_NONE, {}},
        {OLD_VIEW, {}},
        // The executor decides which phases run; the entry hands on every phase it is given...
        {OLD_ADD, {"add:0", "add:1", "add:2"}},
        {OLD_LOSS, {"loss:0", "loss:1", "loss:2"}},
        // ...except to a kernel that takes COMPUTE alone.
        {OLD_ROPE, {"rope:1"}},
        {OLD_ATTN, {"attn:0", "attn:1", "attn:2"}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(old_table[c.op].name);
        old_tensor node;
        node.op = c.op;
        // One F32 tensor serves every operand and the mask's word stays 0, so all type and flag
        // guards pass and only the phases differ between cases.
        node.src0 = node.src1 = &f32;
        node.opt[0] = &f32;
        node.opt[1] = &mask;
        g_calls.clear();
        run_phases(&node);
        EXPECT_EQ(g_calls, c.calls);
    }
}

TEST(OpRowsDeathTest, GuardsReachOperandsAndTheFlagThroughTheFace) {
    old_tensor f32, f16, i32, mask;
    f16.type = OLD_F16;
    i32.type = OLD_I32;
    mask.type = OLD_I32;
    // Rebuilds one static record on each call and sets the shared mask's word too. The returned
    // pointer outlives the lambda, but a second call overwrites the first node, so each node must
    // be run before the next is made.
    auto node = [&](old_op op, old_tensor * src1, old_tensor * opt0, int32_t flag) {
        static old_tensor n;
        n = old_tensor{};
        n.op = op;
        n.src0 = &f32;
        n.src1 = src1;
        n.opt[0] = opt0;
        mask.word = flag;
        n.opt[1] = &mask;
        return &n;
    };
    const old_params compute = {OLD_COMPUTE, 0, 1};
    auto run = [&](old_tensor * n) { kOldEntries[n->op](const_cast<old_params *>(&compute), n); };

    g_calls.clear();
    run(node(OLD_ATTN, &f32, &f16, 1));  // f16 at opt[0] is taken
    run(node(OLD_ADD, &f32, nullptr, 0));
    EXPECT_EQ(g_calls, (std::vector<std::string>{"attn:1", "add:1"}));

    EXPECT_DEATH(run(node(OLD_ADD, &f16, nullptr, 0)), "OLD_ASSERT: false");
    // A missing operand is refused like one of the wrong type. type_of reads through its pointer,
    // so null has to be ruled out before it is called.
    EXPECT_DEATH(run(node(OLD_ADD, nullptr, nullptr, 0)), "OLD_ASSERT: false");
    EXPECT_DEATH(run(node(OLD_ATTN, &f32, &i32, 0)), "OLD_ASSERT: false");
    EXPECT_DEATH(run(node(OLD_ATTN, &f32, nullptr, 0)), "OLD_ASSERT: false");
    // The flag is checked before the operand type.
    EXPECT_DEATH(run(node(OLD_ATTN, &f32, &i32, 2)), "OLD_ASSERT: masked == 0 \\|\\| masked == 1");
}

// Each row check rejects the malformed table it is about.
struct row_of_view_with_kernel {
    // A kernel on a view row contradicts the rule that views compute nothing, even though the row
    // would pass the check for a kernel.
    static constexpr old_row rows[2] = {old_row(OLD_NONE, "NONE", "none"), old_row(OLD_ADD, "ADD", "x+y").kernel(k_add).as_view()};
};
// ADD is neither a view nor given a kernel. The NONE row is not the fault here: old_table has the
// same row and passes.
constexpr old_row kMissingKernel[2] = {old_row(OLD_NONE, "NONE", "none"), old_row(OLD_ADD, "ADD", "x+y")};
constexpr old_row kTypesWithoutOperand[1] = {old_row(OLD_NONE, "NONE", "none").takes(-1, ex::types(OLD_F32))};
// Operands end at 5, so 6 is the first number past the end; the row above tests the other side
// with -1.
constexpr old_row kOperandOutOfRange[1] = {old_row(OLD_NONE, "NONE", "none").takes(6, ex::types(OLD_F32))};
constexpr old_row kInlineSingleTask[1] = {old_row(OLD_NONE, "NONE", "none").inline_small()};
// A compute-only kernel is never handed INIT, so asking for that phase as well is a contradiction.
constexpr old_row kComputeOnlyWithInit[1] = {old_row(OLD_NONE, "NONE", "none").with_init().compute_only()};
constexpr old_row kViewInPlace[1] = {old_row(OLD_NONE, "NONE", "none").as_view().in_place()};
static_assert(!ex::views_compute_nothing(row_of_view_with_kernel::rows));
static_assert(!ex::views_compute_nothing(kViewInPlace));
static_assert(!ex::kernels_everywhere(kMissingKernel));
static_assert(!ex::guards_well_formed(kTypesWithoutOperand, 6));
static_assert(!ex::guards_well_formed(kOperandOutOfRange, 6));
static_assert(!ex::inline_only_when_split(kInlineSingleTask));
static_assert(!ex::compute_only_has_no_phases(kComputeOnlyWithInit));
// Membership holds for listed types only; the number 40, larger than any type here, must give
// false and not alias a listed one.
static_assert(ex::has_type(ex::types(OLD_F32, OLD_I32), OLD_I32) && !ex::has_type(ex::types(OLD_F32), OLD_F16) &&
              !ex::has_type(ex::types(OLD_F32), 40));

// ---- storing counts into a record ----

struct count_policy {
    // Must not return, as store_count relies on it to stop before a value that does not fit is
    // stored. The line number is printed but matched only as digits, so the checked code may move.
    [[noreturn]] static void fail(int line, const char * cond) {
        fprintf(stderr, "COUNT_ASSERT: %d: %s\n", line, cond);
        abort();
    }
};

TEST(StoreCountDeathTest, ANarrowerFieldTakesWhatFitsAndRefusesTheRest) {
    int64_t wide = 0;
    lectern::core::tensor::store_count<count_policy>(wide, int64_t(1) << 40);
    EXPECT_EQ(wide, int64_t(1) << 40);
    int32_t narrow = 0;
    // Both ends of the field's range are inclusive: the largest and smallest values are stored
    // unchanged.
    lectern::core::tensor::store_count<count_policy>(narrow, INT32_MAX);
    EXPECT_EQ(narrow, INT32_MAX);
    lectern::core::tensor::store_count<count_policy>(narrow, INT32_MIN);
    EXPECT_EQ(narrow, INT32_MIN);
    uint32_t unsigned_field = 0;
    lectern::core::tensor::store_count<count_policy>(unsigned_field, UINT32_MAX);
    EXPECT_EQ(unsigned_field, UINT32_MAX);

    // The cast comes before the addition, so 2147483648 is formed in 64 bits without overflow.
    // Plain narrowing would typically store it as INT32_MIN.
    EXPECT_DEATH(lectern::core::tensor::store_count<count_policy>(narrow, int64_t(INT32_MAX) + 1),
                 "COUNT_ASSERT: [0-9]+: the count fits the record's field");
    EXPECT_DEATH(lectern::core::tensor::store_count<count_policy>(narrow, int64_t(INT32_MIN) - 1),
                 "the count fits the record's field");
    // Converted unchecked, -1 would become 4294967295, a plausible huge count. The next case,
    // 4294967296, would become 0.
    EXPECT_DEATH(lectern::core::tensor::store_count<count_policy>(unsigned_field, -1), "the count fits the record's field");
    EXPECT_DEATH(lectern::core::tensor::store_count<count_policy>(unsigned_field, int64_t(UINT32_MAX) + 1),
                 "the count fits the record's field");
}

// ---- the checklists see what a policy lacks ----

struct layout_given {
    static constexpr bool core_layout(int) { return true; }
    static constexpr bool rms_sum_in_order = false;
};
struct layout_at_run_time {
    static bool core_layout(int) { return true; }  // not a constant: the kernels branch on it at compile time
    static bool rms_sum_in_order;
};
// Each name has one letter too many. The checklist must report the member as absent, so that a
// typing slip cannot pass for a choice.
struct layout_misspelt {
    static constexpr bool core_layouts(int) { return true; }
    static constexpr bool rms_sums_in_order = false;
};
namespace km = lectern::kernels::policy_members;
static_assert(km::core_layout<layout_given>::value && km::rms_sum_in_order<layout_given>::value);
// The members exist but are not constant expressions, and the traits answer false instead of
// failing to compile.
static_assert(!km::core_layout<layout_at_run_time>::value && !km::rms_sum_in_order<layout_at_run_time>::value);
static_assert(!km::core_layout<layout_misspelt>::value && !km::rms_sum_in_order<layout_misspelt>::value);

// Records: 64-bit extents and operands in src[] take the shared templates; v1-like 32-bit
// extents and src0/src1/opt[] operands do not.
struct wide_record {
    int64_t ne[4];
    size_t nb[4];
    wide_record * src[6];
};
struct narrow_record {
    int32_t ne[4];
    size_t nb[4];
    narrow_record * src0;
    narrow_record * src1;
    narrow_record * opt[4];
};
struct wide_policy {
    using tensor = wide_record;
    static constexpr int max_dims = 4;
    static constexpr int max_src = 6;
};
struct narrow_policy {
    using tensor = narrow_record;
    // Same limits as wide_policy, so only the record's field types and operand layout can make the
    // checks below differ.
    static constexpr int max_dims = 4;
    static constexpr int max_src = 6;
};
namespace tm = lectern::core::tensor::policy_members;
static_assert(tm::wide_counts<wide_policy>::value && tm::operand_slots<wide_policy>::value);
static_assert(!tm::wide_counts<narrow_policy>::value && !tm::operand_slots<narrow_policy>::value);

}  // namespace
