// The fatal assertion of both generations: a condition stated once by shared code prints in each
// generation's own words, followed by a stack trace taken inside the process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "generations/generations.h"
#include "otherarch/ggml_v3/policy.h"

namespace {

// What a report looks like: "<PREFIX>: <file>:<line>: <condition>" on its own line.
std::string report(const char * prefix, const char * file, const std::string & cond) {
    // Only cond is escaped below; prefix and file enter the pattern as regex text, so the dot in
    // "otherarch/ggml_v3.c" matches any character.
    std::string re = std::string("^") + prefix + ": " + file + ":[0-9]+: ";
    for (char c : cond) {
        // A condition is C source full of regex operators. Left unescaped, the "||" in "view_src
        // == NULL || ..." would split the pattern into alternatives, and a match on either half
        // would pass.
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) re += '\\';
        re += c;
    }
    // The closing newline pins the end of the condition, so a longer condition that merely begins
    // with cond does not match.
    return re + "\n";
}

// The 16-byte alignment makes g_buf + 4 reliably misaligned for the caller-pool case. The buffer
// also serves as a readable source for the operation-parameter case.
alignas(16) char g_buf[256];

// One failing call per generation with the condition each must print. The lambdas capture nothing,
// which is what lets them convert to plain function pointers, so each must build its own inputs.
struct Case {
    const char * what;
    void (*current)();
    void (*v3)();
    // Both texts are literal source spellings, escaped later by report(). They are equal when the
    // condition holds no ggml identifier, as with "false".
    const char * current_text;
    const char * v3_text;
};

const Case kCases[] = {
    {"unknown weight-type code",
     [] { ggml_ftype_to_ggml_type((ggml_ftype)4); },
     [] { ggml_v3_ftype_to_ggml_v3_type((ggml_v3_ftype)4); },
     "wtype != GGML_TYPE_COUNT", "wtype != GGML_V3_TYPE_COUNT"},
    {"type out of range",
     [] { ggml_internal_get_type_traits((ggml_type)21); },
     [] { ggml_v3_internal_get_type_traits((ggml_v3_type)21); },
     "type < GGML_TYPE_COUNT", "type < GGML_V3_TYPE_COUNT"},
    {"unary kind of a node that is not UNARY",
     [] {
         // Value-initialization zeroes the op field, so the node is not UNARY when its kind is
         // asked for.
         ggml_tensor t{};
         ggml_get_unary_op(&t);
     },
     [] {
         ggml_v3_tensor t{};
         ggml_v3_get_unary_op(&t);
     },
     "tensor->op == GGML_OP_UNARY", "tensor->op == GGML_V3_OP_UNARY"},
    {"view beyond its source",
     [] {
         // The context is not freed: the last call of the lambda is expected to abort the child
         // process that runs it.
         ggml_context * c = ggml_init({4096, nullptr, false});
         ggml_tensor * a = ggml_new_tensor_1d(c, GGML_TYPE_F32, 4);
         const int64_t ne = 4;
         // The source holds 4 floats, 16 bytes. A view of the same 16 bytes at offset 4 would end
         // at byte 20, past the source.
         ggml_new_tensor_impl(c, GGML_TYPE_F32, 1, &ne, a, 4);
     },
     [] {
         ggml_v3_context * c = ggml_v3_init({4096, nullptr, false});
         ggml_v3_tensor * a = ggml_v3_new_tensor_1d(c, GGML_V3_TYPE_F32, 4);
         const int64_t ne = 4;
         ggml_v3_new_tensor_impl(c, GGML_V3_TYPE_F32, 1, &ne, a, 4);
     },
     "view_src == NULL || data_size + view_offs <= ggml_nbytes(view_src)",
     "view_src == NULL || data_size + view_offs <= ggml_v3_nbytes(view_src)"},
    {"misaligned caller pool",
     [] { ggml_init({64, g_buf + 4, false}); },
     [] { ggml_v3_init({64, g_buf + 4, false}); },
     "((uintptr_t) (ctx->mem_buffer))%GGML_MEM_ALIGN == 0", "((uintptr_t) (ctx->mem_buffer))%GGML_V3_MEM_ALIGN == 0"},
    {"fill of a block-quantized tensor",
     [] {
         ggml_context * c = ggml_init({4096, nullptr, false});
         // 32 elements make one whole Q4_0 block, so creating the tensor succeeds and the abort
         // comes from the fill.
         ggml_set_f32(ggml_new_tensor_1d(c, GGML_TYPE_Q4_0, 32), 1.0f);
     },
     [] {
         ggml_v3_context * c = ggml_v3_init({4096, nullptr, false});
         ggml_v3_set_f32(ggml_v3_new_tensor_1d(c, GGML_V3_TYPE_Q4_0, 32), 1.0f);
     },
     "false", "false"},
    {"element read of a block-quantized tensor",
     [] {
         ggml_context * c = ggml_init({4096, nullptr, false});
         ggml_get_f32_nd(ggml_new_tensor_1d(c, GGML_TYPE_Q8_0, 32), 0, 0, 0, 0);
     },
     [] {
         ggml_v3_context * c = ggml_v3_init({4096, nullptr, false});
         ggml_v3_get_f32_nd(ggml_v3_new_tensor_1d(c, GGML_V3_TYPE_Q8_0, 32), 0, 0, 0, 0);
     },
     "false", "false"},
    {"operation parameters of a missing tensor",
     [] {
         ggml_tensor * volatile none = nullptr;  // not known to the compiler as null
         ggml_set_op_params(none, g_buf, 4);
     },
     [] {
         ggml_v3_tensor * volatile none = nullptr;
         ggml_v3_set_op_params(none, g_buf, 4);
     },
     "tensor != NULL", "tensor != NULL"},
    {"a tensor of five dimensions",
     [] {
         ggml_context * c = ggml_init({4096, nullptr, true});
         // Each extent is 1 and the context allocates no data, which leaves the dimension count as
         // the only thing out of range.
         const int64_t ne[5] = {1, 1, 1, 1, 1};
         ggml_new_tensor(c, GGML_TYPE_F32, 5, ne);
     },
     [] {
         ggml_v3_context * c = ggml_v3_init({4096, nullptr, true});
         const int64_t ne[5] = {1, 1, 1, 1, 1};
         ggml_v3_new_tensor(c, GGML_V3_TYPE_F32, 5, ne);
     },
     "n_dims >= 1 && n_dims <= GGML_MAX_DIMS", "n_dims >= 1 && n_dims <= GGML_V3_MAX_DIMS"},
};

