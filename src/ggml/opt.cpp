// Optimisers over the parameters of a scalar loss: Adam (with weight decay, clipping, a
// schedule and gradient accumulation) and L-BFGS with a backtracking line search.
#include <cmath>
#include <cstring>
#include <vector>

#include "ggml/cpu/vec.h"
#include "ggml/ggml-impl.h"

namespace {

// Plans gb and places its work buffer in ctx; false when the pool has no room for it.
bool make_plan(ggml_context * ctx, ggml_cgraph * gb, int n_threads, ggml_cplan * cplan) {
    *cplan = ggml_graph_plan(gb, n_threads);
    ggml_object * obj = ggml_new_object(ctx, GGML_OBJECT_WORK_BUFFER, cplan->work_size);
    if (obj == nullptr) {
        return false;
    }
    cplan->work_data = static_cast<uint8_t *>(ggml_get_mem_buffer(ctx)) + obj->offs;
    return true;
}

// The parameters of the forward graph, in node order.
std::vector<ggml_tensor *> collect_params(const ggml_cgraph * gf, int64_t * nx) {
    std::vector<ggml_tensor *> ps;
    *nx = 0;
    for (int i = 0; i < gf->n_nodes; ++i) {
        if (gf->nodes[i]->is_param) {
            const int np = (int) ps.size();
            GGML_ASSERT(np < GGML_MAX_PARAMS);
            ps.push_back(gf->nodes[i]);
            *nx += ggml_nelements(gf->nodes[i]);
        }
    }
    return ps;
}

struct evaluator {
    ggml_tensor * f;
    ggml_cgraph * gf;
    ggml_cgraph * gb;
    ggml_cplan * cplan;
    const std::vector<ggml_tensor *> * ps;
    int n_accum;
    ggml_opt_callback callback;
    void * callback_data;

    // Runs the backward graph accum times, adding the mean parameter gradient into g and
    // giving the mean loss in *fx. False when the callback cancelled.
    bool run(float * g, int64_t nx, float * schedule, float * fx, bool * cancel) const {
        const float w = 1.0f / (float) n_accum;
        for (int64_t i = 0; i < nx; ++i) {
            g[i] = 0.0f;
        }
        float loss_sum = 0.0f;
        for (int step = 0; step < n_accum; ++step) {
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
                    if (gf->grads[i] && gf->grads[i] != f->grad && gf->grads[i]->data) {
                        ggml_set_zero(gf->grads[i]);
                    }
                }
            }
            ggml_set_f32(f->grad, 1.0f);
            ggml_graph_compute(gb, cplan);

            int64_t i = 0;
            for (ggml_tensor * p : *ps) {
                const int64_t ne = ggml_nelements(p);
                for (int64_t j = 0; j < ne; ++j) {
                    g[i] += ggml_get_f32_1d(p->grad, (int) j) * w;
                    ++i;
                }
            }
            loss_sum += ggml_get_f32_1d(f, 0);
        }
        *fx = loss_sum * w;
        return true;
    }
};

inline float * fdata(ggml_tensor * t) { return static_cast<float *>(t->data); }

void get_params(const std::vector<ggml_tensor *> & ps, float * x) {
    int64_t i = 0;
    for (ggml_tensor * p : ps) {
        const int64_t ne = ggml_nelements(p);
        for (int64_t j = 0; j < ne; ++j) {
            x[i++] = ggml_get_f32_1d(p, (int) j);
        }
    }
}

void set_params(const std::vector<ggml_tensor *> & ps, const float * x) {
    int64_t i = 0;
    for (ggml_tensor * p : ps) {
        const int64_t ne = ggml_nelements(p);
        for (int64_t j = 0; j < ne; ++j) {
            ggml_set_f32_1d(p, (int) j, x[i++]);
        }
    }
}

