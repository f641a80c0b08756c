// Decoding a batch: place it in the cache, build and compute its graph, copy the outputs back.
#define GGML_ASSERT_FILE "llama"
#include <algorithm>
#include <cstring>
#include <vector>

#include "llama/llama-context.h"
#include "llama/llama-devices.h"
#include "llama/llama-log.h"

namespace {

// Learned position embeddings can only look up positions the model was trained for.
bool uses_learned_positions(llm_arch arch) { return arch == LLM_ARCH_GPT2 || arch == LLM_ARCH_STARCODER; }

// Checks the entries before the cache is touched, so a rejected batch leaves no trace there. pos
// and n_seq_id must already be filled in, with n_tokens entries each.
bool batch_is_valid(const llama_context & lctx, const llama_batch & batch, const llama_pos * pos,
                    const int32_t * n_seq_id) {
    const int32_t n_vocab = int32_t(lctx.model.hparams.n_vocab);
    for (int32_t i = 0; i < batch.n_tokens; ++i) {
        // Embedding batches have no token ids and skip this test. For a vocabulary of 32000, ids 0
        // to 31999 pass.
        if (batch.token && (batch.token[i] < 0 || batch.token[i] >= n_vocab)) {
            llama_log_error("%s: invalid token[%d] = %d (vocabulary has %d)\n", "llama_decode_internal", i,
                            batch.token[i], n_vocab);
            return false;
        }
        if (pos[i] < 0) {
            llama_log_error("%s: invalid pos[%d] = %d\n", "llama_decode_internal", i, pos[i]);
            return false;
        }
        // The cast is sound because negative positions were rejected just above. With a trained
        // context of 1024, position 1023 passes and 1024 fails.
        if (uses_learned_positions(lctx.model.arch) && uint32_t(pos[i]) >= lctx.model.hparams.n_ctx_train) {
            llama_log_error("%s: pos[%d] = %d is beyond the trained context %u\n", "llama_decode_internal", i,
                            pos[i], lctx.model.hparams.n_ctx_train);
            return false;
        }
        if (n_seq_id[i] < 1) {
            llama_log_error("%s: token %d has no sequence id\n", "llama_decode_internal", i);
            return false;
        }
    }
    return true;
}

// Runs one batch from start to end: fill in missing positions and sequences, validate, find cache
// cells, build or reuse a graph, compute it, then copy logits and embeddings to the context.
// Returns 0 on success, -1 for unusable input and 1 if the cache has no slot. The batch comes by
// value, so pointers set here do not reach the caller.
int llama_decode_internal(llama_context & lctx, llama_batch batch) {
    const uint32_t n_tokens = uint32_t(batch.n_tokens);
    if (n_tokens == 0) {
        llama_log_error("%s: n_tokens == 0", __func__);
        return -1;
    }
    if (lctx.sched == nullptr) {
        llama_log_error("%s: the context was made for the vocabulary only\n", __func__);
        return -1;
    }
    const auto & model = lctx.model;
    const auto & hparams = model.hparams;
    const auto & cparams = lctx.cparams;
    const uint32_t n_batch = cparams.n_batch;
    // Input tensors and the logits reserve are sized for n_batch, so longer input must be split by
    // the caller; it aborts here.
    GGML_ASSERT(n_tokens <= n_batch);

    // A batch of 31 tokens uses n_threads, one of 32 uses n_threads_batch.
    int n_threads = int(n_tokens >= 32 ? cparams.n_threads_batch : cparams.n_threads);
    GGML_ASSERT((!batch.token && batch.embd) || (batch.token && !batch.embd));

    const int64_t t_start_us = ggml_time_us();
    GGML_ASSERT(n_threads > 0);

    auto & kv_self = lctx.kv_self;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = hparams.n_vocab;

    // These vectors back the pointers placed in batch below, so they must stay in scope until the
    // function returns.
    std::vector<llama_pos> pos;
    std::vector<int32_t> n_seq_id;
    std::vector<llama_seq_id *> seq_id_arr;
    std::vector<std::vector<llama_seq_id>> seq_id;
    if (batch.pos == nullptr) {
        pos.resize(n_tokens);
        // Start 10 and step 1 give 10, 11, 12. Unsigned arithmetic avoids signed overflow; a sum
        // past the signed range turns negative and fails validation.
        for (uint32_t i = 0; i < n_tokens; i++) pos[i] = llama_pos(uint32_t(batch.all_pos_0) + i * uint32_t(batch.all_pos_1));
        batch.pos = pos.data();
    }
    if (batch.seq_id == nullptr) {
        n_seq_id.resize(n_tokens);
        seq_id.resize(n_tokens);
        seq_id_arr.resize(n_tokens);
        for (uint32_t i = 0; i < n_tokens; i++) {
            n_seq_id[i] = 1;
            seq_id[i].resize(1);
            seq_id[i][0] = batch.all_seq_id;
            // The outer vector already has its final size, so the inner data pointers stay valid.
            seq_id_arr[i] = seq_id[i].data();
        }
        batch.n_seq_id = n_seq_id.data();
        batch.seq_id = seq_id_arr.data();
    }
    if (!batch_is_valid(lctx, batch, batch.pos, batch.n_seq_id)) return -1;

    // Restarts the slot search at the front once the head has run well past the used count, so
    // freed cells there are found again. With 10 used cells and 4 tokens, head 18 stays and 19
    // goes back to 0.
    if (kv_self.head > kv_self.used + 2 * n_tokens) kv_self.head = 0;
    // A full cache is a condition the caller can resolve by removing sequences or sending a
    // smaller batch, hence a positive code.
    if (!llama_kv_cache_find_slot(kv_self, batch)) return 1;

    const uint32_t cell_max = llama_kv_cache_cell_max(kv_self);
    // Rounds up to a multiple of 32, capped by the context: 5 gives 32 and 33 gives 64. Steps this
    // coarse also keep the graph shape equal over many decodes, which reuse depends on.
    kv_self.n = std::min(cparams.n_ctx, std::max(32u, uint32_t(GGML_PAD(cell_max, 32))));

    // A graph is kept for the next batch only where running it again is all it takes: on a single
    // backend (no copies between devices), with no node to show to an eval callback, and without
    // the one-off cache shift.
    llama_set_output_rows(lctx, batch);
    const bool keep_graph = lctx.backends.size() == 1 && cparams.cb_eval == nullptr && !kv_self.has_shift;
    struct ggml_cgraph * gf = keep_graph ? llama_graph_reuse_for(lctx, batch) : nullptr;
    const bool reused = gf != nullptr;
    if (!reused) {
        ggml_backend_sched_reset(lctx.sched);
        ggml_backend_sched_set_eval_callback(lctx.sched, cparams.cb_eval, cparams.cb_eval_user_data);
        gf = llama_build_graph(lctx, batch);
    }

    // The setting is not tied to this context, so it is applied again before each computation.
    llama_devices_set_mul_mat_q(cparams.mul_mat_q);
    // BLAS libraries bring their own threads for large products, so more than four of ours would
    // mostly compete with them.
    if (n_tokens >= 32 && ggml_cpu_has_blas() && !ggml_cpu_has_gpublas()) n_threads = std::min(4, n_threads);
    // All layers and the output on a device that actually holds them: the host only feeds it.
    if (lctx.backends.size() > 1 && model.n_gpu_layers > int(hparams.n_layer)) n_threads = 1;
    if (lctx.backend_cpu != nullptr) ggml_backend_cpu_set_n_threads(lctx.backend_cpu, n_threads);

    if (reused) {
        // The kept graph runs again on its one backend, in the places the scheduler gave its
        // tensors: the scheduler is reset only before a graph is built, and building drops the
        // kept graph. (On one backend the scheduler's pass would make one split of every node and
        // no input copies.)
        struct ggml_cgraph whole = ggml_graph_view(gf, 0, gf->n_nodes);
        ggml_backend_graph_compute(lctx.backends[0], &whole);
    } else {
        ggml_backend_sched_graph_compute(lctx.sched, gf);
        if (keep_graph) llama_graph_keep(lctx, gf, batch);
    }

    struct ggml_tensor * res = gf->nodes[gf->n_nodes - 1];
    // The final norm sits directly before the output node or one node earlier; the names are
    // checked because reading the wrong node would return wrong values silently.
    struct ggml_tensor * embeddings = gf->nodes[gf->n_nodes - 2];
    GGML_ASSERT(strcmp(res->name, "result_output") == 0);
    if (strcmp(embeddings->name, "result_norm") != 0) {
        embeddings = gf->nodes[gf->n_nodes - 3];
        GGML_ASSERT(strcmp(embeddings->name, "result_norm") == 0);
    }

    // The graph just computed has applied the pending shift. Clearing the deltas keeps the next
    // decode from shifting the same cells twice.
    if (kv_self.has_shift) {
        kv_self.has_shift = false;
        for (uint32_t i = 0; i < kv_self.size; ++i) kv_self.cells[i].delta = 0;
    }
    // The next search starts behind this batch and wraps to the first cell at the end of the
    // cache.
    kv_self.head += n_tokens;
    if (kv_self.head >= kv_self.size) kv_self.head = 0;

    // A reused graph can still be looked up here, since the scheduler was not reset and remembers
    // where it placed the nodes.
    ggml_backend_t res_backend = ggml_backend_sched_get_node_backend(lctx.sched, res);
    GGML_ASSERT(res_backend != nullptr);
    {
        auto & logits_out = lctx.logits;
        const size_t row = size_t(n_vocab) * sizeof(float);
        if (lctx.out_rows_only) {
            // The output node holds the asked-for rows alone, one after another.
            const auto & rows = lctx.out_rows;
            GGML_ASSERT(res->ne[1] == int64_t(rows.size()));
            if (batch.logits) {
                logits_out.resize(size_t(n_vocab) * n_tokens);
                for (size_t k = 0; k < rows.size(); ++k) {
                    // Packed output row k goes to the place of batch row rows[k], so
                    // llama_get_logits_ith can use batch indices. For rows 2 and 5, output row 1
                    // lands at 5 * n_vocab; places not asked for keep old contents.
                    ggml_backend_tensor_get_async(res_backend, res, logits_out.data() + size_t(n_vocab) * size_t(rows[k]),
                                                  row * k, row);
                }
            } else {
                logits_out.resize(size_t(n_vocab));
                ggml_backend_tensor_get_async(res_backend, res, logits_out.data(), 0, row);
            }
        } else if (batch.logits) {
            logits_out.resize(size_t(n_vocab) * n_tokens);
            for (uint32_t i = 0; i < n_tokens; i++) {
                if (batch.logits[i] == 0) continue;
                ggml_backend_tensor_get_async(res_backend, res, logits_out.data() + size_t(n_vocab) * i, row * i, row);
            }
        } else if (lctx.logits_all) {
            logits_out.resize(size_t(n_vocab) * n_tokens);
            ggml_backend_tensor_get_async(res_backend, res, logits_out.data(), 0, row * n_tokens);
        } else {
            logits_out.resize(size_t(n_vocab));
            // For 8 tokens this copies row 7 to the front of the buffer, so the caller finds it at
            // index 0, not 7.
            ggml_backend_tensor_get_async(res_backend, res, logits_out.data(), row * (n_tokens - 1), row);
        }
        // The copies above may still be running; the caller must not see the buffer before they
        // finish.
        ggml_backend_synchronize(res_backend);
    }
    if (!lctx.embedding.empty()) {
        auto & embedding_out = lctx.embedding;
        embedding_out.resize(size_t(n_embd));
        ggml_backend_t embeddings_backend = ggml_backend_sched_get_node_backend(lctx.sched, embeddings);
        // Takes the last token's row: 8 tokens of width 4096 start at byte 7 * 4096 * 4 = 114688.
        // This needs a norm node with a row for every token, which is why embeddings rule out
        // computing selected rows alone.
        ggml_backend_tensor_get_async(embeddings_backend, embeddings, embedding_out.data(),
                                      size_t(n_embd) * (n_tokens - 1) * sizeof(float), size_t(n_embd) * sizeof(float));
        ggml_backend_synchronize(embeddings_backend);
    }

    const int64_t t_now = ggml_time_us();
    // Batch size alone decides the counter, so a prompt of one token is booked as generation.
    if (n_tokens == 1) {
        lctx.timings.t_eval_us += t_now - t_start_us;
        lctx.timings.n_eval += 1;
    } else {
        lctx.timings.t_p_eval_us += t_now - t_start_us;
        lctx.timings.n_p_eval += int32_t(n_tokens);
    }
    if (!lctx.has_evaluated_once) {
        // The first decode redefines load time as everything from the model's start time up to
        // now, including that decode itself.
        lctx.timings.t_load_us = t_now - lctx.timings.t_start_us;
        lctx.has_evaluated_once = true;
    }
    return 0;
}

}  // namespace

