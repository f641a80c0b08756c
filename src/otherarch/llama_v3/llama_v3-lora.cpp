// Merging a LoRA adapter into a loaded legacy llama model: every weight W named by a pair of
// low-rank matrices A and B becomes W + scale·B·A, computed by a small v3 graph per pair. The
// adapter comes from outside: all its records are read and checked against the file and the model
// before the first weight changes, so a malformed adapter leaves the model as it was.
#include "otherarch/llama_v3/llama_v3-impl.h"
#include "ggml_v3-cuda.h"
#include "otherarch/llama-util/lora-adapter.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

const char * const fn = "llama_v3_apply_lora_from_file_internal";

// A pair read from the adapter, with the weights it meets in this model (and the base model).
struct lora_pair : lora_file_pair {
    struct ggml_v3_tensor * dest = nullptr;
    llama_v3_load_tensor * base = nullptr;  // in the base model, when one is given
};

// Base-model tensors read through their mapping; released on every exit.
struct base_model {
    std::unique_ptr<llama_v3_model_loader> loader;
    ~base_model() {
        if (loader && loader->ggml_ctx) ggml_v3_free(loader->ggml_ctx);
    }
};

bool in_mapping(const llama_v3_model & model, const void * data) {
    if (!model.mapping || data == nullptr) return false;
    const uint8_t * p = static_cast<const uint8_t *>(data);
    const uint8_t * m0 = static_cast<const uint8_t *>(model.mapping->addr);
    return p >= m0 && p < m0 + model.mapping->size;
}

bool on_gpu(const ggml_v3_tensor * t) {
    return t->backend == GGML_V3_BACKEND_GPU || t->backend == GGML_V3_BACKEND_GPU_SPLIT;
}

// Everything a pair needs, checked before any pair is applied.
int check_pair(const llama_v3_model & model, lora_pair & p, llama_v3_model_loader * base_loader) {
    const char * name = p.base_name.c_str();
    for (const lora_file_tensor * r : {&p.a, &p.b}) {
        if (r->type != 0) {
            LLAMA_V3_LOG_ERROR("%s: error: tensor '%s.lora%c' is stored as %s; only f32 lora tensors can be applied\n",
                               fn, name, r == &p.a ? 'A' : 'B', ggml_v3_type_name(GGML_V3_TYPE_F16));
            return 1;
        }
    }
    ggml_v3_tensor * dest = p.dest;
    if (on_gpu(dest) && dest->type != GGML_V3_TYPE_F16) {
        printf("\nError: the simultaneous use of LoRAs and GPU acceleration is only supported for f16 models\n");
        throw std::runtime_error(llama_v3_format_string("%s: error: lora failed", fn));
    }
    if (!on_gpu(dest) && in_mapping(model, dest->data)) {
        LLAMA_V3_LOG_ERROR("%s: error: '%s' is mapped read-only from the model file; load the model without memory "
                           "mapping to apply a lora adapter\n", fn, name);
        return 1;
    }
    int64_t base_ne0 = dest->ne[0], base_ne1 = dest->ne[1];
    if (base_loader) {
        const auto it = base_loader->tensors_map.name_to_idx.find(p.base_name);
        if (it == base_loader->tensors_map.name_to_idx.end()) {
            LLAMA_V3_LOG_ERROR("%s: error: tensor '%s' not found in base model\n", fn, name);
            return 1;
        }
        p.base = &base_loader->tensors_map.tensors.at(it->second);
        const std::vector<uint32_t> want = {uint32_t(dest->ne[0]), uint32_t(dest->ne[1])};
        if (p.base->ne != want) {
            LLAMA_V3_LOG_ERROR("%s: error: tensor '%s' of the base model has the shape %s, the model's is %s\n", fn, name,
                               llama_v3_tensor_shape_to_string(p.base->ne).c_str(),
                               llama_v3_tensor_shape_to_string(want).c_str());
            return 1;
        }
        base_ne0 = p.base->ne[0];
        base_ne1 = p.base->ne[1];
        // The sum is formed in the base's type and then copied into the model's weight: the
        // library copies between tensors of one type and out of f32 or f16 into any type, but
        // not from one quantized type into another type.
        const bool copyable = p.base->type == dest->type || p.base->type == GGML_V3_TYPE_F32 ||
                              p.base->type == GGML_V3_TYPE_F16;
        if (!copyable) {
            LLAMA_V3_LOG_ERROR("%s: error: tensor '%s' of the base model is %s and cannot be merged into the model's "
                               "%s weight; use a base model of the same type or in f16 or f32\n", fn, name,
                               ggml_v3_type_name(p.base->type), ggml_v3_type_name(dest->type));
            return 1;
        }
    }
    std::string why;
    if (!lora_pair_fits(p, base_ne0, base_ne1, why)) {
        LLAMA_V3_LOG_ERROR("%s: %s\n", fn, why.c_str());
        return 1;
    }
    return 0;
}

