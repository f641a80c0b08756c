// The fusion planner and the per-head attention chain (see fusion.h).
#include "ggml/fusion.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>

#include <time.h>

#include "core/exec/head_split.h"
#include "core/exec/spin_wait.h"
#include "ggml/compute.h"
#include "ggml/cpu/ops.h"
#include "ggml/op_table.h"

namespace lectern::fusion {

namespace {

std::atomic<bool> g_enabled{true};
std::atomic<bool> g_chaining{true};

// A node that computes nothing: its result is a view of its operand's memory.
bool is_view_node(const ggml_tensor * node) {
    return node->op == GGML_OP_NONE || lectern::ops::op_table[node->op].view;
}

// The next node from i on that computes something, or n_nodes.
int next_compute(const ggml_cgraph * cgraph, int i) {
    while (i < cgraph->n_nodes && is_view_node(cgraph->nodes[i])) ++i;
    return i;
}

bool declines_all(const executor_rules & r, const ggml_cgraph * cgraph, int first, int last) {
    for (int i = first; i <= last; ++i) {
        if (!ggml_device_declines(r.hooks, cgraph->nodes[i])) return false;
    }
    return true;
}


bool single_plane(const ggml_tensor * t) { return t->ne[3] == 1; }

// A tensor of an attention seen head by head: head h's bytes are [base + h * stride, + len) when
// stride is not 0; a tensor every head reads whole has stride 0 and all of its bytes in len. step:
// the place in a head's chain where the tensor is read or written.
struct head_slices {
    const ggml_tensor * t;
    const char * base;
    size_t stride;
    size_t len;
    size_t total;
    int step;
};

struct slices_only {
    const ggml_tensor * t;
    const char * base;
    size_t stride, len, total;
};

head_slices with_step(const slices_only & s, int step) { return {s.t, s.base, s.stride, s.len, s.total, step}; }

slices_only shared_slices(const ggml_tensor * t) {
    if (t == nullptr) return {nullptr, nullptr, 0, 0, 0};
    return {t, static_cast<const char *>(t->data), 0, ggml_nbytes(t), ggml_nbytes(t)};
}

slices_only head_slices_of(const ggml_tensor * t, int dim) {
    ggml_tensor one = *t;
    one.ne[dim] = 1;
    return {t, static_cast<const char *>(t->data), t->nb[dim], ggml_nbytes(&one), ggml_nbytes(t)};
}

// The merged heads: d floats per head, side by side.
slices_only cont_slices(const ggml_tensor * t, int64_t d, int64_t n_heads) {
    const size_t len = static_cast<size_t>(d) * sizeof(float);
    return {t, static_cast<const char *>(t->data), len, len, len * static_cast<size_t>(n_heads)};
}

// The soft-max reads each row into its scratch before it writes it: it may run in place.
constexpr int kSoftMaxStep = 1;

// Whether a result w and a tensor r of the chain may lie where they lie: r is w (each head reads
// its own head's part), they lie apart, or head by head on the same places with r read before w
// is written.
bool may_share(const head_slices & w, const head_slices & r) {
    if (w.t == r.t) return true;
    if (w.base == nullptr || r.base == nullptr || w.base + w.total <= r.base || r.base + r.total <= w.base) {
        return true;
    }
    return w.base == r.base && w.stride != 0 && w.stride == r.stride && w.len <= w.stride && r.len <= r.stride &&
           (r.step < w.step || (w.step == kSoftMaxStep && r.step == w.step && r.len == w.len));
}

using lectern::exec::heads_per_task;

// Whether the nodes from kq make one token's attention whose heads can run apart (see attention).
bool find_attention(const executor_rules & r, ggml_cgraph * cgraph, int i, attention * out, int * last) {
    ggml_tensor * kq = cgraph->nodes[i];
    if (kq->op != GGML_OP_MUL_MAT || kq->type != GGML_TYPE_F32) return false;
    const ggml_tensor * k = kq->src[0];
    const ggml_tensor * q = kq->src[1];
    const int64_t n_heads = kq->ne[2];
    if (kq->ne[1] != 1 || n_heads < 2 || !single_plane(kq) || !single_plane(k) || !single_plane(q) ||
        q->type != GGML_TYPE_F32 || q->ne[2] != n_heads || n_heads % k->ne[2] != 0) {
        return false;
    }
    if (ggml_get_n_tasks(kq, r.n_threads) < 2 || r.runs_inline(kq)) return false;

    const int j = next_compute(cgraph, i + 1);
    if (j >= cgraph->n_nodes) return false;
    ggml_tensor * sm = cgraph->nodes[j];
    const ggml_tensor * mask = sm->src[1];
    if (sm->op != GGML_OP_SOFT_MAX || sm->src[0] != kq || std::memcmp(sm->ne, kq->ne, sizeof kq->ne) != 0 ||
        !ggml_is_contiguous(sm) || !ggml_is_contiguous(kq) ||
        (mask != nullptr && (mask->type != GGML_TYPE_F32 || mask->ne[2] != 1 || mask->ne[3] != 1))) {
        return false;
    }

    const int m = next_compute(cgraph, j + 1);
    if (m >= cgraph->n_nodes) return false;
    ggml_tensor * kqv = cgraph->nodes[m];
    const ggml_tensor * v = kqv->src[0];
    if (kqv->op != GGML_OP_MUL_MAT || kqv->src[1] != sm || kqv->type != GGML_TYPE_F32 || kqv->ne[1] != 1 ||
        kqv->ne[2] != n_heads || !single_plane(kqv) || !single_plane(v) || n_heads % v->ne[2] != 0) {
        return false;
    }

    attention att;
    att.kq = i, att.sm = j, att.kqv = m, att.n_heads = static_cast<int>(n_heads);
    att.heads_per_task = heads_per_task(n_heads, std::gcd(n_heads / k->ne[2], n_heads / v->ne[2]), r.n_threads);
    int end = m;
    // The heads laid side by side: a copy of kqv permuted to [D, heads].
    const int c = next_compute(cgraph, m + 1);
    if (c < cgraph->n_nodes) {
        ggml_tensor * cont = cgraph->nodes[c];
        const ggml_tensor * perm = cont->src[0];
        if (cont->op == GGML_OP_CONT && perm != nullptr && perm->op == GGML_OP_PERMUTE && perm->src[0] == kqv &&
            perm->type == GGML_TYPE_F32 && cont->type == GGML_TYPE_F32 && ggml_is_contiguous(cont) &&
            perm->ne[0] == kqv->ne[0] && perm->ne[1] == n_heads && perm->ne[2] == 1 && perm->ne[3] == 1) {
            for (int p = m + 1; p < c; ++p) {
                if (cgraph->nodes[p] == perm) att.perm = p;
            }
            if (att.perm >= 0) {
                att.cont = c;
                end = c;
            }
        }
    }
    if (!declines_all(r, cgraph, i, end)) return false;

    // The heads write their results while others still read theirs: a result may lie on memory the
    // chain reads only where each head's result lies on that head's own input, read at an earlier
    // step of the head's chain (as the allocator lays a result on a dead input of the same shape).
    ggml_tensor * const cont = att.cont >= 0 ? cgraph->nodes[att.cont] : nullptr;
    // The soft-max in place over the scores is one tensor, as the head sees it.
    slices_only sm_slices = head_slices_of(sm, 2);
    const slices_only kq_slices = head_slices_of(kq, 2);
    if (sm_slices.base == kq_slices.base && sm_slices.stride == kq_slices.stride && sm_slices.len == kq_slices.len) {
        sm_slices.t = kq;
    }
    // A query converted for the scores before the round starts is not read in it.
    att.q_converted = ggml_cpu_mul_mat_init_shared(kq, 1);
    const head_slices reads[] = {
        with_step(shared_slices(k), 0),      with_step(att.q_converted ? shared_slices(nullptr) : head_slices_of(q, 2), 0), with_step(shared_slices(mask), 1),
        with_step(kq_slices, 1), with_step(shared_slices(v), 2), with_step(sm_slices, 2),
        with_step(head_slices_of(kqv, 2), 3),
    };
    const head_slices writes[] = {
        with_step(kq_slices, 0),
        with_step(sm_slices, 1),
        with_step(head_slices_of(kqv, 2), 2),
        with_step(cont != nullptr ? cont_slices(cont, kqv->ne[0], n_heads) : shared_slices(nullptr), 3),
    };
    for (const head_slices & w : writes) {
        for (const head_slices & r : reads) {
            if (!may_share(w, r)) return false;
        }
    }
    *out = att;
    *last = end;
    return true;
}

// A parallel node that is a round of its own today and can be the first stage of the round after
// it: it runs before every task of that round, in its own tasks, with no phase around COMPUTE.
bool first_stage(const executor_rules & r, ggml_cgraph * cgraph, int j, part * out) {
    ggml_tensor * node = cgraph->nodes[j];
    const int n_tasks = ggml_get_n_tasks(node, r.n_threads);
    if (n_tasks < 2 || node->op == GGML_OP_MUL_MAT || !ggml_device_declines(r.hooks, node)) return false;
    // The product by an activation, run with it.
    if (j >= 1 && cgraph->nodes[j - 1]->op == GGML_OP_UNARY && ggml_get_n_tasks(cgraph->nodes[j - 1], r.n_threads) > 1 &&
        r.activation_run_length(r.hooks, cgraph, j - 1) == 2) {
        out->kind = part_kind::act_run;
        out->first = j - 1;
        out->n = 2;
        out->n_tasks = ggml_get_n_tasks(cgraph->nodes[j - 1], r.n_threads);
        return true;
    }
    if (r.runs_inline(node) || lectern::ops::op_table[node->op].init || lectern::ops::op_table[node->op].finalize ||
        r.activation_run_length(r.hooks, cgraph, j) != 0) {
        return false;
    }
    out->kind = part_kind::node;
    out->first = j;
    out->n = 1;
    out->n_tasks = n_tasks;
    return true;
}

// Whether a first stage writes any byte of t (a query converted before the round must not be).
bool writes_into(const ggml_cgraph * cgraph, const part & a, const ggml_tensor * t) {
    const char * lo = static_cast<const char *>(t->data);
    const char * hi = lo + ggml_nbytes(t);
    for (int k = a.first; k < a.first + a.n; ++k) {
        const ggml_tensor * w = cgraph->nodes[k];
        const char * wlo = static_cast<const char *>(w->data);
        if (wlo < hi && lo < wlo + ggml_nbytes(w)) return true;
    }
    return false;
}

// A product round whose INIT does nothing (each task converts its own copy of a single input
// column, or the input needs no conversion), so a first stage may write that input.
bool product_part(const executor_rules & r, ggml_cgraph * cgraph, int i, part * out, int * last) {
    ggml_tensor * node = cgraph->nodes[i];
    if (node->op != GGML_OP_MUL_MAT || !ggml_device_declines(r.hooks, node) || r.runs_inline(node)) return false;
    const int n_tasks = ggml_get_n_tasks(node, r.n_threads);
    if (n_tasks < 2 || ggml_cpu_mul_mat_init_splits(node, n_tasks) || ggml_cpu_mul_mat_init_shared(node, n_tasks)) {
        return false;
    }
    const int run_n = r.product_run_length(r.hooks, cgraph, i, r.n_threads, n_tasks);
    out->kind = part_kind::product_run;
    out->first = i;
    out->n = run_n;
    out->n_tasks = n_tasks;
    *last = i + run_n - 1;
    return true;
}

using lectern::exec::restrict_to;

void run_phases(ggml_tensor * node, void * wdata, size_t wsize) {
    ggml_compute_params params = {GGML_TASK_INIT, 0, 1, wsize, wdata};
    if (lectern::ops::op_table[node->op].init) ggml_compute_node_cpu(&params, node);
    params.type = GGML_TASK_COMPUTE;
    ggml_compute_node_cpu(&params, node);
    if (lectern::ops::op_table[node->op].finalize) {
        params.type = GGML_TASK_FINALIZE;
        ggml_compute_node_cpu(&params, node);
    }
}

size_t work_of(const ggml_tensor * node) {
    const lectern::ops::work_size_fn f = lectern::ops::op_table[node->op].work_size;
    return f != nullptr ? f(node, 1) : 0;
}

}  // namespace

// The work buffer a head's chain needs, and the bytes of a head's converted query.
void attention_work(attention * att, ggml_cgraph * cgraph);
// Whether the attention runs in phases on n_threads threads (see attention), with its tasks cut;
// the bytes of its converted soft-max rows in *softmax_bytes.
bool attention_phases(attention * att, ggml_cgraph * cgraph, int n_threads, size_t * softmax_bytes);

bool set_enabled(bool on) { return g_enabled.exchange(on); }
bool enabled() { return g_enabled.load(std::memory_order_relaxed); }
bool set_chaining(bool on) { return g_chaining.exchange(on); }

void plan::build(const executor_rules & r, ggml_cgraph * cgraph) {
    groups_.clear();
    counters_.clear();
    start_.assign(static_cast<size_t>(cgraph->n_nodes), -1);
    chains_.clear();
    chain_start_.assign(static_cast<size_t>(cgraph->n_nodes), -1);
    if (!enabled() || r.n_threads < 2) return;
    products_.assign(static_cast<size_t>(cgraph->n_nodes), found_part{});
    int covered = -1;  // the last node of the last group
    size_t q_bytes = 0, sm_bytes = 0;
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        // Every group ends in a product or an attention, which starts with one.
        if (cgraph->nodes[i]->op != GGML_OP_MUL_MAT) continue;
        group g;
        int last = -1;
        if (find_attention(r, cgraph, i, &g.att, &last)) {
            g.b.kind = part_kind::attention;
            g.b.first = i;
            g.b.n_tasks = g.att.n_heads / g.att.heads_per_task;
        } else if (product_part(r, cgraph, i, &g.b, &last)) {
            products_[static_cast<size_t>(i)] = {g.b, last};
        } else {
            continue;
        }
        g.first = i;
        g.last = last;
        // The round before it, when it is a small parallel node with only views in between.
        int j = i - 1;
        while (j > covered && is_view_node(cgraph->nodes[j])) --j;
        part a;
        if (j > covered && first_stage(r, cgraph, j, &a) && a.first > covered &&
            !(g.b.kind == part_kind::attention && g.att.q_converted &&
              writes_into(cgraph, a, cgraph->nodes[g.att.kq]->src[1]))) {
            g.staged = true;
            g.a = a;
            g.first = a.first;
        }
        if (g.b.kind == part_kind::attention) {
            attention_work(&g.att, cgraph);
            size_t bytes = 0;
            if (attention_phases(&g.att, cgraph, r.n_threads, &bytes)) {
                sm_bytes = std::max(sm_bytes, bytes);
                counters_.push_back(std::make_unique<phase_counters>());
                phase_counters * pc = counters_.back().get();
                pc->groups.reset(new phase_counters::counter[cgraph->nodes[g.att.kqv]->src[0]->ne[2]]);
                g.att.counters = pc;
                g.b.n_tasks = g.att.n_tasks();
            }
        }
        if (g.b.kind == part_kind::attention && g.att.q_converted) {
            g.att.q_bytes = lectern::ops::op_table[GGML_OP_MUL_MAT].work_size(cgraph->nodes[i], 1);
            q_bytes = std::max(q_bytes, g.att.q_bytes);
        }
        if (g.staged || g.b.kind == part_kind::attention) {
            start_[g.first] = static_cast<int>(groups_.size());
            groups_.push_back(g);
            covered = g.last;
        }
        i = std::max(i, last);
    }
    if (query_.size() < q_bytes) query_.resize(q_bytes);
    if (softmax_.size() < sm_bytes) softmax_.resize(sm_bytes);
    for (group & g : groups_) {
        g.att.q_work = query_.data();
        if (g.att.sm_converted) g.att.sm_work = softmax_.data();
    }
    build_chains(r, cgraph);
}

