// Computation graphs and the visited-pointer set, written once for every tensor-library generation
// whose graph record has the current layout (size, n_nodes, n_leafs, nodes, grads, leafs, a hash
// set of visited tensors, the evaluation order, performance counters).
//
// Templates over a generation's policy P (see ops_common.h), which here also provides the records
// P::cgraph, P::hash_set and P::object, P::new_object(ctx, P::object_graph, size) (null after the
// pool message), P::mem_align, P::default_graph_size, P::set_zero(t) and P::format_name.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/kernels/view.h"

namespace lectern::core::tensor {

inline constexpr size_t hashtable_full = (size_t)-1;
inline constexpr size_t hashtable_already_exists = (size_t)-2;

// The smallest of a table of primes (the smallest prime above each power of two, 2^0 .. 2^31)
// not below min_sz; past the table, min_sz with its lowest bit set.
inline size_t hash_size(size_t min_sz) {
    static const size_t primes[] = {
        2, 3, 5, 11, 17, 37, 67, 131, 257, 521, 1031, 2053, 4099, 8209, 16411, 32771, 65537, 131101, 262147,
        524309, 1048583, 2097169, 4194319, 8388617, 16777259, 33554467, 67108879, 134217757, 268435459,
        536870923, 1073741827, 2147483659,
    };
    const size_t n = sizeof(primes) / sizeof(primes[0]);
    const size_t * it = std::lower_bound(primes, primes + n, min_sz);
    return it < primes + n ? *it : (min_sz | 1);
}

// A zeroed set on the heap; the caller releases keys with free().
template <typename P>
typename P::hash_set hash_set_new(size_t size) {
    typename P::hash_set result;
    result.size = hash_size(size);
    result.keys = static_cast<typename P::tensor **>(calloc(result.size, sizeof(typename P::tensor *)));
    LECTERN_KCHECK(P, result.keys != NULL, "result.keys != NULL");
    return result;
}

// The slot holding key, or the first free slot on its probe sequence; full when neither exists
// (an empty set has no slot at all).
template <typename S, typename T>
size_t hash_find(const S & set, const T * key) {
    if (set.size == 0) {
        return hashtable_full;
    }
    const size_t h = (size_t)(uintptr_t)key % set.size;
    size_t i = h;
    while (set.keys[i] != NULL && set.keys[i] != key) {
        i = (i + 1) % set.size;
        if (i == h) {
            return hashtable_full;  // visited every slot
        }
    }
    return i;
}

template <typename S, typename T>
bool hash_contains(const S & set, const T * key) {
    const size_t i = hash_find(set, key);
    return i != hashtable_full && set.keys[i] == key;
}

template <typename P, typename S, typename T>
size_t hash_insert(S & set, T * key) {
    const size_t i = hash_find(set, key);
    LECTERN_KCHECK(P, i != hashtable_full, "i != GGML_HASHTABLE_FULL");
    if (set.keys[i] == key) {
        return hashtable_already_exists;
    }
    LECTERN_KCHECK(P, set.keys[i] == NULL, "hash_set.keys[i] == NULL");
    set.keys[i] = key;
    return i;
}

template <typename P, typename S, typename T>
size_t hash_find_or_insert(S & set, T * key) {
    const size_t i = hash_find(set, key);
    LECTERN_KCHECK(P, i != hashtable_full, "i != GGML_HASHTABLE_FULL");
    set.keys[i] = key;
    return i;
}

// ---- graph records ----

// The payload of a graph object: the record, then nodes, leafs, the hash keys and, with
// gradients, grads.
template <typename P>
size_t graph_nbytes(size_t size, bool grads) {
    using tensor_ptr = typename P::tensor *;
    size_t nbytes = sizeof(typename P::cgraph);
    nbytes += size * sizeof(tensor_ptr) * 2;  // nodes, leafs
    if (grads) {
        nbytes += size * sizeof(tensor_ptr);
    }
    nbytes += hash_size(size * 2) * sizeof(tensor_ptr);
    return nbytes;
}

template <typename P>
size_t graph_overhead_custom(size_t size, bool grads) {
    const size_t payload = (graph_nbytes<P>(size, grads) + P::mem_align - 1) & ~(P::mem_align - 1);
    return sizeof(typename P::object) + payload;
}

// A new empty graph of the given capacity in ctx's pool; null after the pool message when it does
// not fit. The capacity is stored in a 32-bit field and bounds every list, so it must fit one.
template <typename P>
typename P::cgraph * new_graph_custom(typename P::context * ctx, size_t size, bool grads) {
    using tensor_ptr = typename P::tensor *;
    LECTERN_KCHECK(P, size <= INT32_MAX, "size <= INT32_MAX");
    auto * obj = P::new_object(ctx, P::object_graph, graph_nbytes<P>(size, grads));
    if (obj == nullptr) {
        return nullptr;
    }
    auto * cgraph = reinterpret_cast<typename P::cgraph *>(static_cast<char *>(ctx->mem_buffer) + obj->offs);

    const size_t hsize = hash_size(size * 2);
    tensor_ptr * nodes_ptr = reinterpret_cast<tensor_ptr *>(cgraph + 1);
    tensor_ptr * leafs_ptr = nodes_ptr + size;
    tensor_ptr * hash_keys_ptr = leafs_ptr + size;
    tensor_ptr * grads_ptr = grads ? hash_keys_ptr + hsize : nullptr;

    memset(hash_keys_ptr, 0, hsize * sizeof(tensor_ptr));

    cgraph->size = (int)size;
    cgraph->n_nodes = 0;
    cgraph->n_leafs = 0;
    cgraph->nodes = nodes_ptr;
    cgraph->grads = grads_ptr;
    cgraph->leafs = leafs_ptr;
    cgraph->visited_hash_table.size = hsize;
    cgraph->visited_hash_table.keys = hash_keys_ptr;
    cgraph->order = static_cast<decltype(cgraph->order)>(0);
    cgraph->perf_runs = 0;
    cgraph->perf_cycles = 0;
    cgraph->perf_time_us = 0;
    return cgraph;
}

// Nodes i0 .. i1 - 1 of g, sharing its arrays: it can be computed, not expanded.
template <typename P>
typename P::cgraph graph_view(typename P::cgraph * cgraph0, int i0, int i1) {
    typename P::cgraph cgraph;
    memset(static_cast<void *>(&cgraph), 0, sizeof cgraph);
    cgraph.size = 0;
    cgraph.n_nodes = i1 - i0;
    cgraph.n_leafs = 0;
    cgraph.nodes = cgraph0->nodes + i0;
    cgraph.grads = cgraph0->grads ? cgraph0->grads + i0 : nullptr;
    cgraph.leafs = nullptr;
    cgraph.visited_hash_table.size = 0;
    cgraph.visited_hash_table.keys = nullptr;
    cgraph.order = cgraph0->order;
    return cgraph;
}

template <typename P>
void graph_cpy(typename P::cgraph * src, typename P::cgraph * dst) {
    LECTERN_KCHECK(P, dst->size >= src->n_leafs, "dst->size >= src->n_leafs");
    LECTERN_KCHECK(P, dst->size >= src->n_nodes, "dst->size >= src->n_nodes");
    LECTERN_KCHECK(P, dst->visited_hash_table.size >= src->visited_hash_table.size,
                   "dst->visited_hash_table.size >= src->visited_hash_table.size");

    dst->n_leafs = src->n_leafs;
    dst->n_nodes = src->n_nodes;
    dst->order = src->order;

    for (int i = 0; i < src->n_leafs; ++i) {
        dst->leafs[i] = src->leafs[i];
    }
    for (int i = 0; i < src->n_nodes; ++i) {
        dst->nodes[i] = src->nodes[i];
    }
    if (src->grads) {
        LECTERN_KCHECK(P, dst->grads != NULL, "dst->grads != NULL");
        for (int i = 0; i < src->n_nodes; ++i) {
            dst->grads[i] = src->grads[i];
        }
    }
    for (size_t i = 0; i < src->visited_hash_table.size; ++i) {
        if (src->visited_hash_table.keys[i]) {
            hash_insert<P>(dst->visited_hash_table, src->visited_hash_table.keys[i]);
        }
    }
}

template <typename P>
typename P::cgraph * graph_dup(typename P::context * ctx, typename P::cgraph * cgraph) {
    typename P::cgraph * result = new_graph_custom<P>(ctx, cgraph->size, cgraph->grads != nullptr);
    if (result == nullptr) {
        return nullptr;
    }
    graph_cpy<P>(cgraph, result);
    return result;
}

template <typename P>
void graph_reset(typename P::cgraph * cgraph) {
    LECTERN_KCHECK(P, cgraph->grads != NULL, "cgraph->grads != NULL");
    for (int i = 0; i < cgraph->n_nodes; i++) {
        typename P::tensor * grad = cgraph->grads[i];
        if (grad) {
            P::set_zero(grad);
        }
    }
}

template <typename P>
void graph_clear(typename P::cgraph * cgraph) {
    cgraph->n_leafs = 0;
    cgraph->n_nodes = 0;
    memset(cgraph->visited_hash_table.keys, 0, cgraph->visited_hash_table.size * sizeof(typename P::tensor *));
}

// "<prefix>_<n>" into a tensor's empty name, as "%s_%d" would print it.
template <typename T>
void name_by_index(T * t, const char * prefix, size_t prefix_len, int n) {
    char digits[12];
    int nd = 0;
    unsigned u = n < 0 ? 0u - (unsigned)n : (unsigned)n;
    do {
        digits[nd++] = (char)('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (n < 0) digits[nd++] = '-';
    char * p = t->name;
    memcpy(p, prefix, prefix_len);
    p += prefix_len;
    while (nd > 0) *p++ = digits[--nd];
    *p = '\0';
}

// Places a tensor whose sources are all placed: a leaf (no operation, no gradient) or a node.
// Unnamed tensors are named after their position.
template <typename P>
void graph_place(typename P::cgraph * cgraph, typename P::tensor * node) {
    if ((int)node->op == 0 && node->grad == NULL) {
        // reached a leaf node, not part of the gradient graph (e.g. a constant)
        LECTERN_KCHECK(P, cgraph->n_leafs < cgraph->size, "cgraph->n_leafs < cgraph->size");
        if (node->name[0] == '\0') {
            name_by_index(node, "leaf_", 5, cgraph->n_leafs);
        }
        cgraph->leafs[cgraph->n_leafs] = node;
        cgraph->n_leafs++;
    } else {
        LECTERN_KCHECK(P, cgraph->n_nodes < cgraph->size, "cgraph->n_nodes < cgraph->size");
        if (node->name[0] == '\0') {
            name_by_index(node, "node_", 5, cgraph->n_nodes);
        }
        cgraph->nodes[cgraph->n_nodes] = node;
        if (cgraph->grads) {
            cgraph->grads[cgraph->n_nodes] = node->grad;
        }
        cgraph->n_nodes++;
    }
}

// Depth-first walk from `root`: every tensor comes after all of its sources, visited src[0] first
// (order 0) or src[max_src - 1] first (order 1). Iterative, so a chain of any length does not
// exhaust the stack; the order is that of the recursive walk. The stack lives on the machine
// stack up to a depth that covers the graphs of real models and spills to the heap beyond.
template <typename P>
void visit_parents(typename P::cgraph * cgraph, typename P::tensor * root) {
    using tensor = typename P::tensor;
    struct frame {
        tensor * node;
        int next;  // next source position to look at
    };
    constexpr int kLocal = 256;

    if (hash_insert<P>(cgraph->visited_hash_table, root) == hashtable_already_exists) {
        return;
    }
    const bool right_to_left = (int)cgraph->order == 1;

    frame local[kLocal];
    std::vector<frame> spill;
    frame * stack = local;
    int cap = kLocal;
    int depth = 0;
    stack[depth++] = {root, 0};

    while (depth > 0) {
        frame & top = stack[depth - 1];
        if (top.next < P::max_src) {
            const int i = top.next++;
            tensor * src = top.node->src[right_to_left ? P::max_src - 1 - i : i];
            if (src && hash_insert<P>(cgraph->visited_hash_table, src) != hashtable_already_exists) {
                if (depth == cap) {
                    spill.resize((size_t)cap * 2);
                    if (stack == local) std::copy(local, local + depth, spill.begin());
                    stack = spill.data();
                    cap *= 2;
                }
                stack[depth++] = {src, 0};
            }
            continue;
        }
        tensor * node = top.node;
        --depth;
        graph_place<P>(cgraph, node);
    }
}

// Adds t and every tensor it depends on that is not yet in the graph; t ends the node list when
// it is a node.
template <typename P>
void build_forward_expand(typename P::cgraph * cgraph, typename P::tensor * tensor) {
    if (cgraph->visited_hash_table.size == 0) {
        // a graph view has no capacity of its own and cannot be extended
        LECTERN_KCHECK(P, cgraph->n_nodes < cgraph->size, "cgraph->n_nodes < cgraph->size");
    }
    const int n0 = cgraph->n_nodes;
    visit_parents<P>(cgraph, tensor);
    const int n_new = cgraph->n_nodes - n0;
    if (n_new > 0) {
        // the last added node should always be the requested tensor
        LECTERN_KCHECK(P, cgraph->nodes[cgraph->n_nodes - 1] == tensor, "cgraph->nodes[cgraph->n_nodes - 1] == tensor");
    }
}

// Leaves first, then nodes, each in list order.
template <typename P>
typename P::tensor * graph_get_tensor(typename P::cgraph * cgraph, const char * name) {
    for (int i = 0; i < cgraph->n_leafs; i++) {
        typename P::tensor * leaf = cgraph->leafs[i];
        if (strcmp(leaf->name, name) == 0) {
            return leaf;
        }
    }
    for (int i = 0; i < cgraph->n_nodes; i++) {
        typename P::tensor * node = cgraph->nodes[i];
        if (strcmp(node->name, name) == 0) {
            return node;
        }
    }
    return nullptr;
}

}  // namespace lectern::core::tensor
