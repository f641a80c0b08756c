// Element access of the tensor records, written once for every generation that shares the
// element types I8, I16, I32, F16 and F32 and their conversions: integers are sign-extended on
// reading and keep their low bits on writing, floats are truncated toward zero into integers
// (NaN and values out of the int32 range give INT32_MIN, as the processor's conversion does),
// halves are read exactly and written rounded to nearest even. Any other type fails with "false".
//
// Templates over a generation's policy P (core/tensor/pool.h), which here provides the type
// numbers P::I8, P::I16, P::I32, P::F16, P::F32, P::h2f / P::f2h and P::fail.
#pragma once

#include <climits>
#include <cstdint>
#include <cstring>

#include "core/kernels/view.h"
#include "core/tensor/pool.h"

namespace lectern::core::tensor {

inline int32_t f32_to_i32_trunc(float x) {
    if (x >= -2147483648.0f && x < 2147483648.0f) {
        return static_cast<int32_t>(x);
    }
    return INT32_MIN;
}

template <typename T>
char * element_ptr(const T * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return static_cast<char *>(t->data) + i0 * (int64_t)t->nb[0] + i1 * (int64_t)t->nb[1] + i2 * (int64_t)t->nb[2] +
           i3 * (int64_t)t->nb[3];
}

template <typename P>
bool is_element_type(int type) {
    return type == P::I8 || type == P::I16 || type == P::I32 || type == P::F16 || type == P::F32;
}

template <typename P, typename T>
int32_t read_i32(const T * t, const void * p) {
    const int type = (int)t->type;
    if (type == P::I8) return *static_cast<const int8_t *>(p);
    if (type == P::I16) return *static_cast<const int16_t *>(p);
    if (type == P::I32) return *static_cast<const int32_t *>(p);
    if (type == P::F16) return f32_to_i32_trunc(P::h2f(*static_cast<const uint16_t *>(p)));
    if (type == P::F32) return f32_to_i32_trunc(*static_cast<const float *>(p));
    P::fail(__LINE__, "false");
}

template <typename P, typename T>
float read_f32(const T * t, const void * p) {
    const int type = (int)t->type;
    if (type == P::I8) return *static_cast<const int8_t *>(p);
    if (type == P::I16) return *static_cast<const int16_t *>(p);
    if (type == P::I32) return static_cast<float>(*static_cast<const int32_t *>(p));
    if (type == P::F16) return P::h2f(*static_cast<const uint16_t *>(p));
    if (type == P::F32) return *static_cast<const float *>(p);
    P::fail(__LINE__, "false");
}

template <typename P, typename T>
void write_i32(const T * t, void * p, int32_t v) {
    const int type = (int)t->type;
    if (type == P::I8) {
        *static_cast<int8_t *>(p) = static_cast<int8_t>(static_cast<uint8_t>(v));
    } else if (type == P::I16) {
        *static_cast<int16_t *>(p) = static_cast<int16_t>(static_cast<uint16_t>(v));
    } else if (type == P::I32) {
        *static_cast<int32_t *>(p) = v;
    } else if (type == P::F16) {
        *static_cast<uint16_t *>(p) = P::f2h(static_cast<float>(v));
    } else if (type == P::F32) {
        *static_cast<float *>(p) = static_cast<float>(v);
    } else {
        P::fail(__LINE__, "false");
    }
}

template <typename P, typename T>
void write_f32(const T * t, void * p, float v) {
    const int type = (int)t->type;
    if (type == P::I8 || type == P::I16 || type == P::I32) {
        write_i32<P>(t, p, f32_to_i32_trunc(v));
    } else if (type == P::F16) {
        *static_cast<uint16_t *>(p) = P::f2h(v);
    } else if (type == P::F32) {
        *static_cast<float *>(p) = v;
    } else {
        P::fail(__LINE__, "false");
    }
}

// The stride check a flat access of a contiguous tensor makes before indexing by the element
// size; the conditions name the element's C type.
template <typename P, typename T>
size_t checked_element_size(const T * t) {
    const int type = (int)t->type;
    if (type == P::I8) {
        LECTERN_KCHECK(P, t->nb[0] == sizeof(int8_t), "tensor->nb[0] == sizeof(int8_t)");
        return 1;
    }
    if (type == P::I16) {
        LECTERN_KCHECK(P, t->nb[0] == sizeof(int16_t), "tensor->nb[0] == sizeof(int16_t)");
        return 2;
    }
    if (type == P::I32) {
        LECTERN_KCHECK(P, t->nb[0] == sizeof(int32_t), "tensor->nb[0] == sizeof(int32_t)");
        return 4;
    }
    if (type == P::F16) {
        LECTERN_KCHECK(P, t->nb[0] == sizeof(uint16_t), "tensor->nb[0] == sizeof(ggml_fp16_t)");
        return 2;
    }
    if (type == P::F32) {
        LECTERN_KCHECK(P, t->nb[0] == sizeof(float), "tensor->nb[0] == sizeof(float)");
        return 4;
    }
    P::fail(__LINE__, "false");
}

// Every element of the tensor, addressed through all four strides: a view or permutation gets
// exactly its own elements.
template <typename T, typename F>
void for_each_element(const T * t, F && f) {
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3)
        for (int64_t i2 = 0; i2 < t->ne[2]; ++i2)
            for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
                char * row = element_ptr(t, 0, i1, i2, i3);
                for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) f(row + i0 * (int64_t)t->nb[0]);
            }
}

template <typename P, typename T>
T * set_zero(T * t) {
    memset(t->data, 0, nbytes<P>(t));
    return t;
}

template <typename P, typename T>
T * fill_i32(T * t, int32_t value) {
    if (!is_element_type<P>((int)t->type)) P::fail(__LINE__, "false");
    for_each_element(t, [&](char * p) { write_i32<P>(t, p, value); });
    return t;
}

template <typename P, typename T>
T * fill_f32(T * t, float value) {
    if (!is_element_type<P>((int)t->type)) P::fail(__LINE__, "false");
    for_each_element(t, [&](char * p) { write_f32<P>(t, p, value); });
    return t;
}

// The four coordinates of flat index i in t's counts (signed 64-bit); any output may be null.
template <typename T>
void unravel_index(const T * t, int64_t i, int64_t * i0, int64_t * i1, int64_t * i2, int64_t * i3) {
    const int64_t ne2 = t->ne[2];
    const int64_t ne1 = t->ne[1];
    const int64_t ne0 = t->ne[0];

    const int64_t i3_ = (i / (ne2 * ne1 * ne0));
    const int64_t i2_ = (i - i3_ * ne2 * ne1 * ne0) / (ne1 * ne0);
    const int64_t i1_ = (i - i3_ * ne2 * ne1 * ne0 - i2_ * ne1 * ne0) / ne0;
    const int64_t i0_ = (i - i3_ * ne2 * ne1 * ne0 - i2_ * ne1 * ne0 - i1_ * ne0);

    if (i0) *i0 = i0_;
    if (i1) *i1 = i1_;
    if (i2) *i2 = i2_;
    if (i3) *i3 = i3_;
}

// Element i of t: by the element size when t is contiguous, else at its unravelled coordinates.
template <typename P, typename T>
void * flat_element(const T * t, int i) {
    if (kernels::is_contiguous<P>(as_view(t))) {
        return static_cast<char *>(t->data) + (int64_t)i * (int64_t)checked_element_size<P>(t);
    }
    int64_t id[4];
    unravel_index(t, i, &id[0], &id[1], &id[2], &id[3]);
    return element_ptr(t, id[0], id[1], id[2], id[3]);
}

}  // namespace lectern::core::tensor