// The patience test of both optimisers: a new best loss resets the stall count; true once the
// count reaches the patience.
template <typename State>
bool out_of_patience(State & state, float fx, int patience) {
    if (fx < state.best_loss) {
        state.best_loss = fx;
        state.stall_count = 0;
        return false;
    }
    ++state.stall_count;
    return state.stall_count >= patience;
}

bool adam_state_ok(const ggml_opt_context * opt) {
    return opt->adam.g && opt->adam.m && opt->adam.v && (opt->params.past_window <= 0 || opt->adam.past_losses);
}

bool lbfgs_state_ok(const ggml_opt_context * opt) {
    return opt->lbfgs.x && opt->lbfgs.x_prev && opt->lbfgs.g && opt->lbfgs.g_prev && opt->lbfgs.dir &&
           opt->lbfgs.mem_alpha && opt->lbfgs.mem_ys && opt->lbfgs.mem_s && opt->lbfgs.mem_y &&
           (opt->params.past_window <= 0 || opt->lbfgs.past_losses);
}

ggml_opt_result opt_adam(ggml_context * ctx, ggml_opt_context * opt, ggml_opt_params params, ggml_tensor * f,
                         ggml_cgraph * gf, ggml_cgraph * gb, ggml_opt_callback callback, void * callback_data) {
    GGML_ASSERT(ggml_is_scalar(f));

    int64_t nx = 0;
    const std::vector<ggml_tensor *> ps = collect_params(gf, &nx);

    if ((opt->params.type != params.type) || (opt->param_count != nx) ||
        (opt->params.past_window != params.past_window)) {
        const int iteration = opt->iteration;
        ggml_opt_init(opt->ctx, opt, params, nx);
        opt->iteration = iteration;
    }
    if (!adam_state_ok(opt)) {
        return GGML_OPT_RESULT_NO_CONTEXT;
    }

    float schedule = params.adam.schedule;
    const float alpha = params.adam.learning_rate;
    const float decay = params.adam.weight_decay * alpha;
    const float beta1 = params.adam.beta1;
    const float beta2 = params.adam.beta2;
    const float eps = params.adam.epsilon;
    const float gclip = params.adam.grad_clip;
    const int decay_min_dims = params.adam.decay_min_dims;

    float * g = fdata(opt->adam.g);
    float * m = fdata(opt->adam.m);
    float * v = fdata(opt->adam.v);
    float * pf = params.past_window > 0 ? fdata(opt->adam.past_losses) : nullptr;

    ggml_cplan cplan;
    if (!make_plan(ctx, gb, params.n_threads, &cplan)) {
        return GGML_OPT_RESULT_NO_CONTEXT;
    }

    bool cancel = false;
    const int n_accum = params.accum_steps > 1 ? params.accum_steps : 1;
    const evaluator eval = {f, gf, gb, &cplan, &ps, n_accum, callback, callback_data};

    float fx = 0.0f;
    if (!eval.run(g, nx, &schedule, &fx, &cancel)) {
        return GGML_OPT_RESULT_CANCELLED;
    }

    opt->adam.prev_loss = fx;
    opt->adam.best_loss = fx;
    if (pf) {
        pf[opt->iteration % params.past_window] = fx;
    }
    opt->loss_before = fx;
    opt->loss_after = fx;

    if (opt->fresh) {
        opt->adam.stall_count = 0;
        opt->fresh = false;
    }

    const int iter0 = opt->iteration;
    for (int t = 0; t < params.adam.iterations; ++t) {
        opt->iteration = iter0 + t + 1;

        float gnorm_scale = 1.0f;
        if (gclip > 0.0f) {
            double sum = 0.0;
            for (int64_t i = 0; i < nx; ++i) {
                sum += (double) (g[i] * g[i]);
            }
            const double norm = std::sqrt(sum);
            if (norm > (double) gclip) {
                gnorm_scale = (float) ((double) gclip / norm);
            }
        }
        const float beta1h = alpha * schedule / (1.0f - powf(beta1, (float) opt->iteration));
        const float beta2h = 1.0f / (1.0f - powf(beta2, (float) opt->iteration));

        int64_t i = 0;
        for (ggml_tensor * p : ps) {
            const float p_decay = (ggml_n_dims(p) >= decay_min_dims ? decay : 0.0f) * schedule;
            const int64_t ne = ggml_nelements(p);
            for (int64_t j = 0; j < ne; ++j) {
                const float x = ggml_get_f32_1d(p, (int) j);
                const float gi = g[i] * gnorm_scale;
                m[i] = m[i] * beta1 + gi * (1.0f - beta1);
                v[i] = v[i] * beta2 + gi * gi * (1.0f - beta2);
                const float mh = m[i] * beta1h;
                const float vh = sqrtf(v[i] * beta2h) + eps;
                ggml_set_f32_1d(p, (int) j, x * (1.0f - p_decay) - mh / vh);
                ++i;
            }
        }

        if (!eval.run(g, nx, &schedule, &fx, &cancel)) {
            return GGML_OPT_RESULT_CANCELLED;
        }
        opt->loss_after = fx;

        // relative change of the loss, measured against its magnitude
        const float change = fabsf(fx - opt->adam.prev_loss);
        if ((fx != 0.0f ? change / fabsf(fx) : change) < params.adam.f_tolerance) {
            return GGML_OPT_RESULT_OK;
        }

        if (pf) {
            const int pos = (iter0 + t) % params.past_window;
            if (iter0 + t >= params.past_window) {
                const float rate = (pf[pos] - fx) / fx;
                if (fabsf(rate) < params.past_delta) {
                    return GGML_OPT_RESULT_OK;
                }
            }
            pf[pos] = fx;
        }

        if (params.patience > 0 && out_of_patience(opt->adam, fx, params.patience)) {
            return GGML_OPT_RESULT_OK;
        }

        opt->adam.prev_loss = fx;
    }

    return GGML_OPT_RESULT_NOT_CONVERGED;
}

