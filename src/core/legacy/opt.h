// Optimisers of the legacy record family: Adam, and L-BFGS (two-loop recursion, backtracking line
// search with the Armijo or the Wolfe test) over all parameters of a scalar function taken as one
// flat vector. Written once as templates over the generation's policy P and its optimiser face O;
// the generation's parameter block has the same fields in every legacy generation and is read
// directly.
//
// The current library's optimisers (core/tensor/opt.h) run on other records, with a callback,
// a schedule, weight decay and gradient accumulation, and a strong-Wolfe test; their line search
// and updates are not the same algorithm, so nothing is shared with them.
//
// An optimiser face O holds:
//   params, graph          the generation's parameter block and graph record
//   max_params             the most parameter tensors one function may have
//   keep                   whether the backward graph is built on fresh gradient tensors
//   own_context()          a 16 MiB context of the optimiser's own, or none
//   free_context(ctx)
//   build_forward(f), build_backward(ctx, gf *, keep), reset(g *), compute(ctx, g *),
//   print(g *), dump_dot(gb *, gf *, filename)    the generation's graph functions
//   new_vector(ctx, n)     an F32 tensor of n elements in ctx
// and may hold (a generation without them gets the plain loops of `flat`):
//   dot(n, a, b)           the dot products and norms of the optimisers
//   adam_mad(n, y, x, v)   y += x * v in Adam's moment updates
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "core/legacy/access.h"

namespace lectern::core::legacy {

// The results, numbered alike in every legacy generation.
enum opt_result : int {
    opt_ok = 0,
    opt_did_not_converge = 1,
    opt_no_context = 2,
    opt_invalid_wolfe = 3,
    ls_fail = -128,
    ls_minimum_step = -127,
    ls_maximum_step = -126,
    ls_maximum_iterations = -125,
    ls_invalid_parameters = -124,
};

// Plain single-precision loops over the flat vectors: one order of rounding on every machine.
namespace flat {

inline float dot(int n, const float * a, const float * b) {
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}
inline float norm(int n, const float * a) { return sqrtf(dot(n, a, a)); }
inline void copy(int n, float * dst, const float * src) {
    for (int i = 0; i < n; ++i) dst[i] = src[i];
}
inline void neg(int n, float * dst, const float * src) {
    for (int i = 0; i < n; ++i) dst[i] = -src[i];
}
inline void scale(int n, float * y, float v) {
    for (int i = 0; i < n; ++i) y[i] *= v;
}
// y += x * v
inline void mad(int n, float * y, const float * x, float v) {
    for (int i = 0; i < n; ++i) y[i] += x[i] * v;
}
inline void sub(int n, float * z, const float * x, const float * y) {
    for (int i = 0; i < n; ++i) z[i] = x[i] - y[i];
}

}  // namespace flat

// Whether a face brings its own dot product or Adam multiply-add.
template <typename O, typename = void>
struct face_has_dot : std::false_type {};
template <typename O>
struct face_has_dot<O, std::void_t<decltype(O::dot(0, (const float *)nullptr, (const float *)nullptr))>>
    : std::true_type {};
template <typename O, typename = void>
struct face_has_adam_mad : std::false_type {};
template <typename O>
struct face_has_adam_mad<O, std::void_t<decltype(O::adam_mad(0, (float *)nullptr, (const float *)nullptr, 0.0f))>>
    : std::true_type {};

// The defaults of a generation's parameter block for Adam (0) and L-BFGS (1); every field the
// other method reads stays 0, and other types give an all-zero block.
template <typename Params>
Params default_params(int type) {
    Params r = {};
    if (type != 0 && type != 1) return r;
    r.type = static_cast<decltype(r.type)>(type);
    r.n_threads = 1;
    r.past = 0;
    r.delta = 1e-5f;
    r.print_forward_graph = true;
    r.print_backward_graph = true;
    if (type == 0) {
        r.max_no_improvement = 100;
        r.adam.n_iter = 10000;
        r.adam.alpha = 0.001f;
        r.adam.beta1 = 0.9f;
        r.adam.beta2 = 0.999f;
        r.adam.eps = 1e-8f;
        r.adam.eps_f = 1e-5f;
        r.adam.eps_g = 1e-3f;
    } else {
        r.max_no_improvement = 0;
        r.lbfgs.m = 6;
        r.lbfgs.n_iter = 100;
        r.lbfgs.max_linesearch = 20;
        r.lbfgs.eps = 1e-5f;
        r.lbfgs.ftol = 1e-4f;
        r.lbfgs.wolfe = 0.9f;
        r.lbfgs.min_step = 1e-20f;
        r.lbfgs.max_step = 1e20f;
        r.lbfgs.linesearch = static_cast<decltype(r.lbfgs.linesearch)>(1);  // Wolfe
    }
    return r;
}

template <typename P, typename O>
struct opt_ops {
    using tensor = typename P::tensor;
    using context = typename P::context;
    using graph = typename O::graph;
    using params = typename O::params;

