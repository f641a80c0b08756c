// The GPT-2 loader and forward pass, written once over an era: each era file (gpt2_v1.cpp,
// gpt2_v2.cpp, gpt2_v3.cpp) derives its policy from its library's face, adds the few settings in
// which its files and passes differ, and instantiates these.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "otherarch/gpt/eval_frame.h"
#include "otherarch/gpt/gpt2.h"
#include "otherarch/gpt/library_face.h"
#include "otherarch/gpt/load_frame.h"

namespace gpt2_detail {

// Frees the record's tensor context and drops every pointer into it; the hyper-parameters stay.
template <typename E>
void clear(typename E::model & model) {
    E::release_device(model);
    if (model.ctx) E::free(model.ctx);
    const gpt2_hparams hp = model.hparams;
    model = typename E::model();
    model.hparams = hp;
}

// One tensor the loader creates: its name in the file, where the record keeps it, its type and
// extents (ne1 = 0 for a vector).
template <typename E>
struct tensor_desc {
    std::string name;
    typename E::tensor ** field;
    typename E::type type;
    int64_t ne0, ne1;
};

template <typename E>
legacy_load_result load_body(const std::string & path, typename E::model & model, gpt_vocab & vocab,
                             int gpu_layers) {
    using T = typename E::tensor;
    const char * name = E::load_name;
    printf("%s: loading model from '%s'\n", name, path.c_str());

    legacy_model_file file;
    if (!legacy_open_model(file, name, path)) return LEGACY_LOAD_FAIL;

    gpt2_hparams & hp = model.hparams;
    const int32_t preset_ctx = hp.n_ctx;
    if (!legacy_read_header(file, name, path,
                            {&hp.n_vocab, &hp.n_ctx, &hp.n_embd, &hp.n_head, &hp.n_layer, &hp.ftype})) {
        return LEGACY_LOAD_FAIL;
    }
    legacy_print_shape(name, {hp.n_vocab, hp.n_ctx, hp.n_embd, hp.n_head, hp.n_layer, -1}, preset_ctx, E::era == 3);
    if (E::era == 1) {
        printf("%s: f16     = %d\n", name, hp.ftype);
    } else {
        hp.ftype = legacy_print_ftype(name, hp.ftype);
    }
    if (!legacy_check_hparams({hp.n_vocab, hp.n_ctx, hp.n_embd, hp.n_head, hp.n_layer, -1}, name, path)) {
        return LEGACY_LOAD_FAIL;
    }
    if (!legacy_read_vocab(file, name, path, hp.n_vocab, true, vocab)) return LEGACY_LOAD_FAIL;

    if (E::era == 3) {
        // Chat markers the vocabulary has are matched whole by the tokenizer.
        for (const char * marker : {"<|system|>", "<|user|>", "<|assistant|>", "<|end|>"}) {
            if (vocab.token_to_id.count(marker)) vocab.add_special_token(marker);
        }
    }

    typename E::type wtype = E::f16;
    if (E::era != 1 && !E::weight_type(hp.ftype, wtype)) {
        fprintf(stderr, "%s: invalid model file '%s' (bad ftype value %d)\n", name, path.c_str(), hp.ftype);
        return LEGACY_LOAD_FAIL;
    }

    const int64_t E_ = hp.n_embd, V = hp.n_vocab, C = hp.n_ctx, L = hp.n_layer;
    const int64_t Q = E_ + 2 * int64_t(hp.n_head) * (E_ / hp.n_head);
    const int64_t n_kv = E::era == 2 ? C : std::max<int64_t>(preset_ctx, C);
    const typename E::type f32 = E::f32;
    const typename E::type mtype = E::era == 1 ? E::f16 : wtype;  // the first files' matrices are F16

    model.layers.assign(size_t(L), typename E::layer());
    std::vector<tensor_desc<E>> descs;
    descs.push_back({"model/ln_f/g", &model.ln_f_g, f32, E_, 0});
    descs.push_back({"model/ln_f/b", &model.ln_f_b, f32, E_, 0});
    descs.push_back({"model/wte", &model.wte, mtype, E_, V});
    descs.push_back({"model/wpe", &model.wpe, f32, E_, C});
    T ** head = E::head_field(model);
    if (head) descs.push_back({"model/lm_head", head, mtype, E_, V});
    for (int64_t i = 0; i < L; i++) {
        auto & l = model.layers[size_t(i)];
        const std::string p = "model/h" + std::to_string(i);
        const int64_t qkv = E::era == 3 ? Q : 3 * E_;
        descs.push_back({p + "/ln_1/g", &l.ln_1_g, f32, E_, 0});
        descs.push_back({p + "/ln_1/b", &l.ln_1_b, f32, E_, 0});
        descs.push_back({p + "/ln_2/g", &l.ln_2_g, f32, E_, 0});
        descs.push_back({p + "/ln_2/b", &l.ln_2_b, f32, E_, 0});
        if (E::era == 1) {
            descs.push_back({p + "/attn/c_attn/w", &l.attn_c_attn_w, mtype, 3 * E_, E_});
        } else {
            descs.push_back({p + "/attn/c_attn/w", &l.attn_c_attn_w, mtype, E_, qkv});
        }
        descs.push_back({p + "/attn/c_attn/b", &l.attn_c_attn_b, f32, qkv, 0});
        descs.push_back({p + "/attn/c_proj/w", &l.attn_c_proj_w, mtype, E_, E_});
        descs.push_back({p + "/attn/c_proj/b", &l.attn_c_proj_b, f32, E_, 0});
        if (E::era == 1) {
            descs.push_back({p + "/mlp/c_fc/w", &l.mlp_c_fc_w, mtype, 4 * E_, E_});
        } else {
            descs.push_back({p + "/mlp/c_fc/w", &l.mlp_c_fc_w, mtype, E_, 4 * E_});
        }
        descs.push_back({p + "/mlp/c_fc/b", &l.mlp_c_fc_b, f32, 4 * E_, 0});
        descs.push_back({p + "/mlp/c_proj/w", &l.mlp_c_proj_w, mtype, 4 * E_, E_});
        descs.push_back({p + "/mlp/c_proj/b", &l.mlp_c_proj_b, f32, E_, 0});
    }

    // The key/value memory: room for the larger of the requested and the file's context (the v2
    // files: half as much again as the file's).
    const int64_t mem_elements = E::era == 2 ? int64_t(double(int32_t(L * C * E_)) * 1.5) : E_ * L * n_kv;
    const int64_t n_mem = L * (E::era == 2 ? C : n_kv);

    legacy_ctx_estimate est;
    est.single_precision = E::era == 2;
    for (const tensor_desc<E> & d : descs) {
        // The first files count the position table at the memory's context length.
        const int64_t rows = (E::era == 1 && d.field == &model.wpe) ? n_kv : std::max<int64_t>(d.ne1, 1);
        E::estimate(est, d.ne0 * rows, d.type);
    }
    if (E::era == 2) {
        est.total = uint64_t(double(est.total) + 2.0 * double(L) * double(C) * double(E_) * 4.0 * 1.5);
    } else {
        E::estimate(est, 2 * L * n_kv * E_, E::f16);
    }
    est.add_objects(uint64_t(6 + 12 * L), E::object_bytes);
    if (E::era == 2) printf("%s: ggml tensor size = %d bytes\n", name, int(sizeof(ggml_v2_tensor)));
    model.ctx = legacy_init_model_ctx<E>(name, est.total);
    if (!model.ctx) return LEGACY_LOAD_FAIL;

    std::vector<legacy_tensor_slot> slots;
    slots.reserve(descs.size());
    for (const tensor_desc<E> & d : descs) {
        T * t = d.ne1 ? E::new_2d(model.ctx, d.type, d.ne0, d.ne1) : E::new_1d(model.ctx, d.type, d.ne0);
        if (!t) {
            fprintf(stderr, "%s: not enough room in the tensor context for '%s'\n", name, d.name.c_str());
            return LEGACY_LOAD_FAIL;
        }
        *d.field = t;
        model.tensors[d.name] = t;
        legacy_tensor_slot s;
        s.name = d.name;
        s.ne0 = E::ne(t, 0);
        s.ne1 = E::ne(t, 1);
        s.nelements = E::nelements(t);
        s.nbytes = E::nbytes(t);
        s.blck_size = E::blck_size(d.type);
        s.data = E::data(t);
        slots.push_back(s);
    }
    model.memory_k = E::new_1d(model.ctx, E::f16, mem_elements);
    model.memory_v = E::new_1d(model.ctx, E::f16, mem_elements);
    if (!model.memory_k || !model.memory_v) {
        fprintf(stderr, "%s: not enough room in the tensor context for the key/value memory\n", name);
        return LEGACY_LOAD_FAIL;
    }
    const size_t memory_size = E::nbytes(model.memory_k) + E::nbytes(model.memory_v);
    printf("%s: memory size = %8.2f MB, n_mem = %d\n", name, double(memory_size) / 1024.0 / 1024.0, int(n_mem));

    legacy_loop_options options;
    options.loader = name;
    options.quiet = true;
    options.transposed_retry = E::era == 1;
    options.shape_before_count = E::era == 3;
    if (E::era == 1) {
        // Four bytes per element for a record of type 0, two for any other: F32 vectors and F16
        // matrices are all the first files hold.
        options.ttype_size = [](int32_t ttype) -> size_t { return ttype == 0 ? 4 : 2; };
    } else {
        options.ttype_size = E::record_type_size;
    }
    bool head_seen = false;  // lives as long as the loop that reads it
    if (head) {
        // A file without its own head uses the embedding table; one that stores the head, before
        // or after the table, keeps it.
        constexpr size_t head_slot = 4;
        options.after_read = [&slots, &head_seen](legacy_tensor_slot & s) {
            if (s.name == "model/lm_head") {
                head_seen = true;
            } else if (s.name == "model/wte" && !head_seen) {
                std::memcpy(slots[head_slot].data, s.data, s.nbytes);
                slots[head_slot].filled = true;
            }
        };
    }
    legacy_loop_totals totals;
    const legacy_load_result r = legacy_read_tensors(file, slots, options, totals);
    if (r != LEGACY_LOAD_OK) return r;
    printf("%s: model size  = %8.2f MB\n", name, double(totals.bytes) / 1024.0 / 1024.0);

    if (gpu_layers > 0) E::place_on_gpu(model, gpu_layers);
    return LEGACY_LOAD_OK;
}

template <typename E>
legacy_load_result load(const std::string & path, typename E::model & model, gpt_vocab & vocab, int gpu_layers) {
    clear<E>(model);
    const legacy_load_result r = load_body<E>(path, model, vocab, gpu_layers);
    // Nothing of a failed or retried attempt stays allocated or referenced.
    if (r != LEGACY_LOAD_OK) clear<E>(model);
    return r;
}

// One forward pass over the era's library. The graph is the same on every era; E says where an
// era multiplies by transposed weights, copies the values contiguously, or computes under scratch.
template <typename E>
bool eval(const typename E::model & model, int n_threads, int n_past, const std::vector<int> & tokens,
          std::vector<float> & logits, size_t & mem_per_token, bool use_scratch, legacy_eval_pool & pool,
          legacy_eval_scratch * scratch) {
    using T = typename E::tensor;
    using C = typename E::context;
    const gpt2_hparams & hp = model.hparams;
    const int N = int(tokens.size());
    if (!model.ctx) return false;
    // The position table and every layer's block of the memory end at the file's context.
    if (!legacy_eval_positions_fit(n_past, tokens.size(), hp.n_ctx)) return false;
    for (int t : tokens) {
        if (t < 0 || t >= hp.n_vocab) return false;
    }
    if (!pool.reserve(E::growth, mem_per_token, tokens.size(), E::eval_name)) return false;
    if (scratch &&
        !scratch->reserve(legacy_eval_scratch_sizes(legacy_scratch_family::gpt2, hp.n_ctx, hp.n_embd), E::eval_name)) {
        return false;
    }
    const bool scr = scratch && use_scratch;

    const int64_t n_embd = hp.n_embd, n_head = hp.n_head, n_ctx = hp.n_ctx, n_vocab = hp.n_vocab;
    const int64_t d = n_embd / n_head;
    const int64_t T_ = int64_t(n_past) + N;

    C * ctx0 = E::init(pool.size, pool.buf);
    if (!ctx0) return false;
    typename E::graph gf(ctx0, n_threads);
    bool complete = true;  // v1 and v2 constructors hand on a tensor the pool had no room for
    auto expand = [&](T * t) {
        if (!t) {
            complete = false;
            return;
        }
        gf.expand(t);
    };

    T * embd = E::new_1d(ctx0, E::i32, N);
    T * position = E::new_1d(ctx0, E::i32, N);
    if (!embd || !position) {
        E::free(ctx0);
        return false;
    }
    for (int i = 0; i < N; i++) {
        static_cast<int32_t *>(E::data(embd))[i] = tokens[size_t(i)];
        static_cast<int32_t *>(E::data(position))[i] = n_past + i;
    }
    T * pos_rows = E::get_rows(ctx0, model.wpe, position);
    T * tok_rows = E::get_rows(ctx0, model.wte, embd);
    T * inpL = E::add(ctx0, tok_rows, pos_rows);

    auto affine = [&](T * x, T * g, T * b) { return legacy_affine<E>(ctx0, x, g, b); };
    auto linear = [&](T * w, bool transposed, T * x, T * b) {
        return legacy_linear<E>(ctx0, x, transposed ? E::transpose(ctx0, w) : w, b);
    };
    const size_t kv_esize = E::element_size(model.memory_k);

    for (size_t il = 0; il < model.layers.size(); il++) {
        const auto & layer = model.layers[il];
        if (scr) E::set_scratch(ctx0, scratch->scr0_size, scratch->scr0);

        T * cur = affine(E::norm(ctx0, inpL), layer.ln_1_g, layer.ln_1_b);
        cur = linear(layer.attn_c_attn_w, E::transposed_weights, cur, layer.attn_c_attn_b);

        // Query, key and value are the first three groups of n_embd floats of each token's column.
        const size_t col = cur ? E::nb(cur, 1) : 0;
        T * Qcur = E::view_2d(ctx0, cur, n_embd, N, col, 0 * sizeof(float) * n_embd);
        T * Kcur = E::view_2d(ctx0, cur, n_embd, N, col, 1 * sizeof(float) * n_embd);
        T * Vcur = E::view_2d(ctx0, cur, n_embd, N, col, 2 * sizeof(float) * n_embd);

        const size_t store = kv_esize * size_t((int64_t(il) * n_ctx + n_past) * n_embd);
        T * k = E::view_1d(ctx0, model.memory_k, N * n_embd, store);
        T * v = E::view_1d(ctx0, model.memory_v, N * n_embd, store);
        expand(E::cpy(ctx0, Kcur, k));
        expand(E::cpy(ctx0, Vcur, v));

        const size_t block = kv_esize * size_t(int64_t(il) * n_ctx * n_embd);
        T * Q = E::permute(ctx0, E::cpy(ctx0, Qcur, E::new_3d(ctx0, E::f32, d, n_head, N)), 0, 2, 1, 3);
        T * K = E::permute(ctx0,
                           E::reshape_3d(ctx0, E::view_1d(ctx0, model.memory_k, T_ * n_embd, block), d, n_head, T_),
                           0, 2, 1, 3);
        T * KQ = E::mul_mat(ctx0, K, Q);
        T * KQ_scaled = E::scale(ctx0, KQ, 1.0f / std::sqrt(float(n_embd) / float(n_head)));
        T * KQ_soft = E::soft_max(ctx0, E::diag_mask_inf(ctx0, KQ_scaled, n_past));

        T * V = E::permute(ctx0,
                           E::reshape_3d(ctx0, E::view_1d(ctx0, model.memory_v, T_ * n_embd, block), d, n_head, T_),
                           1, 2, 0, 3);
        if (E::copy_values) V = E::cpy(ctx0, V, E::new_3d(ctx0, E::f16, T_, d, n_head));
        T * KQV = E::mul_mat(ctx0, V, KQ_soft);
        cur = E::cpy(ctx0, E::permute(ctx0, KQV, 0, 2, 1, 3), E::new_2d(ctx0, E::f32, n_embd, N));
        cur = linear(layer.attn_c_proj_w, E::transposed_weights, cur, layer.attn_c_proj_b);

        T * inpFF = E::add(ctx0, cur, inpL);
        if (scr) E::set_scratch(ctx0, scratch->scr1_size, scratch->scr1);

        cur = affine(E::norm(ctx0, inpFF), layer.ln_2_g, layer.ln_2_b);
        cur = linear(layer.mlp_c_fc_w, E::transposed_weights, cur, layer.mlp_c_fc_b);
        cur = E::gelu(ctx0, cur);
        cur = linear(layer.mlp_c_proj_w, false, cur, layer.mlp_c_proj_b);
        inpL = E::add(ctx0, cur, inpFF);
    }

    if (scr) E::set_scratch(ctx0, scratch->scr0_size, scratch->scr0);
    inpL = affine(E::norm(ctx0, inpL), model.ln_f_g, model.ln_f_b);
    if (scr) E::set_scratch(ctx0, 0, nullptr);
    inpL = E::mul_mat(ctx0, E::head(model), inpL);

    expand(inpL);
    if (!complete) {
        fprintf(stderr, "%s: the pass does not fit its memory pool\n", E::eval_name);
        E::free(ctx0);
        return false;
    }
    gf.compute(ctx0, n_threads);

    logits.resize(size_t(n_vocab));
    std::memcpy(logits.data(), static_cast<const float *>(E::data(inpL)) + size_t(n_vocab) * size_t(N - 1),
                sizeof(float) * size_t(n_vocab));
    if (mem_per_token == 0) mem_per_token = E::used_mem(ctx0) / size_t(N);
    E::free(ctx0);
    return true;
}

}  // namespace gpt2_detail
