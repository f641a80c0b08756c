// The RWKV runtime on the v2 tensor library: a version 100 model file is loaded into one context
// with the weights, a state vector and a prebuilt graph for one token; each evaluation copies the
// caller's state in, computes the graph and copies the new state and the logits out.
#include "rwkv-impl.h"
#include "rwkv_v2-impl.h"
#include "rwkv_wkv.h"

#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

// Loads a model and runs it one token at a time over a graph that is built once. Loading reads the
// records into a map by name, binds them to the model's fields, checks their shapes and only then
// links the graph, which relies on those shapes. An evaluation fills the token and state tensors,
// computes, and copies the results out. Weights, state and intermediate values share one pool
// owned by rwkv_v2_context, so evaluations on the same context must not overlap. A failed check
// prints its message and returns false or null up to the caller.
void rwkv_v2_report(const char * file, int line, const char * cond, const char * fmt, ...) {
    if (fmt) {
        va_list args;
        va_start(args, fmt);
        vfprintf(stderr, fmt, args);
        va_end(args);
    }
    fprintf(stderr, "\n%s:%d: %s\n", file, line, cond);
}

ggml_v2_type rwkv_v2_type_of_code(int32_t code) {
    // The file code is the index, so the order of the entries is part of the file format: code 5
    // gives Q4_2. Code 4 has no type and yields GGML_V2_TYPE_COUNT, as does a code outside 0 to 9,
    // and rwkv_v2_read_records refuses that value.
    static const ggml_v2_type table[10] = {
        GGML_V2_TYPE_F32,   GGML_V2_TYPE_F16,  GGML_V2_TYPE_Q4_0, GGML_V2_TYPE_Q4_1, GGML_V2_TYPE_COUNT,
        GGML_V2_TYPE_Q4_2,  GGML_V2_TYPE_Q4_3, GGML_V2_TYPE_Q5_0, GGML_V2_TYPE_Q5_1, GGML_V2_TYPE_Q8_0,
    };
    return code >= 0 && code < 10 ? table[code] : GGML_V2_TYPE_COUNT;
}

// Takes the bytes in the machine's own order. A short read gives false, and the callers stop
// there.
bool rwkv_v2_read_int32(FILE * file, int32_t * dest) { return fread(dest, sizeof(int32_t), 1, file) == 1; }

// Any failure gives 0, so that a size compared with the result is refused and not let through. At
// position 60 of a 100-byte file the result is 40.
uint64_t rwkv_v2_bytes_left(FILE * file) {
    struct stat st;
    const long pos = ftell(file);
    if (pos < 0 || fstat(fileno(file), &st) != 0 || (uint64_t) st.st_size < (uint64_t) pos) return 0;
    return (uint64_t) st.st_size - (uint64_t) pos;
}

namespace {

struct rwkv_v2_layer {
    ggml_v2_tensor * tensors[18];  // in the order of rwkv_layer_keys
    ggml_v2_tensor * operator[](int i) const { return tensors[i]; }
};
// Indices into rwkv_v2_layer, from LN1_W at 0 to FFN_RECEPTANCE at 17. The loader fills slot j
// from key j, so a change of order here needs the same change in rwkv_layer_keys.
enum {
    LN1_W, LN1_B, ATT_MIX_K, ATT_MIX_V, ATT_MIX_R, ATT_FIRST, ATT_DECAY, ATT_KEY, ATT_VALUE, ATT_RECEPTANCE,
    ATT_OUTPUT, LN2_W, LN2_B, FFN_MIX_K, FFN_MIX_R, FFN_KEY, FFN_VALUE, FFN_RECEPTANCE,
};

struct file_closer {
    void operator()(FILE * f) const { if (f) fclose(f); }
};

}  // namespace

