// Sizing of the runtime's tensor contexts ahead of time: every builder has a twin here that
// charges, step by step, the objects, pool bytes and scratch bytes its builder will use.
#include "rwkv-impl.h"

#include <cstdint>
#include <cstring>

// Adds up what a graph will need without creating it. A rwkv_future_tensor carries just a type,
// width and height; its operations return the result's shape and add their cost to the
// rwkv_future_ctx passed in, which keeps separate totals for objects, pool bytes and scratch
// bytes. The graph functions chain these operations in the builders' order, so many results are
// dropped because only the charge matters. A change to a builder needs the same change here, or
// the totals no longer match. Data sizes are rounded up to 16 bytes, so 40 becomes 48.
static uint64_t rwkv_pad16(uint64_t n) { return (n + 15) & ~(uint64_t) 15; }

uint64_t rwkv_future_ctx::record_size() { return sizeof(ggml_v3_tensor); }
// This part of an object's cost is not included in memory_size; objects_count is the number to
// multiply it by.
uint64_t rwkv_future_ctx::object_header_size() { return ggml_v3_tensor_overhead() - sizeof(ggml_v3_tensor); }

size_t rwkv_future_tensor::size(ggml_v3_type type, uint64_t width, uint64_t height) {
    // Two u32 extents from a file can multiply past what a signed element count holds; such a
    // size is larger than any file, so it is given as the largest size there is.
    const unsigned __int128 elements = (unsigned __int128) width * height;
    // The cap of 2^48 elements also leaves 16 bits of room for the multiplication by the type size
    // in rwkv_nbytes_old.
    if (elements > ((unsigned __int128) 1 << 48)) return SIZE_MAX;
    ggml_v3_tensor t;
    memset(&t, 0, sizeof(t));
    t.type = type;
    t.ne[0] = (int64_t) width;
    t.ne[1] = (int64_t) height;
    // The element count is the product of four extents, so a zero left here would make the size 0.
    // The strides do stay zero, which leaves the element count to decide the result.
    t.ne[2] = 1;
    t.ne[3] = 1;
    return rwkv_nbytes_old(&t);
}

rwkv_future_tensor rwkv_future_ctx::declare(ggml_v3_type type, uint64_t width, uint64_t height) {
    return rwkv_future_tensor(type, width, height);
}

// The record is charged to the pool either way; use_scratch decides only where the padded data
// goes. An F32 row of 10 costs one record plus 48 bytes.
rwkv_future_tensor rwkv_future_ctx::alloc(ggml_v3_type type, uint64_t width, uint64_t height, bool use_scratch) {
    objects_count += 1;
    memory_size += record_size();
    const uint64_t bytes = rwkv_pad16(rwkv_future_tensor::size(type, width, height));
    if (use_scratch) {
        scratch_size += bytes;
    } else {
        memory_size += bytes;
    }
    return rwkv_future_tensor(type, width, height);
}

void rwkv_future_ctx::set_1d() {
    objects_count += 2;
    memory_size += 2 * record_size() + 32;
}

rwkv_future_tensor rwkv_future_tensor::dup(rwkv_future_ctx & ctx) const { return ctx.alloc(type, width, height); }

// A view shares its source's data, so it costs a record and no data bytes.
rwkv_future_tensor rwkv_future_tensor::view(rwkv_future_ctx & ctx) const {
    ctx.objects_count += 1;
    ctx.memory_size += rwkv_future_ctx::record_size();
    return *this;
}

rwkv_future_tensor rwkv_future_tensor::subview(rwkv_future_ctx & ctx, uint64_t w, uint64_t h) const {
    ctx.objects_count += 2;
    ctx.memory_size += 2 * rwkv_future_ctx::record_size() + 16;
    return rwkv_future_tensor(type, w, h);
}

// Unlike a view, a map has a result of its own: scratch is charged for the full shape, besides two
// records and 16 bytes in the pool.
rwkv_future_tensor rwkv_future_tensor::map(rwkv_future_ctx & ctx) const {
    ctx.objects_count += 2;
    ctx.memory_size += 2 * rwkv_future_ctx::record_size() + 16;
    ctx.scratch_size += rwkv_pad16(size(type, width, height));
    return *this;
}