namespace {

struct byte_range {
    const char * lo;
    const char * hi;
};

// A tensor without memory yet covers nothing.
byte_range range_of(const ggml_tensor * t) {
    const char * lo = static_cast<const char *>(t->data);
    return {lo, lo != nullptr ? lo + ggml_nbytes(t) : lo};
}

bool overlaps(const byte_range & a, const byte_range & b) { return a.lo < b.hi && b.lo < a.hi; }

// Whether the nodes [first, last] compute what nodes [o_first, o_last] read (a view of it
// included) or write bytes those read or write. A view node reads and writes nothing: reading it
// reads its source, which the check of that source's own node covers.
bool touches(const ggml_cgraph * cgraph, int first, int last, int o_first, int o_last) {
    for (int i = first; i <= last; ++i) {
        const ggml_tensor * w = cgraph->nodes[i];
        if (is_view_node(w)) continue;
        for (int j = o_first; j <= o_last; ++j) {
            const ggml_tensor * o = cgraph->nodes[j];
            if (is_view_node(o)) continue;
            if (overlaps(range_of(w), range_of(o))) return true;
            for (const ggml_tensor * src : o->src) {
                if (src == nullptr) continue;
                if (src == w || src->view_src == w || overlaps(range_of(w), range_of(src))) return true;
            }
        }
    }
    return false;
}

bool is_product_op(const ggml_tensor * node) { return node->op == GGML_OP_MUL_MAT || node->op == GGML_OP_MUL_MAT_ID; }

// Whether stage st (not a chain's first) may run beside the nodes before it: a node or an
// activation part whose tasks use no work buffer (the nodes before it, one worker's, may), no
// product among those nodes (the products' tasks share the node counter), and no bytes shared
// either way.
bool runs_beside(const ggml_cgraph * cgraph, const stage & st) {
    if (st.serial >= st.p.first || (st.p.kind != part_kind::node && st.p.kind != part_kind::act_run)) return false;
    for (int k = st.serial; k < st.p.first; ++k) {
        if (is_product_op(cgraph->nodes[k])) return false;
    }
    for (int k = st.p.first; k <= st.last; ++k) {
        const lectern::ops::work_size_fn f = lectern::ops::op_table[cgraph->nodes[k]->op].work_size;
        if (is_product_op(cgraph->nodes[k]) || (f != nullptr && f(cgraph->nodes[k], st.p.n_tasks) != 0)) return false;
    }
    return !touches(cgraph, st.serial, st.p.first - 1, st.p.first, st.last) &&
           !touches(cgraph, st.p.first, st.last, st.serial, st.p.first - 1);
}

}  // namespace

