// Merging a LoRA adapter into the weights of a loaded context: every weight W named by a pair of
// low-rank factors A and B becomes W + scale·B·A (scale = alpha / r), computed by a small v2 graph
// per pair. With a base model the sum starts from the base model's copy of the weight and is
// written into the context's weight in that weight's type, quantizing when it is quantized. The
// adapter comes from outside: all its records, and every pair against the model and the base
// model, are checked before the first weight changes, so a refused adapter leaves the model as it
// was.
#include "otherarch/llama_v2/llama_v2-impl.h"
#include "otherarch/ggml_v2/quants.h"
#include "otherarch/llama-util/lora-adapter.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

const char * const fn = "llama_v2_apply_lora_from_file_internal";

// A pair read from the adapter, with the weight it changes and where its base comes from.
struct lora_pair : lora_file_pair {
    struct ggml_v2_tensor * dest = nullptr;
    size_t base_idx = 0;  // in the base loader's index, when there is a base model
};

bool in_mapping(const llama_v2_model & model, const void * data) {
    if (!model.mapping || data == nullptr) return false;
    const uint8_t * p = static_cast<const uint8_t *>(data);
    const uint8_t * m0 = static_cast<const uint8_t *>(model.mapping->addr);
    return p >= m0 && p < m0 + model.mapping->size;
}

// The element types the library adds into (in place for the weight, or as the base of a sum).
bool addable(enum ggml_v2_type t) {
    if (t == GGML_V2_TYPE_F32 || t == GGML_V2_TYPE_F16) return true;
    if (t < GGML_V2_TYPE_Q4_0 || t > GGML_V2_TYPE_Q8_0) return false;
    // A quantized row is widened and written back with the layout the switch selects now.
    const ggml_v2_quantize_fns f = ggml_v2_active_quantize_fns(t);
    return f.dequantize_row != nullptr && f.quantize_row != nullptr;
}

void refuse(const std::string & why) { fprintf(stderr, "%s: %s\n", fn, why.c_str()); }

// Everything a pair needs from the model and the base model, checked before any pair is applied.
bool check_pair(const llama_v2_model & model, const lora_pair & p, const llama_v2_model_loader * base) {
    const char * name = p.base_name.c_str();
    const ggml_v2_tensor * dest = p.dest;
    if (dest->backend != GGML_V2_BACKEND_CPU) {
        refuse(llama_v3_format_string("error: '%s' is held on the GPU; load the model without GPU layers to apply "
                                      "a lora adapter", name));
        return false;
    }
    if (in_mapping(model, dest->data)) {
        refuse(llama_v3_format_string("error: '%s' is mapped read-only from the model file; load the model without "
                                      "memory mapping to apply a lora adapter", name));
        return false;
    }
    if (!addable(dest->type)) {
        refuse(llama_v3_format_string("error: tensor '%s' is %s, which a lora adapter cannot be merged into", name,
                                      ggml_v2_type_name(dest->type)));
        return false;
    }
    if (base) {
        const auto it = base->tensors_map.name_to_idx.find(p.base_name);
        if (it == base->tensors_map.name_to_idx.end()) {
            refuse(llama_v3_format_string("error: tensor '%s' not found in base model", name));
            return false;
        }
        const llama_v2_load_tensor & lt = base->tensors_map.tensors.at(it->second);
        const std::vector<uint32_t> want(dest->ne, dest->ne + std::max(dest->n_dims, 1));
        if (lt.ne != want) {
            refuse(llama_v3_format_string("error: tensor '%s' of the base model has the shape %s, the model's is %s",
                                          name, llama_v3_tensor_shape_to_string(lt.ne).c_str(),
                                          llama_v3_tensor_shape_to_string(want).c_str()));
            return false;
        }
        // The sum has the base's type and is then copied into the weight: the library copies
        // between tensors of one type and out of f32 or f16 into any type, nothing else.
        if (!addable(lt.type) ||
            !(lt.type == dest->type || lt.type == GGML_V2_TYPE_F32 || lt.type == GGML_V2_TYPE_F16)) {
            refuse(llama_v3_format_string("error: tensor '%s' of the base model is %s and cannot be merged into the "
                                          "model's %s weight; use a base model of the same type or in f16 or f32",
                                          name, ggml_v2_type_name(lt.type), ggml_v2_type_name(dest->type)));
            return false;
        }
    }
    std::string why;
    if (!lora_pair_fits(p, dest->ne[0], dest->ne[1], why)) {
        refuse(why);
        return false;
    }
    return true;
}

