// The visited-pointer set and computation graphs of the current library (bodies shared with the
// older generations in core/tensor/graph.h).
#include "core/tensor/graph.h"
#include "ggml/policy.h"

namespace shared = lectern::core::tensor;
using P = lectern::ggml::policy;

// Slot results are returned below without translation, so the public sentinels must equal the
// shared ones; otherwise callers comparing against the macros would miss a full table or a
// duplicate key.
static_assert(GGML_HASHTABLE_FULL == shared::hashtable_full, "full");
static_assert(GGML_HASHTABLE_ALREADY_EXISTS == shared::hashtable_already_exists, "already exists");

size_t ggml_hash_size(size_t min_sz) { return shared::hash_size(min_sz); }
struct ggml_hash_set ggml_hash_set_new(size_t size) { return shared::hash_set_new<P>(size); }
size_t ggml_hash_find(const struct ggml_hash_set hash_set, struct ggml_tensor * key) { return shared::hash_find(hash_set, key); }
bool ggml_hash_contains(const struct ggml_hash_set hash_set, struct ggml_tensor * key) {
    return shared::hash_contains(hash_set, key);
}
// The set is passed by value, yet the insertion is visible to the caller because the copy points
// at the same key storage. The result can be the already-exists sentinel, so it must be checked
// before being used as an index.
size_t ggml_hash_insert(struct ggml_hash_set hash_set, struct ggml_tensor * key) { return shared::hash_insert<P>(hash_set, key); }
size_t ggml_hash_find_or_insert(struct ggml_hash_set hash_set, struct ggml_tensor * key) {
    return shared::hash_find_or_insert<P>(hash_set, key);
}

size_t ggml_graph_overhead_custom(size_t size, bool grads) { return shared::graph_overhead_custom<P>(size, grads); }
// The size and the gradient flag must stay equal to those in ggml_new_graph, since callers use
// this figure to reserve context memory for such a graph.
size_t ggml_graph_overhead(void) { return shared::graph_overhead_custom<P>(GGML_DEFAULT_GRAPH_SIZE, false); }

struct ggml_cgraph * ggml_new_graph_custom(struct ggml_context * ctx, size_t size, bool grads) {
    return shared::new_graph_custom<P>(ctx, size, grads);
}
struct ggml_cgraph * ggml_new_graph(struct ggml_context * ctx) {
    return shared::new_graph_custom<P>(ctx, GGML_DEFAULT_GRAPH_SIZE, false);
}
// The view comes back by value and no context is passed, so it borrows the node array of cgraph0
// and must not outlive it.
struct ggml_cgraph ggml_graph_view(struct ggml_cgraph * cgraph0, int i0, int i1) { return shared::graph_view<P>(cgraph0, i0, i1); }
// The source comes first, the reverse of memcpy order.
void ggml_graph_cpy(struct ggml_cgraph * src, struct ggml_cgraph * dst) { shared::graph_cpy<P>(src, dst); }
struct ggml_cgraph * ggml_graph_dup(struct ggml_context * ctx, struct ggml_cgraph * cgraph) {
    return shared::graph_dup<P>(ctx, cgraph);
}
void ggml_graph_reset(struct ggml_cgraph * cgraph) { shared::graph_reset<P>(cgraph); }
void ggml_graph_clear(struct ggml_cgraph * cgraph) { shared::graph_clear<P>(cgraph); }
void ggml_build_forward_expand(struct ggml_cgraph * cgraph, struct ggml_tensor * tensor) {
    shared::build_forward_expand<P>(cgraph, tensor);
}
struct ggml_tensor * ggml_graph_get_tensor(struct ggml_cgraph * cgraph, const char * name) {
    return shared::graph_get_tensor<P>(cgraph, name);
}