TEST(AssertionDeathTest, ConditionTextsInBothSpellings) {
    // In this style the child re-executes the test binary and runs this test again up to the death
    // statement in question, instead of continuing from a fork of a possibly threaded process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Case & c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(c.current(), report("GGML_ASSERT", "ggml", c.current_text));
        EXPECT_DEATH(c.v3(), report("GGML_V3_ASSERT", "otherarch/ggml_v3.c", c.v3_text));
    }
}

// The trace is taken inside the process: frames follow the message at once, no debugger is
// started, and the process still ends through abort.
TEST(AssertionDeathTest, ReportIsFollowedByAnInProcessStackTrace) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // KilledBySignal is stricter than EXPECT_DEATH, which accepts any nonzero exit. The pattern
    // needs at least one frame after the condition, and the output must end with a line closing in
    // a bracketed hex address.
    EXPECT_EXIT(ggml_v3_internal_get_type_traits((ggml_v3_type)99), testing::KilledBySignal(SIGABRT),
                "type < GGML_V3_TYPE_COUNT\n(.*\\[0x[0-9a-f]+\\]\n)+$");
    // The capture redirects the stderr descriptor itself, so a trace written without stdio is seen
    // too. The direct call below has to return, since it runs in the test's own process.
    testing::internal::CaptureStderr();
    ggml_v3_print_backtrace();
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find("[0x"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("gdb"), std::string::npos);
}

TEST(V3Spelling, RewritesTheIdentifiersOfSharedConditions) {
    const std::pair<const char *, const char *> rows[] = {
        {"ggml_nbytes(view_src)", "ggml_v3_nbytes(view_src)"},
        {"tensor->nb[0] == sizeof(ggml_fp16_t)", "tensor->nb[0] == sizeof(ggml_v3_fp16_t)"},
        {"src0->type == GGML_TYPE_F32 && ggml_is_contiguous(src0)",
         "src0->type == GGML_V3_TYPE_F32 && ggml_v3_is_contiguous(src0)"},
        {"ggml_v3_nbytes(t) == GGML_V3_MEM_ALIGN", "ggml_v3_nbytes(t) == GGML_V3_MEM_ALIGN"},  // already v3's
        {"my_ggml_x && XGGML_Y", "my_ggml_x && XGGML_Y"},  // only whole identifiers
        {"false", "false"},
        {"ggml_", "ggml_v3_"},
    };
    // One buffer serves all rows; each result is compared before the next call overwrites it.
    char buf[128];
    for (const auto & r : rows) EXPECT_STREQ(lectern::v3::v3_spelling(r.first, buf, sizeof buf), r.second);
    // A size of 6 leaves room for 5 characters and the terminator, so "ggml_v3_nbytes" is cut to
    // "ggml_".
    EXPECT_STREQ(lectern::v3::v3_spelling("ggml_nbytes", buf, 6), "ggml_");  // cut, still terminated
}

}  // namespace
