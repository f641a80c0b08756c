// GPT-NeoX loaders of both eras: the legacy frame plus the header with its parallel-residual word,
// the vocabulary without a count, twelve tensors per layer, the context-size estimate and a retry
// on a byte-size mismatch (the file is of another era). The two libraries differ only in their
// faces.
#include "otherarch/gpt/neox.h"

#include <algorithm>
#include <cstdio>

#include "otherarch/gpt/library_face.h"

// Loads a GPT-NeoX model file into a record of named tensors, for either library generation. One
// template does the whole load and the two public functions at the end instantiate it with a
// library face and a generation flag. Data flows in file order: header, vocabulary, then tensor
// records. Between the last two, the weight type is derived from the header, the file's remaining
// bytes are checked, and a tensor context is sized and filled with empty tensors. Sizing and
// creation describe the same tensor set separately, so a change to one must be carried to the
// other.
const char * const gpt_neox_layer_suffixes[12] = {
    ".input_layernorm.weight",          ".input_layernorm.bias",
    ".attention.query_key_value.weight", ".attention.query_key_value.bias",
    ".attention.dense.weight",          ".attention.dense.bias",
    ".post_attention_layernorm.weight", ".post_attention_layernorm.bias",
    ".mlp.dense_h_to_4h.weight",        ".mlp.dense_h_to_4h.bias",
    ".mlp.dense_4h_to_h.weight",        ".mlp.dense_4h_to_h.bias",
};

// The index is not checked and must be 0 to 11. Layer 3 with index 2 gives
// "gpt_neox.layers.3.attention.query_key_value.weight".
std::string gpt_neox_layer_name(int layer, int index) {
    return "gpt_neox.layers." + std::to_string(layer) + gpt_neox_layer_suffixes[index];
}

bool gpt_neox_read_header(legacy_model_file & file, const char * loader, const std::string & fname,
                          gpt_neox_hparams & hp, bool par_res_in_file, bool sequential, bool v3) {
    // Saved first because the read below overwrites n_ctx with the file's value.
    const int32_t n_ctx_preset = hp.n_ctx;
    hp.par_res = 1;
    std::vector<int32_t *> fields = {&hp.n_vocab, &hp.n_ctx, &hp.n_embd, &hp.n_head, &hp.n_layer, &hp.n_rot};
    // The list order is the order of words in the file: when present, the residual word sits
    // between n_rot and ftype, so pushing it anywhere else would shift the values read.
    if (par_res_in_file) fields.push_back(&hp.par_res);
    fields.push_back(&hp.ftype);
    const bool ok = legacy_read_header(file, loader, fname, fields);
    if (sequential) hp.par_res = 0;
    if (!ok) return false;
    legacy_print_shape(loader, {hp.n_vocab, hp.n_ctx, hp.n_embd, hp.n_head, hp.n_layer, hp.n_rot}, n_ctx_preset, v3);
    printf("%s: n_rot   = %d\n", loader, hp.n_rot);
    printf("%s: par_res = %d\n", loader, hp.par_res);
    hp.ftype = legacy_print_ftype(loader, hp.ftype);
    // A preset of 4096 over a file value of 2048 leaves 4096; a preset of 1024 leaves 2048. It
    // runs before the check below, so the value checked is the one that later sizes the key/value
    // memory.
    if (v3) hp.n_ctx = std::max(n_ctx_preset, hp.n_ctx);

    if (!legacy_check_hparams({hp.n_vocab, hp.n_ctx, hp.n_embd, hp.n_head, hp.n_layer, hp.n_rot}, loader, fname)) {
        return false;
    }
    // The rotation pairs values half its width apart; an odd or negative width has no such pairs.
    if (hp.n_rot < 0 || hp.n_rot % 2 != 0) {
        fprintf(stderr, "%s: invalid model file '%s' (bad hyper-parameters: rotary width %d is not even)\n", loader,
                fname.c_str(), hp.n_rot);
        return false;
    }
    return true;
}