// The rounds the executor would make one after the other, walked as it walks them: a fused group,
// an activation and the product by it, a run of products, or another parallel node, each a stage;
// the nodes it runs alone in between go to the worker that ends the stage before. A part that
// needs work between its phases (an INIT the tasks share, a FINALIZE), or a node the device may
// take, ends the chain.
void plan::build_chains(const executor_rules & r, ggml_cgraph * cgraph) {
    if (!g_chaining.load(std::memory_order_relaxed) || !enabled() || r.n_threads < 2) return;
    chain cur;
    int products = 0;
    auto flush = [&] {
        // Only a decode step's rounds: at least one of its products or attentions among them.
        if (cur.n_stages >= 2 && products > 0) {
            // The last stage ends the round, with its own tasks alone.
            for (int k = 1; k < cur.n_stages - 1; ++k) cur.stages[k].beside = runs_beside(cgraph, cur.stages[k]);
            chain_start_[cur.first] = static_cast<int>(chains_.size());
            chains_.push_back(cur);
        }
        cur.first = cur.last = -1;
        cur.n_stages = cur.n_groups = 0;
        products = 0;
    };
    auto add = [&](const part & p, int last, const attention * att, bool counts_group) {
        if (cur.n_stages == chain::kMaxStages) flush();
        stage & st = cur.stages[cur.n_stages];
        st.serial = cur.n_stages == 0 ? p.first : cur.last + 1;
        st.last = last;
        st.p = p;
        st.product = p.kind == part_kind::product_run || p.kind == part_kind::attention;
        st.beside = false;
        if (att != nullptr) st.att = *att;
        if (cur.n_stages == 0) cur.first = p.first;
        if (st.product) products++;
        cur.last = last;
        cur.n_stages++;
        if (counts_group) cur.n_groups++;
    };
    // Products of a single column (a decode step's): a batch's rounds are long, and a hand-over
    // between them costs what a stage's would.
    auto one_column = [](const ggml_tensor * t) { return t->src[1]->ne[1] * t->src[1]->ne[2] * t->src[1]->ne[3] == 1; };
    const int n_nodes = cgraph->n_nodes;
    for (int i = 0; i < n_nodes;) {
        ggml_tensor * node = cgraph->nodes[i];
        const ggml_tensor * src0 = node->src[0];
        if ((!is_view_node(node) && !ggml_device_declines(r.hooks, node)) ||
            (src0 != nullptr && src0->backend == GGML_BACKEND_GPU_SPLIT)) {
            // The device's, or a CPU node the executor refuses in its own round.
            flush();
            ++i;
            continue;
        }
        const group * g = at(i);
        if (g != nullptr && g->b.kind == part_kind::product_run && !one_column(cgraph->nodes[g->b.first])) {
            flush();
            i = g->last + 1;
            continue;
        }
        if (g != nullptr) {
            if (g->staged) add(g->a, g->a.first + g->a.n - 1, nullptr, false);
            if (g->b.kind == part_kind::attention) {
                add(g->b, g->last, &g->att, true);
            } else {
                add(g->b, g->b.first + g->b.n - 1, nullptr, true);
            }
            i = g->last + 1;
            continue;
        }
        const int n_tasks = ggml_get_n_tasks(node, r.n_threads);
        if (n_tasks != 1 && r.activation_run_length(r.hooks, cgraph, i) == 2) {
            part p;
            p.kind = part_kind::act_run, p.first = i, p.n = 2, p.n_tasks = n_tasks;
            add(p, i + 1, nullptr, false);
            i += 2;
            continue;
        }
        if (n_tasks == 1 || r.runs_inline(node)) {
            ++i;
            continue;
        }
        part p;
        int last = -1;
        bool is_part = false;
        if (products_[static_cast<size_t>(i)].last >= 0) {
            // Found by the walk for fused groups.
            p = products_[static_cast<size_t>(i)].p;
            last = products_[static_cast<size_t>(i)].last;
            is_part = true;
        } else {
            is_part = product_part(r, cgraph, i, &p, &last);
        }
        if (is_part && one_column(node)) {
            add(p, last, nullptr, false);
            i = last + 1;
            continue;
        }
        if (node->op != GGML_OP_MUL_MAT && !lectern::ops::op_table[node->op].init &&
            !lectern::ops::op_table[node->op].finalize) {
            p.kind = part_kind::node, p.first = i, p.n = 1, p.n_tasks = n_tasks;
            add(p, i, nullptr, false);
            ++i;
            continue;
        }
        // A product that converts its input for all its tasks first or multiplies many columns,
        // or a node with phases of its own around COMPUTE: a round of its own, as the executor
        // runs it.
        flush();
        i += node->op == GGML_OP_MUL_MAT ? r.product_run_length(r.hooks, cgraph, i, r.n_threads, n_tasks) : 1;
    }
    flush();
}

