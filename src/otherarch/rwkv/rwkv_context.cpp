// Loading of RWKV model files into shared instances, evaluation contexts and the C interface.
#include "rwkv-impl.h"
#include "ggml_v3-cuda.h"

#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

// Added to every estimate by the constructor below: 134,217,728 bytes for the pool and 67,108,864
// for the scratch area. Even an empty estimate therefore yields a context with both areas.
static const size_t RWKV_POOL_MARGIN = (size_t) 128 * 1024 * 1024;
static const size_t RWKV_SCRATCH_MARGIN = (size_t) 64 * 1024 * 1024;

// ---- tensor contexts sized from an estimate ----

rwkv_ggml_v3_context::rwkv_ggml_v3_context(const rwkv_future_ctx & future) {
    scratch_size = (size_t) future.scratch_size + RWKV_SCRATCH_MARGIN;
    // The nothrow form turns a failed allocation into a null pointer. The constructor then returns
    // with ctx still null, which callers check, instead of letting an exception pass through the C
    // interface.
    scratch.reset(new (std::nothrow) uint8_t[scratch_size]);
    if (!scratch) return;
    ggml_v3_init_params params;
    params.mem_size = (size_t) (future.objects_count * rwkv_future_ctx::object_header_size() + future.memory_size) +
                      RWKV_POOL_MARGIN;
    params.mem_buffer = nullptr;
    // Tensors get their data at creation; the loader and the state tensors depend on data being
    // usable right away.
    params.no_alloc = false;
    ctx = ggml_v3_init(params);
    if (!ctx) {
        scratch.reset();
        return;
    }
    ggml_v3_scratch area;
    area.offs = 0;
    area.size = scratch_size;
    area.data = scratch.get();
    // From here on the data of new tensors goes to the scratch area while their headers stay in
    // the pool, matching the two totals of the estimate.
    ggml_v3_set_scratch(ctx, area);
}

rwkv_ggml_v3_context & rwkv_ggml_v3_context::operator=(rwkv_ggml_v3_context && other) noexcept {
    if (this != &other) {
        // Releases what this object held before taking over the other's memory. The
        // self-assignment test above is needed because this would otherwise free the very memory
        // to be kept.
        reset();
        ctx = other.ctx;
        // Moving the unique_ptr does not move the bytes, so the scratch address stored in the
        // library context and in each tensor stays valid.
        scratch = std::move(other.scratch);
        scratch_size = other.scratch_size;
        // Without this, the destructor of other would free the context that now belongs to this
        // object.
        other.ctx = nullptr;
        other.scratch_size = 0;
    }
    return *this;
}

void rwkv_ggml_v3_context::reset() {
    // The context goes before the buffer its tensors point into. With the fields nulled
    // afterwards, a second call does nothing, so the explicit resets in ~rwkv_context and the
    // member destructors that follow do not clash.
    if (ctx) ggml_v3_free(ctx);
    ctx = nullptr;
    scratch.reset();
    scratch_size = 0;
}

rwkv_ggml_v3_context::~rwkv_ggml_v3_context() { reset(); }

// ---- graph computation ----

// One work buffer for the process: evaluations never overlap (see the header).
static std::vector<uint8_t> rwkv_graph_work_buffer;

static void rwkv_graph_compute(ggml_v3_cgraph * cgraph, int n_threads) {
    // A thread count of zero or less runs on one thread.
    ggml_v3_cplan plan = ggml_v3_graph_plan(cgraph, n_threads > 0 ? n_threads : 1);
    if (plan.work_size > 0) {
        // The buffer grows to the largest plan seen and never shrinks, so repeated evaluations do
        // not allocate again. Its address may change on a resize and is therefore fetched
        // afterwards, for each plan.
        if (rwkv_graph_work_buffer.size() < plan.work_size) rwkv_graph_work_buffer.resize(plan.work_size);
        plan.work_data = rwkv_graph_work_buffer.data();
    }
    ggml_v3_graph_compute(cgraph, &plan);
}

// ---- loading ----

const char * const rwkv_layer_keys[18] = {
    "ln1.weight",     "ln1.bias",       "att.time_mix_k",   "att.time_mix_v",        "att.time_mix_r",
    "att.time_first", "att.time_decay", "att.key.weight",   "att.value.weight",      "att.receptance.weight",
    "att.output.weight", "ln2.weight",  "ln2.bias",         "ffn.time_mix_k",        "ffn.time_mix_r",
    "ffn.key.weight", "ffn.value.weight", "ffn.receptance.weight",
};

