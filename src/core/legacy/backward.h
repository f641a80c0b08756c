// Symbolic differentiation for the legacy record family: marking parameters and the backward walk
// that turns a forward graph into one that also computes every parameter's gradient. Written once
// as templates over the generation's policy P and its backward face B; what differs between the
// generations is the rule table (which operations have a gradient rule and how it is spelt with
// the generation's constructors), and that is the face's.
//
// A backward face B holds:
//   graph                          the generation's by-value graph record
//   dup_tensor(ctx, t)             a new tensor of t's type and shape
//   expand(graph *, t)             the generation's build_forward_expand
//   rule(ctx, node, inplace)       applies the node's gradient rule to its operands' grad fields
//                                  and answers false when the node's operation has none
//
// Conditions are stated in the current library's spelling; P::fail prints them in the
// generation's.
#pragma once

#include <cstring>

namespace lectern::core::legacy {

template <typename P, typename B>
struct backward_ops {
    using tensor = typename P::tensor;
    using context = typename P::context;
    using graph = typename B::graph;

    // Marks t as a parameter and gives it a gradient. Constructors decide at construction whether
    // a result gets a gradient, so parameters are marked before the nodes that use them are made.
    static void set_param(context * ctx, tensor * t) {
        t->is_param = true;
        if (!(t->grad == nullptr)) P::fail(__LINE__, "tensor->grad == NULL");
        t->grad = B::dup_tensor(ctx, t);
    }

    // The backward graph of *gf: the forward nodes in their places, then, parameter by parameter
    // from the last in forward order to the first, the nodes that compute its gradient. With keep
    // every forward gradient is first replaced by a fresh tensor (recorded in gf's grads), so the
    // caller's seed tensors stay as they were and the accumulations run in place on the fresh ones.
    static graph build(context * ctx, graph * gf, bool keep) {
        graph result = *gf;
        if (!(gf->n_nodes > 0)) P::fail(__LINE__, "gf->n_nodes > 0");

        if (keep) {
            for (int i = 0; i < gf->n_nodes; ++i) {
                tensor * node = gf->nodes[i];
                if (node->grad) {
                    node->grad = B::dup_tensor(ctx, node);
                    gf->grads[i] = node->grad;
                }
            }
        }

        for (int i = gf->n_nodes - 1; i >= 0; --i) {
            tensor * node = gf->nodes[i];
            // Only nodes that carry a gradient are differentiated; an operation without a rule is
            // fatal for them whether or not an operand has a gradient.
            if (node->grad && !B::rule(ctx, node, keep)) P::fail(__LINE__, "false");
        }

        for (int i = gf->n_nodes - 1; i >= 0; --i) {
            tensor * node = gf->nodes[i];
            if (node->is_param) B::expand(&result, node->grad);
        }
        return result;
    }
};

}  // namespace lectern::core::legacy
