// Whole-tensor and single-element access of the legacy record family. The conversions of one
// element (sign extension, truncation toward zero, narrowing to the low bits, halves rounded to
// nearest even) are the ones every generation shares (core/tensor/elements.h); what differs here
// is the addressing: element i of the flat accessors lies i element sizes from data, and the
// whole-tensor fills walk every element through all four strides.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "core/legacy/pool.h"
#include "core/tensor/elements.h"

namespace lectern::core::legacy {

template <typename P, typename T>
T * set_zero(T * t) {
    memset(t->data, 0, nbytes<P>(t));
    return t;
}

// n copies of value from dst on: 32 bytes per vector store (8 F32/I32, 16 F16/I16 or 32 I8
// elements), then one by one.
template <typename E>
void fill_row(E * dst, int64_t n, E value) {
    int64_t i = 0;
#if defined(__AVX2__)
    __m256i v;
    if constexpr (sizeof(E) == 1) {
        v = _mm256_set1_epi8(static_cast<char>(value));
    } else if constexpr (sizeof(E) == 2) {
        v = _mm256_set1_epi16(static_cast<short>(value));
    } else {
        v = _mm256_set1_epi32(static_cast<int>(value));
    }
    constexpr int64_t step = 32 / sizeof(E);
    for (; i + step <= n; i += step) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), v);
    }
#endif
    for (; i < n; ++i) dst[i] = value;
}

// Writes the element bit pattern `value` at every element of t, through all four strides: rows
// whose elements are packed take the vector stores, anything else goes element by element.
template <typename E, typename T>
void fill_elements(T * t, E value) {
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < t->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
                char * row = tensor::element_ptr(t, 0, i1, i2, i3);
                const int64_t n = t->ne[0];
                if (t->nb[0] == sizeof(E)) {
                    fill_row(reinterpret_cast<E *>(row), n, value);
                } else {
                    for (int64_t i0 = 0; i0 < n; ++i0) {
                        memcpy(row + i0 * (int64_t)t->nb[0], &value, sizeof value);
                    }
                }
            }
        }
    }
}

// Fills t with one element value, written once by `write` into a sample element of t's type and
// then copied to every element. Types without single elements fail with "false".
template <typename P, typename T, typename W>
T * fill_with(T * t, W && write) {
    const int type = (int)t->type;
    alignas(8) unsigned char sample[8] = {0};
    write(sample);
    if (type == P::I8) {
        int8_t e;
        memcpy(&e, sample, sizeof e);
        fill_elements(t, e);
    } else if (type == P::I16 || type == P::F16) {
        uint16_t e;
        memcpy(&e, sample, sizeof e);
        fill_elements(t, e);
    } else if (type == P::I32 || type == P::F32) {
        uint32_t e;
        memcpy(&e, sample, sizeof e);
        fill_elements(t, e);
    } else {
        P::fail(__LINE__, "false");
    }
    return t;
}

template <typename P, typename T>
T * fill_i32(T * t, int32_t value) {
    return fill_with<P>(t, [&](void * e) { tensor::write_i32<P>(t, e, value); });
}

template <typename P, typename T>
T * fill_f32(T * t, float value) {
    return fill_with<P>(t, [&](void * e) { tensor::write_f32<P>(t, e, value); });
}

// Element i counted from data as if the tensor were one packed row, after checking that its
// elements are packed (the check names the element's C type; other types fail with "false").
template <typename P, typename T>
void * flat_element(const T * t, int i) {
    const size_t size = tensor::checked_element_size<P>(t);
    return static_cast<char *>(t->data) + (int64_t)i * (int64_t)size;
}

template <typename P, typename T>
int32_t get_i32_1d(const T * t, int i) {
    return tensor::read_i32<P>(t, flat_element<P>(t, i));
}

template <typename P, typename T>
float get_f32_1d(const T * t, int i) {
    return tensor::read_f32<P>(t, flat_element<P>(t, i));
}

template <typename P, typename T>
void set_i32_1d(const T * t, int i, int32_t value) {
    tensor::write_i32<P>(t, flat_element<P>(t, i), value);
}

template <typename P, typename T>
void set_f32_1d(const T * t, int i, float value) {
    tensor::write_f32<P>(t, flat_element<P>(t, i), value);
}

}  // namespace lectern::core::legacy