namespace {
// RWKV_ENSURE returns from the middle of the loader; this closes the file on each of those paths
// as well as on success.
struct rwkv_file_closer {
    FILE * file;
    ~rwkv_file_closer() {
        if (file) fclose(file);
    }
};

// Expected shape of a tensor: width and height (height 1 for a vector).
struct rwkv_shape {
    uint64_t width, height;
};
}  // namespace

static bool rwkv_check_shape(const char * key, const ggml_v3_tensor * tensor, rwkv_shape shape) {
    // ggml_v3_n_dims ignores trailing dimensions of size 1, so a matrix of height 1 counts as
    // one-dimensional too. A width of 1 with a height of 5 still has two dimensions.
    const bool vector = shape.height == 1;
    RWKV_ENSURE(false, RWKV_ERROR_MODEL_PARAMS | RWKV_ERROR_SHAPE, ggml_v3_n_dims(tensor) == (vector ? 1 : 2),
                "Unexpected dimension count of %s %d", key, ggml_v3_n_dims(tensor));
    RWKV_ENSURE(false, RWKV_ERROR_MODEL_PARAMS | RWKV_ERROR_DIMENSION,
                (uint64_t) tensor->ne[0] == shape.width && (uint64_t) tensor->ne[1] == shape.height,
                "Unexpected dimension of %s %ld x %ld", key, (long) tensor->ne[0], (long) tensor->ne[1]);
    return true;
}

