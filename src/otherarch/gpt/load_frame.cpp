/*
 * Takes a model file from its magic number to its last tensor record and fills tensors that the
 * caller has created beforehand. A loader opens the file, reads and checks the header, then reads
 * the vocabulary and the records; reading only moves forward, so these steps must follow the
 * file's layout. The file object carries the shared position and size that bound each read. Tensor
 * data goes straight from the file into the memory the slots point to. GPU placement comes last,
 * because it uploads weights that must already have been read.
 */
#include "otherarch/gpt/load_frame.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "ggml_v3-cuda.h"
#include "ggml_v3.h"
#include "otherarch/llama-util/llama-util.h"

// 2007 gives qntvr 2 and code 7, and a plain 7 gives qntvr 0 and code 7. Integer division
// truncates toward zero, so -1 gives 0 and -1.
legacy_ftype legacy_split_ftype(int32_t ftype) { return {ftype / 1000, ftype % 1000}; }

bool legacy_read_header(legacy_model_file & file, const char * loader, const std::string & path,
                        const std::vector<int32_t *> & fields) {
    for (int32_t * f : fields) {
        // Stops at the first field that cannot be read. The fields before it have already been
        // overwritten, so after false the caller must not use the set.
        if (!file.read_i32(*f)) {
            fprintf(stderr, "%s: invalid model file '%s' (truncated header)\n", loader, path.c_str());
            return false;
        }
    }
    return true;
}

void legacy_print_shape(const char * loader, const legacy_hparam_shape & hp, int32_t preset_ctx, bool show_preset) {
    printf("%s: n_vocab = %d\n", loader, hp.n_vocab);
    if (show_preset) {
        printf("%s: n_ctx   = %d (%d)\n", loader, hp.n_ctx, preset_ctx);
    } else {
        printf("%s: n_ctx   = %d\n", loader, hp.n_ctx);
    }
    printf("%s: n_embd  = %d\n", loader, hp.n_embd);
    printf("%s: n_head  = %d\n", loader, hp.n_head);
    printf("%s: n_layer = %d\n", loader, hp.n_layer);
}

int32_t legacy_print_ftype(const char * loader, int32_t ftype) {
    const legacy_ftype split = legacy_split_ftype(ftype);
    // The unsplit value is printed as ftype: 2007 prints 2007, then qntvr 2, and 7 is returned.
    printf("%s: ftype   = %d\n", loader, ftype);
    printf("%s: qntvr   = %d\n", loader, split.qntvr);
    return split.code;
}

legacy_model_file::~legacy_model_file() {
    // Also covers an open() that got a handle but failed while seeking, since open() does not
    // close it itself.
    if (fp_) fclose(fp_);
}

bool legacy_model_file::open(const std::string & path) {
    fp_ = fopen(path.c_str(), "rb");
    if (!fp_) return false;
    // The size is taken once, by seeking to the end. Input that cannot seek fails here with size_
    // still 0, so left() is 0 and nothing can be read from it.
    if (fseeko(fp_, 0, SEEK_END) != 0) return false;
    const off_t end = ftello(fp_);
    if (end < 0 || fseeko(fp_, 0, SEEK_SET) != 0) return false;
    size_ = uint64_t(end);
    pos_ = 0;
    return true;
}

bool legacy_model_file::read_raw(void * dst, size_t n) {
    // The bound is tested before reading, so a request that is too long consumes nothing and
    // leaves the position alone. A zero-length read succeeds even at the end of the file.
    if (!fp_ || n > left()) return false;
    if (n == 0) return true;
    const size_t got = fread(dst, 1, n, fp_);
    // Advances by what fread delivered, not by what was asked, so left() stays in step with the
    // stream after a short read.
    pos_ += got;
    return got == n;
}

