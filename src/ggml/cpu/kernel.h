// Helpers shared by the CPU kernels: the two row splits and the "false" refusal of an
// unsupported type or layout.
#pragma once

#include <cstdint>
#include <cstring>

#include "ggml/ggml-impl.h"

// An unsupported type combination or layout: the assertion path with the text "false".
#define GGML_REQUIRE(cond)                    \
    do {                                      \
        if (!(cond)) {                        \
            GGML_ASSERT(false);               \
        }                                     \
    } while (0)

namespace lectern::cpu {

// The block-quantized storage types (with a dequantizer), as opposed to the activation-only
// types q8_1 and q8_K.
inline bool is_block_storage_type(ggml_type t) {
    switch (t) {
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q4_1:
        case GGML_TYPE_Q5_0:
        case GGML_TYPE_Q5_1:
        case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q2_K:
        case GGML_TYPE_Q3_K:
        case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K:
        case GGML_TYPE_Q6_K:
        case GGML_TYPE_IQ2_XXS:
        case GGML_TYPE_IQ2_XS:
            return true;
        default:
            return false;
    }
}

// Contiguous block of units [ir0, ir1) for task ith of nth: dr = (nr + nth - 1) / nth.
struct block_range {
    int ir0;
    int ir1;
};

inline block_range block_split(int64_t nr64, int ith, int nth) {
    const int nr = static_cast<int>(nr64);
    const int dr = (nr + nth - 1) / nth;
    const int ir0 = dr * ith;
    const int ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    return {ir0, ir1};
}

template <typename T>
inline T * at(const ggml_tensor * t, size_t offset) {
    return reinterpret_cast<T *>(static_cast<char *>(t->data) + offset);
}

inline float op_param_f32(const ggml_tensor * t, int i) {
    float v;
    std::memcpy(&v, &t->op_params[i], sizeof v);
    return v;
}

template <typename P>
inline P op_param_ptr(const ggml_tensor * t, int slot) {
    P p;
    std::memcpy(&p, &t->op_params[slot], sizeof p);
    return p;
}

}  // namespace lectern::cpu

// A check whose message names the condition in the kernel's own notation (ne00, nb0, ...).
#define GGML_CHECK(cond, text)                                             \
    do {                                                                   \
        if (!(cond)) {                                                     \
            ggml_assert_fail(GGML_ASSERT_FILE, __LINE__, text);            \
        }                                                                  \
    } while (0)
