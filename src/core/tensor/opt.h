// Optimisers over the parameters of a scalar loss: Adam (with weight decay, clipping, a schedule
// and gradient accumulation) and L-BFGS with a backtracking line search, written once for every
// tensor-library generation that offers them.
//
// Templates over a generation's periphery policy P (the graph, plan and element functions it
// calls) and its optimiser adapter O = P::optimiser, which maps the generation's own records onto
// the neutral ones here:
//   - O::params, O::record, O::callback: the parameter block, the optimiser context and the
//     callback type of the generation;
//   - O::read(params) -> settings and O::write(settings) -> params: the parameter block in the
//     neutral names below, both ways;
//   - O::view(record &) -> state<P>: references to the fields of the optimiser context;
//   - O::result: the generation's result enumeration (same values as `result` below).
// The generation's names and result codes are its own; the maths is this file's.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/kernels/view.h"

namespace lectern::core::tensor::opt {

// The results every generation numbers alike.
enum result : int {
    // Covers several ways of stopping: a small enough gradient or loss change, a flat window, or
    // patience running out.
    ok = 0,
    did_not_converge = 1,
    no_context = 2,
    invalid_wolfe = 3,
    cancelled = 5,
    // Line-search failures are negative so that one int can carry either a failure or the number
    // of trials made; lbfgs tells them apart by sign.
    ls_not_descent = -128,
    ls_min_step = -127,
    ls_max_step = -126,
    ls_max_trials = -125,
    ls_bad_step = -124,
};

enum : int { ADAM = 0, LBFGS = 1 };
enum : int { ARMIJO = 0, WOLFE = 1, STRONG_WOLFE = 2 };

// A parameter block in neutral names (each generation's block holds the same values).
struct settings {
    int type;
    size_t graph_size;
    int n_threads;
    int past;       // window of the delta test; 0 switches it off
    float delta;
    int patience;   // iterations without a new best value; 0 switches it off
    bool print_forward;
    bool print_backward;
    int accum;      // gradient-accumulation steps; below 1 counts as 1

    struct {
        int iterations;
        // Starting multiplier on both the step size and the weight decay. The evaluator hands its
        // address to the callback, which may change it between updates.
        float schedule;
        float decay;
        // Parameters with fewer dimensions than this are not decayed; the default of 2 leaves out
        // vectors such as biases.
        int decay_min_dims;
        float alpha;
        float beta1;
        float beta2;
        float eps;
        float f_tolerance;
        float g_tolerance;
        // Limit on the L2 norm of the whole gradient, taken over the parameters together; 0
        // switches clipping off.
        float gclip;
    } adam;

    struct {
        // Number of correction pairs kept; each pair costs two vectors of nx floats.
        int memory;
        int iterations;
        int max_trials;
        float eps;
        float ftol;
        float wolfe;
        float min_step;
        float max_step;
        int kind;
    } lbfgs;
};

// The fields of a generation's optimiser context, by reference.
template <typename P>
struct state {
    using tensor = typename P::tensor;
    // These members alias the record passed to O::view, so writes land in it directly and the view
    // must not outlive it.
    typename P::context *& ctx;
    // Counts Adam updates across calls. The bias correction depends on it, which is why a rebuild
    // of the state saves and restores it.
    int32_t & iteration;
    int64_t & nx;
    // Set by init and cleared by the first optimiser run that gets as far as seeding its history;
    // later runs then carry that history on.
    bool & fresh;
    float & loss_before;
    float & loss_after;
    struct {
        tensor *& g;
        tensor *& m;
        tensor *& v;
        tensor *& pf;
        float & best;
        float & prev;
        int32_t & stall;
    } adam;
    struct {
        tensor *& x;
        tensor *& xp;
        tensor *& g;
        tensor *& gp;
        tensor *& d;
        tensor *& pf;
        tensor *& lmal;
        tensor *& lmys;
        tensor *& lms;
        tensor *& lmy;
        float & best;
        float & step;
        int32_t & j;
        // Starts at 1 and grows by one per stored pair; capped by the memory size, it says how
        // many pairs are valid.
        int32_t & k;
        // Slot of the correction ring that the next pair will overwrite.
        int32_t & end;
        int32_t & stall;
    } lbfgs;
};

// The defaults of the two methods; the other method's block stays zero.
inline settings default_settings(int type) {
    settings p;
    memset(&p, 0, sizeof p);
    p.type = type;
    p.graph_size = 2048;
    p.n_threads = 1;
    p.past = 0;
    p.delta = 1e-5f;
    p.print_forward = true;
    p.print_backward = true;
    p.accum = 1;
    if (type == ADAM) {
        p.patience = 100;
        p.adam.iterations = 10000;
        p.adam.schedule = 1.0f;
        p.adam.decay = 0.0f;
        p.adam.decay_min_dims = 2;
        p.adam.alpha = 0.001f;
        p.adam.beta1 = 0.9f;
        p.adam.beta2 = 0.999f;
        p.adam.eps = 1e-8f;
        p.adam.f_tolerance = 1e-5f;
        p.adam.g_tolerance = 1e-3f;
        p.adam.gclip = 0.0f;
    } else if (type == LBFGS) {
        p.patience = 0;
        p.lbfgs.memory = 6;
        p.lbfgs.iterations = 100;
        p.lbfgs.max_trials = 20;
        p.lbfgs.eps = 1e-5f;
        p.lbfgs.ftol = 1e-4f;
        p.lbfgs.wolfe = 0.9f;
        p.lbfgs.min_step = 1e-20f;
        p.lbfgs.max_step = 1e20f;
        p.lbfgs.kind = WOLFE;
    }
    return p;
}

template <typename P>
struct library {
    using O = typename P::optimiser;
    using tensor = typename P::tensor;
    using context = typename P::context;
    using cgraph = typename P::cgraph;
    using cplan = typename P::cplan;
    using record = typename O::record;
    using callback_t = typename O::callback;