bool legacy_open_model(legacy_model_file & file, const char * loader, const std::string & path) {
    if (!file.open(path)) {
        fprintf(stderr, "%s: failed to open '%s'\n", loader, path.c_str());
        return false;
    }
    uint32_t magic = 0;
    // A file shorter than four bytes fails the read and is reported as a bad magic too.
    if (!file.read_u32(magic) || magic != LEGACY_GPT_MAGIC) {
        fprintf(stderr, "%s: invalid model file '%s' (bad magic)\n", loader, path.c_str());
        return false;
    }
    return true;
}

bool legacy_check_hparams(const legacy_hparam_shape & hp, const char * loader, const std::string & path) {
    const char * why = nullptr;
    // The order matters: n_head is known to be at least 1 before it is used as a divisor. With
    // n_embd 4096 and n_head 32 the head width is 128, so n_rot 128 passes and 129 is refused; a
    // negative n_rot always passes that last test.
    if (hp.n_vocab < 1) why = "no vocabulary";
    else if (hp.n_ctx < 1) why = "no context";
    else if (hp.n_embd < 1) why = "no width";
    else if (hp.n_head < 1) why = "no attention heads";
    else if (hp.n_embd % hp.n_head != 0) why = "width not a multiple of the heads";
    else if (hp.n_layer < 1) why = "no layers";
    else if (hp.n_rot > hp.n_embd / hp.n_head) why = "rotary width above the head width";
    if (!why) return true;
    fprintf(stderr, "%s: invalid model file '%s' (bad hyper-parameters: %s)\n", loader, path.c_str(), why);
    return false;
}

bool legacy_read_vocab(legacy_model_file & file, const char * loader, const std::string & path, int32_t n_vocab,
                       bool with_count, gpt_vocab & vocab) {
    // A later, smaller model must not inherit the texts, ids or special tokens of an earlier one.
    vocab.token_to_id.clear();
    vocab.id_to_token.clear();
    vocab.special_tokens.clear();
    if (with_count) {
        int32_t count = 0;
        if (!file.read_i32(count)) {
            fprintf(stderr, "%s: invalid model file '%s' (truncated vocabulary)\n", loader, path.c_str());
            return false;
        }
        if (count != n_vocab) {
            fprintf(stderr, "%s: invalid model file '%s' (bad vocab size %d != %d)\n", loader, path.c_str(), count,
                    n_vocab);
            return false;
        }
    }
    std::string word;
    for (int32_t i = 0; i < n_vocab; i++) {
        uint32_t len = 0;
        // The length is compared with the bytes left before the string is resized, so a corrupt
        // length near 4 GiB is refused without allocating for it.
        if (!file.read_u32(len) || len > file.left()) {
            fprintf(stderr, "%s: invalid model file '%s' (truncated vocabulary at entry %d)\n", loader, path.c_str(),
                    i);
            return false;
        }
        word.resize(len);
        file.read_raw(&word[0], len);
        // If two entries share a text, say ids 5 and 9, token_to_id ends up with 9 while
        // id_to_token keeps the text under both ids.
        vocab.token_to_id[word] = i;
        vocab.id_to_token[i] = word;
    }
    return true;
}