uint64_t gpt_neox_ctx_size(const gpt_neox_hparams & hp, double wsz, bool v3) {
    legacy_ctx_estimate e;
    e.single_precision = !v3;
    const int64_t n = hp.n_embd, V = hp.n_vocab, Ly = hp.n_layer, L = hp.n_ctx;
    const double f32 = 4.0;
    e.add(n, f32);  // final norm weight and bias
    e.add(n, f32);
    e.add(n * V, wsz);  // embedding and output head
    e.add(n * V, wsz);
    e.add(Ly * n, f32);  // input norms
    e.add(Ly * n, f32);
    e.add(Ly * 3 * n * n, wsz);  // fused QKV and its bias
    e.add(Ly * 3 * n, f32);
    e.add(Ly * n * n, wsz);  // attention dense; its bias counted as n^2 elements
    e.add(Ly * n * n, f32);
    e.add(Ly * n, f32);  // post-attention norms
    e.add(Ly * n, f32);
    e.add(Ly * 4 * n * n, wsz);  // h_to_4h
    e.add(Ly * 4 * n, f32);
    e.add(Ly * 4 * n * n, wsz);  // 4h_to_h
    e.add(Ly * n, f32);
    // Both generations create the memory as f16, so 4 bytes per element reserves twice what those
    // tensors occupy.
    const double mem = v3 ? 2.0 : 4.0;  // the second generation counts the memory at 4 bytes
    e.add(L * Ly * n, mem);
    e.add(L * Ly * n, mem);
    // The 6 covers four model tensors and two memory tensors. Each layer creates 12 tensors but is
    // counted as 16: with 16 layers, 262 objects are reserved for 198 created.
    e.add_objects(uint64_t(6 + 16 * Ly), v3 ? 1024 : 512);
    return e.total;
}

// Code 4 has no case here and yields 0 like other unknown codes. The loader installs this table
// for format 400 alone; other formats use the library face's own sizes.
size_t gpt_neox_400_record_type_size(int32_t ttype) {
    switch (ttype) {
        case 0: return ggml_v2_type_size(GGML_V2_TYPE_F32);
        case 1: return ggml_v2_type_size(GGML_V2_TYPE_F16);
        case 2: return ggml_v2_type_size(GGML_V2_TYPE_Q4_0);
        case 3: return ggml_v2_type_size(GGML_V2_TYPE_Q4_1);
        case 5: return ggml_v2_type_size(GGML_V2_TYPE_Q4_2);
        case 6: return ggml_v2_type_size(GGML_V2_TYPE_Q4_3);
        default: return 0;
    }
}

