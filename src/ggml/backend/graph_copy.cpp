// Copy of an allocated graph, with the data of every tensor it reaches, onto another backend,
// and a node-by-node comparison of two backends built on it.
#define GGML_ASSERT_FILE "ggml-backend"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml/backend/backend-impl.h"
#include "ggml/ggml-impl.h"

namespace {

// Bookkeeping for one copy, keyed by source tensor. A tensor's slot in hash_set also indexes
// node_copies (its duplicate) and node_init (whether its contents are done), so all three arrays
// share the length hash_set.size.
struct copy_state {
    ggml_hash_set  hash_set;
    ggml_tensor ** node_copies;
    bool *         node_init;
};

// Duplicates src and, by recursion, its view source and operands. The hash set makes a tensor
// shared by several nodes come out as one duplicate, which keeps the copy's links the same shape
// as the original's. Only metadata is made here; data follows in init_tensor.
ggml_tensor * dup_tensor(copy_state & st, ggml_context * ctx_allocated, ggml_context * ctx_unallocated, ggml_tensor * src) {
    GGML_ASSERT(src != NULL);
    GGML_ASSERT(src->data && "graph must be allocated");

    const size_t id = ggml_hash_insert(st.hash_set, src);
    // The insert reports a repeat without giving the slot, hence the second lookup.
    if (id == GGML_HASHTABLE_ALREADY_EXISTS) return st.node_copies[ggml_hash_find(st.hash_set, src)];

    // Tensors that own data go to the context that later gets a buffer; views go to the other one,
    // because they share their source's memory and need none themselves.
    ggml_context * ctx = src->data != NULL && src->view_src == NULL ? ctx_allocated : ctx_unallocated;
    ggml_tensor * dst = ggml_dup_tensor(ctx, src);
    GGML_ASSERT(dst != NULL);
    // ggml_dup_tensor lays the tensor out contiguously, so the strides are restored for permuted
    // or otherwise non-contiguous sources.
    for (int i = 0; i < GGML_MAX_DIMS; i++) dst->nb[i] = src->nb[i];
    if (src->view_src != NULL) {
        dst->view_src = dup_tensor(st, ctx_allocated, ctx_unallocated, src->view_src);
        dst->view_offs = src->view_offs;
    }
    dst->op = src->op;
    memcpy(dst->op_params, src->op_params, sizeof(dst->op_params));
    ggml_set_name(dst, src->name);
    for (int i = 0; i < GGML_MAX_SRC; i++) {
        ggml_tensor * s = src->src[i];
        // Operands are packed from the front, so the first null ends the list.
        if (s == NULL) break;
        dst->src[i] = dup_tensor(st, ctx_allocated, ctx_unallocated, s);
    }
    st.node_copies[id] = dst;
    return dst;
}

// Gives the duplicate of src its contents, then does the same for its operands. Needs dup_tensor
// to have run for the whole graph and the buffer to be allocated.
void init_tensor(copy_state & st, ggml_tensor * src) {
    const size_t id = ggml_hash_find(st.hash_set, src);
    if (st.node_init[id]) return;
    st.node_init[id] = true;

    ggml_tensor * dst = st.node_copies[id];
    if (dst->view_src != NULL) {
        // The source comes first because view_init takes the buffer from it, and that source may
        // itself be a view.
        init_tensor(st, src->view_src);
        ggml_backend_view_init(dst->view_src->buffer, dst);
    } else {
        ggml_backend_tensor_copy(src, dst);
    }
    for (int i = 0; i < GGML_MAX_SRC; i++) {
        ggml_tensor * s = src->src[i];
        if (s == NULL) break;
        init_tensor(st, s);
    }
}

void release(copy_state & st) {
    free(st.hash_set.keys);
    free(st.node_copies);
    free(st.node_init);
}

}  // namespace