// ---- L-BFGS ----

float dot(int n, const float * a, const float * b) {
    float s;
    ggml_vec_dot_f32(n, &s, a, b);
    return s;
}

struct lbfgs_eval {
    const evaluator * eval;
    const std::vector<ggml_tensor *> * ps;
    int nx;

    // Writes x into the parameters and evaluates the loss and its gradient there.
    bool at(const float * x, float * g, float * fx, bool * cancel) const {
        set_params(*ps, x);
        float schedule = 0.0f;  // the line search has no schedule to offer
        return eval->run(g, nx, &schedule, fx, cancel);
    }
};

int linesearch_backtracking(const ggml_opt_params * params, int nx, float * x, float * fx, float * g, float * d,
                            float * step, const float * xp, const lbfgs_eval & le, bool * cancel) {
    const float dec = 0.5f;
    const float inc = 2.1f;

    if (*step <= 0.0f) {
        return GGML_LS_BAD_STEP;
    }

    // initial gradient in the search direction
    const float dginit = dot(nx, g, d);
    if (dginit > 0.0f) {
        return GGML_LS_NOT_DESCENT;
    }

    const float finit = *fx;
    const float dgtest = params->lbfgs.decrease_tol * dginit;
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
        if (*fx > finit + (*step) * dgtest) {
            width = dec;
        } else {
            if (params->lbfgs.search_kind == GGML_LS_ARMIJO) {
                return count;
            }
            const float dg = dot(nx, g, d);
            if (dg < params->lbfgs.wolfe * dginit) {
                width = inc;
            } else {
                if (params->lbfgs.search_kind == GGML_LS_WOLFE) {
                    return count;
                }
                if (dg > -params->lbfgs.wolfe * dginit) {
                    width = dec;
                } else {
                    return count;  // strong Wolfe condition holds
                }
            }
        }

        if (*step < params->lbfgs.min_step) {
            return GGML_LS_STEP_TOO_SMALL;
        }
        if (*step > params->lbfgs.max_step) {
            return GGML_LS_STEP_TOO_LARGE;
        }
        if (count >= params->lbfgs.max_trials) {
            return GGML_LS_TOO_MANY_TRIALS;
        }
        (*step) *= width;
    }
}

