// Helpers of the device-kernel suites: device memory as a scoped buffer, random block records of
// every stored type, the CPU's own dequantizers as the reference, and unit-in-the-last-place
// distances.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "../dispatch/cuda_fixture.h"
#include "core/fp16.h"
#include "core/quants/iq2.h"
#include "core/quants/quants.h"

namespace kernel_test {

// Device memory of the main device, freed at scope exit.
struct device_buffer {
    void * ptr = nullptr;
    size_t size = 0;
    explicit device_buffer(size_t n) : size(n) {
        cudaSetDevice(g_main_device);
        EXPECT_EQ(cudaMalloc(&ptr, n), cudaSuccess);
    }
    ~device_buffer() { cudaFree(ptr); }
    device_buffer(const device_buffer &) = delete;
    device_buffer & operator=(const device_buffer &) = delete;

    template <typename T = void>
    T * at(size_t byte_offset = 0) const {
        return reinterpret_cast<T *>(static_cast<char *>(ptr) + byte_offset);
    }
    void put(const void * data, size_t n, size_t byte_offset = 0) const {
        ASSERT_EQ(cudaMemcpy(at<char>(byte_offset), data, n, cudaMemcpyHostToDevice), cudaSuccess);
    }
    template <typename T>
    std::vector<T> get(size_t count, size_t byte_offset = 0) const {
        std::vector<T> out(count);
        EXPECT_EQ(cudaMemcpy(out.data(), at<char>(byte_offset), count * sizeof(T), cudaMemcpyDeviceToHost),
                  cudaSuccess);
        return out;
    }
    void fill(uint8_t byte) const {
        std::vector<uint8_t> b(size, byte);
        put(b.data(), b.size());
    }
};

// Bytes a test fills output memory with beforehand, to see what a kernel left alone.
constexpr uint8_t kSentinelByte = 0x5a;

// Stream 0 of the main device, made the current device (work goes to a stream of the current one).
inline cudaStream_t main_stream() {
    cudaSetDevice(g_main_device);
    return g_cudaStreams[g_main_device][0];
}

inline void finish() {
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    cuda_test::sync_all();
}

// Byte offsets of the half-precision fields of a record (scales and minimums).
inline std::vector<size_t> half_fields(ggml_type t) {
    switch (t) {
        case GGML_TYPE_Q4_0: return {offsetof(block_q4_0, scale)};
        case GGML_TYPE_Q4_1: return {offsetof(block_q4_1, scale), offsetof(block_q4_1, min)};
        case GGML_TYPE_Q5_0: return {offsetof(block_q5_0, scale)};
        case GGML_TYPE_Q5_1: return {offsetof(block_q5_1, scale), offsetof(block_q5_1, min)};
        case GGML_TYPE_Q8_0: return {offsetof(block_q8_0, scale)};
        case GGML_TYPE_Q2_K: return {offsetof(block_q2_K, scale), offsetof(block_q2_K, min_scale)};
        case GGML_TYPE_Q3_K: return {offsetof(block_q3_K, scale)};
        case GGML_TYPE_Q4_K: return {offsetof(block_q4_K, scale), offsetof(block_q4_K, min_scale)};
        case GGML_TYPE_Q5_K: return {offsetof(block_q5_K, scale), offsetof(block_q5_K, min_scale)};
        case GGML_TYPE_Q6_K: return {offsetof(block_q6_K, scale)};
        case GGML_TYPE_IQ2_XXS: return {offsetof(block_iq2_xxs, scale)};
        case GGML_TYPE_IQ2_XS: return {offsetof(block_iq2_xs, scale)};
        default: return {};
    }
}

// n values of the type as random records: every quant bit pattern, with finite scales and minimums
// of either sign between 2^-7 and 2 (so no product is subnormal). F16 data is random finite halves,
// F32 random floats.
inline std::vector<uint8_t> random_rows(ggml_type t, int64_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> mag(0.0078125f, 2.0f);
    std::vector<uint8_t> out(ggml_row_size(t, n));
    if (t == GGML_TYPE_F32) {
        std::vector<float> v = cuda_test::random_floats(n, seed);
        memcpy(out.data(), v.data(), out.size());
        return out;
    }
    for (uint8_t & b : out) {
        b = static_cast<uint8_t>(rng());
    }
    auto random_half = [&] { return lectern::core::fp32_to_fp16((rng() & 1 ? -1.0f : 1.0f) * mag(rng)); };
    if (t == GGML_TYPE_F16) {
        for (int64_t i = 0; i < n; ++i) {
            const uint16_t h = random_half();
            memcpy(out.data() + 2 * i, &h, 2);
        }
        return out;
    }
    const size_t record = ggml_type_size(t);
    for (size_t at = 0; at < out.size(); at += record) {
        for (size_t field : half_fields(t)) {
            const uint16_t h = random_half();
            memcpy(out.data() + at + field, &h, 2);
        }
    }
    return out;
}

// The CPU's dequantization of n values of the type.
inline std::vector<float> reference_values(ggml_type t, const void * x, int64_t n) {
    namespace lc = lectern::core;
    std::vector<float> y(n);
    const int k = (int) n;
    switch (t) {
        case GGML_TYPE_F32: memcpy(y.data(), x, n * sizeof(float)); break;
        case GGML_TYPE_F16: lc::fp16_to_fp32_row(static_cast<const uint16_t *>(x), y.data(), n); break;
        case GGML_TYPE_Q4_0: lc::dequantize_row_q4_0(static_cast<const block_q4_0 *>(x), y.data(), k); break;
        case GGML_TYPE_Q4_1: lc::dequantize_row_q4_1(static_cast<const block_q4_1 *>(x), y.data(), k); break;
        case GGML_TYPE_Q5_0: lc::dequantize_row_q5_0(static_cast<const block_q5_0 *>(x), y.data(), k); break;
        case GGML_TYPE_Q5_1: lc::dequantize_row_q5_1(static_cast<const block_q5_1 *>(x), y.data(), k); break;
        case GGML_TYPE_Q8_0: lc::dequantize_row_q8_0(static_cast<const block_q8_0 *>(x), y.data(), k); break;
        case GGML_TYPE_Q2_K: lc::dequantize_row_q2_K(static_cast<const block_q2_K *>(x), y.data(), k); break;
        case GGML_TYPE_Q3_K: lc::dequantize_row_q3_K(static_cast<const block_q3_K *>(x), y.data(), k); break;
        case GGML_TYPE_Q4_K: lc::dequantize_row_q4_K(static_cast<const block_q4_K *>(x), y.data(), k); break;
        case GGML_TYPE_Q5_K: lc::dequantize_row_q5_K(static_cast<const block_q5_K *>(x), y.data(), k); break;
        case GGML_TYPE_Q6_K: lc::dequantize_row_q6_K(static_cast<const block_q6_K *>(x), y.data(), k); break;
        case GGML_TYPE_IQ2_XXS: lc::dequantize_row_iq2_xxs(static_cast<const block_iq2_xxs *>(x), y.data(), k); break;
        case GGML_TYPE_IQ2_XS: lc::dequantize_row_iq2_xs(static_cast<const block_iq2_xs *>(x), y.data(), k); break;
        default: ADD_FAILURE() << "no reference dequantizer for " << ggml_type_name(t);
    }
    return y;
}

// Distance in units in the last place between two finite floats (0 for +0 and -0).
inline int64_t ulps(float a, float b) {
    auto key = [](float f) {
        int32_t i;
        memcpy(&i, &f, sizeof i);
        return i < 0 ? (int64_t) INT32_MIN - i : (int64_t) i;
    };
    return std::llabs(key(a) - key(b));
}

inline uint16_t half_bits(const void * p) {
    uint16_t h;
    memcpy(&h, p, 2);
    return h;
}

}  // namespace kernel_test
