// Reverse-mode differentiation: backward graphs built from the forward graph's nodes, and the
// checkpointed variant that recomputes forward values from a few stored tensors.
#include <cstdlib>
#include <cstring>

#include "ggml/ggml-impl.h"

namespace {

// The gradient tensors listed by the forward graph when the pass starts hold no contribution
// yet: their value is taken to be zero, so the first contribution replaces them.
struct zero_set {
    ggml_hash_set set;
    bool has(ggml_tensor * t) const { return ggml_hash_contains(set, t); }
};

ggml_tensor * grad_add(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, const zero_set & zeros) {
    return zeros.has(a) ? b : ggml_add(ctx, a, b);
}

ggml_tensor * grad_sub(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, const zero_set & zeros) {
    return zeros.has(a) ? ggml_neg(ctx, b) : ggml_sub(ctx, a, b);
}

ggml_tensor * grad_add1(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, const zero_set & zeros) {
    return zeros.has(a) ? ggml_repeat(ctx, b, a) : ggml_add1(ctx, a, b);
}

ggml_tensor * grad_acc(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                       size_t offset, const zero_set & zeros) {
    if (zeros.has(a)) {
        return ggml_acc(ctx, ggml_scale(ctx, a, 0.0f), b, nb1, nb2, nb3, offset);
    }
    return ggml_acc(ctx, a, b, nb1, nb2, nb3, offset);
}

inline bool has_grad(const ggml_tensor * t) { return t != nullptr && t->grad != nullptr; }

// The part of g that a node wrote into its destination window, as a tensor of s1's shape.
ggml_tensor * window_of(ggml_context * ctx, ggml_tensor * g, const ggml_tensor * s1, const ggml_tensor * tensor) {
    const size_t nb1 = (size_t) tensor->op_params[0];
    const size_t nb2 = (size_t) tensor->op_params[1];
    const size_t nb3 = (size_t) tensor->op_params[2];
    const size_t offset = (size_t) tensor->op_params[3];
    return ggml_view_4d(ctx, g, s1->ne[0], s1->ne[1], s1->ne[2], s1->ne[3], nb1, nb2, nb3, offset);
}

void compute_backward(ggml_context * ctx, ggml_tensor * tensor, const zero_set & zeros) {
    ggml_tensor * src0 = tensor->src[0];
    ggml_tensor * src1 = tensor->src[1];
    ggml_tensor * g = tensor->grad;

    switch (tensor->op) {
        case GGML_OP_NONE:
            break;
        case GGML_OP_DUP:
        case GGML_OP_CPY:
            if (has_grad(src0)) {
                src0->grad = grad_add(ctx, src0->grad, g, zeros);
            }
            break;
        case GGML_OP_ADD:
            if (has_grad(src0)) {
                src0->grad = grad_add(ctx, src0->grad, g, zeros);
            }
            if (has_grad(src1)) {
                src1->grad = grad_add(ctx, src1->grad, g, zeros);
            }
            break;
        case GGML_OP_ADD1:
            if (has_grad(src0)) {
                src0->grad = grad_add(ctx, src0->grad, g, zeros);
            }
            if (has_grad(src1)) {
                // every element of the result moved with the scalar
                src1->grad = grad_add(ctx, src1->grad, ggml_sum(ctx, g), zeros);
            }
            break;
        case GGML_OP_ACC:
            if (has_grad(src0)) {
                src0->grad = grad_add(ctx, src0->grad, g, zeros);
            }
            if (has_grad(src1)) {
                ggml_tensor * v = window_of(ctx, g, src1, tensor);
                src1->grad = grad_add(ctx, src1->grad, ggml_reshape(ctx, ggml_cont(ctx, v), src1->grad), zeros);
            }
            break;
        case GGML_OP_SUB:
            if (has_grad(src0)) {
                src0->grad = grad_add(ctx, src0->grad, g, zeros);
            }
            if (has_grad(src1)) {
                src1->grad = grad_sub(ctx, src1->grad, g, zeros);
            }
            break;
        case GGML_OP_MUL:
            if (has_grad(src0)) {
                src0->grad = grad_add(ctx, src0->grad, ggml_mul(ctx, src1, g), zeros);
            }
            if (has_grad(src1)) {
                src1->grad = grad_add(ctx, src1->grad, ggml_mul(ctx, src0, g), zeros);
            }
            break;
        case GGML_OP_DIV:
            if (has_grad(src0)) {
                src0->grad = grad_add(ctx, src0->grad, ggml_div(ctx, g, src1), zeros);
            }
            if (has_grad(src1)) {
                src1->grad = grad_sub(ctx, src1->grad, ggml_mul(ctx, g, ggml_div(ctx, tensor, src1)), zeros);
            }
            break;
        case GGML_OP_SQR:
            if (has_grad(src0)) {
                src0->grad = grad_add(ctx, src0->grad, ggml_scale(ctx, ggml_mul(ctx, src0, g), 2.0f), zeros);
            }
            break;
        case GGML_OP_SQRT:
            if (has_grad(src0)) {
                src0->grad = grad_add(ctx, src0->grad, ggml_scale(ctx, ggml_div(ctx, g, tensor), 0.5f), zeros);
            }
            break;
        case GGML_OP_LOG:
            if (has_grad(src0)) {
                src0->grad = grad_add(ctx, src0->grad, ggml_div(ctx, g, src0), zeros);
            }
            break;
        case GGML_OP_SUM:
            if (has_grad(src0)) {
                src0->grad = grad_add1(ctx, src0->grad, g, zeros);
            }
            break;
        case GGML_OP_SUM_ROWS:
        case GGML_OP_REPEAT_BACK:
            if (has_grad(src0)) {
                src0->grad = grad_add(ctx, src0->grad, ggml_repeat(ctx, g, src0->grad), zeros);
            }
            break;
        case GGML_OP_REPEAT:
            if (has_grad(src0)) {
                src0->grad = grad_add(ctx, src0->grad, ggml_repeat_back(ctx, g, src0->grad), zeros);
            }
            break;
        case GGML_OP_RMS_NORM:
            if (has_grad(src0)) {
                float eps;
                memcpy(&eps, tensor->op_params, sizeof(float));
                src0->grad = grad_add(ctx, src0->grad, ggml_rms_norm_back(ctx, src0, g, eps), zeros);
            }
            break;
        case GGML_OP_MUL_MAT:
            if (has_grad(src0)) {
                ggml_tensor * x = ggml_out_prod(ctx, src1, g);
                if (src0->ne[2] < x->ne[2] || src0->ne[3] < x->ne[3]) {
                    // src0 was broadcast over the batch dimensions of src1
                    x = ggml_repeat_back(ctx, x, src0);
                }
                src0->grad = grad_add(ctx, src0->grad, x, zeros);
            }
            if (has_grad(src1)) {
                src1->grad = grad_add(ctx, src1->grad, ggml_out_prod(ctx, src0, ggml_transpose(ctx, g)), zeros);
            }
            break;
        case GGML_OP_SCALE:
            if (has_grad(src0)) {
                float s;
                memcpy(&s, tensor->op_params, sizeof(float));
                src0->grad = grad_add(ctx, src0->grad, ggml_scale(ctx, g, s), zeros);
            }
            break;
        case GGML_OP_SET: {
            const size_t nb1 = (size_t) tensor->op_params[0];
            const size_t nb2 = (size_t) tensor->op_params[1];
            const size_t nb3 = (size_t) tensor->op_params[2];
            const size_t offset = (size_t) tensor->op_params[3];
            if (has_grad(src0) || has_grad(src1)) {
                GGML_ASSERT(src0->type == tensor->type);
                GGML_ASSERT(tensor->grad->type == tensor->type);
                if (has_grad(src1)) {
                    GGML_ASSERT(tensor->grad->type == src1->grad->type);
                }
                ggml_tensor * v = window_of(ctx, g, src1, tensor);
                if (has_grad(src0)) {
                    // the overwritten window took nothing from src0; the negation reads whole rows,
                    // so a window with gaps between its planes is packed first
                    ggml_tensor * vn = ggml_is_contiguous_except_dim_1(v) ? v : ggml_cont(ctx, v);
                    src0->grad = grad_add(ctx, src0->grad, ggml_acc(ctx, g, ggml_neg(ctx, vn), nb1, nb2, nb3, offset),
                                          zeros);
                }
                if (has_grad(src1)) {
                    src1->grad =
                        grad_add(ctx, src1->grad, ggml_reshape(ctx, ggml_cont(ctx, v), src1->grad), zeros);
                }
            }
            break;
        }
        case GGML_OP_CONT:
            if (has_grad(src0)) {
                GGML_ASSERT(ggml_is_contiguous(src0->grad));
                GGML_ASSERT(ggml_is_contiguous(tensor->grad));
                src0->grad = grad_add(ctx, src0->grad, g, zeros);
            }
            break;
        case GGML_OP_RESHAPE:
            if (has_grad(src0)) {
                ggml_tensor * gc = ggml_is_contiguous(g) ? g : ggml_cont(ctx, g);
                src0->grad = grad_add(ctx, src0->grad, ggml_reshape(ctx, gc, src0->grad), zeros);
            }
            break;
        case GGML_OP_VIEW:
            if (has_grad(src0)) {
                size_t offset;
                memcpy(&offset, tensor->op_params, sizeof(offset));
                size_t nb1 = tensor->nb[1];
                size_t nb2 = tensor->nb[2];
                size_t nb3 = tensor->nb[3];
                if (src0->type != src0->grad->type) {
                    // the gradient's elements are wider (or narrower) than src0's
                    const size_t n0 = ggml_element_size(src0);
                    const size_t ng = ggml_element_size(src0->grad);
                    GGML_ASSERT(offset % n0 == 0);
                    GGML_ASSERT(nb1 % n0 == 0);
                    GGML_ASSERT(nb2 % n0 == 0);
                    GGML_ASSERT(nb3 % n0 == 0);
                    offset = (offset / n0) * ng;
                    nb1 = (nb1 / n0) * ng;
                    nb2 = (nb2 / n0) * ng;
                    nb3 = (nb3 / n0) * ng;
                }
                src0->grad = grad_acc(ctx, src0->grad, g, nb1, nb2, nb3, offset, zeros);
            }
            break;
        case GGML_OP_PERMUTE:
            if (has_grad(src0)) {
                const int axis0 = tensor->op_params[0] & 0x3;
                const int axis1 = tensor->op_params[1] & 0x3;
                const int axis2 = tensor->op_params[2] & 0x3;
                const int axis3 = tensor->op_params[3] & 0x3;
                int axes_backward[4] = {0, 0, 0, 0};
                axes_backward[axis0] = 0;
                axes_backward[axis1] = 1;
                axes_backward[axis2] = 2;
                axes_backward[axis3] = 3;
                src0->grad = grad_add(ctx, src0->grad,
                                      ggml_permute(ctx, g, axes_backward[0], axes_backward[1], axes_backward[2],
                                                   axes_backward[3]),
                                      zeros);
            }
            break;
        case GGML_OP_TRANSPOSE:
            if (has_grad(src0)) {
                src0->grad = grad_add(ctx, src0->grad, ggml_transpose(ctx, g), zeros);
            }
            break;
        case GGML_OP_GET_ROWS:
            if (has_grad(src0)) {
                src0->grad = grad_add(ctx, src0->grad, ggml_get_rows_back(ctx, g, src1, src0->grad), zeros);
            }
            break;
        case GGML_OP_DIAG_MASK_INF:
        case GGML_OP_DIAG_MASK_ZERO:
            if (has_grad(src0)) {
                const int n_past = tensor->op_params[0];
                src0->grad = grad_add(ctx, src0->grad, ggml_diag_mask_zero(ctx, g, n_past), zeros);
            }
            break;
        case GGML_OP_SOFT_MAX:
            if (has_grad(src0)) {
                float scale;
                memcpy(&scale, tensor->op_params, sizeof(float));
                ggml_tensor * d = ggml_soft_max_back(ctx, g, tensor);
                if (scale != 1.0f) {
                    // the input was scaled before the softmax
                    d = ggml_scale(ctx, d, scale);
                }
                src0->grad = grad_add(ctx, src0->grad, d, zeros);
            }
            break;
        case GGML_OP_ROPE:
        case GGML_OP_ROPE_BACK:
            if (has_grad(src0)) {
                const int n_dims = tensor->op_params[1];
                const int mode = tensor->op_params[2];
                const int n_ctx = tensor->op_params[3];
                const int n_orig_ctx = tensor->op_params[4];
                float f[7];
                memcpy(f, tensor->op_params + 5, sizeof f);  // freq_base .. xpos_base
                const bool xpos_down = ((const uint8_t *) &tensor->op_params[12])[0] != 0;
                ggml_tensor * d;
                if (tensor->op == GGML_OP_ROPE) {
                    d = ggml_rope_back(ctx, g, src1, n_dims, mode, n_ctx, n_orig_ctx, f[0], f[1], f[2], f[3], f[4],
                                       f[5], f[6], xpos_down);
                } else {
                    // the inverse rotation is a forward rotation with the same parameters
                    d = ggml_rope_custom(ctx, g, src1, n_dims, mode, n_ctx, n_orig_ctx, f[0], f[1], f[2], f[3], f[4],
                                         f[5]);
                    memcpy(d->op_params + 1, tensor->op_params + 1, 12 * sizeof(int32_t));
                    d->op_params[0] = 0;
                }
                src0->grad = grad_add(ctx, src0->grad, d, zeros);
            }
            break;
        case GGML_OP_FLASH_ATTN: {
            ggml_tensor * q = src0;
            ggml_tensor * k = src1;
            ggml_tensor * v = tensor->src[2];
            if (!has_grad(q) && !has_grad(k) && !has_grad(v)) {
                break;
            }
            const int32_t t = tensor->op_params[0];
            GGML_ASSERT(t == 0 || t == 1);
            const bool masked = t != 0;
            ggml_tensor * flash_grad = ggml_flash_attn_back(ctx, q, k, v, g, masked);
            const ggml_type result_type = flash_grad->type;
            GGML_ASSERT(ggml_blck_size(result_type) == 1);
            const ggml_flash_attn_back_layout layout =
                ggml_flash_attn_back_layout_of(q, k, v, ggml_type_size(result_type));
            ggml_tensor * parts[3] = {q, k, v};
            const size_t offs[3] = {layout.off_q, layout.off_k, layout.off_v};
            for (int i = 0; i < 3; ++i) {
                ggml_tensor * s = parts[i];
                if (!has_grad(s)) {
                    continue;
                }
                ggml_tensor * block = ggml_view_1d(ctx, flash_grad, ggml_nelements(s), offs[i]);
                s->grad = grad_add(ctx, s->grad, ggml_reshape(ctx, block, s), zeros);
            }
            break;
        }
        case GGML_OP_UNARY:
            switch (ggml_get_unary_op(tensor)) {
                case GGML_UNARY_OP_ABS:
                    if (has_grad(src0)) {
                        src0->grad = grad_add(ctx, src0->grad, ggml_mul(ctx, ggml_sgn(ctx, src0), g), zeros);
                    }
                    break;
                case GGML_UNARY_OP_SGN:
                case GGML_UNARY_OP_STEP:
                    break;  // zero almost everywhere
                case GGML_UNARY_OP_NEG:
                    if (has_grad(src0)) {
                        src0->grad = grad_sub(ctx, src0->grad, g, zeros);
                    }
                    break;
                case GGML_UNARY_OP_RELU:
                    if (has_grad(src0)) {
                        src0->grad = grad_add(ctx, src0->grad, ggml_mul(ctx, ggml_step(ctx, src0), g), zeros);
                    }
                    break;
                case GGML_UNARY_OP_SILU:
                    if (has_grad(src0)) {
                        src0->grad = grad_add(ctx, src0->grad, ggml_silu_back(ctx, src0, g), zeros);
                    }
                    break;
                default:
                    GGML_ASSERT(false);  // no gradient rule for this kind
                    break;
            }
            break;
        case GGML_OP_CROSS_ENTROPY_LOSS:
            if (has_grad(src0)) {
                src0->grad = grad_add(ctx, src0->grad, ggml_cross_entropy_loss_back(ctx, src0, src1, g), zeros);
            }
            break;
        default:
            // every other operation has no gradient rule
            GGML_ASSERT(false);
            break;
    }

    for (int i = 0; i < GGML_MAX_SRC; ++i) {
        if (tensor->src[i] && tensor->src[i]->grad) {
            GGML_ASSERT(ggml_are_same_shape(tensor->src[i], tensor->src[i]->grad));
        }
    }
}

// Copies of forward nodes made by the checkpointed pass: key slot i of `set` maps to vals[i].
struct replacement_map {
    ggml_hash_set set;
    ggml_tensor ** vals;
};

ggml_tensor * recompute_node(ggml_context * ctx, ggml_cgraph * graph, replacement_map * replacements,
                             ggml_tensor * node) {
    if (node == nullptr) {
        return nullptr;
    }
    if (node->is_param) {
        return node;
    }
    if (!ggml_hash_contains(graph->visited_hash_table, node)) {
        return node;
    }
    int count_children = 0;
    for (int k = 0; k < GGML_MAX_SRC; ++k) {
        if (node->src[k]) {
            ++count_children;
        }
    }
    if (count_children == 0) {
        return node;
    }

    const size_t i = ggml_hash_find(replacements->set, node);
    GGML_ASSERT(i != GGML_HASHTABLE_FULL);
    if (replacements->set.keys[i] == node) {
        return replacements->vals[i];
    }

    ggml_tensor * clone = ggml_new_tensor(ctx, node->type, GGML_MAX_DIMS, node->ne);
    GGML_ASSERT(clone != NULL);

    // insert before recursing, so a node met again below maps to this clone
    GGML_ASSERT(replacements->set.keys[i] == NULL);
    replacements->set.keys[i] = node;
    replacements->vals[i] = clone;

    clone->op = node->op;
    clone->grad = node->grad;
    clone->is_param = node->is_param;
    clone->extra = node->extra;
    for (int k = 0; k < GGML_MAX_DIMS; ++k) {
        clone->nb[k] = node->nb[k];
    }
    for (int k = 0; k < GGML_MAX_SRC; ++k) {
        clone->src[k] = recompute_node(ctx, graph, replacements, node->src[k]);
    }
    if (node->view_src != nullptr) {
        clone->data = (node->view_src->data == nullptr) ? nullptr
                                                        : (char *) node->view_src->data + node->view_offs;
        clone->view_src = node->view_src;
        clone->view_offs = node->view_offs;
    }

    static_assert(sizeof(node->op_params) == GGML_MAX_OP_PARAMS, "op_params layout");
    memcpy(clone->op_params, node->op_params, sizeof(node->op_params));
    ggml_format_name(clone, "%s (clone)", ggml_get_name(node));
    return clone;
}

}  // namespace

