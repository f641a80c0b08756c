/*
 * Loads an MPT model into one ggml context and runs passes over it. Loading checks the header,
 * sizes the context from it, creates the tensors, fills them from the file and then offloads
 * layers. Each evaluation builds a fresh graph, computes it and copies the scores out before
 * dropping it. What a later pass needs from an earlier one is the key/value memory in the model,
 * written at n_past, so positions have to be evaluated in sequence. The work buffers are static
 * and shared by all models, so passes must not overlap.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "otherarch/gpt/eval_frame.h"
#include "otherarch/gpt/library_face.h"
#include "otherarch/gpt/load_frame.h"
#include "otherarch/gpt/mpt.h"

namespace {

constexpr const char * kLoader = "mpt_model_load";
constexpr const char * kEval = "mpt_eval";
constexpr float kNormEps = legacy_v3_lib::norm_eps;

// A failed load leaves no tensor context behind: nothing else would free it, and the record's
// tensor pointers would point into it.
bool fail_load(mpt_model & model) {
    mpt_model_release(model);
    return false;
}

// Bytes one layer of a pass of n_tokens after n_past puts into each scratch buffer: the attention
// part (its per-token rows, the scores of every head in four forms and the value copy) and the
// feed-forward part. Views take none.
legacy_scratch_sizes mpt_scratch_need(const mpt_hparams & hp, int n_past, int n_tokens) {
    const uint64_t d = uint64_t(hp.d_model), N = uint64_t(n_tokens), kv = uint64_t(n_past) + N;
    // The ten rows of floats are the norm, its scaled form, the fused projection (three), the
    // query copy, the attention result, its merged copy, the output projection and the residual
    // sum. The value copy takes 2 bytes per element. With d 4096, 32 heads, n_past 0 and 8 tokens:
    // 1310720 + 32768 + 65536 = 1409024 bytes.
    const uint64_t attention = 4 * 10 * d * N + 4 * 4 * kv * N * uint64_t(hp.n_heads) + 2 * kv * d;
    // Twelve rows: norm, scaled norm, the up projection and its activation at four each, the down
    // projection and the sum.
    const uint64_t feed_forward = 4 * 12 * d * N;
    return {size_t(attention), size_t(feed_forward)};
}

}  // namespace

void mpt_model_release(mpt_model & model) {
    // Clearing the pointer after the free makes a second release harmless. hparams is kept on
    // purpose: mpt_model_load releases first and reads the requested n_ctx from it afterwards.
    if (model.ctx) ggml_v3_free(model.ctx);
    model.ctx = nullptr;
    model.wte_weight = nullptr;
    model.norm_f_weight = nullptr;
    model.memory_k = nullptr;
    model.memory_v = nullptr;
    model.layers.clear();
    model.tensors.clear();
}

bool mpt_model_load(const std::string & fname, mpt_model & model, gpt_vocab & vocab, int n_gpu_layers) {
    printf("%s: loading model from '%s' - please wait ...\n", kLoader, fname.c_str());
    // A record that already holds a model gives up its old tensors here. From this point until the
    // new context exists, a plain return false leaves nothing to free.
    mpt_model_release(model);

    legacy_model_file fin;
    if (!legacy_open_model(fin, kLoader, fname)) return false;

    mpt_hparams & hp = model.hparams;
    {
        const int32_t requested = hp.n_ctx;
        // The reads follow the file's field order. Two floats sit among the integers, which is why
        // the shared header reader, taking only int32_t fields, is not used.
        if (!fin.read_i32(hp.d_model) || !fin.read_i32(hp.max_seq_len) || !fin.read_i32(hp.n_heads) ||
            !fin.read_i32(hp.n_layers) || !fin.read_i32(hp.n_vocab) || !fin.read_f32(hp.alibi_bias_max) ||
            !fin.read_f32(hp.clip_qkv) || !fin.read_i32(hp.ftype)) {
            fprintf(stderr, "%s: invalid model file '%s' (truncated hyper-parameters)\n", kLoader, fname.c_str());
            return false;
        }
        // With max_seq_len 2048, a request of 4096 gives 2048 and a request of 512 stays 512. The
        // result replaces the request, so a caller that loads again must set n_ctx anew.
        hp.n_ctx = std::min(hp.max_seq_len, requested);

        const legacy_ftype split = legacy_split_ftype(hp.ftype);
        printf("%s: d_model        = %d\n", kLoader, hp.d_model);
        printf("%s: max_seq_len    = %d\n", kLoader, hp.max_seq_len);
        printf("%s: n_ctx          = %d\n", kLoader, hp.n_ctx);
        printf("%s: n_heads        = %d\n", kLoader, hp.n_heads);
        printf("%s: n_layers       = %d\n", kLoader, hp.n_layers);
        printf("%s: n_vocab        = %d\n", kLoader, hp.n_vocab);
        printf("%s: alibi_bias_max = %f\n", kLoader, hp.alibi_bias_max);
        printf("%s: clip_qkv       = %f\n", kLoader, hp.clip_qkv);
        printf("%s: ftype          = %d\n", kLoader, hp.ftype);
        printf("%s: qntvr          = %d\n", kLoader, split.qntvr);
        // Only the type code is kept, because the weight type lookup below works on it; 2007 has
        // become 7 by then.
        hp.ftype = split.code;

        // A context below one position leaves key/value memory no pass could use.
        if (hp.n_ctx < 1) {
            fprintf(stderr, "%s: invalid context length %d (max_seq_len %d, requested %d)\n", kLoader, hp.n_ctx,
                    hp.max_seq_len, requested);
            return false;
        }
        // The -1 stands for no rotary width and passes that check. The call also guarantees that
        // d_model divides evenly among the heads, which head_dim in mpt_eval relies on.
        if (!legacy_check_hparams({hp.n_vocab, hp.n_ctx, hp.d_model, hp.n_heads, hp.n_layers, -1}, kLoader, fname)) {
            return false;
        }
    }

    // There is no separate count here; the entries follow the header directly and hp.n_vocab says
    // how many to read.
    if (!legacy_read_vocab(fin, kLoader, fname, hp.n_vocab, /*with_count=*/false, vocab)) return false;

    ggml_v3_type wtype;
    if (!legacy_v3_weight_type(hp.ftype, wtype)) {
        fprintf(stderr, "%s: invalid model file '%s' (bad ftype value %d)\n", kLoader, fname.c_str(), hp.ftype);
        return false;
    }

    // Held in 64 bits because the products below outgrow 32: with d 32768, 4 * d * d is already
    // 2^32.
    const int64_t d = hp.d_model, V = hp.n_vocab, Ly = hp.n_layers, C = hp.n_ctx;
    // Block-quantised rows hold whole blocks only; the widths of the weight rows are d and 4d.
    if (d % ggml_v3_blck_size(wtype) != 0) {
        fprintf(stderr, "%s: invalid model file '%s' (d_model %d is not a multiple of the %s block of %d)\n", kLoader,
                fname.c_str(), hp.d_model, ggml_v3_type_name(wtype), ggml_v3_blck_size(wtype));
        return false;
    }
    // Every element count below must be representable before anything is sized from it.
    if (double(d) * double(d) * double(Ly) * 12.0 + double(d) * double(V) + 2.0 * double(d) * double(Ly) * double(C) >
        double(INT64_MAX / 8)) {
        // The sum is formed in double because the same product in int64_t could overflow before
        // being compared. The 12 is 3 + 1 + 4 + 4, the d * d matrices of one layer, and the limit
        // of INT64_MAX / 8 leaves room to turn elements into bytes.
        fprintf(stderr, "%s: invalid model file '%s' (hyper-parameters too large)\n", kLoader, fname.c_str());
        return false;
    }

    {
        const double w = ggml_v3_type_sizef(wtype), f32 = ggml_v3_type_sizef(GGML_V3_TYPE_F32),
                     f16 = ggml_v3_type_sizef(GGML_V3_TYPE_F16);
        // Each term stands for tensors created further down. A tensor added there without a term
        // here can leave the context too small.
        legacy_ctx_estimate est;
        est.add(d * V, w);               // embedding
        est.add(d, f32);                 // final norm
        est.add(Ly * d, f32);            // attention norms
        est.add(Ly * 3 * d * d, w);      // fused QKV
        est.add(Ly * d * d, w);          // output projections
        est.add(Ly * d, f32);            // feed-forward norms
        est.add(Ly * 4 * d * d, w);      // up projections
        est.add(Ly * 4 * d * d, w);      // down projections
        est.add(C * Ly * d, f16);        // key memory
        est.add(C * Ly * d, f16);        // value memory
        // Six tensors per layer plus four outside the layers, with two to spare. For 32 layers
        // that is 198 * 512 = 101376 bytes.
        est.add_objects(uint64_t(6 + 6 * Ly), 512);
        model.ctx = legacy_init_model_ctx<legacy_v3_lib>(kLoader, est.total);
        // No context exists yet, so there is nothing to release; failures after this point go
        // through fail_load.
        if (!model.ctx) return false;
    }

    std::vector<legacy_tensor_slot> slots;
    ggml_v3_context * ctx = model.ctx;
    legacy_tensor_maker<legacy_v3_lib> make{ctx, model.tensors, slots, kLoader, "the tensor context has no room for"};
    // A reference, so the loop condition below sees the maker's current state and stops once a
    // tensor could not be created.
    const bool & created = make.created;

    model.layers.resize(size_t(Ly));
    model.wte_weight = make("transformer.wte.weight", wtype, d, V);
    model.norm_f_weight = make("transformer.norm_f.weight", GGML_V3_TYPE_F32, d, 0);
    for (int64_t i = 0; i < Ly && created; i++) {
        mpt_layer & layer = model.layers[size_t(i)];
        const std::string prefix = "transformer.blocks." + std::to_string(i);
        layer.norm_1_weight = make(prefix + ".norm_1.weight", GGML_V3_TYPE_F32, d, 0);
        // One matrix yields query, key and value together, 3 * d outputs per token, which mpt_eval
        // cuts apart with views.
        layer.attn_wqkv_weight = make(prefix + ".attn.Wqkv.weight", wtype, d, 3 * d);
        layer.attn_out_proj_weight = make(prefix + ".attn.out_proj.weight", wtype, d, d);
        layer.norm_2_weight = make(prefix + ".norm_2.weight", GGML_V3_TYPE_F32, d, 0);
        layer.ffn_up_proj_weight = make(prefix + ".ffn.up_proj.weight", wtype, d, 4 * d);
        layer.ffn_down_proj_weight = make(prefix + ".ffn.down_proj.weight", wtype, 4 * d, d);
    }
    if (!created) return fail_load(model);

    {
        const int64_t n_mem = Ly * C;
        // Created directly rather than through the maker, so no slot exists for this memory and
        // the record loop does not expect it in the file. With 32 layers, 2048 positions and d
        // 4096, n_mem is 65536 and each tensor takes 512 MB at 2 bytes per element.
        model.memory_k = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F16, d * n_mem);
        model.memory_v = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F16, d * n_mem);
        if (!model.memory_k || !model.memory_v) {
            fprintf(stderr, "%s: the tensor context has no room for the key/value memory\n", kLoader);
            return fail_load(model);
        }
        const size_t memory_size = ggml_v3_nbytes(model.memory_k) + ggml_v3_nbytes(model.memory_v);
        printf("%s: memory_size = %8.2f MB, n_mem = %ld\n", kLoader, double(memory_size) / 1024.0 / 1024.0,
               long(n_mem));
    }

    // The retry options stay at their defaults, so swapped extents and a wrong byte size both end
    // in a plain failure.
    legacy_loop_options options;
    options.loader = kLoader;
    options.padded_shape = true;
    options.ttype_size = legacy_v3_record_type_size;
    legacy_loop_totals totals;
    if (legacy_read_tensors(fin, slots, options, totals) != LEGACY_LOAD_OK) return fail_load(model);
    printf("%s: model size = %8.2f MB / num tensors = %d\n", kLoader, double(totals.bytes) / 1024.0 / 1024.0,
           totals.tensors);

    // Only the four matrices of each layer are offered to the GPU; norms, embedding and key/value
    // memory are not. This has to follow the record loop, since the upload reads the tensors'
    // data.
    std::vector<std::vector<ggml_v3_tensor *>> gpu_weights;
    for (const mpt_layer & layer : model.layers) {
        gpu_weights.push_back({layer.ffn_up_proj_weight, layer.ffn_down_proj_weight, layer.attn_wqkv_weight,
                               layer.attn_out_proj_weight});
    }
    // The number of layers placed is not checked: a load succeeds even if no layer reaches the
    // GPU.
    legacy_v3_offload_layers(kLoader, n_gpu_layers, gpu_weights);
    return true;
}