struct lora_apply {
    const llama_v3_file & fin;
    llama_v3_model_loader * base_loader;
    int n_threads;
    float scaling;
    std::vector<uint8_t> buf;          // the pool of the pair's context
    std::vector<uint8_t> work_buffer;  // for the graph plans
    bool warned = false;

    void apply(const lora_pair & p) {
        ggml_v3_tensor * dest = p.dest;
        const bool gpu = on_gpu(dest);
        void (*const offload)(ggml_v3_tensor *) = gpu ? ggml_v3_cuda_assign_buffers : llama_v3_nop;
        void (*const offload_inplace)(ggml_v3_tensor *) =
            gpu ? ggml_v3_cuda_assign_buffers_force_inplace : llama_v3_nop;

        // One pair and its intermediate results: A, B, the product and the sum (at most f32).
        const size_t n_out = size_t(dest->ne[0]) * size_t(dest->ne[1]);
        const size_t need = 16 * ggml_v3_tensor_overhead() + ggml_v3_graph_overhead() +
                            size_t(p.a.ne[0]) * size_t(p.a.ne[1] + p.b.ne[1]) * sizeof(float) +
                            2 * n_out * sizeof(float) + 4096;
        if (buf.size() < need) buf.resize(need);
        struct ggml_v3_init_params ip = {buf.size(), buf.data(), false};
        struct ggml_v3_context * ctx = ggml_v3_init(ip);
        if (ctx == nullptr) throw std::runtime_error("no context for the lora adapter");
        struct ctx_guard {
            ggml_v3_context * c;
            ~ctx_guard() { ggml_v3_free(c); }
        } guard{ctx};

        ggml_v3_tensor * base = dest;
        if (p.base) {
            base = base_loader->get_tensor(p.base_name, {uint32_t(dest->ne[0]), uint32_t(dest->ne[1])},
                                           GGML_V3_BACKEND_CPU);
            base->data = static_cast<uint8_t *>(base_loader->mapping->addr) + p.base->file_off;
            // A tensor may be adapted more than once (the adapter names it twice).
            p.base->ggml_tensor = nullptr;
        }
        if (ggml_v3_is_quantized(base->type) && !warned) {
            LLAMA_V3_LOG_WARN("%s: warning: using a lora adapter with a quantized model may result in poor quality, "
                              "use a f16 or f32 base model with --lora-base\n", fn);
            warned = true;
        }

        ggml_v3_tensor * loraA = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, p.a.ne[0], p.a.ne[1]);
        ggml_v3_tensor * loraB = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, p.b.ne[0], p.b.ne[1]);
        lora_read_f32(fin, p.a, static_cast<float *>(loraA->data));
        lora_read_f32(fin, p.b, static_cast<float *>(loraB->data));
        ggml_v3_set_name(loraA, "loraA");
        ggml_v3_set_name(loraB, "loraB");

        ggml_v3_tensor * BA = ggml_v3_mul_mat(ctx, loraA, loraB);
        offload(BA);
        ggml_v3_set_name(BA, "BA");
        if (scaling != 1.0f) {
            BA = ggml_v3_scale_inplace(ctx, BA, scaling);
            offload(BA);
            ggml_v3_set_name(BA, "BA_scaled");
        }
        ggml_v3_tensor * r;
        if (base == dest) {
            r = ggml_v3_add_inplace(ctx, dest, BA);
            offload_inplace(r);
            ggml_v3_set_name(r, "r_add_inplace");
        } else {
            r = ggml_v3_add(ctx, base, BA);
            offload(r);
            ggml_v3_set_name(r, "r_add");
            r = ggml_v3_cpy(ctx, r, dest);
            offload(r);
            ggml_v3_set_name(r, "r_cpy");
        }
        struct ggml_v3_cgraph * gf = ggml_v3_new_graph(ctx);
        ggml_v3_build_forward_expand(gf, r);
        struct ggml_v3_cplan plan = ggml_v3_graph_plan(gf, n_threads);
        if (plan.work_size > 0) {
            if (work_buffer.size() < plan.work_size) work_buffer.resize(plan.work_size);
            plan.work_data = work_buffer.data();
        }
        ggml_v3_graph_compute(gf, &plan);
    }
};

}  // namespace

