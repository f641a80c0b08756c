// The CUDA backend's columns of the operation table: per operation whether the dispatch knows it,
// the entry that runs a node of it on the device, and which nodes the backend reports it can run.
// One row per operation in enum order, each naming its operation, beside the tensor library's own
// table (ggml/op_table.h). An operation whose device code is not built yet has no entry: the hook
// declines it and supports_op answers false, so it stays on the CPU.
#pragma once

#include "core/exec/op_rows.h"
#include "ggml/op_table.h"

namespace lectern::cuda {

// Runs one node on the main device (src1 may be null); only enqueues work on stream 0.
using entry_fn = void (*)(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);
// Whether the node's operands are of a kind the entry's launchers take.
using supports_fn = bool (*)(const ggml_tensor * node);

using op_row = lectern::exec::device_row<ggml_op, entry_fn, supports_fn>;

extern const op_row op_table[GGML_OP_COUNT];

// The unary kinds the dispatch lists.
bool unary_listed(ggml_unary_op op);

}  // namespace lectern::cuda
