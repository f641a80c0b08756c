// Internal records of the tensor library shared by its modules (not part of the public ABI).
#pragma once

#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ggml_compute_params {
    enum ggml_task_type type;
    int ith, nth;       // index of this task and the number of tasks sharing the node
    size_t wsize;       // bytes of the shared work buffer
    void * wdata;       // the work buffer
};

#ifdef __cplusplus
}
#endif
