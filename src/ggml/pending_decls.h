// Declarations of tensor-library functions used by the container, backend and allocator code.
// Temporary: removed once the library's own headers declare them.
#pragma once
#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif
// Declares graph creation, planning and execution, and the hash set of tensor pointers, with C
// linkage. A graph is planned before it is computed, and the caller supplies the plan's work
// buffer in between.
GGML_API size_t ggml_graph_overhead_custom(size_t size, bool grads);
GGML_API struct ggml_cgraph * ggml_new_graph_custom(struct ggml_context * ctx, size_t size, bool grads);
GGML_API struct ggml_cgraph ggml_graph_view(struct ggml_cgraph * cgraph, int i0, int i1);
GGML_API struct ggml_cplan ggml_graph_plan(const struct ggml_cgraph * cgraph, int n_threads);
GGML_API int ggml_graph_compute(struct ggml_cgraph * cgraph, struct ggml_cplan * cplan);
GGML_API size_t ggml_hash_size(size_t min_sz);
GGML_API struct ggml_hash_set ggml_hash_set_new(size_t size);
GGML_API size_t ggml_hash_find(const struct ggml_hash_set hash_set, struct ggml_tensor * key);
GGML_API bool ggml_hash_contains(const struct ggml_hash_set hash_set, struct ggml_tensor * key);
// The set is passed by value, yet an insertion is visible to the caller because the copy points to
// the same key array.
GGML_API size_t ggml_hash_insert(struct ggml_hash_set hash_set, struct ggml_tensor * key);
GGML_API size_t ggml_hash_find_or_insert(struct ggml_hash_set hash_set, struct ggml_tensor * key);
#ifdef __cplusplus
}
#endif
