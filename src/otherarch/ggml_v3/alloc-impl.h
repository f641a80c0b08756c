// Internal operations of the v3 graph allocator, for its tests: releasing one tensor's range and
// reading the free list.
#pragma once

#include "ggml_v3-alloc.h"

// Returns a tensor's range to the free list when the allocator owns it.
void ggml_v3_allocr_free_tensor(struct ggml_v3_allocr * alloc, struct ggml_v3_tensor * tensor);

// The free list, in address order.
int  ggml_v3_allocr_n_free_blocks(const struct ggml_v3_allocr * alloc);
void ggml_v3_allocr_free_block(const struct ggml_v3_allocr * alloc, int i, void ** addr, size_t * size);
