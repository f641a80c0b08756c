// GPT-J on the third tensor library: the frame's loader with the caller's context length (the
// file's when larger) and GPU placement of the first layers' matrices, and a pass with the
// configurable rotary embedding and, during generation, per-layer intermediates in two scratch
// buffers.
#include <cmath>
#include <cstring>

#include "otherarch/gpt/eval_frame.h"
#include "otherarch/gpt/graph_compute.h"
#include "otherarch/gpt/gptj_graph.h"
#include "otherarch/gpt/gptj_load.h"

namespace {

// The library stops the process on a full pool: its constructors are used as they are.
struct gen_v3 : legacy_v3_lib {
    using model = gptj_model;
    static constexpr const char * loader_name = "gptj_model_load";
    static constexpr uint64_t object_bytes = 512;
};

}  // namespace

legacy_load_result gptj_model_load(const std::string & fname, gptj_model & model, gpt_vocab & vocab, int gpu_layers) {
    const legacy_load_result r = gptj_detail::load<gen_v3>(fname, model, vocab, false);
    if (r != LEGACY_LOAD_OK) return r;
    std::vector<std::vector<ggml_v3_tensor *>> mats;
    for (const auto & l : model.layers) {
        mats.push_back({l.q_proj_weight, l.k_proj_weight, l.v_proj_weight, l.out_proj_weight, l.fc_in_weight,
                        l.fc_out_weight});
    }
    legacy_v3_offload_layers("gptj_model_load", gpu_layers, mats);
    return LEGACY_LOAD_OK;
}

bool gptj_eval(const gptj_model & model, int n_threads, int n_past, const std::vector<int> & embd_inp,
               std::vector<float> & embd_w, size_t & mem_per_token, bool use_scratch) {
    using G = gen_v3;
    const auto & hp = model.hparams;
    if (!model.ctx || !legacy_gptj_tokens_fit(hp, n_past, embd_inp)) return false;
    const int N = int(embd_inp.size());
    const int n_embd = hp.n_embd, n_layer = hp.n_layer, n_ctx = hp.n_ctx, n_vocab = hp.n_vocab, n_rot = hp.n_rot;

    static legacy_eval_pool pool;
    static legacy_eval_scratch scratch;
    if (!scratch.reserve(legacy_eval_scratch_sizes(legacy_scratch_family::gptj, n_ctx, n_embd), "gptj_eval")) {
        return false;
    }
    if (!pool.reserve(legacy_growth_rule::v3, mem_per_token, size_t(N), "gptj_eval")) return false;

    const gptj_detail::pass_context<G> pass(pool);
    G::context * ctx0 = pass.ctx;
    if (!ctx0) return false;
    G::graph * gf = ggml_v3_new_graph_custom(ctx0, 8192, false);

    // 0: the first scratch buffer, 1: the second, -1: the pool.
    auto use_scratch_buf = [&](int i) {
        if (!use_scratch) return;
        if (i == 0) ggml_v3_set_scratch(ctx0, {0, scratch.scr0_size, scratch.scr0});
        if (i == 1) ggml_v3_set_scratch(ctx0, {0, scratch.scr1_size, scratch.scr1});
        if (i < 0) ggml_v3_set_scratch(ctx0, {0, 0, nullptr});
    };

    G::tensor * embd = G::new_1d(ctx0, G::i32, N);
    memcpy(embd->data, embd_inp.data(), size_t(N) * sizeof(int32_t));
    G::tensor * inpL = G::get_rows(ctx0, model.wte_weight, embd);

    for (int il = 0; il < n_layer; ++il) {
        const auto & layer = model.layers[size_t(il)];
        use_scratch_buf(0);
        G::tensor * cur = gptj_detail::norm_affine<G>(ctx0, inpL, layer.ln_1_weight, layer.ln_1_bias);
        G::tensor * inpSA = cur;

        G::tensor * positions = G::new_1d(ctx0, G::i32, N);
        for (int i = 0; i < N; ++i) static_cast<int32_t *>(positions->data)[i] = n_past + i;
        // The rotation with the record's frequency settings, at the positions of the tensor.
        auto rope = [&](G::tensor * x) {
            return ggml_v3_rope_custom_inplace(ctx0, x, positions, n_rot, 0, n_ctx, 0, hp.rope_freq_base,
                                               hp.rope_freq_scale, 0.0f, 1.0f, 32.0f, 1.0f);
        };
        G::tensor * attn = gptj_detail::rotated_attention<G>(ctx0, gf, model, layer, il, cur, n_past, N, rope);

        use_scratch_buf(1);
        inpL = gptj_detail::feed_forward_residual<G>(ctx0, layer.fc_in_weight, layer.fc_in_bias, layer.fc_out_weight,
                                                     layer.fc_out_bias, inpSA, attn, inpL);
    }

    use_scratch_buf(0);
    inpL = gptj_detail::norm_affine<G>(ctx0, inpL, model.ln_f_weight, model.ln_f_bias);
    use_scratch_buf(-1);
    G::tensor * logits = gptj_detail::linear<G>(ctx0, model.lm_head_weight, model.lm_head_bias, inpL);

    G::expand(gf, logits);
    qmth_graph_compute_helper(gf, n_threads);

    gptj_detail::finish_pass<G>(ctx0, logits, n_vocab, N, embd_w, mem_per_token);
    return true;
}
