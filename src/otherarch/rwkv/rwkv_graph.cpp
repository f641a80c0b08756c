// The RWKV graphs on the v3 tensor library: one-token (serial) and many-token (sequence) graphs
// over a recurrent state of five vectors per block.
#include "rwkv-impl.h"
#include "rwkv_wkv.h"

#include <cmath>

extern "C" {

// Builds compute graphs out of tensor nodes; none of the arithmetic runs here. A block normalizes
// its input, blends it with the input of the token before, runs an attention half and then a
// feed-forward half, and adds each result back onto x. The recurrent state travels as a local
// struct of tensor pointers, which the helpers redirect to new nodes through reference parameters
// until rwkv_store_state queues the copies into the output tensors. Because several steps
// overwrite memory in place, the order in which nodes enter the graph is part of the result.
void rwkv_exp_impl(const int n, float * dst, const float * src) {
    for (int i = 0; i < n; i++) dst[i] = expf(src[i]);
}

void rwkv_1_minus_x_impl(const int n, float * dst, const float * src) {
    for (int i = 0; i < n; i++) dst[i] = 1.0f - src[i];
}

void rwkv_sigmoid_impl(const int n, float * dst, const float * src) {
    for (int i = 0; i < n; i++) dst[i] = 1.0f / (1.0f + expf(-src[i]));
}

void rwkv_max_impl(const int n, float * dst, const float * src0, const float * src1) {
    for (int i = 0; i < n; i++) dst[i] = fmaxf(src0[i], src1[i]);
}

}  // extern "C"

static ggml_v3_tensor * rwkv_exp(ggml_v3_context * ctx, ggml_v3_tensor * x) {
    return ggml_v3_map_unary_f32(ctx, x, rwkv_exp_impl);
}
static ggml_v3_tensor * rwkv_1_minus_x(ggml_v3_context * ctx, ggml_v3_tensor * x) {
    return ggml_v3_map_unary_f32(ctx, x, rwkv_1_minus_x_impl);
}
static ggml_v3_tensor * rwkv_sigmoid(ggml_v3_context * ctx, ggml_v3_tensor * x) {
    return ggml_v3_map_unary_f32(ctx, x, rwkv_sigmoid_impl);
}
static ggml_v3_tensor * rwkv_max(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b) {
    return ggml_v3_map_binary_f32(ctx, a, b, rwkv_max_impl);
}

// Only the norm makes a new tensor; the scale and the shift overwrite that result, so the x passed
// in stays intact for the later residual add. Callers with more than one row repeat weight and
// bias to the shape of x first.
static ggml_v3_tensor * rwkv_layer_norm(ggml_v3_context * ctx, ggml_v3_tensor * x, ggml_v3_tensor * weight,
                                        ggml_v3_tensor * bias) {
    return ggml_v3_add_inplace(ctx, ggml_v3_mul_inplace(ctx, ggml_v3_norm(ctx, x, 1e-5f), weight), bias);
}

// Layer norm plus token shift: x_prev row t is the normalized input of token t - 1, row 0 the carry.
static void rwkv_carry_x(ggml_v3_context * ctx, ggml_v3_tensor * weight, ggml_v3_tensor * bias, ggml_v3_tensor *& x,
                         ggml_v3_tensor *& x_prev, ggml_v3_tensor *& carry) {
    const size_t n_embed = (size_t) x->ne[0];
    const size_t sequence_len = (size_t) x->ne[1];
    // A single row needs no shifted tensor: the incoming carry itself becomes x_prev, and it has
    // to be taken before carry is redirected to the new x.
    if (sequence_len == 1) {
        x = rwkv_layer_norm(ctx, x, weight, bias);
        x_prev = carry;
        carry = x;
    } else {
        ggml_v3_tensor * b = ggml_v3_repeat(ctx, bias, x);
        ggml_v3_tensor * w = ggml_v3_repeat(ctx, weight, x);
        x = rwkv_layer_norm(ctx, x, w, b);
        x_prev = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, (int64_t) n_embed, (int64_t) sequence_len);
        // x_prev is reassigned to the result of both writes, so whatever reads it depends on them;
        // the bare new tensor would leave the writes out of the graph.
        x_prev = ggml_v3_set_1d_inplace(ctx, x_prev, carry, 0);
        // With three tokens, rows 0 and 1 of x go to rows 1 and 2: the view spans n_embed * 2
        // elements and the write starts one row, n_embed * 4 bytes, into the tensor.
        x_prev = ggml_v3_set_1d_inplace(ctx, x_prev, ggml_v3_view_1d(ctx, x, (int64_t) (n_embed * (sequence_len - 1)), 0),
                                        n_embed * sizeof(float));
        // The new carry is a view of the last row and not a copy, so the normalized x must stay
        // unmodified until rwkv_store_state's copy has run.
        carry = ggml_v3_view_1d(ctx, x, (int64_t) n_embed, n_embed * (sequence_len - 1) * sizeof(float));
    }
}