// Holds pointers only; the tensors live in the context's pool and go when it is freed. data_type
// is the code for the whole file and is merely checked, since each tensor record carries its own.
struct rwkv_v2_model {
    int32_t n_vocab = 0, n_layer = 0, n_embed = 0, data_type = 0;
    ggml_v2_tensor * emb = nullptr;
    ggml_v2_tensor * ln0_weight = nullptr;
    ggml_v2_tensor * ln0_bias = nullptr;
    std::vector<rwkv_v2_layer> layers;
    ggml_v2_tensor * ln_out_weight = nullptr;
    ggml_v2_tensor * ln_out_bias = nullptr;
    ggml_v2_tensor * head = nullptr;
};

struct rwkv_v2_context {
    rwkv_v2_model model;
    ggml_v2_tensor * token_index = nullptr;
    // The input side of the recurrence: one flat vector with five slots of n_embed floats per
    // layer, overwritten at the start of each evaluation.
    ggml_v2_tensor * state = nullptr;
    // The output side: entry 5 * i + j is the tensor holding the new value of slot j in layer i.
    // The array is owned here, the tensors by the pool.
    std::unique_ptr<ggml_v2_tensor *[]> state_parts;
    ggml_v2_tensor * logits = nullptr;
    ggml_v2_context * ctx = nullptr;
    std::unique_ptr<ggml_v2_cgraph> graph;
    // Kept for the caller; the runtime never touches them.
    float * state_in = nullptr;
    float * state_out = nullptr;
    float * logits_out = nullptr;

    // ctx is still null when loading stopped before the pool was made. The graph and state_parts
    // only point into the pool and need no release of their own beyond their memory.
    ~rwkv_v2_context() {
        if (ctx) ggml_v2_free(ctx);
    }
};

// ---- graph building blocks; the row functions are the v3 runtime's ----

static ggml_v2_tensor * rwkv_v2_exp(ggml_v2_context * ctx, ggml_v2_tensor * x) {
    return ggml_v2_map_unary_f32(ctx, x, rwkv_exp_impl);
}
static ggml_v2_tensor * rwkv_v2_1_minus_x(ggml_v2_context * ctx, ggml_v2_tensor * x) {
    return ggml_v2_map_unary_f32(ctx, x, rwkv_1_minus_x_impl);
}
static ggml_v2_tensor * rwkv_v2_sigmoid(ggml_v2_context * ctx, ggml_v2_tensor * x) {
    return ggml_v2_map_unary_f32(ctx, x, rwkv_sigmoid_impl);
}
static ggml_v2_tensor * rwkv_v2_max(ggml_v2_context * ctx, ggml_v2_tensor * a, ggml_v2_tensor * b) {
    return ggml_v2_map_binary_f32(ctx, a, b, rwkv_max_impl);
}
// Each step makes a new tensor, so x is left as it was. Weight and bias need no repeating, because
// this graph has a single row.
static ggml_v2_tensor * rwkv_v2_layer_norm(ggml_v2_context * ctx, ggml_v2_tensor * x, ggml_v2_tensor * weight,
                                           ggml_v2_tensor * bias) {
    return ggml_v2_add(ctx, ggml_v2_mul(ctx, ggml_v2_norm(ctx, x), weight), bias);
}

namespace {

// The v2 library's face for the recurrence shared with the v3 runtime.
struct rwkv_v2_ops {
    using context = ggml_v2_context;
    using tensor = ggml_v2_tensor;
    static tensor * add(context * c, tensor * a, tensor * b) { return ggml_v2_add(c, a, b); }
    static tensor * add_inplace(context * c, tensor * a, tensor * b) { return ggml_v2_add_inplace(c, a, b); }
    static tensor * mul(context * c, tensor * a, tensor * b) { return ggml_v2_mul(c, a, b); }
    static tensor * sub(context * c, tensor * a, tensor * b) { return ggml_v2_sub(c, a, b); }
    static tensor * div(context * c, tensor * a, tensor * b) { return ggml_v2_div(c, a, b); }
    static tensor * exp(context * c, tensor * a) { return rwkv_v2_exp(c, a); }
    static tensor * max(context * c, tensor * a, tensor * b) { return rwkv_v2_max(c, a, b); }
    static tensor * one_minus_x(context * c, tensor * a) { return rwkv_v2_1_minus_x(c, a); }
};

}  // namespace

