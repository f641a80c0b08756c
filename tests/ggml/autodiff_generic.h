// The backward-pass test helpers and the finite-difference gradient table written once for every
// tensor-library generation with automatic differentiation. A generation is a face G: its records
// (context, tensor, cgraph, type), the type constants F32 and I32, init/free of a context, compute
// of a graph with a work buffer outside the context, and its constructors under one set of names
// (LECTERN_AUTODIFF_FACE below forwards them to the generation's prefix).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/test_paths.h"

// Forwarders of a face to the functions of one prefix ("ggml_", "ggml_v3_").
#define LECTERN_AUTODIFF_FWD(prefix, name)                 \
    template <typename... A>                               \
    static auto name(A &&... a) {                          \
        return prefix##name(std::forward<A>(a)...);        \
    }
// Arguments are deduced and then forwarded, so a null pointer must be written nullptr: a literal 0
// would arrive as an int and not convert. A GenCtx passes through unchanged and turns into a
// context pointer at the inner call.
#define LECTERN_AUTODIFF_FACE(prefix)                                                                              \
    LECTERN_AUTODIFF_FWD(prefix, new_tensor) LECTERN_AUTODIFF_FWD(prefix, new_tensor_1d)                           \
    LECTERN_AUTODIFF_FWD(prefix, set_param) LECTERN_AUTODIFF_FWD(prefix, set_f32_1d)                               \
    LECTERN_AUTODIFF_FWD(prefix, get_f32_1d) LECTERN_AUTODIFF_FWD(prefix, nelements)                               \
    LECTERN_AUTODIFF_FWD(prefix, is_contiguous) LECTERN_AUTODIFF_FWD(prefix, is_scalar)                            \
    LECTERN_AUTODIFF_FWD(prefix, set_f32) LECTERN_AUTODIFF_FWD(prefix, dup_tensor)                                 \
    LECTERN_AUTODIFF_FWD(prefix, new_graph_custom) LECTERN_AUTODIFF_FWD(prefix, build_forward_expand)              \
    LECTERN_AUTODIFF_FWD(prefix, graph_dup) LECTERN_AUTODIFF_FWD(prefix, build_backward_expand)                    \
    LECTERN_AUTODIFF_FWD(prefix, graph_reset) LECTERN_AUTODIFF_FWD(prefix, dup) LECTERN_AUTODIFF_FWD(prefix, cpy)  \
    LECTERN_AUTODIFF_FWD(prefix, add) LECTERN_AUTODIFF_FWD(prefix, add1) LECTERN_AUTODIFF_FWD(prefix, acc)         \
    LECTERN_AUTODIFF_FWD(prefix, sub) LECTERN_AUTODIFF_FWD(prefix, mul) LECTERN_AUTODIFF_FWD(prefix, div)          \
    LECTERN_AUTODIFF_FWD(prefix, sqr) LECTERN_AUTODIFF_FWD(prefix, sqrt) LECTERN_AUTODIFF_FWD(prefix, log)         \
    LECTERN_AUTODIFF_FWD(prefix, sum) LECTERN_AUTODIFF_FWD(prefix, sum_rows) LECTERN_AUTODIFF_FWD(prefix, repeat)  \
    LECTERN_AUTODIFF_FWD(prefix, repeat_back) LECTERN_AUTODIFF_FWD(prefix, rms_norm)                               \
    LECTERN_AUTODIFF_FWD(prefix, mul_mat) LECTERN_AUTODIFF_FWD(prefix, scale) LECTERN_AUTODIFF_FWD(prefix, set)    \
    LECTERN_AUTODIFF_FWD(prefix, cont) LECTERN_AUTODIFF_FWD(prefix, transpose)                                     \
    LECTERN_AUTODIFF_FWD(prefix, reshape_2d) LECTERN_AUTODIFF_FWD(prefix, view_1d)                                 \
    LECTERN_AUTODIFF_FWD(prefix, view_2d) LECTERN_AUTODIFF_FWD(prefix, permute)                                    \
    LECTERN_AUTODIFF_FWD(prefix, get_rows) LECTERN_AUTODIFF_FWD(prefix, soft_max)                                  \
    LECTERN_AUTODIFF_FWD(prefix, soft_max_ext) LECTERN_AUTODIFF_FWD(prefix, diag_mask_inf)                         \
    LECTERN_AUTODIFF_FWD(prefix, diag_mask_zero) LECTERN_AUTODIFF_FWD(prefix, rope)                                \
    LECTERN_AUTODIFF_FWD(prefix, rope_back) LECTERN_AUTODIFF_FWD(prefix, flash_attn)                               \
    LECTERN_AUTODIFF_FWD(prefix, abs) LECTERN_AUTODIFF_FWD(prefix, sgn) LECTERN_AUTODIFF_FWD(prefix, neg)          \
    LECTERN_AUTODIFF_FWD(prefix, step) LECTERN_AUTODIFF_FWD(prefix, relu) LECTERN_AUTODIFF_FWD(prefix, silu)       \
    LECTERN_AUTODIFF_FWD(prefix, cross_entropy_loss) LECTERN_AUTODIFF_FWD(prefix, new_f32)

