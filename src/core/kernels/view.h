// What a record-free CPU kernel body sees: views of its tensors (data, type, four counts, four
// strides), its task (share and phase) and the policy of the generation that calls it.
//
// Each tensor-library generation keeps its own tensor record and task parameters. Its kernels are
// thin adapters that turn those into views and hand them to a body here, together with a policy:
// a plain struct of static members, passed as a template parameter so the hot path makes no
// indirect call. A policy provides
//   - `fail(line, cond)`: [[noreturn]], reports a failed check with the generation's own prefix
//     and file name;
//   - `h2f(h)` / `f2h(f)`: half-precision conversion as the generation does it (table or exact);
//   - `traits(type)`: the row functions of a type in the generation's own numbering, with the
//     members blck_size, type_size, is_quantized, to_float, from_float, vec_dot, vec_dot_type;
//   - the type numbers a body branches on, as static constexpr ints named after the type
//     (`F32`, `F16`, `I32`, ...), and any constant in which the generations differ.
// A body only needs the members it uses.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lectern::kernels {

enum class phase : int { init = 0, compute = 1, finalize = 2 };

// One share of one node's work: task ith of nth, in one phase, with the node's work buffer.
struct task {
    int ith;
    int nth;
    phase ph;
    size_t wsize;
    void * wdata;

    bool is_init() const { return ph == phase::init; }
    bool is_compute() const { return ph == phase::compute; }
    bool is_finalize() const { return ph == phase::finalize; }
};

// A tensor as a body sees it: ne are element counts, nb byte strides, type the generation's
// own type number (read through the policy's traits).
struct view {
    void * data;
    int type;
    int64_t ne[4];
    size_t nb[4];

    int64_t nelements() const { return ne[0] * ne[1] * ne[2] * ne[3]; }
    int64_t nrows() const { return ne[1] * ne[2] * ne[3]; }

    template <typename T>
    T * at(size_t offset) const {
        return reinterpret_cast<T *>(static_cast<char *>(data) + offset);
    }
    template <typename T>
    T * row(int64_t i1, int64_t i2, int64_t i3) const {
        return at<T>(i1 * nb[1] + i2 * nb[2] + i3 * nb[3]);
    }
    template <typename T>
    T * elem(int64_t i0, int64_t i1, int64_t i2, int64_t i3) const {
        return at<T>(i0 * nb[0] + i1 * nb[1] + i2 * nb[2] + i3 * nb[3]);
    }
};

inline bool same_shape(const view & a, const view & b) {
    return a.ne[0] == b.ne[0] && a.ne[1] == b.ne[1] && a.ne[2] == b.ne[2] && a.ne[3] == b.ne[3];
}

// Contiguous block of units [i0, i1) for task ith of nth: each takes (n + nth - 1) / nth.
struct range {
    int64_t i0;
    int64_t i1;
};

inline range split(int64_t n, int ith, int nth) {
    const int64_t d = (n + nth - 1) / nth;
    const int64_t i0 = d * ith;
    const int64_t i1 = i0 + d < n ? i0 + d : n;
    return {i0 < n ? i0 : n, i1};
}

// Layout queries that need the element type: the sizes come from the policy's traits, the
// expressions are those of the generation's own tensor queries.
template <typename P>
bool is_contiguous(const view & v) {
    const auto & tr = P::traits(v.type);
    return v.nb[0] == tr.type_size && v.nb[1] == (v.nb[0] * v.ne[0]) / tr.blck_size &&
           v.nb[2] == v.nb[1] * v.ne[1] && v.nb[3] == v.nb[2] * v.ne[2];
}

// Packed within each row and across planes; the rows themselves may lie anywhere.
template <typename P>
bool is_contiguous_except_dim_1(const view & v) {
    return v.nb[0] == P::traits(v.type).type_size && v.nb[2] == v.nb[1] * v.ne[1] && v.nb[3] == v.nb[2] * v.ne[2];
}

// Bytes from the first element to the end of the last; none for a view with no elements.
template <typename P>
size_t nbytes(const view & v) {
    for (int i = 0; i < 4; ++i) {
        if (v.ne[i] <= 0) return 0;
    }
    const auto & tr = P::traits(v.type);
    const size_t blck = (size_t)tr.blck_size;
    size_t n;
    if (blck == 1) {
        n = tr.type_size;
        for (int i = 0; i < 4; ++i) n += (size_t)(v.ne[i] - 1) * v.nb[i];
    } else {
        n = (size_t)v.ne[0] * v.nb[0] / blck;
        for (int i = 1; i < 4; ++i) n += (size_t)(v.ne[i] - 1) * v.nb[i];
    }
    return n;
}

}  // namespace lectern::kernels

// A failed check in a body, reported through the calling generation's policy: with the
// condition's own text, or with a text in the kernel's notation.
#define LECTERN_KASSERT(P, cond)                 \
    do {                                         \
        if (!(cond)) P::fail(__LINE__, #cond);   \
    } while (0)
#define LECTERN_KCHECK(P, cond, text)            \
    do {                                         \
        if (!(cond)) P::fail(__LINE__, text);    \
    } while (0)
