// Merging a LoRA adapter ("ggla" version 1) into a loaded model's weights, one small CPU graph
// per adapted tensor.
#define GGML_ASSERT_FILE "llama"
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "llama/llama-context.h"
#include "otherarch/llama-util/llama-file.h"
#include "llama/llama-loader.h"
#include "llama/llama-log.h"
#include "llama/llama-model.h"

namespace {

// Header of one adapter record. The data stays in the file: offset is its absolute, aligned
// position, used when the tensor is merged. A one-dimensional record has ne[1] = 1.
struct lora_tensor_info {
    std::string name;
    ggml_type type;
    int32_t ne[2];
    size_t offset;
};

const char * const fn = "llama_apply_lora_from_file_internal";

// Everything one merge creates, released on every path.
struct merge_scope {
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buf_tensors = nullptr;
    ggml_backend_buffer_t buf_graph = nullptr;
    ~merge_scope() {
        ggml_backend_buffer_free(buf_graph);
        ggml_backend_buffer_free(buf_tensors);
        if (ctx) ggml_free(ctx);
    }
};

struct backend_scope {
    ggml_backend_t backend = nullptr;
    ~backend_scope() { ggml_backend_free(backend); }
};

}  // namespace

// Works in three passes: read the record headers, check each pair against its weight, then merge
// pair by pair. Returns 0 on success and 1 on a reported error; the loader and the end-of-file
// test may throw, which the two public wrappers turn into 1. The model is const, yet its weights
// change through the tensor pointers it holds.
int llama_apply_lora_from_file_internal(const llama_model & model, const char * path_lora, float scale,
                                        const char * path_base_model, int n_threads) {
    llama_log_info("%s: applying lora adapter from '%s' - please wait ...\n", fn, path_lora);
    const int64_t t_start_lora_us = ggml_time_us();

    llama_file fin(path_lora, "rb");
    {
        const uint32_t magic = fin.read_u32();
        if (magic != 0x67676c61u) {
            llama_log_error("%s: bad file magic\n", fn);
            return 1;
        }
        const uint32_t format_version = fin.read_u32();
        if (format_version != 1) {
            llama_log_error("%s: unsupported file version\n", fn);
            return 1;
        }
    }
    const int32_t lora_r = int32_t(fin.read_u32());
    const int32_t lora_alpha = int32_t(fin.read_u32());
    // The rank is the divisor of the scaling below, so zero must be refused along with negative
    // values.
    if (lora_r <= 0) {
        llama_log_error("%s: invalid lora rank %d\n", fn, lora_r);
        return 1;
    }
    // Alpha 8, rank 16 and scale 1.0 give 0.5; the conversion to float keeps the fraction that
    // integer division would drop.
    const float scaling = (float(lora_alpha) * scale) / float(lora_r);
    llama_log_info("%s: r = %d, alpha = %d, scaling = %.2f\n", fn, lora_r, lora_alpha, scaling);

    // Stays null without a base model path; the later tests of ml choose between the base file's
    // tensors and the model's own weights as the starting point.
    std::unique_ptr<llama_model_loader> ml;
    if (path_base_model) {
        llama_log_info("%s: loading base model from '%s'\n", fn, path_base_model);
        ml.reset(new llama_model_loader(path_base_model, /*use_mmap*/ true, /*kv_overrides*/ nullptr));
        // No prefetch, since only the tensors that the adapter changes are read from this file.
        ml->init_mapping(/*prefetch*/ false);
    }

    std::map<std::string, lora_tensor_info> lora_tensors;
    // The format gives no record count. Each round ends just past its tensor's data, so the last
    // record must end exactly at the end of the file; further bytes would be read as another
    // header.
    while (fin.tell() != fin.size) {
        const int32_t n_dims = int32_t(fin.read_u32());
        const int32_t name_len = int32_t(fin.read_u32());
        const int32_t ftype = int32_t(fin.read_u32());
        if (n_dims != 1 && n_dims != 2) {
            llama_log_error("%s: unsupported tensor dimension %d\n", fn, n_dims);
            return 1;
        }
        // The second extent defaults to 1, so the size and shape computations below hold for both
        // one and two dimensions.
        int32_t ne[2] = {1, 1};
        for (int i = 0; i < n_dims; ++i) ne[i] = int32_t(fin.read_u32());
        // Checked before the length becomes a size_t, where a negative value would turn into a
        // huge allocation.
        if (name_len < 0 || name_len > 63) {
            llama_log_error("%s: invalid tensor name length %d\n", fn, name_len);
            return 1;
        }
        if (ne[0] < 1 || ne[1] < 1) {
            llama_log_error("%s: invalid tensor extents %d x %d\n", fn, ne[0], ne[1]);
            return 1;
        }
        std::string name(size_t(name_len), '\0');
        if (name_len > 0) fin.read_raw(&name[0], size_t(name_len));
        // The length must exceed 6 so that something is left before the suffix: a name that is
        // just ".loraA" could belong to no weight and is refused.
        const std::string lora_suffix = name.size() > 6 ? name.substr(name.size() - 6) : std::string();
        if (lora_suffix != ".loraA" && lora_suffix != ".loraB") {
            llama_log_error("%s: error: '%s' is not a lora tensor\n", fn, name.c_str());
            return 1;
        }
        ggml_type wtype;
        switch (ftype) {
            case 0: wtype = GGML_TYPE_F32; break;
            case 1: wtype = GGML_TYPE_F16; break;
            default:
                llama_log_error("%s: invalid tensor data type '%d'\n", fn, ftype);
                return 1;
        }
        // Tensor data starts at the next multiple of 32: position 100 gives 131 & ~31 = 128, and
        // position 128 stays 128.
        const size_t offset = (fin.tell() + 31) & ~size_t(31);
        const size_t nbytes = ggml_row_size(wtype, ne[0]) * size_t(ne[1]);
        // Subtracting only after offset is known to be within the file keeps the unsigned
        // difference from wrapping, and avoids the sum offset + nbytes in the test.
        if (offset > fin.size || nbytes > fin.size - offset) throw std::runtime_error("unexpectedly reached end of file");
        fin.seek(offset + nbytes, SEEK_SET);
        // With a repeated name, emplace keeps the first record and ignores later ones.
        lora_tensors.emplace(name, lora_tensor_info{name, wtype, {ne[0], ne[1]}, offset});
    }

    backend_scope cpu;
    cpu.backend = ggml_backend_cpu_init();
    if (cpu.backend == nullptr) {
        llama_log_error("%s: error: failed to initialize cpu backend\n", fn);
        return 1;
    }
    ggml_backend_cpu_set_n_threads(cpu.backend, n_threads);

    // Everything that can be known from the records and the tensors' headers is checked before
    // the first merge, so a malformed adapter changes no weight.
    for (const auto & it : model.tensors_by_name) {
        const std::string & name = it.first;
        const ggml_tensor * model_t = it.second;
        const auto ita = lora_tensors.find(name + ".loraA");
        const auto itb = lora_tensors.find(name + ".loraB");
        // A weight takes part only when both halves are present. Records that match no weight, or
        // have no partner, are passed over without a message.
        if (ita == lora_tensors.end() || itb == lora_tensors.end()) continue;
        // The result is written back in the weight's own type, so these two types are refused even
        // when a base model supplies the tensor in another one.
        if (model_t->type == GGML_TYPE_IQ2_XXS || model_t->type == GGML_TYPE_IQ2_XS) {
            llama_log_error("%s: error: cannot merge into '%s' of type %s\n", fn, name.c_str(),
                            ggml_type_name(model_t->type));
            return 1;
        }
        // Weights read from a memory-mapped model file live in a read-only mapping.
        if (model.mapping && model_t->data != nullptr) {
            const char * p = static_cast<const char *>(model_t->data);
            const char * m0 = static_cast<const char *>(model.mapping->addr);
            if (p >= m0 && p < m0 + model.mapping->size) {
                llama_log_error("%s: error: '%s' is mapped read-only from the model file; load the model without "
                                "memory mapping to apply a lora adapter\n", fn, name.c_str());
                return 1;
            }
        }
        // ggml_mul_mat asserts that both first extents agree; testing here gives an ordinary error
        // instead of an abort.
        if (ita->second.ne[0] != itb->second.ne[0]) {
            llama_log_error("%s: error: the two halves of '%s' have ranks %d and %d\n", fn, name.c_str(),
                            ita->second.ne[0], itb->second.ne[0]);
            return 1;
        }
        // The merge loop uses the base tensor's header without a null test and relies on this
        // check having passed.
        if (ml) {
            const ggml_tensor * meta = ml->get_tensor_meta(name.c_str());
            if (meta == nullptr) {
                llama_log_error("%s: error: tensor '%s' not found in base model\n", fn, name.c_str());
                return 1;
            }
            if (!ggml_are_same_shape(meta, model_t)) {
                llama_log_error("%s: error: tensor '%s' of the base model has another shape\n", fn, name.c_str());
                return 1;
            }
        }
        // The product B·A must have the weight's extents (the base tensor has the same shape).
        if (model_t->ne[0] != ita->second.ne[1] || model_t->ne[1] != itb->second.ne[1]) {
            const bool first = model_t->ne[0] != ita->second.ne[1];
            llama_log_error("%s: incompatible tensor dimensions (%ld and %ld); are you sure that this adapter is for "
                            "this model?\n", fn, long(first ? model_t->ne[0] : model_t->ne[1]),
                            long(first ? ita->second.ne[1] : itb->second.ne[1]));
            return 1;
        }
    }

    std::vector<uint8_t> read_buf;
    bool warned = false;
    int n_tensors = 0;
    // Repeats the pair lookup of the checking loop, so exactly the checked weights are merged. An
    // error from here on leaves the weights of earlier rounds changed.
    for (const auto & it : model.tensors_by_name) {
        const std::string & name = it.first;
        ggml_tensor * model_t = it.second;
        const auto ita = lora_tensors.find(name + ".loraA");
        const auto itb = lora_tensors.find(name + ".loraB");
        if (ita == lora_tensors.end() || itb == lora_tensors.end()) continue;
        const lora_tensor_info & metaA = ita->second;
        const lora_tensor_info & metaB = itb->second;

        // Declared inside the loop, so the context and both buffers are released after each weight
        // and memory use does not grow with the number of tensors.
        merge_scope scope;
        // The context holds only tensor headers and the graph; no_alloc leaves the data to the two
        // backend buffers.
        struct ggml_init_params params = {
            /*.mem_size   =*/ggml_tensor_overhead() * 128 + ggml_graph_overhead(),
            /*.mem_buffer =*/nullptr,
            /*.no_alloc   =*/true,
        };
        scope.ctx = ggml_init(params);
        if (scope.ctx == nullptr) {
            llama_log_error("%s: error: failed to initialize lora context\n", fn);
            return 1;
        }
        ggml_context * lora_ctx = scope.ctx;
        ggml_tensor * loraA = ggml_new_tensor_2d(lora_ctx, metaA.type, metaA.ne[0], metaA.ne[1]);
        ggml_tensor * loraB = ggml_new_tensor_2d(lora_ctx, metaB.type, metaB.ne[0], metaB.ne[1]);
        ggml_set_name(loraA, metaA.name.c_str());
        ggml_set_name(loraB, metaB.name.c_str());

        ggml_tensor * base_t;
        if (ml) {
            ggml_tensor * meta = ml->get_tensor_meta(name.c_str());
            base_t = ggml_dup_tensor(lora_ctx, meta);
        } else {
            base_t = ggml_dup_tensor(lora_ctx, model_t);
        }
        ggml_set_name(base_t, name.c_str());

        // Covers the three tensors created so far, which need memory before data can be loaded.
        // The operation results are created later and get theirs from the second allocation.
        scope.buf_tensors = ggml_backend_alloc_ctx_tensors_from_buft(lora_ctx, ggml_backend_cpu_buffer_type());
        if (scope.buf_tensors == nullptr) {
            llama_log_error("%s: error: failed to allocate lora tensors\n", fn);
            return 1;
        }

        // Seeks to the absolute offset of the record, so the tensors can be loaded in any order.
        // The shared buffer keeps its capacity between calls.
        auto load_tensor = [&read_buf, &fin](const lora_tensor_info & info, ggml_tensor * tensor) {
            const size_t size = ggml_nbytes(tensor);
            read_buf.resize(size);
            fin.seek(info.offset, SEEK_SET);
            fin.read_raw(read_buf.data(), size);
            ggml_backend_tensor_set(tensor, read_buf.data(), 0, size);
        };
        load_tensor(metaA, loraA);
        load_tensor(metaB, loraB);

        // The starting point decides how adapters combine. Starting from the model's weight adds
        // this adapter to those merged before; starting from the base file replaces the weight
        // with base plus this adapter, so earlier merges into it are lost.
        if (ml) {
            ml->load_data_for(base_t);
        } else {
            ggml_backend_tensor_copy(model_t, base_t);
        }

        if (ggml_is_quantized(base_t->type) && !warned) {
            llama_log_warn("%s: warning: using a lora adapter with a quantized model may result in poor quality, use a "
                           "f16 or f32 base model with --lora-base\n", fn);
            warned = true;
        }

        struct ggml_cgraph * gf = ggml_new_graph(lora_ctx);
        ggml_tensor * BA = ggml_mul_mat(lora_ctx, loraA, loraB);
        ggml_set_name(BA, "BA");
        if (scaling != 1.0f) {
            BA = ggml_scale(lora_ctx, BA, scaling);
            ggml_set_name(BA, "BA_scaled");
        }
        // The sum overwrites base_t, a private copy, so the model's weight stays untouched until
        // the final write.
        ggml_tensor * r = ggml_add_inplace(lora_ctx, base_t, BA);
        ggml_set_name(r, "r_add");
        // Types differ when, say, an F16 base serves a quantized model. After the cast the result
        // has the weight's type and shape, and so its byte size.
        if (base_t->type != model_t->type) {
            r = ggml_cast(lora_ctx, r, model_t->type);
            ggml_set_name(r, "r_cast");
        }
        // Expanding from the last result pulls in the product, the scaling and the sum that it
        // depends on.
        ggml_build_forward_expand(gf, r);

        // Gives memory to the results created since the first allocation; the in-place sum is a
        // view and uses base_t's memory.
        scope.buf_graph = ggml_backend_alloc_ctx_tensors_from_buft(lora_ctx, ggml_backend_cpu_buffer_type());
        if (scope.buf_graph == nullptr) {
            llama_log_error("%s: error: failed to allocate graph tensors\n", fn);
            return 1;
        }
        ggml_backend_graph_compute(cpu.backend, gf);
        // The result lies in a CPU buffer, so its data pointer can be read directly; the backend
        // call then stores it wherever the weight lives.
        ggml_backend_tensor_set(model_t, r->data, 0, ggml_nbytes(r));

        n_tensors++;
        if (n_tensors % 4 == 0) llama_log_info(".");
    }

    const int64_t t_lora_us = ggml_time_us() - t_start_lora_us;
    llama_log_info(" done (%.2f ms)\n", double(t_lora_us) / 1000.0);
    return 0;
}

int32_t llama_model_apply_lora_from_file(const struct llama_model * model, const char * path_lora, float scale,
                                         const char * path_base_model, int32_t n_threads) {
    try {
        return llama_apply_lora_from_file_internal(*model, path_lora, scale, path_base_model, n_threads);
    } catch (const std::exception & err) {
        llama_log_error("%s: failed to apply lora adapter: %s\n", "llama_model_apply_lora_from_file", err.what());
        return 1;
    }
}

// Merges into the context's model, so other contexts that share this model see the changed weights
// too.
int32_t llama_apply_lora_from_file(struct llama_context * ctx, const char * path_lora, float scale,
                                   const char * path_base_model, int32_t n_threads) {
    try {
        return llama_apply_lora_from_file_internal(ctx->model, path_lora, scale, path_base_model, n_threads);
    } catch (const std::exception & err) {
        llama_log_error("%s: failed to apply lora adapter: %s\n", "llama_apply_lora_from_file", err.what());
        return 1;
    }
}