// Reads the file twice: first only headers and names, to learn how much memory the weights need,
// then the data itself into a context of that size. Names are resolved and shapes checked before
// the instance is touched.
bool rwkv_instance_from_file(const char * path, rwkv_instance & instance) {
    FILE * file = fopen(path, "rb");
    RWKV_ENSURE(false, RWKV_ERROR_FILE | RWKV_ERROR_FILE_OPEN, file != nullptr, "Failed to open file %s", path);
    rwkv_file_closer closer{file};

    struct stat st;
    RWKV_ENSURE(false, RWKV_ERROR_FILE | RWKV_ERROR_FILE_STAT, fstat(fileno(file), &st) == 0, "Failed to stat file %s",
                path);
    const uint64_t file_size = (uint64_t) st.st_size;

    rwkv_file_header header;
    RWKV_ENSURE(false, RWKV_ERROR_FILE, rwkv_fread_file_header(file, header, true), "Invalid file header");

    // Sizing pass: headers and names only.
    rwkv_future_ctx future;
    uint64_t ffn_key_size = 0;
    std::string name;
    while ((uint64_t) ftell(file) < file_size) {
        rwkv_tensor_header th;
        RWKV_ENSURE(false, RWKV_ERROR_MODEL_PARAMS, rwkv_fread_tensor_header(file, th), "Invalid tensor header");
        RWKV_ENSURE(false, RWKV_ERROR_MODEL_PARAMS, rwkv_fread_string(file, th.key_length, name),
                    "Failed to read tensor name");
        const uint64_t size = th.size();
        RWKV_ENSURE(false, RWKV_ERROR_FILE | RWKV_ERROR_FILE_READ,
                    size <= file_size - (uint64_t) ftell(file) && fseek(file, (long) size, SEEK_CUR) == 0,
                    "Failed to read tensor data");
        future.alloc((ggml_v3_type) rwkv_type_to_ggml[th.data_type], th.width, th.height);
        // The feed-forward width is needed later for the shape table and the graph estimates. The
        // check on 0 keeps the first value found.
        if (ffn_key_size == 0 && name == "blocks.0.ffn.key.weight") ffn_key_size = th.height;
    }
    RWKV_ENSURE(false, RWKV_ERROR_MODEL_PARAMS | RWKV_ERROR_PARAM_MISSING, ffn_key_size != 0,
                "Model is missing parameter blocks.0.ffn.key.weight");
    // Back to the first tensor record, just behind the file header.
    RWKV_ENSURE(false, RWKV_ERROR_FILE | RWKV_ERROR_FILE_READ, fseek(file, sizeof(rwkv_file_header), SEEK_SET) == 0,
                "Failed to seek in file");

    // A local owner: if a check below fails, its destructor frees everything that was loaded.
    rwkv_ggml_v3_context ctx(future);
    RWKV_ENSURE(false, RWKV_ERROR_CTX | RWKV_ERROR_ALLOC, ctx.ctx != nullptr, "Failed to allocate model context");

    // Reading pass: the data lands straight in the scratch area; a later record of a name wins.
    std::unordered_map<std::string, ggml_v3_tensor *> parameters;
    while ((uint64_t) ftell(file) < file_size) {
        ggml_v3_tensor * tensor = nullptr;
        RWKV_ENSURE(false, RWKV_ERROR_MODEL_PARAMS, rwkv_fread_ggml_v3_tensor(file, ctx.ctx, name, tensor),
                    "Failed to read model params");
        parameters[name] = tensor;
    }

    rwkv_model model;
    model.header = header;
    // RWKV_ENSURE inside the lambda returns from the lambda only. The callers below wrap it in
    // RWKV_ENSURE_CHAIN with flags 0, which passes the failure on and adds just a location line,
    // since the error bits are already set.
    auto lookup = [&](const std::string & key, ggml_v3_tensor *& dest) -> bool {
        auto it = parameters.find(key);
        RWKV_ENSURE(false, RWKV_ERROR_MODEL_PARAMS | RWKV_ERROR_PARAM_MISSING, it != parameters.end(),
                    "Model parameter %s not found", key.c_str());
        dest = it->second;
        return true;
    };

    RWKV_ENSURE_CHAIN(false, 0, lookup("emb.weight", model.emb));
    RWKV_ENSURE_CHAIN(false, 0, lookup("blocks.0.ln0.weight", model.ln0_weight));
    RWKV_ENSURE_CHAIN(false, 0, lookup("blocks.0.ln0.bias", model.ln0_bias));

    // Every block has 18 records; a block count the file cannot hold is refused before the
    // layer array is sized by it, and a model needs at least one block.
    RWKV_ENSURE(false, RWKV_ERROR_MODEL_PARAMS | RWKV_ERROR_DIMENSION,
                header.n_layer > 0 && header.n_layer <= parameters.size() / 18,
                "Unexpected block count %u for a file of %zu tensors", (unsigned) header.n_layer, parameters.size());
    // Left uninitialised; the loop below fills all 18 pointers of each block, or the load fails
    // and the array is dropped.
    model.layers.reset(new (std::nothrow) rwkv_layer[header.n_layer]);
    RWKV_ENSURE(false, RWKV_ERROR_ALLOC | RWKV_ERROR_MODEL_PARAMS | RWKV_ERROR_PARAM_MISSING,
                model.layers != nullptr, "Failed to allocate model layers");
    for (uint32_t i = 0; i < header.n_layer; i++) {
        // Treats the block as an array of 18 pointers in field order, so that one loop can fill
        // it. For i = 1 and j = 7 the key is "blocks.1.att.key.weight" and the target is att_key
        // of the second block.
        ggml_v3_tensor ** fields = reinterpret_cast<ggml_v3_tensor **>(&model.layers[i]);
        const std::string prefix = "blocks." + std::to_string(i) + ".";
        for (int j = 0; j < 18; j++) RWKV_ENSURE_CHAIN(false, 0, lookup(prefix + rwkv_layer_keys[j], fields[j]));
    }
    RWKV_ENSURE_CHAIN(false, 0, lookup("ln_out.weight", model.ln_out_weight));
    RWKV_ENSURE_CHAIN(false, 0, lookup("ln_out.bias", model.ln_out_bias));
    RWKV_ENSURE_CHAIN(false, 0, lookup("head.weight", model.head));

    RWKV_ENSURE(false, RWKV_ERROR_MODEL_PARAMS | RWKV_ERROR_SHAPE, ggml_v3_n_dims(model.emb) == 2,
                "Unexpected dimension count of embedding matrix %d", ggml_v3_n_dims(model.emb));
    // ne[0] is the row width and ne[1] the number of rows, so the embedding holds n_vocab rows of
    // n_embed values, one per token.
    RWKV_ENSURE(false, RWKV_ERROR_MODEL_PARAMS | RWKV_ERROR_DIMENSION, model.emb->ne[0] == header.n_embed,
                "Unexpected dimension of embedding matrix %ld", (long) model.emb->ne[0]);
    RWKV_ENSURE(false, RWKV_ERROR_MODEL_PARAMS | RWKV_ERROR_DIMENSION, model.emb->ne[1] == header.n_vocab,
                "Unexpected dimension of embedding matrix %ld", (long) model.emb->ne[1]);

    // The graphs index every weight by these shapes; a mis-shaped tensor would be read out of bounds.
    const uint64_t E = header.n_embed, F = ffn_key_size, V = header.n_vocab;
    RWKV_ENSURE(false, RWKV_ERROR_MODEL_PARAMS | RWKV_ERROR_DIMENSION, E > 0 && F > 0,
                "Unexpected model width %u or feed-forward width %u", (unsigned) E, (unsigned) F);
    const rwkv_shape vec{E, 1}, square{E, E};
    // Same order as the fields of rwkv_layer: seven vectors, four square matrices, four vectors,
    // then the three feed-forward matrices. With E = 768 and F = 3072, ffn_key has to be 768 x
    // 3072 and ffn_value 3072 x 768.
    const rwkv_shape layer_shapes[18] = {vec, vec, vec, vec, vec, vec, vec, square, square, square, square,
                                         vec, vec, vec, vec, {E, F}, {F, E}, square};
    RWKV_ENSURE_CHAIN(false, 0, rwkv_check_shape("blocks.0.ln0.weight", model.ln0_weight, vec));
    RWKV_ENSURE_CHAIN(false, 0, rwkv_check_shape("blocks.0.ln0.bias", model.ln0_bias, vec));
    for (uint32_t i = 0; i < header.n_layer; i++) {
        ggml_v3_tensor ** fields = reinterpret_cast<ggml_v3_tensor **>(&model.layers[i]);
        for (int j = 0; j < 18; j++) {
            RWKV_ENSURE_CHAIN(false, 0, rwkv_check_shape(ggml_v3_get_name(fields[j]), fields[j], layer_shapes[j]));
            // Vectors enter element-wise operations that the library computes in F32 only.
            RWKV_ENSURE(false, RWKV_ERROR_MODEL_PARAMS | RWKV_ERROR_DATA_TYPE,
                        layer_shapes[j].height != 1 || fields[j]->type == GGML_V3_TYPE_F32,
                        "Unexpected data type %s of %s", rwkv_type_to_string[rwkv_type_from_ggml[fields[j]->type]],
                        ggml_v3_get_name(fields[j]));
        }
    }
    RWKV_ENSURE_CHAIN(false, 0, rwkv_check_shape("ln_out.weight", model.ln_out_weight, vec));
    RWKV_ENSURE_CHAIN(false, 0, rwkv_check_shape("ln_out.bias", model.ln_out_bias, vec));
    RWKV_ENSURE_CHAIN(false, 0, rwkv_check_shape("head.weight", model.head, {E, V}));
    // The vectors outside the blocks need the same F32 check that the loop above applied to those
    // inside.
    for (ggml_v3_tensor * t : {model.ln0_weight, model.ln0_bias, model.ln_out_weight, model.ln_out_bias}) {
        RWKV_ENSURE(false, RWKV_ERROR_MODEL_PARAMS | RWKV_ERROR_DATA_TYPE, t->type == GGML_V3_TYPE_F32,
                    "Unexpected data type %s of %s", rwkv_type_to_string[rwkv_type_from_ggml[t->type]],
                    ggml_v3_get_name(t));
    }

    // The instance is written only now, after the last check, so a failed load leaves it as it
    // was. The model's tensor pointers survive the move because the pool itself stays where it is.
    instance.ctx = std::move(ctx);
    instance.model = std::move(model);
    instance.ffn_key_size = ffn_key_size;
    return true;
}

