// GPT-J on the second tensor library: the frame's loader on v2 types (whose block layout the
// service's switch selects), and a pass that rotates Q and K before storing them and keeps the
// values transposed in the memory.
#include <cmath>
#include <cstring>
#include <memory>

#include "otherarch/gpt/eval_frame.h"
#include "otherarch/gpt/gptj_graph.h"
#include "otherarch/gpt/gptj_load.h"

namespace {

using gptj_detail::need;
using gptj_detail::no_tensor;

struct gen_v2 : gptj_detail::needing<legacy_v2_lib> {
    using model = gptj_v2_model;
    static constexpr const char * loader_name = "gptj_v2_model_load";
    static constexpr uint64_t object_bytes = 512;
};

}  // namespace

legacy_load_result gptj_v2_model_load(const std::string & fname, gptj_v2_model & model, gpt_vocab & vocab,
                                      int /*gpu_layers: this library places nothing*/) {
    return gptj_detail::load<gen_v2>(fname, model, vocab, false);
}

bool gptj_v2_eval(const gptj_v2_model & model, int n_threads, int n_past, const std::vector<int> & embd_inp,
                  std::vector<float> & embd_w, size_t & mem_per_token) {
    const auto & hp = model.hparams;
    if (!model.ctx || !legacy_gptj_tokens_fit(hp, n_past, embd_inp)) return false;
    const int N = int(embd_inp.size());
    const int n_embd = hp.n_embd, n_layer = hp.n_layer, n_ctx = hp.n_ctx, n_head = hp.n_head;
    const int n_vocab = hp.n_vocab, n_rot = hp.n_rot, d_head = n_embd / n_head;

    static legacy_eval_pool pool;
    if (!pool.reserve(legacy_growth_rule::v2, mem_per_token, size_t(N), "gptj_v2_eval")) return false;

    ggml_v2_context * ctx0 = ggml_v2_init({pool.size, pool.buf, false});
    if (!ctx0) return false;
    struct guard {
        ggml_v2_context * c;
        ~guard() { ggml_v2_free(c); }
    } g{ctx0};
    std::unique_ptr<ggml_v2_cgraph> gf(new ggml_v2_cgraph());
    gf->n_threads = n_threads;

    const size_t esk = ggml_v2_element_size(model.memory_k), esv = ggml_v2_element_size(model.memory_v);
    ggml_v2_tensor * logits = nullptr;
    try {
        ggml_v2_tensor * embd = need(ggml_v2_new_tensor_1d(ctx0, GGML_V2_TYPE_I32, N));
        memcpy(embd->data, embd_inp.data(), size_t(N) * sizeof(int32_t));
        ggml_v2_tensor * inpL = need(ggml_v2_get_rows(ctx0, model.wte_weight, embd));

        for (int il = 0; il < n_layer; ++il) {
            const auto & layer = model.layers[size_t(il)];
            ggml_v2_tensor * cur = gptj_detail::norm_affine<gen_v2>(ctx0, inpL, layer.ln_1_weight, layer.ln_1_bias);
            ggml_v2_tensor * inpSA = cur;

            ggml_v2_tensor * Qcur = need(ggml_v2_rope_inplace(
                ctx0, need(ggml_v2_reshape_3d(ctx0, need(ggml_v2_mul_mat(ctx0, layer.q_proj_weight, cur)), d_head, n_head, N)),
                n_past, n_rot, 0));
            ggml_v2_tensor * Kcur = need(ggml_v2_rope_inplace(
                ctx0, need(ggml_v2_reshape_3d(ctx0, need(ggml_v2_mul_mat(ctx0, layer.k_proj_weight, cur)), d_head, n_head, N)),
                n_past, n_rot, 0));
            ggml_v2_tensor * Vcur = need(ggml_v2_transpose(
                ctx0, need(ggml_v2_reshape_2d(ctx0, need(ggml_v2_mul_mat(ctx0, layer.v_proj_weight, cur)), n_embd, N))));

            const size_t layer_pos = size_t(il) * size_t(n_ctx);
            {
                ggml_v2_tensor * k =
                    need(ggml_v2_view_1d(ctx0, model.memory_k, N * n_embd, esk * n_embd * (layer_pos + size_t(n_past))));
                // Values transposed: element e of position p lies n_ctx * e + p into the layer.
                ggml_v2_tensor * v = need(ggml_v2_view_2d(ctx0, model.memory_v, N, n_embd, size_t(n_ctx) * esv,
                                                          layer_pos * esv * n_embd + size_t(n_past) * esv));
                ggml_v2_build_forward_expand(gf.get(), need(ggml_v2_cpy(ctx0, Kcur, k)));
                ggml_v2_build_forward_expand(gf.get(), need(ggml_v2_cpy(ctx0, Vcur, v)));
            }

            const int T = n_past + N;
            ggml_v2_tensor * Q = need(ggml_v2_permute(ctx0, Qcur, 0, 2, 1, 3));
            ggml_v2_tensor * K = need(ggml_v2_permute(
                ctx0,
                need(ggml_v2_reshape_3d(ctx0, need(ggml_v2_view_1d(ctx0, model.memory_k, T * n_embd, esk * n_embd * layer_pos)),
                                        d_head, n_head, T)),
                0, 2, 1, 3));
            ggml_v2_tensor * KQ = need(ggml_v2_mul_mat(ctx0, K, Q));
            ggml_v2_tensor * KQ_scaled = need(ggml_v2_scale_inplace(
                ctx0, KQ, need(ggml_v2_new_f32(ctx0, 1.0f / sqrtf(float(n_embd) / float(n_head))))));
            ggml_v2_tensor * KQ_masked = need(ggml_v2_diag_mask_inf_inplace(ctx0, KQ_scaled, n_past));
            ggml_v2_tensor * KQ_soft_max = need(ggml_v2_soft_max_inplace(ctx0, KQ_masked));

            ggml_v2_tensor * V = need(ggml_v2_view_3d(ctx0, model.memory_v, T, d_head, n_head, size_t(n_ctx) * esv,
                                                      size_t(n_ctx) * esv * size_t(d_head), layer_pos * esv * n_embd));
            ggml_v2_tensor * KQV = need(ggml_v2_mul_mat(ctx0, V, KQ_soft_max));
            ggml_v2_tensor * KQV_merged = need(ggml_v2_permute(ctx0, KQV, 0, 2, 1, 3));
            cur = need(ggml_v2_cpy(ctx0, KQV_merged, need(ggml_v2_new_tensor_2d(ctx0, GGML_V2_TYPE_F32, n_embd, N))));
            ggml_v2_tensor * attn = need(ggml_v2_mul_mat(ctx0, layer.out_proj_weight, cur));

            inpL = gptj_detail::feed_forward_residual<gen_v2>(ctx0, layer.fc_in_weight, layer.fc_in_bias,
                                                              layer.fc_out_weight, layer.fc_out_bias, inpSA, attn, inpL);
        }

        inpL = gptj_detail::norm_affine<gen_v2>(ctx0, inpL, model.ln_f_weight, model.ln_f_bias);
        logits = gptj_detail::linear<gen_v2>(ctx0, model.lm_head_weight, model.lm_head_bias, inpL);
    } catch (const no_tensor &) {
        return false;
    }

    ggml_v2_build_forward_expand(gf.get(), logits);
    ggml_v2_graph_compute(ctx0, gf.get());

    gptj_detail::copy_last_row(logits->data, n_vocab, N, embd_w);
    if (mem_per_token == 0) mem_per_token = ggml_v2_used_mem(ctx0) / size_t(N);
    return true;
}
