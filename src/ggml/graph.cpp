// The visited-pointer set and computation graphs.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ggml/ggml-impl.h"

// ---- hash set ----

size_t ggml_hash_size(size_t min_sz) {
    // the smallest prime above each power of two, 2^0 .. 2^31
    static const size_t primes[] = {
        2, 3, 5, 11, 17, 37, 67, 131, 257, 521, 1031, 2053, 4099, 8209, 16411, 32771, 65537, 131101, 262147,
        524309, 1048583, 2097169, 4194319, 8388617, 16777259, 33554467, 67108879, 134217757, 268435459,
        536870923, 1073741827, 2147483659,
    };
    const size_t n = sizeof(primes) / sizeof(primes[0]);
    const size_t * it = std::lower_bound(primes, primes + n, min_sz);
    return it < primes + n ? *it : (min_sz | 1);
}

struct ggml_hash_set ggml_hash_set_new(size_t size) {
    const size_t n = ggml_hash_size(size);
    struct ggml_hash_set result;
    result.size = n;
    result.keys = static_cast<ggml_tensor **>(calloc(n, sizeof(ggml_tensor *)));
    GGML_ASSERT(result.keys != NULL);
    return result;
}

size_t ggml_hash_find(const struct ggml_hash_set hash_set, struct ggml_tensor * key) {
    if (hash_set.size == 0) {
        return GGML_HASHTABLE_FULL;
    }
    const size_t h = (size_t) (uintptr_t) key % hash_set.size;
    size_t i = h;
    while (hash_set.keys[i] != NULL && hash_set.keys[i] != key) {
        i = (i + 1) % hash_set.size;
        if (i == h) {
            return GGML_HASHTABLE_FULL;  // visited every slot
        }
    }
    return i;
}

bool ggml_hash_contains(const struct ggml_hash_set hash_set, struct ggml_tensor * key) {
    const size_t i = ggml_hash_find(hash_set, key);
    return i != GGML_HASHTABLE_FULL && hash_set.keys[i] == key;
}

size_t ggml_hash_insert(struct ggml_hash_set hash_set, struct ggml_tensor * key) {
    const size_t i = ggml_hash_find(hash_set, key);
    GGML_ASSERT(i != GGML_HASHTABLE_FULL);
    if (hash_set.keys[i] == key) {
        return GGML_HASHTABLE_ALREADY_EXISTS;
    }
    GGML_ASSERT(hash_set.keys[i] == NULL);
    hash_set.keys[i] = key;
    return i;
}

size_t ggml_hash_find_or_insert(struct ggml_hash_set hash_set, struct ggml_tensor * key) {
    const size_t i = ggml_hash_find(hash_set, key);
    GGML_ASSERT(i != GGML_HASHTABLE_FULL);
    hash_set.keys[i] = key;
    return i;
}

// ---- graphs ----

static size_t ggml_graph_nbytes(size_t size, bool grads) {
    size_t nbytes = sizeof(struct ggml_cgraph);
    nbytes += size * sizeof(struct ggml_tensor *) * 2;  // nodes, leafs
    if (grads) {
        nbytes += size * sizeof(struct ggml_tensor *);
    }
    nbytes += ggml_hash_size(size * 2) * sizeof(struct ggml_tensor *);
    return nbytes;
}

size_t ggml_graph_overhead_custom(size_t size, bool grads) {
    return GGML_OBJECT_SIZE + GGML_PAD(ggml_graph_nbytes(size, grads), GGML_MEM_ALIGN);
}

size_t ggml_graph_overhead(void) { return ggml_graph_overhead_custom(GGML_DEFAULT_GRAPH_SIZE, false); }

struct ggml_cgraph * ggml_new_graph_custom(struct ggml_context * ctx, size_t size, bool grads) {
    const size_t obj_size = ggml_graph_nbytes(size, grads);
    struct ggml_object * obj = ggml_new_object(ctx, GGML_OBJECT_GRAPH, obj_size);
    if (obj == nullptr) {
        return nullptr;
    }
    struct ggml_cgraph * cgraph = reinterpret_cast<ggml_cgraph *>(static_cast<char *>(ctx->mem_buffer) + obj->offs);

    const size_t hash_size = ggml_hash_size(size * 2);
    struct ggml_tensor ** data_start = reinterpret_cast<ggml_tensor **>(cgraph + 1);
    struct ggml_tensor ** nodes_ptr = data_start;
    struct ggml_tensor ** leafs_ptr = nodes_ptr + size;
    struct ggml_tensor ** hash_keys_ptr = leafs_ptr + size;
    struct ggml_tensor ** grads_ptr = grads ? hash_keys_ptr + hash_size : nullptr;

    memset(hash_keys_ptr, 0, hash_size * sizeof(struct ggml_tensor *));

    cgraph->size = (int) size;
    cgraph->n_nodes = 0;
    cgraph->n_leafs = 0;
    cgraph->nodes = nodes_ptr;
    cgraph->grads = grads_ptr;
    cgraph->leafs = leafs_ptr;
    cgraph->visited_hash_table = {hash_size, hash_keys_ptr};
    cgraph->order = GGML_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT;
    cgraph->perf_runs = 0;
    cgraph->perf_cycles = 0;
    cgraph->perf_time_us = 0;
    return cgraph;
}

struct ggml_cgraph * ggml_new_graph(struct ggml_context * ctx) {
    return ggml_new_graph_custom(ctx, GGML_DEFAULT_GRAPH_SIZE, false);
}

