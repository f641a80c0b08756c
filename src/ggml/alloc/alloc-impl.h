// Internal operations of the tensor allocator shared with the scheduler and the tests.
#pragma once

#include "ggml-alloc.h"

// Returns a tensor's range to the free list when it lives in this allocator's buffer.
void lectern_tallocr_free_tensor(ggml_tallocr_t alloc, struct ggml_tensor * tensor);

// The free list, in address order.
int  lectern_tallocr_n_free_blocks(ggml_tallocr_t alloc);
void lectern_tallocr_free_block(ggml_tallocr_t alloc, int i, void ** addr, size_t * size);