void convert_attention_query(const attention & att, ggml_cgraph * cgraph) {
    ggml_tensor * kq = cgraph->nodes[att.kq];
    ggml_compute_params params = {GGML_TASK_INIT, 0, 1, att.q_bytes, att.q_work};
    ggml_compute_node_cpu(&params, kq);
}

namespace {

// The nodes of one task's chain: copies of the attention's records restricted to the heads
// [h0, h0 + m) of one group (they read the same keys and values). The scores and the product by
// the values take the m heads as the columns of one product, so that each key and value row is
// read once for all of them; the soft-max and the copy go head by head.
struct head_chain {
    ggml_tensor k, q, kq, v, kqv;
    int h0, m;

    head_chain(const attention & att, ggml_cgraph * cgraph, int first, int heads) : h0(first), m(heads) {
        ggml_tensor * const kqv0 = cgraph->nodes[att.kqv];
        // Scores: the heads' queries against the keys of their group.
        lectern::exec::head_scores(cgraph->nodes[att.kq], att.n_heads, h0, &k, &q, &kq,
                                   [this](ggml_tensor * t) { restrict_to(t, 2, h0, m); });
        // The values of their group by the soft-max of the scores (kqv reads the soft-max's heads
        // [h0, h0 + m), which head_softmax computes).
        v = *kqv0->src[0], kqv = *kqv0;
        restrict_to(&v, 2, h0 / (att.n_heads / v.ne[2]));
        restrict_to(&kqv, 2, h0, m);
        kqv.src[0] = &v;
    }
    head_chain(const head_chain &) = delete;
    head_chain & operator=(const head_chain &) = delete;
};

// The soft-max of head h's scores, with the mask row the head's row reads, as records of its own.
struct head_softmax {
    ggml_tensor kq, mask, sm;