struct ggml_cgraph ggml_graph_view(struct ggml_cgraph * cgraph0, int i0, int i1) {
    struct ggml_cgraph cgraph;
    memset(&cgraph, 0, sizeof cgraph);
    cgraph.size = 0;
    cgraph.n_nodes = i1 - i0;
    cgraph.n_leafs = 0;
    cgraph.nodes = cgraph0->nodes + i0;
    cgraph.grads = cgraph0->grads ? cgraph0->grads + i0 : nullptr;
    cgraph.leafs = nullptr;
    cgraph.visited_hash_table = {0, nullptr};
    cgraph.order = cgraph0->order;
    return cgraph;
}

void ggml_graph_cpy(struct ggml_cgraph * src, struct ggml_cgraph * dst) {
    GGML_ASSERT(dst->size >= src->n_leafs);
    GGML_ASSERT(dst->size >= src->n_nodes);
    GGML_ASSERT(dst->visited_hash_table.size >= src->visited_hash_table.size);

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
        GGML_ASSERT(dst->grads != NULL);
        for (int i = 0; i < src->n_nodes; ++i) {
            dst->grads[i] = src->grads[i];
        }
    }
    for (size_t i = 0; i < src->visited_hash_table.size; ++i) {
        if (src->visited_hash_table.keys[i]) {
            ggml_hash_insert(dst->visited_hash_table, src->visited_hash_table.keys[i]);
        }
    }
}

struct ggml_cgraph * ggml_graph_dup(struct ggml_context * ctx, struct ggml_cgraph * cgraph) {
    struct ggml_cgraph * result = ggml_new_graph_custom(ctx, cgraph->size, cgraph->grads != nullptr);
    if (result == nullptr) {
        return nullptr;
    }
    ggml_graph_cpy(cgraph, result);
    return result;
}

void ggml_graph_reset(struct ggml_cgraph * cgraph) {
    GGML_ASSERT(cgraph->grads != NULL);
    for (int i = 0; i < cgraph->n_nodes; i++) {
        struct ggml_tensor * grad = cgraph->grads[i];
        if (grad) {
            ggml_set_zero(grad);
        }
    }
}

void ggml_graph_clear(struct ggml_cgraph * cgraph) {
    cgraph->n_leafs = 0;
    cgraph->n_nodes = 0;
    memset(cgraph->visited_hash_table.keys, 0, cgraph->visited_hash_table.size * sizeof(struct ggml_tensor *));
}

// Depth-first walk from `root`: every tensor comes after all of its sources. Iterative, so a
// chain of any length does not exhaust the stack; the order is that of the recursive walk.
static void ggml_visit_parents(struct ggml_cgraph * cgraph, struct ggml_tensor * root) {
    struct frame {
        ggml_tensor * node;
        int next;  // next source position to look at
    };

    if (ggml_hash_insert(cgraph->visited_hash_table, root) == GGML_HASHTABLE_ALREADY_EXISTS) {
        return;
    }
    std::vector<frame> stack;
    stack.push_back({root, 0});

    while (!stack.empty()) {
        frame & top = stack.back();
        ggml_tensor * node = top.node;
        if (top.next < GGML_MAX_SRC) {
            const int i = top.next++;
            const int k = (cgraph->order == GGML_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT) ? i
                          : (cgraph->order == GGML_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT) ? (GGML_MAX_SRC - 1 - i)
                                                                                    : i;
            ggml_tensor * src = node->src[k];
            if (src && ggml_hash_insert(cgraph->visited_hash_table, src) != GGML_HASHTABLE_ALREADY_EXISTS) {
                stack.push_back({src, 0});  // invalidates `top`
            }
            continue;
        }
        stack.pop_back();

        if (node->op == GGML_OP_NONE && node->grad == NULL) {
            // reached a leaf node, not part of the gradient graph (e.g. a constant)
            GGML_ASSERT(cgraph->n_leafs < cgraph->size);
            if (strlen(node->name) == 0) {
                ggml_format_name(node, "leaf_%d", cgraph->n_leafs);
            }
            cgraph->leafs[cgraph->n_leafs] = node;
            cgraph->n_leafs++;
        } else {
            GGML_ASSERT(cgraph->n_nodes < cgraph->size);
            if (strlen(node->name) == 0) {
                ggml_format_name(node, "node_%d", cgraph->n_nodes);
            }
            cgraph->nodes[cgraph->n_nodes] = node;
            if (cgraph->grads) {
                cgraph->grads[cgraph->n_nodes] = node->grad;
            }
            cgraph->n_nodes++;
        }
    }
}

void ggml_build_forward_expand(struct ggml_cgraph * cgraph, struct ggml_tensor * tensor) {
    if (cgraph->visited_hash_table.size == 0) {
        // a graph view has no capacity of its own and cannot be extended
        GGML_ASSERT(cgraph->n_nodes < cgraph->size);
    }
    const int n0 = cgraph->n_nodes;
    ggml_visit_parents(cgraph, tensor);
    const int n_new = cgraph->n_nodes - n0;
    if (n_new > 0) {
        // the last added node should always be the requested tensor
        GGML_ASSERT(cgraph->nodes[cgraph->n_nodes - 1] == tensor);
    }
}

struct ggml_tensor * ggml_graph_get_tensor(struct ggml_cgraph * cgraph, const char * name) {
    for (int i = 0; i < cgraph->n_leafs; i++) {
        struct ggml_tensor * leaf = cgraph->leafs[i];
        if (strcmp(leaf->name, name) == 0) {
            return leaf;
        }
    }
    for (int i = 0; i < cgraph->n_nodes; i++) {
        struct ggml_tensor * node = cgraph->nodes[i];
        if (strcmp(node->name, name) == 0) {
            return node;
        }
    }
    return nullptr;
}
