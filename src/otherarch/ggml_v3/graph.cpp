// The visited-tensor set and computation graphs of the v3 library (bodies shared with the other
// generations in core/tensor/graph.h).
#include "core/tensor/graph.h"
#include "otherarch/ggml_v3/policy.h"

namespace shared = lectern::core::tensor;
using P = lectern::v3::policy;

// The wrappers return the shared functions' special results untranslated, and v3 callers compare
// them with the GGML_V3 constants. If the values differed, a full table or a duplicate key would
// be taken for a slot index.
static_assert(GGML_V3_HASHTABLE_FULL == shared::hashtable_full, "full");
static_assert(GGML_V3_HASHTABLE_ALREADY_EXISTS == shared::hashtable_already_exists, "already exists");

size_t ggml_v3_hash_size(size_t min_sz) { return shared::hash_size(min_sz); }
size_t ggml_v3_hash_find(const struct ggml_v3_hash_set hash_set, struct ggml_v3_tensor * key) { return shared::hash_find(hash_set, key); }
bool ggml_v3_hash_contains(const struct ggml_v3_hash_set hash_set, struct ggml_v3_tensor * key) {
    return shared::hash_contains(hash_set, key);
}
// The set arrives by value, so an insertion can reach the caller only through the slot memory the
// struct points to. A field changed in the struct itself would be lost on return.
size_t ggml_v3_hash_insert(struct ggml_v3_hash_set hash_set, struct ggml_v3_tensor * key) { return shared::hash_insert<P>(hash_set, key); }
size_t ggml_v3_hash_find_or_insert(struct ggml_v3_hash_set hash_set, struct ggml_v3_tensor * key) {
    return shared::hash_find_or_insert<P>(hash_set, key);
}

size_t ggml_v3_graph_overhead_custom(size_t size, bool grads) { return shared::graph_overhead_custom<P>(size, grads); }
// Uses the same size and gradient setting as ggml_v3_new_graph. The two must change together, or
// memory reserved from this figure would not fit the graph built there.
size_t ggml_v3_graph_overhead(void) { return shared::graph_overhead_custom<P>(GGML_V3_DEFAULT_GRAPH_SIZE, false); }

struct ggml_v3_cgraph * ggml_v3_new_graph_custom(struct ggml_v3_context * ctx, size_t size, bool grads) {
    return shared::new_graph_custom<P>(ctx, size, grads);
}
struct ggml_v3_cgraph * ggml_v3_new_graph(struct ggml_v3_context * ctx) {
    return shared::new_graph_custom<P>(ctx, GGML_V3_DEFAULT_GRAPH_SIZE, false);
}
// The view is returned by value and no context is passed, unlike ggml_v3_graph_dup, which takes a
// context for its new graph.
struct ggml_v3_cgraph ggml_v3_graph_view(struct ggml_v3_cgraph * cgraph0, int i0, int i1) { return shared::graph_view<P>(cgraph0, i0, i1); }
// The source comes first and the destination second, the reverse of memcpy.
void ggml_v3_graph_cpy(struct ggml_v3_cgraph * src, struct ggml_v3_cgraph * dst) { shared::graph_cpy<P>(src, dst); }
struct ggml_v3_cgraph * ggml_v3_graph_dup(struct ggml_v3_context * ctx, struct ggml_v3_cgraph * cgraph) {
    return shared::graph_dup<P>(ctx, cgraph);
}
void ggml_v3_graph_reset(struct ggml_v3_cgraph * cgraph) { shared::graph_reset<P>(cgraph); }
void ggml_v3_graph_clear(struct ggml_v3_cgraph * cgraph) { shared::graph_clear<P>(cgraph); }
void ggml_v3_build_forward_expand(struct ggml_v3_cgraph * cgraph, struct ggml_v3_tensor * tensor) {
    shared::build_forward_expand<P>(cgraph, tensor);
}
struct ggml_v3_tensor * ggml_v3_graph_get_tensor(struct ggml_v3_cgraph * cgraph, const char * name) {
    return shared::graph_get_tensor<P>(cgraph, name);
}