    head_softmax(const attention & att, ggml_cgraph * cgraph, int h) {
        ggml_tensor * const sm0 = cgraph->nodes[att.sm];
        kq = *cgraph->nodes[att.kq];
        restrict_to(&kq, 2, h);
        sm = *sm0;
        restrict_to(&sm, 2, h);
        sm.src[0] = &kq;
        if (sm0->src[1] != nullptr) {
            mask = *sm0->src[1];
            restrict_to(&mask, 1, h % mask.ne[1]);
            sm.src[1] = &mask;
        }
    }
};

// Head h's row of the permuted result, copied to its place among the heads.
struct head_copy {
    ggml_tensor perm, cont;

    head_copy(const attention & att, ggml_cgraph * cgraph, int h) {
        ggml_tensor * const cont0 = cgraph->nodes[att.cont];
        perm = *cgraph->nodes[att.perm], cont = *cont0;
        restrict_to(&perm, 1, h);
        cont.data = static_cast<char *>(cont0->data) + h * perm.ne[0] * static_cast<int64_t>(sizeof(float));
        cont.ne[0] = perm.ne[0];
        cont.ne[1] = cont.ne[2] = cont.ne[3] = 1;
        cont.nb[1] = cont.nb[2] = cont.nb[3] = cont.nb[0] * static_cast<size_t>(perm.ne[0]);
        cont.src[0] = &perm;
    }
};

}  // namespace