static ggml_v2_tensor * rwkv_v2_mix(ggml_v2_context * ctx, ggml_v2_tensor * mix, ggml_v2_tensor * x,
                                    ggml_v2_tensor * x_prev) {
    return rwkv_token_mix<rwkv_v2_ops>(ctx, mix, x, x_prev);
}

// ---- loading ----

static bool rwkv_v2_set_parameter(std::unordered_map<std::string, ggml_v2_tensor *> & map, const std::string & key,
                                  ggml_v2_tensor ** dest) {
    // A missing key is an error and leaves dest untouched. Keys in the file that nothing asks for
    // are simply ignored.
    auto it = map.find(key);
    RWKV_V2_ASSERT(false, it != map.end(), "Parameter %s not found in model file", key.c_str());
    *dest = it->second;
    return true;
}

static bool rwkv_v2_set_block_parameter(std::unordered_map<std::string, ggml_v2_tensor *> & map, int32_t block,
                                        const char * suffix, ggml_v2_tensor ** dest) {
    char key[128];
    // Block 0 with the suffix ln0.weight, for example, would give blocks.0.ln0.weight.
    snprintf(key, sizeof(key), "blocks.%d.%s", block, suffix);
    return rwkv_v2_set_parameter(map, key, dest);
}

// A tensor of ne0 x ne1 F32-shaped elements (ne1 1 for a vector).
static bool rwkv_v2_shape_is(const ggml_v2_tensor * t, int64_t ne0, int64_t ne1) {
    // The library sets unused dimensions to 1, so a vector and a matrix with one row are both
    // accepted.
    return t->ne[0] == ne0 && t->ne[1] == ne1 && t->ne[2] == 1 && t->ne[3] == 1;
}

// A record is a dimension count, a key length, a type code, one size per dimension, the key and
// then the raw data. Each number is checked before it is used, and the first bad one ends the
// load. If a key occurs twice, the later tensor replaces the earlier one in the map.
static bool rwkv_v2_read_records(FILE * file, ggml_v2_context * ctx,
                                 std::unordered_map<std::string, ggml_v2_tensor *> & map) {
    for (;;) {
        int32_t dim_count;
        const size_t got = fread(&dim_count, sizeof(dim_count), 1, file);
        // The end of the file is a normal finish only here, before a record begins; anywhere
        // further on it is a failure. The ferror test keeps a read error from passing as the end.
        if (got != 1 && feof(file) && !ferror(file)) return true;
        RWKV_V2_ASSERT(false, got == 1, "Failed to read dimension count");
        RWKV_V2_ASSERT(false, dim_count == 1 || dim_count == 2, "Unsupported dimension count %d", dim_count);
        int32_t key_length, code;
        RWKV_V2_ASSERT(false, rwkv_v2_read_int32(file, &key_length), "Failed to read an int32 value from a file");
        RWKV_V2_ASSERT(false, key_length > 0, "Non-positive key length %d", key_length);
        RWKV_V2_ASSERT(false, rwkv_v2_read_int32(file, &code), "Failed to read an int32 value from a file");
        const ggml_v2_type type = rwkv_v2_type_of_code(code);
        RWKV_V2_ASSERT(false, type != GGML_V2_TYPE_COUNT, "Unsupported parameter data type %d", code);
        // A vector leaves the second size at 1, so the size formula below serves both shapes.
        int32_t ne[2] = {1, 1};
        for (int i = 0; i < dim_count; i++) {
            RWKV_V2_ASSERT(false, rwkv_v2_read_int32(file, &ne[i]), "Failed to read an int32 value from a file");
            RWKV_V2_ASSERT(false, ne[i] > 0, "Non-positive dimension %d", ne[i]);
        }
        // Quantized rows consist of whole blocks. With a block size of 32, a width of 64 passes
        // and a width of 70 is refused.
        RWKV_V2_ASSERT(false, ne[0] % ggml_v2_blck_size(type) == 0, "Unexpected width %d for its data type", ne[0]);
        // Name and data are bounded by what the file holds before anything is allocated for them.
        const uint64_t data_size = (uint64_t) ne[0] * (uint64_t) ne[1] / ggml_v2_blck_size(type) * ggml_v2_type_size(type);
        // Measured after the fixed fields, so it covers exactly the key, the data and the records
        // that follow.
        const uint64_t left = rwkv_v2_bytes_left(file);
        RWKV_V2_ASSERT(false, (uint64_t) key_length <= left, "Failed to read parameter key");
        // The key was compared first, so this subtraction cannot wrap. With 100 bytes left and a
        // key of 10, the data may take up to 90.
        RWKV_V2_ASSERT(false, data_size <= left - key_length, "Failed to read parameter data");
        std::string key((size_t) key_length, '\0');
        RWKV_V2_ASSERT(false, fread(&key[0], 1, key.size(), file) == key.size(), "Failed to read parameter key");
        ggml_v2_tensor * tensor = dim_count == 1 ? ggml_v2_new_tensor_1d(ctx, type, ne[0])
                                                 : ggml_v2_new_tensor_2d(ctx, type, ne[0], ne[1]);
        RWKV_V2_ASSERT(false, tensor, "Failed to allocate tensor %s", key.c_str());
        const size_t nbytes = ggml_v2_nbytes(tensor);
        RWKV_V2_ASSERT(false, fread(tensor->data, 1, nbytes, file) == nbytes, "Failed to read parameter data");
        map[key] = tensor;
    }
}