    // Plans gb and places its work buffer in ctx; false when the pool has no room for it.
    static bool make_plan(context * ctx, cgraph * gb, int n_threads, cplan * plan) {
        *plan = P::graph_plan(gb, n_threads);
        // The work size is known only once the graph has been planned, so the plan has to come
        // first.
        auto * obj = P::new_work_object(ctx, plan->work_size);
        if (obj == nullptr) {
            return false;
        }
        // The object records its place as an offset from the start of the pool, so the pool's base
        // address is added to get a usable pointer.
        plan->work_data = static_cast<uint8_t *>(P::mem_buffer(ctx)) + obj->offs;
        return true;
    }

    // The parameters of the forward graph, in node order.
    static std::vector<tensor *> collect_params(const cgraph * gf, int64_t * nx) {
        std::vector<tensor *> ps;
        *nx = 0;
        // Node order fixes the layout of the flat vectors: the gradient, x and the moments are all
        // indexed by walking this list, so it must not be reordered during a run.
        for (int i = 0; i < gf->n_nodes; ++i) {
            if (gf->nodes[i]->is_param) {
                const int np = (int)ps.size();
                LECTERN_KCHECK(P, np < P::max_params, "np < GGML_MAX_PARAMS");
                ps.push_back(gf->nodes[i]);
                *nx += P::nelements(gf->nodes[i]);
            }
        }
        return ps;
    }

    // Shared by both optimisers to get a loss and a flat gradient at the current parameter values.
    // It borrows the plan and the parameter list, which must stay alive while it is used.
    struct evaluator {
        tensor * f;
        cgraph * gf;
        cgraph * gb;
        cplan * plan;
        const std::vector<tensor *> * ps;
        int n_accum;
        callback_t callback;
        void * callback_data;

        // Runs the backward graph n_accum times, adding the mean parameter gradient into g and
        // giving the mean loss in *fx. False when the callback cancelled.
        bool run(float * g, int64_t nx, float * schedule, float * fx, bool * cancel) const {
            // Scaling each contribution by 1/n turns the sums into means: with 4 steps and losses
            // 1, 2, 3 and 6, the sum 12 times 0.25 gives 3.
            const float w = 1.0f / (float)n_accum;
            for (int64_t i = 0; i < nx; ++i) {
                g[i] = 0.0f;
            }
            float loss_sum = 0.0f;
            for (int step = 0; step < n_accum; ++step) {
                // The callback comes before the compute, so what it changes takes effect in this
                // step. On cancel g may hold a partial sum and *fx is not written.
                if (callback) {
                    callback(callback_data, step, schedule, cancel);
                    if (*cancel) {
                        return false;
                    }
                }
                // Gradients that receive no contribution are placeholders read as zero; clear them
                // so the pool's previous contents never enter a gradient.
                if (gf->grads) {
                    for (int i = 0; i < gf->n_nodes; ++i) {
                        // The loss gradient is skipped here because it is the seed, filled with
                        // one just below.
                        if (gf->grads[i] && gf->grads[i] != f->grad && gf->grads[i]->data) {
                            P::set_zero(gf->grads[i]);
                        }
                    }
                }
                // Seeds the backward pass with df/df = 1. It is set again for each accumulation
                // step, before the graph is computed.
                P::set_f32(f->grad, 1.0f);
                P::graph_compute(gb, plan);

                // Restarts at the front of g for each accumulation step, so the contributions of
                // one element add up in the same slot.
                int64_t i = 0;
                for (tensor * p : *ps) {
                    const int64_t ne = P::nelements(p);
                    for (int64_t j = 0; j < ne; ++j) {
                        g[i] += P::get_f32_1d(p->grad, (int)j) * w;
                        ++i;
                    }
                }
                loss_sum += P::get_f32_1d(f, 0);
            }
            *fx = loss_sum * w;
            return true;
        }
    };