extern "C" {

// Works in a fixed order: duplicate all tensors, allocate one buffer for them, fill in the data,
// then build the node list. On success the caller owns the result and releases it with
// ggml_backend_graph_copy_free; on a failed context or buffer allocation every field is null.
struct ggml_backend_graph_copy ggml_backend_graph_copy(ggml_backend_t backend, struct ggml_cgraph * graph) {
    const struct ggml_backend_graph_copy none = {NULL, NULL, NULL, NULL};

    copy_state st;
    st.hash_set = ggml_hash_set_new(graph->visited_hash_table.size);
    st.node_copies = static_cast<ggml_tensor **>(calloc(st.hash_set.size, sizeof(ggml_tensor *)));
    st.node_init = static_cast<bool *>(calloc(st.hash_set.size, sizeof(bool)));
    GGML_ASSERT(st.hash_set.keys != NULL && st.node_copies != NULL && st.node_init != NULL);

    // Either context could hold a duplicate for every hash slot, so the split between views and
    // data owners needs no counting beforehand. The graph overhead is for the node list created
    // later in ctx_allocated.
    ggml_init_params params = {
        ggml_tensor_overhead() * st.hash_set.size + ggml_graph_overhead_custom(graph->size, false),
        NULL,
        true,
    };
    ggml_context * ctx_allocated = ggml_init(params);
    ggml_context * ctx_unallocated = ggml_init(params);
    if (ctx_allocated == NULL || ctx_unallocated == NULL) {
        fprintf(stderr, "failed to allocate context for graph copy\n");
        release(st);
        ggml_free(ctx_allocated);
        ggml_free(ctx_unallocated);
        return none;
    }

    for (int i = 0; i < graph->n_nodes; i++) dup_tensor(st, ctx_allocated, ctx_unallocated, graph->nodes[i]);

    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx_allocated, backend);
    if (buffer == NULL) {
        fprintf(stderr, "failed to allocate buffer for graph copy\n");
        release(st);
        ggml_free(ctx_allocated);
        ggml_free(ctx_unallocated);
        return none;
    }

    for (int i = 0; i < graph->n_nodes; i++) init_tensor(st, graph->nodes[i]);

    ggml_cgraph * graph_copy = ggml_new_graph_custom(ctx_allocated, graph->size, false);
    GGML_ASSERT(graph_copy != NULL);
    for (int i = 0; i < graph->n_nodes; i++) {
        // Keeps the original node order, so index i names the same operation in both graphs.
        graph_copy->nodes[i] = st.node_copies[ggml_hash_find(st.hash_set, graph->nodes[i])];
    }
    graph_copy->n_nodes = graph->n_nodes;

    release(st);
    const struct ggml_backend_graph_copy result = {buffer, ctx_allocated, ctx_unallocated, graph_copy};
    return result;
}

void ggml_backend_graph_copy_free(struct ggml_backend_graph_copy copy) {
    ggml_backend_buffer_free(copy.buffer);
    ggml_free(copy.ctx_allocated);
    ggml_free(copy.ctx_unallocated);
}

// Runs both graphs in step, one node at a time, and hands each pair of results to the callback,
// which does the judging. True means the comparison ran, even if the callback stopped it early;
// false means the copy could not be made.
bool ggml_backend_compare_graph_backend(ggml_backend_t backend1, ggml_backend_t backend2, struct ggml_cgraph * graph,
                                        ggml_backend_eval_callback callback, void * user_data) {
    struct ggml_backend_graph_copy copy = ggml_backend_graph_copy(backend2, graph);
    if (copy.buffer == NULL) return false;

    struct ggml_cgraph * g1 = graph;
    struct ggml_cgraph * g2 = copy.graph;
    GGML_ASSERT(g1->n_nodes == g2->n_nodes);

    for (int i = 0; i < g1->n_nodes; i++) {
        struct ggml_tensor * t1 = g1->nodes[i];
        struct ggml_tensor * t2 = g2->nodes[i];
        GGML_ASSERT(t1->op == t2->op && lectern_same_layout(t1, t2));

        // The end is exclusive: i = 3 gives a view holding node 3 alone. Each backend builds on
        // its own earlier results, so differences can carry forward.
        struct ggml_cgraph g1v = ggml_graph_view(g1, i, i + 1);
        struct ggml_cgraph g2v = ggml_graph_view(g2, i, i + 1);
        ggml_backend_graph_compute(backend1, &g1v);
        ggml_backend_graph_compute(backend2, &g2v);

        // A view op produces no new data, so there is nothing to show the callback.
        if (lectern_is_view_op(t1->op)) continue;
        if (!callback(i, t1, t2, user_data)) break;
    }

    ggml_backend_graph_copy_free(copy);
    return true;
}

}  // extern "C"