legacy_load_result legacy_read_tensors(legacy_model_file & file, std::vector<legacy_tensor_slot> & slots,
                                       const legacy_loop_options & options, legacy_loop_totals & totals) {
    const char * loader = options.loader;
    std::map<std::string, size_t> by_name;
    // emplace keeps the first slot registered under a name; a later slot of the same name is never
    // reached through this map.
    for (size_t i = 0; i < slots.size(); i++) by_name.emplace(slots[i].name, i);

    if (!options.quiet) printf("%s: ", loader);
    totals = legacy_loop_totals();
    // The records have no count in front, so the end of the file ends the loop. A few stray bytes
    // after the last record are therefore reported as a truncated record.
    while (file.left() > 0) {
        int32_t n_dims = 0, name_len = 0, ttype = 0;
        if (!file.read_i32(n_dims) || !file.read_i32(name_len) || !file.read_i32(ttype)) {
            fprintf(stderr, "%s: truncated tensor record in model file\n", loader);
            return LEGACY_LOAD_FAIL;
        }
        if (n_dims < 1 || n_dims > 2) {
            fprintf(stderr, "%s: tensor record with %d dimensions in model file\n", loader, n_dims);
            return LEGACY_LOAD_FAIL;
        }
        // A missing second extent counts as 1, so a one-dimensional record of 4096 is compared as
        // [4096, 1], which matches a slot that left ne1 at its default.
        int32_t ne[2] = {1, 1};
        for (int32_t d = 0; d < n_dims; d++) {
            if (!file.read_i32(ne[d])) {
                fprintf(stderr, "%s: truncated tensor record in model file\n", loader);
                return LEGACY_LOAD_FAIL;
            }
        }
        if (name_len < 0 || uint64_t(name_len) > file.left()) {
            fprintf(stderr, "%s: tensor record with a bad name length %d in model file\n", loader, name_len);
            return LEGACY_LOAD_FAIL;
        }
        std::string raw(size_t(name_len), '\0');
        file.read_raw(&raw[0], raw.size());
        const std::string name(raw.c_str());  // up to the first zero byte

        const auto it = by_name.find(name);
        if (it == by_name.end()) {
            fprintf(stderr, "%s: unknown tensor '%s' in model file\n", loader, name.c_str());
            return LEGACY_LOAD_FAIL;
        }
        legacy_tensor_slot & slot = slots[it->second];
        // Widened before multiplying, since 65536 x 65536 does not fit 32 bits. Two negative
        // extents could still give a matching count; the extent comparison refuses them as long as
        // the slot's own extents are positive.
        const int64_t nelements = int64_t(ne[0]) * int64_t(ne[1]);
        if (!options.shape_before_count && nelements != slot.nelements) {
            fprintf(stderr, "%s: tensor '%s' has wrong size in model file\n", loader, name.c_str());
            return LEGACY_LOAD_FAIL;
        }
        if (slot.ne0 != ne[0] || slot.ne1 != ne[1]) {
            // A slot of [4096, 16384] against a record of [16384, 4096] qualifies. A square matrix
            // looks the same either way and never gets here. The reader now stands in the middle
            // of a record and has no rewind, so a retry needs the file opened anew.
            if (options.transposed_retry && slot.ne0 == ne[1] && slot.ne1 == ne[0] && should_transpose_layer(name)) {
                printf("\nFound a transposed tensor. This could be an older or newer model. Retrying load...");
                return LEGACY_LOAD_RETRY;
            }
            if (options.padded_shape) {
                fprintf(stderr, "%s: tensor '%s' has wrong shape in model file: got [%5d, %5d], expected [%5d, %5d]\n",
                        loader, name.c_str(), int(slot.ne0), int(slot.ne1), ne[0], ne[1]);
            } else {
                fprintf(stderr, "%s: tensor '%s' has wrong shape in model file: got [%ld, %ld], expected [%d, %d]\n",
                        loader, name.c_str(), long(slot.ne0), long(slot.ne1), ne[0], ne[1]);
            }
            return LEGACY_LOAD_FAIL;
        }
        if (options.shape_before_count && nelements != slot.nelements) {
            fprintf(stderr, "%s: tensor '%s' has wrong size in model file. got %d, expected %d\n", loader,
                    name.c_str(), int(slot.nelements), int(nelements));
            return LEGACY_LOAD_FAIL;
        }
        // An absent callback is treated like an unknown type: both yield 0 and end the load.
        const size_t type_size = options.ttype_size ? options.ttype_size(ttype) : 0;
        if (type_size == 0) {
            if (options.v1_ttype_message) {
                fprintf(stderr, "%s: unknown ftype %d in model file\n", loader, ttype);
            } else {
                fprintf(stderr, "%s: tensor '%s' has unknown type %d in model file\n", loader, name.c_str(), ttype);
            }
            return LEGACY_LOAD_FAIL;
        }
        // Bytes per block come from the record's type, elements per block from the slot's. For an
        // F32 slot of 4096 elements that takes 16384 bytes, an F16 record gives 4096 * 2 / 1 =
        // 8192 and is refused. Multiplying before dividing keeps the result exact for whole
        // blocks.
        const size_t expected = size_t(uint64_t(nelements) * type_size / uint64_t(slot.blck_size));
        if (expected != slot.nbytes) {
            fprintf(stderr, "%s: tensor '%s' has wrong size in model file: got %zu, expected %zu\n", loader,
                    name.c_str(), slot.nbytes, expected);
            return options.size_mismatch_result;
        }
        // The size test above is what keeps this read within the tensor's memory. A second record
        // of the same name overwrites the first and is counted again in the totals.
        if (!file.read_raw(slot.data, slot.nbytes)) {
            fprintf(stderr, "%s: tensor '%s' is truncated in model file\n", loader, name.c_str());
            return LEGACY_LOAD_FAIL;
        }
        slot.filled = true;
        if (options.after_read) options.after_read(slot);
        totals.bytes += slot.nbytes;
        if (++totals.tensors % 8 == 0 && !options.quiet) {
            printf(".");
            fflush(stdout);
        }
    }
    if (!options.quiet) printf(" done\n");
    // Records may come in any order, so completeness can only be judged once the file is used up.
    for (const legacy_tensor_slot & slot : slots) {
        if (!slot.filled) {
            fprintf(stderr, "%s: tensor '%s' is missing from model file\n", loader, slot.name.c_str());
            return LEGACY_LOAD_FAIL;
        }
    }
    return LEGACY_LOAD_OK;
}