    static constexpr float ls_dec = 0.5f;
    static constexpr float ls_inc = 2.1f;

    // One run: the graphs, the function, its parameters in forward order and their element count.
    struct run {
        context * ctx;
        graph * gf;
        graph * gb;
        tensor * f;
        tensor * ps[O::max_params];
        int np;
        int nx;
    };

    static float * data(tensor * t) { return static_cast<float *>(t->data); }

    static float dot(int n, const float * a, const float * b) {
        if constexpr (face_has_dot<O>::value) {
            return O::dot(n, a, b);
        } else {
            return flat::dot(n, a, b);
        }
    }
    static float norm(int n, const float * a) { return sqrtf(dot(n, a, a)); }
    static void adam_mad(int n, float * y, const float * x, float v) {
        if constexpr (face_has_adam_mad<O>::value) {
            O::adam_mad(n, y, x, v);
        } else {
            flat::mad(n, y, x, v);
        }
    }

    static void collect(run & r) {
        r.np = 0;
        r.nx = 0;
        for (int i = 0; i < r.gf->n_nodes; ++i) {
            tensor * node = r.gf->nodes[i];
            if (!node->is_param) continue;
            if (!(r.np < O::max_params)) P::fail(__LINE__, "np < GGML_MAX_PARAMS");
            r.ps[r.np++] = node;
            r.nx += (int)nelements(node);
        }
    }

    // A packed F32 tensor's flat index order is its memory order: it is copied whole, with the
    // same values the element accessors would give.
    static bool packed_f32(const tensor * t) {
        return (int)t->type == P::F32 && t->nb[0] == sizeof(float) && t->nb[1] == t->nb[0] * (size_t)t->ne[0] &&
               t->nb[2] == t->nb[1] * (size_t)t->ne[1] && t->nb[3] == t->nb[2] * (size_t)t->ne[2];
    }

    static void read_flat(const tensor * t, float * dst) {
        const int n = (int)nelements(t);
        if (packed_f32(t)) {
            memcpy(dst, t->data, (size_t)n * sizeof(float));
            return;
        }
        for (int j = 0; j < n; ++j) dst[j] = get_f32_1d<P>(t, j);
    }

    static void get_params(const run & r, float * x) {
        for (int p = 0; p < r.np; ++p) {
            read_flat(r.ps[p], x);
            x += nelements(r.ps[p]);
        }
    }

    static void set_params(const run & r, const float * x) {
        for (int p = 0; p < r.np; ++p) {
            tensor * t = r.ps[p];
            const int n = (int)nelements(t);
            if (packed_f32(t)) {
                memcpy(t->data, x, (size_t)n * sizeof(float));
            } else {
                for (int j = 0; j < n; ++j) set_f32_1d<P>(t, j, x[j]);
            }
            x += n;
        }
    }

    static void get_grads(const run & r, float * g) {
        for (int p = 0; p < r.np; ++p) {
            read_flat(r.ps[p]->grad, g);
            g += nelements(r.ps[p]);
        }
    }

