// GPT-J on the second tensor library: the frame's loader on v2 types (whose block layout the
// service's switch selects), and a pass that rotates Q and K before storing them and keeps the
// values transposed in the memory.
#include <cmath>
#include <cstring>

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
    using G = gen_v2;
    const auto & hp = model.hparams;
    if (!model.ctx || !legacy_gptj_tokens_fit(hp, n_past, embd_inp)) return false;
    const int N = int(embd_inp.size());
    const int n_layer = hp.n_layer, n_vocab = hp.n_vocab, n_rot = hp.n_rot;

    static legacy_eval_pool pool;
    if (!pool.reserve(legacy_growth_rule::v2, mem_per_token, size_t(N), "gptj_v2_eval")) return false;

    const gptj_detail::pass_context<G> pass(pool);
    G::context * ctx0 = pass.ctx;
    if (!ctx0) return false;
    const auto gf = gptj_detail::new_graph<G>(n_threads);

    G::tensor * logits = nullptr;
    try {
        G::tensor * embd = need(G::new_1d(ctx0, G::i32, N));
        memcpy(embd->data, embd_inp.data(), size_t(N) * sizeof(int32_t));
        G::tensor * inpL = G::get_rows(ctx0, model.wte_weight, embd);

        // Q and K are rotated from position n_past on before they are stored.
        auto rope = [&](G::tensor * x) { return need(ggml_v2_rope_inplace(ctx0, x, n_past, n_rot, 0)); };
        for (int il = 0; il < n_layer; ++il) {
            const auto & layer = model.layers[size_t(il)];
            G::tensor * cur = gptj_detail::norm_affine<G>(ctx0, inpL, layer.ln_1_weight, layer.ln_1_bias);
            G::tensor * inpSA = cur;
            G::tensor * attn =
                gptj_detail::rotated_attention<G>(ctx0, gf.get(), model, layer, il, cur, n_past, N, rope);
            inpL = gptj_detail::feed_forward_residual<G>(ctx0, layer.fc_in_weight, layer.fc_in_bias,
                                                         layer.fc_out_weight, layer.fc_out_bias, inpSA, attn, inpL);
        }

        inpL = gptj_detail::norm_affine<G>(ctx0, inpL, model.ln_f_weight, model.ln_f_bias);
        logits = gptj_detail::linear<G>(ctx0, model.lm_head_weight, model.lm_head_bias, inpL);
    } catch (const no_tensor &) {
        return false;
    }

    G::expand(gf.get(), logits);
    ggml_v2_graph_compute(ctx0, gf.get());

    gptj_detail::finish_pass<G>(ctx0, logits, n_vocab, N, embd_w, mem_per_token);
    return true;
}
