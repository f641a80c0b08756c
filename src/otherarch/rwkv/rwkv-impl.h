// Internal records and functions of the RWKV runtime on the v3 tensor library.
#pragma once

#include "ggml_v3.h"
#include "rwkv.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#define RWKV_FILE_MAGIC 0x67676d66u
#define RWKV_FILE_VERSION_MIN 100u
#define RWKV_FILE_VERSION_MAX 101u
#define RWKV_TYPE_COUNT 10u
// Shares its value with RWKV_TYPE_COUNT, so it lies one past the last index, 9, of a table with
// that many entries.
#define RWKV_TYPE_UNKNOWN 10u
// The node capacity given to both the serial and the sequence graph when they are created.
// rwkv_eval_sequence refuses a length whose estimated node count exceeds it.
#define RWKV_MAX_NODES 8192

// Prints the message (when fmt is given) and then the location line "\n%s:%d: %s\n".
void rwkv_report(bool print, const char * file, int line, const char * cond, const char * fmt, ...);

// On a failed condition: OR flags into the thread's word, print under the thread's switch, return ret.
#define RWKV_ENSURE(ret, flags, cond, ...)                                                       \
    do {                                                                                         \
        if (!(cond)) {                                                                           \
            global_last_error |= (flags);                                                        \
            rwkv_report(global_print_errors, __FILE__, __LINE__, #cond, __VA_ARGS__);            \
            return ret;                                                                          \
        }                                                                                        \
    } while (0)

// A callee already reported: add this level's flags and location line.
#define RWKV_ENSURE_CHAIN(ret, flags, cond) RWKV_ENSURE(ret, flags, cond, nullptr)

bool rwkv_is_file_version_in_range(uint32_t version);

struct rwkv_file_header {
    uint32_t magic;
    uint32_t version;
    uint32_t n_vocab;
    uint32_t n_embed;
    uint32_t n_layer;
    uint32_t data_type;
};
// rwkv_instance_from_file seeks to sizeof(rwkv_file_header) to start its second pass, so padding
// or an added field would make it start in the wrong place.
static_assert(sizeof(rwkv_file_header) == 24, "the file header is 24 bytes on disk");

// Describes one record of the file. The name, key_length bytes long, follows it, and then size()
// bytes of data, which is how the loader steps from record to record without reading the weights.
struct rwkv_tensor_header {
    uint32_t dim_count;
    uint32_t key_length;
    uint32_t data_type;
    uint32_t width;
    uint32_t height;
    size_t size() const;
};

struct rwkv_tensor {
    rwkv_tensor_header header;
    std::string name;
    // A plain pointer that this struct does not free; whoever provides the buffer has to keep it
    // alive and release it.
    uint8_t * data = nullptr;
};

size_t rwkv_nbytes_old(const ggml_v3_tensor * tensor);

bool rwkv_fread_uint32(FILE * file, uint32_t & value);
bool rwkv_fread_data(FILE * file, size_t length, void * buffer);
bool rwkv_fread_string(FILE * file, size_t length, std::string & value);
bool rwkv_fwrite_uint32(FILE * file, uint32_t value);
bool rwkv_fwrite_data(FILE * file, const void * data, size_t length);
bool rwkv_fwrite_string(FILE * file, const std::string & value);

bool rwkv_fread_file_header(FILE * file, rwkv_file_header & header, bool verify_data_type = true);
bool rwkv_fwrite_file_header(FILE * file, const rwkv_file_header & header);
bool rwkv_fread_tensor_header(FILE * file, rwkv_tensor_header & header);
bool rwkv_fwrite_tensor_header(FILE * file, const rwkv_tensor_header & header);
bool rwkv_fskip_tensor_data(FILE * file, const rwkv_tensor_header & header);
bool rwkv_fread_tensor_header_and_skip(FILE * file, rwkv_tensor_header & header);
bool rwkv_fread_tensor_data(FILE * file, rwkv_tensor & output, void * buffer = nullptr);
bool rwkv_fread_tensor(FILE * file, rwkv_tensor & output, void * buffer = nullptr);
bool rwkv_fwrite_tensor(FILE * file, const rwkv_tensor & tensor);
bool rwkv_fread_ggml_v3_tensor_data(FILE * file, const rwkv_tensor_header & header, ggml_v3_context * ctx,
                                    std::string & name, ggml_v3_tensor *& tensor);
bool rwkv_fread_ggml_v3_tensor(FILE * file, ggml_v3_context * ctx, std::string & name, ggml_v3_tensor *& tensor);

// ---- memory estimation ----

struct rwkv_future_ctx;

// The shape of a tensor without its data. Graph code can be replayed on these to add up the memory
// it will need before a real tensor context exists. The type starts as GGML_V3_TYPE_COUNT, which
// is not a usable tensor type.
struct rwkv_future_tensor {
    ggml_v3_type type = GGML_V3_TYPE_COUNT;
    uint64_t width = 0;
    uint64_t height = 0;

    static size_t size(ggml_v3_type type, uint64_t width, uint64_t height);

    rwkv_future_tensor() = default;
    rwkv_future_tensor(ggml_v3_type type, uint64_t width, uint64_t height = 1) : type(type), width(width), height(height) {}
    explicit rwkv_future_tensor(const ggml_v3_tensor * tensor)
        : type(tensor->type), width((uint64_t) tensor->ne[0]), height((uint64_t) tensor->ne[1]) {}

    // A new tensor of this shape with data, in the scratch area.
    rwkv_future_tensor dup(rwkv_future_ctx & ctx) const;
    // An in-place operation or a copy: a record, no data.
    rwkv_future_tensor view(rwkv_future_ctx & ctx) const;
    // A row view of width elements.
    rwkv_future_tensor subview(rwkv_future_ctx & ctx, uint64_t width, uint64_t height = 1) const;
    // An element-wise map operation.
    rwkv_future_tensor map(rwkv_future_ctx & ctx) const;
    // The product w x.
    rwkv_future_tensor consume(rwkv_future_ctx & ctx, const rwkv_future_tensor & other);
    rwkv_future_tensor get_rows(rwkv_future_ctx & ctx, const rwkv_future_tensor & rows) const;
    rwkv_future_tensor mul_mat(rwkv_future_ctx & ctx, const rwkv_future_tensor & x) const;
};

// Running totals of a dry run. The constructor of rwkv_ggml_v3_context turns them into two areas:
// objects_count times the header size plus memory_size becomes the pool, and scratch_size becomes
// the scratch area, each with a margin on top.
struct rwkv_future_ctx {
    uint64_t objects_count = 0;
    uint64_t memory_size = 0;
    uint64_t scratch_size = 0;

    static uint64_t record_size();  // R
    static uint64_t object_header_size();  // H

    rwkv_future_tensor declare(ggml_v3_type type, uint64_t width, uint64_t height = 1);
    // use_scratch = false is for data that must live in the pool, such as the token scalar of the
    // serial graph.
    rwkv_future_tensor alloc(ggml_v3_type type, uint64_t width, uint64_t height = 1, bool use_scratch = true);
    void set_1d();  // ggml_v3_set_1d_inplace
};

void rwkv_future_graph_work(rwkv_future_ctx & ctx, ggml_v3_type type, uint64_t ffn_key_height, uint64_t n_threads,
                            uint64_t sequence_len = 1);

// ---- loaded weights ----

struct rwkv_ggml_v3_context {
    // Holds the data of tensors created while the scratch area is set, so it has to outlive every
    // use of ctx. The library only borrows this buffer and does not free it.
    std::unique_ptr<uint8_t[]> scratch;
    // Null means that creation failed or the object is empty. The constructor reports nothing
    // itself, so its users must test this field.
    ggml_v3_context * ctx = nullptr;
    size_t scratch_size = 0;

    rwkv_ggml_v3_context() = default;
    // Creates the tensor context and its scratch area from an estimate plus the margins.
    explicit rwkv_ggml_v3_context(const rwkv_future_ctx & future);
    // The default member values are in place before the body runs, so the reset() inside the
    // assignment sees a null ctx and has nothing to free.
    rwkv_ggml_v3_context(rwkv_ggml_v3_context && other) noexcept { *this = std::move(other); }
    rwkv_ggml_v3_context & operator=(rwkv_ggml_v3_context && other) noexcept;
    ~rwkv_ggml_v3_context();
    void reset();
};

// Also accessed as an array of 18 tensor pointers, so it may hold nothing but such pointers. Their
// order must match rwkv_layer_keys and the layer_shapes table in rwkv_instance_from_file: index
// 15, for example, is ffn_key, "ffn.key.weight" and the shape {E, F}. A field added or moved here
// has to change in all three places.
struct rwkv_layer {
    ggml_v3_tensor * ln1_weight;
    ggml_v3_tensor * ln1_bias;
    ggml_v3_tensor * att_time_mix_k;
    ggml_v3_tensor * att_time_mix_v;
    ggml_v3_tensor * att_time_mix_r;
    ggml_v3_tensor * att_time_first;
    ggml_v3_tensor * att_time_decay;
    ggml_v3_tensor * att_key;
    ggml_v3_tensor * att_value;
    ggml_v3_tensor * att_receptance;
    ggml_v3_tensor * att_output;
    ggml_v3_tensor * ln2_weight;
    ggml_v3_tensor * ln2_bias;
    ggml_v3_tensor * ffn_time_mix_k;
    ggml_v3_tensor * ffn_time_mix_r;
    ggml_v3_tensor * ffn_key;
    ggml_v3_tensor * ffn_value;
    ggml_v3_tensor * ffn_receptance;
};

// The keys of a block's tensors after "blocks.%d.", in the order of the fields of rwkv_layer.
extern const char * const rwkv_layer_keys[18];

// The tensor pointers are borrowed from the tensor context of the rwkv_instance that holds this
// model; only the layers array, with header.n_layer entries, is owned here.
struct rwkv_model {
    rwkv_file_header header;
    ggml_v3_tensor * emb = nullptr;
    ggml_v3_tensor * ln0_weight = nullptr;
    ggml_v3_tensor * ln0_bias = nullptr;
    std::unique_ptr<rwkv_layer[]> layers;
    ggml_v3_tensor * ln_out_weight = nullptr;
    ggml_v3_tensor * ln_out_bias = nullptr;
    ggml_v3_tensor * head = nullptr;
};

// The weights together with the memory behind them. Contexts hold it through a shared_ptr, so a
// clone uses the same weights and the last holder releases them.
struct rwkv_instance {
    rwkv_ggml_v3_context ctx;
    // The braces zero the header, which has no default values of its own.
    rwkv_model model{};
    // Taken from the height of blocks.0.ffn.key.weight, because the file header does not carry
    // this width.
    uint64_t ffn_key_size = 0;
};

bool rwkv_instance_from_file(const char * path, rwkv_instance & instance);

// ---- graphs ----

struct rwkv_layer_state {
    ggml_v3_tensor * ffn_shift;
    ggml_v3_tensor * att_shift;
    ggml_v3_tensor * att_num;
    ggml_v3_tensor * att_den;
    ggml_v3_tensor * att_max;
};

// Graph sizes at two points of the build, before and after the logits part. rwkv_compute picks one
// pair, so an evaluation that needs no logits can stop early.
struct rwkv_graph_counts {
    uint64_t pre_logits_nodes = 0, pre_logits_leafs = 0, post_logits_nodes = 0, post_logits_leafs = 0;
};

// Nodes a sequence graph of the given length needs, with room for the fixed head and tail.
uint64_t rwkv_sequence_graph_nodes(uint32_t n_layer, uint64_t sequence_len);

bool rwkv_build_serial_graph(ggml_v3_context * ctx, const rwkv_model & model, ggml_v3_tensor * tokens,
                             const rwkv_layer_state * inputs, rwkv_layer_state * outputs, ggml_v3_tensor * logits,
                             ggml_v3_cgraph * cgraph, rwkv_graph_counts & counts);
bool rwkv_build_sequence_graph(ggml_v3_context * ctx, const rwkv_model & model, ggml_v3_tensor * tokens,
                               const rwkv_layer_state * inputs, rwkv_layer_state * outputs, ggml_v3_tensor * logits,
                               ggml_v3_cgraph * cgraph, rwkv_graph_counts & counts);

void rwkv_future_serial_graph(rwkv_future_ctx & ctx, const rwkv_model & model, uint64_t ffn_key_height,
                              uint64_t n_threads);
void rwkv_future_sequence_graph(rwkv_future_ctx & ctx, const rwkv_model & model, uint64_t ffn_key_height,
                                uint64_t sequence_len);
// The context's own tensors: two states, the logits and ten row views per block.
void rwkv_future_context_tensors(rwkv_future_ctx & ctx, const rwkv_model & model);

// ---- contexts ----

struct rwkv_context_graph {
    // Owns the memory of tokens and cgraph, so both pointers die with it. Moving the struct leaves
    // them valid, since the pool and the scratch area keep their addresses.
    rwkv_ggml_v3_context ctx;
    ggml_v3_tensor * tokens = nullptr;
    ggml_v3_cgraph * cgraph = nullptr;
    rwkv_graph_counts counts;
};

struct rwkv_context {
    std::shared_ptr<rwkv_instance> instance;
    rwkv_ggml_v3_context ctx;
    ggml_v3_tensor * input_state = nullptr;
    ggml_v3_tensor * output_state = nullptr;
    std::unique_ptr<rwkv_layer_state[]> input_layers;
    std::unique_ptr<rwkv_layer_state[]> output_layers;
    ggml_v3_tensor * logits = nullptr;
    uint32_t n_threads = 0;
    rwkv_context_graph serial_graph;
    // The length sequence_graph was built for. 0 means none yet, which cannot clash with a real
    // request because rwkv_eval_sequence refuses length 0.
    uint64_t sequence_len = 0;
    rwkv_context_graph sequence_graph;
    uint32_t last_error = 0;
    bool print_errors = true;
    float * state_in = nullptr;
    float * state_out = nullptr;
    float * logits_out = nullptr;
    // Blocks 0 to gpu_layers - 1 have been uploaded through this context; the next offload
    // continues from here.
    uint64_t gpu_layers = 0;

    ~rwkv_context();
};