// Fills rc step by step and may return false at any point. The file handle closes itself, and what
// rc already owns is released by its destructor, so no path here needs cleanup.
static bool rwkv_v2_load(rwkv_v2_context & rc, const char * path, int n_threads) {
    std::unique_ptr<FILE, file_closer> holder(fopen(path, "rb"));
    FILE * file = holder.get();
    RWKV_V2_ASSERT(false, file, "Failed to open file %s", path);

    int32_t magic, version;
    rwkv_v2_model & m = rc.model;
    RWKV_V2_ASSERT(false, rwkv_v2_read_int32(file, &magic), "Failed to read an int32 value from a file");
    RWKV_V2_ASSERT(false, magic == 0x67676d66, "Unexpected magic value %d", magic);
    RWKV_V2_ASSERT(false, rwkv_v2_read_int32(file, &version), "Failed to read an int32 value from a file");
    RWKV_V2_ASSERT(false, version == 100, "Unsupported file version %d", version);
    // The fields are read in file order, in which n_embed comes before n_layer, unlike in the
    // struct.
    RWKV_V2_ASSERT(false, rwkv_v2_read_int32(file, &m.n_vocab), "Failed to read an int32 value from a file");
    RWKV_V2_ASSERT(false, m.n_vocab > 0, "Non-positive n_vocab %d", m.n_vocab);
    RWKV_V2_ASSERT(false, rwkv_v2_read_int32(file, &m.n_embed), "Failed to read an int32 value from a file");
    RWKV_V2_ASSERT(false, m.n_embed > 0, "Non-positive n_embed %d", m.n_embed);
    RWKV_V2_ASSERT(false, rwkv_v2_read_int32(file, &m.n_layer), "Failed to read an int32 value from a file");
    RWKV_V2_ASSERT(false, m.n_layer > 0, "Non-positive n_layer %d", m.n_layer);
    RWKV_V2_ASSERT(false, rwkv_v2_read_int32(file, &m.data_type), "Failed to read an int32 value from a file");
    // The range includes 4 and 6 on purpose of the two checks below, which refuse them with a
    // message that tells the user to quantize again.
    RWKV_V2_ASSERT(false, m.data_type >= 0 && m.data_type <= 9, "Unsupported model data type %d", m.data_type);
    RWKV_V2_ASSERT(false, m.data_type != 4,
                   "Models in Q4_1_O format cannot be loaded anymore because the format was removed. You need to "
                   "quantize the model into another format");
    RWKV_V2_ASSERT(false, m.data_type != 6,
                   "Models in Q4_3 format cannot be loaded anymore because the format was removed. You need to "
                   "quantize the model into another format");

    size_t file_size;
    {
        // Measured through a second handle, so that the first one keeps its position at the first
        // record.
        std::unique_ptr<FILE, file_closer> again(fopen(path, "rb"));
        RWKV_V2_ASSERT(false, again, "Failed to open file %s", path);
        RWKV_V2_ASSERT(false, fseek(again.get(), 0, SEEK_END) == 0 && ftell(again.get()) >= 0,
                       "Failed to open file %s", path);
        file_size = (size_t) ftell(again.get());
    }

    // The weights as stored, the graph's intermediate vectors and the logits, with a fixed margin.
    const size_t pool = file_size + (40 * (size_t) m.n_layer + 400) * (size_t) m.n_embed + 4 * (size_t) m.n_vocab +
                        256 * 1024 * 1024;
    // With a null buffer the library allocates the pool itself, and the last flag being false
    // gives every new tensor its data memory inside it.
    ggml_v2_init_params params = {pool, nullptr, false};
    rc.ctx = ggml_v2_init(params);
    RWKV_V2_ASSERT(false, rc.ctx, "Failed to allocate the tensor pool (%zu bytes)", pool);
    ggml_v2_context * ctx = rc.ctx;

    std::unordered_map<std::string, ggml_v2_tensor *> map;
    if (!rwkv_v2_read_records(file, ctx, map)) return false;
    // The weights have been read into the pool, so the file can be closed before the graph is
    // built.
    holder.reset();

    const int64_t E = m.n_embed, V = m.n_vocab;
    if (!rwkv_v2_set_parameter(map, "emb.weight", &m.emb)) return false;
    if (!rwkv_v2_set_parameter(map, "blocks.0.ln0.weight", &m.ln0_weight)) return false;
    if (!rwkv_v2_set_parameter(map, "blocks.0.ln0.bias", &m.ln0_bias)) return false;
    m.layers.resize((size_t) m.n_layer);
    for (int32_t i = 0; i < m.n_layer; i++) {
        for (int j = 0; j < 18; j++) {
            if (!rwkv_v2_set_block_parameter(map, i, rwkv_layer_keys[j], &m.layers[i].tensors[j])) return false;
        }
    }
    if (!rwkv_v2_set_parameter(map, "ln_out.weight", &m.ln_out_weight)) return false;
    if (!rwkv_v2_set_parameter(map, "ln_out.bias", &m.ln_out_bias)) return false;
    if (!rwkv_v2_set_parameter(map, "head.weight", &m.head)) return false;

    RWKV_V2_ASSERT(false, m.emb->n_dims == 2, "Unexpected dimension count of embedding matrix %d", m.emb->n_dims);
    RWKV_V2_ASSERT(false, m.emb->ne[0] == E, "Unexpected dimension of embedding matrix %ld", (long) m.emb->ne[0]);
    // The token picks a row of this matrix. Having exactly V rows is what lets rwkv_v2_eval guard
    // the lookup by comparing the token with n_vocab.
    RWKV_V2_ASSERT(false, m.emb->ne[1] == V, "Unexpected dimension of embedding matrix %ld", (long) m.emb->ne[1]);

    // Every other tensor is checked as well: a wrongly shaped one would drive the graph's kernels
    // past the ends of their operands.
    const int64_t F = m.layers[0][FFN_KEY]->ne[1];
    auto check = [&](const ggml_v2_tensor * t, const char * key, int block, int64_t ne0, int64_t ne1) {
        if (rwkv_v2_shape_is(t, ne0, ne1)) return true;
        char name[128];
        // A negative block marks a key that is already complete; otherwise the name is put
        // together as in rwkv_v2_set_block_parameter.
        if (block < 0) snprintf(name, sizeof(name), "%s", key);
        else snprintf(name, sizeof(name), "blocks.%d.%s", block, key);
        rwkv_v2_report("rwkv_v2.cpp", __LINE__, "shape", "Unexpected shape of %s", name);
        return false;
    };
    // The checks short-circuit, and the loops below test shapes too, so only the first mismatch is
    // printed.
    bool shapes = check(m.ln0_weight, "blocks.0.ln0.weight", -1, E, 1) && check(m.ln0_bias, "blocks.0.ln0.bias", -1, E, 1) &&
                  check(m.ln_out_weight, "ln_out.weight", -1, E, 1) && check(m.ln_out_bias, "ln_out.bias", -1, E, 1) &&
                  check(m.head, "head.weight", -1, E, V);
    for (int32_t i = 0; shapes && i < m.n_layer; i++) {
        for (int j = 0; shapes && j < 18; j++) {
            // The default is a vector of E elements; matrices take their input width as ne0 and
            // their output width as ne1. With E 1024 and F 4096, FFN_KEY must be 1024 x 4096,
            // FFN_VALUE 4096 x 1024 and the attention matrices 1024 x 1024.
            int64_t ne0 = E, ne1 = 1;
            if (j == ATT_KEY || j == ATT_VALUE || j == ATT_RECEPTANCE || j == ATT_OUTPUT || j == FFN_RECEPTANCE) ne1 = E;
            // F is not in the file header; it was read from block 0, so this makes all blocks
            // share one inner width.
            if (j == FFN_KEY) ne1 = F;
            if (j == FFN_VALUE) { ne0 = F; ne1 = E; }
            shapes = check(m.layers[i][j], rwkv_layer_keys[j], i, ne0, ne1);
        }
    }
    if (!shapes) return false;

    // The graph for one token.
    rc.state = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, (int64_t) m.n_layer * 5 * E);
    rc.token_index = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, 1);
    // The pointers start out uninitialized; the layer loop has to assign all five entries of each
    // layer before the graph is expanded with them.
    rc.state_parts.reset(new ggml_v2_tensor *[(size_t) m.n_layer * 5]);
    ggml_v2_tensor * x = ggml_v2_get_rows(ctx, m.emb, rc.token_index);
    x = rwkv_v2_layer_norm(ctx, x, m.ln0_weight, m.ln0_bias);
    // A view into the state vector at a byte offset, so the graph reads whatever the evaluation
    // put there. With E 1024, slot 3 of layer 2 starts at (10 + 3) * 1024 * 4 = 53248.
    auto part = [&](int32_t i, int j) {
        return ggml_v2_view_1d(ctx, rc.state, E, (size_t) (5 * i + j) * (size_t) E * sizeof(float));
    };
    for (int32_t i = 0; i < m.n_layer; i++) {
        const rwkv_v2_layer & L = m.layers[i];
        ggml_v2_tensor ** out = &rc.state_parts[(size_t) i * 5];

        ggml_v2_tensor * x0 = rwkv_v2_layer_norm(ctx, x, L[LN1_W], L[LN1_B]);
        // Slot 1 holds the normalized attention input of the token before, which the three mixes
        // blend with x0.
        ggml_v2_tensor * x_prev = part(i, 1);
        ggml_v2_tensor * xk = rwkv_v2_mix(ctx, L[ATT_MIX_K], x0, x_prev);
        ggml_v2_tensor * xv = rwkv_v2_mix(ctx, L[ATT_MIX_V], x0, x_prev);
        ggml_v2_tensor * xr = rwkv_v2_mix(ctx, L[ATT_MIX_R], x0, x_prev);
        // The new value is the graph's own tensor and is not written back into the state vector;
        // rwkv_v2_eval copies it out from here.
        out[1] = x0;
        ggml_v2_tensor * r = rwkv_v2_sigmoid(ctx, ggml_v2_mul_mat(ctx, L[ATT_RECEPTANCE], xr));
        ggml_v2_tensor * k = ggml_v2_mul_mat(ctx, L[ATT_KEY], xk);
        ggml_v2_tensor * v = ggml_v2_mul_mat(ctx, L[ATT_VALUE], xv);
        ggml_v2_tensor * num = part(i, 2);
        ggml_v2_tensor * den = part(i, 3);
        ggml_v2_tensor * max = part(i, 4);

        // num, den and max go in as views of the old state and come back naming the updated
        // tensors. They can therefore be stored in out only after this call.
        ggml_v2_tensor * wkv = rwkv_wkv<rwkv_v2_ops>(ctx, L[ATT_FIRST], L[ATT_DECAY], k, v, num, den, max);
        out[2] = num;
        out[3] = den;
        out[4] = max;
        x = ggml_v2_add(ctx, x, ggml_v2_mul_mat(ctx, L[ATT_OUTPUT], ggml_v2_mul(ctx, r, wkv)));

        // The second half normalizes x with the attention result already added, and keeps its
        // shift in slot 0, apart from the one of the first half.
        x0 = rwkv_v2_layer_norm(ctx, x, L[LN2_W], L[LN2_B]);
        x_prev = part(i, 0);
        xk = rwkv_v2_mix(ctx, L[FFN_MIX_K], x0, x_prev);
        xr = rwkv_v2_mix(ctx, L[FFN_MIX_R], x0, x_prev);
        out[0] = x0;
        r = rwkv_v2_sigmoid(ctx, ggml_v2_mul_mat(ctx, L[FFN_RECEPTANCE], xr));
        // Negative projections become 0 and the others are squared, so k has no negative entries
        // when FFN_VALUE brings it from F back to E elements.
        k = ggml_v2_sqr(ctx, ggml_v2_relu(ctx, ggml_v2_mul_mat(ctx, L[FFN_KEY], xk)));
        x = ggml_v2_add(ctx, x, ggml_v2_mul(ctx, r, ggml_v2_mul_mat(ctx, L[FFN_VALUE], k)));
    }
    x = rwkv_v2_layer_norm(ctx, x, m.ln_out_weight, m.ln_out_bias);
    // The head is E x V and x has E elements, so this yields the V values that rwkv_v2_eval copies
    // out.
    rc.logits = ggml_v2_mul_mat(ctx, m.head, x);

    rc.graph.reset(new ggml_v2_cgraph(ggml_v2_build_forward(rc.logits)));
    // Building from the logits brings in only what they depend on. The state outputs are added one
    // by one, as an output left out would be copied to the caller without having been computed;
    // nodes already present are not added twice.
    for (size_t i = 0; i < (size_t) m.n_layer * 5; i++) ggml_v2_build_forward_expand(rc.graph.get(), rc.state_parts[i]);
    // Zero or a negative count falls back to one thread.
    rc.graph->n_threads = n_threads > 0 ? n_threads : 1;
    return true;
}

