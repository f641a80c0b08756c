// The loading frame the older GPT-J, GPT-2, GPT-NeoX and MPT runtimes share: the file's magic and
// hyper-parameter checks, the whole-file weight type split, the vocabulary, and the loop over the
// tensor records with its ordered checks. A loader creates its tensors and hands the frame one
// slot per registered name; the frame fills their data from the file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ggml_v3.h"
#include "otherarch/llama-util/gpt_vocab.h"

// Load results: failed, loaded, or retry with the family's next file format.
enum legacy_load_result { LEGACY_LOAD_FAIL = 0, LEGACY_LOAD_OK = 1, LEGACY_LOAD_RETRY = 2 };

constexpr uint32_t LEGACY_GPT_MAGIC = 0x67676d6c;

// The ftype field holds qntvr * 1000 + the type code.
struct legacy_ftype {
    int32_t qntvr;
    int32_t code;
};
legacy_ftype legacy_split_ftype(int32_t ftype);

// A model file opened for the frame; every read is bounded by the bytes the file has left.
class legacy_model_file {
public:
    legacy_model_file() = default;
    legacy_model_file(const legacy_model_file &) = delete;
    legacy_model_file & operator=(const legacy_model_file &) = delete;
    ~legacy_model_file();

    bool open(const std::string & path);
    uint64_t left() const { return size_ - pos_; }
    bool read_raw(void * dst, size_t n);
    bool read_i32(int32_t & v) { return read_raw(&v, sizeof v); }
    bool read_u32(uint32_t & v) { return read_raw(&v, sizeof v); }
    bool read_f32(float & v) { return read_raw(&v, sizeof v); }

private:
    FILE * fp_ = nullptr;
    uint64_t size_ = 0;
    uint64_t pos_ = 0;
};

// Opens path and checks the magic, printing the frame's messages; false = fail.
bool legacy_open_model(legacy_model_file & file, const char * loader, const std::string & path);

// Reads the header's 32-bit fields in order; false after "invalid model file '<path>' (truncated
// header)" when the file ends first.
bool legacy_read_header(legacy_model_file & file, const char * loader, const std::string & path,
                        const std::vector<int32_t *> & fields);

// The hyper-parameters every family's passes divide by or size from; n_rot < 0 when the family
// has none.
struct legacy_hparam_shape {
    int32_t n_vocab, n_ctx, n_embd, n_head, n_layer, n_rot;
};
// False (after a message) for values that would size nothing or divide by zero: no vocabulary,
// context, width, heads or layers, a width not a multiple of the heads, a rotary width above the
// head width.
bool legacy_check_hparams(const legacy_hparam_shape & hp, const char * loader, const std::string & path);

// The header lines the GPT-J, GPT-2 and GPT-NeoX loaders print alike: n_vocab, n_ctx (the file's,
// followed by the caller's preset in brackets when show_preset), n_embd, n_head and n_layer. The
// families with a rotary width print it next themselves.
void legacy_print_shape(const char * loader, const legacy_hparam_shape & hp, int32_t preset_ctx, bool show_preset);
// Prints the ftype and its qntvr and returns the type code.
int32_t legacy_print_ftype(const char * loader, int32_t ftype);

// Reads n_vocab entries into vocab, cleared first (with_count: the file's count comes first and
// must equal n_vocab). False after a message.
bool legacy_read_vocab(legacy_model_file & file, const char * loader, const std::string & path, int32_t n_vocab,
                       bool with_count, gpt_vocab & vocab);

// One registered tensor as the tensor loop sees it.
struct legacy_tensor_slot {
    std::string name;
    int64_t ne0 = 1, ne1 = 1;
    int64_t nelements = 1;
    size_t nbytes = 0;
    int64_t blck_size = 1;  // of the tensor's own type
    void * data = nullptr;
    bool filled = false;    // preset by a loader whose tensor gets its data elsewhere
};

struct legacy_loop_options {
    const char * loader = "";
    // GPT-J and the first GPT-2 loader: swapped extents on a name the transposition test accepts
    // ask for a retry with the other weight layout.
    bool transposed_retry = false;
    // GPT-NeoX and MPT print both extent pairs padded to five columns.
    bool padded_shape = false;
    // The first GPT-J loader reports a bad record type as "unknown ftype".
    bool v1_ttype_message = false;
    // The result of a byte-size mismatch (GPT-NeoX asks for a retry).
    legacy_load_result size_mismatch_result = LEGACY_LOAD_FAIL;
    // Bytes per block of a record's type, 0 when the type is not one the library knows.
    std::function<size_t(int32_t ttype)> ttype_size;
    // GPT-2 prints no lead-in, progress dots or closing " done".
    bool quiet = false;
    // The third GPT-2 loader tests the extents before the element count, and reports a count
    // mismatch with both counts.
    bool shape_before_count = false;
    // Called after a record's data has been read into its slot (a loader that derives one
    // tensor from another marks the derived slot filled here).
    std::function<void(legacy_tensor_slot & slot)> after_read;
};

struct legacy_loop_totals {
    size_t bytes = 0;
    int tensors = 0;
};

// Reads tensor records to the end of the file into slots (registration order); prints "%s: ",
// the progress dots and " done\n". Every slot must have received data.
legacy_load_result legacy_read_tensors(legacy_model_file & file, std::vector<legacy_tensor_slot> & slots,
                                       const legacy_loop_options & options, legacy_loop_totals & totals);

// The tensor context's size estimate: each tensor's element count times its type's bytes per
// element, computed and added in the precision of the generation's type-size function (single on
// the first two libraries, double on v3), the running total truncated back to bytes after every
// term; the per-object allowance is added last as an integer.
struct legacy_ctx_estimate {
    bool single_precision = false;
    uint64_t total = 0;
    void add(int64_t nelements, double type_sizef);
    void add_objects(uint64_t n_objects, uint64_t bytes_each) { total += n_objects * bytes_each; }
};

// The calls GPU placement makes, replaceable so that placement can be observed without a device.
struct legacy_v3_gpu_calls {
    bool (*loaded)();                                // whether the v3 CUDA code found a device
    void (*upload)(void * data, ggml_v3_tensor * t);  // copies a weight to the main device
};
extern legacy_v3_gpu_calls legacy_v3_gpu;

// v3 GPU placement of the first min(n_layer, n_gpu_layers) layers, layer_weights[i] holding the
// weight matrices of layer i: each layer's matrices are marked GPU-resident, then uploaded in the
// same order; the host copies stay. Prints "%s: [CUDA] offloading %d layers to GPU\n" and
// "%s: [CUDA] total VRAM used: %zu MB\n" on stderr. Without loaded v3 CUDA code (no usable
// device) nothing is placed: a warning, and the model runs on the CPU. Returns the layers placed.
int legacy_v3_offload_layers(const char * loader, int n_gpu_layers,
                             const std::vector<std::vector<ggml_v3_tensor *>> & layer_weights);