namespace adt {

// A context with seeded parameters and a weighted sum that turns any tensor into a scalar loss
// with a non-uniform upstream gradient.
template <typename G>
class GenCtx {
  public:
    using tensor = typename G::tensor;
    using context = typename G::context;

    // The generator starts from a fixed seed, so two contexts with the same seed whose tensors are
    // created in the same order hold equal values.
    explicit GenCtx(size_t mem = 64u << 20, uint32_t seed = 1234) : ctx_(G::init(mem)), rng_(seed) {}
    ~GenCtx() { G::free(ctx_); }
    // A copy would hold the same ctx_ and free it a second time.
    GenCtx(const GenCtx &) = delete;
    GenCtx & operator=(const GenCtx &) = delete;

    context * get() const { return ctx_; }
    operator context *() const { return ctx_; }

    // A tensor of random values: magnitude in [lo, hi], random sign unless positive.
    tensor * random(std::vector<int64_t> ne, float lo = 0.2f, float hi = 1.0f, bool positive = false,
                    typename G::type type = G::F32) {
        tensor * t = G::new_tensor(ctx_, type, (int) ne.size(), ne.data());
        // The lower bound keeps values away from zero, which matters for abs, relu, sgn and step:
        // with the default 0.2 and a step of 0.01, x moves between 0.19 and 0.21 and both samples
        // stay on one side of the kink. A lower bound below the step would break that.
        std::uniform_real_distribution<float> mag(lo, hi);
        std::bernoulli_distribution sign(0.5);
        for (int64_t i = 0; i < G::nelements(t); ++i) {
            float v = mag(rng_);
            // The sign is drawn only if positive is false, so the flag changes how many draws a
            // tensor uses and thereby the values of tensors created after it.
            if (!positive && sign(rng_)) v = -v;
            G::set_f32_1d(t, (int) i, v);
        }
        return t;
    }

    // Marks the tensor before anything is built on it: set_param gives it a gradient slot, and the
    // operation constructors give their result one when an operand has one.
    tensor * param(std::vector<int64_t> ne, float lo = 0.2f, float hi = 1.0f, bool positive = false) {
        tensor * t = random(std::move(ne), lo, hi, positive);
        G::set_param(ctx_, t);
        // The index here is the number reported on a mismatch. It follows the order of the calls,
        // and C++ leaves the evaluation order of function arguments open, so in add(c, param,
        // param) index 0 may be either operand.
        params.push_back(t);
        return t;
    }

    tensor * i32(std::vector<int32_t> values) {
        tensor * t = G::new_tensor_1d(ctx_, G::I32, (int64_t) values.size());
        std::memcpy(t->data, values.data(), values.size() * sizeof(int32_t));
        return t;
    }

    // sum(y * W) with W random: every element of y gets its own upstream gradient.
    tensor * weighted_sum(tensor * y) {
        // A transposed or permuted y is copied into a dense layout first. The copy is a graph node
        // too, so the gradient travels back through cont before it reaches the operation.
        if (!G::is_contiguous(y)) y = G::cont(ctx_, y);
        // W is a constant, not a parameter, so it is neither differenced nor given a gradient.
        // Equal weights would hide errors: a softmax row sums to one whatever its input, so its
        // true gradient under them would be zero.
        tensor * w = random({y->ne[0], y->ne[1], y->ne[2], y->ne[3]}, 0.1f, 1.0f);
        return G::sum(ctx_, G::mul(ctx_, y, w));
    }

