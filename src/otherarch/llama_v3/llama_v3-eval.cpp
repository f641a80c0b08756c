// The LLaMA forward pass on the v3 tensor library, with the attention inputs taken from and the new
// keys and values written to the context's cache.
#include "otherarch/llama_v3/llama_v3-impl.h"
#include "ggml_v3-cuda.h"
#include "otherarch/ggml_v3/ggml_v3-impl.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

typedef void (*offload_func_t)(struct ggml_v3_tensor * tensor);

// More workers than this is a caller's mistake, not a machine: starting them would exhaust the
// process before the first node runs.
constexpr int kMaxThreads = 1024;

namespace {

std::atomic<bool> g_step_graph_reuse{true};

// Whether a graph of this evaluation is one the next single-token step may move rather than
// build: one token by id, everything on the CPU (no offloaded layer, and no device that could take
// a node and be handed other shapes than it was built for), and no export, which writes the graph
// of its own build.
bool step_graph_fits(const llama_v3_context & lctx, const llama_v3_token * tokens, int n_tokens,
                     const char * cgraph_fname) {
    return g_step_graph_reuse.load(std::memory_order_relaxed) && n_tokens == 1 && tokens != nullptr &&
           cgraph_fname == nullptr && lctx.model.n_gpu_layers == 0 && !ggml_v3_device_may_take();
}

// Moves the kept graph to a token at n_past: every record that depends on the position is
// written as a fresh build at n_past would write it, the scratch tensors after the scores are
// placed again as the builder's allocator places them, and the inputs are set. False, with
// the kept graph left to be overwritten, when the fresh build would not fit its scratch buffers:
// that build then runs and fails as it would have.
bool step_graph_move(llama_v3_context & lctx, llama_v3_token token, int n_past) {
    llama_v3_step_graph & r = lctx.step_graph;
    const llama_v3_hparams & hp = lctx.model.hparams;
    const size_t n_ctx = hp.n_ctx, n_embd_gqa = hp.n_embd_gqa();
    const size_t ek = ggml_v3_element_size(lctx.kv_self.k), ev = ggml_v3_element_size(lctx.kv_self.v);
    const int64_t n_kv = int64_t(n_past) + 1;
    const auto set_offs = [](struct ggml_v3_tensor * view, struct ggml_v3_tensor * copy, size_t offs) {
        view->view_offs = offs;
        view->op_params[0] = (int32_t) (uint32_t) (uint64_t(offs) & 0xffffffffu);
        view->op_params[1] = (int32_t) (uint32_t) (uint64_t(offs) >> 32);
        view->data = (char *) view->view_src->data + offs;
        copy->view_offs = offs;
        copy->data = view->data;
    };
    for (size_t il = 0; il < r.layers.size(); ++il) {
        const llama_v3_step_graph::layer & L = r.layers[il];
        set_offs(L.k, L.k_copy, ek * n_embd_gqa * (il * n_ctx + size_t(n_past)));
        set_offs(L.v, L.v_copy, ev * (il * n_ctx * n_embd_gqa + size_t(n_past)));
        L.K->ne[1] = n_kv;
        L.V->ne[0] = n_kv;
        struct ggml_v3_tensor * kq = L.KQ;
        kq->ne[0] = n_kv;
        kq->nb[1] = kq->nb[0] * size_t(kq->ne[0]);
        kq->nb[2] = kq->nb[1] * size_t(kq->ne[1]);
        kq->nb[3] = kq->nb[2] * size_t(kq->ne[2]);
        for (struct ggml_v3_tensor * t : {L.KQ_scaled, L.KQ_masked, L.KQ_soft_max}) {
            memcpy(t->ne, kq->ne, sizeof t->ne);
            memcpy(t->nb, kq->nb, sizeof t->nb);
        }
        L.KQ_masked->op_params[0] = n_past;
    }
    // The scratch tensors after the scores, placed from the scores on as the allocator places
    // them, and the views of those.
    size_t offs[2] = {0, 0}, top[2] = {0, 0};
    for (const llama_v3_step_graph::placed_tensor & p : r.placed) {
        struct ggml_v3_tensor * t = p.t;
        if (p.buf < 0) {
            t->data = (char *) t->view_src->data + t->view_offs;
            continue;
        }
        const llama_v3_ctx_buffer & b = lctx.buf_scratch[p.buf];
        if (p.scores) {
            offs[p.buf] = size_t((uint8_t *) t->data - b.addr);
        } else {
            t->data = b.addr + offs[p.buf];
        }
        const size_t size = ggml_v3_row_size(t->type, t->ne[0]) * size_t(t->ne[1] * t->ne[2] * t->ne[3]);
        if (size > b.size || offs[p.buf] > b.size - size) return false;
        offs[p.buf] += size;
        top[p.buf] = std::max(top[p.buf], offs[p.buf]);
    }
    for (int i = 0; i < 2; ++i) lctx.buf_max_size[i] = std::max(lctx.buf_max_size[i], top[i]);
    *(int32_t *) r.inp_tokens->data = token;
    for (const llama_v3_step_graph::layer & L : r.layers) *(int32_t *) L.pos->data = n_past;
    // A fresh graph has run no node yet.
    for (int i = 0; i < r.gf->n_nodes; ++i) r.gf->nodes[i]->perf_runs = 0;
    r.gf->perf_runs = 0;
    return true;
}

// Lists the scratch tensors step_graph_move places in the graph just built in ctx0. Of the
// tensors a scratch buffer holds, only the scores have a size that follows the position; the
// allocator places the tensors of a buffer one after another from where a use_buf switch reset
// it, so only those after the scores in that stretch move, and with them their views (whose
// source the pool records as the tensor owning the data). The scores' views and everything
// before them stay. False when some scores are not in a scratch buffer: growing in the pool, they
// would move the records after them.
bool step_graph_place(llama_v3_context & lctx, struct ggml_v3_context * ctx0) {
    llama_v3_step_graph & r = lctx.step_graph;
    std::vector<const struct ggml_v3_tensor *> moving;
    bool after_scores[2] = {false, false};
    size_t n_scores = 0;
    for (struct ggml_v3_tensor * t = ggml_v3_get_first_tensor(ctx0); t != nullptr;
         t = ggml_v3_get_next_tensor(ctx0, t)) {
        if (t->view_src != nullptr) {
            if (std::find(moving.begin(), moving.end(), t->view_src) != moving.end()) {
                r.placed.push_back({t, -1, false});
            }
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            const llama_v3_ctx_buffer & b = lctx.buf_scratch[i];
            const uint8_t * d = (const uint8_t *) t->data;
            if (d < b.addr || d >= b.addr + b.size) continue;
            if (d == b.addr) after_scores[i] = false;
            const bool scores = std::any_of(r.layers.begin(), r.layers.end(),
                                            [&](const llama_v3_step_graph::layer & L) { return L.KQ == t; });
            if (scores) {
                ++n_scores;
                after_scores[i] = true;
                r.placed.push_back({t, i, true});
            } else if (after_scores[i]) {
                r.placed.push_back({t, i, false});
                moving.push_back(t);
            }
        }
    }
    return n_scores == r.layers.size();
}

}  // namespace