    static float * fdata(tensor * t) { return static_cast<float *>(t->data); }

    // Flattens the parameters into x, one tensor after another; set_params walks the same order
    // and is its inverse.
    static void get_params(const std::vector<tensor *> & ps, float * x) {
        int64_t i = 0;
        for (tensor * p : ps) {
            const int64_t ne = P::nelements(p);
            for (int64_t j = 0; j < ne; ++j) {
                x[i++] = P::get_f32_1d(p, (int)j);
            }
        }
    }

    static void set_params(const std::vector<tensor *> & ps, const float * x) {
        int64_t i = 0;
        for (tensor * p : ps) {
            const int64_t ne = P::nelements(p);
            for (int64_t j = 0; j < ne; ++j) {
                P::set_f32_1d(p, (int)j, x[i++]);
            }
        }
    }

    // The patience test of both optimisers: a new best loss resets the stall count; true once the
    // count reaches the patience.
    static bool out_of_patience(float & best, int32_t & stall, float fx, int patience) {
        // The comparison is strict, so an equal loss counts as a stall. With best 5 and patience
        // 3, the losses 6, 5, 7 return true on the third.
        if (fx < best) {
            best = fx;
            stall = 0;
            return false;
        }
        ++stall;
        return stall >= patience;
    }

    // Evaluates once for a starting loss and gradient, then alternates an update of the parameters
    // with a new evaluation. The gradient used by an update is therefore the one computed at the
    // end of the previous pass.
    static result adam(context * ctx, record * opt, const settings & params, tensor * f, cgraph * gf, cgraph * gb,
                       callback_t callback, void * callback_data) {
        LECTERN_KCHECK(P, P::is_scalar(f), "ggml_is_scalar(f)");
        state<P> st = O::view(*opt);

        int64_t nx = 0;
        const std::vector<tensor *> ps = collect_params(gf, &nx);

        const settings held = O::read(O::params_of(*opt));
        // The state tensors were sized for the held settings and parameter count. If either no
        // longer fits, they are allocated anew and the moments start from zero, while the
        // iteration count is kept.
        if (held.type != params.type || st.nx != nx || held.past != params.past) {
            const int32_t iteration = st.iteration;
            init(st.ctx, opt, O::params_of(*opt), nx);
            st.iteration = iteration;
        }
        // init leaves null pointers when it has no context, and that is reported here, before any
        // data pointer is taken.
        if (!(st.adam.g && st.adam.m && st.adam.v && (params.past <= 0 || st.adam.pf))) {
            return no_context;
        }

        float schedule = params.adam.schedule;
        const float alpha = params.adam.alpha;
        // Decay is folded with alpha once, then scaled by the schedule per update, so it follows
        // the learning rate.
        const float decay = params.adam.decay * alpha;
        const float beta1 = params.adam.beta1;
        const float beta2 = params.adam.beta2;
        const float eps = params.adam.eps;
        const float gclip = params.adam.gclip;
        const int decay_min_dims = params.adam.decay_min_dims;

        float * g = fdata(st.adam.g);
        float * m = fdata(st.adam.m);
        float * v = fdata(st.adam.v);
        float * pf = params.past > 0 ? fdata(st.adam.pf) : nullptr;

        cplan plan;
        if (!make_plan(ctx, gb, params.n_threads, &plan)) {
            return no_context;
        }

        bool cancel = false;
        const int n_accum = params.accum > 1 ? params.accum : 1;
        const evaluator eval = {f, gf, gb, &plan, &ps, n_accum, callback, callback_data};

        float fx = 0.0f;
        if (!eval.run(g, nx, &schedule, &fx, &cancel)) {
            return cancelled;
        }

        st.adam.prev = fx;
        st.adam.best = fx;
        if (pf) {
            pf[st.iteration % params.past] = fx;
        }
        st.loss_before = fx;
        st.loss_after = fx;

        // Only a fresh state clears the stall count; a resumed run carries on from the count it
        // had.
        if (st.fresh) {
            st.adam.stall = 0;
            st.fresh = false;
        }

        const int iter0 = st.iteration;
        for (int t = 0; t < params.adam.iterations; ++t) {
            // Starts at 1 on a new state, which keeps 1 - beta^iteration below from being zero.
            st.iteration = iter0 + t + 1;

            float gnorm_scale = 1.0f;
            if (gclip > 0.0f) {
                double sum = 0.0;
                for (int64_t i = 0; i < nx; ++i) {
                    sum += (double)(g[i] * g[i]);
                }
                const double norm = std::sqrt(sum);
                // Scales down and never up: a norm of 5 with a limit of 1 gives a factor of 0.2,
                // while a norm of 0.5 keeps the factor 1. The direction of the gradient is
                // unchanged.
                if (norm > (double)gclip) {
                    gnorm_scale = (float)((double)gclip / norm);
                }
            }
            // The moments start at zero and are too small at first; these factors undo that. In
            // update 1 with the defaults, m is 0.1 g and v is 0.001 g^2, and dividing by 0.1 and
            // 0.001 restores g and g^2, so each element moves by about alpha.
            const float beta1h = alpha * schedule / (1.0f - powf(beta1, (float)st.iteration));
            const float beta2h = 1.0f / (1.0f - powf(beta2, (float)st.iteration));

            int64_t i = 0;
            for (tensor * p : ps) {
                const float p_decay = (P::n_dims(p) >= decay_min_dims ? decay : 0.0f) * schedule;
                const int64_t ne = P::nelements(p);
                for (int64_t j = 0; j < ne; ++j) {
                    const float x = P::get_f32_1d(p, (int)j);
                    const float gi = g[i] * gnorm_scale;
                    m[i] = m[i] * beta1 + gi * (1.0f - beta1);
                    v[i] = v[i] * beta2 + gi * gi * (1.0f - beta2);
                    const float mh = m[i] * beta1h;
                    const float vh = sqrtf(v[i] * beta2h) + eps;
                    // Decay shrinks the parameter itself and is not added to the gradient, so it
                    // stays out of both moments. The eps already in vh keeps the division finite
                    // when v is zero.
                    P::set_f32_1d(p, (int)j, x * (1.0f - p_decay) - mh / vh);
                    ++i;
                }
            }

            // Must follow the update, since it evaluates the parameters just written. A schedule
            // changed by the callback here applies from the next update.
            if (!eval.run(g, nx, &schedule, &fx, &cancel)) {
                return cancelled;
            }
            st.loss_after = fx;

            // relative change of the loss, measured against its magnitude
            const float change = fabsf(fx - st.adam.prev);
            // A loss of exactly zero falls back to the absolute change, which avoids a division by
            // zero.
            if ((fx != 0.0f ? change / fabsf(fx) : change) < params.adam.f_tolerance) {
                return ok;
            }

            if (pf) {
                // pf is a ring of the last losses, compared before it is overwritten. On a new
                // state with past = 3, pass t = 3 reads slot 0, written in pass 0, and so measures
                // progress over three updates.
                const int pos = (iter0 + t) % params.past;
                if (iter0 + t >= params.past) {
                    const float rate = (pf[pos] - fx) / fx;
                    if (fabsf(rate) < params.delta) {
                        return ok;
                    }
                }
                pf[pos] = fx;
            }

            if (params.patience > 0 && out_of_patience(st.adam.best, st.adam.stall, fx, params.patience)) {
                return ok;
            }

            st.adam.prev = fx;
        }

        return did_not_converge;
    }

