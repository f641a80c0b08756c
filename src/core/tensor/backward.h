// Reverse-mode differentiation: backward graphs built from the forward graph's nodes, and the
// checkpointed variant that recomputes forward values from a few stored tensors, written once for
// every tensor-library generation whose records have the current layout.
//
// Templates over a generation's policy P (the constructor policy of ops_common.h, with the graph
// records of graph.h); the gradient rules build their nodes with the shared constructors, so the
// checks they make and the messages they stop with are those of the generation's own constructors.
#pragma once

#include <cstdlib>
#include <cstring>

#include "core/tensor/graph.h"
#include "core/tensor/ops_attention.h"
#include "core/tensor/ops_elementwise.h"
#include "core/tensor/ops_layout.h"
#include "core/tensor/ops_nn.h"
#include "core/tensor/ops_reduce.h"

namespace lectern::core::tensor::backward {

namespace detail {

using namespace lectern::core::tensor::ops;

// The unary kinds with a gradient rule; both generations number them alike.
enum : int32_t { U_ABS = 0, U_SGN = 1, U_NEG = 2, U_STEP = 3, U_RELU = 6, U_SILU = 9 };

// The gradient tensors listed by the forward graph when the pass starts hold no contribution
// yet: their value is taken to be zero, so the first contribution replaces them.
template <typename P>
struct zero_set {
    // Membership is by address. Once a contribution replaces a placeholder, the node's gradient is
    // a different tensor that is not in the set, so later contributions are added without removing
    // anything here.
    typename P::hash_set set;
    bool has(const typename P::tensor * t) const { return hash_contains(set, t); }
};

// Returns the gradient after adding b to a. For a placeholder it returns b itself, not a copy, so
// one tensor may serve as the gradient of several nodes, and b must already have the full shape of
// a.
template <typename P>
typename P::tensor * grad_add(typename P::context * ctx, typename P::tensor * a, typename P::tensor * b, const zero_set<P> & zeros) {
    return zeros.has(a) ? b : binary_broadcast<P>(ctx, a, b, opcode::ADD, false);
}

// The first contribution is 0 - b, so it becomes the negation of b rather than b itself.
template <typename P>
typename P::tensor * grad_sub(typename P::context * ctx, typename P::tensor * a, typename P::tensor * b, const zero_set<P> & zeros) {
    return zeros.has(a) ? unary<P>(ctx, b, U_NEG, false) : sub<P>(ctx, a, b, false);
}

// Here b is a scalar that applies to every element of a. A placeholder gives only its shape: the
// scalar is repeated to it, because returning b alone would leave a gradient of the wrong shape.
template <typename P>
typename P::tensor * grad_add1(typename P::context * ctx, typename P::tensor * a, typename P::tensor * b, const zero_set<P> & zeros) {
    return zeros.has(a) ? repeat<P>(ctx, b, a) : add1<P>(ctx, a, b, false);
}

// Adds b into a window of a, given by byte strides and a byte offset.
template <typename P>
typename P::tensor * grad_acc(typename P::context * ctx, typename P::tensor * a, typename P::tensor * b, size_t nb1, size_t nb2, size_t nb3,
                       size_t offset, const zero_set<P> & zeros) {
    if (zeros.has(a)) {
        // b covers only part of a, so it cannot stand in for the placeholder as in grad_add. The
        // placeholder scaled by zero serves as the full-size base that the window is added to.
        return acc<P>(ctx, scale<P>(ctx, a, 0.0f, false), b, nb1, nb2, nb3, offset, false);
    }
    return acc<P>(ctx, a, b, nb1, nb2, nb3, offset, false);
}

// The part of g that a node wrote into its destination window, as a tensor of s1's shape.
template <typename P>
typename P::tensor * window_of(typename P::context * ctx, typename P::tensor * g, const typename P::tensor * s1, const typename P::tensor * tensor) {
    // ACC and SET both keep the window in these four slots: three byte strides, then the byte
    // offset.
    const size_t nb1 = (size_t) tensor->op_params[0];
    const size_t nb2 = (size_t) tensor->op_params[1];
    const size_t nb3 = (size_t) tensor->op_params[2];
    const size_t offset = (size_t) tensor->op_params[3];
    // The view keeps the strides of the window inside g, so its rows may lie apart; callers pack
    // it with cont before a reshape.
    return view_4d<P>(ctx, g, s1->ne[0], s1->ne[1], s1->ne[2], s1->ne[3], nb1, nb2, nb3, offset);
}

// Applies the chain rule to one node: from its finished gradient g it builds a contribution for
// each operand that has a gradient, and stores the sum back in that operand's grad pointer.
// Nothing is computed here; the calls only create new graph nodes. An operation without a rule
// stops with a failed check.
template <typename P>
void compute_backward(typename P::context * ctx, typename P::tensor * tensor, const zero_set<P> & zeros) {
    typename P::tensor * src0 = tensor->src[0];
    typename P::tensor * src1 = tensor->src[1];
    typename P::tensor * g = tensor->grad;

    switch (static_cast<opcode>(tensor->op)) {
        case opcode::NONE:
            break;
        case opcode::DUP:
        case opcode::CPY:
            // Only the copied source receives a gradient; the destination operand of CPY gets
            // none, since its old values do not reach the result.
            if (has_grad(src0)) {
                src0->grad = grad_add<P>(ctx, src0->grad, g, zeros);
            }
            break;
        case opcode::ADD:
            // Both operands receive g itself. With the same tensor on both sides, the first call
            // replaces the placeholder with g and the second adds g again, which gives the correct
            // 2g for x + x.
            if (has_grad(src0)) {
                src0->grad = grad_add<P>(ctx, src0->grad, g, zeros);
            }
            if (has_grad(src1)) {
                src1->grad = grad_add<P>(ctx, src1->grad, g, zeros);
            }
            break;
        case opcode::ADD1:
            if (has_grad(src0)) {
                src0->grad = grad_add<P>(ctx, src0->grad, g, zeros);
            }
            if (has_grad(src1)) {
                // every element of the result moved with the scalar
                src1->grad = grad_add<P>(ctx, src1->grad, sum<P>(ctx, g), zeros);
            }
            break;
        case opcode::ACC:
            // The window is added on top of src0, so each element of src0 still reaches the result
            // with weight one and g passes through whole.
            if (has_grad(src0)) {
                src0->grad = grad_add<P>(ctx, src0->grad, g, zeros);
            }
            if (has_grad(src1)) {
                typename P::tensor * v = window_of<P>(ctx, g, src1, tensor);
                // The window may have gaps between its rows, so it is packed by cont before being
                // reshaped to the gradient's shape.
                src1->grad = grad_add<P>(ctx, src1->grad, reshape<P>(ctx, cont<P>(ctx, v), src1->grad), zeros);
            }
            break;
        case opcode::SUB:
            if (has_grad(src0)) {
                src0->grad = grad_add<P>(ctx, src0->grad, g, zeros);
            }
            if (has_grad(src1)) {
                src1->grad = grad_sub<P>(ctx, src1->grad, g, zeros);
            }
            break;
        case opcode::MUL:
            if (has_grad(src0)) {
                // The derivative by one factor is the other factor. For x * x the two branches add
                // up to 2 * x * g.
                src0->grad = grad_add<P>(ctx, src0->grad, binary_broadcast<P>(ctx, src1, g, opcode::MUL, false), zeros);
            }
            if (has_grad(src1)) {
                src1->grad = grad_add<P>(ctx, src1->grad, binary_broadcast<P>(ctx, src0, g, opcode::MUL, false), zeros);
            }
            break;
        case opcode::DIV:
            if (has_grad(src0)) {
                src0->grad = grad_add<P>(ctx, src0->grad, binary_broadcast<P>(ctx, g, src1, opcode::DIV, false), zeros);
            }
            if (has_grad(src1)) {
                // The derivative by the divisor is -a / b². The node's own result already holds a
                // / b, so dividing it by b once more is enough: for a = 6 and b = 2, 3 / 2 = 1.5,
                // which equals 6 / 4, and grad_sub supplies the minus sign.
                src1->grad = grad_sub<P>(ctx, src1->grad, binary_broadcast<P>(ctx, g, binary_broadcast<P>(ctx, tensor, src1, opcode::DIV, false), opcode::MUL, false), zeros);
            }
            break;
        case opcode::SQR:
            if (has_grad(src0)) {
                src0->grad = grad_add<P>(ctx, src0->grad, scale<P>(ctx, binary_broadcast<P>(ctx, src0, g, opcode::MUL, false), 2.0f, false), zeros);
            }
            break;
        case opcode::SQRT:
            if (has_grad(src0)) {
                // Uses the node's result as the root: for an input of 4 the result is 2, and 0.5 *
                // g / 2 gives g / 4. An input of zero leads to a division by zero.
                src0->grad = grad_add<P>(ctx, src0->grad, scale<P>(ctx, binary_broadcast<P>(ctx, g, tensor, opcode::DIV, false), 0.5f, false), zeros);
            }
            break;
        case opcode::LOG:
            if (has_grad(src0)) {
                src0->grad = grad_add<P>(ctx, src0->grad, binary_broadcast<P>(ctx, g, src0, opcode::DIV, false), zeros);
            }
            break;
        case opcode::SUM:
            if (has_grad(src0)) {
                // g is a single value here, and each element of src0 went into the sum with weight
                // one, so every element receives that same value.
                src0->grad = grad_add1<P>(ctx, src0->grad, g, zeros);
            }
            break;
        case opcode::SUM_ROWS:
        case opcode::REPEAT_BACK:
            if (has_grad(src0)) {
                // Each input element went into one sum with weight one, so it receives the
                // gradient of that sum. The old gradient is passed to repeat for its shape.
                src0->grad = grad_add<P>(ctx, src0->grad, repeat<P>(ctx, g, src0->grad), zeros);
            }
            break;
        case opcode::REPEAT:
            if (has_grad(src0)) {
                // The reverse of a copy is a sum: an element repeated three times, whose copies
                // have gradients 1, 2 and 3, receives 6.
                src0->grad = grad_add<P>(ctx, src0->grad, repeat_back<P>(ctx, g, src0->grad), zeros);
            }
            break;
        case opcode::RMS_NORM:
            if (has_grad(src0)) {
                float eps;
                // The slots are integers that carry the bits of a float, so the value is copied
                // bytewise; a cast would convert the bit pattern as a number.
                memcpy(&eps, tensor->op_params, sizeof(float));
                src0->grad = grad_add<P>(ctx, src0->grad, rms_norm_back<P>(ctx, src0, g, eps), zeros);
            }
            break;
        case opcode::MUL_MAT:
            if (has_grad(src0)) {
                // With src0 of 4 x 3 and src1 of 4 x 5 (ne[0] first), the result and g are 3 x 5,
                // and the outer product of src1 and g has src0's 4 x 3 again.
                typename P::tensor * x = out_prod<P>(ctx, src1, g);
                // When one src0 matrix served several batches, x has one contribution per batch.
                // repeat_back sums them to src0's shape, which the check at the end requires.
                if (src0->ne[2] < x->ne[2] || src0->ne[3] < x->ne[3]) {
                    // src0 was broadcast over the batch dimensions of src1
                    x = repeat_back<P>(ctx, x, src0);
                }
                src0->grad = grad_add<P>(ctx, src0->grad, x, zeros);
            }
            if (has_grad(src1)) {
                // In the same example g becomes 5 x 3 when transposed, and its outer product with
                // the 4 x 3 src0 has src1's shape, 4 x 5.
                src1->grad = grad_add<P>(ctx, src1->grad, out_prod<P>(ctx, src0, transpose<P>(ctx, g)), zeros);
            }
            break;
        case opcode::SCALE:
            if (has_grad(src0)) {
                float s;
                memcpy(&s, tensor->op_params, sizeof(float));
                src0->grad = grad_add<P>(ctx, src0->grad, scale<P>(ctx, g, s, false), zeros);
            }
            break;
        case opcode::SET: {
            const size_t nb1 = (size_t) tensor->op_params[0];
            const size_t nb2 = (size_t) tensor->op_params[1];
            const size_t nb3 = (size_t) tensor->op_params[2];
            const size_t offset = (size_t) tensor->op_params[3];
            // The type checks and the window view are needed only if an operand takes a gradient;
            // otherwise no nodes are created.
            if (has_grad(src0) || has_grad(src1)) {
                LECTERN_KCHECK(P, src0->type == tensor->type, "src0->type == tensor->type");
                LECTERN_KCHECK(P, tensor->grad->type == tensor->type, "tensor->grad->type == tensor->type");
                if (has_grad(src1)) {
                    LECTERN_KCHECK(P, tensor->grad->type == src1->grad->type, "tensor->grad->type == src1->grad->type");
                }
                typename P::tensor * v = window_of<P>(ctx, g, src1, tensor);
                if (has_grad(src0)) {
                    // the overwritten window took nothing from src0; the negation reads whole rows,
                    // so a window with gaps between its planes is packed first
                    typename P::tensor * vn = is_padded_1d<P>(v) ? v : cont<P>(ctx, v);
                    // Adding the negated window to g cancels it there. For g = 1 2 3 4 and a
                    // window over the middle two, src0 receives 1 0 0 4, while src1 receives 2 3
                    // below.
                    src0->grad = grad_add<P>(ctx, src0->grad, acc<P>(ctx, g, unary<P>(ctx, vn, U_NEG, false), nb1, nb2, nb3, offset, false),
                                          zeros);
                }
                if (has_grad(src1)) {
                    src1->grad =
                        grad_add<P>(ctx, src1->grad, reshape<P>(ctx, cont<P>(ctx, v), src1->grad), zeros);
                }
            }
            break;
        }
        case opcode::CONT:
            if (has_grad(src0)) {
                // g is handed on without repacking, so both gradients must be contiguous here. The
                // RESHAPE rule below packs g instead of stopping.
                LECTERN_KCHECK(P, is_contiguous<P>(src0->grad), "ggml_is_contiguous(src0->grad)");
                LECTERN_KCHECK(P, is_contiguous<P>(tensor->grad), "ggml_is_contiguous(tensor->grad)");
                src0->grad = grad_add<P>(ctx, src0->grad, g, zeros);
            }
            break;
        case opcode::RESHAPE:
            if (has_grad(src0)) {
                // g can be a permuted view, for instance when the consumer was a transpose, and
                // such a layout has to be packed before it can be reshaped.
                typename P::tensor * gc = is_contiguous<P>(g) ? g : cont<P>(ctx, g);
                src0->grad = grad_add<P>(ctx, src0->grad, reshape<P>(ctx, gc, src0->grad), zeros);
            }
            break;
        case opcode::VIEW:
            if (has_grad(src0)) {
                size_t offset;
                // The offset is a size_t spread over the integer slots, so it is read bytewise;
                // reading one slot would lose its upper half on a 64-bit platform.
                memcpy(&offset, tensor->op_params, sizeof(offset));
                size_t nb1 = tensor->nb[1];
                size_t nb2 = tensor->nb[2];
                size_t nb3 = tensor->nb[3];
                // Offset and strides count bytes of src0's elements. For an F16 src0 with an F32
                // gradient, offset 64 is element 32 and becomes byte 128 in the gradient.
                if (src0->type != src0->grad->type) {
                    // the gradient's elements are wider (or narrower) than src0's
                    const size_t n0 = P::traits(src0->type).type_size;
                    const size_t ng = P::traits(src0->grad->type).type_size;
                    // The divisions below must be exact, or the window would start or step inside
                    // an element.
                    LECTERN_KCHECK(P, offset % n0 == 0, "offset % n0 == 0");
                    LECTERN_KCHECK(P, nb1 % n0 == 0, "nb1 % n0 == 0");
                    LECTERN_KCHECK(P, nb2 % n0 == 0, "nb2 % n0 == 0");
                    LECTERN_KCHECK(P, nb3 % n0 == 0, "nb3 % n0 == 0");
                    offset = (offset / n0) * ng;
                    nb1 = (nb1 / n0) * ng;
                    nb2 = (nb2 / n0) * ng;
                    nb3 = (nb3 / n0) * ng;
                }
                // A view shows only part of src0, so g is added to that window alone and the rest
                // of the gradient keeps its value.
                src0->grad = grad_acc<P>(ctx, src0->grad, g, nb1, nb2, nb3, offset, zeros);
            }
            break;
        case opcode::PERMUTE:
            if (has_grad(src0)) {
                // Slot i names the axis that source axis i moved to; the mask keeps each index
                // within the four-entry array.
                const int axis0 = tensor->op_params[0] & 0x3;
                const int axis1 = tensor->op_params[1] & 0x3;
                const int axis2 = tensor->op_params[2] & 0x3;
                const int axis3 = tensor->op_params[3] & 0x3;
                int axes_backward[4] = {0, 0, 0, 0};
                // Builds the inverse permutation. For axes 2, 0, 1, 3 the entries become 1, 2, 0,
                // 3, which moves each axis of g back to its place in src0.
                axes_backward[axis0] = 0;
                axes_backward[axis1] = 1;
                axes_backward[axis2] = 2;
                axes_backward[axis3] = 3;
                src0->grad = grad_add<P>(ctx, src0->grad,
                                      permute<P>(ctx, g, axes_backward[0], axes_backward[1], axes_backward[2],
                                                   axes_backward[3]),
                                      zeros);
            }
            break;
        case opcode::TRANSPOSE:
            if (has_grad(src0)) {
                // Swapping the same two axes again undoes the swap, so no parameters are needed.
                src0->grad = grad_add<P>(ctx, src0->grad, transpose<P>(ctx, g), zeros);
            }
            break;
        case opcode::GET_ROWS:
            if (has_grad(src0)) {
                // src1 holds the row numbers and takes no gradient; src0->grad is passed along so
                // that the result can take its shape.
                src0->grad = grad_add<P>(ctx, src0->grad, get_rows_back<P>(ctx, g, src1, src0->grad), zeros);
            }
            break;
        case opcode::DIAG_MASK_INF:
        case opcode::DIAG_MASK_ZERO:
            if (has_grad(src0)) {
                const int n_past = tensor->op_params[0];
                // Masked elements were overwritten with a constant, so they pass nothing back.
                // Both kinds therefore use the zero mask: the infinity variant would put
                // infinities into the gradient.
                src0->grad = grad_add<P>(ctx, src0->grad, diag_mask<P>(ctx, g, n_past, opcode::DIAG_MASK_ZERO, false), zeros);
            }
            break;
        case opcode::SOFT_MAX:
            if (has_grad(src0)) {
                float s;
                memcpy(&s, tensor->op_params, sizeof(float));
                // The softmax derivative can be written with the softmax output alone, so the node
                // itself is passed, not src0.
                typename P::tensor * d = soft_max_back<P>(ctx, g, tensor, false);
                // By the chain rule the input scale multiplies the gradient once more. A scale of
                // one would only add a needless node.
                if (s != 1.0f) {
                    // the input was scaled before the softmax
                    d = scale<P>(ctx, d, s, false);
                }
                src0->grad = grad_add<P>(ctx, src0->grad, d, zeros);
            }
            break;
        case opcode::ROPE:
        case opcode::ROPE_BACK:
            if (has_grad(src0)) {
                // The parameters sit in fixed slots: integers in 1 to 4, seven floats in 5 to 11,
                // and a flag in the first byte of slot 12. This reading must match the order in
                // which the constructors store them.
                const int n_dims = tensor->op_params[1];
                const int mode = tensor->op_params[2];
                const int n_ctx = tensor->op_params[3];
                const int n_orig_ctx = tensor->op_params[4];
                float f[7];
                memcpy(f, tensor->op_params + 5, sizeof f);  // freq_base .. xpos_base
                const bool xpos_down = ((const uint8_t *) &tensor->op_params[12])[0] != 0;
                typename P::tensor * d;
                if (static_cast<opcode>(tensor->op) == opcode::ROPE) {
                    d = rope_back<P>(ctx, g, src1,
                                     {n_dims, mode, n_ctx, n_orig_ctx, f[0], f[1], f[2], f[3], f[4], f[5], f[6], xpos_down});
                } else {
                    // the inverse rotation is a forward rotation with the same parameters
                    d = rope<P>(ctx, g, src1,
                                {n_dims, mode, n_ctx, n_orig_ctx, f[0], f[1], f[2], f[3], f[4], f[5], 0.0f, false}, false);
                    // The constructor was given 0.0f and false for the last two parameters.
                    // Copying slots 1 to 12 from the node puts its recorded values there, so the
                    // rotation matches the one being differentiated.
                    memcpy(d->op_params + 1, tensor->op_params + 1, 12 * sizeof(int32_t));
                    d->op_params[0] = 0;
                }
                src0->grad = grad_add<P>(ctx, src0->grad, d, zeros);
            }
            break;
        case opcode::FLASH_ATTN: {
            typename P::tensor * q = src0;
            typename P::tensor * k = src1;
            typename P::tensor * v = tensor->src[2];
            // Without this exit a costly backward node would be built that nothing uses.
            if (!has_grad(q) && !has_grad(k) && !has_grad(v)) {
                break;
            }
            const int32_t t = tensor->op_params[0];
            LECTERN_KCHECK(P, t == 0 || t == 1, "t == 0 || t == 1");
            const bool masked = t != 0;
            // One node computes the gradients of q, k and v together and stores them in a single
            // flat tensor, which is cut up below.
            typename P::tensor * flash_grad = flash_attn_back<P>(ctx, q, k, v, g, masked);
            const auto result_type = flash_grad->type;
            // The parts are cut out by element count and byte offset, which works only if each
            // element is stored on its own and not in a block.
            LECTERN_KCHECK(P, P::traits(result_type).blck_size == 1, "ggml_blck_size(result_type) == 1");
            const flash_attn_back_layout layout =
                flash_attn_back_layout_of<P>(q, k, v, P::traits(result_type).type_size);
            typename P::tensor * parts[3] = {q, k, v};
            const size_t offs[3] = {layout.off_q, layout.off_k, layout.off_v};
            // s->grad is read anew in each round, so a tensor that serves as both q and k, for
            // example, collects both contributions.
            for (int i = 0; i < 3; ++i) {
                typename P::tensor * s = parts[i];
                if (!has_grad(s)) {
                    continue;
                }
                // Takes this operand's stretch of the flat result, as many elements as the operand
                // has, starting at its byte offset.
                typename P::tensor * block = view_1d<P>(ctx, flash_grad, nelements(s), offs[i]);
                s->grad = grad_add<P>(ctx, s->grad, reshape<P>(ctx, block, s), zeros);
            }
            break;
        }
        case opcode::UNARY:
            switch (tensor->op_params[0]) {
                case U_ABS:
                    if (has_grad(src0)) {
                        // The slope of the absolute value is the sign of the input: for x = -3 and
                        // g = 2 the contribution is -2.
                        src0->grad = grad_add<P>(ctx, src0->grad, binary_broadcast<P>(ctx, unary<P>(ctx, src0, U_SGN, false), g, opcode::MUL, false), zeros);
                    }
                    break;
                case U_SGN:
                case U_STEP:
                    break;  // zero almost everywhere
                case U_NEG:
                    if (has_grad(src0)) {
                        src0->grad = grad_sub<P>(ctx, src0->grad, g, zeros);
                    }
                    break;
                case U_RELU:
                    if (has_grad(src0)) {
                        // The step of the input acts as a mask: g passes where the input was
                        // positive and becomes zero where it was negative.
                        src0->grad = grad_add<P>(ctx, src0->grad, binary_broadcast<P>(ctx, unary<P>(ctx, src0, U_STEP, false), g, opcode::MUL, false), zeros);
                    }
                    break;
                case U_SILU:
                    if (has_grad(src0)) {
                        src0->grad = grad_add<P>(ctx, src0->grad, silu_back<P>(ctx, src0, g), zeros);
                    }
                    break;
                default:
                    LECTERN_KCHECK(P, false, "false");  // no gradient rule for this kind
                    break;
            }
            break;
        case opcode::CROSS_ENTROPY_LOSS:
            if (has_grad(src0)) {
                src0->grad = grad_add<P>(ctx, src0->grad, cross_entropy_loss_back<P>(ctx, src0, src1, g), zeros);
            }
            break;
        default:
            // every other operation has no gradient rule
            LECTERN_KCHECK(P, false, "false");
            break;
    }

    // Since a first contribution replaces the placeholder unseen, a rule that yields the wrong
    // shape shows up here, as when an ADD operand was broadcast and g is larger than it.
    for (int i = 0; i < P::max_src; ++i) {
        if (tensor->src[i] && tensor->src[i]->grad) {
            LECTERN_KCHECK(P, are_same_shape(tensor->src[i], tensor->src[i]->grad), "ggml_are_same_shape(tensor->src[i], tensor->src[i]->grad)");
        }
    }
}

// Copies of forward nodes made by the checkpointed pass: key slot i of `set` maps to vals[i].
template <typename P>
struct replacement_map {
    // The two arrays run in parallel, so vals needs as many entries as the set has slots, and an
    // entry means something only where the key is set.
    typename P::hash_set set;
    typename P::tensor ** vals;
};

// Returns the tensor a backward node should read in place of node. Null, parameters, tensors
// outside the forward graph and tensors without sources come back unchanged, and a checkpoint
// comes back through the map. Anything else is cloned, with its sources replaced in the same way,
// so the recursion ends at those stored values.
template <typename P>
typename P::tensor * recompute_node(typename P::context * ctx, typename P::cgraph * graph, replacement_map<P> * replacements,
                             typename P::tensor * node) {
    if (node == nullptr) {
        return nullptr;
    }
    if (node->is_param) {
        return node;
    }
    // Gradient tensors made by the backward pass are not in the forward graph; they must stay as
    // they are, for only forward values are recomputed.
    if (!hash_contains(graph->visited_hash_table, node)) {
        return node;
    }
    int count_children = 0;
    for (int k = 0; k < P::max_src; ++k) {
        if (node->src[k]) {
            ++count_children;
        }
    }
    // A tensor without sources has no operation to run again, so its stored value is used.
    if (count_children == 0) {
        return node;
    }

    const size_t i = hash_find(replacements->set, node);
    LECTERN_KCHECK(P, i != hashtable_full, "i != GGML_HASHTABLE_FULL");
    // The lookup gives either the node's own slot or a free one. A match means a checkpoint or an
    // earlier clone, so a node with several consumers is recomputed only once.
    if (replacements->set.keys[i] == node) {
        return replacements->vals[i];
    }

    typename P::tensor * clone = new_tensor<P>(ctx, node->type, 4, node->ne);
    LECTERN_KCHECK(P, clone != NULL, "clone != NULL");

    // insert before recursing, so a node met again below maps to this clone
    LECTERN_KCHECK(P, replacements->set.keys[i] == NULL, "replacements->set.keys[i] == NULL");
    // Slot i was found before the recursion; nested calls insert keys too and could take the free
    // slot if it were filled later.
    replacements->set.keys[i] = node;
    replacements->vals[i] = clone;

    clone->op = node->op;
    clone->grad = node->grad;
    clone->is_param = node->is_param;
    clone->extra = node->extra;
    for (int k = 0; k < 4; ++k) {
        // A new tensor starts with packed strides, so a permuted or otherwise strided node needs
        // its own strides copied over.
        clone->nb[k] = node->nb[k];
    }
    for (int k = 0; k < P::max_src; ++k) {
        clone->src[k] = recompute_node<P>(ctx, graph, replacements, node->src[k]);
    }
    if (node->view_src != nullptr) {
        // A clone of a view points into the storage of the original source, not of a clone. If
        // that source has no data yet, the pointer stays null, and the source and offset below
        // still record the place.
        clone->data = (node->view_src->data == nullptr) ? nullptr
                                                        : (char *) node->view_src->data + node->view_offs;
        clone->view_src = node->view_src;
        clone->view_offs = node->view_offs;
    }

    memcpy(clone->op_params, node->op_params, sizeof(node->op_params));
    P::format_name(clone, "%s (clone)", node->name);
    return clone;
}

}  // namespace detail

// Appends to gb the nodes that compute the gradient of each parameter in gf. It walks the forward
// nodes backwards with compute_backward, which leaves every node's grad pointing at its
// accumulated result. With keep set, the gradient tensors present before the call are left alone
// and fresh ones take their place.
template <typename P>
void build_backward_expand(typename P::context * ctx, typename P::cgraph * gf, typename P::cgraph * gb, bool keep) {
    using namespace detail;
    LECTERN_KCHECK(P, gf->n_nodes > 0, "gf->n_nodes > 0");
    // the placeholders of the pass are listed in the forward graph's gradient array
    LECTERN_KCHECK(P, gf->grads != NULL, "gf->grads != NULL");

    // keep the gradients of the forward nodes as they were: the pass works on fresh placeholders
    if (keep) {
        for (int i = 0; i < gf->n_nodes; i++) {
            typename P::tensor * node = gf->nodes[i];
            if (node->grad) {
                node->grad = P::dup_tensor(ctx, node);
                LECTERN_KCHECK(P, node->grad != NULL, "node->grad != NULL");
                // The array must follow the node, because the set of placeholders below is filled
                // from it; a stale entry would make the fresh tensor count as a real value.
                gf->grads[i] = node->grad;
            }
        }
    }

    // Filled once before the pass and not changed during it, so gradient tensors created by the
    // rules never count as zero.
    zero_set<P> zeros = {hash_set_new<P>(gf->size)};
    for (int i = 0; i < gf->n_nodes; i++) {
        if (gf->grads[i]) {
            hash_insert<P>(zeros.set, gf->grads[i]);
        }
    }

    for (int i = gf->n_nodes - 1; i >= 0; i--) {
        typename P::tensor * node = gf->nodes[i];
        // the contributions to this node's gradient all exist already: its consumers come later
        if (node->grad) {
            // The gradient of the last node is used as it stands. Nothing here gives it a value,
            // so the caller has to set it before computing the graph.
            compute_backward<P>(ctx, node, zeros);
        }
    }

    // Runs after the whole pass, when each parameter's grad is final. Expanding it pulls in
    // whatever it depends on, so gradients that no parameter needs stay out of gb.
    for (int i = 0; i < gf->n_nodes; i++) {
        typename P::tensor * node = gf->nodes[i];
        if (node->is_param) {
            build_forward_expand<P>(gb, node->grad);
        }
    }

    // The set was passed around by reference only; its key array is owned here and released once.
    free(zeros.set.keys);
}

// Builds a backward graph in gb that reads recomputed forward values instead of keeping them all
// in memory. For a chain a, b, c with b as the checkpoint, a rule that reads c gets a clone
// computed from the stored b, and one that reads a gets a clone computed from a's inputs. Fewer
// checkpoints save memory but cost more recomputation.
template <typename P>
void build_backward_gradient_checkpointing(typename P::context * ctx, typename P::cgraph * gf, typename P::cgraph * gb,
                                           typename P::cgraph * gb_tmp, typename P::tensor ** checkpoints,
                                           int n_checkpoints) {
    using namespace detail;
    // gb_tmp starts with the forward nodes in the same positions, so everything from gf->n_nodes
    // onward was added by the backward pass; the rewriting loop relies on that.
    graph_cpy<P>(gf, gb_tmp);
    build_backward_expand<P>(ctx, gf, gb_tmp, true);

    // Without checkpoints nothing is rewritten, and gb receives the plain backward graph.
    if (n_checkpoints <= 0) {
        graph_cpy<P>(gb_tmp, gb);
        return;
    }

    replacement_map<P> * replacements = static_cast<replacement_map<P> *>(malloc(sizeof(replacement_map<P>)));
    LECTERN_KCHECK(P, replacements != NULL, "replacements != NULL");
    // Sized for the worst case, in which every forward tensor and every checkpoint takes a slot.
    replacements->set = hash_set_new<P>((size_t) gf->n_nodes + gf->n_leafs + n_checkpoints);
    // Uses the set's real size, not the requested count, because slot numbers run up to that size.
    replacements->vals = static_cast<typename P::tensor **>(calloc(replacements->set.size, sizeof(typename P::tensor *)));
    LECTERN_KCHECK(P, replacements->vals != NULL, "replacements->vals != NULL");

    // checkpoints keep their stored values: each maps to itself
    for (int i = 0; i < n_checkpoints; ++i) {
        const size_t k = hash_find(replacements->set, checkpoints[i]);
        LECTERN_KCHECK(P, k != hashtable_full, "k != GGML_HASHTABLE_FULL");
        // The slot must still be free, so a checkpoint listed twice stops here.
        LECTERN_KCHECK(P, replacements->set.keys[k] == NULL, "replacements->set.keys[k] == NULL");
        replacements->set.keys[k] = checkpoints[i];
        replacements->vals[k] = checkpoints[i];
    }

    // The forward graph comes first in gb, so the checkpoints are computed before any clone reads
    // them.
    graph_cpy<P>(gf, gb);
    // rewrite the backward nodes so they use recomputed forward values
    for (int i = gf->n_nodes; i < gb_tmp->n_nodes; ++i) {
        typename P::tensor * node = gb_tmp->nodes[i];
        for (int k = 0; k < P::max_src; ++k) {
            // Changes the backward node in place, so gb_tmp also sees the clones afterwards. The
            // map is shared by all rounds, which lets later nodes reuse clones made for earlier
            // ones.
            node->src[k] = recompute_node<P>(ctx, gf, replacements, node->src[k]);
        }
        // Expanding after the sources are replaced brings the clones into gb ahead of the node
        // that reads them.
        build_forward_expand<P>(gb, node);
    }

    // Only the lookup tables are released; the clones were created in ctx and remain part of gb.
    free(replacements->set.keys);
    free(replacements->vals);
    free(replacements);
}

}  // namespace lectern::core::tensor::backward
