// Backend scheduler: assigns every node of a graph to a backend, cuts the node list into splits
// of consecutive nodes on one backend, copies split inputs that live elsewhere, places all
// intermediates with the graph allocator in one compute buffer per backend, and runs the splits.
#define GGML_ASSERT_FILE "ggml-backend"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml/backend/backend-impl.h"
#include "ggml/ggml-impl.h"

namespace {

struct sched_split {
    ggml_tallocr_t tallocr;
    int            i_start;
    int            i_end;
    ggml_tensor *  inputs[GGML_MAX_SPLIT_INPUTS];
    int            n_inputs;
    ggml_cgraph    graph;  // a view of the caller's graph over the split's nodes
};

}  // namespace

struct ggml_backend_sched {
    bool is_reset;

    int                        n_backends;
    ggml_backend_t             backends[GGML_MAX_BACKENDS];
    ggml_backend_buffer_type_t bufts[GGML_MAX_BACKENDS];
    ggml_tallocr_t             tallocs[GGML_MAX_BACKENDS];

    ggml_gallocr_t galloc;

    ggml_hash_set    hash_set;
    ggml_tallocr_t * node_talloc;                        // [hash_set.size]
    ggml_tensor * (*node_copies)[GGML_MAX_BACKENDS];     // [hash_set.size][GGML_MAX_BACKENDS]
    // The slots of node_copies written since the last reset (one per input copy made).
    size_t * copy_slots;                                 // [GGML_MAX_SPLITS * GGML_MAX_SPLIT_INPUTS]
    int      n_copy_slots;

    ggml_cgraph * graph;  // the allocation graph of the last split pass

    sched_split splits[GGML_MAX_SPLITS];
    int         n_splits;

    // holds the input copies and the allocation graph; recreated at every split pass
    ggml_context * ctx;
    void *         pool;
    size_t         pool_size;

    ggml_backend_sched_eval_callback callback_eval;
    void *                           callback_eval_user_data;
};