    // Zeroes the gradients, seeds f's with 1, computes forward and backward values; f's value.
    static float evaluate(const run & r) {
        O::reset(r.gf);
        fill_f32<P>(r.f->grad, 1.0f);
        O::compute(r.ctx, r.gb);
        return get_f32_1d<P>(r.f, 0);
    }

    static bool is_scalar(const tensor * t) { return t->ne[0] == 1 && t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1; }

    // Adam's convergence test on the change of f. The change is taken relative to |fx|, so a
    // function whose values are negative converges by the same test as a positive one; at 0 the
    // absolute change is compared.
    static bool small_change(float fx, float fx_prev, float eps_f) {
        const float change = fabsf(fx - fx_prev);
        return fx != 0.0f ? change / fabsf(fx) < eps_f : change < eps_f;
    }

    static int adam(run & r, const params & p) {
        if (!is_scalar(r.f)) P::fail(__LINE__, "ggml_is_scalar(f)");
        r.gf->n_threads = p.n_threads;
        r.gb->n_threads = p.n_threads;
        collect(r);
        const int nx = r.nx;

        float * x = data(O::new_vector(r.ctx, nx));
        float * g1 = data(O::new_vector(r.ctx, nx));
        float * g2 = data(O::new_vector(r.ctx, nx));
        float * m = data(O::new_vector(r.ctx, nx));
        float * v = data(O::new_vector(r.ctx, nx));
        float * mh = data(O::new_vector(r.ctx, nx));
        float * vh = data(O::new_vector(r.ctx, nx));
        float * pf = p.past > 0 ? data(O::new_vector(r.ctx, p.past)) : nullptr;
        for (int i = 0; i < nx; ++i) m[i] = v[i] = 0.0f;

        const float alpha = p.adam.alpha;
        const float beta1 = p.adam.beta1;
        const float beta2 = p.adam.beta2;
        const float eps = p.adam.eps;

        get_params(r, x);
        float fx_prev = evaluate(r);
        if (pf) pf[0] = fx_prev;
        float fx_best = fx_prev;
        int n_no_improvement = 0;

        if (p.adam.n_iter < 1) return opt_did_not_converge;

        for (int t = 0; t < p.adam.n_iter; ++t) {
            get_grads(r, g1);
            // m = beta1 m + (1 - beta1) g1, v = beta2 v + (1 - beta2) g1^2: a scaling, then a
            // multiply-add in the face's rounding.
            flat::scale(nx, m, beta1);
            adam_mad(nx, m, g1, 1.0f - beta1);
            for (int i = 0; i < nx; ++i) g2[i] = g1[i] * g1[i];
            flat::scale(nx, v, beta2);
            adam_mad(nx, v, g2, 1.0f - beta2);
            const float c1 = alpha / (1.0f - powf(beta1, (float)(t + 1)));
            const float c2 = 1.0f / (1.0f - powf(beta2, (float)(t + 1)));
            for (int i = 0; i < nx; ++i) {
                mh[i] = m[i] * c1;
                vh[i] = sqrtf(v[i] * c2) + eps;
                x[i] = x[i] - mh[i] / vh[i];
            }
            set_params(r, x);
            const float fx = evaluate(r);

            if (small_change(fx, fx_prev, p.adam.eps_f)) return opt_ok;
            if (pf) {
                if (p.past <= t) {
                    const float rate = (pf[t % p.past] - fx) / fx;
                    if (fabsf(rate) < p.delta) return opt_ok;
                }
                pf[t % p.past] = fx;
            }
            if (p.max_no_improvement > 0) {
                if (fx < fx_best) {
                    fx_best = fx;
                    n_no_improvement = 0;
                } else if (++n_no_improvement >= p.max_no_improvement) {
                    return opt_ok;
                }
            }
            fx_prev = fx;
        }
        return opt_did_not_converge;
    }

