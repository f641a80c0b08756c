// v3 graphs against the current library's: each case builds one node in both generations from
// the same input bytes, computes it on n threads, and the results must be equal byte for byte (both
// run the shared kernel bodies); v3 results must also not depend on the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ggml.h"
#include "ggml_v3.h"

namespace {

// The constructors of both generations under one name, so one expression builds either node.
struct CurOps {
    using context = ggml_context;
    using tensor = ggml_tensor;
// The pack takes its arguments by value and passes them on in order, so a wrapper accepts what the
// C function of that name accepts. W is undefined after the list, which lets the next struct bind
// the same names to the other prefix.
#define W(fn) \
    template <typename... A> \
    static tensor * fn(A... a) { return ggml_##fn(a...); }
    W(dup) W(cpy) W(cont) W(transpose) W(add) W(add1) W(sub) W(mul) W(div) W(sqr) W(sqrt) W(log) W(scale) W(clamp)
    W(sum) W(sum_rows) W(mean) W(argmax) W(repeat) W(concat) W(silu_back) W(rms_norm) W(mul_mat) W(get_rows)
    W(diag_mask_inf) W(soft_max) W(acc) W(set_2d) W(pad) W(upscale) W(win_part) W(get_rel_pos) W(view_2d)
    W(gelu) W(silu) W(relu) W(tanh) W(abs) W(sgn) W(neg) W(step) W(elu) W(gelu_quick) W(rope)
#undef W
    static tensor * leaky_relu(context * c, tensor * a, float s) { return ggml_leaky_relu(c, a, s, false); }
    // `type` is a plain int so that one Input can name a type for both generations; the cast
    // relies on the two enums agreeing on that number.
    static tensor * new_tensor(context * c, int type, int n, const int64_t * ne) {
        return ggml_new_tensor(c, (ggml_type)type, n, ne);
    }
    static tensor * argsort(context * c, tensor * a, int order) { return ggml_argsort(c, a, (ggml_sort_order)order); }
    // The pooling enumerators are spelled differently in the two generations, so the kind is fixed
    // inside the wrapper instead of being an argument: average for pool_1d, maximum for pool_2d.
    static tensor * pool_1d(context * c, tensor * a, int k, int s, int p) {
        return ggml_pool_1d(c, a, GGML_OP_POOL_AVG, k, s, p);
    }
    static tensor * pool_2d(context * c, tensor * a, int k0, int k1, int s0, int s1, float p0, float p1) {
        return ggml_pool_2d(c, a, GGML_OP_POOL_MAX, k0, k1, s0, s1, p0, p1);
    }
    // With no_alloc false the tensor data lies inside the context, so inputs can be copied into
    // `data` right after creation, and freeing the context releases them too.
    static ggml_context * init(size_t mem) { return ggml_init({mem, nullptr, false}); }
    static void free(context * c) { ggml_free(c); }
    // The graph gets a small context of its own while the tensors stay in the caller's, so freeing
    // gctx leaves out->data readable. The return type is void because ASSERT_EQ returns from the
    // function it stands in.
    static void compute(context *, tensor * out, int n_threads) {
        ggml_context * gctx = ggml_init({ggml_graph_overhead() + (1 << 16), nullptr, false});
        ggml_cgraph * gf = ggml_new_graph(gctx);
        ggml_build_forward_expand(gf, out);
        ggml_cplan plan = ggml_graph_plan(gf, n_threads);
        // The plan keeps a bare pointer into this vector, which therefore has to live until
        // ggml_graph_compute returns.
        std::vector<uint8_t> work(plan.work_size);
        plan.work_data = work.data();
        ASSERT_EQ(ggml_graph_compute(gf, &plan), GGML_EXIT_SUCCESS);
        ggml_free(gctx);
    }
    static size_t nbytes(const tensor * t) { return ggml_nbytes(t); }
    // Quantizes `nrows` rows starting at the first float of `src`. V3Ops has no counterpart:
    // input_bytes calls this one for both generations, so a difference in results cannot come from
    // the quantizer.
    static size_t quantize(int type, const float * src, void * dst, int nrows, int n_per_row) {
        return ggml_quantize_chunk((ggml_type)type, src, dst, 0, nrows, n_per_row, nullptr, nullptr);
    }
};

// Has to offer the names that the case expressions use, with parameters matching CurOps: BOTH
// pastes one expression into two lambdas, and a name found in one struct alone does not compile.
struct V3Ops {
    using context = ggml_v3_context;
    using tensor = ggml_v3_tensor;
#define W(fn) \
    template <typename... A> \
    static tensor * fn(A... a) { return ggml_v3_##fn(a...); }
    W(dup) W(cpy) W(cont) W(transpose) W(add) W(add1) W(sub) W(mul) W(div) W(sqr) W(sqrt) W(log) W(scale) W(clamp)
    W(sum) W(sum_rows) W(mean) W(argmax) W(repeat) W(concat) W(silu_back) W(rms_norm) W(mul_mat) W(get_rows)
    W(diag_mask_inf) W(soft_max) W(acc) W(set_2d) W(pad) W(upscale) W(win_part) W(get_rel_pos) W(view_2d)
    W(gelu) W(silu) W(relu) W(tanh) W(abs) W(sgn) W(neg) W(step) W(elu) W(gelu_quick) W(rope)
#undef W
    static tensor * leaky_relu(context * c, tensor * a, float s) { return ggml_v3_leaky_relu(c, a, s, false); }
    static tensor * new_tensor(context * c, int type, int n, const int64_t * ne) {
        return ggml_v3_new_tensor(c, (ggml_v3_type)type, n, ne);
    }
    static tensor * argsort(context * c, tensor * a, int order) {
        return ggml_v3_argsort(c, a, (ggml_v3_sort_order)order);
    }
    static tensor * pool_1d(context * c, tensor * a, int k, int s, int p) {
        return ggml_v3_pool_1d(c, a, GGML_V3_OP_POOL_AVG, k, s, p);
    }
    static tensor * pool_2d(context * c, tensor * a, int k0, int k1, int s0, int s1, float p0, float p1) {
        return ggml_v3_pool_2d(c, a, GGML_V3_OP_POOL_MAX, k0, k1, s0, s1, p0, p1);
    }
    static ggml_v3_context * init(size_t mem) { return ggml_v3_init({mem, nullptr, false}); }
    static void free(context * c) { ggml_v3_free(c); }
    // Unlike CurOps::compute, this builds the graph in the tensors' own context, so `ctx` needs
    // room left for it, and the graph lives until that context is freed.
    static void compute(context * ctx, tensor * out, int n_threads) {
        ggml_v3_cgraph * gf = ggml_v3_new_graph(ctx);
        ggml_v3_build_forward_expand(gf, out);
        ggml_v3_cplan plan = ggml_v3_graph_plan(gf, n_threads);
        std::vector<uint8_t> work(plan.work_size);
        plan.work_data = work.data();
        ASSERT_EQ(ggml_v3_graph_compute(gf, &plan), GGML_V3_EXIT_SUCCESS);
    }
    static size_t nbytes(const tensor * t) { return ggml_v3_nbytes(t); }
};

// The type numbers the two generations share.
enum : int { F32 = 0, F16 = 1, Q4_0 = 2, Q8_0 = 8, Q4_K = 12, I32 = 20 };
// Checked at compile time because new_tensor casts these ints straight to either enum; a
// renumbered type would otherwise build a different tensor without any compile error.
static_assert(GGML_TYPE_Q4_K == 12 && GGML_V3_TYPE_Q4_K == 12 && GGML_TYPE_I32 == 20 && GGML_V3_TYPE_I32 == 20,
              "shared type numbers");

// One input: its type and counts; values uniform in [lo, hi] (indices: below `hi` as integers).
struct Input {
    // One of the shared numbers above; input_bytes picks the encoding of the bytes by it.
    int type;
    int64_t ne[4];
    // For I32 inputs `lo` is not read and `hi` is an exclusive bound, so ids(7, 10) yields indices
    // from 0 to 9.
    float lo = -1.0f, hi = 1.0f;
};

// The input bytes, the same for both generations (quantized types through the current library's
// quantizer, which v3 reads with the same block layout).
std::vector<uint8_t> input_bytes(const Input & in, size_t nbytes, uint32_t seed) {
    // The generator is seeded afresh on each call, so equal arguments give equal bytes. Comparing
    // the two generations, and one thread count with another, rests on this.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(in.lo, in.hi);
    const int64_t n = in.ne[0] * in.ne[1] * in.ne[2] * in.ne[3];
    std::vector<uint8_t> out(nbytes);
    if (in.type == I32) {
        for (int64_t i = 0; i < n; ++i) {
            // `hi` must be at least 1 here, since it becomes the divisor of the modulo. Indices
            // may repeat within one input.
            const int32_t v = static_cast<int32_t>(rng() % static_cast<uint32_t>(in.hi));
            std::memcpy(out.data() + 4 * i, &v, 4);
        }
        return out;
    }
    std::vector<float> f(n);
    for (auto & x : f) x = u(rng);
    if (in.type == F32) {
        // This copies `nbytes`, which has to equal 4 * n: for f32(33, 7), n is 231 and nbytes is
        // 924.
        std::memcpy(out.data(), f.data(), nbytes);
    } else if (in.type == F16) {
        for (int64_t i = 0; i < n; ++i) {
            const ggml_fp16_t h = ggml_fp32_to_fp16(f[i]);
            std::memcpy(out.data() + 2 * i, &h, 2);
        }
    } else {
        // Dimensions above the first are flattened into rows: of(Q4_0, 64, 9) has n = 576 and so 9
        // rows of 64. The row length must be a whole number of quantization blocks, which rules
        // out widths such as 33 for these types.
        CurOps::quantize(in.type, f.data(), out.data(), static_cast<int>(n / in.ne[0]), static_cast<int>(in.ne[0]));
    }
    return out;
}

using CurBuild = std::function<CurOps::tensor *(CurOps::context *, CurOps::tensor **)>;
using V3Build = std::function<V3Ops::tensor *(V3Ops::context *, V3Ops::tensor **)>;

struct Case {
    // Becomes part of the test's name through case_name, so it must be unique in the list and hold
    // just letters, digits and underscores.
    const char * name;
    // The position in this list is the index the build expression uses, as in in[0] and in[1], and
    // it also decides the input's seed.
    std::vector<Input> inputs;
    // BOTH expands to two initializers separated by a comma, so one use fills `cur` and then `v3`;
    // swapping these fields would break the case list.
    CurBuild cur;
    V3Build v3;
};

// The same expression over either generation's constructors (O) on its context and inputs.
#define BOTH(expr)                                                                      \
    CurBuild([](CurOps::context * ctx, CurOps::tensor ** in) { using O = CurOps; (void)ctx; (void)in; return expr; }), \
        V3Build([](V3Ops::context * ctx, V3Ops::tensor ** in) { using O = V3Ops; (void)ctx; (void)in; return expr; })

const Input f32(int64_t a, int64_t b = 1, int64_t c = 1, int64_t d = 1) { return {F32, {a, b, c, d}}; }
// Values stay at or above 0.1, which keeps divisors away from zero and the arguments of sqrt and
// log inside their domain.
const Input pos(int64_t a, int64_t b = 1) { return {F32, {a, b, 1, 1}, 0.1f, 2.0f}; }
const Input of(int type, int64_t a, int64_t b = 1, int64_t c = 1) { return {type, {a, b, c, 1}}; }
// `rows` is the number of valid indices, so for get_rows it must not exceed the row count of the
// indexed tensor.
const Input ids(int64_t n, int rows) { return {I32, {n, 1, 1, 1}, 0.0f, static_cast<float>(rows)}; }

// The position of a case here is its test parameter, so a new entry joins the suite without
// further registration.
std::vector<Case> cases() {
    // Many row counts, such as 7, do not divide evenly by 3 or 8 threads, so tasks get unequal
    // shares. Offsets and strides are in bytes: set_2d uses a stride of 20 * 4 = 80 and an offset
    // of 4 * 21 = 84, so its 5 by 3 patch starts at row 1, column 1. The acc case keeps the same
    // row stride but starts at byte 12, the fourth float of row 0. A cpy node writes into in[1],
    // so its second input supplies the shape and type of the result.
    return {
        {"dup_f32", {f32(33, 7)}, BOTH(O::dup(ctx, in[0]))},
        {"cont_transposed", {f32(37, 9)}, BOTH(O::cont(ctx, O::transpose(ctx, in[0])))},
        {"cpy_f32_f16", {f32(70, 5), of(F16, 70, 5)}, BOTH(O::cpy(ctx, in[0], in[1]))},
        {"cpy_f16_f32", {of(F16, 64, 6), f32(64, 6)}, BOTH(O::cpy(ctx, in[0], in[1]))},
        {"cpy_f32_q4_0", {f32(64, 9), of(Q4_0, 64, 9)}, BOTH(O::cpy(ctx, in[0], in[1]))},
        {"cpy_f16_q8_0", {of(F16, 96, 7), of(Q8_0, 96, 7)}, BOTH(O::cpy(ctx, in[0], in[1]))},
        {"cpy_q4_0_same", {of(Q4_0, 64, 5), of(Q4_0, 64, 5)}, BOTH(O::cpy(ctx, in[0], in[1]))},
        {"cpy_transposed_into_cache", {f32(8, 300), f32(300, 8)},
         BOTH(O::cpy(ctx, O::transpose(ctx, in[0]), in[1]))},
        {"get_rows_f32", {f32(24, 10), ids(7, 10)}, BOTH(O::get_rows(ctx, in[0], in[1]))},
        {"get_rows_f16", {of(F16, 24, 10), ids(7, 10)}, BOTH(O::get_rows(ctx, in[0], in[1]))},
        {"get_rows_q4_k", {of(Q4_K, 256, 6), ids(5, 6)}, BOTH(O::get_rows(ctx, in[0], in[1]))},
        {"add_broadcast", {f32(16, 40), f32(16, 1)}, BOTH(O::add(ctx, in[0], in[1]))},
        {"add_big", {f32(4096, 3), f32(4096, 3)}, BOTH(O::add(ctx, in[0], in[1]))},
        {"add_q4_0", {of(Q4_0, 64, 11), f32(64, 11)}, BOTH(O::add(ctx, in[0], in[1]))},
        {"add_f16_f32", {of(F16, 40, 9), f32(40, 9)}, BOTH(O::add(ctx, in[0], in[1]))},
        {"add1", {f32(30, 7), f32(1)}, BOTH(O::add1(ctx, in[0], in[1]))},
        {"sub", {f32(30, 7), f32(30, 7)}, BOTH(O::sub(ctx, in[0], in[1]))},
        {"mul_broadcast", {f32(8, 50, 3), f32(8, 1, 3)}, BOTH(O::mul(ctx, in[0], in[1]))},
        {"div", {f32(20, 30), pos(20, 30)}, BOTH(O::div(ctx, in[0], in[1]))},
        {"sqr", {f32(30, 7)}, BOTH(O::sqr(ctx, in[0]))},
        {"sqrt", {pos(30, 7)}, BOTH(O::sqrt(ctx, in[0]))},
        {"log", {pos(30, 7)}, BOTH(O::log(ctx, in[0]))},
        {"scale", {f32(30, 7)}, BOTH(O::scale(ctx, in[0], 0.125f))},
        {"clamp", {f32(30, 7)}, BOTH(O::clamp(ctx, in[0], -0.5f, 0.25f))},
        {"leaky_relu", {f32(30, 7)}, BOTH(O::leaky_relu(ctx, in[0], 0.1f))},
        {"unary_small_kinds", {f32(19, 6)},
         BOTH(O::add(ctx, O::add(ctx, O::abs(ctx, in[0]), O::sgn(ctx, in[0])),
                     O::add(ctx, O::add(ctx, O::neg(ctx, in[0]), O::step(ctx, in[0])),
                            O::add(ctx, O::tanh(ctx, in[0]), O::add(ctx, O::elu(ctx, in[0]), O::relu(ctx, in[0]))))))},
        {"gelu", {f32(5000, 3)}, BOTH(O::gelu(ctx, in[0]))},
        {"gelu_quick", {f32(70, 9)}, BOTH(O::gelu_quick(ctx, in[0]))},
        {"silu_times", {f32(6000, 2), f32(6000, 2)}, BOTH(O::mul(ctx, O::silu(ctx, in[0]), in[1]))},
        {"silu_back", {f32(30, 7), f32(30, 7)}, BOTH(O::silu_back(ctx, in[0], in[1]))},
        {"sum", {f32(333, 7)}, BOTH(O::sum(ctx, in[0]))},
        {"sum_rows", {f32(33, 7)}, BOTH(O::sum_rows(ctx, in[0]))},
        {"mean", {f32(33, 7)}, BOTH(O::mean(ctx, in[0]))},
        {"argmax", {f32(33, 7)}, BOTH(O::argmax(ctx, in[0]))},
        {"repeat", {f32(4, 3), f32(8, 6, 2)}, BOTH(O::repeat(ctx, in[0], in[1]))},
        {"concat", {f32(5, 4, 2), f32(5, 4, 3)}, BOTH(O::concat(ctx, in[0], in[1]))},
        {"rms_norm", {f32(300, 9)}, BOTH(O::rms_norm(ctx, in[0], 1e-5f))},
        {"diag_mask_softmax", {f32(12, 12, 4)}, BOTH(O::soft_max(ctx, O::diag_mask_inf(ctx, in[0], 0)))},
        {"acc", {f32(20, 10), f32(5, 3)}, BOTH(O::acc(ctx, in[0], in[1], 20 * 4, 200 * 4, 200 * 4, 4 * 3))},
        {"set_2d", {f32(20, 10), f32(5, 3)}, BOTH(O::set_2d(ctx, in[0], in[1], 20 * 4, 4 * 21))},
        {"argsort", {f32(17, 9)}, BOTH(O::argsort(ctx, in[0], 1))},
        {"pad", {f32(7, 5, 2)}, BOTH(O::pad(ctx, in[0], 3, 2, 1, 0))},
        {"upscale", {f32(7, 5, 3)}, BOTH(O::upscale(ctx, in[0], 2))},
        {"pool_1d", {f32(12, 5)}, BOTH(O::pool_1d(ctx, in[0], 3, 3, 0))},
        {"pool_2d", {f32(9, 8, 3)}, BOTH(O::pool_2d(ctx, in[0], 3, 3, 1, 1, 1.0f, 1.0f))},
        {"win_part", {f32(6, 20, 20)}, BOTH(O::win_part(ctx, in[0], 14))},
        {"get_rel_pos", {of(F16, 8, 15)}, BOTH(O::get_rel_pos(ctx, in[0], 8, 8))},
        {"mul_mat_q4_0_vec", {of(Q4_0, 256, 96), f32(256, 1)}, BOTH(O::mul_mat(ctx, in[0], in[1]))},
        {"mul_mat_f16_mat", {of(F16, 64, 40), f32(64, 13)}, BOTH(O::mul_mat(ctx, in[0], in[1]))},
        {"rope", {f32(64, 4, 3), ids(3, 100)}, BOTH(O::rope(ctx, in[0], in[1], 64, 0, 0))},
    };
}

// Runs one case in one generation from nothing: fresh context, inputs, node, graph. Because no
// state survives the call, results from different calls can be compared directly.
template <typename Ops, typename Build>
std::vector<uint8_t> compute(const Case & c, const Build & build, int n_threads) {
    typename Ops::context * ctx = Ops::init(64 << 20);
    std::vector<typename Ops::tensor *> in;
    // Seeds run 1, 2, and so on by input position, so two inputs of the same shape still hold
    // different values, while a repeated call sees the same ones.
    uint32_t seed = 1;
    for (const Input & i : c.inputs) {
        typename Ops::tensor * t = Ops::new_tensor(ctx, i.type, 4, i.ne);
        const std::vector<uint8_t> bytes = input_bytes(i, Ops::nbytes(t), seed++);
        std::memcpy(t->data, bytes.data(), bytes.size());
        in.push_back(t);
    }
    // This merely records the node; its data is not meaningful until Ops::compute has run the
    // graph.
    typename Ops::tensor * out = build(ctx, in.data());
    Ops::compute(ctx, out, n_threads);
    // The result is copied out before the context is freed, because out->data points into memory
    // the context owns.
    std::vector<uint8_t> result(static_cast<const uint8_t *>(out->data),
                                static_cast<const uint8_t *>(out->data) + Ops::nbytes(out));
    Ops::free(ctx);
    return result;
}

// The parameter is a pair: the index into cases() and the thread count.
class V3Differential : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(V3Differential, SameBytesAsTheCurrentLibrary) {
    const std::vector<Case> all = cases();
    // `c` refers into `all`, which must stay alive as long as the case is used.
    const Case & c = all[std::get<0>(GetParam())];
    const int n_threads = std::get<1>(GetParam());
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> cur = compute<CurOps>(c, c.cur, n_threads);
    const std::vector<uint8_t> v3 = compute<V3Ops>(c, c.v3, n_threads);
    // A size mismatch ends the test here, before the contents are compared.
    ASSERT_EQ(cur.size(), v3.size());
    // A node that computed nothing would leave zeros in both.
    EXPECT_TRUE(std::any_of(v3.begin(), v3.end(), [](uint8_t b) { return b != 0; }));
    // Equality of bytes is stricter than equality of floats: 0.0f and -0.0f compare equal as
    // numbers but fail here, while NaNs with identical bits pass.
    EXPECT_TRUE(cur == v3);
    // With one thread the extra run would repeat the one just made, so it is skipped.
    if (n_threads != 1) {
        EXPECT_TRUE(compute<V3Ops>(c, c.v3, 1) == v3) << "v3 result depends on the thread count";
    }
}

// The list is static because this is called once per parameter pair; case 0 on 3 threads is named
// dup_f32_t3.
std::string case_name(const ::testing::TestParamInfo<std::tuple<int, int>> & info) {
    static const std::vector<Case> all = cases();
    return std::string(all[std::get<0>(info.param)].name) + "_t" + std::to_string(std::get<1>(info.param));
}

// Range excludes its end, so the indices run from 0 to the last case, and Combine pairs each index
// with 1, 3 and 8 threads.
INSTANTIATE_TEST_SUITE_P(OpTypeShapeThreads, V3Differential,
                         ::testing::Combine(::testing::Range(0, static_cast<int>(cases().size())),
                                            ::testing::Values(1, 3, 8)),
                         case_name);

// Threads 1 to 8 give the same bytes on a graph that strings many of the kernels together.
TEST(V3Threads, OneToEightByteIdentical) {
    // Rebuilds context, inputs and graph for each thread count, so no run can read what an earlier
    // one left behind.
    auto run = [](int n_threads) {
        V3Ops::context * ctx = V3Ops::init(32 << 20);
        Input a = f32(256, 48), w = of(Q4_0, 256, 256), b = f32(256, 1);
        V3Ops::tensor * x = V3Ops::new_tensor(ctx, a.type, 4, a.ne);
        V3Ops::tensor * wt = V3Ops::new_tensor(ctx, w.type, 4, w.ne);
        V3Ops::tensor * bias = V3Ops::new_tensor(ctx, b.type, 4, b.ne);
        // Seeds 7, 8 and 9 go to x, wt and bias in the order of the braced list; reordering it
        // would change the data.
        uint32_t seed = 7;
        for (auto [t, in] : {std::pair{x, a}, std::pair{wt, w}, std::pair{bias, b}}) {
            const auto bytes = input_bytes(in, ggml_v3_nbytes(t), seed++);
            std::memcpy(t->data, bytes.data(), bytes.size());
        }
        // The weights are 256 by 256 and x has 48 rows of 256, so the product is again 256 by 48
        // and the following nodes keep that shape.
        V3Ops::tensor * y = ggml_v3_mul_mat(ctx, wt, ggml_v3_rms_norm(ctx, x, 1e-6f));
        // The bias is a single row; repeat spreads it over the 48 rows of y before the addition.
        y = ggml_v3_add(ctx, y, ggml_v3_repeat(ctx, bias, y));
        y = ggml_v3_soft_max(ctx, ggml_v3_scale(ctx, ggml_v3_silu(ctx, y), 0.5f));
        V3Ops::compute(ctx, y, n_threads);
        std::vector<uint8_t> r(static_cast<uint8_t *>(y->data), static_cast<uint8_t *>(y->data) + ggml_v3_nbytes(y));
        V3Ops::free(ctx);
        return r;
    };
    // The single-threaded result is the reference for the runs on 2 to 8 threads.
    const std::vector<uint8_t> one = run(1);
    for (int n = 2; n <= 8; ++n) {
        EXPECT_TRUE(run(n) == one) << n << " threads";
    }
}

}  // namespace
