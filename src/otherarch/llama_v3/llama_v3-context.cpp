// Inference contexts: the key/value cache, the generator and the per-evaluation host buffers.
#include "otherarch/llama_v3/llama_v3-impl.h"
#include "ggml_v3-cuda.h"

#include <algorithm>
#include <cstring>
#include <ctime>

llama_v3_kv_cache::~llama_v3_kv_cache() {
    if (ctx) ggml_v3_free(ctx);
    // The records stay readable in buf until it goes, after this body.
    ggml_v3_cuda_free_data(k);
    ggml_v3_cuda_free_data(v);
}

llama_v3_context::~llama_v3_context() {
    if (model_owner) delete &model;
}

void llama_v3_context::use_buf(struct ggml_v3_context * ctx, int i) {
    struct ggml_v3_scratch s = {0, 0, nullptr};
    if (i >= 0) s = {0, buf_scratch[i].size, buf_scratch[i].addr};
    const size_t last_size = ggml_v3_set_scratch(ctx, s);
    if (buf_last >= 0) buf_max_size[buf_last] = std::max(buf_max_size[buf_last], last_size);
    buf_last = i;
}

struct llama_v3_context * llama_v3_new_context_with_model(struct llama_v3_model * model,
                                                          struct llama_v3_context_params params) {
    if (!model) return nullptr;
    llama_v3_context * ctx = new llama_v3_context(*model);
    const uint32_t seed = params.seed == 0xFFFFFFFF ? (uint32_t) time(nullptr) : params.seed;
    ctx->rng = std::mt19937(seed);
    ctx->logits_all = params.logits_all;
    if (params.vocab_only) return ctx;

    const llama_v3_hparams & hp = model->hparams;
    const enum ggml_v3_type wtype = params.f16_kv ? GGML_V3_TYPE_F16 : GGML_V3_TYPE_F32;
    const int64_t n_elements = (int64_t) hp.n_embd_gqa() * hp.n_layer * hp.n_ctx;
    ctx->kv_self.buf.resize(2u * (size_t) n_elements * ggml_v3_type_size(wtype) + 2u * 1024 * 1024);
    ctx->kv_self.n = 0;
    struct ggml_v3_init_params ip = {ctx->kv_self.buf.size, ctx->kv_self.buf.addr, false};
    ctx->kv_self.ctx = ggml_v3_init(ip);
    if (!ctx->kv_self.ctx) {
        LLAMA_V3_LOG_ERROR("%s: failed to allocate memory for kv cache\n", "kv_cache_init");
        LLAMA_V3_LOG_ERROR("%s: kv_cache_init() failed for self-attention cache\n", __func__);
        ctx->model_owner = false;
        delete ctx;
        return nullptr;
    }
    ctx->kv_self.k = ggml_v3_new_tensor_1d(ctx->kv_self.ctx, wtype, n_elements);
    ctx->kv_self.v = ggml_v3_new_tensor_1d(ctx->kv_self.ctx, wtype, n_elements);
    ggml_v3_set_name(ctx->kv_self.k, "cache_k");
    ggml_v3_set_name(ctx->kv_self.v, "cache_v");
    // A fresh cache holds zeros, not what the allocator left: an evaluation at a position no
    // earlier one filled (the graph export evaluates at 511 on a new context) reads numbers.
    memset(ctx->kv_self.k->data, 0, ggml_v3_nbytes(ctx->kv_self.k));
    memset(ctx->kv_self.v->data, 0, ggml_v3_nbytes(ctx->kv_self.v));
    // Without a usable device the layer count is 0 here as for the model: the caches stay on the
    // host. The low-VRAM flag does not keep them there; the forward pass marks their views for
    // the device by the layer count alone.
    const int n_gpu_layers = ggml_v3_cublas_loaded() ? params.n_gpu_layers : 0;
    if (n_gpu_layers > (int) hp.n_layer + 1) ggml_v3_cuda_assign_buffers_no_scratch(ctx->kv_self.v);
    if (n_gpu_layers > (int) hp.n_layer + 2) ggml_v3_cuda_assign_buffers_no_scratch(ctx->kv_self.k);
    LLAMA_V3_LOG_INFO("%s: kv self size  = %7.2f MB\n", __func__,
                      (ggml_v3_nbytes(ctx->kv_self.k) + ggml_v3_nbytes(ctx->kv_self.v)) / 1024.0 / 1024.0);
    ctx->logits.reserve(params.logits_all ? (size_t) hp.n_vocab * hp.n_ctx : hp.n_vocab);
    if (params.embedding) ctx->embedding.resize(hp.n_embd);
    const int blas_mul = get_blas_batch_mul3(params.n_batch);
    ctx->n_batch = params.n_batch;
    ctx->buf_compute.resize((size_t) blas_mul * llama_v3_mem_eval(model->type) + ggml_v3_graph_overhead());
    ctx->buf_scratch[0].resize((size_t) blas_mul * llama_v3_mem_scratch0(model->type, hp.n_ctx));
    ctx->buf_scratch[1].resize((size_t) blas_mul * llama_v3_mem_scratch1(model->type));
    return ctx;
}

struct llama_v3_context * llama_v3_init_from_file(const char * path, struct llama_v3_context_params params) {
    llama_v3_model * model = llama_v3_load_model_from_file(path, params);
    if (!model) return nullptr;
    llama_v3_context * ctx = llama_v3_new_context_with_model(model, params);
    if (!ctx) {
        // Nothing else holds the model: release it with the failed attempt.
        llama_v3_free_model(model);
        return nullptr;
    }
    ctx->model_owner = true;
    return ctx;
}

void llama_v3_free(struct llama_v3_context * ctx) { delete ctx; }

int llama_v3_get_kv_cache_token_count(const struct llama_v3_context * ctx) { return ctx->kv_self.n; }