void attention_work(attention * att, ggml_cgraph * cgraph) {
    const head_chain c(*att, cgraph, 0, att->heads_per_task);
    head_softmax s(*att, cgraph, 0);
    size_t cont = 0;
    if (att->cont >= 0) {
        const head_copy h(*att, cgraph, 0);
        cont = work_of(&h.cont);
    }
    ggml_tensor sm = *cgraph->nodes[att->sm];
    restrict_to(&sm, 2, 0, att->heads_per_task);
    ggml_tensor kqv = c.kqv;
    kqv.src[1] = &sm;
    att->work_bytes = std::max({work_of(&c.kq), work_of(&s.sm), work_of(&kqv), cont}) + 64;
    att->q_row_bytes = ggml_row_size(ggml_internal_get_type_traits(c.k.type).vec_dot_type, c.q.ne[0]);
}

namespace {

// Fewer positions than this go head by head: the phases' two waits cost more than the second read
// of a group's keys and values that tasks of a few heads make.
constexpr int64_t kPhasedMinPositions = 512;

bool apart(const ggml_tensor * a, const ggml_tensor * b) {
    return a == nullptr || b == nullptr || !overlaps(range_of(a), range_of(b));
}

// Waits until n reaches want: spinning (a phase ends within microseconds of the next one's first
// task), then yielding, then looking every 50 microseconds (a worker running a task waited for is
// descheduled).
void wait_for(const std::atomic<int> & n, int want) {
    auto done = [&n, want] { return n.load(std::memory_order_acquire) >= want; };
    if (lectern::spin::spin_then_yield(done, 200 * 1000, 2 * 1000 * 1000)) return;
    const struct timespec pause = {0, 50 * 1000};
    while (!done()) nanosleep(&pause, nullptr);
}

// The scores of every head for the positions [p0, p0 + n): the product's records narrowed to
// those key rows and result rows (and the mask's entries the product may read for them).
void run_scores(const attention & att, ggml_cgraph * cgraph, int t, std::vector<char> & work) {
    ggml_tensor * const kq0 = cgraph->nodes[att.kq];
    const int64_t p0 = int64_t(t) * att.score_rows;
    const int64_t n = std::min<int64_t>(att.score_rows, kq0->ne[0] - p0);
    ggml_tensor k = *kq0->src[0], q = *kq0->src[1], kq = *kq0, mask;
    restrict_to(&k, 1, p0, n);
    restrict_to(&kq, 0, p0, n);
    kq.src[0] = &k;
    kq.src[1] = &q;
    if (kq0->src[2] != nullptr) {
        // A mask shorter than the scores is not used: nor is it for these positions.
        const bool whole = kq0->src[2]->ne[0] >= kq0->ne[0];
        mask = *kq0->src[2];
        restrict_to(&mask, 0, whole ? p0 : 0, whole ? n : 0);
        kq.src[2] = &mask;
    }
    if (att.q_converted) {
        ggml_compute_params params = {GGML_TASK_COMPUTE, 0, 1, att.q_bytes, att.q_work};
        ggml_compute_node_cpu(&params, &kq);
    } else {
        run_phases(&kq, work.data(), work.size());
    }
}

// Head h's soft-max, converted for the product by the values when that product converts it.
void run_softmax(const attention & att, ggml_cgraph * cgraph, int h, std::vector<char> & work) {
    head_softmax one(att, cgraph, h);
    run_phases(&one.sm, work.data(), work.size());
    if (att.sm_converted) {
        const ggml_tensor * sm0 = cgraph->nodes[att.sm];
        const ggml_type vdt = ggml_internal_get_type_traits(cgraph->nodes[att.kqv]->src[0]->type).vec_dot_type;
        ggml_internal_get_type_traits(vdt).from_float(
            reinterpret_cast<const float *>(static_cast<const char *>(sm0->data) + h * sm0->nb[2]),
            att.sm_work + static_cast<size_t>(h) * att.sm_row_bytes, static_cast<int>(sm0->ne[0]));
    }
}

// The value rows [d0, d0 + nd) of group g against the soft-max of every head of the group, and
// their places in the merged heads.
void run_values(const attention & att, ggml_cgraph * cgraph, int g, int64_t d0, int64_t nd, std::vector<char> & work) {
    ggml_tensor * const kqv0 = cgraph->nodes[att.kqv];
    const int64_t hpg = att.n_heads / kqv0->src[0]->ne[2];
    const int64_t h0 = g * hpg;
    ggml_tensor v = *kqv0->src[0], sm = *cgraph->nodes[att.sm], kqv = *kqv0;
    restrict_to(&v, 2, g);
    restrict_to(&v, 1, d0, nd);
    restrict_to(&sm, 2, h0, hpg);
    restrict_to(&kqv, 2, h0, hpg);
    restrict_to(&kqv, 0, d0, nd);
    kqv.src[0] = &v;
    kqv.src[1] = &sm;
    if (att.sm_converted) {
        ggml_compute_params params = {GGML_TASK_COMPUTE, 0, 1, att.sm_row_bytes * static_cast<size_t>(hpg),
                                      att.sm_work + static_cast<size_t>(h0) * att.sm_row_bytes};
        ggml_compute_node_cpu(&params, &kqv);
    } else {
        run_phases(&kqv, work.data(), work.size());
    }
    if (att.cont >= 0) {
        // The merging copy moves the bytes of each head's row.
        char * cont = static_cast<char *>(cgraph->nodes[att.cont]->data);
        for (int64_t h = h0; h < h0 + hpg; ++h) {
            std::memcpy(cont + (h * kqv0->ne[0] + d0) * static_cast<int64_t>(sizeof(float)),
                        static_cast<const char *>(kqv0->data) + h * kqv0->nb[2] + d0 * kqv0->nb[0],
                        static_cast<size_t>(nd) * sizeof(float));
        }
    }
}

void run_phase_task(const attention & att, ggml_cgraph * cgraph, int task, std::vector<char> & work) {
    phase_counters & pc = *att.counters;
    if (task < att.n_scores) {
        run_scores(att, cgraph, task, work);
        pc.scores.n.fetch_add(1, std::memory_order_acq_rel);
        return;
    }
    const ggml_tensor * v = cgraph->nodes[att.kqv]->src[0];
    const int hpg = att.n_heads / static_cast<int>(v->ne[2]);
    task -= att.n_scores;
    if (task < att.n_softmax) {
        wait_for(pc.scores.n, att.n_scores);
        run_softmax(att, cgraph, task, work);
        // The one count a value task waits on, last: the round's last task may set it back.
        pc.groups[task / hpg].n.fetch_add(1, std::memory_order_acq_rel);
        return;
    }
    task -= att.n_softmax;
    const int64_t d = v->ne[1];
    const int per_group = static_cast<int>((d + att.value_rows - 1) / att.value_rows);
    const int g = task / per_group;
    const int64_t d0 = int64_t(task % per_group) * att.value_rows;
    wait_for(pc.groups[g].n, hpg);
    run_values(att, cgraph, g, d0, std::min<int64_t>(att.value_rows, d - d0), work);
    if (pc.values.n.fetch_add(1, std::memory_order_acq_rel) + 1 == att.n_values) {
        // Every other task has made its last count: ready for the next run.
        pc.scores.n.store(0, std::memory_order_relaxed);
        pc.values.n.store(0, std::memory_order_relaxed);
        for (int k = 0; k < v->ne[2]; ++k) pc.groups[k].n.store(0, std::memory_order_relaxed);
    }
}

}  // namespace

