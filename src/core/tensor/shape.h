// Shape and layout predicates of the tensor records, written once for every generation whose
// records have ne[4] (element counts) and nb[4] (byte strides). The ones that need a type's sizes
// read them through the generation's policy P (P::traits(type): blck_size, type_size).
#pragma once

#include <cstddef>
#include <cstdint>

namespace lectern::core::tensor {

template <typename T>
int64_t nelements(const T * t) {
    return t->ne[0] * t->ne[1] * t->ne[2] * t->ne[3];
}

template <typename T>
bool are_same_shape(const T * t0, const T * t1) {
    return t0->ne[0] == t1->ne[0] && t0->ne[1] == t1->ne[1] && t0->ne[2] == t1->ne[2] && t0->ne[3] == t1->ne[3];
}

template <typename T>
bool is_scalar(const T * t) {
    return t->ne[0] == 1 && t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1;
}
template <typename T>
bool is_vector(const T * t) {
    return t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1;
}
template <typename T>
bool is_matrix(const T * t) {
    return t->ne[2] == 1 && t->ne[3] == 1;
}
template <typename T>
bool is_transposed(const T * t) {
    return t->nb[0] > t->nb[1];
}

// n is a whole number of d's; an empty d divides nothing (and is never divided by).
inline bool is_multiple(int64_t n, int64_t d) { return d != 0 && n % d == 0; }

// t0 tiles t1: each of t1's counts is a multiple of t0's.
template <typename T>
bool can_repeat(const T * t0, const T * t1) {
    return is_multiple(t1->ne[0], t0->ne[0]) && is_multiple(t1->ne[1], t0->ne[1]) &&
           is_multiple(t1->ne[2], t0->ne[2]) && is_multiple(t1->ne[3], t0->ne[3]);
}

// Whole rows of t0 tile t1.
template <typename T>
bool can_repeat_rows(const T * t0, const T * t1) {
    return t0->ne[0] == t1->ne[0] && can_repeat(t0, t1);
}

// Rows of t0 against rows of t1, t0's matrices broadcast over t1's.
template <typename T>
bool can_mul_mat(const T * t0, const T * t1) {
    return t0->ne[0] == t1->ne[0] && is_multiple(t1->ne[2], t0->ne[2]) && is_multiple(t1->ne[3], t0->ne[3]);
}

template <typename T>
bool can_out_prod(const T * t0, const T * t1) {
    return t0->ne[1] == t1->ne[1] && is_multiple(t1->ne[2], t0->ne[2]) && is_multiple(t1->ne[3], t0->ne[3]);
}

template <typename P, typename T>
bool is_contiguous(const T * t) {
    const auto & tr = P::traits(t->type);
    return t->nb[0] == tr.type_size && t->nb[1] == (t->nb[0] * t->ne[0]) / tr.blck_size &&
           t->nb[2] == t->nb[1] * t->ne[1] && t->nb[3] == t->nb[2] * t->ne[2];
}

// Packed elements and planes; the rows may lie anywhere.
template <typename P, typename T>
bool is_padded_1d(const T * t) {
    return t->nb[0] == P::traits(t->type).type_size && t->nb[2] == t->nb[1] * t->ne[1] &&
           t->nb[3] == t->nb[2] * t->ne[2];
}

}  // namespace lectern::core::tensor