namespace {

// Everything from opening the file to the end of the tensor records. The record's ctx is freed
// and nulled on every result but 1.
template <typename Lib, typename Model>
legacy_load_result neox_load(const char * loader, const std::string & fname, Model & model, gpt_vocab & vocab,
                             int format, bool v3) {
    if (model.ctx) Lib::free(model.ctx);  // a record loaded before gives way to this load
    model.ctx = nullptr;
    model.layers.clear();
    model.tensors.clear();
    model.memory_k = model.memory_v = nullptr;

    printf("%s: loading model from '%s' - please wait ...\n", loader, fname.c_str());
    legacy_model_file file;
    if (!legacy_open_model(file, loader, fname)) return LEGACY_LOAD_FAIL;

    gpt_neox_hparams & hp = model.hparams;
    // The third generation reads the residual word whatever the format value says, because v3 is
    // tested first.
    const bool old_header = !v3 && (format == GPT_NEOX_FORMAT_400 || format == GPT_NEOX_FORMAT_401 ||
                                     format == GPT_NEOX_FORMAT_402);
    if (!gpt_neox_read_header(file, loader, fname, hp, !old_header, !v3 && format == GPT_NEOX_FORMAT_402, v3)) {
        return LEGACY_LOAD_FAIL;
    }
    if (!legacy_read_vocab(file, loader, fname, hp.n_vocab, false, vocab)) return LEGACY_LOAD_FAIL;

    typename Lib::type wtype;
    if (!Lib::weight_type(hp.ftype, wtype)) {
        fprintf(stderr, "%s: invalid model file '%s' (bad ftype value %d)\n", loader, fname.c_str(), hp.ftype);
        return LEGACY_LOAD_FAIL;
    }

    // Every tensor's data is in the file, so a header that asks for more than the file holds is
    // refused before anything is sized from it.
    {
        // Doubles keep products of large header values from overflowing an integer. Per layer the
        // matrices hold 3 + 1 + 4 + 4 = 12 times n squared elements, and the norms and biases 4 +
        // 3 + 1 + 4 + 1 = 13 times n. With n = 4, V = 10, one layer and 2-byte weights, that is
        // 272 * 2 + 60 * 4 = 784 bytes. Record headers are not counted, so this is a lower bound.
        const double n = hp.n_embd, V = hp.n_vocab, Ly = hp.n_layer;
        const double weights = 2 * n * V + Ly * 12 * n * n;
        const double others = 2 * n + Ly * 13 * n;
        const double need = weights * Lib::sizef(wtype) + others * 4.0;
        if (need > double(file.left())) {
            fprintf(stderr, "%s: invalid model file '%s' (its tensors need %.0f bytes, %llu are left)\n", loader,
                    fname.c_str(), need, (unsigned long long)file.left());
            return LEGACY_LOAD_FAIL;
        }
    }
    const uint64_t ctx_size = gpt_neox_ctx_size(hp, Lib::sizef(wtype), v3);
    model.ctx = legacy_init_model_ctx<Lib>(loader, ctx_size);
    if (!model.ctx) return LEGACY_LOAD_FAIL;
    // Once the context exists, failures leave through here: freeing it invalidates every tensor
    // pointer, so all of them are cleared too. The result passes through unchanged, which keeps a
    // retry distinct from a failure.
    auto fail = [&](legacy_load_result r) {
        Lib::free(model.ctx);
        model.ctx = nullptr;
        model.layers.clear();
        model.tensors.clear();
        model.memory_k = model.memory_v = nullptr;
        model.final_layer_norm_weight = model.final_layer_norm_bias = nullptr;
        model.embed_in_weight = model.embed_out_weight = nullptr;
        return r;
    };

    const int64_t n = hp.n_embd, V = hp.n_vocab;
    std::vector<legacy_tensor_slot> slots;
    legacy_tensor_maker<Lib> make{model.ctx, model.tensors, slots, loader, "the tensor context has no room for"};
    // A reference, so the loop condition and the checks below see the maker's current state, and
    // the memory step can clear the same flag.
    bool & created = make.created;
    const auto f32 = Lib::f32;
    model.final_layer_norm_weight = make("gpt_neox.final_layer_norm.weight", f32, n, 0);
    model.final_layer_norm_bias = make("gpt_neox.final_layer_norm.bias", f32, n, 0);
    model.embed_in_weight = make("gpt_neox.embed_in.weight", wtype, n, V);
    model.embed_out_weight = make("embed_out.weight", wtype, n, V);
    model.layers.resize(size_t(hp.n_layer));
    for (int il = 0; il < hp.n_layer && created; il++) {
        auto & l = model.layers[size_t(il)];
        auto name = [&](int i) { return gpt_neox_layer_name(il, i); };
        l.input_layernorm_weight = make(name(0), f32, n, 0);
        l.input_layernorm_bias = make(name(1), f32, n, 0);
        // The row length (input width) comes first, then the number of outputs; the 4h_to_h matrix
        // below is therefore 4n by n.
        l.query_key_value_weight = make(name(2), wtype, n, 3 * n);
        l.query_key_value_bias = make(name(3), f32, 3 * n, 0);
        l.attention_dense_weight = make(name(4), wtype, n, n);
        l.attention_dense_bias = make(name(5), f32, n, 0);
        l.post_attention_layernorm_weight = make(name(6), f32, n, 0);
        l.post_attention_layernorm_bias = make(name(7), f32, n, 0);
        l.dense_h_to_4h_weight = make(name(8), wtype, n, 4 * n);
        l.dense_h_to_4h_bias = make(name(9), f32, 4 * n, 0);
        l.dense_4h_to_h_weight = make(name(10), wtype, 4 * n, n);
        l.dense_4h_to_h_bias = make(name(11), f32, n, 0);
    }
    // Widened before multiplying. With 16 layers, 4096 positions and n = 4096 this is 65536,
    // giving 268435456 elements per tensor and 1024 MB for both. The memory is not in the file, so
    // it is created directly and gets no slot awaiting a record.
    const int64_t n_mem = int64_t(hp.n_layer) * hp.n_ctx;
    if (created) {
        model.memory_k = Lib::new_1d(model.ctx, Lib::f16, n * n_mem);
        model.memory_v = model.memory_k ? Lib::new_1d(model.ctx, Lib::f16, n * n_mem) : nullptr;
        if (!model.memory_k || !model.memory_v) {
            fprintf(stderr, "%s: the tensor context has no room for the key/value memory\n", loader);
            created = false;
        }
    }
    // Must precede the size query below, which needs both memory tensors to exist.
    if (!created) return fail(LEGACY_LOAD_FAIL);
    const size_t memory_size = Lib::nbytes(model.memory_k) + Lib::nbytes(model.memory_v);
    printf("%s: memory_size = %8.2f MB, n_mem = %ld\n", loader, double(memory_size) / 1024.0 / 1024.0, long(n_mem));

    legacy_loop_options opt;
    opt.loader = loader;
    opt.padded_shape = true;
    opt.size_mismatch_result = LEGACY_LOAD_RETRY;
    const bool old_codes = !v3 && format == GPT_NEOX_FORMAT_400;
    opt.v1_ttype_message = old_codes;
    opt.ttype_size = old_codes ? std::function<size_t(int32_t)>(gpt_neox_400_record_type_size)
                               : std::function<size_t(int32_t)>(Lib::record_type_size);
    legacy_loop_totals totals;
    const legacy_load_result r = legacy_read_tensors(file, slots, opt, totals);
    if (r != LEGACY_LOAD_OK) return fail(r);
    printf("%s: model size = %8.2f MB / num tensors = %d\n", loader, double(totals.bytes) / 1024.0 / 1024.0,
           totals.tensors);
    return LEGACY_LOAD_OK;
}

}  // namespace

// Passing __func__ makes the shared loader's messages carry the public function's name.
legacy_load_result gpt_neox_v2_model_load(const std::string & fname, gpt_neox_v2_model & model, gpt_vocab & vocab,
                                          int format) {
    return neox_load<legacy_v2_lib>(__func__, fname, model, vocab, format, false);
}

legacy_load_result gpt_neox_model_load(const std::string & fname, gpt_neox_model & model, gpt_vocab & vocab,
                                       int format, int n_gpu_layers) {
    const legacy_load_result r = neox_load<legacy_v3_lib>(__func__, fname, model, vocab, format, true);
    if (r != LEGACY_LOAD_OK) return r;
    // One group per layer, in layer order, holding its four weight matrices; norms and biases are
    // left out. This runs after a successful load, since a failed one has cleared the layers.
    std::vector<std::vector<ggml_v3_tensor *>> mats;
    for (const gpt_neox_layer & l : model.layers) {
        mats.push_back({l.query_key_value_weight, l.attention_dense_weight, l.dense_h_to_4h_weight,
                        l.dense_4h_to_h_weight});
    }
    legacy_v3_offload_layers(__func__, n_gpu_layers, mats);
    return LEGACY_LOAD_OK;
}