namespace {

size_t hash_id(ggml_backend_sched_t sched, ggml_tensor * t) { return ggml_hash_find_or_insert(sched->hash_set, t); }

ggml_tallocr_t & tensor_allocr(ggml_backend_sched_t sched, ggml_tensor * t) { return sched->node_talloc[hash_id(sched, t)]; }

int backend_index_of_tallocr(ggml_backend_sched_t sched, ggml_tallocr_t talloc) {
    for (int i = 0; i < sched->n_backends; i++) {
        if (sched->tallocs[i] == talloc) return i;
    }
    return -1;
}

int find_backend_index(ggml_backend_sched_t sched, ggml_backend_t backend) {
    for (int i = 0; i < sched->n_backends; i++) {
        if (sched->backends[i] == backend) return i;
    }
    return -1;
}

ggml_tallocr_t allocr_from_buffer(ggml_backend_sched_t sched, ggml_backend_buffer_t buffer) {
    // tensors the caller placed with the scheduler's own allocators
    for (int i = 0; i < sched->n_backends; i++) {
        if (sched->tallocs[i] && ggml_tallocr_get_buffer(sched->tallocs[i]) == buffer) return sched->tallocs[i];
    }
    for (int i = 0; i < sched->n_backends; i++) {
        if (ggml_backend_buft_supports_backend(buffer->buft, sched->backends[i])) return sched->tallocs[i];
    }
    GGML_ASSERT(false && "tensor buffer type not supported by any backend");
    return NULL;
}

ggml_tallocr_t allocr_from_cur(ggml_backend_sched_t sched, ggml_tensor * node) {
    if (node->buffer) return allocr_from_buffer(sched, node->buffer);
    if (node->view_src != NULL && node->view_src->buffer != NULL) return allocr_from_buffer(sched, node->view_src->buffer);
    // a node that reads weights runs where the weights are
    for (int i = 0; i < GGML_MAX_SRC; i++) {
        ggml_tensor * src = node->src[i];
        if (src == NULL) break;
        if (src->buffer != NULL && src->buffer->usage == GGML_BACKEND_BUFFER_USAGE_WEIGHTS) {
            return allocr_from_buffer(sched, src->buffer);
        }
    }
    return NULL;
}

ggml_tensor * dup_tensor_layout(ggml_context * ctx, const ggml_tensor * t) {
    ggml_tensor * dup = ggml_dup_tensor(ctx, t);
    GGML_ASSERT(dup != NULL);
    for (int i = 0; i < GGML_MAX_DIMS; i++) dup->nb[i] = t->nb[i];
    return dup;
}

// One spreading pass over the non-view nodes, last to first (up) or first to last (down): a node
// without an allocator takes the one of the nearest assigned node passed, unless that is `barrier`
// (NULL: every allocator spreads).
void spread_allocr(ggml_backend_sched_t sched, ggml_cgraph * graph, bool up, ggml_tallocr_t barrier) {
    ggml_tallocr_t cur = NULL;
    for (int k = 0; k < graph->n_nodes; k++) {
        const int i = up ? graph->n_nodes - 1 - k : k;
        ggml_tensor * node = graph->nodes[i];
        if (lectern_is_view_op(node->op)) continue;
        ggml_tallocr_t & a = tensor_allocr(sched, node);
        if (a != NULL) {
            cur = a == barrier ? NULL : a;
        } else {
            a = cur;
        }
    }
}

void split_graph(ggml_backend_sched_t sched, ggml_cgraph * graph) {
    sched->n_splits = 0;
    sched->is_reset = false;

    ggml_free(sched->ctx);
    ggml_init_params params = {sched->pool_size, sched->pool, true};
    sched->ctx = ggml_init(params);
    if (sched->ctx == NULL) {
        fprintf(stderr, "%s: failed to initialize context\n", "sched_split_graph");
        GGML_ASSERT(false);
    }

    // pass 1: from where the data lives
    for (int i = 0; i < graph->n_leafs; i++) {
        ggml_tensor * leaf = graph->leafs[i];
        if (tensor_allocr(sched, leaf) != NULL) continue;
        tensor_allocr(sched, leaf) = allocr_from_cur(sched, leaf);
    }
    for (int i = 0; i < graph->n_nodes; i++) {
        ggml_tensor * node = graph->nodes[i];
        if (tensor_allocr(sched, node) != NULL) continue;  // assigned by the caller
        tensor_allocr(sched, node) = allocr_from_cur(sched, node);
        for (int j = 0; j < GGML_MAX_SRC; j++) {
            ggml_tensor * src = node->src[j];
            if (src == NULL) break;
            if (tensor_allocr(sched, src) == NULL) tensor_allocr(sched, src) = allocr_from_cur(sched, src);
        }
    }

    ggml_tallocr_t lowest = sched->tallocs[sched->n_backends - 1];

    // pass 2.1 and 2.2: spread the higher-priority backends up, then down
    spread_allocr(sched, graph, true, lowest);
    spread_allocr(sched, graph, false, lowest);
    // pass 2.3 and 2.4: spread any backend up, then down
    spread_allocr(sched, graph, true, NULL);
    spread_allocr(sched, graph, false, NULL);

    // A graph with no node anchored anywhere (no weights, nothing placed) would leave every node
    // unassigned; it runs on the lowest-priority backend.
    for (int i = 0; i < graph->n_nodes; i++) {
        ggml_tensor * node = graph->nodes[i];
        if (lectern_is_view_op(node->op)) continue;
        ggml_tallocr_t & a = tensor_allocr(sched, node);
        if (a == NULL) a = lowest;
    }

    // A node its backend cannot run goes to the next backend, in priority order, that can: the
    // split inputs then bring its operands over, host-readable when that backend is the CPU. A
    // node whose data already lives in a buffer stays where that buffer is.
    for (int i = 0; i < graph->n_nodes; i++) {
        ggml_tensor * node = graph->nodes[i];
        if (lectern_is_view_op(node->op) || node->buffer != NULL) continue;
        if (node->view_src != NULL && node->view_src->buffer != NULL) continue;
        ggml_tallocr_t & a = tensor_allocr(sched, node);
        const int b = backend_index_of_tallocr(sched, a);
        if (b < 0 || ggml_backend_supports_op(sched->backends[b], node)) continue;
        for (int j = b + 1; j < sched->n_backends; j++) {
            if (ggml_backend_supports_op(sched->backends[j], node)) {
                a = sched->tallocs[j];
                break;
            }
        }
    }

    // pass 3: views follow their sources, remaining sources follow their readers
    for (int i = 0; i < graph->n_nodes; i++) {
        ggml_tensor * node = graph->nodes[i];
        ggml_tallocr_t & a = tensor_allocr(sched, node);
        if (a == NULL && node->view_src != NULL) a = tensor_allocr(sched, node->view_src);
        const ggml_tallocr_t node_a = a;
        for (int j = 0; j < GGML_MAX_SRC; j++) {
            ggml_tensor * src = node->src[j];
            if (src == NULL) break;
            ggml_tallocr_t & sa = tensor_allocr(sched, src);
            if (sa == NULL) sa = src->view_src != NULL ? tensor_allocr(sched, src->view_src) : node_a;
        }
    }

    // pass 4: cut into splits and make copies of the inputs that live elsewhere
    {
        int cur_split = 0;
        sched_split & first = sched->splits[0];
        first.tallocr = NULL;
        for (int i = 0; i < graph->n_nodes; i++) {
            ggml_tensor * node = graph->nodes[i];
            if (!lectern_is_view_op(node->op)) {
                first.tallocr = tensor_allocr(sched, node);
                break;
            }
        }
        // a graph of views only computes nothing; it runs on the lowest-priority backend
        if (first.tallocr == NULL) first.tallocr = lowest;
        first.i_start = 0;
        first.n_inputs = 0;
        memset(first.inputs, 0, sizeof(first.inputs));
        ggml_tallocr_t cur_allocr = first.tallocr;
        int cur_backend_id = backend_index_of_tallocr(sched, cur_allocr);

        for (int i = 0; i < graph->n_nodes; i++) {
            ggml_tensor * node = graph->nodes[i];
            if (lectern_is_view_op(node->op)) continue;

            ggml_tallocr_t node_allocr = tensor_allocr(sched, node);
            GGML_ASSERT(node_allocr != NULL);

            if (node_allocr != cur_allocr) {
                sched->splits[cur_split].i_end = i;
                cur_split++;
                GGML_ASSERT(cur_split < GGML_MAX_SPLITS);
                sched_split & s = sched->splits[cur_split];
                s.tallocr = node_allocr;
                s.i_start = i;
                s.n_inputs = 0;
                memset(s.inputs, 0, sizeof(s.inputs));
                cur_allocr = node_allocr;
                cur_backend_id = backend_index_of_tallocr(sched, cur_allocr);
            }

            for (int j = 0; j < GGML_MAX_SRC; j++) {
                ggml_tensor * src = node->src[j];
                if (src == NULL) break;
                ggml_tallocr_t src_allocr = tensor_allocr(sched, src);
                GGML_ASSERT(src_allocr != NULL);
                if (src_allocr == node_allocr) continue;
                const size_t id = hash_id(sched, src);
                ggml_tensor * tensor_copy = sched->node_copies[id][cur_backend_id];
                if (tensor_copy == NULL) {
                    tensor_copy = dup_tensor_layout(sched->ctx, src);
                    ggml_format_name(tensor_copy, "%s#%s", ggml_backend_name(sched->backends[cur_backend_id]), src->name);
                    tensor_allocr(sched, tensor_copy) = cur_allocr;
                    sched->node_copies[id][cur_backend_id] = tensor_copy;
                    GGML_ASSERT(sched->n_copy_slots < GGML_MAX_SPLITS * GGML_MAX_SPLIT_INPUTS);
                    sched->copy_slots[sched->n_copy_slots++] = id;
                    sched_split & s = sched->splits[cur_split];
                    const int n_inputs = s.n_inputs++;
                    GGML_ASSERT(n_inputs < GGML_MAX_SPLIT_INPUTS);
                    s.inputs[n_inputs] = src;
                }
                node->src[j] = tensor_copy;
            }
        }
        sched->splits[cur_split].i_end = graph->n_nodes;
        sched->n_splits = cur_split + 1;
    }

    // the graph the allocator walks: each split's input copies, then its nodes
    ggml_cgraph * graph_copy = ggml_new_graph_custom(sched->ctx, graph->n_nodes + sched->n_splits * GGML_MAX_SPLIT_INPUTS, false);
    GGML_ASSERT(graph_copy != NULL);
    for (int i = 0; i < sched->n_splits; i++) {
        sched_split & s = sched->splits[i];
        s.graph = ggml_graph_view(graph, s.i_start, s.i_end);
        const int backend_id = backend_index_of_tallocr(sched, s.tallocr);
        for (int j = 0; j < s.n_inputs; j++) {
            ggml_tensor * input = s.inputs[j];
            ggml_tensor * input_cpy = sched->node_copies[hash_id(sched, input)][backend_id];
            GGML_ASSERT(input_cpy->src[0] == NULL || input_cpy->src[0] == input);
            input_cpy->src[0] = input;
            graph_copy->nodes[graph_copy->n_nodes++] = input_cpy;
        }
        for (int j = s.i_start; j < s.i_end; j++) graph_copy->nodes[graph_copy->n_nodes++] = graph->nodes[j];
    }
    sched->graph = graph_copy;
}

void alloc_splits(ggml_backend_sched_t sched) {
    ggml_gallocr_alloc_graph_n(sched->galloc, sched->graph, sched->hash_set, sched->node_talloc);
}

void compute_splits(ggml_backend_sched_t sched) {
    for (int i = 0; i < sched->n_splits; i++) {
        sched_split & split = sched->splits[i];
        const int split_backend_id = backend_index_of_tallocr(sched, split.tallocr);
        ggml_backend_t split_backend = sched->backends[split_backend_id];

        for (int j = 0; j < split.n_inputs; j++) {
            ggml_tensor * input = split.inputs[j];
            ggml_tensor * input_cpy = sched->node_copies[hash_id(sched, input)][split_backend_id];
            GGML_ASSERT(input->buffer != NULL);
            GGML_ASSERT(input_cpy->buffer != NULL);
            ggml_backend_tensor_copy_async(split_backend, input, input_cpy);
        }

        if (sched->callback_eval == NULL) {
            ggml_backend_graph_compute(split_backend, &split.graph);
            continue;
        }
        // compute up to each node the caller wants to see, then show it
        for (int j0 = 0; j0 < split.graph.n_nodes; j0++) {
            ggml_tensor * t = split.graph.nodes[j0];
            bool need = sched->callback_eval(t, true, sched->callback_eval_user_data);
            int j1 = j0;
            while (!need && j1 < split.graph.n_nodes - 1) {
                t = split.graph.nodes[++j1];
                need = sched->callback_eval(t, true, sched->callback_eval_user_data);
            }
            ggml_cgraph gv = ggml_graph_view(&split.graph, j0, j1 + 1);
            ggml_backend_graph_compute(split_backend, &gv);
            if (need && !sched->callback_eval(t, false, sched->callback_eval_user_data)) break;
            j0 = j1;
        }
    }
}

}  // namespace

