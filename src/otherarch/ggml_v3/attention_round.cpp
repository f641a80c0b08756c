// The v3 attention round (see attention_round.h): finding it in a graph and one task's chain.
#include "otherarch/ggml_v3/attention_round.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>
#include <vector>

#include "core/exec/head_split.h"
#include "otherarch/ggml_v3/op_table.h"

namespace lectern::v3 {

namespace {

std::atomic<bool> g_attention_rounds{true};

using lectern::exec::restrict_to;

bool is_view_node(const ggml_v3_tensor * node) { return node->op == GGML_V3_OP_NONE || op_table[node->op].view; }

// The next node from i on that computes something, or n_nodes.
int next_compute(const ggml_v3_cgraph * cgraph, int i) {
    while (i < cgraph->n_nodes && is_view_node(cgraph->nodes[i])) ++i;
    return i;
}

bool on_cpu(const ggml_v3_tensor * t) { return t == nullptr || t->backend == GGML_V3_BACKEND_CPU; }

// node runs in place over the scores: it reads prev and writes the bytes prev lies on, row for row.
bool in_place_over(const ggml_v3_tensor * node, const ggml_v3_tensor * prev, const ggml_v3_tensor * kq) {
    return node->src[0] == prev && node->type == GGML_V3_TYPE_F32 && node->data == kq->data && on_cpu(node) &&
           std::memcmp(node->ne, kq->ne, sizeof kq->ne) == 0 && std::memcmp(node->nb, kq->nb, sizeof kq->nb) == 0;
}

struct byte_range {
    const char * lo;
    const char * hi;
};

byte_range range_of(const ggml_v3_tensor * t) {
    const char * lo = static_cast<const char *>(t->data);
    return {lo, lo + ggml_v3_nbytes(t)};
}

bool overlaps(const byte_range & a, const byte_range & b) { return a.lo < b.hi && b.lo < a.hi; }

// Heads [h0, h0 + m) of a tensor of one plane, as a record of its own: still contiguous when the
// whole was (the element kernels ask).
void narrow_heads(ggml_v3_tensor * t, int64_t h0, int64_t m) {
    restrict_to(t, 2, h0, m);
    t->nb[3] = t->nb[2] * static_cast<size_t>(m);
}

size_t work_of(const ggml_v3_tensor * node) {
    const work_size_fn f = op_table[node->op].work_size;
    return f != nullptr ? f(node, 1) : 0;
}

// The records of one task's chain: copies of the round's nodes restricted to the heads
// [h0, h0 + m) of one group. The scores and the product by the values take the m heads as the
// columns of one product, so that each key and value row is read once for all of them.
struct head_chain {
    ggml_v3_tensor k, q, kq, scale, mask, sm, v, kqv, perm, cpy;
    int h0, m;

