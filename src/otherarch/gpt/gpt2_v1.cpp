// GPT-2 on the first tensor library: every matrix F16, the fused attention and first feed-forward
// matrices stored transposed and multiplied through transposed views, the values read through a
// permuted view of the memory, and the embedding table as the output head.
#include "otherarch/gpt/gpt2_impl.h"

namespace {

struct gpt2_v1_era : legacy_v1_lib {
    using model = gpt2_v1_model;
    using layer = gpt2_v1_layer;
    static constexpr const char * load_name = "legacy_gpt2_model_load";
    static constexpr const char * eval_name = "legacy_gpt2_eval";
    static constexpr uint64_t object_bytes = 256;
    static constexpr bool transposed_weights = true;
    static constexpr bool copy_values = false;
    static constexpr legacy_growth_rule growth = legacy_growth_rule::v1;

    // The first files name no weight type (their matrices are F16) and size their records by the
    // loader's own byte rule: neither is asked for.
    static bool weight_type(int32_t, type &) { return true; }
    static size_t record_type_size(int32_t) { return 0; }
    // Every type here has one element per block: the sizes multiply as integers.
    static void estimate(legacy_ctx_estimate & est, int64_t n, type t) {
        est.total += uint64_t(n) * uint64_t(ggml_v1_type_size(t));
    }
    static tensor ** head_field(model &) { return nullptr; }
    static tensor * head(const model & m) { return m.wte; }
    static void place_on_gpu(model &, int) {}
    static void release_device(model &) {}

    static void set_scratch(context *, size_t, void *) {}

    struct graph {
        ggml_v1_cgraph g{};
        graph(context *, int n_threads) { g.n_threads = n_threads; }
        void expand(tensor * t) { ggml_v1_build_forward_expand(&g, t); }
        void compute(context * c, int) { ggml_v1_graph_compute(c, &g); }
    };
};

}  // namespace

legacy_load_result legacy_gpt2_model_load(const std::string & path, gpt2_v1_model & model, gpt_vocab & vocab,
                                          int /*format*/) {
    return gpt2_detail::load<gpt2_v1_era>(path, model, vocab, 0);
}

bool legacy_gpt2_eval(const gpt2_v1_model & model, int n_threads, int n_past, const std::vector<int> & tokens,
                      std::vector<float> & logits, size_t & mem_per_token, int /*format*/) {
    static legacy_eval_pool pool;
    return gpt2_detail::eval<gpt2_v1_era>(model, n_threads, n_past, tokens, logits, mem_per_token, false, pool,
                                          nullptr);
}

void gpt2_release(gpt2_v1_model & model) { gpt2_detail::clear<gpt2_v1_era>(model); }