extern "C" {

ggml_backend_sched_t ggml_backend_sched_new(ggml_backend_t * backends, ggml_backend_buffer_type_t * bufts, int n_backends,
                                            size_t graph_size) {
    GGML_ASSERT(n_backends > 0);
    GGML_ASSERT(n_backends <= GGML_MAX_BACKENDS);

    ggml_backend_sched_t sched = static_cast<ggml_backend_sched_t>(calloc(1, sizeof(struct ggml_backend_sched)));
    GGML_ASSERT(sched != NULL);
    sched->n_backends = n_backends;
    for (int i = 0; i < n_backends; i++) {
        sched->backends[i] = backends[i];
        sched->bufts[i] = bufts ? bufts[i] : ggml_backend_get_default_buffer_type(backends[i]);
    }

    sched->hash_set = ggml_hash_set_new(graph_size + GGML_MAX_SPLITS * GGML_MAX_SPLIT_INPUTS);
    sched->node_talloc = static_cast<ggml_tallocr_t *>(calloc(sched->hash_set.size, sizeof(ggml_tallocr_t)));
    sched->node_copies = static_cast<ggml_tensor * (*)[GGML_MAX_BACKENDS]>(
        calloc(sched->hash_set.size, sizeof(ggml_tensor *[GGML_MAX_BACKENDS])));
    sched->copy_slots = static_cast<size_t *>(calloc(size_t(GGML_MAX_SPLITS) * GGML_MAX_SPLIT_INPUTS, sizeof(size_t)));
    GGML_ASSERT(sched->hash_set.keys != NULL && sched->node_talloc != NULL && sched->node_copies != NULL &&
                sched->copy_slots != NULL);

    // room for every input copy and for an allocation graph as large as the hash set allows
    sched->pool_size = (size_t) GGML_MAX_SPLITS * GGML_MAX_SPLIT_INPUTS * ggml_tensor_overhead() +
                       ggml_graph_overhead_custom(sched->hash_set.size, false);
    sched->pool = ggml_aligned_malloc(sched->pool_size);
    GGML_ASSERT(sched->pool != NULL);

    sched->galloc = ggml_gallocr_new();

    for (int i = 0; i < n_backends; i++) {
        sched->tallocs[i] = ggml_tallocr_new_measure_from_buft(sched->bufts[i]);
        if (sched->tallocs[i] == NULL) {
            fprintf(stderr, "%s: failed to create a measuring allocator for %s\n", "ggml_backend_sched_new",
                    ggml_backend_buft_name(sched->bufts[i]));
            ggml_backend_sched_free(sched);
            return NULL;
        }
    }

    ggml_backend_sched_reset(sched);
    return sched;
}

void ggml_backend_sched_free(ggml_backend_sched_t sched) {
    if (sched == NULL) return;
    for (int i = 0; i < sched->n_backends; i++) ggml_tallocr_free(sched->tallocs[i]);
    ggml_gallocr_free(sched->galloc);
    ggml_free(sched->ctx);
    ggml_aligned_free(sched->pool, sched->pool_size);
    free(sched->hash_set.keys);
    free(sched->node_talloc);
    free(sched->node_copies);
    free(sched->copy_slots);
    free(sched);
}

void ggml_backend_sched_init_measure(ggml_backend_sched_t sched, struct ggml_cgraph * measure_graph) {
    GGML_ASSERT(sched->tallocs[0] != NULL && ggml_tallocr_is_measure(sched->tallocs[0]));

    split_graph(sched, measure_graph);
    alloc_splits(sched);

    for (int i = 0; i < sched->n_backends; i++) {
        const size_t size = ggml_tallocr_max_size(sched->tallocs[i]);
        ggml_tallocr_free(sched->tallocs[i]);
        sched->tallocs[i] = ggml_tallocr_new_from_buft(sched->bufts[i], size);
        if (sched->tallocs[i] == NULL) {
            // the caller sees a backend without a compute buffer through ggml_backend_sched_get_buffer
            fprintf(stderr, "%s: failed to allocate a %s compute buffer of %zu bytes\n", "ggml_backend_sched_init_measure",
                    ggml_backend_buft_name(sched->bufts[i]), size);
        }
    }

    ggml_backend_sched_reset(sched);
}

void ggml_backend_sched_graph_compute(ggml_backend_sched_t sched, struct ggml_cgraph * graph) {
    GGML_ASSERT((int)sched->hash_set.size >= graph->n_nodes + GGML_MAX_SPLITS*GGML_MAX_SPLIT_INPUTS);
    for (int i = 0; i < sched->n_backends; i++) {
        GGML_ASSERT(sched->tallocs[i] != NULL && "backend has no compute buffer");
    }
    if (!sched->is_reset) ggml_backend_sched_reset(sched);
    split_graph(sched, graph);
    alloc_splits(sched);
    compute_splits(sched);
}

void ggml_backend_sched_reset(ggml_backend_sched_t sched) {
    for (int i = 0; i < sched->n_backends; i++) {
        if (sched->tallocs[i]) ggml_tallocr_reset(sched->tallocs[i]);
    }
    // Only slots that hold a tensor were ever written (every write goes through the tensor's
    // slot), so clearing those is enough. Of the copy table (many times larger, and out of the
    // caches after a decode step) only the slots that received a copy are cleared: with a single
    // backend there are none, and touching a line of it for every tensor cost about 0.1 ms a step.
    for (size_t i = 0; i < sched->hash_set.size; ++i) {
        if (sched->hash_set.keys[i] == NULL) continue;
        sched->hash_set.keys[i] = NULL;
        sched->node_talloc[i] = NULL;
    }
    for (int k = 0; k < sched->n_copy_slots; ++k) {
        memset(sched->node_copies[sched->copy_slots[k]], 0, sizeof(sched->node_copies[0]));
    }
    sched->n_copy_slots = 0;
    sched->is_reset = true;
}

void ggml_backend_sched_set_eval_callback(ggml_backend_sched_t sched, ggml_backend_sched_eval_callback callback,
                                          void * user_data) {
    sched->callback_eval = callback;
    sched->callback_eval_user_data = user_data;
}

int ggml_backend_sched_get_n_splits(ggml_backend_sched_t sched) { return sched->n_splits; }

ggml_tallocr_t ggml_backend_sched_get_tallocr(ggml_backend_sched_t sched, ggml_backend_t backend) {
    const int backend_index = find_backend_index(sched, backend);
    GGML_ASSERT(backend_index >= 0 && backend_index < sched->n_backends);
    return sched->tallocs[backend_index];
}

ggml_backend_buffer_t ggml_backend_sched_get_buffer(ggml_backend_sched_t sched, ggml_backend_t backend) {
    const int backend_index = find_backend_index(sched, backend);
    GGML_ASSERT(backend_index >= 0 && backend_index < sched->n_backends);
    ggml_tallocr_t talloc = sched->tallocs[backend_index];
    return talloc ? ggml_tallocr_get_buffer(talloc) : NULL;
}

void ggml_backend_sched_set_node_backend(ggml_backend_sched_t sched, struct ggml_tensor * node, ggml_backend_t backend) {
    const int backend_index = find_backend_index(sched, backend);
    GGML_ASSERT(backend_index >= 0 && backend_index < sched->n_backends);
    tensor_allocr(sched, node) = sched->tallocs[backend_index];
}

ggml_backend_t ggml_backend_sched_get_node_backend(ggml_backend_sched_t sched, struct ggml_tensor * node) {
    ggml_tallocr_t talloc = tensor_allocr(sched, node);
    if (talloc == NULL) return NULL;
    const int i = backend_index_of_tallocr(sched, talloc);
    return i >= 0 ? sched->backends[i] : NULL;
}

}  // extern "C"