extern "C" {

GGML_API void ggml_build_backward_expand(struct ggml_context * ctx, struct ggml_cgraph * gf, struct ggml_cgraph * gb,
                                         bool keep) {
    GGML_ASSERT(gf->n_nodes > 0);
    // the placeholders of the pass are listed in the forward graph's gradient array
    GGML_ASSERT(gf->grads != NULL);

    // keep the gradients of the forward nodes as they were: the pass works on fresh placeholders
    if (keep) {
        for (int i = 0; i < gf->n_nodes; i++) {
            ggml_tensor * node = gf->nodes[i];
            if (node->grad) {
                node->grad = ggml_dup_tensor(ctx, node);
                GGML_ASSERT(node->grad != NULL);
                gf->grads[i] = node->grad;
            }
        }
    }

    zero_set zeros = {ggml_hash_set_new(gf->size)};
    for (int i = 0; i < gf->n_nodes; i++) {
        if (gf->grads[i]) {
            ggml_hash_insert(zeros.set, gf->grads[i]);
        }
    }

    for (int i = gf->n_nodes - 1; i >= 0; i--) {
        ggml_tensor * node = gf->nodes[i];
        // the contributions to this node's gradient all exist already: its consumers come later
        if (node->grad) {
            compute_backward(ctx, node, zeros);
        }
    }

    for (int i = 0; i < gf->n_nodes; i++) {
        ggml_tensor * node = gf->nodes[i];
        if (node->is_param) {
            ggml_build_forward_expand(gb, node->grad);
        }
    }

    free(zeros.set.keys);
}

GGML_API void ggml_build_backward_gradient_checkpointing(struct ggml_context * ctx, struct ggml_cgraph * gf,
                                                         struct ggml_cgraph * gb, struct ggml_cgraph * gb_tmp,
                                                         struct ggml_tensor ** checkpoints, int n_checkpoints) {
    ggml_graph_cpy(gf, gb_tmp);
    ggml_build_backward_expand(ctx, gf, gb_tmp, true);

    if (n_checkpoints <= 0) {
        ggml_graph_cpy(gb_tmp, gb);
        return;
    }

    replacement_map * replacements = static_cast<replacement_map *>(malloc(sizeof(replacement_map)));
    GGML_ASSERT(replacements != NULL);
    replacements->set = ggml_hash_set_new((size_t) gf->n_nodes + gf->n_leafs + n_checkpoints);
    replacements->vals = static_cast<ggml_tensor **>(calloc(replacements->set.size, sizeof(ggml_tensor *)));
    GGML_ASSERT(replacements->vals != NULL);

    // checkpoints keep their stored values: each maps to itself
    for (int i = 0; i < n_checkpoints; ++i) {
        const size_t k = ggml_hash_find(replacements->set, checkpoints[i]);
        GGML_ASSERT(k != GGML_HASHTABLE_FULL);
        GGML_ASSERT(replacements->set.keys[k] == NULL);
        replacements->set.keys[k] = checkpoints[i];
        replacements->vals[k] = checkpoints[i];
    }

    ggml_graph_cpy(gf, gb);
    // rewrite the backward nodes so they use recomputed forward values
    for (int i = gf->n_nodes; i < gb_tmp->n_nodes; ++i) {
        ggml_tensor * node = gb_tmp->nodes[i];
        for (int k = 0; k < GGML_MAX_SRC; ++k) {
            node->src[k] = recompute_node(ctx, gf, replacements, node->src[k]);
        }
        ggml_build_forward_expand(gb, node);
    }

    free(replacements->set.keys);
    free(replacements->vals);
    free(replacements);
}

}  // extern "C"