    // Backtracking from xp along d; the count of evaluations, or a negative result. x, g and fx
    // hold the last trial point.
    static int linesearch(const run & r, const params & p, float * fx, float * x, float * g, const float * xp,
                          const float * d, float * step) {
        const int nx = r.nx;
        if (*step <= 0.0f) return ls_invalid_parameters;
        const float dginit = dot(nx, g, d);
        if (dginit > 0.0f) return ls_fail;

        const float finit = *fx;
        const float dgtest = p.lbfgs.ftol * dginit;
        int count = 0;
        for (;;) {
            flat::copy(nx, x, xp);
            flat::mad(nx, x, d, *step);
            set_params(r, x);
            *fx = evaluate(r);
            get_grads(r, g);
            ++count;

            float width;
            if (*fx > finit + *step * dgtest) {
                width = ls_dec;
            } else {
                if (p.lbfgs.linesearch == 0) return count;
                const float dg = dot(nx, g, d);
                if (dg < p.lbfgs.wolfe * dginit) {
                    width = ls_inc;
                } else {
                    return count;
                }
            }
            if (*step < p.lbfgs.min_step) return ls_minimum_step;
            if (*step > p.lbfgs.max_step) return ls_maximum_step;
            if (count >= p.lbfgs.max_linesearch) return ls_maximum_iterations;
            *step *= width;
        }
    }

    struct memory_entry {
        float alpha;
        float ys;
        float * s;
        float * y;
    };

    static int lbfgs(run & r, const params & p) {
        const int ls_kind = (int)p.lbfgs.linesearch;
        if (ls_kind == 1 || ls_kind == 2) {
            if (p.lbfgs.wolfe <= p.lbfgs.ftol || 1.0f <= p.lbfgs.wolfe) return opt_invalid_wolfe;
        }
        // The memory index is taken modulo m: without a slot there is nothing to run.
        const int m = p.lbfgs.m;
        if (m < 1) return ls_invalid_parameters;

        r.gf->n_threads = p.n_threads;
        r.gb->n_threads = p.n_threads;
        collect(r);
        const int nx = r.nx;

        float * x = data(O::new_vector(r.ctx, nx));
        float * xp = data(O::new_vector(r.ctx, nx));
        float * g = data(O::new_vector(r.ctx, nx));
        float * gp = data(O::new_vector(r.ctx, nx));
        float * d = data(O::new_vector(r.ctx, nx));
        float * pf = p.past > 0 ? data(O::new_vector(r.ctx, p.past)) : nullptr;
        std::unique_ptr<memory_entry[]> lm(new memory_entry[m]);
        for (int i = 0; i < m; ++i) {
            lm[i].alpha = 0.0f;
            lm[i].ys = 0.0f;
            lm[i].s = data(O::new_vector(r.ctx, nx));
            lm[i].y = data(O::new_vector(r.ctx, nx));
        }

        get_params(r, x);
        set_params(r, x);
        float fx = evaluate(r);
        get_grads(r, g);
        if (pf) pf[0] = fx;
        float fx_best = fx;

        flat::neg(nx, d, g);
        float xnorm = norm(nx, x);
        float gnorm = norm(nx, g);
        if (xnorm < 1.0f) xnorm = 1.0f;
        if (gnorm / xnorm <= p.lbfgs.eps) return opt_ok;

        float step = 1.0f / norm(nx, d);
        int k = 1;
        int end = 0;
        int n_no_improvement = 0;

        for (;;) {
            flat::copy(nx, xp, x);
            flat::copy(nx, gp, g);

            const int ls = linesearch(r, p, &fx, x, g, xp, d, &step);
            if (ls < 0) {
                // The rejected trial point must not stay in the parameters.
                flat::copy(nx, x, xp);
                flat::copy(nx, g, gp);
                set_params(r, x);
                return ls;
            }

            xnorm = norm(nx, x);
            gnorm = norm(nx, g);
            if (xnorm < 1.0f) xnorm = 1.0f;
            if (gnorm / xnorm <= p.lbfgs.eps) return opt_ok;

            if (pf) {
                if (p.past <= k) {
                    const float rate = (pf[k % p.past] - fx) / fx;
                    if (fabsf(rate) < p.delta) return opt_ok;
                }
                pf[k % p.past] = fx;
            }
            if (p.max_no_improvement > 0) {
                if (fx < fx_best) {
                    fx_best = fx;
                    n_no_improvement = 0;
                } else if (++n_no_improvement >= p.max_no_improvement) {
                    return opt_ok;
                }
            }
            if (p.lbfgs.n_iter != 0 && p.lbfgs.n_iter <= k) return opt_did_not_converge;

            flat::sub(nx, lm[end].s, x, xp);
            flat::sub(nx, lm[end].y, g, gp);
            const float ys = dot(nx, lm[end].y, lm[end].s);
            const float yy = dot(nx, lm[end].y, lm[end].y);
            lm[end].ys = ys;

            const int bound = m <= k ? m : k;
            ++k;
            end = (end + 1) % m;

            flat::neg(nx, d, g);
            int j = end;
            for (int i = 0; i < bound; ++i) {
                j = (j + m - 1) % m;
                lm[j].alpha = dot(nx, lm[j].s, d) / lm[j].ys;
                flat::mad(nx, d, lm[j].y, -lm[j].alpha);
            }
            flat::scale(nx, d, ys / yy);
            for (int i = 0; i < bound; ++i) {
                const float beta = dot(nx, lm[j].y, d) / lm[j].ys;
                flat::mad(nx, d, lm[j].s, lm[j].alpha - beta);
                j = (j + 1) % m;
            }
            step = 1.0f;
        }
    }