// ---- contexts ----

rwkv_context::~rwkv_context() {
    // Graphs first, then the states and the context's own tensors, then the weights.
    sequence_graph.ctx.reset();
    serial_graph.ctx.reset();
    input_layers.reset();
    output_layers.reset();
    ctx.reset();
    // Gives up this context's share only; the weights remain while a clone still holds the
    // instance.
    instance.reset();
}

static void rwkv_state_views(ggml_v3_context * ctx, ggml_v3_tensor * state, uint32_t n_layer, uint32_t n_embed,
                             rwkv_layer_state * layers) {
    const size_t part = (size_t) n_embed * sizeof(float);
    for (uint32_t i = 0; i < n_layer; i++) {
        ggml_v3_tensor ** fields = reinterpret_cast<ggml_v3_tensor **>(&layers[i]);
        // Block i owns rows 5 * i to 5 * i + 4 of the state. With n_embed = 4 a row is 16 bytes,
        // so field 4 of block 1 starts at byte (5 + 4) * 16 = 144, the last row of a two-block
        // state of 160 bytes. The cast to size_t keeps the offset from being computed in 32 bits.
        for (int j = 0; j < 5; j++) fields[j] = ggml_v3_view_1d(ctx, state, n_embed, (5 * (size_t) i + j) * part);
    }
}