bool attention_phases(attention * att, ggml_cgraph * cgraph, int n_threads, size_t * softmax_bytes) {
    const ggml_tensor * kq = cgraph->nodes[att->kq];
    const ggml_tensor * sm = cgraph->nodes[att->sm];
    const ggml_tensor * kqv = cgraph->nodes[att->kqv];
    const ggml_tensor * v = kqv->src[0];
    const ggml_tensor * mask = sm->src[1];
    const ggml_tensor * cont = att->cont >= 0 ? cgraph->nodes[att->cont] : nullptr;
    const int64_t n_kv = kq->ne[0];
    if (n_kv < kPhasedMinPositions) return false;
    const ggml_type vdt = ggml_internal_get_type_traits(v->type).vec_dot_type;
    const bool converted = vdt != GGML_TYPE_F32;
    // A product that cannot convert its input fails as it would alone.
    if (converted && ggml_internal_get_type_traits(vdt).from_float == nullptr) return false;
    // The value tasks write their results while other value tasks read the values (and the
    // soft-max, unconverted), and while other groups' soft-max tasks read the scores and the mask
    // and write the soft-max.
    for (const ggml_tensor * w : {kqv, cont}) {
        for (const ggml_tensor * r : {v, kq, sm, mask}) {
            if (!apart(w, r)) return false;
        }
    }
    if (!apart(kqv, cont)) return false;
    // About two tasks per thread in each phase: of whole tiles of positions, and of a few value
    // rows of one group (the product's kernels take four rows at a time).
    const int64_t want = 2 * static_cast<int64_t>(n_threads);
    int64_t rows = (n_kv + want - 1) / want;
    rows = std::max<int64_t>(64, (rows + 15) / 16 * 16);
    att->score_rows = static_cast<int>(rows);
    att->n_scores = static_cast<int>((n_kv + rows - 1) / rows);
    att->n_softmax = att->n_heads;
    // Value rows: the most, a multiple of four dividing a group's rows, that still makes about
    // two tasks per thread (a group's rows when there are fewer than four).
    const int64_t d = v->ne[1], groups = v->ne[2];
    const int64_t most = std::max<int64_t>(1, d * groups / want);
    int64_t vr = d < 4 ? d : 4;
    for (int64_t m = 4; m <= d; m += 4) {
        if (d % m == 0 && m <= most) vr = m;
    }
    att->value_rows = static_cast<int>(vr);
    att->n_values = static_cast<int>(groups * ((d + vr - 1) / vr));
    att->sm_converted = converted;
    att->sm_row_bytes = converted ? ggml_row_size(vdt, n_kv) : 0;
    *softmax_bytes = att->sm_row_bytes * static_cast<size_t>(att->n_heads);
    // The work of a task: the scores' conversion of the query (when not converted before), a
    // soft-max's scratch row, the values' conversion (none once converted).
    ggml_tensor kq_all = *kq;
    const head_softmax s(*att, cgraph, 0);
    att->work_bytes = std::max({att->work_bytes, work_of(&kq_all) + 64, work_of(&s.sm) + 64});
    att->phased = true;
    return true;
}

