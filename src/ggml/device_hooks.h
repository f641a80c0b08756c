// The one entry of a device backend into the CPU executor: a record of two functions that the
// backend installs at its start-up once it has found a usable device. Without a record every node
// runs on the CPU and the executor calls nothing on a device's behalf.
#pragma once

#include "ggml/ggml-impl.h"

struct ggml_device_hooks {
    // Whether the device may take this node. A node it declines is the CPU's in every phase and
    // for every task, so the executor may join it with other CPU nodes into one round (products
    // over one input, an activation and the product by it) and does not offer it to compute. The
    // answer must depend on the node alone (its operation and parameters, its operands and where
    // they live), never on the phase or the task. Null: the device may take any node; then no
    // nodes are joined and every phase of every node is offered.
    bool (*wants)(const struct ggml_tensor * node);
    // Offered each phase of a node that wants accepted, by every task that runs the phase, before
    // the CPU kernel; true when the device took the phase for this task (the CPU kernel then does
    // not run). Never null.
    bool (*compute)(struct ggml_compute_params * params, struct ggml_tensor * node);
};

// Installs the device backend's record (null: none); returns the one it replaces. The record must
// stay valid while it is installed (a constant of the backend). A graph run reads the record once,
// as it starts.
const struct ggml_device_hooks * ggml_set_device_hooks(const struct ggml_device_hooks * hooks);

// The record graph runs offer their nodes to: the test hook of ggml_set_forward_hook while one is
// set, else the device backend's record, else null.
const struct ggml_device_hooks * ggml_get_device_hooks(void);

// The executor's two questions to a record, for the node's every phase and before it joins nodes.
inline bool ggml_device_takes(const struct ggml_device_hooks * hooks, struct ggml_compute_params * params,
                              struct ggml_tensor * node) {
    return hooks != nullptr && (hooks->wants == nullptr || hooks->wants(node)) && hooks->compute(params, node);
}

inline bool ggml_device_declines(const struct ggml_device_hooks * hooks, const struct ggml_tensor * node) {
    return hooks == nullptr || (hooks->wants != nullptr && !hooks->wants(node));
}