// A result of 1, no free slot, passes through without an error message; negative codes are logged.
int32_t llama_decode(struct llama_context * ctx, struct llama_batch batch) {
    const int ret = llama_decode_internal(*ctx, batch);
    if (ret < 0) llama_log_error("%s: failed to decode, ret = %d\n", __func__, ret);
    return ret;
}

// Decodes tokens as sequence 0 from position n_past. Cached entries from there on are removed
// first, in whichever sequence, so going back to an earlier n_past overwrites the old text. A
// vocabulary-only context has no cells and skips the removal.
int llama_eval(struct llama_context * ctx, llama_token * tokens, int32_t n_tokens, int n_past) {
    if (!ctx->kv_self.cells.empty()) llama_kv_cache_seq_rm_internal(ctx->kv_self, -1, n_past, -1);
    const int ret = llama_decode_internal(*ctx, llama_batch_get_one(tokens, n_tokens, n_past, 0));
    if (ret < 0) llama_log_error("%s: failed to decode, ret = %d\n", __func__, ret);
    return ret;
}

int llama_eval_embd(struct llama_context * ctx, float * embd, int32_t n_tokens, int n_past) {
    if (!ctx->kv_self.cells.empty()) llama_kv_cache_seq_rm_internal(ctx->kv_self, -1, n_past, -1);
    // The last three values stand for a start at n_past, a step of 1 and sequence 0, as in
    // llama_batch_get_one.
    llama_batch batch = {n_tokens, nullptr, embd, nullptr, nullptr, nullptr, nullptr, n_past, 1, 0};
    const int ret = llama_decode_internal(*ctx, batch);
    if (ret < 0) llama_log_error("%s: failed to decode, ret = %d\n", __func__, ret);
    return ret;
}

float * llama_get_logits(struct llama_context * ctx) { return ctx->logits.data(); }

// No range check: i must name a row the last decode copied. When it returned just the last token's
// logits, that row is 0.
float * llama_get_logits_ith(struct llama_context * ctx, int32_t i) {
    return ctx->logits.data() + size_t(i) * ctx->model.hparams.n_vocab;
}

// Null tells the caller that the context was created without embeddings.
float * llama_get_embeddings(struct llama_context * ctx) {
    return ctx->embedding.empty() ? nullptr : ctx->embedding.data();
}
