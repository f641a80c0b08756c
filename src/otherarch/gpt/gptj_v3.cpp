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
    const auto & hp = model.hparams;
    if (!model.ctx || !legacy_gptj_tokens_fit(hp, n_past, embd_inp)) return false;
    const int N = int(embd_inp.size());
    const int n_embd = hp.n_embd, n_layer = hp.n_layer, n_ctx = hp.n_ctx, n_head = hp.n_head;
    const int n_vocab = hp.n_vocab, n_rot = hp.n_rot, d_head = n_embd / n_head;

    static legacy_eval_pool pool;
    static legacy_eval_scratch scratch;
    if (!scratch.reserve(legacy_eval_scratch_sizes(legacy_scratch_family::gptj, n_ctx, n_embd), "gptj_eval")) {
        return false;
    }
    if (!pool.reserve(legacy_growth_rule::v3, mem_per_token, size_t(N), "gptj_eval")) return false;

    ggml_v3_context * ctx0 = ggml_v3_init({pool.size, pool.buf, false});
    if (!ctx0) return false;
    struct guard {
        ggml_v3_context * c;
        ~guard() { ggml_v3_free(c); }
    } g{ctx0};
    ggml_v3_cgraph * gf = ggml_v3_new_graph_custom(ctx0, 8192, false);

    // 0: the first scratch buffer, 1: the second, -1: the pool.
    auto use_scratch_buf = [&](int i) {
        if (!use_scratch) return;
        if (i == 0) ggml_v3_set_scratch(ctx0, {0, scratch.scr0_size, scratch.scr0});
        if (i == 1) ggml_v3_set_scratch(ctx0, {0, scratch.scr1_size, scratch.scr1});
        if (i < 0) ggml_v3_set_scratch(ctx0, {0, 0, nullptr});
    };

    const size_t esk = ggml_v3_element_size(model.memory_k), esv = ggml_v3_element_size(model.memory_v);
    ggml_v3_tensor * embd = ggml_v3_new_tensor_1d(ctx0, GGML_V3_TYPE_I32, N);
    memcpy(embd->data, embd_inp.data(), size_t(N) * sizeof(int32_t));
    ggml_v3_tensor * inpL = ggml_v3_get_rows(ctx0, model.wte_weight, embd);

    for (int il = 0; il < n_layer; ++il) {
        const auto & layer = model.layers[size_t(il)];
        use_scratch_buf(0);
        ggml_v3_tensor * cur = gptj_detail::norm_affine<gen_v3>(ctx0, inpL, layer.ln_1_weight, layer.ln_1_bias);
        ggml_v3_tensor * inpSA = cur;

        ggml_v3_tensor * positions = ggml_v3_new_tensor_1d(ctx0, GGML_V3_TYPE_I32, N);
        for (int i = 0; i < N; ++i) static_cast<int32_t *>(positions->data)[i] = n_past + i;

        auto rope = [&](ggml_v3_tensor * x) {
            return ggml_v3_rope_custom_inplace(ctx0, ggml_v3_reshape_3d(ctx0, x, d_head, n_head, N), positions, n_rot, 0,
                                               n_ctx, 0, hp.rope_freq_base, hp.rope_freq_scale, 0.0f, 1.0f, 32.0f, 1.0f);
        };
        ggml_v3_tensor * Qcur = rope(ggml_v3_mul_mat(ctx0, layer.q_proj_weight, cur));
        ggml_v3_tensor * Kcur = rope(ggml_v3_mul_mat(ctx0, layer.k_proj_weight, cur));
        ggml_v3_tensor * Vcur =
            ggml_v3_transpose(ctx0, ggml_v3_reshape_2d(ctx0, ggml_v3_mul_mat(ctx0, layer.v_proj_weight, cur), n_embd, N));

        const size_t layer_pos = size_t(il) * size_t(n_ctx);
        {
            ggml_v3_tensor * k =
                ggml_v3_view_1d(ctx0, model.memory_k, int64_t(N) * n_embd, esk * n_embd * (layer_pos + size_t(n_past)));
            ggml_v3_tensor * v = ggml_v3_view_2d(ctx0, model.memory_v, N, n_embd, size_t(n_ctx) * esv,
                                                 layer_pos * esv * n_embd + size_t(n_past) * esv);
            ggml_v3_build_forward_expand(gf, ggml_v3_cpy(ctx0, Kcur, k));
            ggml_v3_build_forward_expand(gf, ggml_v3_cpy(ctx0, Vcur, v));
        }

        const int T = n_past + N;
        ggml_v3_tensor * Q = ggml_v3_permute(ctx0, Qcur, 0, 2, 1, 3);
        ggml_v3_tensor * K = ggml_v3_permute(
            ctx0,
            ggml_v3_reshape_3d(ctx0, ggml_v3_view_1d(ctx0, model.memory_k, int64_t(T) * n_embd, esk * n_embd * layer_pos),
                               d_head, n_head, T),
            0, 2, 1, 3);
        ggml_v3_tensor * KQ = ggml_v3_mul_mat(ctx0, K, Q);
        ggml_v3_tensor * KQ_scaled = ggml_v3_scale_inplace(ctx0, KQ, 1.0f / sqrtf(float(n_embd) / float(n_head)));
        ggml_v3_tensor * KQ_masked = ggml_v3_diag_mask_inf_inplace(ctx0, KQ_scaled, n_past);
        ggml_v3_tensor * KQ_soft_max = ggml_v3_soft_max_inplace(ctx0, KQ_masked);

        ggml_v3_tensor * V = ggml_v3_view_3d(ctx0, model.memory_v, T, d_head, n_head, size_t(n_ctx) * esv,
                                             size_t(n_ctx) * esv * size_t(d_head), layer_pos * esv * n_embd);
        ggml_v3_tensor * KQV = ggml_v3_mul_mat(ctx0, V, KQ_soft_max);
        ggml_v3_tensor * KQV_merged = ggml_v3_permute(ctx0, KQV, 0, 2, 1, 3);
        cur = ggml_v3_cpy(ctx0, KQV_merged, ggml_v3_new_tensor_2d(ctx0, GGML_V3_TYPE_F32, n_embd, N));
        ggml_v3_tensor * attn = ggml_v3_mul_mat(ctx0, layer.out_proj_weight, cur);

        use_scratch_buf(1);
        inpL = gptj_detail::feed_forward_residual<gen_v3>(ctx0, layer.fc_in_weight, layer.fc_in_bias, layer.fc_out_weight,
                                                          layer.fc_out_bias, inpSA, attn, inpL);
    }

    use_scratch_buf(0);
    inpL = gptj_detail::norm_affine<gen_v3>(ctx0, inpL, model.ln_f_weight, model.ln_f_bias);
    use_scratch_buf(-1);
    ggml_v3_tensor * logits = gptj_detail::linear<gen_v3>(ctx0, model.lm_head_weight, model.lm_head_bias, inpL);

    ggml_v3_build_forward_expand(gf, logits);
    qmth_graph_compute_helper(gf, n_threads);

    gptj_detail::copy_last_row(logits->data, n_vocab, N, embd_w);
    if (mem_per_token == 0) mem_per_token = ggml_v3_used_mem(ctx0) / size_t(N);
    return true;
}