bool mpt_eval(const mpt_model & model, int n_threads, int n_past, const std::vector<int> & embd_inp,
              std::vector<float> & embd_w, bool logits_all, size_t & mem_per_token, bool use_scratch) {
    const int N = int(embd_inp.size());
    const mpt_hparams & hp = model.hparams;
    const int n_embd = hp.d_model;
    const int n_layer = hp.n_layers;
    const int n_head = hp.n_heads;
    const int n_vocab = hp.n_vocab;
    const int n_ctx = hp.n_ctx;

    // The key/value memory holds n_ctx positions per layer; the pass divides by N and reads row N - 1.
    if (!model.ctx || !legacy_eval_positions_fit(n_past, embd_inp.size(), n_ctx)) {
        fprintf(stderr, "%s: cannot evaluate %d tokens after %d of a context of %d\n", kEval, N, n_past, n_ctx);
        return false;
    }

    // The frame's rules size the pool from a cost measured on a short pass and the scratch
    // buffers from the width and context; the scores grow with the keys as well, and a tensor that
    // did not fit would end the process. So both also hold at least what this pass counts it needs.
    static legacy_eval_pool pool;
    static legacy_eval_scratch scratch;
    const legacy_scratch_sizes layer = mpt_scratch_need(hp, n_past, N);
    {
        const uint64_t d = uint64_t(n_embd), n = uint64_t(N), layers = uint64_t(n_layer);
        // For 32 layers this is 1600 * 512 + 1048576 = 1867776 bytes.
        uint64_t need = (48 * layers + 64) * 512 + (uint64_t(1) << 20);  // records and the graph
        need += 4 * n + 4 * d * n + 4 * uint64_t(n_vocab) * n;           // ids, embeddings, scores
        // Without scratch the intermediates of all layers stay in the pool together instead of
        // overwriting one another. The extra 8 * d * n holds the two float results of the final
        // norm, which otherwise go to a scratch buffer.
        if (!use_scratch) need += layers * (uint64_t(layer.scr0) + layer.scr1) + 8 * d * n;
        // The first call applies the measured rule and the second raises the pool to this pass's
        // own count if that is larger. Both must come before ggml_v3_init, which is given the
        // buffer's address.
        if (!pool.reserve(legacy_growth_rule::v3, mem_per_token, embd_inp.size(), kEval) ||
            !pool.reserve_at_least(legacy_growth_rule::v3, size_t(need), kEval)) {
            return false;
        }
    }
    {
        legacy_scratch_sizes want = legacy_eval_scratch_sizes(legacy_scratch_family::mpt, n_ctx, n_embd);
        if (use_scratch) {
            want.scr0 = std::max(want.scr0, layer.scr0);
            want.scr1 = std::max(want.scr1, layer.scr1);
        }
        if (!scratch.reserve(want, kEval)) return false;
    }

    // The false keeps allocation on, so a new tensor has memory at once; the memcpy into
    // embd->data below depends on that.
    struct ggml_v3_init_params params = {pool.size, pool.buf, false};
    struct ggml_v3_context * ctx0 = ggml_v3_init(params);
    if (!ctx0) {
        fprintf(stderr, "%s: ggml_v3_init() failed\n", kEval);
        return false;
    }
    // The nodes of all layers must fit in the 8192 this graph is made for. No gradients are kept.
    struct ggml_v3_cgraph * gf = ggml_v3_new_graph_custom(ctx0, 8192, false);

    struct ggml_v3_tensor * embd = ggml_v3_new_tensor_1d(ctx0, GGML_V3_TYPE_I32, N);
    memcpy(embd->data, embd_inp.data(), size_t(N) * ggml_v3_element_size(embd));

    // No scratch buffer is set yet, so the ids and embeddings live in the pool and the first layer
    // can fill scr0 without touching its own input.
    struct ggml_v3_tensor * inpL = ggml_v3_get_rows(ctx0, model.wte_weight, embd);
    const size_t kv_elt = ggml_v3_element_size(model.memory_k);
    const int n_kv = n_past + N;
    const int head_dim = n_embd / n_head;
    // This is one over the root of the head width: 4096 / 32 = 128 gives about 0.088.
    const float kq_scale = 1.0f / sqrtf(float(n_embd) / float(n_head));

    for (int il = 0; il < n_layer; ++il) {
        const mpt_layer & layer = model.layers[size_t(il)];
        // Setting a scratch buffer restarts it at offset 0, so each layer overwrites the last
        // one's data. The two buffers alternate to keep the residual alive: the feed-forward sum
        // lies in scr1 while scr0 is refilled, and the attention sum lies in scr0 while scr1 is
        // refilled. Moving either switch would let a step overwrite its own input.
        if (use_scratch) ggml_v3_set_scratch(ctx0, {0, scratch.scr0_size, scratch.scr0});

        struct ggml_v3_tensor * cur = ggml_v3_norm(ctx0, inpL, kNormEps);
        cur = ggml_v3_mul(ctx0, cur, layer.norm_1_weight);

        cur = ggml_v3_mul_mat(ctx0, layer.attn_wqkv_weight, cur);
        if (hp.clip_qkv > 0.0f) cur = ggml_v3_clamp(ctx0, cur, -hp.clip_qkv, hp.clip_qkv);

        // Query, key and value lie one after another in each token's row.
        struct ggml_v3_tensor * Qcur = ggml_v3_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 0);
        // The stride is the full row of 3 * n_embd floats. With n_embd 4096, keys start at byte
        // 16384 of each row and values at 32768.
        struct ggml_v3_tensor * Kcur = ggml_v3_view_2d(ctx0, cur, n_embd, N, cur->nb[1], sizeof(float) * n_embd);
        struct ggml_v3_tensor * Vcur = ggml_v3_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 2 * sizeof(float) * n_embd);

        {
            // Layer 2 with n_ctx 2048 and n_past 10 starts at position 2 * 2048 + 10 = 4106, which
            // at 4096 F16 elements each is byte 33636352.
            const size_t at = kv_elt * size_t(n_embd) * (size_t(il) * size_t(n_ctx) + size_t(n_past));
            struct ggml_v3_tensor * k = ggml_v3_view_1d(ctx0, model.memory_k, int64_t(N) * n_embd, at);
            struct ggml_v3_tensor * v = ggml_v3_view_1d(ctx0, model.memory_v, int64_t(N) * n_embd, at);
            // The copies enter the graph now because the views of the memory taken below do not
            // depend on them. Were they added later, attention could read the memory before this
            // pass's keys and values had been written.
            ggml_v3_build_forward_expand(gf, ggml_v3_cpy(ctx0, Kcur, k));
            ggml_v3_build_forward_expand(gf, ggml_v3_cpy(ctx0, Vcur, v));
        }

        // Reading starts at the layer's first position and spans n_kv, so it covers the earlier
        // passes and the tokens just stored.
        const size_t layer_at = kv_elt * size_t(n_embd) * size_t(il) * size_t(n_ctx);
        // The query view has gaps between its rows, so it is copied into a contiguous tensor split
        // by head, then permuted to head_dim, N, n_head to line up with the keys.
        struct ggml_v3_tensor * Q = ggml_v3_permute(
            ctx0, ggml_v3_cpy(ctx0, Qcur, ggml_v3_new_tensor_3d(ctx0, GGML_V3_TYPE_F32, head_dim, n_head, N)), 0, 2, 1, 3);
        struct ggml_v3_tensor * K = ggml_v3_permute(
            ctx0,
            ggml_v3_reshape_3d(ctx0, ggml_v3_view_1d(ctx0, model.memory_k, int64_t(n_kv) * n_embd, layer_at), head_dim,
                               n_head, n_kv),
            0, 2, 1, 3);

        // The result has one row of n_kv scores per token and head.
        struct ggml_v3_tensor * KQ = ggml_v3_mul_mat(ctx0, K, Q);
        struct ggml_v3_tensor * KQ_scaled = ggml_v3_scale(ctx0, KQ, kq_scale);
        // The position bias is added after scaling, so kq_scale does not shrink it.
        struct ggml_v3_tensor * KQ_alibi = ggml_v3_alibi(ctx0, KQ_scaled, n_past, n_head, hp.alibi_bias_max);
        // Keys later than a token's own position become minus infinity and get zero weight from
        // the softmax. With n_past 4 and three tokens, the first sees keys 0 to 4 and the last
        // keys 0 to 6.
        struct ggml_v3_tensor * KQ_masked = ggml_v3_diag_mask_inf(ctx0, KQ_alibi, n_past);
        struct ggml_v3_tensor * KQ_soft_max = ggml_v3_soft_max(ctx0, KQ_masked);

        // Values are stored row by row; the product wants positions first.
        struct ggml_v3_tensor * V_trans = ggml_v3_cpy(
            ctx0,
            ggml_v3_permute(ctx0,
                            ggml_v3_reshape_3d(ctx0,
                                               ggml_v3_view_1d(ctx0, model.memory_v, int64_t(n_kv) * n_embd, layer_at),
                                               head_dim, n_head, n_kv),
                            1, 2, 0, 3),
            ggml_v3_new_tensor_3d(ctx0, model.memory_v->type, n_kv, head_dim, n_head));

        struct ggml_v3_tensor * KQV = ggml_v3_mul_mat(ctx0, V_trans, KQ_soft_max);
        struct ggml_v3_tensor * KQV_merged = ggml_v3_permute(ctx0, KQV, 0, 2, 1, 3);
        // After the permute the heads of one token are neighbours; copying into an n_embd by N
        // tensor joins them into one contiguous row for the output projection.
        cur = ggml_v3_cpy(ctx0, KQV_merged, ggml_v3_new_tensor_2d(ctx0, GGML_V3_TYPE_F32, n_embd, N));
        cur = ggml_v3_mul_mat(ctx0, layer.attn_out_proj_weight, cur);
        inpL = ggml_v3_add(ctx0, inpL, cur);

        if (use_scratch) ggml_v3_set_scratch(ctx0, {0, scratch.scr1_size, scratch.scr1});

        cur = ggml_v3_norm(ctx0, inpL, kNormEps);
        cur = ggml_v3_mul(ctx0, cur, layer.norm_2_weight);
        cur = ggml_v3_mul_mat(ctx0, layer.ffn_up_proj_weight, cur);
        cur = ggml_v3_gelu(ctx0, cur);
        cur = ggml_v3_mul_mat(ctx0, layer.ffn_down_proj_weight, cur);
        inpL = ggml_v3_add(ctx0, inpL, cur);
    }

    // The last layer left its sum in scr1, so the final norm works in scr0.
    if (use_scratch) ggml_v3_set_scratch(ctx0, {0, scratch.scr0_size, scratch.scr0});
    inpL = ggml_v3_norm(ctx0, inpL, kNormEps);
    inpL = ggml_v3_mul(ctx0, inpL, model.norm_f_weight);
    // Scratch is switched off so that the scores are placed in the pool.
    if (use_scratch) ggml_v3_set_scratch(ctx0, {0, 0, nullptr});

    // The token embedding doubles as the output head.
    inpL = ggml_v3_mul_mat(ctx0, model.wte_weight, inpL);

    // Adds whatever the scores depend on that is not in the graph yet; the key/value copies
    // already stand ahead of it.
    ggml_v3_build_forward_expand(gf, inpL);
    qmth_graph_compute_helper(gf, n_threads);

    const float * scores = static_cast<const float *>(ggml_v3_get_data(inpL));
    if (logits_all) {
        embd_w.resize(size_t(n_vocab) * size_t(N));
        memcpy(embd_w.data(), scores, sizeof(float) * size_t(n_vocab) * size_t(N));
    } else {
        embd_w.resize(size_t(n_vocab));
        // Row N - 1 belongs to the last token: with 8 tokens and 50432 vocabulary entries it
        // starts at element 353024.
        memcpy(embd_w.data(), scores + size_t(n_vocab) * size_t(N - 1), sizeof(float) * size_t(n_vocab));
    }

    // Measured once and then left alone. Tensors in scratch are not part of the figure, while the
    // fixed cost of records and graph is, so a short first pass gives a higher cost per token. It
    // must be read before the context is freed.
    if (mem_per_token == 0) mem_per_token = ggml_v3_used_mem(ctx0) / size_t(N);
    // Frees the context only; its memory belongs to the static pool and serves the next pass. The
    // scores have been copied out by now.
    ggml_v3_free(ctx0);
    return true;
}
