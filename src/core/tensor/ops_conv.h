// Image-to-column, the convolutions composed over it, transposed convolutions, pooling, padding,
// upscaling and sorting.
#pragma once

#include "core/tensor/ops_common.h"
#include "core/tensor/ops_layout.h"
#include "core/tensor/ops_nn.h"

namespace lectern::core::tensor::ops {

// Counts the kernel positions along one axis; a kernel of ks taps with dilation d spans d * (ks -
// 1) + 1 inputs. For ins 5, ks 3, p 1 and d 1, stride 1 gives 5 and stride 2 gives 4 / 2 + 1 = 3.
// The division is integral, so s must not be zero.
inline int64_t conv_output_size(int64_t ins, int64_t ks, int s, int p, int d) {
    return (ins + 2 * p - d * (ks - 1) - 1) / s + 1;
}

// Pooled width, computed in single precision and truncated.
inline int64_t pool_output_size(int64_t ins, int ks, int s, float p) {
    // The float p makes the whole expression floating point, so half paddings count: ins 7, ks 2,
    // s 2 and p 0.5 give 6 / 2 + 1 = 4. A partial last step is dropped: ins 8, ks 3, s 2 and p 0
    // give 3.5, cut to 3.
    return (int64_t)((ins + 2 * p - ks) / s + 1);
}

// Lays out each input patch under the kernel as one row of the result, so that a convolution
// becomes a matrix product. Only the shape of the kernel a enters the result's shape, and the
// result is F16 whatever the type of b. The channel axis is 2 in the 2D case and 1 otherwise, and
// must agree between a and b.
template <typename P>
tensor_of<P> * im2col(context_of<P> * ctx, tensor_of<P> * a, tensor_of<P> * b, int s0, int s1, int p0, int p1, int d0,
                      int d1, bool is_2D) {
    if (is_2D) {
        LECTERN_KASSERT(P, a->ne[2] == b->ne[2]);
    } else {
        LECTERN_KASSERT(P, a->ne[1] == b->ne[1]);
    }
    // The convolutions composed over this node stop here too when their kernel or input has a
    // gradient.
    refuse_grad<P>(has_grad(a) || has_grad(b));

    // Must stay conditional: conv_1d passes 0 for s1, which would be a division by zero here.
    const int64_t OH = is_2D ? conv_output_size(b->ne[1], a->ne[1], s1, p1, d1) : 0;
    const int64_t OW = conv_output_size(b->ne[0], a->ne[0], s0, p0, d0);

    tensor_of<P> * result =
        new_tensor_4d<P>(ctx, P::F16, is_2D ? (a->ne[2] * a->ne[1] * a->ne[0]) : a->ne[1] * a->ne[0], OW,
                         is_2D ? OH : b->ne[2], is_2D ? b->ne[3] : 1);
    const int32_t words[] = {s0, s1, p0, p1, d0, d1, is_2D ? 1 : 0};
    set_words(result, words);
    result->grad = nullptr;
    set_srcs(result, opcode::IM2COL, a, b);
    return result;
}

// a: [K, IC, OC] kernel, b: [L, IC, N] input -> [OW, OC, N]
template <typename P>
tensor_of<P> * conv_1d(context_of<P> * ctx, tensor_of<P> * a, tensor_of<P> * b, int s0, int p0, int d0) {
    tensor_of<P> * x = im2col<P>(ctx, a, b, s0, 0, p0, 0, d0, 0, false);  // [IC*K, OW, N]
    // Both operands have rows of IC*K elements, which the product sums over. With K 3, IC 4, OC 8,
    // L 10, N 2, stride 1, padding 1 and dilation 1, x is [12, 10, 2] and the product is [20, 8].
    tensor_of<P> * result = mul_mat<P>(ctx, reshape_2d<P>(ctx, x, x->ne[0], x->ne[2] * x->ne[1]),
                                       reshape_2d<P>(ctx, a, a->ne[0] * a->ne[1], a->ne[2]));  // [OW*N, OC]
    const int64_t OW = x->ne[1], N = x->ne[2], OC = a->ne[2];
    // With a single batch, swapping the channel and batch axes would move no element, so a reshape
    // is enough and the copy is saved.
    if (N == 1) {
        return reshape_3d<P>(ctx, result, OW, OC, N);
    }
    // the product's rows run over (OW, N): bring the channel axis in front of the batch axis
    result = reshape_3d<P>(ctx, result, OW, N, OC);
    // permute only reorders the axes of a view; cont then writes the elements out in the new
    // order, [OW, OC, N].
    return cont<P>(ctx, permute<P>(ctx, result, 0, 2, 1, 3));
}

// a: [KW, KH, IC, OC] kernel, b: [W, H, IC, N] input -> [OW, OH, OC, N]
template <typename P>
tensor_of<P> * conv_2d(context_of<P> * ctx, tensor_of<P> * a, tensor_of<P> * b, int s0, int s1, int p0, int p1, int d0,
                       int d1) {
    tensor_of<P> * x = im2col<P>(ctx, a, b, s0, s1, p0, p1, d0, d1, true);  // [IC*KH*KW, OW, OH, N]
    tensor_of<P> * result =
        mul_mat<P>(ctx, reshape_2d<P>(ctx, x, x->ne[0], x->ne[3] * x->ne[2] * x->ne[1]),
                   reshape_2d<P>(ctx, a, a->ne[0] * a->ne[1] * a->ne[2], a->ne[3]));  // [OW*OH*N, OC]
    const int64_t OW = x->ne[1], OH = x->ne[2], N = x->ne[3], OC = a->ne[3];
    if (N == 1) {
        return reshape_4d<P>(ctx, result, OW, OH, OC, N);
    }
    // the product's rows run over (OW, OH, N): bring the channel axis in front of the batch axis
    result = reshape_4d<P>(ctx, result, OW, OH, N, OC);
    // Axes 2 and 3 trade places, from [OW, OH, N, OC] to [OW, OH, OC, N], and cont packs the
    // result.
    return cont<P>(ctx, permute<P>(ctx, result, 0, 1, 3, 2));
}

// One kernel plane per channel.
template <typename P>
tensor_of<P> * conv_depthwise_2d(context_of<P> * ctx, tensor_of<P> * a, tensor_of<P> * b, int s0, int s1, int p0,
                                 int p1, int d0, int d1) {
    // The channels are folded into the last axis, leaving a channel extent of 1 in both kernel and
    // input, so im2col gathers patches from one channel at a time.
    tensor_of<P> * new_a = reshape_4d<P>(ctx, a, a->ne[0], a->ne[1], 1, a->ne[2] * a->ne[3]);
    tensor_of<P> * x = im2col<P>(ctx, new_a, reshape_4d<P>(ctx, b, b->ne[0], b->ne[1], 1, b->ne[2] * b->ne[3]), s0, s1,
                                 p0, p1, d0, d1, true);
    // Axis 2 now holds the channels in both operands, so the product pairs each channel with its
    // own kernel plane and repeats the kernel over the batches in axis 3. The kernel comes first
    // and has one row per channel, so the product is [1, OW*OH, channels, N].
    tensor_of<P> * result =
        mul_mat<P>(ctx, reshape_4d<P>(ctx, new_a, new_a->ne[0] * new_a->ne[1], new_a->ne[2], new_a->ne[3], 1),
                   reshape_4d<P>(ctx, x, x->ne[0], x->ne[2] * x->ne[1], b->ne[2], b->ne[3]));
    return reshape_4d<P>(ctx, result, x->ne[1], x->ne[2], b->ne[2], b->ne[3]);
}

// The kernel a is [K, OC, IC], with the input channels last. Each input step moves the output by
// s0 and the last one adds a whole kernel: 4 inputs, stride 2 and K 3 give 3 * 2 + 3 = 9. The
// length formula has no padding or dilation term, hence the checks on p0 and d0.
template <typename P>
tensor_of<P> * conv_transpose_1d(context_of<P> * ctx, tensor_of<P> * a, tensor_of<P> * b, int s0, int p0, int d0) {
    LECTERN_KCHECK(P, is_matrix(b), "ggml_is_matrix(b)");
    LECTERN_KASSERT(P, a->ne[2] == b->ne[1]);
    LECTERN_KASSERT(P, a->ne[3] == 1);
    LECTERN_KASSERT(P, p0 == 0);
    LECTERN_KASSERT(P, d0 == 1);
    refuse_grad<P>(has_grad(a) || has_grad(b));
    tensor_of<P> * result = new_tensor_4d<P>(ctx, P::F32, (b->ne[0] - 1) * s0 + a->ne[0], a->ne[1], b->ne[2], 1);
    const int32_t words[] = {s0, p0, d0};
    set_words(result, words);
    result->grad = nullptr;
    set_srcs(result, opcode::CONV_TRANSPOSE_1D, a, b);
    return result;
}

// The kernel's axis 3 must match the input's channels, and its axis 2 becomes the output's
// channels. One stride serves both directions: a width of 4 with stride 2 and a kernel 2 wide
// gives 8.
template <typename P>
tensor_of<P> * conv_transpose_2d_p0(context_of<P> * ctx, tensor_of<P> * a, tensor_of<P> * b, int stride) {
    LECTERN_KASSERT(P, a->ne[3] == b->ne[2]);
    refuse_grad<P>(has_grad(a) || has_grad(b));
    tensor_of<P> * result = new_tensor_4d<P>(ctx, P::F32, (b->ne[0] - 1) * stride + a->ne[0],
                                             (b->ne[1] - 1) * stride + a->ne[1], a->ne[2], b->ne[3]);
    set_i32<0>(result, stride);
    result->grad = nullptr;
    set_srcs(result, opcode::CONV_TRANSPOSE_2D, a, b);
    return result;
}

template <typename P>
tensor_of<P> * pool_1d(context_of<P> * ctx, tensor_of<P> * a, int op, int k0, int s0, int p0) {
    refuse_grad<P>(has_grad(a));
    tensor_of<P> * result =
        new_tensor_4d<P>(ctx, P::F32, pool_output_size(a->ne[0], k0, s0, (float)p0), a->ne[1]);
    const int32_t words[] = {op, k0, s0, p0};
    set_words(result, words);
    result->grad = nullptr;
    set_srcs(result, opcode::POOL_1D, a);
    return result;
}

template <typename P>
tensor_of<P> * pool_2d(context_of<P> * ctx, tensor_of<P> * a, int op, int k0, int k1, int s0, int s1, float p0,
                       float p1) {
    refuse_grad<P>(has_grad(a));
    tensor_of<P> * result = new_tensor_4d<P>(ctx, P::F32, pool_output_size(a->ne[0], k0, s0, p0),
                                             pool_output_size(a->ne[1], k1, s1, p1), a->ne[2]);
    const int32_t words[] = {op, k0, k1, s0, s1, (int32_t)p0, (int32_t)p1};
    set_words(result, words);
    result->grad = nullptr;
    set_srcs(result, opcode::POOL_2D, a);
    return result;
}

// Keeps a's type and grows each axis by its own amount. The amounts are not stored as parameter
// words; they are the differences between the extents of the result and of its source.
template <typename P>
tensor_of<P> * pad(context_of<P> * ctx, tensor_of<P> * a, int p0, int p1, int p2, int p3) {
    refuse_grad<P>(has_grad(a));
    tensor_of<P> * result = new_tensor_4d<P>(ctx, a->type, a->ne[0] + p0, a->ne[1] + p1, a->ne[2] + p2, a->ne[3] + p3);
    result->grad = nullptr;
    set_srcs(result, opcode::PAD, a);
    return result;
}

// Only axes 0 and 1 grow, both by the same whole factor; axes 2 and 3 keep their extents.
template <typename P>
tensor_of<P> * upscale(context_of<P> * ctx, tensor_of<P> * a, int scale_factor) {
    refuse_grad<P>(has_grad(a));
    tensor_of<P> * result =
        new_tensor_4d<P>(ctx, a->type, a->ne[0] * scale_factor, a->ne[1] * scale_factor, a->ne[2], a->ne[3]);
    set_i32<0>(result, scale_factor);
    result->grad = nullptr;
    set_srcs(result, opcode::UPSCALE, a);
    return result;
}

// ---- sorting ----

template <typename P>
tensor_of<P> * argsort(context_of<P> * ctx, tensor_of<P> * a, int order) {
    // The result holds I32 indices in a's shape, not sorted values. A source with a gradient is
    // accepted here, but the result carries none.
    tensor_of<P> * result = new_tensor<P>(ctx, P::I32, P::max_dims, a->ne);
    set_i32<0>(result, order);
    result->grad = nullptr;
    set_srcs(result, opcode::ARGSORT, a);
    return result;
}

// The first k indices of each row of a descending sort.
template <typename P>
tensor_of<P> * top_k(context_of<P> * ctx, tensor_of<P> * a, int k, int order_desc) {
    LECTERN_KASSERT(P, a->ne[0] >= k);
    // The sort direction is whatever number the caller passes as order_desc; it is not checked,
    // and an ascending one would select the smallest values.
    tensor_of<P> * result = argsort<P>(ctx, a, order_desc);
    // Keeps the full sort's strides, so each row of the view starts at the matching sorted row:
    // with 10 indices per row and k = 3, it shows 12 bytes out of every 40. The view shares the
    // sort's memory, so the whole result stays in use.
    return view_4d<P>(ctx, result, k, result->ne[1], result->ne[2], result->ne[3], result->nb[1], result->nb[2],
                      result->nb[3], 0);
}

}  // namespace lectern::core::tensor::ops