rwkv_future_tensor rwkv_future_tensor::consume(rwkv_future_ctx & ctx, const rwkv_future_tensor &) {
    return dup(ctx);
}

rwkv_future_tensor rwkv_future_tensor::get_rows(rwkv_future_ctx & ctx, const rwkv_future_tensor & rows) const {
    return ctx.alloc(GGML_V3_TYPE_F32, width, rows.width);
}

// Each row of x gives one result row as wide as this matrix is high: a matrix 512 wide and 1024
// high with a 512 x 1 x gives 1024 x 1. The result is F32 whatever the matrix type.
rwkv_future_tensor rwkv_future_tensor::mul_mat(rwkv_future_ctx & ctx, const rwkv_future_tensor & x) const {
    return ctx.alloc(GGML_V3_TYPE_F32, height, x.height);
}

void rwkv_future_graph_work(rwkv_future_ctx & ctx, ggml_v3_type type, uint64_t ffn_key_height, uint64_t n_threads,
                            uint64_t sequence_len) {
    const ggml_v3_type mul_mat_type = type == GGML_V3_TYPE_F32 ? GGML_V3_TYPE_F32 : GGML_V3_TYPE_F16;
    const uint64_t threads = n_threads > 0 ? n_threads : 1;
    // The I8 type makes the width a byte count. With F16, a key height of 2048, 4 threads and one
    // token, that is 4 * 4096 + 64 * 3 = 16576 bytes.
    ctx.alloc(GGML_V3_TYPE_I8, threads * rwkv_future_tensor::size(mul_mat_type, ffn_key_height, sequence_len) +
                                   64 * (threads - 1));
}

// ---- twins of the building blocks ----

static rwkv_future_tensor rwkv_future_layer_norm(rwkv_future_ctx & ctx, const rwkv_future_tensor & x) {
    // norm, then the in-place multiply and add.
    rwkv_future_tensor y = x.dup(ctx);
    y.view(ctx);
    y.view(ctx);
    return y;
}

static void rwkv_future_carry_x(rwkv_future_ctx & ctx, rwkv_future_tensor & x, rwkv_future_tensor & x_prev,
                                rwkv_future_tensor & carry) {
    // x, x_prev and carry are all updated for the caller. A single token can take the old carry as
    // x_prev directly. A sequence needs a new x_prev, filled in two steps from the carry and from
    // all rows of x but one: for 3 rows of width 4, the subview spans 8 elements. Its new carry is
    // a single row.
    if (x.height == 1) {
        x = rwkv_future_layer_norm(ctx, x);
        x_prev = carry;
        carry = x;
    } else {
        x.dup(ctx);  // the repeated bias
        x.dup(ctx);  // the repeated weight
        x = rwkv_future_layer_norm(ctx, x);
        x_prev = x.dup(ctx);
        ctx.set_1d();
        x.subview(ctx, x.width * (x.height - 1));
        ctx.set_1d();
        carry = x.subview(ctx, x.width);
    }
}

// x * mix + x_prev * (1 - mix)
static rwkv_future_tensor rwkv_future_mix(rwkv_future_ctx & ctx, const rwkv_future_tensor & mix,
                                          const rwkv_future_tensor & x, const rwkv_future_tensor & x_prev) {
    // 1 - mix has the shape of mix, a single row, while the two products have the full shape of x.
    // The sum is made in place, hence the view.
    mix.map(ctx);
    x_prev.dup(ctx);
    rwkv_future_tensor y = x.dup(ctx);
    return y.view(ctx);
}