bool llama_v3_set_step_graph_reuse(bool on) { return g_step_graph_reuse.exchange(on); }

struct ggml_v3_cgraph * llama_v3_last_graph(const struct llama_v3_context * ctx) { return ctx->last_graph; }

struct built_graph {
    struct ggml_v3_cgraph * gf;
    struct ggml_v3_tensor * result;      // the logits
    struct ggml_v3_tensor * embeddings;  // the final norm
    // For a prompt whose last row of logits alone is read: the last row of the final norm, which
    // the output product is narrowed to while the graph runs.
    struct ggml_v3_tensor * last_norm;
};

// Builds the graph of an evaluation that passed every check; with keep, lists what the next
// single-token step moves in it (step_graph_move) and keeps it there.
static bool build_graph(llama_v3_context & lctx, const llama_v3_token * tokens, const float * embd, int n_tokens,
                        int n_past, llama_v3_step_graph * keep, built_graph & out) {
    const llama_v3_model & model = lctx.model;
    const llama_v3_hparams & hp = model.hparams;
    const int n_embd = (int) hp.n_embd, n_layer = (int) hp.n_layer, n_ctx = (int) hp.n_ctx;
    const int n_head = (int) hp.n_head, n_head_kv = (int) hp.n_head_kv;
    const int n_embd_head = (int) hp.n_embd_head(), n_embd_gqa = (int) hp.n_embd_gqa();
    const float eps = hp.f_rms_norm_eps, freq_base = hp.rope_freq_base, freq_scale = hp.rope_freq_scale;

    struct ggml_v3_init_params ip = {lctx.buf_compute.size, lctx.buf_compute.addr, false};
    struct ggml_v3_context * ctx0 = ggml_v3_init(ip);
    if (!ctx0) return false;
    lctx.last_graph = nullptr;
    struct ggml_v3_cgraph * gf = ggml_v3_new_graph_custom(ctx0, 8192, false);
    struct ggml_v3_tensor * inpL;
    if (tokens) {
        struct ggml_v3_tensor * inp_tokens = ggml_v3_new_tensor_1d(ctx0, GGML_V3_TYPE_I32, n_tokens);
        memcpy(inp_tokens->data, tokens, (size_t) n_tokens * sizeof(int32_t));
        if (keep) keep->inp_tokens = inp_tokens;
        ggml_v3_set_name(inp_tokens, "inp_tokens");
        inpL = ggml_v3_get_rows(ctx0, model.tok_embeddings, inp_tokens);
    } else {
        inpL = ggml_v3_new_tensor_2d(ctx0, GGML_V3_TYPE_F32, n_embd, n_tokens);
        memcpy(inpL->data, embd, (size_t) n_tokens * n_embd * sizeof(float));
    }
    const float kq_scale = 1.0f / sqrtf((float) n_embd / (float) n_head);
    struct ggml_v3_tensor * k_cache = lctx.kv_self.k;
    struct ggml_v3_tensor * v_cache = lctx.kv_self.v;
    const size_t ek = ggml_v3_element_size(k_cache), ev = ggml_v3_element_size(v_cache);

    // Which nodes run on a device: the final norm, the value path and the key/query path each
    // follow once the layers, and then the final norm, are offloaded; the rest of a layer follows
    // its layer. With no offloaded layer (always so without a usable device) nothing is marked.
    const int n_gpu_layers = model.n_gpu_layers;
    const int i_gpu_start = n_layer - n_gpu_layers;
    const offload_func_t offload_nr = n_gpu_layers > n_layer ? ggml_v3_cuda_assign_buffers : llama_v3_nop;
    const offload_func_t offload_v = n_gpu_layers > n_layer + 1 ? ggml_v3_cuda_assign_buffers : llama_v3_nop;
    const offload_func_t offload_kq = n_gpu_layers > n_layer + 2 ? ggml_v3_cuda_assign_buffers : llama_v3_nop;

    for (int il = 0; il < n_layer; il++) {
        const llama_v3_layer & L = model.layers[il];
        const offload_func_t offload = il >= i_gpu_start ? ggml_v3_cuda_assign_buffers : llama_v3_nop;
        ggml_v3_format_name(inpL, "layer_inp_%d", il);
        struct ggml_v3_tensor * inpSA = inpL;
        lctx.use_buf(ctx0, 0);
        struct ggml_v3_tensor * cur = ggml_v3_rms_norm(ctx0, inpL, eps);
        offload(cur);
        ggml_v3_set_name(cur, "rms_norm_0");
        cur = ggml_v3_mul(ctx0, cur, L.attention_norm);
        offload(cur);
        ggml_v3_set_name(cur, "attention_norm_0");
        struct ggml_v3_tensor * tmpk = ggml_v3_mul_mat(ctx0, L.wk, cur);
        offload_kq(tmpk);
        ggml_v3_set_name(tmpk, "tmpk");
        struct ggml_v3_tensor * tmpq = ggml_v3_mul_mat(ctx0, L.wq, cur);
        offload_kq(tmpq);
        ggml_v3_set_name(tmpq, "tmpq");
        // The three products of the normed input go into the graph next to each other (tmpv
        // below), so the executor runs them as one pass over the shared input; the cache copies
        // that pull in the rest still come before the nodes that read the cache.
        ggml_v3_build_forward_expand(gf, tmpk);
        ggml_v3_build_forward_expand(gf, tmpq);
        struct ggml_v3_tensor * KQ_pos = ggml_v3_new_tensor_1d(ctx0, GGML_V3_TYPE_I32, n_tokens);
        ggml_v3_set_name(KQ_pos, "KQ_pos");
        for (int i = 0; i < n_tokens; i++) ((int32_t *) KQ_pos->data)[i] = n_past + i;
        struct ggml_v3_tensor * Kcur = ggml_v3_rope_custom_inplace(
            ctx0, ggml_v3_reshape_3d(ctx0, tmpk, n_embd_head, n_head_kv, n_tokens), KQ_pos, n_embd_head, 0, 0, 0,
            freq_base, freq_scale, 0.0f, 1.0f, 32.0f, 1.0f);
        offload_kq(Kcur);
        ggml_v3_set_name(Kcur, "Kcur");
        struct ggml_v3_tensor * Qcur = ggml_v3_rope_custom_inplace(
            ctx0, ggml_v3_reshape_3d(ctx0, tmpq, n_embd_head, n_head, n_tokens), KQ_pos, n_embd_head, 0, 0, 0,
            freq_base, freq_scale, 0.0f, 1.0f, 32.0f, 1.0f);
        offload_kq(Qcur);
        ggml_v3_set_name(Qcur, "Qcur");
        struct ggml_v3_tensor * tmpv = ggml_v3_mul_mat(ctx0, L.wv, cur);
        offload_v(tmpv);
        ggml_v3_set_name(tmpv, "tmpv");
        ggml_v3_build_forward_expand(gf, tmpv);
        struct ggml_v3_tensor * Vcur = ggml_v3_transpose(ctx0, ggml_v3_reshape_2d(ctx0, tmpv, n_embd_gqa, n_tokens));
        offload_v(Vcur);
        ggml_v3_set_name(Vcur, "Vcur");
        struct ggml_v3_tensor * k = ggml_v3_view_1d(ctx0, k_cache, (int64_t) n_tokens * n_embd_gqa,
                                                    ek * n_embd_gqa * ((size_t) il * n_ctx + n_past));
        offload_kq(k);
        ggml_v3_set_name(k, "k");
        struct ggml_v3_tensor * v = ggml_v3_view_2d(ctx0, v_cache, n_tokens, n_embd_gqa, ev * n_ctx,
                                                    ev * ((size_t) il * n_ctx * n_embd_gqa + n_past));
        offload_v(v);
        ggml_v3_set_name(v, "v");
        struct ggml_v3_tensor * k_copy = ggml_v3_cpy(ctx0, Kcur, k);
        struct ggml_v3_tensor * v_copy = ggml_v3_cpy(ctx0, Vcur, v);
        ggml_v3_build_forward_expand(gf, k_copy);
        ggml_v3_build_forward_expand(gf, v_copy);
        struct ggml_v3_tensor * Q = ggml_v3_permute(ctx0, Qcur, 0, 2, 1, 3);
        offload_kq(Q);
        ggml_v3_set_name(Q, "Q");
        struct ggml_v3_tensor * K = ggml_v3_view_3d(ctx0, k_cache, n_embd_head, n_past + n_tokens, n_head_kv,
                                                    ek * n_embd_gqa, ek * n_embd_head,
                                                    ek * n_embd_gqa * n_ctx * (size_t) il);
        offload_kq(K);
        ggml_v3_set_name(K, "K");
        struct ggml_v3_tensor * KQ = ggml_v3_mul_mat(ctx0, K, Q);
        offload_kq(KQ);
        ggml_v3_set_name(KQ, "KQ");
        struct ggml_v3_tensor * KQ_scaled = ggml_v3_scale_inplace(ctx0, KQ, kq_scale);
        offload_kq(KQ_scaled);
        ggml_v3_set_name(KQ_scaled, "KQ_scaled");
        struct ggml_v3_tensor * KQ_masked = ggml_v3_diag_mask_inf_inplace(ctx0, KQ_scaled, n_past);
        offload_kq(KQ_masked);
        ggml_v3_set_name(KQ_masked, "KQ_masked");
        struct ggml_v3_tensor * KQ_soft_max = ggml_v3_soft_max_inplace(ctx0, KQ_masked);
        offload_v(KQ_soft_max);
        ggml_v3_set_name(KQ_soft_max, "KQ_soft_max");
        struct ggml_v3_tensor * V = ggml_v3_view_3d(ctx0, v_cache, n_past + n_tokens, n_embd_head, n_head_kv, ev * n_ctx,
                                                    ev * n_ctx * n_embd_head, ev * n_ctx * n_embd_gqa * (size_t) il);
        offload_v(V);
        ggml_v3_set_name(V, "V");
        if (keep) keep->layers.push_back({KQ_pos, k, k_copy, v, v_copy, K, V, KQ, KQ_scaled, KQ_masked, KQ_soft_max});
        struct ggml_v3_tensor * KQV = ggml_v3_mul_mat(ctx0, V, KQ_soft_max);
        offload_v(KQV);
        ggml_v3_set_name(KQV, "KQV");
        struct ggml_v3_tensor * KQV_merged = ggml_v3_permute(ctx0, KQV, 0, 2, 1, 3);
        offload_v(KQV_merged);
        ggml_v3_set_name(KQV_merged, "KQV_merged");
        cur = ggml_v3_cpy(ctx0, KQV_merged, ggml_v3_new_tensor_2d(ctx0, GGML_V3_TYPE_F32, n_embd, n_tokens));
        offload_v(cur);
        ggml_v3_set_name(cur, "KQV_merged_contiguous");
        cur = ggml_v3_mul_mat(ctx0, L.wo, cur);
        offload(cur);
        ggml_v3_set_name(cur, "result_wo");
        lctx.use_buf(ctx0, 1);
        struct ggml_v3_tensor * inpFF = ggml_v3_add(ctx0, cur, inpSA);
        offload(inpFF);
        ggml_v3_set_name(inpFF, "inpFF");
        cur = ggml_v3_rms_norm(ctx0, inpFF, eps);
        offload(cur);
        ggml_v3_set_name(cur, "rms_norm_1");
        cur = ggml_v3_mul(ctx0, cur, L.ffn_norm);
        offload(cur);
        ggml_v3_set_name(cur, "ffn_norm");
        struct ggml_v3_tensor * tmp = ggml_v3_mul_mat(ctx0, L.w3, cur);
        offload(tmp);
        ggml_v3_set_name(tmp, "result_w3");
        cur = ggml_v3_mul_mat(ctx0, L.w1, cur);
        offload(cur);
        ggml_v3_set_name(cur, "result_w1");
        // The same for the two products of the normed feed-forward input.
        ggml_v3_build_forward_expand(gf, tmp);
        ggml_v3_build_forward_expand(gf, cur);
        cur = ggml_v3_silu(ctx0, cur);
        offload(cur);
        ggml_v3_set_name(cur, "silu");
        cur = ggml_v3_mul(ctx0, cur, tmp);
        offload(cur);
        ggml_v3_set_name(cur, "silu_x_result_w3");
        cur = ggml_v3_mul_mat(ctx0, L.w2, cur);
        offload(cur);
        ggml_v3_set_name(cur, "result_w2");
        cur = ggml_v3_add(ctx0, cur, inpFF);
        offload(cur);
        ggml_v3_set_name(cur, "inpFF_+_result_w2");
        inpL = cur;
    }
    lctx.use_buf(ctx0, 0);
    struct ggml_v3_tensor * cur = ggml_v3_rms_norm(ctx0, inpL, eps);
    offload_nr(cur);
    ggml_v3_set_name(cur, "rms_norm_2");
    cur = ggml_v3_mul(ctx0, cur, model.norm);
    ggml_v3_set_name(cur, "result_norm");
    struct ggml_v3_tensor * embeddings = cur;
    cur = ggml_v3_mul_mat(ctx0, model.output, cur);
    ggml_v3_set_name(cur, "result_output");
    lctx.use_buf(ctx0, -1);
    ggml_v3_build_forward_expand(gf, cur);
    const bool placed = keep != nullptr && step_graph_place(lctx, ctx0);
    if (lctx.mem_per_token == 0) lctx.mem_per_token = ggml_v3_used_mem(ctx0) / (size_t) n_tokens;

    // Without logits_all only the last row of the logits is read: the output product is computed
    // for that row alone, in its place (each row is one product of its own, so its bytes are
    // those of the whole product's). The node gets its shape back once the graph has run, so the
    // graph, its export and what a later reader sees of the node are as built. Only on the CPU: a
    // device offered the narrowed product could decline it and give other bytes than it would
    // have for the whole one.
    struct ggml_v3_tensor * last_norm = nullptr;
    if (!lctx.logits_all && n_tokens > 1 && !ggml_v3_device_may_take()) {
        last_norm = ggml_v3_view_2d(ctx0, embeddings, n_embd, 1, embeddings->nb[1],
                                    embeddings->nb[1] * (size_t) (n_tokens - 1));
    }
    ggml_v3_free(ctx0);
    lctx.last_graph = gf;
    out = {gf, cur, embeddings, last_norm};
    if (placed) {
        keep->gf = gf;
        keep->result = cur;
        keep->embeddings = embeddings;
        keep->logits_all = lctx.logits_all;
    }
    return true;
}