float norm_of(int n, const float * a) { return sqrtf(dot(n, a, a)); }

ggml_opt_result opt_lbfgs(ggml_context * ctx, ggml_opt_context * opt, ggml_opt_params params, ggml_tensor * f,
                          ggml_cgraph * gf, ggml_cgraph * gb, ggml_opt_callback callback, void * callback_data) {
    if (params.lbfgs.search_kind == GGML_LS_WOLFE || params.lbfgs.search_kind == GGML_LS_STRONG_WOLFE) {
        if (params.lbfgs.wolfe <= params.lbfgs.decrease_tol || 1.0f <= params.lbfgs.wolfe) {
            return GGML_OPT_RESULT_BAD_WOLFE;
        }
    }

    const int m = params.lbfgs.memory;

    int64_t nx64 = 0;
    const std::vector<ggml_tensor *> ps = collect_params(gf, &nx64);
    const int nx = (int) nx64;

    if ((opt->params.type != params.type) || (opt->param_count != nx) ||
        (opt->params.past_window != params.past_window) || (opt->params.lbfgs.memory != params.lbfgs.memory)) {
        const int iteration = opt->iteration;
        ggml_opt_init(ctx, opt, params, nx);
        opt->iteration = iteration;
    }
    if (!lbfgs_state_ok(opt)) {
        return GGML_OPT_RESULT_NO_CONTEXT;
    }

    ggml_cplan cplan;
    if (!make_plan(ctx, gb, params.n_threads, &cplan)) {
        return GGML_OPT_RESULT_NO_CONTEXT;
    }

    float * x = fdata(opt->lbfgs.x);
    float * xp = fdata(opt->lbfgs.x_prev);
    float * g = fdata(opt->lbfgs.g);
    float * gp = fdata(opt->lbfgs.g_prev);
    float * d = fdata(opt->lbfgs.dir);
    float * pf = params.past_window > 0 ? fdata(opt->lbfgs.past_losses) : nullptr;
    float * lm_alpha = fdata(opt->lbfgs.mem_alpha);
    float * lm_ys = fdata(opt->lbfgs.mem_ys);
    float * lm_s = fdata(opt->lbfgs.mem_s);
    float * lm_y = fdata(opt->lbfgs.mem_y);

    bool cancel = false;
    const int n_accum = params.accum_steps > 1 ? params.accum_steps : 1;
    const evaluator eval = {f, gf, gb, &cplan, &ps, n_accum, callback, callback_data};
    const lbfgs_eval le = {&eval, &ps, nx};

    get_params(ps, x);

    float fx = 0.0f;
    if (!le.at(x, g, &fx, &cancel)) {
        return GGML_OPT_RESULT_CANCELLED;
    }
    opt->loss_before = fx;
    opt->loss_after = fx;

    // search direction = -gradient
    for (int i = 0; i < nx; ++i) {
        d[i] = -g[i];
    }

    float xnorm = norm_of(nx, x);
    const float gnorm0 = norm_of(nx, g);
    if (xnorm < 1.0f) {
        xnorm = 1.0f;
    }
    if (gnorm0 / xnorm <= params.lbfgs.epsilon) {
        return GGML_OPT_RESULT_OK;  // already at a minimiser
    }

    if (opt->fresh) {
        if (pf) {
            pf[0] = fx;
        }
        opt->lbfgs.best_loss = fx;
        opt->lbfgs.step = 1.0f / norm_of(nx, d);
        opt->lbfgs.j = 0;
        opt->lbfgs.k = 1;
        opt->lbfgs.end = 0;
        opt->lbfgs.stall_count = 0;
        opt->fresh = false;
    }

    float & step = opt->lbfgs.step;
    int & j = opt->lbfgs.j;
    int & k = opt->lbfgs.k;
    int & end = opt->lbfgs.end;

    int it = 0;
    while (true) {
        for (int i = 0; i < nx; ++i) {
            xp[i] = x[i];
            gp[i] = g[i];
        }

        const int ls = linesearch_backtracking(&params, nx, x, &fx, g, d, &step, xp, le, &cancel);
        if (cancel) {
            return GGML_OPT_RESULT_CANCELLED;
        }
        if (ls < 0) {
            // back to the last accepted point, in the state and in the parameters
            for (int i = 0; i < nx; ++i) {
                x[i] = xp[i];
                g[i] = gp[i];
            }
            set_params(ps, x);
            return (ggml_opt_result) ls;
        }

        opt->loss_after = fx;

        xnorm = norm_of(nx, x);
        const float gnorm = norm_of(nx, g);
        if (xnorm < 1.0f) {
            xnorm = 1.0f;
        }
        if (gnorm / xnorm <= params.lbfgs.epsilon) {
            return GGML_OPT_RESULT_OK;
        }

        if (pf) {
            if (params.past_window <= k) {
                const float rate = (pf[k % params.past_window] - fx) / fx;
                if (fabsf(rate) < params.past_delta) {
                    return GGML_OPT_RESULT_OK;
                }
            }
            pf[k % params.past_window] = fx;
        }

        if (params.patience > 0 && out_of_patience(opt->lbfgs, fx, params.patience)) {
            return GGML_OPT_RESULT_OK;
        }

        if (params.lbfgs.iterations != 0 && params.lbfgs.iterations <= it) {
            return GGML_OPT_RESULT_NOT_CONVERGED;
        }

        // newest correction pair: s = x - x_prev, y = g - g_prev
        float * s_end = lm_s + (size_t) end * nx;
        float * y_end = lm_y + (size_t) end * nx;
        for (int i = 0; i < nx; ++i) {
            s_end[i] = x[i] - xp[i];
            y_end[i] = g[i] - gp[i];
        }
        const float ys = dot(nx, y_end, s_end);
        const float yy = dot(nx, y_end, y_end);
        lm_ys[end] = ys;

        const int bound = (m <= k) ? m : k;
        ++k;
        ++it;
        end = (end + 1) % m;

        // two-loop recursion for the new direction
        for (int i = 0; i < nx; ++i) {
            d[i] = -g[i];
        }
        j = end;
        for (int i = 0; i < bound; ++i) {
            j = (j + m - 1) % m;
            const float * sj = lm_s + (size_t) j * nx;
            const float * yj = lm_y + (size_t) j * nx;
            lm_alpha[j] = dot(nx, sj, d) / lm_ys[j];
            const float a = -lm_alpha[j];
            for (int e = 0; e < nx; ++e) {
                d[e] = d[e] + a * yj[e];
            }
        }

        const float scale = ys / yy;
        for (int e = 0; e < nx; ++e) {
            d[e] = d[e] * scale;
        }

        for (int i = 0; i < bound; ++i) {
            const float * sj = lm_s + (size_t) j * nx;
            const float * yj = lm_y + (size_t) j * nx;
            const float beta = dot(nx, yj, d) / lm_ys[j];
            const float a = lm_alpha[j] - beta;
            for (int e = 0; e < nx; ++e) {
                d[e] = d[e] + a * sj[e];
            }
            j = (j + 1) % m;
        }

        step = 1.0f;
    }
}