extern "C" {

// The caller owns the returned context and gives it back through rwkv_v2_free. On failure the
// result is null, and the unique_ptr has already released a partly loaded context.
RWKV_V2_API rwkv_v2_context * rwkv_v2_init_from_file(const char * path, int n_threads) {
    RWKV_V2_ASSERT(nullptr, path, "Failed to open file %s", "(null)");
    std::unique_ptr<rwkv_v2_context> rc(new rwkv_v2_context());
    if (!rwkv_v2_load(*rc, path, n_threads)) return nullptr;
    return rc.release();
}

// A null state_in starts a new sequence. state_in and state_out may be the same buffer, since the
// input is copied in full before the computation and the output is written after it. The buffers
// need the element counts reported by the two functions below.
RWKV_V2_API bool rwkv_v2_eval(rwkv_v2_context * ctx, int32_t token, const float * state_in, float * state_out,
                              float * logits_out) {
    RWKV_V2_ASSERT(false, ctx, "ctx is NULL");
    RWKV_V2_ASSERT(false, state_out != nullptr, "state_out is NULL");
    RWKV_V2_ASSERT(false, logits_out != nullptr, "logits_out is NULL");
    const rwkv_v2_model & m = ctx->model;
    RWKV_V2_ASSERT(false, token >= 0 && token < m.n_vocab, "Token is out of range 0..%d", m.n_vocab - 1);

    ggml_v2_set_i32_1d(ctx->token_index, 0, token);
    const size_t E = (size_t) m.n_embed, n_state = (size_t) m.n_layer * 5 * E;
    float * state = (float *) ctx->state->data;
    if (state_in) {
        memcpy(state, state_in, n_state * sizeof(float));
    } else {
        memset(state, 0, n_state * sizeof(float));
        for (size_t i = 0; i < (size_t) m.n_layer; i++) {
            // Slot 4 holds the running maximum. It starts far below ordinary values so that the
            // first token's own value wins; a zero would win over negative ones. With E 1024, the
            // slot of layer 1 begins at element (5 + 4) * 1024 = 9216.
            float * max = state + (5 * i + 4) * E;
            for (size_t j = 0; j < E; j++) max[j] = -1e30f;
        }
    }
    ggml_v2_graph_compute(ctx->ctx, ctx->graph.get());
    // Gathers the separate output tensors into the same layout as the input vector, so state_out
    // can be passed as state_in for the next token.
    for (size_t i = 0; i < (size_t) m.n_layer * 5; i++) {
        memcpy(state_out + i * E, ctx->state_parts[i]->data, E * sizeof(float));
    }
    memcpy(logits_out, ctx->logits->data, (size_t) m.n_vocab * sizeof(float));
    return true;
}

// Counts floats and not bytes: 24 layers with n_embed 1024 give 24 * 1024 * 5 = 122880.
RWKV_V2_API uint32_t rwkv_v2_get_state_buffer_element_count(const rwkv_v2_context * ctx) {
    return (uint32_t) (ctx->model.n_layer * ctx->model.n_embed * 5);
}

RWKV_V2_API uint32_t rwkv_v2_get_logits_buffer_element_count(const rwkv_v2_context * ctx) {
    return (uint32_t) ctx->model.n_vocab;
}

// Frees the pool through the destructor, and with it the weights and the graph's tensors. A null
// pointer is accepted, as delete ignores it.
RWKV_V2_API void rwkv_v2_free(rwkv_v2_context * ctx) { delete ctx; }

RWKV_V2_API const char * rwkv_v2_get_system_info_string(void) {
    // The static string owns the returned text, so callers must not free it and must copy it if
    // they need it beyond the next call, which rebuilds it. Calls from several threads would have
    // to be serialized.
    static std::string text;
    text = "";
    text += "AVX = " + std::to_string(ggml_v2_cpu_has_avx()) + " | ";
    text += "AVX2 = " + std::to_string(ggml_v2_cpu_has_avx2()) + " | ";
    text += "AVX512 = " + std::to_string(ggml_v2_cpu_has_avx512()) + " | ";
    text += "FMA = " + std::to_string(ggml_v2_cpu_has_fma()) + " | ";
    text += "NEON = " + std::to_string(ggml_v2_cpu_has_neon()) + " | ";
    text += "ARM_FMA = " + std::to_string(ggml_v2_cpu_has_arm_fma()) + " | ";
    text += "F16C = " + std::to_string(ggml_v2_cpu_has_f16c()) + " | ";
    text += "FP16_VA = " + std::to_string(ggml_v2_cpu_has_fp16_va()) + " | ";
    text += "WASM_SIMD = " + std::to_string(ggml_v2_cpu_has_wasm_simd()) + " | ";
    text += "BLAS = " + std::to_string(ggml_v2_cpu_has_blas()) + " | ";
    text += "SSE3 = " + std::to_string(ggml_v2_cpu_has_sse3()) + " | ";
    text += "VSX = " + std::to_string(ggml_v2_cpu_has_vsx()) + " | ";
    return text.c_str();
}

}  // extern "C"