static bool llama_v3_eval_internal(llama_v3_context & lctx, const llama_v3_token * tokens, const float * embd,
                                   int n_tokens, int n_past, int n_threads, const char * cgraph_fname) {
    const char * const fn = "llama_v3_eval_internal";
    // The arguments come through the C interface: each is checked, and a call outside their range
    // fails like any other refused evaluation rather than stopping the process.
    if ((tokens == nullptr) == (embd == nullptr)) {
        LLAMA_V3_LOG_ERROR("%s: give either tokens or embeddings\n", fn);
        return false;
    }
    if (n_tokens < 1 || n_past < 0) {
        LLAMA_V3_LOG_ERROR("%s: invalid batch: %d tokens at position %d\n", fn, n_tokens, n_past);
        return false;
    }
    if (n_threads < 1 || n_threads > kMaxThreads) {
        LLAMA_V3_LOG_ERROR("%s: invalid thread count %d (1 to %d)\n", fn, n_threads, kMaxThreads);
        return false;
    }
    const int64_t t_start_us = ggml_v3_time_us();
    const llama_v3_model & model = lctx.model;
    const llama_v3_hparams & hp = model.hparams;
    if (!lctx.kv_self.ctx || hp.n_embd_head() != hp.n_rot) return false;
    // The norm divides by the root of the mean square plus eps: without a positive eps a row of
    // zeros has no norm.
    if (!(hp.f_rms_norm_eps > 0.0f)) {
        LLAMA_V3_LOG_ERROR("%s: rms_norm_eps %g is not positive\n", fn, (double) hp.f_rms_norm_eps);
        return false;
    }
    const int n_embd = (int) hp.n_embd, n_ctx = (int) hp.n_ctx, n_vocab = (int) hp.n_vocab;
    // Every refusal comes before the graph is built, so no cache entry is half written. The sum
    // is formed in 64 bits: n_past near INT_MAX must not wrap below the bound.
    if (int64_t(n_past) + n_tokens > n_ctx || n_tokens > lctx.n_batch) return false;
    if (tokens) {
        for (int i = 0; i < n_tokens; i++) {
            if (tokens[i] < 0 || tokens[i] >= n_vocab) return false;
        }
    }
    // A single-token step moves the last one's graph when that is all a fresh build would change;
    // anything else builds its graph, over the kept one's records.
    llama_v3_step_graph & kept = lctx.step_graph;
    const bool keep = step_graph_fits(lctx, tokens, n_tokens, cgraph_fname);
    built_graph g;
    if (keep && kept.gf != nullptr && kept.logits_all == lctx.logits_all && step_graph_move(lctx, tokens[0], n_past)) {
        g = {kept.gf, kept.result, kept.embeddings, nullptr};
        lctx.last_graph = kept.gf;
    } else {
        kept.drop();
        if (!build_graph(lctx, tokens, embd, n_tokens, n_past, keep ? &kept : nullptr, g)) return false;
    }
    struct ggml_v3_cgraph * const gf = g.gf;
    struct ggml_v3_tensor * const cur = g.result;
    struct ggml_v3_tensor * const embeddings = g.embeddings;
    struct ggml_v3_tensor * const last_norm = g.last_norm;
    struct ggml_v3_tensor * const full_src1 = cur->src[1];
    void * const full_data = cur->data;
    if (last_norm != nullptr) {
        cur->src[1] = last_norm;
        cur->ne[1] = 1;
        cur->data = (char *) cur->data + cur->nb[1] * (size_t) (n_tokens - 1);
    }

    if (n_tokens >= 32 && ggml_v3_cpu_has_blas() && !ggml_v3_cpu_has_gpublas()) n_threads = 1;
    struct ggml_v3_cplan plan = ggml_v3_graph_plan(gf, n_threads);
    if (plan.work_size > 0) {
        lctx.work_buffer.resize(plan.work_size);
        plan.work_data = lctx.work_buffer.data();
    }
    ggml_v3_graph_compute(gf, &plan);
    if (last_norm != nullptr) {
        cur->src[1] = full_src1;
        cur->ne[1] = n_tokens;
        cur->data = full_data;
    }
    lctx.kv_self.n = n_past + n_tokens;
    if (cgraph_fname) ggml_v3_graph_export(gf, cgraph_fname);

    const float * out = (const float *) cur->data;
    if (lctx.logits_all) {
        lctx.logits.assign(out, out + (size_t) n_vocab * n_tokens);
    } else {
        lctx.logits.assign(out + (size_t) n_vocab * (n_tokens - 1), out + (size_t) n_vocab * n_tokens);
    }
    if (!lctx.embedding.empty()) {
        const float * e = (const float *) embeddings->data;
        lctx.embedding.assign(e + (size_t) n_embd * (n_tokens - 1), e + (size_t) n_embd * n_tokens);
    }
    const int64_t dt = ggml_v3_time_us() - t_start_us;
    if (n_tokens == 1) {
        lctx.t_eval_us += dt;
        lctx.n_eval++;
    } else {
        lctx.t_p_eval_us += dt;
        lctx.n_p_eval += n_tokens;
    }
    return true;
}

