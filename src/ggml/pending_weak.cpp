// Link-time placeholders for graph and executor functions that the backend layer calls; the
// library's real definitions override these. Temporary: removed once they exist.
#include "ggml/pending_decls.h"

// Gives graph, planning and hash-set functions weak bodies so that a program links without strong
// definitions, which win when both are linked. Each body reports its own name through
// ggml_assert_fail, and its return value only satisfies the signature. The macro turns its
// argument into text, so PENDING(ggml_hash_size) reports "ggml_hash_size is not available in this
// build".
#define PENDING(name) ggml_assert_fail("ggml", __LINE__, #name " is not available in this build")

extern "C" {
// A weak definition already satisfies the reference, so an ELF linker does not fetch a strong one
// from a static archive for its sake; the strong object has to be linked in directly or pulled in
// by another symbol.
__attribute__((weak)) size_t ggml_graph_overhead_custom(size_t, bool) { PENDING(ggml_graph_overhead_custom); return 0; }
__attribute__((weak)) struct ggml_cgraph * ggml_new_graph_custom(struct ggml_context *, size_t, bool) { PENDING(ggml_new_graph_custom); return nullptr; }
__attribute__((weak)) struct ggml_cgraph ggml_graph_view(struct ggml_cgraph *, int, int) { PENDING(ggml_graph_view); return {}; }
__attribute__((weak)) struct ggml_cplan ggml_graph_plan(const struct ggml_cgraph *, int) { PENDING(ggml_graph_plan); return {}; }
__attribute__((weak)) int ggml_graph_compute(struct ggml_cgraph *, struct ggml_cplan *) { PENDING(ggml_graph_compute); return 0; }
__attribute__((weak)) size_t ggml_hash_size(size_t) { PENDING(ggml_hash_size); return 0; }
__attribute__((weak)) struct ggml_hash_set ggml_hash_set_new(size_t) { PENDING(ggml_hash_set_new); return {}; }
__attribute__((weak)) size_t ggml_hash_find(const struct ggml_hash_set, struct ggml_tensor *) { PENDING(ggml_hash_find); return 0; }
__attribute__((weak)) bool ggml_hash_contains(const struct ggml_hash_set, struct ggml_tensor *) { PENDING(ggml_hash_contains); return false; }
__attribute__((weak)) size_t ggml_hash_insert(struct ggml_hash_set, struct ggml_tensor *) { PENDING(ggml_hash_insert); return 0; }
__attribute__((weak)) size_t ggml_hash_find_or_insert(struct ggml_hash_set, struct ggml_tensor *) { PENDING(ggml_hash_find_or_insert); return 0; }
}
