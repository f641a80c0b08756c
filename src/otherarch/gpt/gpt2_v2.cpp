// GPT-2 on the second tensor library: matrices of the whole-file weight type in their later
// orientation, an output head of its own (the embedding table when the file has none), and the
// values copied into a contiguous F16 tensor before the weighted sum.
#include "otherarch/gpt/gpt2_impl.h"

namespace {

struct gpt2_v2_era : legacy_v2_lib {
    using model = gpt2_v2_model;
    using layer = gpt2_layer_v2;
    static constexpr const char * load_name = "gpt2_v2_model_load";
    static constexpr const char * eval_name = "gpt2_v2_eval";
    static constexpr uint64_t object_bytes = 512;
    static constexpr bool transposed_weights = false;
    static constexpr bool copy_values = true;
    static constexpr legacy_growth_rule growth = legacy_growth_rule::v2;

    static void estimate(legacy_ctx_estimate & est, int64_t n, type t) { est.add(n, sizef(t)); }
    static tensor ** head_field(model & m) { return &m.lm_head; }
    static tensor * head(const model & m) { return m.lm_head; }
    static void place_on_gpu(model &, int) {}
    static void release_device(model &) {}

    static void set_scratch(context *, size_t, void *) {}

    struct graph {
        ggml_v2_cgraph g{};
        graph(context *, int n_threads) { g.n_threads = n_threads; }
        void expand(tensor * t) { ggml_v2_build_forward_expand(&g, t); }
        void compute(context * c, int) { ggml_v2_graph_compute(c, &g); }
    };
};

}  // namespace

bool gpt2_v2_model_load(const std::string & path, gpt2_v2_model & model, gpt_vocab & vocab, int /*format*/,
                        int /*gpu_layers*/) {
    return gpt2_detail::load<gpt2_v2_era>(path, model, vocab, 0) == LEGACY_LOAD_OK;
}

bool gpt2_v2_eval(const gpt2_v2_model & model, int n_threads, int n_past, const std::vector<int> & tokens,
                  std::vector<float> & logits, size_t & mem_per_token, int /*format*/) {
    static legacy_eval_pool pool;
    return gpt2_detail::eval<gpt2_v2_era>(model, n_threads, n_past, tokens, logits, mem_per_token, false, pool,
                                          nullptr);
}

void gpt2_release(gpt2_v2_model & model) { gpt2_detail::clear<gpt2_v2_era>(model); }