// Pool bytes of one pair's graph: A and B as f32, the product, the sum (at most f32), the work
// buffer of a quantized addition or copy (a widened row per thread) and the records.
size_t pair_pool_size(const lora_pair & p, int n_threads) {
    const size_t rank = size_t(p.a.ne[0]);
    const size_t n_in = size_t(p.dest->ne[0]);
    const size_t n_out = size_t(ggml_v2_nelements(p.dest)) / n_in;
    const size_t records = 16 * (sizeof(ggml_v2_tensor) + 64);
    const size_t work = (n_in + 16) * sizeof(float) * size_t(n_threads) + 64 * size_t(n_threads);
    return records + rank * (n_in + n_out) * sizeof(float) + 2 * n_in * n_out * sizeof(float) + work + 4096;
}

struct lora_apply {
    const llama_file & fin;
    llama_v2_model_loader * base_loader;
    int n_threads;
    float scaling;
    std::unique_ptr<uint8_t[]> pool;  // the pair's tensors; reset for every pair (not cleared:
    size_t pool_size = 0;             // every tensor in it is written before it is read)
    std::vector<uint8_t> base_data;  // a base weight read (not mapped) from its file
    bool warned = false;

    ggml_v2_tensor * base_of(const lora_pair & p) {
        if (!base_loader) return p.dest;
        llama_v2_load_tensor & lt = base_loader->tensors_map.tensors.at(p.base_idx);
        const std::vector<uint32_t> ne(p.dest->ne, p.dest->ne + std::max(p.dest->n_dims, 1));
        ggml_v2_tensor * base = base_loader->get_tensor(p.base_name, ne);
        if (!base_loader->use_mmap) {
            base_data.resize(size_t(lt.size));
            lt.data = base_data.data();
        }
        base_loader->load_data_for(lt);
        base->data = lt.data;
        // A weight may be adapted more than once (the adapter names it twice).
        lt.ggml_v2_tensor = nullptr;
        return base;
    }

    void apply(const lora_pair & p) {
        const size_t need = pair_pool_size(p, n_threads);
        if (pool_size < need) {
            pool.reset(new uint8_t[need]);
            pool_size = need;
        }
        struct ggml_v2_init_params ip = {pool_size, pool.get(), false};
        struct ggml_v2_context * ctx = ggml_v2_init(ip);
        if (ctx == nullptr) throw std::runtime_error("no tensor context for the lora adapter");
        struct ctx_guard {
            ggml_v2_context * c;
            ~ctx_guard() { ggml_v2_free(c); }
        } guard{ctx};

        ggml_v2_tensor * dest = p.dest;
        ggml_v2_tensor * base = base_of(p);
        if (ggml_v2_is_quantized(base->type) && !warned) {
            fprintf(stderr, "%s: warning: using a lora adapter with a quantized model may result in poor quality, "
                            "use a f16 or f32 base model with --lora-base\n", fn);
            warned = true;
        }

        // Both factors as f32, whatever the file stores: the product then runs in f32.
        ggml_v2_tensor * loraA = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, p.a.ne[0], p.a.ne[1]);
        ggml_v2_tensor * loraB = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, p.b.ne[0], p.b.ne[1]);
        if (!loraA || !loraB) throw std::runtime_error("no room for the lora factors");
        lora_read_f32(fin, p.a, static_cast<float *>(loraA->data));
        lora_read_f32(fin, p.b, static_cast<float *>(loraB->data));

        ggml_v2_tensor * BA = ggml_v2_mul_mat(ctx, loraA, loraB);
        if (scaling != 1.0f) {
            BA = ggml_v2_scale_inplace(ctx, BA, ggml_v2_new_f32(ctx, scaling));
        }
        ggml_v2_tensor * r;
        if (base == dest) {
            r = ggml_v2_add_inplace(ctx, dest, BA);
        } else {
            r = ggml_v2_add(ctx, base, BA);
            r = ggml_v2_cpy(ctx, r, dest);
        }
        std::unique_ptr<ggml_v2_cgraph> gf(new ggml_v2_cgraph());
        gf->n_threads = n_threads;
        ggml_v2_build_forward_expand(gf.get(), r);
        ggml_v2_graph_compute(ctx, gf.get());
    }
};

}  // namespace