// Builds all parts of a context as locals and puts them into an rwkv_context at the very end, so
// any early return releases what exists by then. The sequence graph is not built here, as its size
// depends on a length that only rwkv_eval_sequence knows.
static rwkv_context * rwkv_new_context_impl(std::shared_ptr<rwkv_instance> instance, uint32_t n_threads) {
    global_last_error = RWKV_ERROR_NONE;
    const rwkv_model & model = instance->model;
    const uint32_t n_layer = model.header.n_layer, n_embed = model.header.n_embed;
    const size_t state_len = (size_t) n_layer * 5 * n_embed;

    rwkv_future_ctx own;
    rwkv_future_context_tensors(own, model);
    rwkv_ggml_v3_context ctx(own);
    RWKV_ENSURE(nullptr, RWKV_ERROR_CTX | RWKV_ERROR_ALLOC, ctx.ctx != nullptr, "Failed to allocate model context");

    // Separate tensors for the state before and after an evaluation. Both graphs of the context
    // are built on these same two tensors and on the one logits tensor, so the results are found
    // in one place whichever graph ran.
    ggml_v3_tensor * input = ggml_v3_new_tensor_1d(ctx.ctx, GGML_V3_TYPE_F32, (int64_t) state_len);
    ggml_v3_tensor * output = ggml_v3_new_tensor_1d(ctx.ctx, GGML_V3_TYPE_F32, (int64_t) state_len);
    std::unique_ptr<rwkv_layer_state[]> inputs(new (std::nothrow) rwkv_layer_state[n_layer > 0 ? n_layer : 1]);
    RWKV_ENSURE(nullptr, RWKV_ERROR_ALLOC, inputs != nullptr, "Failed to allocate input state parts");
    std::unique_ptr<rwkv_layer_state[]> outputs(new (std::nothrow) rwkv_layer_state[n_layer > 0 ? n_layer : 1]);
    RWKV_ENSURE(nullptr, RWKV_ERROR_ALLOC, outputs != nullptr, "Failed to allocate output state parts");
    rwkv_state_views(ctx.ctx, input, n_layer, n_embed, inputs.get());
    rwkv_state_views(ctx.ctx, output, n_layer, n_embed, outputs.get());
    ggml_v3_tensor * logits = ggml_v3_new_tensor_1d(ctx.ctx, GGML_V3_TYPE_F32, model.header.n_vocab);

    rwkv_future_ctx serial_future;
    // Counts the token scalar as pool memory, in line with how it is created below.
    serial_future.alloc(GGML_V3_TYPE_I32, 1, 1, false);
    rwkv_future_serial_graph(serial_future, model, instance->ffn_key_size, n_threads);
    rwkv_context_graph serial;
    serial.ctx = rwkv_ggml_v3_context(serial_future);
    RWKV_ENSURE(nullptr, RWKV_ERROR_CTX | RWKV_ERROR_ALLOC, serial.ctx.ctx != nullptr,
                "Failed to allocate serial graph context");
    // The token scalar lives in the pool, not the scratch area.
    {
        ggml_v3_scratch none = {0, 0, nullptr};
        // An empty area switches the scratch memory off, and the call returns the offset reached
        // in the old one. It is 0 here, as nothing has been placed yet, but handing it back keeps
        // the block correct if tensors are ever created before it.
        const size_t offs = ggml_v3_set_scratch(serial.ctx.ctx, none);
        serial.tokens = ggml_v3_new_i32(serial.ctx.ctx, 0);
        ggml_v3_scratch area = {offs, serial.ctx.scratch_size, serial.ctx.scratch.get()};
        // The scratch area has to be back before the graph is built, because the estimate counts
        // the graph's data there and not in the pool.
        ggml_v3_set_scratch(serial.ctx.ctx, area);
    }
    // The last argument asks for no gradient storage; the graph is only evaluated forward.
    serial.cgraph = ggml_v3_new_graph_custom(serial.ctx.ctx, RWKV_MAX_NODES, false);
    RWKV_ENSURE(nullptr, RWKV_ERROR_ALLOC, serial.cgraph != nullptr, "Failed to allocate serial graph");
    RWKV_ENSURE_CHAIN(nullptr, RWKV_ERROR_GRAPH,
                      rwkv_build_serial_graph(serial.ctx.ctx, model, serial.tokens, inputs.get(), outputs.get(),
                                              logits, serial.cgraph, serial.counts));

    rwkv_context * rctx = new (std::nothrow) rwkv_context();
    RWKV_ENSURE(nullptr, RWKV_ERROR_CTX | RWKV_ERROR_ALLOC, rctx != nullptr, "Failed to allocate rwkv_context");
    // Nothing below can fail, so ownership can pass over piece by piece. The raw pointers stay
    // valid because none of the moves relocates a tensor.
    rctx->instance = std::move(instance);
    rctx->ctx = std::move(ctx);
    rctx->input_state = input;
    rctx->output_state = output;
    rctx->input_layers = std::move(inputs);
    rctx->output_layers = std::move(outputs);
    rctx->logits = logits;
    rctx->n_threads = n_threads;
    rctx->serial_graph = std::move(serial);
    // Takes the thread's current setting as the start value; a later change of the thread's switch
    // does not reach this context.
    rctx->print_errors = global_print_errors;
    return rctx;
}