namespace {

// The v3 library's face for the recurrence shared with the v2 runtime.
struct rwkv_v3_ops {
    using context = ggml_v3_context;
    using tensor = ggml_v3_tensor;
    static tensor * add(context * c, tensor * a, tensor * b) { return ggml_v3_add(c, a, b); }
    // Writes the sum into the memory of a, whereas add makes a new tensor; the two cannot be
    // swapped where a is read again.
    static tensor * add_inplace(context * c, tensor * a, tensor * b) { return ggml_v3_add_inplace(c, a, b); }
    static tensor * mul(context * c, tensor * a, tensor * b) { return ggml_v3_mul(c, a, b); }
    static tensor * sub(context * c, tensor * a, tensor * b) { return ggml_v3_sub(c, a, b); }
    static tensor * div(context * c, tensor * a, tensor * b) { return ggml_v3_div(c, a, b); }
    static tensor * exp(context * c, tensor * a) { return rwkv_exp(c, a); }
    static tensor * max(context * c, tensor * a, tensor * b) { return rwkv_max(c, a, b); }
    static tensor * one_minus_x(context * c, tensor * a) { return rwkv_1_minus_x(c, a); }
};

}  // namespace

static ggml_v3_tensor * rwkv_mix(ggml_v3_context * ctx, ggml_v3_tensor * mix, ggml_v3_tensor * x,
                                 ggml_v3_tensor * x_prev) {
    return rwkv_token_mix<rwkv_v3_ops>(ctx, mix, x, x_prev);
}

// Fills r, k and v with graph nodes for however many rows x has. The sigmoid puts r between 0 and
// 1, so it can gate the average it is later multiplied with; k and v stay plain projections.
static void rwkv_att_rkv(ggml_v3_context * ctx, const rwkv_layer & layer, ggml_v3_tensor * x, ggml_v3_tensor * x_prev,
                         ggml_v3_tensor *& r, ggml_v3_tensor *& k, ggml_v3_tensor *& v) {
    ggml_v3_tensor * xk = rwkv_mix(ctx, layer.att_time_mix_k, x, x_prev);
    ggml_v3_tensor * xv = rwkv_mix(ctx, layer.att_time_mix_v, x, x_prev);
    ggml_v3_tensor * xr = rwkv_mix(ctx, layer.att_time_mix_r, x, x_prev);
    r = rwkv_sigmoid(ctx, ggml_v3_mul_mat(ctx, layer.att_receptance, xr));
    k = ggml_v3_mul_mat(ctx, layer.att_key, xk);
    v = ggml_v3_mul_mat(ctx, layer.att_value, xv);
}

// num, den and max go in as the state before this token and, being references, name the state
// after it on return. Calls for successive tokens therefore chain through them.
static ggml_v3_tensor * rwkv_att_wkv(ggml_v3_context * ctx, ggml_v3_tensor * time_first, ggml_v3_tensor * time_decay,
                                     ggml_v3_tensor * k, ggml_v3_tensor * v, ggml_v3_tensor *& num,
                                     ggml_v3_tensor *& den, ggml_v3_tensor *& max) {
    return rwkv_wkv<rwkv_v3_ops>(ctx, time_first, time_decay, k, v, num, den, max);
}

// Used by the serial graph only, because the average takes k and v as single vectors; the sequence
// graph spells out the same steps with a loop over rows. The residual add is left to the caller.
static ggml_v3_tensor * rwkv_att(ggml_v3_context * ctx, ggml_v3_tensor * x, const rwkv_layer & layer,
                                 rwkv_layer_state & state) {
    ggml_v3_tensor * x_prev;
    rwkv_carry_x(ctx, layer.ln1_weight, layer.ln1_bias, x, x_prev, state.att_shift);
    ggml_v3_tensor *r, *k, *v;
    rwkv_att_rkv(ctx, layer, x, x_prev, r, k, v);
    ggml_v3_tensor * wkv =
        rwkv_att_wkv(ctx, layer.att_time_first, layer.att_time_decay, k, v, state.att_num, state.att_den, state.att_max);
    return ggml_v3_mul_mat(ctx, layer.att_output, ggml_v3_mul(ctx, r, wkv));
}