    // The backward graph put fresh gradient tensors, or the nodes accumulating into them, into
    // the forward nodes' grad fields. When they live in the optimiser's own context, which is
    // about to be freed, every node gets its gradient from before the call back (gb keeps them),
    // holding the last gradient's values, so no grad field is left pointing into freed memory.
    static void hand_back_gradients(graph * gf, const graph * gb) {
        for (int i = 0; i < gf->n_nodes; ++i) {
            tensor * seed = gb->grads[i];
            const tensor * fresh = gf->nodes[i]->grad;
            if (seed == nullptr || fresh == nullptr || seed == fresh) continue;
            if (seed->data != nullptr && fresh->data != nullptr && seed->data != fresh->data) {
                memcpy(seed->data, fresh->data, (size_t)fresh->ne[3] * fresh->nb[3]);
            }
            gf->nodes[i]->grad = seed;
        }
    }

    static int opt(context * ctx, const params & p, tensor * f) {
        bool own = false;
        if (ctx == nullptr) {
            ctx = O::own_context();
            if (ctx == nullptr) return opt_no_context;
            own = true;
        }
        std::unique_ptr<graph> gf(new graph);
        std::unique_ptr<graph> gb(new graph);
        *gf = O::build_forward(f);
        *gb = O::build_backward(ctx, gf.get(), O::keep);

        run r{};
        r.ctx = ctx;
        r.gf = gf.get();
        r.gb = gb.get();
        r.f = f;

        int result = opt_ok;
        switch ((int)p.type) {
            case 0:
                result = adam(r, p);
                break;
            case 1:
                result = lbfgs(r, p);
                break;
            default:
                break;
        }

        if (p.print_forward_graph) {
            O::print(gf.get());
            O::dump_dot(gf.get(), nullptr, "opt-forward.dot");
        }
        if (p.print_backward_graph) {
            O::print(gb.get());
            O::dump_dot(gb.get(), gf.get(), "opt-backward.dot");
        }
        // Built without fresh tensors, the grad fields now point at accumulation nodes over the
        // seeds; a later backward graph would add onto those and count every contribution again,
        // so they go back to the seeds in any context.
        if (own || !O::keep) hand_back_gradients(gf.get(), gb.get());
        if (own) O::free_context(ctx);
        return result;
    }
};

}  // namespace lectern::core::legacy
