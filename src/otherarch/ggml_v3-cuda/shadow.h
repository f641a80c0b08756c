// A v3 tensor as the shared launchers, row copies and matrix-product engine read it: a record of
// the current library's kind with the node's type, residency, shape, strides, parameters, name,
// host data and device record. The two libraries number types and residencies alike, and the v3
// device record is the current one under v3's name.
#pragma once

#include <cstring>

#include "ggml.h"
#include "otherarch/ggml_v3-cuda/placement.h"

static_assert(int(GGML_V3_TYPE_F32) == int(GGML_TYPE_F32) && int(GGML_V3_TYPE_F16) == int(GGML_TYPE_F16) &&
                  int(GGML_V3_TYPE_Q4_0) == int(GGML_TYPE_Q4_0) && int(GGML_V3_TYPE_Q8_1) == int(GGML_TYPE_Q8_1) &&
                  int(GGML_V3_TYPE_Q6_K) == int(GGML_TYPE_Q6_K) && int(GGML_V3_TYPE_IQ2_XS) == int(GGML_TYPE_IQ2_XS) &&
                  int(GGML_V3_TYPE_I32) == int(GGML_TYPE_I32),
              "the two libraries number their types alike");
static_assert(int(GGML_V3_BACKEND_GPU) == int(GGML_BACKEND_GPU) &&
                  int(GGML_V3_BACKEND_GPU_SPLIT) == int(GGML_BACKEND_GPU_SPLIT),
              "the two libraries tag residency alike");

struct ggml_v3_cuda_shadow {
    ggml_tensor t;
    explicit ggml_v3_cuda_shadow(const ggml_v3_tensor * v) {
        memset(static_cast<void *>(&t), 0, sizeof t);
        if (v == nullptr) return;
        static_assert(sizeof(v->op_params) == sizeof(t.op_params), "parameter words");
        t.type = static_cast<ggml_type>(v->type);
        t.backend = static_cast<ggml_backend_type>(v->backend);
        memcpy(t.ne, v->ne, sizeof t.ne);
        memcpy(t.nb, v->nb, sizeof t.nb);
        memcpy(t.op_params, v->op_params, sizeof t.op_params);
        t.data = v->data;
        t.extra = v->extra == nullptr ? nullptr : static_cast<ggml_tensor_extra_gpu *>(ggml_v3_cuda_extra(v));
        memcpy(t.name, v->name, sizeof t.name < sizeof v->name ? sizeof t.name : sizeof v->name);
    }
    ggml_v3_cuda_shadow(const ggml_v3_cuda_shadow &) = delete;
    ggml_v3_cuda_shadow & operator=(const ggml_v3_cuda_shadow &) = delete;
};