// Serves both graphs: apart from the shift inside rwkv_carry_x, no step here passes a value from
// one row to the next.
static ggml_v3_tensor * rwkv_ffn(ggml_v3_context * ctx, ggml_v3_tensor * x, const rwkv_layer & layer,
                                 rwkv_layer_state & state) {
    ggml_v3_tensor * x_prev;
    rwkv_carry_x(ctx, layer.ln2_weight, layer.ln2_bias, x, x_prev, state.ffn_shift);
    ggml_v3_tensor * xk = rwkv_mix(ctx, layer.ffn_time_mix_k, x, x_prev);
    ggml_v3_tensor * xr = rwkv_mix(ctx, layer.ffn_time_mix_r, x, x_prev);
    ggml_v3_tensor * r = rwkv_sigmoid(ctx, ggml_v3_mul_mat(ctx, layer.ffn_receptance, xr));
    // Relu and square overwrite the fresh product, which has no other reader. A projected 3
    // becomes 9 and a projected -2 becomes 0.
    ggml_v3_tensor * k = ggml_v3_sqr_inplace(ctx, ggml_v3_relu_inplace(ctx, ggml_v3_mul_mat(ctx, layer.ffn_key, xk)));
    return ggml_v3_mul_inplace(ctx, r, ggml_v3_mul_mat(ctx, layer.ffn_value, k));
}

// Each expand also pulls in the nodes its copy depends on that are not in the graph yet. It must
// come after both halves, when state names the updated values.
static void rwkv_store_state(ggml_v3_context * ctx, ggml_v3_cgraph * cgraph, const rwkv_layer_state & state,
                             const rwkv_layer_state & output) {
    ggml_v3_build_forward_expand(cgraph, ggml_v3_cpy(ctx, state.ffn_shift, output.ffn_shift));
    ggml_v3_build_forward_expand(cgraph, ggml_v3_cpy(ctx, state.att_shift, output.att_shift));
    ggml_v3_build_forward_expand(cgraph, ggml_v3_cpy(ctx, state.att_num, output.att_num));
    ggml_v3_build_forward_expand(cgraph, ggml_v3_cpy(ctx, state.att_den, output.att_den));
    ggml_v3_build_forward_expand(cgraph, ggml_v3_cpy(ctx, state.att_max, output.att_max));
}

// The first snapshot is taken once the state copies of all blocks are in, so the nodes beyond it
// are those that only the logits need.
static void rwkv_record(const ggml_v3_cgraph * cgraph, uint64_t & nodes, uint64_t & leafs) {
    nodes = (uint64_t) cgraph->n_nodes;
    leafs = (uint64_t) cgraph->n_leafs;
}

bool rwkv_build_serial_graph(ggml_v3_context * ctx, const rwkv_model & model, ggml_v3_tensor * tokens,
                             const rwkv_layer_state * inputs, rwkv_layer_state * outputs, ggml_v3_tensor * logits,
                             ggml_v3_cgraph * cgraph, rwkv_graph_counts & counts) {
    ggml_v3_tensor * x = ggml_v3_get_rows(ctx, model.emb, tokens);
    x = rwkv_layer_norm(ctx, x, model.ln0_weight, model.ln0_bias);

    for (uint32_t i = 0; i < model.header.n_layer; i++) {
        const rwkv_layer & layer = model.layers[i];
        // A copy of the pointers: the halves redirect state to new nodes while inputs[i] keeps
        // naming the input tensors.
        rwkv_layer_state state = inputs[i];
        // The sum overwrites x. That is sound because the attention result is an operand of the
        // add, so everything that reads the old x is computed first.
        x = ggml_v3_add_inplace(ctx, x, rwkv_att(ctx, x, layer, state));
        x = ggml_v3_add_inplace(ctx, x, rwkv_ffn(ctx, x, layer, state));
        rwkv_store_state(ctx, cgraph, state, outputs[i]);
    }
    rwkv_record(cgraph, counts.pre_logits_nodes, counts.pre_logits_leafs);

    x = rwkv_layer_norm(ctx, x, model.ln_out_weight, model.ln_out_bias);
    ggml_v3_build_forward_expand(cgraph, ggml_v3_cpy(ctx, ggml_v3_mul_mat(ctx, model.head, x), logits));
    rwkv_record(cgraph, counts.post_logits_nodes, counts.post_logits_leafs);
    return true;
}