// The defaults both kinds share; only the patience differs.
void set_shared_defaults(ggml_opt_params & p, ggml_opt_type type, int patience) {
    p.type = type;
    p.graph_size = GGML_DEFAULT_GRAPH_SIZE;
    p.n_threads = 1;
    p.past_window = 0;
    p.past_delta = 1e-5f;
    p.patience = patience;
    p.print_forward = true;
    p.print_backward = true;
    p.accum_steps = 1;
}

}  // namespace

extern "C" {

GGML_API struct ggml_opt_params ggml_opt_default_params(enum ggml_opt_type type) {
    struct ggml_opt_params result;
    memset(&result, 0, sizeof result);

    switch (type) {
        case GGML_OPT_KIND_ADAM:
            set_shared_defaults(result, GGML_OPT_KIND_ADAM, 100);
            result.adam.iterations = 10000;
            result.adam.schedule = 1.0f;
            result.adam.weight_decay = 0.0f;
            result.adam.decay_min_dims = 2;
            result.adam.learning_rate = 0.001f;
            result.adam.beta1 = 0.9f;
            result.adam.beta2 = 0.999f;
            result.adam.epsilon = 1e-8f;
            result.adam.f_tolerance = 1e-5f;
            result.adam.g_tolerance = 1e-3f;
            result.adam.grad_clip = 0.0f;
            break;
        case GGML_OPT_KIND_LBFGS:
            set_shared_defaults(result, GGML_OPT_KIND_LBFGS, 0);
            result.lbfgs.memory = 6;
            result.lbfgs.iterations = 100;
            result.lbfgs.max_trials = 20;
            result.lbfgs.epsilon = 1e-5f;
            result.lbfgs.decrease_tol = 1e-4f;
            result.lbfgs.wolfe = 0.9f;
            result.lbfgs.min_step = 1e-20f;
            result.lbfgs.max_step = 1e20f;
            result.lbfgs.search_kind = GGML_LS_WOLFE;
            break;
    }
    return result;
}

GGML_API void ggml_opt_init(struct ggml_context * ctx, struct ggml_opt_context * opt, struct ggml_opt_params params,
                            int64_t nx) {
    opt->ctx = ctx;
    opt->params = params;
    opt->iteration = 0;
    opt->param_count = nx;
    opt->fresh = true;

    if (opt->ctx == nullptr) {
        // exactly the room the state tensors take
        size_t ctx_size = 0;
        const size_t ovh = ggml_tensor_overhead();
        const size_t fs = sizeof(float);
        if (params.type == GGML_OPT_KIND_ADAM) {
            ctx_size += 3 * GGML_MEM_ALIGN + 3 * ovh + 3 * fs * (size_t) nx;
        } else if (params.type == GGML_OPT_KIND_LBFGS) {
            const size_t mem = (size_t) params.lbfgs.memory;
            ctx_size += 9 * GGML_MEM_ALIGN + 9 * ovh +
                        fs * (5 * (size_t) nx + 2 * mem + 2 * (size_t) nx * mem);
        }
        if (params.past_window > 0) {
            ctx_size += GGML_MEM_ALIGN + ovh + fs * (size_t) params.past_window;
        }
        struct ggml_init_params ctx_params = {ctx_size, nullptr, false};
        opt->ctx = ggml_init(ctx_params);
    }

    memset(&opt->adam, 0, sizeof opt->adam);
    memset(&opt->lbfgs, 0, sizeof opt->lbfgs);
    ggml_context * c = opt->ctx;
    if (c == nullptr) {
        return;  // the run reports the missing state
    }
    auto zeroed = [](ggml_tensor * t) {
        if (t && t->data) {
            ggml_set_zero(t);  // a tensor of no elements has no data to clear
        }
        return t;
    };

    switch (params.type) {
        case GGML_OPT_KIND_ADAM:
            opt->adam.g = ggml_new_tensor_1d(c, GGML_TYPE_F32, nx);
            opt->adam.m = zeroed(ggml_new_tensor_1d(c, GGML_TYPE_F32, nx));
            opt->adam.v = zeroed(ggml_new_tensor_1d(c, GGML_TYPE_F32, nx));
            opt->adam.past_losses =
                params.past_window > 0 ? zeroed(ggml_new_tensor_1d(c, GGML_TYPE_F32, params.past_window)) : nullptr;
            break;
        case GGML_OPT_KIND_LBFGS: {
            const int m = params.lbfgs.memory;
            opt->lbfgs.x = zeroed(ggml_new_tensor_1d(c, GGML_TYPE_F32, nx));
            opt->lbfgs.x_prev = zeroed(ggml_new_tensor_1d(c, GGML_TYPE_F32, nx));
            opt->lbfgs.g = zeroed(ggml_new_tensor_1d(c, GGML_TYPE_F32, nx));
            opt->lbfgs.g_prev = zeroed(ggml_new_tensor_1d(c, GGML_TYPE_F32, nx));
            opt->lbfgs.dir = zeroed(ggml_new_tensor_1d(c, GGML_TYPE_F32, nx));
            opt->lbfgs.past_losses =
                params.past_window > 0 ? zeroed(ggml_new_tensor_1d(c, GGML_TYPE_F32, params.past_window)) : nullptr;
            opt->lbfgs.mem_alpha = zeroed(ggml_new_tensor_1d(c, GGML_TYPE_F32, m));
            opt->lbfgs.mem_ys = zeroed(ggml_new_tensor_1d(c, GGML_TYPE_F32, m));
            opt->lbfgs.mem_s = zeroed(ggml_new_tensor_2d(c, GGML_TYPE_F32, nx, m));
            opt->lbfgs.mem_y = zeroed(ggml_new_tensor_2d(c, GGML_TYPE_F32, nx, m));
            break;
        }
    }
}

GGML_API enum ggml_opt_result ggml_opt_resume_g(struct ggml_context * ctx, struct ggml_opt_context * opt,
                                                struct ggml_tensor * f, struct ggml_cgraph * gf,
                                                struct ggml_cgraph * gb, ggml_opt_callback callback,
                                                void * callback_data) {
    enum ggml_opt_result result = GGML_OPT_RESULT_OK;
    switch (opt->params.type) {
        case GGML_OPT_KIND_ADAM:
            result = opt_adam(ctx, opt, opt->params, f, gf, gb, callback, callback_data);
            break;
        case GGML_OPT_KIND_LBFGS:
            result = opt_lbfgs(ctx, opt, opt->params, f, gf, gb, callback, callback_data);
            break;
    }

    if (opt->params.print_forward) {
        ggml_graph_print(gf);
        ggml_graph_dump_dot(gf, nullptr, "opt-forward.dot");
    }
    if (opt->params.print_backward) {
        ggml_graph_print(gb);
        ggml_graph_dump_dot(gb, gf, "opt-backward.dot");
    }
    return result;
}

GGML_API enum ggml_opt_result ggml_opt_resume(struct ggml_context * ctx, struct ggml_opt_context * opt,
                                              struct ggml_tensor * f) {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx, opt->params.graph_size, true);
    if (gf == nullptr) {
        return GGML_OPT_RESULT_NO_CONTEXT;
    }
    ggml_build_forward_expand(gf, f);

    struct ggml_cgraph * gb = ggml_graph_dup(ctx, gf);
    if (gb == nullptr) {
        return GGML_OPT_RESULT_NO_CONTEXT;
    }
    ggml_build_backward_expand(ctx, gf, gb, true);

    return ggml_opt_resume_g(ctx, opt, f, gf, gb, nullptr, nullptr);
}

GGML_API enum ggml_opt_result ggml_opt(struct ggml_context * ctx, struct ggml_opt_params params,
                                       struct ggml_tensor * f) {
    bool free_ctx = false;
    if (ctx == nullptr) {
        struct ggml_init_params params_ctx = {16 * 1024 * 1024, nullptr, false};
        ctx = ggml_init(params_ctx);
        if (ctx == nullptr) {
            return GGML_OPT_RESULT_NO_CONTEXT;
        }
        free_ctx = true;
    }

    struct ggml_opt_context opt;
    ggml_opt_init(ctx, &opt, params, 0);
    const enum ggml_opt_result result = ggml_opt_resume(ctx, &opt, f);

    if (free_ctx) {
        ggml_free(ctx);
    }
    return result;
}

}  // extern "C"
