// Shared by the v2 offload suites: a machine of one emulated device, the variants started the way
// a program starts them (by a context under each switch value), seeded tensors, and the CPU's
// product as the reference.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../backend/child.h"
#include "ggml_v2-cuda.h"
#include "ggml_v2.h"
#include "otherarch/ggml_v2-cuda/common.h"
#include "otherarch/ggml_v2/offload.h"
#include "otherarch/ggml_v2/quants.h"

namespace v2_cuda_test {

using lectern::v2::offload;
using lectern::v2::offload_variant;

// Deferred streams run queued work in a seeded order bound only by stream order and event waits,
// so a missing wait shows as a wrong result.
inline void configure_one_device(lectern_emu_streams mode = lectern_emu_streams::eager, uint64_t seed = 0) {
    lectern_emu_configure({lectern_emu_make_device("Alpha", 8, 6, 8, true)}, mode, seed);
}

// A context creation under the switch value: what starts the variant it selects.
inline void start(bool unshuffled) {
    SetQuantsUnshuffled(unshuffled);
    ggml_v2_free(ggml_v2_init({1024, nullptr, true}));
}

inline void start_both(lectern_emu_streams mode = lectern_emu_streams::eager, uint64_t seed = 0) {
    configure_one_device(mode, seed);
    start(true);
    start(false);
}

inline ggml_v2_context * host_ctx() { return ggml_v2_init({size_t(32) << 20, nullptr, false}); }

inline std::vector<float> seeded(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float & x : v) x = u(rng);
    return v;
}

// A weight of type t (ne00 x ne01 x planes) holding seeded values, written in the layout the
// switch selects now.
inline ggml_v2_tensor * weight(ggml_v2_context * ctx, ggml_v2_type t, int64_t ne00, int64_t ne01, int64_t planes,
                               uint32_t seed) {
    ggml_v2_tensor * w = ggml_v2_new_tensor_3d(ctx, t, ne00, ne01, planes);
    const std::vector<float> v = seeded(ne00 * ne01 * planes, seed);
    if (t == GGML_V2_TYPE_F32) {
        memcpy(w->data, v.data(), v.size() * sizeof(float));
    } else if (t == GGML_V2_TYPE_F16) {
        ggml_v2_fp32_to_fp16_row(v.data(), static_cast<ggml_v2_fp16_t *>(w->data), (int64_t) v.size());
    } else {
        const ggml_v2_quantize_fns f = ggml_v2_active_quantize_fns(t);
        const size_t row = ggml_v2_type_size(t) * ne00 / ggml_v2_blck_size(t);
        for (int64_t r = 0; r < ne01 * planes; ++r) {
            f.quantize_row_reference(v.data() + r * ne00, static_cast<char *>(w->data) + r * row, (int) ne00);
        }
    }
    return w;
}

inline ggml_v2_tensor * activations(ggml_v2_context * ctx, int64_t ne10, int64_t ne11, int64_t planes, uint32_t seed) {
    ggml_v2_tensor * a = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, ne10, ne11, planes);
    const std::vector<float> v = seeded(ne10 * ne11 * planes, seed);
    memcpy(a->data, v.data(), v.size() * sizeof(float));
    return a;
}

// The weight's rows back to floats by the CPU row functions of the table the switch selects.
inline std::vector<float> cpu_rows(const ggml_v2_tensor * w) {
    const int64_t n = w->ne[0] * w->ne[1] * w->ne[2];
    std::vector<float> out(n);
    if (w->type == GGML_V2_TYPE_F32) {
        memcpy(out.data(), w->data, n * sizeof(float));
    } else if (w->type == GGML_V2_TYPE_F16) {
        ggml_v2_fp16_to_fp32_row(static_cast<const ggml_v2_fp16_t *>(w->data), out.data(), n);
    } else {
        ggml_v2_active_quantize_fns(w->type).dequantize_row(w->data, out.data(), (int) n);
    }
    return out;
}

// The largest error of dst against the CPU's product (in double), relative to the sum of the
// magnitudes each result adds up; activations as halves when as_halves.
inline double product_error(const ggml_v2_tensor * w, const ggml_v2_tensor * a, const ggml_v2_tensor * dst,
                            bool as_halves) {
    const std::vector<float> x = cpu_rows(w);
    const int64_t ne00 = w->ne[0], ne01 = w->ne[1], ne11 = a->ne[1], planes = w->ne[2];
    double worst = 0.0;
    for (int64_t p = 0; p < planes; ++p) {
        for (int64_t c = 0; c < ne11; ++c) {
            const float * y = static_cast<const float *>(a->data) + (p * ne11 + c) * ne00;
            for (int64_t r = 0; r < ne01; ++r) {
                const float * xr = x.data() + (p * ne01 + r) * ne00;
                double sum = 0.0, mag = 0.0;
                for (int64_t k = 0; k < ne00; ++k) {
                    const float yk = as_halves ? ggml_v2_fp16_to_fp32(ggml_v2_fp32_to_fp16(y[k])) : y[k];
                    sum += (double) xr[k] * yk;
                    mag += std::fabs((double) xr[k] * yk);
                }
                const float got = static_cast<const float *>(dst->data)[(p * ne11 + c) * ne01 + r];
                worst = std::fmax(worst, std::fabs(got - sum) / (mag + 1e-30));
            }
        }
    }
    return worst;
}

}  // namespace v2_cuda_test