// For 2 blocks and 10 tokens this gives 2 * (270 + 68) + 16 = 692. A new node in the per-token
// loop or in either half has to be counted here too.
uint64_t rwkv_sequence_graph_nodes(uint32_t n_layer, uint64_t sequence_len) {
    // Per block: 27 nodes per token (three row views, the 23 operations of the average and the
    // copy of its row) and 68 for the rest of the two halves; the embedding and the head
    // add at most 16.
    return (uint64_t) n_layer * (27 * sequence_len + 68) + 16;
}

// Needs at least one token, since the last row is found at sequence_len - 1. Rows are processed
// together except in the average, where each token needs the state left by the one before.
bool rwkv_build_sequence_graph(ggml_v3_context * ctx, const rwkv_model & model, ggml_v3_tensor * tokens,
                               const rwkv_layer_state * inputs, rwkv_layer_state * outputs, ggml_v3_tensor * logits,
                               ggml_v3_cgraph * cgraph, rwkv_graph_counts & counts) {
    const uint32_t n_embed = model.header.n_embed;
    const size_t sequence_len = (size_t) tokens->ne[0];

    ggml_v3_tensor * x = ggml_v3_get_rows(ctx, model.emb, tokens);
    {
        ggml_v3_tensor * b = ggml_v3_repeat(ctx, model.ln0_bias, x);
        ggml_v3_tensor * w = ggml_v3_repeat(ctx, model.ln0_weight, x);
        x = rwkv_layer_norm(ctx, x, w, b);
    }

    for (uint32_t i = 0; i < model.header.n_layer; i++) {
        const rwkv_layer & layer = model.layers[i];
        rwkv_layer_state state = inputs[i];

        // x0 is a second pointer, so that rwkv_carry_x can redirect it to the normalized rows
        // while x keeps the original ones for the residual add.
        ggml_v3_tensor *x0 = x, *x_prev;
        rwkv_carry_x(ctx, layer.ln1_weight, layer.ln1_bias, x0, x_prev, state.att_shift);
        ggml_v3_tensor *r, *k, *v;
        rwkv_att_rkv(ctx, layer, x0, x_prev, r, k, v);
        // x_prev is overwritten by the wkv rows below; r reads it and must be computed first.
        ggml_v3_build_forward_expand(cgraph, r);

        for (size_t t = 0; t < sequence_len; t++) {
            // Views take byte offsets: with n_embed 1024, row 3 starts at 3 * 1024 * 4 = 12288.
            const size_t offset = t * n_embed * sizeof(float);
            ggml_v3_tensor * kt = ggml_v3_view_1d(ctx, k, n_embed, offset);
            ggml_v3_tensor * vt = ggml_v3_view_1d(ctx, v, n_embed, offset);
            ggml_v3_tensor * xt = ggml_v3_view_1d(ctx, x_prev, n_embed, offset);
            ggml_v3_tensor * wkv = rwkv_att_wkv(ctx, layer.att_time_first, layer.att_time_decay, kt, vt, state.att_num,
                                                state.att_den, state.att_max);
            // The averages reuse the rows of x_prev. The later product reads x_prev without
            // depending on these copies, so they must enter the graph here, ahead of it.
            ggml_v3_build_forward_expand(cgraph, ggml_v3_cpy(ctx, wkv, xt));
        }

        // x_prev now holds one average per row, which makes this the same gated product as in
        // rwkv_att.
        x = ggml_v3_add_inplace(ctx, x, ggml_v3_mul_mat(ctx, layer.att_output, ggml_v3_mul(ctx, r, x_prev)));
        x = ggml_v3_add_inplace(ctx, x, rwkv_ffn(ctx, x, layer, state));
        rwkv_store_state(ctx, cgraph, state, outputs[i]);
    }
    rwkv_record(cgraph, counts.pre_logits_nodes, counts.pre_logits_leafs);

    // Logits are made for the last token only: with 8 tokens the view starts at row 7. Being one
    // row, it also needs no repeated weight and bias.
    x = ggml_v3_view_1d(ctx, x, n_embed, n_embed * sizeof(float) * (sequence_len - 1));
    x = rwkv_layer_norm(ctx, x, model.ln_out_weight, model.ln_out_bias);
    ggml_v3_build_forward_expand(cgraph, ggml_v3_cpy(ctx, ggml_v3_mul_mat(ctx, model.head, x), logits));
    rwkv_record(cgraph, counts.post_logits_nodes, counts.post_logits_leafs);
    return true;
}