static int eval_and_time(llama_v3_context * ctx, const llama_v3_token * tokens, const float * embd, int n_tokens,
                         int n_past, int n_threads, const char * fn) {
    if (!llama_v3_eval_internal(*ctx, tokens, embd, n_tokens, n_past, n_threads, nullptr)) {
        LLAMA_V3_LOG_ERROR("%s: failed to eval\n", fn);
        return 1;
    }
    if (!ctx->has_evaluated_once) {
        ctx->t_load_us = ggml_v3_time_us() - ctx->t_start_us;
        ctx->has_evaluated_once = true;
    }
    return 0;
}

int llama_v3_eval(struct llama_v3_context * ctx, const llama_v3_token * tokens, int n_tokens, int n_past, int n_threads) {
    return eval_and_time(ctx, tokens, nullptr, n_tokens, n_past, n_threads, __func__);
}

int llama_v3_eval_embd(struct llama_v3_context * ctx, const float * embd, int n_tokens, int n_past, int n_threads) {
    return eval_and_time(ctx, nullptr, embd, n_tokens, n_past, n_threads, __func__);
}

int llama_v3_eval_export(struct llama_v3_context * ctx, const char * fname) {
    const int n_batch = 1;
    const int n_ctx = 512 - n_batch;
    const std::vector<llama_v3_token> tmp(n_batch, llama_v3_token_bos());
    if (!llama_v3_eval_internal(*ctx, tmp.data(), nullptr, (int) tmp.size(), n_ctx, 1, fname)) {
        LLAMA_V3_LOG_ERROR("%s: failed to eval\n", __func__);
        return 1;
    }
    return 0;
}
