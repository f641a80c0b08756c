// The optimisers of each generation under one spelling: the parameter block's fields by what they
// mean (p.adam.iterations is p.adam.n_iter in v3), the state's counters, the results and the
// entry points, over the generic backward-pass face.
#pragma once

#include "generations/generations.h"
#include "ggml/autodiff_util.h"
#include "ggml_v3/v3_autodiff_face.h"

#define LECTERN_OPT_FACE(prefix)                                                                         \
    LECTERN_AUTODIFF_FWD(prefix, opt) LECTERN_AUTODIFF_FWD(prefix, opt_init)                            \
    LECTERN_AUTODIFF_FWD(prefix, opt_resume) LECTERN_AUTODIFF_FWD(prefix, opt_resume_g)                 \
    LECTERN_AUTODIFF_FWD(prefix, opt_default_params) LECTERN_AUTODIFF_FWD(prefix, reshape_1d)           \
    LECTERN_AUTODIFF_FWD(prefix, used_mem) LECTERN_AUTODIFF_FWD(prefix, new_graph_custom)

struct CurrentOptGen : adt::CurrentFace {
    static constexpr const char * prefix = "ggml_";
    using params = ggml_opt_params;
    using state = ggml_opt_context;
    using result = ggml_opt_result;
    using kind = ggml_opt_type;
    static constexpr kind ADAM = GGML_OPT_KIND_ADAM, LBFGS = GGML_OPT_KIND_LBFGS;
    static constexpr result OK = GGML_OPT_RESULT_OK, NOT_CONVERGED = GGML_OPT_RESULT_NOT_CONVERGED,
                            NO_CONTEXT = GGML_OPT_RESULT_NO_CONTEXT, BAD_WOLFE = GGML_OPT_RESULT_BAD_WOLFE,
                            CANCELLED = GGML_OPT_RESULT_CANCELLED, STEP_TOO_LARGE = GGML_LS_STEP_TOO_LARGE,
                            TOO_MANY_TRIALS = GGML_LS_TOO_MANY_TRIALS;
    static constexpr ggml_linesearch ARMIJO = GGML_LS_ARMIJO;
    LECTERN_OPT_FACE(ggml_)

    static void no_drawings(params & p) { p.print_forward = p.print_backward = false; }
    static auto & patience(params & p) { return p.patience; }
    static auto & accum_steps(params & p) { return p.accum_steps; }
    static auto & iterations(params & p) { return p.adam.iterations; }
    static auto & schedule(params & p) { return p.adam.schedule; }
    static auto & weight_decay(params & p) { return p.adam.weight_decay; }
    static auto & learning_rate(params & p) { return p.adam.learning_rate; }
    static auto & f_tolerance(params & p) { return p.adam.f_tolerance; }
    static auto & max_trials(params & p) { return p.lbfgs.max_trials; }
    static auto & decrease_tol(params & p) { return p.lbfgs.decrease_tol; }
    static auto & wolfe(params & p) { return p.lbfgs.wolfe; }
    static auto & max_step(params & p) { return p.lbfgs.max_step; }
    static auto & search(params & p) { return p.lbfgs.search_kind; }
    static int iteration(const state & s) { return s.iteration; }
    static bool fresh(const state & s) { return s.fresh; }
};

struct V3OptGen : adt::V3Face {
    static constexpr const char * prefix = "ggml_v3_";
    using params = ggml_v3_opt_params;
    using state = ggml_v3_opt_context;
    using result = ggml_v3_opt_result;
    using kind = ggml_v3_opt_type;
    static constexpr kind ADAM = GGML_V3_OPT_ADAM, LBFGS = GGML_V3_OPT_LBFGS;
    static constexpr result OK = GGML_V3_OPT_OK, NOT_CONVERGED = GGML_V3_OPT_DID_NOT_CONVERGE,
                            NO_CONTEXT = GGML_V3_OPT_NO_CONTEXT, BAD_WOLFE = GGML_V3_OPT_INVALID_WOLFE,
                            CANCELLED = GGML_V3_OPT_CANCEL, STEP_TOO_LARGE = GGML_V3_LINESEARCH_MAXIMUM_STEP,
                            TOO_MANY_TRIALS = GGML_V3_LINESEARCH_MAXIMUM_ITERATIONS;
    static constexpr ggml_v3_linesearch ARMIJO = GGML_V3_LINESEARCH_BACKTRACKING_ARMIJO;
    LECTERN_OPT_FACE(ggml_v3_)

    static void no_drawings(params & p) { p.print_forward_graph = p.print_backward_graph = false; }
    static auto & patience(params & p) { return p.max_no_improvement; }
    static auto & accum_steps(params & p) { return p.n_gradient_accumulation; }
    static auto & iterations(params & p) { return p.adam.n_iter; }
    static auto & schedule(params & p) { return p.adam.sched; }
    static auto & weight_decay(params & p) { return p.adam.decay; }
    static auto & learning_rate(params & p) { return p.adam.alpha; }
    static auto & f_tolerance(params & p) { return p.adam.eps_f; }
    static auto & max_trials(params & p) { return p.lbfgs.max_linesearch; }
    static auto & decrease_tol(params & p) { return p.lbfgs.ftol; }
    static auto & wolfe(params & p) { return p.lbfgs.wolfe; }
    static auto & max_step(params & p) { return p.lbfgs.max_step; }
    static auto & search(params & p) { return p.lbfgs.linesearch; }
    static int iteration(const state & s) { return s.iter; }
    static bool fresh(const state & s) { return s.just_initialized; }
};

// Every generation of the optimiser face, for a typed table.
using OptGenerations = testing::Types<CurrentOptGen, V3OptGen>;