extern "C" {

// Returns null on failure, with the reason in the thread's error word, since no context exists yet
// to hold it. The caller releases the result with rwkv_free.
rwkv_context * rwkv_init_from_file(const char * path, int n_threads) {
    global_last_error = RWKV_ERROR_NONE;
    std::shared_ptr<rwkv_instance> instance(new (std::nothrow) rwkv_instance());
    RWKV_ENSURE(nullptr, RWKV_ERROR_CTX | RWKV_ERROR_ALLOC, instance != nullptr, "Failed to allocate instance");
    RWKV_ENSURE(nullptr, RWKV_ERROR_ARGS, path != nullptr, "No model path given");
    RWKV_ENSURE_CHAIN(nullptr, 0, rwkv_instance_from_file(path, *instance));
    return rwkv_new_context_impl(std::move(instance), n_threads > 0 ? (uint32_t) n_threads : 1);
}

rwkv_context * rwkv_clone_context(rwkv_context * ctx, int n_threads) {
    if (!ctx) return nullptr;
    // The clone shares the weights but gets its own state tensors, logits and serial graph, so the
    // file is not read again. The state of the source context is not copied.
    rwkv_context * clone = rwkv_new_context_impl(ctx->instance, n_threads > 0 ? (uint32_t) n_threads : 1);
    if (clone) clone->print_errors = ctx->print_errors;
    return clone;
}

bool rwkv_gpu_offload_layers(rwkv_context * ctx, uint32_t n_layers) {
    printf("\nOffloading %u (or fewer) layers...", n_layers);
    if (!ctx) return false;
    // Without a usable device there is nothing to upload to; the weights stay on the CPU.
    if (!ggml_v3_cublas_loaded()) return false;
    // A request beyond the model's block count is cut down to it: 40 asked of a 24-block model
    // becomes 24.
    const uint64_t target = n_layers < ctx->instance->model.header.n_layer ? n_layers : ctx->instance->model.header.n_layer;
    // The count is a total and not an increment. After 2 blocks, asking for 4 uploads blocks 2 and
    // 3, while asking for 2 again changes nothing and returns false.
    if (ctx->gpu_layers >= target) return false;
    for (uint64_t i = ctx->gpu_layers; i < target; i++) {
        rwkv_layer & layer = ctx->instance->model.layers[i];
        // Only the seven weight matrices of a block move; the layer norm and time vectors stay on
        // the CPU.
        for (ggml_v3_tensor * t : {layer.att_key, layer.att_value, layer.att_receptance, layer.att_output,
                                   layer.ffn_key, layer.ffn_value, layer.ffn_receptance}) {
            t->backend = GGML_V3_BACKEND_GPU;
            ggml_v3_cuda_transform_tensor(t->data, t);
        }
        ctx->gpu_layers = i + 1;
    }
    return true;
}

void rwkv_init_state(const rwkv_context * ctx, float * state) {
    const uint32_t n_layer = ctx->instance->model.header.n_layer, n_embed = ctx->instance->model.header.n_embed;
    for (uint32_t i = 0; i < n_layer; i++) {
        float * block = state + (size_t) i * 5 * n_embed;
        memset(block, 0, sizeof(float) * 4 * n_embed);
        // The first four rows start at zero and the fifth, att_max, at -1e30. With n_embed = 4,
        // floats 0 to 15 of a block are 0 and floats 16 to 19 are -1e30. A buffer filled only with
        // zeros is therefore not a fresh state.
        for (uint32_t j = 0; j < n_embed; j++) block[4 * (size_t) n_embed + j] = -1e30f;
    }
}

}  // extern "C"

// A null state_in means a fresh start, not a continuation from the last call. Otherwise the buffer
// must hold rwkv_get_state_len floats.
static void rwkv_set_inputs(const rwkv_context * ctx, const float * state_in) {
    if (state_in) {
        memcpy(ctx->input_state->data, state_in, rwkv_nbytes_old(ctx->input_state));
    } else {
        rwkv_init_state(ctx, (float *) ctx->input_state->data);
    }
}

// Either pointer may be null to skip that result. As the input was copied before the computation
// and the output is copied after it, state_in and state_out may be the same buffer.
static void rwkv_get_outputs(const rwkv_context * ctx, float * state_out, float * logits_out) {
    if (state_out) memcpy(state_out, ctx->output_state->data, rwkv_nbytes_old(ctx->output_state));
    if (logits_out) memcpy(logits_out, ctx->logits->data, rwkv_nbytes_old(ctx->logits));
}

static void rwkv_compute(rwkv_context_graph & graph, int n_threads, bool logits) {
    // Cutting the counts makes the library stop before the logits part, which works because that
    // part was added last. The nodes behind the cut remain in the graph, and both counts are set
    // on every call, so a run without logits does not affect the next one.
    graph.cgraph->n_nodes = (int) (logits ? graph.counts.post_logits_nodes : graph.counts.pre_logits_nodes);
    graph.cgraph->n_leafs = (int) (logits ? graph.counts.post_logits_leafs : graph.counts.pre_logits_leafs);
    rwkv_graph_compute(graph.cgraph, n_threads);
}