static void rwkv_future_att_rkv(rwkv_future_ctx & ctx, const rwkv_future_tensor & mix, const rwkv_future_tensor & matrix,
                                const rwkv_future_tensor & x, const rwkv_future_tensor & x_prev,
                                rwkv_future_tensor & r, rwkv_future_tensor & k, rwkv_future_tensor & v) {
    const rwkv_future_tensor xk = rwkv_future_mix(ctx, mix, x, x_prev);
    const rwkv_future_tensor xv = rwkv_future_mix(ctx, mix, x, x_prev);
    const rwkv_future_tensor xr = rwkv_future_mix(ctx, mix, x, x_prev);
    // One mix and one matrix shape stand for r, k and v alike, so their weights must agree in type
    // and size. Only r passes through a further map.
    r = matrix.mul_mat(ctx, xr).map(ctx);
    k = matrix.mul_mat(ctx, xk);
    v = matrix.mul_mat(ctx, xv);
}

static rwkv_future_tensor rwkv_future_att_wkv(rwkv_future_ctx & ctx, const rwkv_future_tensor & k) {
    // 13 new tensors, 6 maps and 4 in-place adds, all of k's shape.
    for (int i = 0; i < 13; i++) k.dup(ctx);
    // In total the function charges 29 objects and 19 times k's padded data in scratch; for an F32
    // row of 1024 that is 19 * 4096 = 77824 bytes.
    for (int i = 0; i < 6; i++) k.map(ctx);
    for (int i = 0; i < 4; i++) k.view(ctx);
    return k;
}

static rwkv_future_tensor rwkv_future_ffn(rwkv_future_ctx & ctx, const rwkv_future_tensor & mix,
                                          const rwkv_future_tensor & matrix, const rwkv_future_tensor & key,
                                          const rwkv_future_tensor & value, rwkv_future_tensor x,
                                          rwkv_future_tensor carry) {
    rwkv_future_tensor x_prev;
    rwkv_future_carry_x(ctx, x, x_prev, carry);
    const rwkv_future_tensor xk = rwkv_future_mix(ctx, mix, x, x_prev);
    const rwkv_future_tensor xr = rwkv_future_mix(ctx, mix, x, x_prev);
    const rwkv_future_tensor r = matrix.mul_mat(ctx, xr).map(ctx);
    // k is as high as the key matrix, often the widest result here, and the two steps after it
    // work in place.
    const rwkv_future_tensor k = key.mul_mat(ctx, xk).view(ctx).view(ctx);
    value.mul_mat(ctx, k);
    return r.view(ctx);
}

namespace {
struct rwkv_future_shapes {
    rwkv_future_tensor mix, matrix, key, value, head, carry;
    uint64_t n_embed;
    ggml_v3_type key_type;
};
}  // namespace

static rwkv_future_shapes rwkv_future_model_shapes(const rwkv_model & model, uint64_t ffn_key_height) {
    rwkv_future_shapes s;
    const uint64_t E = model.header.n_embed;
    // Layer 0 stands for every layer, so the model must have at least one and the layers must
    // share their shapes. ffn_key_height replaces the height of that layer's own key tensor.
    const rwkv_layer & layer = model.layers[0];
    s.n_embed = E;
    s.mix = rwkv_future_tensor(layer.att_time_mix_k);
    s.matrix = rwkv_future_tensor(layer.att_key);
    s.key = rwkv_future_tensor(layer.ffn_key);
    s.key.height = ffn_key_height;
    s.value = rwkv_future_tensor(layer.ffn_value);
    s.head = rwkv_future_tensor(model.head);
    s.carry = rwkv_future_tensor(GGML_V3_TYPE_F32, E, 1);
    s.key_type = layer.ffn_key->type;
    return s;
}