void llama_v3_nop(struct ggml_v3_tensor * tensor) { (void) tensor; }

int llama_v3_apply_lora_from_file_internal(const struct llama_v3_model & model, const char * path_lora,
                                           const char * path_base_model, int n_threads) {
    LLAMA_V3_LOG_INFO("%s: applying lora adapter from '%s' - please wait ...\n", fn, path_lora);
    const int64_t t_start_lora_us = ggml_v3_time_us();

    std::unique_ptr<llama_v3_file> fin;
    try {
        fin.reset(new llama_v3_file(path_lora, "rb"));
    } catch (const std::exception &) {
        LLAMA_V3_LOG_ERROR("%s: failed to open '%s'\n", fn, path_lora);
        return 1;
    }
    lora_file_header header;
    std::string why;
    if (!lora_read_header(*fin, header, why)) {
        LLAMA_V3_LOG_ERROR("%s: %s\n", fn, why.c_str());
        return 1;
    }
    const float scaling = header.scaling;
    LLAMA_V3_LOG_INFO("%s: r = %d, alpha = %d, scaling = %.2f\n", fn, header.r, header.alpha, scaling);

    base_model base;
    if (path_base_model) {
        LLAMA_V3_LOG_INFO("%s: loading base model from '%s'\n", fn, path_base_model);
        base.loader.reset(new llama_v3_model_loader(path_base_model, /*use_mmap*/ true));
        base.loader->mapping.reset(new llama_v3_mmap(&base.loader->file_loader->file, 0, ggml_v3_is_numa()));
    }

    std::vector<lora_pair> pairs;
    if (!lora_read_model_pairs(*fin, model.tensors_by_name, pairs, why)) {
        LLAMA_V3_LOG_ERROR("%s: %s\n", fn, why.c_str());
        return 1;
    }
    if (base.loader) {
        // One tensor record per base tensor, and one more for each pair (a weight may be adapted twice).
        const size_t n = base.loader->tensors_map.tensors.size() + pairs.size();
        struct ggml_v3_init_params ip = {std::max<size_t>(400, ggml_v3_tensor_overhead()) * n, nullptr, true};
        base.loader->ggml_ctx = ggml_v3_init(ip);
        if (!base.loader->ggml_ctx) throw std::runtime_error("no context for the base model");
    }
    for (lora_pair & p : pairs) {
        if (check_pair(model, p, base.loader.get()) != 0) return 1;
    }

    lora_apply run{*fin, base.loader.get(), n_threads, scaling, {}, {}, false};
    int n_tensors = 0;
    for (const lora_pair & p : pairs) {
        run.apply(p);
        n_tensors++;
        if (n_tensors % 4 == 0) LLAMA_V3_LOG_INFO(".");
    }

    const int64_t t_lora_us = ggml_v3_time_us() - t_start_lora_us;
    LLAMA_V3_LOG_INFO(" done (%.2f ms)\n", t_lora_us / 1000.0);
    return 0;
}

int llama_v3_model_apply_lora_from_file(const struct llama_v3_model * model, const char * path_lora,
                                        const char * path_base_model, int n_threads) {
    try {
        return llama_v3_apply_lora_from_file_internal(*model, path_lora, path_base_model, n_threads);
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("%s: failed to apply lora adapter: %s\n", __func__, err.what());
        return 1;
    }
}

int llama_v3_apply_lora_from_file(struct llama_v3_context * ctx, const char * path_lora, const char * path_base_model,
                                  int n_threads) {
    try {
        return llama_v3_apply_lora_from_file_internal(ctx->model, path_lora, path_base_model, n_threads);
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("%s: failed to apply lora adapter: %s\n", __func__, err.what());
        return 1;
    }
}
