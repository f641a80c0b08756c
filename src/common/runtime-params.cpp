// Turning a parameter block into the runtime's load and context records, and starting a model
// with its context from one.
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <tuple>

#include "common/common.h"

namespace {

// Names match exactly, so "F16" is refused; the exception passes through
// llama_context_params_from_gpt_params to the caller that starts the model.
ggml_type cache_type_from_name(const std::string & s) {
    if (s == "f32") return GGML_TYPE_F32;
    if (s == "f16") return GGML_TYPE_F16;
    if (s == "q8_0") return GGML_TYPE_Q8_0;
    if (s == "q4_0") return GGML_TYPE_Q4_0;
    if (s == "q4_1") return GGML_TYPE_Q4_1;
    if (s == "q5_0") return GGML_TYPE_Q5_0;
    if (s == "q5_1") return GGML_TYPE_Q5_1;
    throw std::runtime_error("Invalid cache type: " + s);
}

}  // namespace

llama_model_params llama_model_params_from_gpt_params(const gpt_params & params) {
    llama_model_params mparams = llama_model_default_params();
    // -1 keeps the runtime's default layer count; any other value, 0 included, replaces it.
    if (params.n_gpu_layers != -1) mparams.n_gpu_layers = params.n_gpu_layers;
    mparams.split_mode = llama_split_mode(params.split_mode);
    mparams.main_gpu = params.main_gpu;
    mparams.tensor_split = params.tensor_split;
    mparams.use_mmap = params.mmap;
    mparams.use_mlock = params.mlock;
    if (params.kv_overrides.empty()) {
        mparams.kv_overrides = nullptr;
    } else {
        // The overrides travel as a bare pointer with no count, so the last entry's empty key is
        // what marks their end.
        if (params.kv_overrides.back().key[0] != 0) {
            ggml_assert_fail("common/common.cpp", 1137,
                             "params.kv_overrides.back().key[0] == 0 && \"KV overrides not terminated with empty key\"");
        }
        // Borrowed, not copied: params.kv_overrides must stay alive and unresized for as long as
        // the returned record is in use.
        mparams.kv_overrides = params.kv_overrides.data();
    }
    return mparams;
}

llama_context_params llama_context_params_from_gpt_params(const gpt_params & params) {
    llama_context_params cparams = llama_context_default_params();
    cparams.seed = params.seed;
    cparams.n_ctx = uint32_t(params.n_ctx);
    cparams.n_batch = uint32_t(params.n_batch);
    cparams.n_threads = uint32_t(params.n_threads);
    // -1 means the batch thread count follows n_threads: with n_threads 8 and n_threads_batch -1,
    // both become 8.
    cparams.n_threads_batch = uint32_t(params.n_threads_batch == -1 ? params.n_threads : params.n_threads_batch);
    cparams.rope_scaling_type = params.rope_scaling;
    cparams.rope_freq_base = params.rope_freq_base;
    cparams.rope_freq_scale = params.rope_freq_scale;
    cparams.yarn_ext_factor = params.yarn_ext_factor;
    cparams.yarn_attn_factor = params.yarn_attn_factor;
    cparams.yarn_beta_fast = params.yarn_beta_fast;
    cparams.yarn_beta_slow = params.yarn_beta_slow;
    cparams.yarn_orig_ctx = uint32_t(params.yarn_orig_ctx);
    cparams.mul_mat_q = params.mul_mat_q;
    cparams.logits_all = params.logits_all;
    cparams.embedding = params.embedding;
    cparams.offload_kqv = !params.no_kv_offload;
    // Either cache type name can throw here, after the other fields are filled; no record is
    // returned then.
    cparams.type_k = cache_type_from_name(params.cache_type_k);
    cparams.type_v = cache_type_from_name(params.cache_type_v);
    return cparams;
}

// Returns both pointers or two nulls, never one alone, and on success the caller has both to free.
// An unknown cache type name leaves as an exception instead, so callers have two kinds of failure
// to handle.
std::tuple<llama_model *, llama_context *> llama_init_from_gpt_params(gpt_params & params) {
    const char * fn = "llama_init_from_gpt_params";
    llama_model * model = llama_load_model_from_file(params.model.c_str(), llama_model_params_from_gpt_params(params));
    if (model == nullptr) {
        fprintf(stderr, "%s: error: failed to load model '%s'\n", fn, params.model.c_str());
        return std::make_tuple(nullptr, nullptr);
    }
    llama_context_params cparams;
    // The cache type names are parsed only once the model is loaded, so a bad one throws while
    // this function still holds the model.
    try {
        cparams = llama_context_params_from_gpt_params(params);
    } catch (...) {
        llama_free_model(model);  // the model must not outlive a failed start
        throw;
    }
    llama_context * lctx = llama_new_context_with_model(model, cparams);
    if (lctx == nullptr) {
        fprintf(stderr, "%s: error: failed to create context with model '%s'\n", fn, params.model.c_str());
        llama_free_model(model);
        return std::make_tuple(nullptr, nullptr);
    }
    for (size_t i = 0; i < params.lora.size(); ++i) {
        const std::string & path = params.lora[i].first;
        const float scale = params.lora[i].second;
        // Only the first adapter is given lora_base; with two adapters, i = 0 gets the base path
        // and i = 1 gets null.
        const char * base = (i == 0 && !params.lora_base.empty()) ? params.lora_base.c_str() : nullptr;
        // One failed adapter gives up the whole start, even if earlier ones were applied. The
        // context is freed before the model it was created from.
        if (llama_model_apply_lora_from_file(model, path.c_str(), scale, base, params.n_threads) != 0) {
            fprintf(stderr, "%s: error: failed to apply lora adapter\n", fn);
            llama_free(lctx);
            llama_free_model(model);
            return std::make_tuple(nullptr, nullptr);
        }
    }
    // A bias of minus infinity leaves the end token no probability. It is written into the
    // caller's params, so it takes effect only if sampling later uses that same block.
    if (params.ignore_eos) params.sampling.logit_bias[llama_token_eos(model)] = -INFINITY;

    std::vector<llama_token> tmp = {llama_token_bos(model), llama_token_eos(model)};
    // The warm-up decode must fit the batch size: n_batch 512 gives k = 2, 1 gives 1, and 0 skips
    // the decode.
    const int k = (params.n_batch == 0 || params.n_batch == 1) ? params.n_batch : 2;
    if (k > 0) llama_decode(lctx, llama_batch_get_one(tmp.data(), k, 0, 0));
    // The warm-up tokens took positions from 0 in sequence 0; clearing them lets the first real
    // prompt start from an empty cache, and the timing reset keeps the warm-up out of later
    // figures.
    llama_kv_cache_clear(lctx);
    llama_reset_timings(lctx);
    return std::make_tuple(model, lctx);
}