int llama_v2_apply_lora_from_file_internal(struct llama_v2_context * ctx, const char * path_lora,
                                           const char * path_base_model, int n_threads) {
    fprintf(stderr, "%s: applying lora adapter from '%s' - please wait ...\n", fn, path_lora);
    const int64_t t_start_lora_us = ggml_v2_time_us();
    n_threads = std::max(1, n_threads);

    std::unique_ptr<llama_v2_file> fin;
    try {
        fin.reset(new llama_v2_file(path_lora, "rb"));
    } catch (...) {
        fprintf(stderr, "%s: failed to open '%s'\n", fn, path_lora);
        return 1;
    }
    lora_file_header header;
    std::string why;
    if (!lora_read_header(*fin, header, why)) {
        refuse(why);
        return 1;
    }
    fprintf(stderr, "%s: r = %d, alpha = %d, scaling = %.2f\n", fn, header.r, header.alpha, header.scaling);

    llama_v2_model & model = ctx->model;
    // The base model's weights are reached through its mapping (or read, when its file cannot be
    // mapped); only the weights the adapter names get tensor records, without data of their own.
    std::unique_ptr<llama_v2_model_loader> base;
    struct base_ctx_guard {
        std::unique_ptr<llama_v2_model_loader> & loader;
        ~base_ctx_guard() {
            if (loader && loader->ggml_ctx) ggml_v2_free(loader->ggml_ctx);
        }
    } base_guard{base};
    if (path_base_model) {
        fprintf(stderr, "%s: loading base model from '%s'\n", fn, path_base_model);
        base.reset(new llama_v2_model_loader(path_base_model, /*use_mmap*/ true, /*vocab_only*/ false));
        if (base->use_mmap) base->map_first_file(/*prefetch*/ false);
    }

    std::vector<lora_pair> pairs;
    if (!lora_read_model_pairs(*fin, model.tensors_by_name, pairs, why)) {
        refuse(why);
        return 1;
    }
    for (lora_pair & p : pairs) {
        if (!check_pair(model, p, base.get())) return 1;
        if (base) p.base_idx = base->tensors_map.name_to_idx.at(p.base_name);
    }
    if (base) {
        struct ggml_v2_init_params ip = {(sizeof(ggml_v2_tensor) + 64) * (pairs.size() + 1), nullptr, true};
        base->ggml_ctx = ggml_v2_init(ip);
        if (!base->ggml_ctx) throw std::runtime_error("no tensor context for the base model");
    }

    lora_apply run{*fin, base.get(), n_threads, header.scaling, {}, 0, {}, false};
    int n_tensors = 0;
    for (const lora_pair & p : pairs) {
        run.apply(p);
        n_tensors++;
        if (n_tensors % 4 == 0) fprintf(stderr, ".");
    }

    const int64_t t_lora_us = ggml_v2_time_us() - t_start_lora_us;
    fprintf(stderr, " done (%.2f ms)\n", t_lora_us / 1000.0);
    return 0;
}

int llama_v2_apply_lora_from_file(struct llama_v2_context * ctx, const char * path_lora, const char * path_base_model,
                                  int n_threads) {
    if (ctx == nullptr || path_lora == nullptr) {
        fprintf(stderr, "%s: no context or no adapter path\n", __func__);
        return 1;
    }
    try {
        return llama_v2_apply_lora_from_file_internal(ctx, path_lora, path_base_model, n_threads);
    } catch (...) {
        fprintf(stderr, "%s: failed to apply lora adapter: %s\n", __func__,
                llama_v2_error_text(std::current_exception()).c_str());
        return 1;
    }
}