    // ---- L-BFGS ----

    static float dot(int n, const float * a, const float * b) {
        float s;
        P::vec_dot_f32(n, &s, a, b);
        return s;
    }

    static float norm_of(int n, const float * a) { return sqrtf(dot(n, a, a)); }

    // Adapts the evaluator to the line search, which works on a flat trial point and not on the
    // parameter tensors.
    struct lbfgs_eval {
        const evaluator * eval;
        const std::vector<tensor *> * ps;
        int nx;

        // Writes x into the parameters and evaluates the loss and its gradient there.
        bool at(const float * x, float * g, float * fx, bool * cancel) const {
            // The graph reads the parameter tensors, so x has to be copied into them before the
            // evaluation.
            set_params(*ps, x);
            float schedule = 0.0f;  // the line search has no schedule to offer
            return eval->run(g, nx, &schedule, fx, cancel);
        }
    };

    // Tries points xp + step * d until the conditions chosen by kind hold, and returns the number
    // of evaluations, or a negative code. x, g, fx and step are updated in place and on success
    // describe the accepted point.
    static int linesearch_backtracking(const settings & params, int nx, float * x, float * fx, float * g, float * d,
                                       float * step, const float * xp, const lbfgs_eval & le, bool * cancel) {
        const float dec = 0.5f;
        const float inc = 2.1f;

        if (*step <= 0.0f) {
            return ls_bad_step;
        }

        // initial gradient in the search direction
        const float dginit = dot(nx, g, d);
        // A positive slope means the loss rises along d, so no small step could satisfy the
        // decrease test.
        if (dginit > 0.0f) {
            return ls_not_descent;
        }

        const float finit = *fx;
        // Slope of the sufficient-decrease line. With dginit = -4 and ftol = 1e-4, a step of 1
        // from a loss of 10 must reach 9.9996 or lower.
        const float dgtest = params.lbfgs.ftol * dginit;
        int count = 0;

        while (true) {
            for (int i = 0; i < nx; ++i) {
                x[i] = xp[i] + (*step) * d[i];
            }
            if (!le.at(x, g, fx, cancel)) {
                return count;  // the caller sees the cancel flag
            }
            ++count;

            float width;
            // Too little decrease means the step overshot, so it is halved.
            if (*fx > finit + (*step) * dgtest) {
                width = dec;
            } else {
                if (params.lbfgs.kind == ARMIJO) {
                    return count;
                }
                const float dg = dot(nx, g, d);
                // The slope is still steep and downhill, so a longer step should gain more. With
                // dginit = -4 and wolfe = 0.9, a slope below -3.6 lengthens the step.
                if (dg < params.lbfgs.wolfe * dginit) {
                    width = inc;
                } else {
                    if (params.lbfgs.kind == WOLFE) {
                        return count;
                    }
                    // The strong form also limits an uphill slope: in the same example anything
                    // above 3.6 means the step went past the minimum and is shortened.
                    if (dg > -params.lbfgs.wolfe * dginit) {
                        width = dec;
                    } else {
                        return count;  // strong Wolfe condition holds
                    }
                }
            }

            // The limits are checked on the step just tried, before it is rescaled, and only after
            // an acceptable point has had its chance to return.
            if (*step < params.lbfgs.min_step) {
                return ls_min_step;
            }
            if (*step > params.lbfgs.max_step) {
                return ls_max_step;
            }
            if (count >= params.lbfgs.max_trials) {
                return ls_max_trials;
            }
            (*step) *= width;
        }
    }

