// Helpers of the suites that run the CUDA backend on emulated devices: the start-up, tensors in
// a context without data, tensors in a device buffer, and host copies of their bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "cuda-emu/runtime.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cuda.h"
#include "ggml-cuda/device.h"
#include "ggml.h"

namespace cuda_test {

// The backend started on this process's device set; the number of usable devices.
inline int start() {
    ggml_init_cublas();
    return g_cublas_loaded && g_device_count > 0 ? g_device_count : 0;
}

// A context for tensor records only (no data), freed at scope exit.
struct records {
    ggml_context * ctx;
    explicit records(size_t n_tensors = 64) {
        ggml_init_params p = {ggml_tensor_overhead() * n_tensors + ggml_graph_overhead(), nullptr, true};
        ctx = ggml_init(p);
    }
    ~records() { ggml_free(ctx); }
    records(const records &) = delete;
    records & operator=(const records &) = delete;
};

// Every tensor of ctx placed in one buffer of the type, freed at scope exit.
struct placed {
    ggml_backend_buffer_t buffer;
    placed(ggml_context * ctx, ggml_backend_buffer_type_t buft)
        : buffer(ggml_backend_alloc_ctx_tensors_from_buft(ctx, buft)) {}
    ~placed() {
        if (buffer != nullptr) {
            ggml_backend_buffer_free(buffer);
        }
    }
    placed(const placed &) = delete;
    placed & operator=(const placed &) = delete;
};

inline std::vector<uint8_t> bytes_of(const ggml_tensor * t) {
    std::vector<uint8_t> out(ggml_nbytes(t));
    ggml_backend_tensor_get(t, out.data(), 0, out.size());
    return out;
}

inline void put(ggml_tensor * t, const void * data) { ggml_backend_tensor_set(t, data, 0, ggml_nbytes(t)); }

inline std::vector<float> random_floats(size_t n, uint32_t seed, float lo = -3.0f, float hi = 3.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float & x : v) {
        x = d(rng);
    }
    return v;
}

// Waits for all work of every device.
inline void sync_all() {
    int current = 0;
    cudaGetDevice(&current);
    for (int id = 0; id < g_device_count; ++id) {
        cudaSetDevice(id);
        cudaDeviceSynchronize();
    }
    cudaSetDevice(current);
}

}  // namespace cuda_test

// Skips a test that needs more devices than the set has.
#define CUDA_TEST_NEEDS(n)                                                              \
    do {                                                                                \
        if (cuda_test::start() < (n)) {                                                 \
            GTEST_SKIP() << "needs " << (n) << " devices, the set has " << g_device_count; \
        }                                                                               \
    } while (0)
