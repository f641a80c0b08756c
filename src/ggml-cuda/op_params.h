// The parameter words a node carries in op_params, read by the device launchers.
#pragma once

#include <cstring>

#include "ggml.h"

// Word `word` of the node's parameters as the f32 whose raw bits are stored there.
inline float ggml_cuda_param_f32(const ggml_tensor * node, int word) {
    float v;
    memcpy(&v, reinterpret_cast<const char *>(node->op_params) + word * sizeof(float), sizeof v);
    return v;
}