void rwkv_future_serial_graph(rwkv_future_ctx & ctx, const rwkv_model & model, uint64_t ffn_key_height,
                              uint64_t n_threads) {
    const rwkv_future_shapes s = rwkv_future_model_shapes(model, ffn_key_height);
    const rwkv_future_tensor tokens = ctx.alloc(GGML_V3_TYPE_I32, 1, 1, false);
    rwkv_future_tensor x = rwkv_future_tensor(model.emb).get_rows(ctx, tokens);
    x = rwkv_future_layer_norm(ctx, x);

    for (uint32_t i = 0; i < model.header.n_layer; i++) {
        // attention half
        rwkv_future_tensor xa = x, x_prev, carry = s.carry, r, k, v;
        // xa and carry are copies, so x keeps its shape for the in-place add after the attention
        // half and s.carry is fresh for the feed-forward half.
        rwkv_future_carry_x(ctx, xa, x_prev, carry);
        rwkv_future_att_rkv(ctx, s.mix, s.matrix, xa, x_prev, r, k, v);
        const rwkv_future_tensor wkv = rwkv_future_att_wkv(ctx, k);
        s.matrix.mul_mat(ctx, r.dup(ctx));
        x.view(ctx);
        rwkv_future_ffn(ctx, s.mix, s.matrix, s.key, s.value, x, s.carry);
        for (int j = 0; j < 6; j++) x.view(ctx);
        (void) wkv;
    }

    x = rwkv_future_layer_norm(ctx, x);
    rwkv_future_graph_work(ctx, s.key_type, ffn_key_height, n_threads, 1);
    s.head.mul_mat(ctx, x).view(ctx);
}

void rwkv_future_sequence_graph(rwkv_future_ctx & ctx, const rwkv_model & model, uint64_t ffn_key_height,
                                uint64_t sequence_len) {
    const rwkv_future_shapes s = rwkv_future_model_shapes(model, ffn_key_height);
    const uint64_t E = s.n_embed;
    const rwkv_future_tensor tokens = ctx.alloc(GGML_V3_TYPE_I32, sequence_len, 1);
    rwkv_future_tensor x = rwkv_future_tensor(model.emb).get_rows(ctx, tokens);
    // These two match the repeated bias and weight in rwkv_future_carry_x: with several rows, the
    // norm's weights are spread to the full shape first.
    x.dup(ctx);
    x.dup(ctx);
    x = rwkv_future_layer_norm(ctx, x);

    for (uint32_t i = 0; i < model.header.n_layer; i++) {
        rwkv_future_tensor x0 = x, x_prev, carry = s.carry, r, k, v;
        rwkv_future_carry_x(ctx, x0, x_prev, carry);
        rwkv_future_att_rkv(ctx, s.mix, s.matrix, x0, x_prev, r, k, v);
        const rwkv_future_tensor row(GGML_V3_TYPE_F32, E, 1);
        // The wkv step runs token by token on single rows, so objects grow with the sequence: 6
        // for the subviews, 29 for wkv and 1 for the view make 36 per token, or 2304 per layer for
        // 64 tokens.
        for (uint64_t t = 0; t < sequence_len; t++) {
            k.subview(ctx, E);
            v.subview(ctx, E);
            x_prev.subview(ctx, E);
            rwkv_future_att_wkv(ctx, row);
            row.view(ctx);
        }
        s.matrix.mul_mat(ctx, r.dup(ctx));
        x.view(ctx);
        rwkv_future_ffn(ctx, s.mix, s.matrix, s.key, s.value, x, s.carry);
        for (int j = 0; j < 6; j++) x.view(ctx);
    }

    // Just one row goes on to the head, so the output cost does not grow with sequence_len.
    x = x.subview(ctx, E);
    x = rwkv_future_layer_norm(ctx, x);
    rwkv_future_graph_work(ctx, s.key_type, ffn_key_height, 1, sequence_len);
    s.head.mul_mat(ctx, x).view(ctx);
}

void rwkv_future_context_tensors(rwkv_future_ctx & ctx, const rwkv_model & model) {
    const uint64_t E = model.header.n_embed, n_layer = model.header.n_layer;
    const rwkv_future_tensor state = ctx.alloc(GGML_V3_TYPE_F32, n_layer * 5 * E);
    ctx.alloc(GGML_V3_TYPE_F32, n_layer * 5 * E);
    ctx.alloc(GGML_V3_TYPE_F32, model.header.n_vocab);
    // Ten views per layer, five for each of the two state-sized tensors, charged through one since
    // the cost is the same. With 24 layers that is 240 subviews, or 480 objects.
    for (uint64_t i = 0; i < n_layer * 10; i++) state.subview(ctx, E);
}
