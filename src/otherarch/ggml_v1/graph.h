// The v1 planner as the executor runs it, open to the library's own checks: the work each
// operation needs, and the planning step of a compute (task counts, the work tensor).
#pragma once

#include <cstddef>

#include "ggml_v1.h"

namespace lectern::v1 {

// Bytes of work buffer a node asks for when split into n_tasks tasks; stops on operand types the
// operation has no kernel for.
namespace work {
size_t mul_mat(const ggml_v1_tensor * node, int n_tasks);
size_t conv(const ggml_v1_tensor * node, int n_tasks);
size_t flash_attn(const ggml_v1_tensor * node, int n_tasks);
size_t flash_ff(const ggml_v1_tensor * node, int n_tasks);
}  // namespace work

// The planning step of ggml_v1_graph_compute on its own: n_threads resolved and written back,
// every node's n_tasks set, the work tensor made in ctx when the graph needs one and has none.
void plan_graph(ggml_v1_context * ctx, ggml_v1_cgraph * cgraph);

}  // namespace lectern::v1