void legacy_ctx_estimate::add(int64_t nelements, double type_sizef) {
    if (single_precision) {
        // The running total passes through float as well, so above 2^24 it may be rounded. In
        // either precision the fraction is dropped after each term: 10 + 3 * 0.5625 = 11.6875
        // becomes 11.
        total = uint64_t(float(total) + float(nelements) * float(type_sizef));
    } else {
        total = uint64_t(double(total) + double(nelements) * type_sizef);
    }
}

legacy_v3_gpu_calls legacy_v3_gpu = {ggml_v3_cublas_loaded, ggml_v3_cuda_transform_tensor};

int legacy_v3_offload_layers(const char * loader, int n_gpu_layers,
                             const std::vector<std::vector<ggml_v3_tensor *>> & layer_weights) {
    if (n_gpu_layers <= 0) return 0;
    // An upload without a device would be a fatal CUDA error; the CPU computes the same result.
    if (!legacy_v3_gpu.loaded()) {
        fprintf(stderr, "%s: warning: no usable GPU, %d layers stay on the CPU\n", loader, n_gpu_layers);
        return 0;
    }
    const int n_layer = int(layer_weights.size());
    // A request beyond the model's depth is clamped: 99 with 32 layers places 32.
    const int n = n_gpu_layers < n_layer ? n_gpu_layers : n_layer;
    fprintf(stderr, "%s: [CUDA] offloading %d layers to GPU\n", loader, n);
    size_t vram = 0;
    for (int i = 0; i < n; i++) {
        // The whole layer is marked first, so each upload receives a tensor whose backend field
        // already says GPU.
        for (ggml_v3_tensor * t : layer_weights[size_t(i)]) t->backend = GGML_V3_BACKEND_GPU;
        for (ggml_v3_tensor * t : layer_weights[size_t(i)]) {
            legacy_v3_gpu.upload(t->data, t);
            vram += ggml_v3_nbytes(t);
        }
    }
    fprintf(stderr, "%s: [CUDA] total VRAM used: %zu MB\n", loader, vram >> 20);
    return n;
}
