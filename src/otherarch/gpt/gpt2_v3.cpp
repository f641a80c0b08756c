// GPT-2 on the third tensor library: as on the second, with a fused attention matrix of
// n_embd + 2 * n_head * (n_embd / n_head) rows, chat markers registered from the vocabulary, the
// per-layer intermediates in two scratch buffers, and the first layers' matrices on the GPU.
#include "ggml_v3-cuda.h"
#include "otherarch/gpt/graph_compute.h"
#include "otherarch/gpt/gpt2_impl.h"

namespace {

struct gpt2_v3_era : legacy_v3_lib {
    using model = gpt2_model;
    using layer = gpt2_layer;
    static constexpr const char * load_name = "gpt2_model_load";
    static constexpr const char * eval_name = "gpt2_eval";
    static constexpr uint64_t object_bytes = 1024;
    static constexpr bool transposed_weights = false;
    static constexpr bool copy_values = true;
    static constexpr legacy_growth_rule growth = legacy_growth_rule::v3;

    static void estimate(legacy_ctx_estimate & est, int64_t n, type t) { est.add(n, sizef(t)); }
    static tensor ** head_field(model & m) { return &m.lm_head; }
    static tensor * head(const model & m) { return m.lm_head; }

    // The four matrices of each of the first layers; the rest stays in host memory.
    static void place_on_gpu(model & m, int gpu_layers) {
        std::vector<std::vector<tensor *>> mats;
        for (gpt2_layer & l : m.layers) mats.push_back({l.attn_c_attn_w, l.attn_c_proj_w, l.mlp_c_fc_w, l.mlp_c_proj_w});
        legacy_v3_offload_layers(load_name, gpu_layers, mats);
    }

    // The device copies of the placed matrices go with the record.
    static void release_device(model & m) {
        for (gpt2_layer & l : m.layers) {
            for (tensor * t : {l.attn_c_attn_w, l.attn_c_proj_w, l.mlp_c_fc_w, l.mlp_c_proj_w}) {
                if (t && t->backend != GGML_V3_BACKEND_CPU) ggml_v3_cuda_free_data(t);
            }
        }
    }

    static void set_scratch(context * c, size_t size, void * buf) { ggml_v3_set_scratch(c, {0, size, buf}); }

    struct graph {
        ggml_v3_cgraph * g;
        graph(context * c, int) : g(ggml_v3_new_graph_custom(c, 8192, false)) {}
        void expand(tensor * t) { ggml_v3_build_forward_expand(g, t); }
        void compute(context *, int n_threads) { qmth_graph_compute_helper(g, n_threads); }
    };
};

}  // namespace

bool gpt2_model_load(const std::string & path, gpt2_model & model, gpt_vocab & vocab, int /*format*/,
                     int gpu_layers) {
    return gpt2_detail::load<gpt2_v3_era>(path, model, vocab, gpu_layers) == LEGACY_LOAD_OK;
}

bool gpt2_eval(const gpt2_model & model, int n_threads, int n_past, const std::vector<int> & tokens,
               std::vector<float> & logits, size_t & mem_per_token, bool use_scratch) {
    static legacy_eval_pool pool;
    static legacy_eval_scratch scratch;
    return gpt2_detail::eval<gpt2_v3_era>(model, n_threads, n_past, tokens, logits, mem_per_token, use_scratch,
                                          pool, &scratch);
}

void gpt2_release(gpt2_model & model) { gpt2_detail::clear<gpt2_v3_era>(model); }
