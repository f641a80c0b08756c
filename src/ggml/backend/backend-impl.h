// Helpers shared by the backend layer, the allocators and the scheduler.
#pragma once

#include "ggml-backend.h"
#include "ggml.h"
#include "ggml/op_table.h"

// equal type, element counts and byte strides in all four dimensions
bool lectern_same_layout(const struct ggml_tensor * a, const struct ggml_tensor * b);

inline bool lectern_is_view(const struct ggml_tensor * t) { return t->view_src != nullptr; }

// The views (VIEW, RESHAPE, PERMUTE and TRANSPOSE) compute nothing
inline bool lectern_is_view_op(enum ggml_op op) { return lectern::ops::is_op(op) && lectern::ops::op_table[op].view; }

struct ggml_backend;
// The current work-buffer size and thread count of a CPU backend (tests and diagnostics).
size_t lectern_backend_cpu_work_size(struct ggml_backend * backend);
int    lectern_backend_cpu_n_threads(struct ggml_backend * backend);