// The context's counterpart of RWKV_ENSURE: it prints under the context's own switch and stores
// the flags there. It assigns them instead of adding them with OR, as each evaluation starts from
// a cleared word.
#define RWKV_CTX_ENSURE(ctx, ret, flags, cond, ...)                                              \
    do {                                                                                         \
        if (!(cond)) {                                                                           \
            (ctx)->last_error = (flags);                                                         \
            rwkv_report((ctx)->print_errors, __FILE__, __LINE__, #cond, __VA_ARGS__);            \
            return ret;                                                                          \
        }                                                                                        \
    } while (0)

extern "C" {

bool rwkv_eval(rwkv_context * ctx, int n_threads, uint32_t token, const float * state_in, float * state_out,
               float * logits_out) {
    if (!ctx) return false;
    ctx->last_error = RWKV_ERROR_NONE;
    const uint32_t n_vocab = ctx->instance->model.header.n_vocab;
    // Checked before any tensor is written, so a refused token leaves the context's state
    // untouched. With 100 entries, 99 passes and 100 does not.
    RWKV_CTX_ENSURE(ctx, false, RWKV_ERROR_ARGS, token < n_vocab, "Token (%d) is out of range (0 .. %zu)", (int) token,
                    (size_t) n_vocab - 1);
    rwkv_set_inputs(ctx, state_in);
    // The graph was built around this scalar, so changing its value is enough to evaluate another
    // token; the graph is reused as it is.
    ggml_v3_set_i32(ctx->serial_graph.tokens, (int32_t) token);
    rwkv_compute(ctx->serial_graph, n_threads, logits_out != nullptr);
    rwkv_get_outputs(ctx, state_out, logits_out);
    return true;
}

bool rwkv_eval_sequence(rwkv_context * ctx, int n_threads, const uint32_t * tokens, size_t sequence_len,
                        const float * state_in, float * state_out, float * logits_out) {
    if (!ctx) return false;
    ctx->last_error = RWKV_ERROR_NONE;
    const rwkv_model & model = ctx->instance->model;
    const uint32_t n_vocab = model.header.n_vocab;
    RWKV_CTX_ENSURE(ctx, false, RWKV_ERROR_ARGS, sequence_len > 0, "Sequence length is 0");
    // Null tokens are allowed: the call then only prepares the graph for this length, so that a
    // later evaluation does not pay for the build.
    if (tokens) {
        for (size_t i = 0; i < sequence_len; i++) {
            RWKV_CTX_ENSURE(ctx, false, RWKV_ERROR_ARGS, tokens[i] < n_vocab,
                            "Token at index %zu (%d) is out of range (0 .. %zu)", i, (int) tokens[i],
                            (size_t) n_vocab - 1);
        }
    }
    // The graph has a fixed node capacity; a longer sequence must be fed in parts.
    RWKV_CTX_ENSURE(ctx, false, RWKV_ERROR_GRAPH,
                    rwkv_sequence_graph_nodes(model.header.n_layer, sequence_len) <= RWKV_MAX_NODES,
                    "Sequence of %zu tokens does not fit a graph of %d nodes for %u blocks", sequence_len,
                    RWKV_MAX_NODES, (unsigned) model.header.n_layer);

    // One sequence graph is kept, for the last length used. Calls of equal length reuse it, while
    // alternating between two lengths rebuilds it each time.
    if (ctx->sequence_len != sequence_len) {
        rwkv_future_ctx future;
        // Here the tokens count as scratch data, unlike the serial graph's scalar, and they are
        // created below with the scratch area active.
        future.alloc(GGML_V3_TYPE_I32, sequence_len, 1);
        rwkv_future_sequence_graph(future, model, ctx->instance->ffn_key_size, sequence_len);
        rwkv_context_graph graph;
        graph.ctx = rwkv_ggml_v3_context(future);
        RWKV_ENSURE(false, RWKV_ERROR_CTX | RWKV_ERROR_ALLOC, graph.ctx.ctx != nullptr,
                    "Failed to allocate sequence graph context");
        graph.tokens = ggml_v3_new_tensor_1d(graph.ctx.ctx, GGML_V3_TYPE_I32, (int64_t) sequence_len);
        graph.cgraph = ggml_v3_new_graph_custom(graph.ctx.ctx, RWKV_MAX_NODES, false);
        RWKV_ENSURE(false, RWKV_ERROR_ALLOC, graph.cgraph != nullptr, "Failed to allocate sequence graph");
        RWKV_ENSURE_CHAIN(false, RWKV_ERROR_GRAPH,
                          rwkv_build_sequence_graph(graph.ctx.ctx, model, graph.tokens, ctx->input_layers.get(),
                                                    ctx->output_layers.get(), ctx->logits, graph.cgraph, graph.counts));
        // The old graph is replaced only once the new one is complete, and the length changes with
        // it. A failed build leaves the previous pair usable, at the price of holding both in
        // memory for a moment.
        ctx->sequence_graph = std::move(graph);
        ctx->sequence_len = sequence_len;
    }

    if (!tokens) return true;

    rwkv_set_inputs(ctx, state_in);
    // The byte count uses int32_t for the uint32_t input; the two have the same size, and the ids
    // were checked against n_vocab above.
    memcpy(ctx->sequence_graph.tokens->data, tokens, sequence_len * sizeof(int32_t));
    rwkv_compute(ctx->sequence_graph, n_threads, logits_out != nullptr);
    rwkv_get_outputs(ctx, state_out, logits_out);
    return true;
}

// This getter and the ones below read the shared model header and need a non-null ctx.
uint32_t rwkv_get_n_vocab(const rwkv_context * ctx) { return ctx->instance->model.header.n_vocab; }
uint32_t rwkv_get_n_embed(const rwkv_context * ctx) { return ctx->instance->model.header.n_embed; }
uint32_t rwkv_get_n_layer(const rwkv_context * ctx) { return ctx->instance->model.header.n_layer; }

size_t rwkv_get_state_len(const rwkv_context * ctx) {
    const rwkv_file_header & h = ctx->instance->model.header;
    // The cast comes first so that the product is computed in size_t. For n_embed = 768 and 12
    // blocks it is 46,080, counted in floats and not in bytes.
    return (size_t) h.n_embed * h.n_layer * 5;
}
size_t rwkv_get_state_buffer_element_count(const rwkv_context * ctx) { return rwkv_get_state_len(ctx); }
size_t rwkv_get_logits_len(const rwkv_context * ctx) { return ctx->instance->model.header.n_vocab; }
size_t rwkv_get_logits_buffer_element_count(const rwkv_context * ctx) { return rwkv_get_logits_len(ctx); }

// A null ctx addresses the thread's switch, which covers loading and gives new contexts their
// start value; otherwise only the given context changes.
void rwkv_set_print_errors(rwkv_context * ctx, bool print_errors) {
    if (ctx) {
        ctx->print_errors = print_errors;
    } else {
        global_print_errors = print_errors;
    }
}

bool rwkv_get_print_errors(const rwkv_context * ctx) { return ctx ? ctx->print_errors : global_print_errors; }

// Reading clears the word, so a second call returns RWKV_ERROR_NONE unless something failed in
// between. Pass null after a failed load, as there is no context to ask.
uint32_t rwkv_get_last_error(rwkv_context * ctx) {
    uint32_t & word = ctx ? ctx->last_error : global_last_error;
    const uint32_t value = word;
    word = RWKV_ERROR_NONE;
    return value;
}

// Deleting null does nothing, so a failed init may be passed straight on. The destructor takes
// care of the order of release.
void rwkv_free(rwkv_context * ctx) { delete ctx; }

const char * rwkv_get_system_info_string(void) {
    // Static so that the returned pointer outlives the call. The next call rewrites the text, so a
    // caller that wants to keep it should copy it.
    static std::string text;
    text.clear();
    const struct {
        const char * name;
        int value;
    } entries[] = {
        {"AVX", ggml_v3_cpu_has_avx()},         {"AVX2", ggml_v3_cpu_has_avx2()},
        {"AVX512", ggml_v3_cpu_has_avx512()},   {"FMA", ggml_v3_cpu_has_fma()},
        {"NEON", ggml_v3_cpu_has_neon()},       {"ARM_FMA", ggml_v3_cpu_has_arm_fma()},
        {"F16C", ggml_v3_cpu_has_f16c()},       {"FP16_VA", ggml_v3_cpu_has_fp16_va()},
        {"WASM_SIMD", ggml_v3_cpu_has_wasm_simd()}, {"BLAS", ggml_v3_cpu_has_blas()},
        {"SSE3", ggml_v3_cpu_has_sse3()},       {"VSX", ggml_v3_cpu_has_vsx()},
    };
    for (size_t i = 0; i < sizeof(entries) / sizeof(entries[0]); i++) {
        if (i > 0) text += ' ';
        text += entries[i].name;
        text += '=';
        text += std::to_string(entries[i].value);
    }
    return text.c_str();
}

}  // extern "C"
