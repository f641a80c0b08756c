/* lectern tensor library, third generation: the single-buffer graph allocator. It gives the
 * tensors of a v3 graph data addresses inside one buffer, reusing memory after a tensor's last
 * reader and letting element-wise results overwrite an input nobody else needs. A measuring
 * allocator places a graph in reserved address space and reports the size a real buffer needs. */
#ifndef GGML_V3_ALLOC_H
#define GGML_V3_ALLOC_H

#include "ggml_v3.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ggml_v3_allocr;

/* An allocator over the caller's buffer (neither copied nor freed by it), reset at once. */
GGML_V3_API struct ggml_v3_allocr * ggml_v3_allocr_new(void * data, size_t size, size_t alignment);
/* An allocator over reserved address space without access rights; nothing may be written
 * through the addresses it hands out. */
GGML_V3_API struct ggml_v3_allocr * ggml_v3_allocr_new_measure(size_t alignment);
GGML_V3_API void ggml_v3_allocr_free(struct ggml_v3_allocr * alloc);
GGML_V3_API bool ggml_v3_allocr_is_measure(struct ggml_v3_allocr * alloc);
/* One free block from the buffer's first aligned address to its end; the peak size stays. */
GGML_V3_API void ggml_v3_allocr_reset(struct ggml_v3_allocr * alloc);
/* The order graph nodes are placed in: node indices, -1 a barrier at which the sources of the
 * nodes placed since the previous barrier are released. 0 <= n <= 16384. */
GGML_V3_API void ggml_v3_allocr_set_parse_seq(struct ggml_v3_allocr * alloc, const int * list, int n);
GGML_V3_API void ggml_v3_allocr_alloc(struct ggml_v3_allocr * alloc, struct ggml_v3_tensor * tensor);
GGML_V3_API size_t ggml_v3_allocr_max_size(struct ggml_v3_allocr * alloc);
/* Places every tensor of the graph that has no data yet; returns the peak size. */
GGML_V3_API size_t ggml_v3_allocr_alloc_graph(struct ggml_v3_allocr * alloc, struct ggml_v3_cgraph * graph);

#ifdef __cplusplus
}
#endif

#endif /* GGML_V3_ALLOC_H */