    std::vector<tensor *> params;

  private:
    context * ctx_;
    std::mt19937 rng_;
};

// f(x) = sum(a * (x - t)^2) + c: minimum c at x = t, for the optimiser tests.
template <typename G>
struct Quadratic {
    typename G::tensor * x;
    typename G::tensor * f;
    std::vector<float> target;
};

// The gradient in x is 2a(x - t). With a drawn positive from [0.5, 3], the curvature 2a lies
// between 1 and 6, so the function is convex with a single minimum; a negative a would leave it
// unbounded below.
template <typename G>
Quadratic<G> quadratic(GenCtx<G> & ctx, int n, float c = 0.0f) {
    Quadratic<G> p;
    p.x = ctx.param({n});
    typename G::tensor * t = ctx.random({n}, 0.5f, 2.0f);
    typename G::tensor * a = ctx.random({n}, 0.5f, 3.0f, true);
    p.f = G::sum(ctx, G::mul(ctx, a, G::sqr(ctx, G::sub(ctx, p.x, t))));
    if (c != 0.0f) p.f = G::add1(ctx, p.f, G::new_f32(ctx, c));
    for (int i = 0; i < n; ++i) p.target.push_back(G::get_f32_1d(t, i));
    return p;
}

template <typename G>
std::vector<float> values(const typename G::tensor * t) {
    std::vector<float> v;
    for (int64_t i = 0; i < G::nelements(t); ++i) v.push_back(G::get_f32_1d(t, (int) i));
    return v;
}

// A test that runs in a fresh working directory, since the optimisers write their drawings there.
class InTempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        // Saved before the assertion: TearDown runs even when SetUp fails, and it needs a
        // directory to return to.
        old_ = std::filesystem::current_path();
        dir_ = lectern_test::temp_dir();
        ASSERT_FALSE(dir_.empty());
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        // Leaves the directory before deleting it, as some systems refuse to remove a current
        // directory. The error_code overload reports a failed removal through ec rather than
        // throwing, so leftovers don't fail the test.
        std::filesystem::current_path(old_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::filesystem::path old_;
    std::string dir_;
};

// A forward graph of f with gradient slots and its backward graph.
template <typename G>
struct Backward {
    typename G::cgraph * gf;
    typename G::cgraph * gb;
};

template <typename G>
Backward<G> build_backward(typename G::context * ctx, typename G::tensor * f, bool keep, size_t size = 512) {
    Backward<G> b;
    b.gf = G::new_graph_custom(ctx, size, true);
    G::build_forward_expand(b.gf, f);
    // The copy is taken after gf is filled, so gb starts with the forward nodes and the gradient
    // nodes follow them. Running gb alone therefore computes the loss and its gradients, and size
    // must leave room for both.
    b.gb = G::graph_dup(ctx, b.gf);
    G::build_backward_expand(ctx, b.gf, b.gb, keep);
    return b;
}

// Zeroes the gradient placeholders of gf, seeds the loss gradient with 1 and runs gb.
template <typename G>
void gen_run_backward(typename G::cgraph * gf, typename G::cgraph * gb, typename G::tensor * f, int n_threads = 2) {
    // The reset has to come first, because it zeroes the slot of the loss as well and would wipe
    // the seed. The seed is df/df = 1; a seed of 3 would triple each gradient.
    G::graph_reset(gf);
    G::set_f32(f->grad, 1.0f);
    G::compute(gb, n_threads);
}

template <typename G>
struct GradCase {
    const char * name;
    std::function<typename G::tensor *(GenCtx<G> &)> loss;  // builds the scalar loss, creating its parameters
    double h = 1e-2;
};

// f32 losses differenced with step h: rounding of the loss (~1e-6 relative) and the O(h^2)
// truncation both stay well inside these bounds for the smooth cases here.
constexpr double kGradAbsTol = 4e-3;
// The two bounds are added: a numeric gradient of 0.5 is allowed 0.004 + 0.02 * 0.5 = 0.014, and
// one of zero still 0.004. A rounding error of 1e-6 in a loss near 1 grows to 1e-6 / 0.02 = 5e-5
// after the division by 2h.
constexpr double kGradRelTol = 2e-2;

// The backward pass against central finite differences: the gradient graph's values must match
// (f(x + h) - f(x - h)) / 2h, differenced in double.
template <typename G>
void check_gradient_case(const GradCase<G> & c) {
    GenCtx<G> ctx;
    typename G::tensor * f = c.loss(ctx);
    ASSERT_TRUE(G::is_scalar(f));
    // Without parameters the loops below would check nothing and the case would pass.
    ASSERT_FALSE(ctx.params.empty());

    typename G::cgraph * gf = G::new_graph_custom(ctx, 4096, true);
    G::build_forward_expand(gf, f);
    typename G::cgraph * gb = G::graph_dup(ctx, gf);
    G::build_backward_expand(ctx, gf, gb, false);

    gen_run_backward<G>(gf, gb, f);
    // Gradients are copied out before a parameter moves, so they belong to the unperturbed point.
    // They are read through p->grad after the graph is built, since the backward pass replaces
    // that pointer.
    std::vector<std::vector<float>> analytic;
    for (typename G::tensor * p : ctx.params) {
        std::vector<float> g(G::nelements(p));
        for (int64_t k = 0; k < G::nelements(p); ++k) g[k] = G::get_f32_1d(p->grad, (int) k);
        analytic.push_back(g);
    }

    for (size_t ip = 0; ip < ctx.params.size(); ++ip) {
        typename G::tensor * p = ctx.params[ip];
        for (int64_t k = 0; k < G::nelements(p); ++k) {
            const float x0 = G::get_f32_1d(p, (int) k);
            G::set_f32_1d(p, (int) k, x0 + (float) c.h);
            G::compute(gf, 1);
            const double fp = G::get_f32_1d(f, 0);
            G::set_f32_1d(p, (int) k, x0 - (float) c.h);
            G::compute(gf, 1);
            const double fm = G::get_f32_1d(f, 0);
            // Puts back the saved value instead of adding h, so no rounding drift reaches the next
            // element.
            G::set_f32_1d(p, (int) k, x0);

            // For x^2 at x = 0.5 and h = 0.01 this is (0.2601 - 0.2401) / 0.02 = 1.0, which equals
            // 2x.
            const double numeric = (fp - fm) / (2.0 * c.h);
            const double a = analytic[ip][k];
            EXPECT_NEAR(a, numeric, kGradAbsTol + kGradRelTol * std::fabs(numeric))
                << c.name << ": parameter " << ip << " element " << k;
        }
    }
}

// The softmax, attention and SiLU kernels read half-precision tables: a wider step keeps the tables'
// rounding out of the difference quotient.
constexpr double kTableStep = 5e-2;

// One case per gradient rule.
template <typename G>
std::vector<GradCase<G>> gradient_cases() {
    using C = GenCtx<G>;
    using T = typename G::tensor;
    auto wsum = [](C & c, T * y) { return c.weighted_sum(y); };
    return {
        {"dup", [=](C & c) { return wsum(c, G::dup(c, c.param({5, 3}))); }},
        {"cpy", [=](C & c) {
             T * dst = c.random({5, 3});
             return wsum(c, G::cpy(c, c.param({5, 3}), dst));
         }},
        {"add", [=](C & c) { return wsum(c, G::add(c, c.param({4, 3}), c.param({4, 3}))); }},
        {"add1_scalar_operand", [=](C & c) { return wsum(c, G::add1(c, c.param({4, 3}), c.param({1}))); }},
        {"acc", [=](C & c) {
             T * a = c.param({6, 4});
             T * b = c.param({3, 2});
             // Rows of a are 6 * 4 = 24 bytes, so the offset 24 + 8 = 32 puts the 3 x 2 window of
             // b at row 1, column 2.
             return wsum(c, G::acc(c, a, b, a->nb[1], a->nb[2], a->nb[3], a->nb[1] + 2 * sizeof(float)));
         }},
        {"sub", [=](C & c) { return wsum(c, G::sub(c, c.param({4, 3}), c.param({4, 3}))); }},
        {"mul", [=](C & c) { return wsum(c, G::mul(c, c.param({4, 3}), c.param({4, 3}))); }},
        {"div", [=](C & c) { return wsum(c, G::div(c, c.param({4, 3}), c.param({4, 3}, 0.5f, 1.5f))); }},
        {"sqr", [=](C & c) { return wsum(c, G::sqr(c, c.param({4, 3}))); }},
        {"sqrt", [=](C & c) { return wsum(c, G::sqrt(c, c.param({4, 3}, 0.5f, 2.0f, true))); }},
        {"log", [=](C & c) { return wsum(c, G::log(c, c.param({4, 3}, 0.5f, 2.0f, true))); }},
        {"sum", [=](C & c) { return G::sqr(c, G::sum(c, c.param({4, 3}))); }},
        {"sum_rows", [=](C & c) { return wsum(c, G::sum_rows(c, c.param({5, 3, 2}))); }},
        {"repeat_broadcast", [=](C & c) {
             T * shape = c.random({4, 6, 2});
             // The factors are 2, 2 and 2, so each parameter element appears 8 times and its
             // gradient is the sum of 8 upstream values.
             return wsum(c, G::repeat(c, c.param({2, 3, 1}), shape));
         }},
        {"repeat_back", [=](C & c) {
             T * shape = c.random({4, 2});
             return wsum(c, G::repeat_back(c, c.param({4, 6}), shape));
         }},
        {"rms_norm", [=](C & c) { return wsum(c, G::rms_norm(c, c.param({8, 3}), 1e-5f)); }},
        {"mul_mat", [=](C & c) { return wsum(c, G::mul_mat(c, c.param({4, 3}), c.param({4, 5}))); }},
        {"mul_mat_broadcast_batch", [=](C & c) {
             // weights shared over the batch of the right operand: their gradient is summed back
             return wsum(c, G::mul_mat(c, c.param({4, 3, 1, 1}), c.random({4, 5, 2, 3})));
         }},
        {"scale", [=](C & c) { return wsum(c, G::scale(c, c.param({4, 3}), 1.7f)); }},
        {"set_both_operands", [=](C & c) {
             T * a = c.param({6, 4});
             T * b = c.param({3, 2});
             // The 6 elements of a under the window, from row 1, column 1, are overwritten and
             // must get a zero gradient, while b receives their upstream values.
             return wsum(c, G::set(c, a, b, a->nb[1], a->nb[2], a->nb[3], a->nb[1] + sizeof(float)));
         }},
        {"set_first_operand_only", [=](C & c) {
             T * a = c.param({6, 4});
             T * b = c.random({3, 2});
             return wsum(c, G::set(c, a, b, a->nb[1], a->nb[2], a->nb[3], 2 * sizeof(float)));
         }},
        {"cont_of_transpose", [=](C & c) { return wsum(c, G::cont(c, G::transpose(c, c.param({3, 4})))); }},
        {"reshape", [=](C & c) { return wsum(c, G::reshape_2d(c, c.param({6, 4}), 8, 3)); }},
        {"reshape_then_transpose", [=](C & c) {
             // the reshape receives a transposed, non-contiguous gradient
             return wsum(c, G::transpose(c, G::reshape_2d(c, c.param({6, 4}), 8, 3)));
         }},
        {"view_overlapping_windows", [=](C & c) {
             T * x = c.param({6, 4});
             // v1 covers rows 1-2, columns 1-3 and v2 rows 0-2, columns 2-5. The 4 elements in
             // rows 1-2, columns 2-3 lie in both, so their two contributions must add up.
             T * v1 = G::view_2d(c, x, 3, 2, x->nb[1], x->nb[1] + sizeof(float));
             T * v2 = G::view_2d(c, x, 4, 3, x->nb[1], 2 * sizeof(float));
             return G::add(c, wsum(c, v1), wsum(c, v2));
         }},
        {"view_of_view", [=](C & c) {
             T * x = c.param({6, 4});
             T * v = G::view_1d(c, x, 12, 6 * sizeof(float));
             // Offsets add up: v starts at element 6 and this view 3 further on, so it covers
             // elements 9 to 13 of x, across the row boundary at 12. The other elements get zero.
             return wsum(c, G::view_1d(c, v, 5, 3 * sizeof(float)));
         }},
        {"permute", [=](C & c) { return wsum(c, G::permute(c, c.param({2, 3, 4, 2}), 2, 0, 3, 1)); }},
        {"transpose", [=](C & c) { return wsum(c, G::transpose(c, c.param({3, 4}))); }},
        {"get_rows_repeated", [=](C & c) {
             // Row 1 is fetched twice and collects two contributions; rows 2 and 4 are not fetched
             // and must get zero.
             return wsum(c, G::get_rows(c, c.param({4, 5}), c.i32({1, 3, 1, 0})));
         }},
        {"diag_mask_inf_softmax", [=](C & c) {
             // With 1 as the past count, row 0 loses columns 2 and 3 and row 1 loses column 3.
             // Those three entries become minus infinity, so their softmax and gradient are zero.
             return wsum(c, G::soft_max(c, G::diag_mask_inf(c, c.param({4, 4}), 1)));
         }, kTableStep},
        {"diag_mask_zero", [=](C & c) { return wsum(c, G::diag_mask_zero(c, c.param({4, 4}), 0)); }},
        {"soft_max", [=](C & c) { return wsum(c, G::soft_max(c, c.param({5, 3}))); }, kTableStep},
        {"soft_max_ext_scaled", [=](C & c) {
             return wsum(c, G::soft_max_ext(c, c.param({5, 3}), nullptr, 0.37f));
         }, kTableStep},
        {"rope_normal", [=](C & c) {
             return wsum(c, G::rope(c, c.param({8, 2, 3}), c.i32({0, 3, 7}), 8, 0, 0));
         }},
        {"rope_neox_partial", [=](C & c) {
             return wsum(c, G::rope(c, c.param({8, 2, 3}), c.i32({1, 2, 5}), 4, 2, 0));
         }},
        {"rope_back", [=](C & c) {
             T * y = G::rope_back(c, c.param({8, 2, 3}), c.i32({0, 3, 7}), 8, 0, 0, 0, 10000.0f, 1.0f, 0.0f, 1.0f,
                                  0.0f, 0.0f, 0.0f, false);
             // It has to be set before the weighted sum is built, because the constructors there
             // look at their operands' gradients to decide on their own.
             y->grad = G::dup_tensor(c, y);  // the constructor makes no gradient for it
             return wsum(c, y);
         }},
        {"flash_attn", [=](C & c) {
             return wsum(c, G::flash_attn(c, c.param({4, 3, 2}), c.param({4, 5, 2}), c.param({5, 4, 2}), false));
         }, kTableStep},
        {"flash_attn_masked", [=](C & c) {
             return wsum(c, G::flash_attn(c, c.param({4, 5, 2}), c.param({4, 5, 2}), c.param({5, 4, 2}), true));
         }, kTableStep},
        {"abs", [=](C & c) { return wsum(c, G::abs(c, c.param({4, 3}))); }},
        {"sgn", [=](C & c) {
             // sgn is flat away from zero, so its rule contributes nothing. The plain term in x
             // gives the parameter a non-zero gradient, which must come out as its weights alone.
             T * x = c.param({4, 3});
             return G::add(c, wsum(c, G::sgn(c, x)), wsum(c, x));
         }},
        {"neg", [=](C & c) { return wsum(c, G::neg(c, c.param({4, 3}))); }},
        {"step", [=](C & c) {
             T * x = c.param({4, 3});
             return G::add(c, wsum(c, G::step(c, x)), wsum(c, x));
         }},
        {"relu", [=](C & c) { return wsum(c, G::relu(c, c.param({4, 3}))); }},
        {"silu", [=](C & c) { return wsum(c, G::silu(c, c.param({4, 3}))); }, kTableStep},
        {"cross_entropy_loss", [=](C & c) {
             T * target = G::soft_max(c, c.random({5, 3}));
             return G::cross_entropy_loss(c, c.param({5, 3}), target);
         }},
        {"parameter_used_twice", [=](C & c) {
             // This is x^3, and x collects 2x * x through the square and x^2 directly: at 0.5 that
             // is 0.5 + 0.25 = 0.75 = 3x^2.
             T * x = c.param({4, 3});
             return wsum(c, G::mul(c, G::sqr(c, x), x));
         }},
    };
}

}  // namespace adt