    // Each pass runs a line search along d, tests for convergence, stores the change in x and g as
    // a correction pair, and builds the next d from the stored pairs. Positions, loss history and
    // pairs live in the record, so a later call can continue from them.
    static result lbfgs(context * ctx, record * opt, const settings & params, tensor * f, cgraph * gf, cgraph * gb,
                        callback_t callback, void * callback_data) {
        if (params.lbfgs.kind == WOLFE || params.lbfgs.kind == STRONG_WOLFE) {
            // The curvature tests need ftol < wolfe < 1; outside that range an acceptable step
            // need not exist. Plain ARMIJO does not use wolfe and skips the check.
            if (params.lbfgs.wolfe <= params.lbfgs.ftol || 1.0f <= params.lbfgs.wolfe) {
                return invalid_wolfe;
            }
        }
        state<P> st = O::view(*opt);

        const int m = params.lbfgs.memory;

        int64_t nx64 = 0;
        const std::vector<tensor *> ps = collect_params(gf, &nx64);
        const int nx = (int)nx64;

        const settings held = O::read(O::params_of(*opt));
        // The memory size is compared too, because it sets the dimensions of the pair matrices and
        // the length of the two coefficient vectors.
        if (held.type != params.type || st.nx != nx || held.past != params.past || held.lbfgs.memory != m) {
            const int32_t iteration = st.iteration;
            init(ctx, opt, O::params_of(*opt), nx);
            st.iteration = iteration;
        }
        if (!(st.lbfgs.x && st.lbfgs.xp && st.lbfgs.g && st.lbfgs.gp && st.lbfgs.d && st.lbfgs.lmal &&
              st.lbfgs.lmys && st.lbfgs.lms && st.lbfgs.lmy && (params.past <= 0 || st.lbfgs.pf))) {
            return no_context;
        }

        cplan plan;
        if (!make_plan(ctx, gb, params.n_threads, &plan)) {
            return no_context;
        }

        float * x = fdata(st.lbfgs.x);
        float * xp = fdata(st.lbfgs.xp);
        float * g = fdata(st.lbfgs.g);
        float * gp = fdata(st.lbfgs.gp);
        float * d = fdata(st.lbfgs.d);
        float * pf = params.past > 0 ? fdata(st.lbfgs.pf) : nullptr;
        float * lm_alpha = fdata(st.lbfgs.lmal);
        float * lm_ys = fdata(st.lbfgs.lmys);
        float * lm_s = fdata(st.lbfgs.lms);
        float * lm_y = fdata(st.lbfgs.lmy);

        bool cancel = false;
        const int n_accum = params.accum > 1 ? params.accum : 1;
        const evaluator eval = {f, gf, gb, &plan, &ps, n_accum, callback, callback_data};
        const lbfgs_eval le = {&eval, &ps, nx};

        // The parameter tensors hold the starting point, so x is refreshed from them on each call
        // and not taken from the stored state.
        get_params(ps, x);

        float fx = 0.0f;
        if (!le.at(x, g, &fx, &cancel)) {
            return cancelled;
        }
        st.loss_before = fx;
        st.loss_after = fx;

        // search direction = -gradient
        for (int i = 0; i < nx; ++i) {
            d[i] = -g[i];
        }

        float xnorm = norm_of(nx, x);
        const float gnorm0 = norm_of(nx, g);
        // Flooring the norm at 1 makes the test absolute near the origin: with gnorm 1e-6 and
        // xnorm 0.01 the ratio is 1e-6, not 1e-4.
        if (xnorm < 1.0f) {
            xnorm = 1.0f;
        }
        if (gnorm0 / xnorm <= params.lbfgs.eps) {
            return ok;  // already at a minimiser
        }

        if (st.fresh) {
            if (pf) {
                pf[0] = fx;
            }
            st.lbfgs.best = fx;
            // d is still the raw gradient, whose length is arbitrary, so the first trial is scaled
            // to move a distance of 1. The test above has already returned for a gradient near
            // zero.
            st.lbfgs.step = 1.0f / norm_of(nx, d);
            st.lbfgs.j = 0;
            st.lbfgs.k = 1;
            st.lbfgs.end = 0;
            st.lbfgs.stall = 0;
            st.fresh = false;
        }

        // References into the record: changes made by the line search and the loop persist for the
        // next call.
        float & step = st.lbfgs.step;
        int32_t & j = st.lbfgs.j;
        int32_t & k = st.lbfgs.k;
        int32_t & end = st.lbfgs.end;

        int it = 0;
        while (true) {
            // The line search overwrites x and g, so the accepted point is saved first. The copies
            // serve as its base point, as the fallback on failure and for the next correction
            // pair.
            for (int i = 0; i < nx; ++i) {
                xp[i] = x[i];
                gp[i] = g[i];
            }

            const int ls = linesearch_backtracking(params, nx, x, &fx, g, d, &step, xp, le, &cancel);
            // Checked before the sign of ls, because a cancelled search returns a plain
            // non-negative count.
            if (cancel) {
                return cancelled;
            }
            if (ls < 0) {
                // back to the last accepted point, in the state and in the parameters
                for (int i = 0; i < nx; ++i) {
                    x[i] = xp[i];
                    g[i] = gp[i];
                }
                // The tensors still hold the last trial point, so restoring x alone would leave
                // the model there. loss_after is assigned further down and keeps the accepted
                // value.
                set_params(ps, x);
                return (result)ls;
            }

            st.loss_after = fx;

            xnorm = norm_of(nx, x);
            const float gnorm = norm_of(nx, g);
            if (xnorm < 1.0f) {
                xnorm = 1.0f;
            }
            if (gnorm / xnorm <= params.lbfgs.eps) {
                return ok;
            }

            if (pf) {
                // k starts at 1 and slot 0 holds the first loss. With past = 3, the test first
                // runs at k = 3 and compares against slot 0, the loss three passes back.
                if (params.past <= k) {
                    const float rate = (pf[k % params.past] - fx) / fx;
                    if (fabsf(rate) < params.delta) {
                        return ok;
                    }
                }
                pf[k % params.past] = fx;
            }

            if (params.patience > 0 && out_of_patience(st.lbfgs.best, st.lbfgs.stall, fx, params.patience)) {
                return ok;
            }

            // it counts the correction pairs stored in this call; a limit of 0 means no limit.
            if (params.lbfgs.iterations != 0 && params.lbfgs.iterations <= it) {
                return did_not_converge;
            }

            // newest correction pair: s = x - x_prev, y = g - g_prev
            float * s_end = lm_s + (size_t)end * nx;
            float * y_end = lm_y + (size_t)end * nx;
            for (int i = 0; i < nx; ++i) {
                s_end[i] = x[i] - xp[i];
                y_end[i] = g[i] - gp[i];
            }
            const float ys = dot(nx, y_end, s_end);
            const float yy = dot(nx, y_end, y_end);
            // Both loops below divide by this product, so it is kept with the pair instead of
            // being recomputed.
            lm_ys[end] = ys;

            // Taken before k grows: in the first pass k is 1, matching the single pair just
            // stored, and from then on it rises until it reaches m.
            const int bound = (m <= k) ? m : k;
            ++k;
            ++it;
            end = (end + 1) % m;

            // two-loop recursion for the new direction, in plain loops
            for (int i = 0; i < nx; ++i) {
                d[i] = -g[i];
            }
            // end now points one past the newest pair. The first loop steps back before each use,
            // from newest to oldest; with m = 6 and end = 1 it begins at slot 0.
            j = end;
            for (int i = 0; i < bound; ++i) {
                j = (j + m - 1) % m;
                const float * sj = lm_s + (size_t)j * nx;
                const float * yj = lm_y + (size_t)j * nx;
                // The coefficient is kept by slot because the second loop needs it again when it
                // meets the same pair.
                lm_alpha[j] = dot(nx, sj, d) / lm_ys[j];
                const float a = -lm_alpha[j];
                for (int e = 0; e < nx; ++e) {
                    d[e] = d[e] + a * yj[e];
                }
            }

            // Scales by s.y / y.y of the newest pair, a cheap estimate of the inverse curvature
            // that gives d a sensible length.
            const float scale = ys / yy;
            for (int e = 0; e < nx; ++e) {
                d[e] = d[e] * scale;
            }

            // j was left on the oldest pair, so this loop walks forward to the newest. The order
            // must mirror the first loop for the recursion to apply the inverse Hessian estimate.
            for (int i = 0; i < bound; ++i) {
                const float * sj = lm_s + (size_t)j * nx;
                const float * yj = lm_y + (size_t)j * nx;
                const float beta = dot(nx, yj, d) / lm_ys[j];
                const float a = lm_alpha[j] - beta;
                for (int e = 0; e < nx; ++e) {
                    d[e] = d[e] + a * sj[e];
                }
                j = (j + 1) % m;
            }

            // The new direction already carries a length, so the full step is the natural first
            // trial; the line search shortens it if needed.
            step = 1.0f;
        }
    }