void run_attention_head(const attention & att, ggml_cgraph * cgraph, int task) {
    static thread_local std::vector<char> work;
    if (work.size() < att.work_bytes) work.resize(att.work_bytes);
    if (att.phased) {
        run_phase_task(att, cgraph, task, work);
        return;
    }
    head_chain c(att, cgraph, task * att.heads_per_task, att.heads_per_task);

    if (att.q_converted) {
        // The heads' queries as converted before the round.
        ggml_compute_params params = {GGML_TASK_COMPUTE, 0, 1, att.q_row_bytes * static_cast<size_t>(c.m),
                                      att.q_work + static_cast<size_t>(c.h0) * att.q_row_bytes};
        ggml_compute_node_cpu(&params, &c.kq);
    } else {
        run_phases(&c.kq, work.data(), work.size());
    }
    // The soft-max of the heads' rows, read by the product by the values as one tensor.
    ggml_tensor sm = *cgraph->nodes[att.sm];
    restrict_to(&sm, 2, c.h0, c.m);
    for (int h = c.h0; h < c.h0 + c.m; ++h) {
        head_softmax one(att, cgraph, h);
        run_phases(&one.sm, work.data(), work.size());
    }
    c.kqv.src[1] = &sm;
    run_phases(&c.kqv, work.data(), work.size());
    if (att.cont >= 0) {
        for (int h = c.h0; h < c.h0 + c.m; ++h) {
            head_copy one(att, cgraph, h);
            run_phases(&one.cont, work.data(), work.size());
        }
    }
}

}  // namespace lectern::fusion
