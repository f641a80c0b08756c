// The records of an inference stream: effective parameters, the key/value cache and the context.
#pragma once

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "llama.h"
#include "llama/llama-model.h"
#include "llama/llama-sampling-internal.h"

struct llama_cparams {
    uint32_t n_ctx;
    uint32_t n_batch;
    uint32_t n_threads;
    uint32_t n_threads_batch;
    float rope_freq_base;
    float rope_freq_scale;
    uint32_t n_yarn_orig_ctx;
    float yarn_ext_factor;
    float yarn_attn_factor;
    float yarn_beta_fast;
    float yarn_beta_slow;
    bool mul_mat_q;
    bool offload_kqv;
    ggml_backend_sched_eval_callback cb_eval;
    void * cb_eval_user_data;
};

struct llama_kv_cell {
    llama_pos pos = -1;
    llama_pos delta = 0;
    std::set<llama_seq_id> seq_id;

    bool has_seq_id(const llama_seq_id & id) const { return seq_id.find(id) != seq_id.end(); }
};

struct llama_kv_cache {
    bool has_shift = false;
    uint32_t head = 0;
    uint32_t size = 0;
    uint32_t used = 0;
    uint32_t n = 0;  // cells the current decode attends to
    std::vector<llama_kv_cell> cells;
    std::vector<struct ggml_tensor *> k_l;
    std::vector<struct ggml_tensor *> v_l;
    std::vector<struct ggml_context *> ctxs;
    std::vector<ggml_backend_buffer_t> bufs;

    size_t total_size() const {
        size_t size = 0;
        for (ggml_backend_buffer_t buf : bufs) size += ggml_backend_buffer_get_size(buf);
        return size;
    }
};

// The graph of the last decode, kept for a next batch of the same shape. Such a graph differs
// only in where it writes the batch into the cache, which follows the cache head: those views
// are moved in place instead of building, splitting and allocating the graph again.
struct llama_graph_reuse {
    struct ggml_cgraph * graph = nullptr;  // null: nothing to reuse
    uint32_t n_tokens = 0;
    uint32_t n_kv = 0;
    bool from_embd = false;
    uint32_t n_out_rows = 0;  // rows of the vocabulary head when it computes only those, else 0
    // A view into the cache at offs0 + head * per_cell bytes.
    struct head_view {
        struct ggml_tensor * t;
        size_t offs0;
        size_t per_cell;
    };
    std::vector<head_view> head_views;
};

struct llama_context {
    explicit llama_context(const llama_model & model) : model(model) {}
    ~llama_context();

    llama_cparams cparams{};
    std::vector<ggml_backend_t> backends;
    ggml_backend_t backend_cpu = nullptr;
    const llama_model & model;
    llama_kv_cache kv_self;
    std::mt19937 rng;
    bool has_evaluated_once = false;

    llama_timing_counters timings;

    std::vector<float> logits;
    bool logits_all = false;
    std::vector<float> embedding;

    std::vector<uint8_t> buf_compute_meta;
    ggml_backend_sched_t sched = nullptr;
    ggml_tallocr_t alloc = nullptr;

    ggml_backend_buffer_t buf_input = nullptr;
    ggml_context * ctx_input = nullptr;
    struct ggml_tensor * inp_tokens = nullptr;
    struct ggml_tensor * inp_embd = nullptr;
    struct ggml_tensor * inp_pos = nullptr;
    struct ggml_tensor * inp_KQ_mask = nullptr;
    struct ggml_tensor * inp_K_shift = nullptr;
    struct ggml_tensor * inp_out_ids = nullptr;

    // The batch rows whose logits the current decode copies out, in batch order. Where out_rows_only
    // is set the graph computes the final norm and the vocabulary head for these rows alone, and
    // the output node holds one row per entry here.
    std::vector<int32_t> out_rows;
    bool out_rows_only = false;

    llama_graph_reuse last_graph;
};

// The cache's slot search and the highest used cell, for decoding.
bool llama_kv_cache_find_slot(llama_kv_cache & cache, const llama_batch & batch);
uint32_t llama_kv_cache_cell_max(const llama_kv_cache & cache);
void llama_kv_cache_seq_rm_internal(llama_kv_cache & cache, llama_seq_id seq_id, llama_pos p0, llama_pos p1);

// The graph of one batch (or the worst case while the allocator measures).
struct ggml_cgraph * llama_build_graph(llama_context & lctx, const llama_batch & batch);
// Decides the rows of the batch whose logits are copied out (flagged entries; all with logits_all;
// else the last) and whether the graph may compute the head for those rows alone: on one backend,
// with no eval callback to show the full head to and no embedding to read from it.
void llama_set_output_rows(llama_context & lctx, const llama_batch & batch);
// Fills the input tensors (tokens or embeddings, positions, attention mask, shift, output rows) for a batch.
void llama_set_inputs(llama_context & lctx, const llama_batch & batch);
// Keeps graph, built for batch at the cache head, for reuse by batches of the same shape.
void llama_graph_keep(llama_context & lctx, struct ggml_cgraph * graph, const llama_batch & batch);
// The kept graph, with its cache writes moved to the cache head, when batch has its shape; else null.
struct ggml_cgraph * llama_graph_reuse_for(llama_context & lctx, const llama_batch & batch);