    // ---- the entry points ----

    static typename O::params default_params(int type) { return O::write(default_settings(type)); }

    // Resets the record and allocates the state tensors for params_in.type. The parameters come by
    // value, so a caller can pass the block held in the same record that is being rewritten.
    static void init(context * ctx, record * opt, typename O::params params_in, int64_t nx) {
        state<P> st = O::view(*opt);
        const settings params = O::read(params_in);
        st.ctx = ctx;
        O::params_of(*opt) = params_in;
        st.iteration = 0;
        st.nx = nx;
        st.fresh = true;

        if (st.ctx == nullptr) {
            // exactly the room the state tensors take
            size_t ctx_size = 0;
            const size_t ovh = P::tensor_overhead();
            const size_t fs = sizeof(float);
            if (params.type == ADAM) {
                // Three vectors of nx floats for g, m and v, each with its tensor overhead and
                // room for alignment.
                ctx_size += 3 * P::mem_align + 3 * ovh + 3 * fs * (size_t)nx;
            } else if (params.type == LBFGS) {
                const size_t mem = (size_t)params.lbfgs.memory;
                // Nine tensors: five vectors of nx, two of mem and two matrices of nx by mem. With
                // nx = 1000 and mem = 6 that is 5000 + 12 + 12000 = 17012 floats.
                ctx_size += 9 * P::mem_align + 9 * ovh + fs * (5 * (size_t)nx + 2 * mem + 2 * (size_t)nx * mem);
            }
            if (params.past > 0) {
                ctx_size += P::mem_align + ovh + fs * (size_t)params.past;
            }
            st.ctx = P::init(ctx_size, nullptr, false);
        }

        // Pointers of both methods are cleared, so those of the method not chosen stay null and
        // none from an earlier state survive.
        st.adam.g = st.adam.m = st.adam.v = st.adam.pf = nullptr;
        st.adam.best = st.adam.prev = 0.0f;
        st.adam.stall = 0;
        st.lbfgs.x = st.lbfgs.xp = st.lbfgs.g = st.lbfgs.gp = st.lbfgs.d = st.lbfgs.pf = nullptr;
        st.lbfgs.lmal = st.lbfgs.lmys = st.lbfgs.lms = st.lbfgs.lmy = nullptr;
        st.lbfgs.best = st.lbfgs.step = 0.0f;
        st.lbfgs.j = st.lbfgs.k = st.lbfgs.end = st.lbfgs.stall = 0;
        context * c = st.ctx;
        if (c == nullptr) {
            return;  // the run reports the missing state
        }
        auto vec = [c](int64_t n) {
            tensor * t = P::new_tensor(c, P::F32, 1, &n);
            if (t && t->data) {
                P::set_zero(t);  // a tensor of no elements has no data to clear
            }
            return t;
        };
        auto mat = [c](int64_t n0, int64_t n1) {
            const int64_t ne[2] = {n0, n1};
            tensor * t = P::new_tensor(c, P::F32, 2, ne);
            if (t && t->data) {
                P::set_zero(t);
            }
            return t;
        };

        switch (params.type) {
            case ADAM: {
                const int64_t n = nx;
                // Not cleared, unlike the moments, because the evaluator zeroes g before adding to
                // it.
                st.adam.g = P::new_tensor(c, P::F32, 1, &n);
                st.adam.m = vec(nx);
                st.adam.v = vec(nx);
                st.adam.pf = params.past > 0 ? vec(params.past) : nullptr;
                break;
            }
            case LBFGS: {
                const int mem = params.lbfgs.memory;
                st.lbfgs.x = vec(nx);
                st.lbfgs.xp = vec(nx);
                st.lbfgs.g = vec(nx);
                st.lbfgs.gp = vec(nx);
                st.lbfgs.d = vec(nx);
                st.lbfgs.pf = params.past > 0 ? vec(params.past) : nullptr;
                st.lbfgs.lmal = vec(mem);
                st.lbfgs.lmys = vec(mem);
                // nx is the inner dimension, so one pair's vector is contiguous and slot i starts
                // at i * nx, as lbfgs indexes it.
                st.lbfgs.lms = mat(nx, mem);
                st.lbfgs.lmy = mat(nx, mem);
                break;
            }
        }
    }