    head_chain(const attention_round & att, ggml_v3_cgraph * cgraph, int first, int heads) : h0(first), m(heads) {
        ggml_v3_tensor * const kqv0 = cgraph->nodes[att.kqv];
        lectern::exec::head_scores(cgraph->nodes[att.kq], att.n_heads, h0, &k, &q, &kq,
                                   [this](ggml_v3_tensor * t) { narrow_heads(t, h0, m); });
        ggml_v3_tensor * prev = &kq;
        auto narrow = [&](ggml_v3_tensor * to, int n) {
            if (n < 0) return;
            *to = *cgraph->nodes[n];
            narrow_heads(to, h0, m);
            to->src[0] = prev;
            prev = to;
        };
        narrow(&scale, att.scale);
        narrow(&mask, att.mask);
        narrow(&sm, att.sm);
        v = *kqv0->src[0], kqv = *kqv0;
        restrict_to(&v, 2, h0 / (att.n_heads / v.ne[2]));
        narrow_heads(&kqv, h0, m);
        kqv.src[0] = &v;
        kqv.src[1] = &sm;
        if (att.cpy >= 0) {
            // The heads' rows of the permuted result, copied to their place among the heads.
            ggml_v3_tensor * const cpy0 = cgraph->nodes[att.cpy];
            perm = *cgraph->nodes[att.perm];
            restrict_to(&perm, 1, h0, m);
            perm.src[0] = &kqv;
            cpy = *cpy0;
            const int64_t d = perm.ne[0];
            cpy.data = static_cast<char *>(cpy0->data) + h0 * d * static_cast<int64_t>(sizeof(float));
            cpy.ne[0] = d, cpy.ne[1] = m, cpy.ne[2] = cpy.ne[3] = 1;
            cpy.nb[0] = sizeof(float);
            cpy.nb[1] = cpy.nb[0] * static_cast<size_t>(d);
            cpy.nb[2] = cpy.nb[3] = cpy.nb[1] * static_cast<size_t>(m);
            cpy.src[0] = &perm;
        }
    }
    head_chain(const head_chain &) = delete;
    head_chain & operator=(const head_chain &) = delete;
};

void run_phases(ggml_v3_tensor * node, void * wdata, size_t wsize) {
    ggml_v3_compute_params params = {GGML_V3_TASK_INIT, 0, 1, wsize, wdata};
    if (GGML_V3_OP_HAS_INIT[node->op]) ggml_v3_compute_forward(&params, node);
    params.type = GGML_V3_TASK_COMPUTE;
    ggml_v3_compute_forward(&params, node);
    if (GGML_V3_OP_HAS_FINALIZE[node->op]) {
        params.type = GGML_V3_TASK_FINALIZE;
        ggml_v3_compute_forward(&params, node);
    }
}

}  // namespace

bool set_attention_rounds(bool on) { return g_attention_rounds.exchange(on); }
bool attention_rounds() { return g_attention_rounds.load(std::memory_order_relaxed); }

namespace {

// The round from the scores at node i on.
bool find_from_scores(ggml_v3_cgraph * cgraph, int i, int n_threads, attention_round * out) {
    if (!attention_rounds() || n_threads < 2 || g_imatrix_collect_v3 != nullptr) return false;
    ggml_v3_tensor * kq = cgraph->nodes[i];
    if (kq->op != GGML_V3_OP_MUL_MAT || kq->type != GGML_V3_TYPE_F32) return false;
    const ggml_v3_tensor * k = kq->src[0];
    const ggml_v3_tensor * q = kq->src[1];
    const int64_t n_heads = kq->ne[2];
    if (kq->ne[1] != 1 || n_heads < 2 || kq->ne[3] != 1 || k->ne[3] != 1 || q->ne[3] != 1 || q->ne[1] != 1 ||
        q->type != GGML_V3_TYPE_F32 || q->ne[2] != n_heads || n_heads % k->ne[2] != 0 || !on_cpu(kq) || !on_cpu(k) ||
        !on_cpu(q) || !ggml_v3_is_contiguous(kq)) {
        return false;
    }
    attention_round att;
    att.kq = i;
    const ggml_v3_tensor * prev = kq;
    int j = next_compute(cgraph, i + 1);
    // The scaling and the causal mask, each in place over the scores, when the graph has them.
    if (j < cgraph->n_nodes && cgraph->nodes[j]->op == GGML_V3_OP_SCALE && in_place_over(cgraph->nodes[j], prev, kq)) {
        att.scale = j;
        prev = cgraph->nodes[j];
        j = next_compute(cgraph, j + 1);
    }
    if (j < cgraph->n_nodes && cgraph->nodes[j]->op == GGML_V3_OP_DIAG_MASK_INF &&
        in_place_over(cgraph->nodes[j], prev, kq)) {
        att.mask = j;
        prev = cgraph->nodes[j];
        j = next_compute(cgraph, j + 1);
    }
    if (j >= cgraph->n_nodes) return false;
    ggml_v3_tensor * sm = cgraph->nodes[j];
    if (sm->op != GGML_V3_OP_SOFT_MAX || sm->src[1] != nullptr || !in_place_over(sm, prev, kq)) return false;
    att.sm = j;

    const int m = next_compute(cgraph, j + 1);
    if (m >= cgraph->n_nodes) return false;
    ggml_v3_tensor * kqv = cgraph->nodes[m];
    const ggml_v3_tensor * v = kqv->src[0];
    if (kqv->op != GGML_V3_OP_MUL_MAT || kqv->src[1] != sm || kqv->type != GGML_V3_TYPE_F32 || kqv->ne[1] != 1 ||
        kqv->ne[2] != n_heads || kqv->ne[3] != 1 || v->ne[3] != 1 || n_heads % v->ne[2] != 0 || !on_cpu(kqv) ||
        !on_cpu(v)) {
        return false;
    }
    att.kqv = m;
    att.last = m;
    att.n_heads = static_cast<int>(n_heads);
    att.heads_per_task =
        lectern::exec::heads_per_task(n_heads, std::gcd(n_heads / k->ne[2], n_heads / v->ne[2]), n_threads);

    // The heads laid side by side: a copy of kqv permuted to [D, heads] into f32 rows.
    const int c = next_compute(cgraph, m + 1);
    if (c < cgraph->n_nodes) {
        ggml_v3_tensor * cpy = cgraph->nodes[c];
        const ggml_v3_tensor * perm = cpy->src[0];
        if (cpy->op == GGML_V3_OP_CPY && perm != nullptr && perm->op == GGML_V3_OP_PERMUTE && perm->src[0] == kqv &&
            perm->type == GGML_V3_TYPE_F32 && cpy->type == GGML_V3_TYPE_F32 && ggml_v3_is_contiguous(cpy) &&
            on_cpu(cpy) && perm->ne[0] == kqv->ne[0] && perm->ne[1] == n_heads && perm->ne[2] == 1 &&
            perm->ne[3] == 1 && ggml_v3_nelements(cpy) == ggml_v3_nelements(perm)) {
            for (int p = m + 1; p < c; ++p) {
                if (cgraph->nodes[p] == perm) att.perm = p;
            }
            if (att.perm >= 0) {
                att.cpy = c;
                att.last = c;
            }
        }
    }

    // The heads write their results while others still read theirs: every result lies apart
    // from what any head reads, and from the other results.
    const byte_range scores = range_of(kq), result = range_of(kqv);
    const byte_range reads[] = {range_of(k), range_of(q), range_of(v)};
    for (const byte_range & r : reads) {
        if (overlaps(scores, r) || overlaps(result, r)) return false;
    }
    if (overlaps(scores, result)) return false;
    if (att.cpy >= 0) {
        const byte_range merged = range_of(cgraph->nodes[att.cpy]);
        for (const byte_range & r : reads) {
            if (overlaps(merged, r)) return false;
        }
        if (overlaps(merged, scores) || overlaps(merged, result)) return false;
    }

    const head_chain hc(att, cgraph, 0, att.heads_per_task);
    size_t work = std::max({work_of(&hc.kq), work_of(&hc.sm), work_of(&hc.kqv)});
    if (att.cpy >= 0) work = std::max(work, work_of(&hc.cpy));
    att.work_bytes = work + 64;
    *out = att;
    return true;
}

// The copy's rows of the value-cache groups [g0, g0 + n): the source's and the cache's.
void narrow_copy(ggml_v3_tensor * src, ggml_v3_tensor * dst, const ggml_v3_tensor * cpy0, int64_t rows, int64_t g0,
                 int64_t n) {
    *src = *cpy0->src[0];
    *dst = *cpy0;
    restrict_to(src, 1, g0 * rows, n * rows);
    restrict_to(dst, 1, g0 * rows, n * rows);
    dst->src[0] = src;
}

// Whether node i copies one token's values into the cache that the round from node j reads, in
// the place and shape each task can write its own groups' part of, with nothing in between that
// touches the copy's bytes.
bool folds_value_copy(ggml_v3_cgraph * cgraph, int i, int j, const attention_round & att) {
    const ggml_v3_tensor * cpy = cgraph->nodes[i];
    const ggml_v3_tensor * src = cpy->src[0];
    const ggml_v3_tensor * v = cgraph->nodes[att.kqv]->src[0];
    const int64_t rows = v->ne[1];
    if (src == nullptr || src->type != GGML_V3_TYPE_F32 || cpy->type != v->type || !on_cpu(cpy) || !on_cpu(src) ||
        cpy->ne[0] != 1 || cpy->ne[1] != rows * v->ne[2] || cpy->ne[2] != 1 || cpy->ne[3] != 1 ||
        std::memcmp(src->ne, cpy->ne, sizeof cpy->ne) != 0 || cpy->nb[0] != v->nb[0] || cpy->nb[1] != v->nb[1] ||
        v->nb[2] != static_cast<size_t>(rows) * v->nb[1] ||
        static_cast<const char *>(cpy->data) !=
            static_cast<const char *>(v->data) + static_cast<size_t>(v->ne[0] - 1) * v->nb[0]) {
        return false;
    }
    // Every task takes whole groups, so each group's rows have one writer, and its only reader.
    if (att.heads_per_task != att.n_heads / v->ne[2]) return false;

    const byte_range dst = range_of(cpy), from = range_of(src);
    const ggml_v3_tensor * kq = cgraph->nodes[att.kq];
    std::vector<byte_range> round = {range_of(kq->src[0]), range_of(kq->src[1]), range_of(kq),
                                     range_of(cgraph->nodes[att.kqv])};
    if (att.cpy >= 0) round.push_back(range_of(cgraph->nodes[att.cpy]));
    if (overlaps(dst, from)) return false;
    for (const byte_range & r : round) {
        if (overlaps(dst, r)) return false;
    }
    // What the tasks write after their copy must not be what another copies from.
    for (size_t k = 2; k < round.size(); ++k) {
        if (overlaps(from, round[k])) return false;
    }
    for (int k = i + 1; k < j; ++k) {
        const ggml_v3_tensor * w = cgraph->nodes[k];
        if (is_view_node(w)) continue;
        if (overlaps(range_of(w), dst) || overlaps(range_of(w), from)) return false;
        for (const ggml_v3_tensor * r : w->src) {
            if (r != nullptr && overlaps(range_of(r), dst)) return false;
        }
    }
    return true;
}

// Rows [r0, r0 + n) of dimension 1 of a rotation in place, as a record of its own (rows its
// source, *src).
void narrow_rotation(ggml_v3_tensor * rope, ggml_v3_tensor * src, const ggml_v3_tensor * rope0, int64_t r0, int64_t n) {
    *rope = *rope0;
    *src = *rope0->src[0];
    restrict_to(rope, 1, r0, n);
    restrict_to(src, 1, r0, n);
    rope->src[0] = src;
}

// Whether a node is a rotation in place over f32 rows of rows_n rows in one plane.
bool is_rotation_in_place(const ggml_v3_tensor * rope, int64_t rows_n) {
    const ggml_v3_tensor * src = rope->src[0];
    return rope->op == GGML_V3_OP_ROPE && src != nullptr && rope->src[1] != nullptr &&
           rope->type == GGML_V3_TYPE_F32 && src->type == GGML_V3_TYPE_F32 && on_cpu(rope) && on_cpu(src) &&
           rope->data == src->data && std::memcmp(rope->ne, src->ne, sizeof rope->ne) == 0 &&
           std::memcmp(rope->nb, src->nb, sizeof rope->nb) == 0 && rope->ne[1] == rows_n && rope->ne[2] == 1 &&
           rope->ne[3] == 1 && work_of(rope) == 0;
}

// The copy of rows [g, g + 1) of the rotated keys into their place in the key cache's column.
void narrow_key_copy(ggml_v3_tensor * dst, const ggml_v3_tensor * cpy0, ggml_v3_tensor * rows, int64_t g) {
    *dst = *cpy0;
    const int64_t d = rows->ne[0];
    const size_t e = ggml_v3_element_size(cpy0);
    dst->data = static_cast<char *>(cpy0->data) + static_cast<size_t>(g * d) * e;
    dst->ne[0] = d;
    dst->ne[1] = dst->ne[2] = dst->ne[3] = 1;
    dst->nb[0] = e;
    dst->nb[1] = dst->nb[2] = dst->nb[3] = e * static_cast<size_t>(d);
    dst->src[0] = rows;
}

// Node i as the rotation of the query the scores of the round read, in place over rows of one
// head each that nothing else in the run from node first to the round touches: the heads' tasks
// may then rotate their own rows.
bool folds_query_rotation(ggml_v3_cgraph * cgraph, int first, int i, int j, const attention_round & att) {
    const ggml_v3_tensor * rope = cgraph->nodes[i];
    const ggml_v3_tensor * kq = cgraph->nodes[att.kq];
    const ggml_v3_tensor * q = kq->src[1];
    if (!is_rotation_in_place(rope, att.n_heads)) return false;
    // The scores read the rotated rows through a permutation that makes each row a head.
    if (q->op != GGML_V3_OP_PERMUTE || q->src[0] != rope || q->data != rope->data || q->ne[0] != rope->ne[0] ||
        q->ne[2] != att.n_heads || q->nb[2] != rope->nb[1]) {
        return false;
    }
    const byte_range rows = range_of(rope);
    const ggml_v3_tensor * vcpy = cgraph->nodes[first];
    std::vector<byte_range> others = {range_of(kq->src[0]), range_of(kq), range_of(cgraph->nodes[att.kqv]),
                                      range_of(cgraph->nodes[att.kqv]->src[0]), range_of(vcpy),
                                      range_of(vcpy->src[0]), range_of(rope->src[1])};
    if (att.cpy >= 0) others.push_back(range_of(cgraph->nodes[att.cpy]));
    for (const byte_range & r : others) {
        if (overlaps(rows, r)) return false;
    }
    // It now runs after the other nodes between the copy and the scores: none of them may touch it.
    for (int k = first + 1; k < j; ++k) {
        const ggml_v3_tensor * w = cgraph->nodes[k];
        if (k == i || is_view_node(w)) continue;
        if (overlaps(range_of(w), rows)) return false;
        for (const ggml_v3_tensor * r : w->src) {
            if (r != nullptr && overlaps(range_of(r), rows)) return false;
        }
    }
    return true;
}

// Whether node i rotates the token's keys in place, one row per group, and node c copies them
// into the new column of the keys the round's scores read, so that each task may rotate and copy
// its own groups' rows first: nothing else in the round (nor what runs alone before its tasks)
// touches either.
bool folds_key_rotation(ggml_v3_cgraph * cgraph, int i, int c, const attention_round & att) {
    const ggml_v3_tensor * rope = cgraph->nodes[i];
    const ggml_v3_tensor * cpy = cgraph->nodes[c];
    const ggml_v3_tensor * kq = cgraph->nodes[att.kq];
    const ggml_v3_tensor * k = kq->src[0];
    const int64_t n_kv = k->ne[2], d = k->ne[0];
    if (!is_rotation_in_place(rope, n_kv) || rope->ne[0] != d || att.heads_per_task != att.n_heads / n_kv) return false;
    if ((k->type != GGML_V3_TYPE_F16 && k->type != GGML_V3_TYPE_F32) || cpy->src[0] != rope || cpy->type != k->type ||
        !on_cpu(cpy) || !ggml_v3_is_contiguous(cpy) || ggml_v3_nelements(cpy) != d * n_kv ||
        k->nb[0] != ggml_v3_element_size(k) || k->nb[2] != static_cast<size_t>(d) * k->nb[0] ||
        k->nb[1] != static_cast<size_t>(d * n_kv) * k->nb[0] ||
        static_cast<const char *>(cpy->data) !=
            static_cast<const char *>(k->data) + static_cast<size_t>(k->ne[1] - 1) * k->nb[1]) {
        return false;
    }
    const byte_range rows = range_of(rope), column = range_of(cpy);
    std::vector<byte_range> round = {range_of(kq->src[1]), range_of(kq), range_of(cgraph->nodes[att.kqv]),
                                     range_of(cgraph->nodes[att.kqv]->src[0]), range_of(rope->src[1])};
    if (att.cpy >= 0) round.push_back(range_of(cgraph->nodes[att.cpy]));
    if (att.vcpy >= 0) {
        round.push_back(range_of(cgraph->nodes[att.vcpy]));
        round.push_back(range_of(cgraph->nodes[att.vcpy]->src[0]));
    }
    if (overlaps(rows, column) || overlaps(rows, range_of(k))) return false;
    for (const byte_range & r : round) {
        if (overlaps(rows, r) || overlaps(column, r)) return false;
    }
    // The nodes that run alone before the tasks now run before these two.
    for (int n = i + 1; n < att.kq; ++n) {
        const ggml_v3_tensor * w = cgraph->nodes[n];
        if (n == c || n == att.vcpy || n == att.qrope || is_view_node(w)) continue;
        if (overlaps(range_of(w), rows) || overlaps(range_of(w), column)) return false;
        for (const ggml_v3_tensor * r : w->src) {
            if (r != nullptr && (overlaps(range_of(r), rows) || overlaps(range_of(r), column))) return false;
        }
    }
    return true;
}

}  // namespace

bool find_attention_round(ggml_v3_cgraph * cgraph, int i, int n_threads, attention_round * out,
                          bool (*alone)(ggml_v3_tensor * node, int n_threads)) {
    if (cgraph->nodes[i]->op == GGML_V3_OP_ROPE) {
        // The keys' rotation, then (past views) their copy into the cache and the values' copy.
        if (alone == nullptr || !alone(cgraph->nodes[i], n_threads)) return false;
        const int c = next_compute(cgraph, i + 1);
        if (c >= cgraph->n_nodes) return false;
        const ggml_v3_tensor * kcpy = cgraph->nodes[c];
        if (kcpy->op != GGML_V3_OP_CPY || kcpy->src[0] != cgraph->nodes[i] || !alone(cgraph->nodes[c], n_threads)) {
            return false;
        }
        const int v = next_compute(cgraph, c + 1);
        attention_round att;
        if (v >= cgraph->n_nodes || cgraph->nodes[v]->op != GGML_V3_OP_CPY ||
            !find_attention_round(cgraph, v, n_threads, &att, alone) || !folds_key_rotation(cgraph, i, c, att)) {
            return false;
        }
        att.krope = i;
        att.kcpy = c;
        ggml_v3_tensor rope, rows, dst;
        narrow_rotation(&rope, &rows, cgraph->nodes[i], 0, 1);
        narrow_key_copy(&dst, cgraph->nodes[c], &rope, 0);
        att.work_bytes = std::max(att.work_bytes, work_of(&dst) + 64);
        *out = att;
        return true;
    }
    if (cgraph->nodes[i]->op != GGML_V3_OP_CPY) return find_from_scores(cgraph, i, n_threads, out);
    if (alone == nullptr) return false;
    // The scores, past views and nodes run alone (a few: a layer's rotation and its views).
    constexpr int kLook = 16;
    int j = i + 1;
    while (j < cgraph->n_nodes && j <= i + kLook && cgraph->nodes[j]->op != GGML_V3_OP_MUL_MAT &&
           (is_view_node(cgraph->nodes[j]) || alone(cgraph->nodes[j], n_threads))) {
        ++j;
    }
    attention_round att;
    if (j >= cgraph->n_nodes || cgraph->nodes[j]->op != GGML_V3_OP_MUL_MAT ||
        !find_from_scores(cgraph, j, n_threads, &att) || !folds_value_copy(cgraph, i, j, att)) {
        return false;
    }
    att.vcpy = i;
    for (int k = i + 1; k < j; ++k) {
        if (folds_query_rotation(cgraph, i, k, j, att)) {
            att.qrope = k;
            break;
        }
    }
    ggml_v3_tensor src, dst;
    const ggml_v3_tensor * v = cgraph->nodes[att.kqv]->src[0];
    narrow_copy(&src, &dst, cgraph->nodes[i], v->ne[1], 0, 1);
    att.work_bytes = std::max(att.work_bytes, work_of(&dst) + 64);
    *out = att;
    return true;
}

bool runs_before(const attention_round & att, const ggml_v3_cgraph * cgraph, int k) {
    return att.vcpy >= 0 && k > att.vcpy && k < att.kq && k != att.qrope && !is_view_node(cgraph->nodes[k]);
}

void run_attention_task(const attention_round & att, ggml_v3_cgraph * cgraph, int task) {
    head_chain c(att, cgraph, task * att.heads_per_task, att.heads_per_task);
    static thread_local std::vector<char> work;
    if (work.size() < att.work_bytes) work.resize(att.work_bytes);
    if (att.krope >= 0) {
        // This task's groups of the token's keys, rotated and copied into the cache its scores read.
        ggml_v3_tensor rope, rows, dst;
        const int64_t group = c.h0 / att.heads_per_task;
        narrow_rotation(&rope, &rows, cgraph->nodes[att.krope], group, 1);
        run_phases(&rope, work.data(), work.size());
        narrow_key_copy(&dst, cgraph->nodes[att.kcpy], &rope, group);
        run_phases(&dst, work.data(), work.size());
    }
    if (att.vcpy >= 0) {
        // This task's group of the token's values, into the cache its product by them reads.
        ggml_v3_tensor src, dst;
        const ggml_v3_tensor * v = cgraph->nodes[att.kqv]->src[0];
        narrow_copy(&src, &dst, cgraph->nodes[att.vcpy], v->ne[1], c.h0 / (att.n_heads / v->ne[2]), 1);
        run_phases(&dst, work.data(), work.size());
    }
    if (att.qrope >= 0) {
        // This task's heads' rows of the query, rotated in place.
        ggml_v3_tensor rope, rows;
        narrow_rotation(&rope, &rows, cgraph->nodes[att.qrope], c.h0, c.m);
        run_phases(&rope, work.data(), work.size());
    }
    run_phases(&c.kq, work.data(), work.size());
    if (att.scale >= 0) run_phases(&c.scale, work.data(), work.size());
    if (att.mask >= 0) run_phases(&c.mask, work.data(), work.size());
    run_phases(&c.sm, work.data(), work.size());
    run_phases(&c.kqv, work.data(), work.size());
    if (att.cpy >= 0) run_phases(&c.cpy, work.data(), work.size());
}

}  // namespace lectern::v3
