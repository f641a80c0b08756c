// Which graph nodes run on the device, and the per-node hook that starts them: the CPU executor
// offers the hook every node in every phase on every worker thread (through the hooks record),
// and the CUDA backend object offers it every node of the graphs it computes.
#pragma once

#include "ggml-cuda.h"
#include "ggml/device_hooks.h"

// Whether peer access between the main device and the others is enabled: it follows the batch
// size of the last product with a row-split weight (on up to 128 columns).
extern bool g_cuda_peer_access_on;
void ggml_cuda_set_peer_access(int n_tokens);

// The backend's supports_op answer for the scheduler.
bool ggml_backend_cuda_supports_op(const ggml_tensor * op);

namespace lectern::cuda {

// What the placement rules answer for a node, from a few field reads: its operation is one the
// dispatch lists and it or an operand lies on a device (a large matrix product of host operands
// counts as well). Whether its device code is built yet is not asked.
bool dispatch_answer(const ggml_tensor * node);
// The hooks record's two questions: whether the device takes the node (the answer, and device
// code to run it), and the phase of one task of it (true: nothing left for the CPU).
bool wants(const ggml_tensor * node);
bool compute(ggml_compute_params * params, ggml_tensor * node);

extern const ggml_device_hooks hooks;

}  // namespace lectern::cuda