    // Runs the optimiser on graphs the caller has built, using the settings held in the record. gb
    // must compute the gradients that belong to f and gf.
    static result resume_g(context * ctx, record * opt, tensor * f, cgraph * gf, cgraph * gb, callback_t callback,
                           void * callback_data) {
        const settings params = O::read(O::params_of(*opt));
        result r = ok;
        switch (params.type) {
            case ADAM: r = adam(ctx, opt, params, f, gf, gb, callback, callback_data); break;
            case LBFGS: r = lbfgs(ctx, opt, params, f, gf, gb, callback, callback_data); break;
        }

        // Printing happens after the optimiser returns, whatever the result, and also writes a dot
        // file under a fixed relative name. Both print flags are on by default.
        if (params.print_forward) {
            P::graph_print(gf);
            P::graph_dump_dot(gf, nullptr, "opt-forward.dot");
        }
        if (params.print_backward) {
            P::graph_print(gb);
            P::graph_dump_dot(gb, gf, "opt-backward.dot");
        }
        return r;
    }

    // Builds the graphs for f in ctx and runs without a callback. They are built again on each
    // call, so repeated calls with the same ctx use up more of its pool.
    static result resume(context * ctx, record * opt, tensor * f) {
        const settings params = O::read(O::params_of(*opt));
        cgraph * gf = P::new_graph_custom(ctx, params.graph_size, true);
        if (gf == nullptr) {
            return no_context;
        }
        P::build_forward_expand(gf, f);

        // The backward graph starts as a copy of the forward one, so computing it evaluates the
        // loss and then its gradients in one go.
        cgraph * gb = P::graph_dup(ctx, gf);
        if (gb == nullptr) {
            return no_context;
        }
        P::build_backward_expand(ctx, gf, gb, true);

        return resume_g(ctx, opt, f, gf, gb, nullptr, nullptr);
    }

    // One-shot entry: the record is local, so nothing of the optimiser state can be resumed
    // afterwards. What remains is the result code and the updated parameters.
    static result run(context * ctx, typename O::params params, tensor * f) {
        bool free_ctx = false;
        if (ctx == nullptr) {
            // A private pool of 16 MiB, which has to hold the state tensors, both graphs and the
            // work buffer.
            ctx = P::init(16 * 1024 * 1024, nullptr, false);
            if (ctx == nullptr) {
                return no_context;
            }
            free_ctx = true;
        }

        record opt;
        // The parameter count is not known until the graph exists, so 0 is passed; the optimiser
        // sees the mismatch and allocates the state at its real size.
        init(ctx, &opt, params, 0);
        const result r = resume(ctx, &opt, f);

        // A pool supplied by the caller is left alone; only the one made here is freed, after the
        // last use of opt.
        if (free_ctx) {
            P::free(ctx);
        }
        return r;
    }
};

}  // namespace lectern::core::tensor::opt
