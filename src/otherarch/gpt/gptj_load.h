// The one GPT-J loader, over a generation policy: the three eras read the same header, vocabulary,
// tensors and records, and differ only in their library's calls, the header's ftype field, the
// context-length rule and (on the first library) the orientation of fc_in.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "otherarch/gpt/gptj.h"
#include "otherarch/gpt/library_face.h"

namespace gptj_detail {

// A failed or retried load leaves no context and nothing pointing into the freed one.
template <class Gen>
void free_ctx(typename Gen::model & model) {
    // The tensors live inside the context, so one free releases them all. With ctx null the
    // evaluation functions refuse the model; the hyper-parameters stay as they were read.
    if (model.ctx) Gen::free(model.ctx);
    model.ctx = nullptr;
    model.tensors.clear();
    model.layers.clear();
    model.wte_weight = model.ln_f_weight = model.ln_f_bias = model.lm_head_weight = model.lm_head_bias = nullptr;
    model.memory_k = model.memory_v = nullptr;
}

// Runs the loading frame for GPT-J. fc_in_transposed: the first era's oldest layout.
template <class Gen>
legacy_load_result load(const std::string & fname, typename Gen::model & model, gpt_vocab & vocab,
                        bool fc_in_transposed) {
    const char * loader = Gen::loader_name;
    printf("%s: loading model from '%s' - please wait ...\n", loader, fname.c_str());

    legacy_model_file fin;
    if (!legacy_open_model(fin, loader, fname)) return LEGACY_LOAD_FAIL;

    auto & hp = model.hparams;
    // The caller's context length is saved here because the header read overwrites hp.n_ctx.
    const int32_t preset_ctx = hp.n_ctx;
    if (!legacy_read_header(fin, loader, fname,
                            {&hp.n_vocab, &hp.n_ctx, &hp.n_embd, &hp.n_head, &hp.n_layer, &hp.n_rot, &hp.ftype})) {
        return LEGACY_LOAD_FAIL;
    }
    legacy_print_shape(loader, {hp.n_vocab, hp.n_ctx, hp.n_embd, hp.n_head, hp.n_layer, hp.n_rot}, preset_ctx,
                       Gen::era == 3);
    printf("%s: n_rot   = %d\n", loader, hp.n_rot);
    // The third era takes the larger length: a file with 2048 and a caller's 4096 give 4096, while
    // a caller's 1024 gives 2048. The first two eras keep the file's value.
    if (Gen::era == 3) hp.n_ctx = std::max(hp.n_ctx, preset_ctx);
    if (Gen::era == 1) {
        printf("%s: f16     = %d\n", loader, hp.ftype);
    } else {
        // The returned value replaces the header's, and the weight type below is chosen from it.
        hp.ftype = legacy_print_ftype(loader, hp.ftype);
    }
    // This check comes after the maximum above, so it sees the final n_ctx, and before the
    // division by n_head below.
    if (!legacy_check_hparams({hp.n_vocab, hp.n_ctx, hp.n_embd, hp.n_head, hp.n_layer, hp.n_rot}, loader, fname)) {
        return LEGACY_LOAD_FAIL;
    }
    // The later libraries' rotation stops the process on an odd or negative width; the first
    // library turns the pair that starts at an odd width's last element, which must stay inside
    // the head.
    const bool odd_rot = hp.n_rot % 2 != 0;
    // With n_embd 4096 and n_head 16 a head is 256 wide. On the first library an odd n_rot of 255
    // passes, as its last pair is elements 254 and 255; 257 is refused, as its last pair would
    // start at element 256.
    if (Gen::era > 1 ? (hp.n_rot < 0 || odd_rot) : (odd_rot && hp.n_rot >= hp.n_embd / hp.n_head)) {
        fprintf(stderr, "%s: invalid model file '%s' (bad hyper-parameters: odd rotary width)\n", loader,
                fname.c_str());
        return LEGACY_LOAD_FAIL;
    }

    // The vocabulary is read from the same stream between the header and the tensor records, so
    // this call cannot be moved past either.
    if (!legacy_read_vocab(fin, loader, fname, hp.n_vocab, true, vocab)) return LEGACY_LOAD_FAIL;

    typename Gen::type wtype;
    // wtype applies to the matrices only; norms and biases are created as f32 and the key/value
    // memory as f16 whatever the file says.
    if (!Gen::weight_type(hp.ftype, wtype)) {
        fprintf(stderr, "%s: invalid model file '%s' (bad %s value %d)\n", loader, fname.c_str(),
                Gen::era == 1 ? "f16" : "ftype", hp.ftype);
        return LEGACY_LOAD_FAIL;
    }

    // The values are widened to 64 bits before they are multiplied: an n_embd of 32768 makes 4 *
    // n_embd * n_embd equal to 2^32, which an int cannot hold.
    const int64_t n_embd = hp.n_embd, n_layer = hp.n_layer, n_ctx = hp.n_ctx, n_vocab = hp.n_vocab;
    const double f32 = Gen::sizef(Gen::f32), wt = Gen::sizef(wtype), f16 = Gen::sizef(Gen::f16);
    legacy_ctx_estimate est;
    est.single_precision = Gen::era < 3;
    est.add(n_embd, f32);            // ln_f weight
    est.add(n_embd, f32);            // ln_f bias
    est.add(n_embd * n_vocab, wt);   // token embedding
    est.add(n_embd * n_vocab, wt);   // lm_head weight
    est.add(n_vocab, f32);           // lm_head bias
    // Each round follows the layer's creation below: two ln_1 vectors, the four square attention
    // matrices, then fc_in and fc_out with their biases. A tensor added there needs its size added
    // here too.
    for (int64_t il = 0; il < n_layer; il++) {
        est.add(n_embd, f32);
        est.add(n_embd, f32);
        for (int m = 0; m < 4; m++) est.add(n_embd * n_embd, wt);
        est.add(4 * n_embd * n_embd, wt);
        est.add(4 * n_embd, f32);
        est.add(4 * n_embd * n_embd, wt);
        est.add(n_embd, f32);
    }
    // Keys and values each take one n_embd vector per layer and position.
    est.add(n_ctx * n_layer * n_embd, f16);
    est.add(n_ctx * n_layer * n_embd, f16);
    // There are five named tensors outside the layers and ten in each, so 28 layers count 285
    // objects.
    est.add_objects(uint64_t(5 + 10 * n_layer), Gen::object_bytes);
    model.ctx = legacy_init_model_ctx<Gen>(loader, est.total);
    if (!model.ctx) return LEGACY_LOAD_FAIL;

    // Every tensor is created at the estimated size; one that does not fit fails the load.
    std::vector<legacy_tensor_slot> slots;
    model.tensors.clear();
    legacy_tensor_maker<Gen> make{model.ctx, model.tensors, slots, loader, "cannot create tensor"};
    // This is a reference to the maker's flag, so a refused tensor and a failed key/value memory
    // end in the same cleanup below.
    bool & created = make.created;

    model.layers.assign(size_t(n_layer), {});
    model.wte_weight = make("transformer.wte.weight", wtype, n_embd, n_vocab);
    model.ln_f_weight = make("transformer.ln_f.weight", Gen::f32, n_embd, 0);
    model.ln_f_bias = make("transformer.ln_f.bias", Gen::f32, n_embd, 0);
    model.lm_head_weight = make("lm_head.weight", wtype, n_embd, n_vocab);
    model.lm_head_bias = make("lm_head.bias", Gen::f32, n_vocab, 0);
    // A failure ends the loop only after the current layer. Later tensors of that layer may still
    // be created, but the flag stays false and the whole context is freed.
    for (int64_t il = 0; il < n_layer && created; il++) {
        auto & layer = model.layers[size_t(il)];
        const std::string p = "transformer.h." + std::to_string(il);
        layer.ln_1_weight = make(p + ".ln_1.weight", Gen::f32, n_embd, 0);
        layer.ln_1_bias = make(p + ".ln_1.bias", Gen::f32, n_embd, 0);
        layer.q_proj_weight = make(p + ".attn.q_proj.weight", wtype, n_embd, n_embd);
        layer.k_proj_weight = make(p + ".attn.k_proj.weight", wtype, n_embd, n_embd);
        layer.v_proj_weight = make(p + ".attn.v_proj.weight", wtype, n_embd, n_embd);
        layer.out_proj_weight = make(p + ".attn.out_proj.weight", wtype, n_embd, n_embd);
        // The attention matrices are square, so the oldest layout shows only in fc_in's extents.
        // The first library's evaluation reads ne[0] of this tensor to tell whether the caller's
        // format matches.
        layer.fc_in_weight = fc_in_transposed ? make(p + ".mlp.fc_in.weight", wtype, 4 * n_embd, n_embd)
                                              : make(p + ".mlp.fc_in.weight", wtype, n_embd, 4 * n_embd);
        layer.fc_in_bias = make(p + ".mlp.fc_in.bias", Gen::f32, 4 * n_embd, 0);
        layer.fc_out_weight = make(p + ".mlp.fc_out.weight", wtype, 4 * n_embd, n_embd);
        layer.fc_out_bias = make(p + ".mlp.fc_out.bias", Gen::f32, n_embd, 0);
    }
    if (created) {
        const int64_t n_mem = n_layer * n_ctx;
        // The memory is created directly, not through make, so it gets no slot and the tensor loop
        // expects no record for it. Position p of layer il starts at element (il * n_ctx + p) *
        // n_embd.
        model.memory_k = Gen::new_1d(model.ctx, Gen::f16, n_embd * n_mem);
        model.memory_v = Gen::new_1d(model.ctx, Gen::f16, n_embd * n_mem);
        if (!model.memory_k || !model.memory_v) {
            fprintf(stderr, "%s: cannot create the key/value memory\n", loader);
            created = false;
        } else {
            const size_t memory_size = Gen::nbytes(model.memory_k) + Gen::nbytes(model.memory_v);
            printf("%s: memory_size = %8.2f MB, n_mem = %d\n", loader, double(memory_size) / 1024.0 / 1024.0,
                   int(n_mem));
        }
    }
    if (!created) {
        free_ctx<Gen>(model);
        return LEGACY_LOAD_FAIL;
    }

    legacy_loop_options options;
    options.loader = loader;
    options.transposed_retry = true;
    options.v1_ttype_message = Gen::era == 1;
    options.ttype_size = Gen::record_type_size;
    legacy_loop_totals totals;
    const legacy_load_result loop = legacy_read_tensors(fin, slots, options, totals);
    // The loop's own result is returned instead of a plain failure, so the caller can tell the
    // outcomes apart. The context is freed first, which lets the same model object be loaded
    // again.
    if (loop != LEGACY_LOAD_OK) {
        free_ctx<Gen>(model);
        return loop;
    }
    printf("%s: model size = %8.2f MB / num tensors = %d\n", loader, double(totals.bytes) / 1024.0 / 1024.0,
           totals.tensors);
    return LEGACY_LOAD_OK;
}

}  // namespace gptj_detail
