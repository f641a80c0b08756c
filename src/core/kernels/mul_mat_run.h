// Runs of matrix products over one input (the attention's Q, K and V, a gated block's gate and
// up): which products that follow one another make a run, one conversion of their input for all,
// their rows taken in chunks from one counter so the tasks do not stop between them, and the
// weight rows a task starts on, known before the run starts so they can be fetched meanwhile.
//
// A body reads the run's products through a callable, products(k) for k < n, returning the
// product by value: it reads only the products it gets to (a run stops at the first product that
// does not fit, INIT needs only the first), and once inlined, only the fields it uses. The
// records of a decode step's later nodes are out of the caches when a run is decided.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/kernels/mul_mat.h"
#include "core/kernels/view.h"

namespace lectern::kernels {

// One matrix product dst = src0 x src1 of a run. The ids tell tensors apart (any address unique
// to a tensor, such as its record's): two views of one buffer are still two tensors.
struct product {
    view src0, src1, dst;
    const void * id;
    const void * src0_id;
    const void * src1_id;
};

namespace mul_mat_detail {

// The longest run of products over one input that share a round.
constexpr int kMaxRun = 8;

// The rows of a run of products counted one after another, rows(k) weight rows of product k:
// calls fn(k, a, b) for the rows [a, b) of product k that fall in [start, end) of the whole, in
// order, while fn returns true.
template <typename Rows, typename Fn>
void for_run_rows(Rows rows, int n, int64_t start, int64_t end, Fn fn) {
    int64_t base = 0;
    for (int k = 0; k < n && base < end; base += rows(k), ++k) {
        const int64_t a = std::max(start, base) - base;
        const int64_t b = std::min(end, base + rows(k)) - base;
        if (a < b && !fn(k, a, b)) return;
    }
}

}  // namespace mul_mat_detail

// The longest run of at most n products from the first (at least 1) that read the first one's
// input, split along their weight rows, convert that input the same way and do not read one
// another. is_product(k): node k is a matrix product the caller computes on this processor (only
// then is products(k) asked for).
template <typename P, typename IsProduct, typename Products>
int mul_mat_run_length(int n, IsProduct is_product, const Products & products) {
    using namespace mul_mat_detail;
    if (!is_product(0)) {
        return 1;
    }
    const product first = products(0);
    const int first_vdt = (int)P::traits(first.src0.type).vec_dot_type;
    auto fits = [&](int k) {
        if (!is_product(k)) return false;
        const product p = products(k);
        const int64_t nr1 = p.dst.ne[1] * p.dst.ne[2] * p.dst.ne[3];
        return p.src1_id == first.src1_id && p.src0.ne[1] > nr1 &&
               (int)P::traits(p.src0.type).vec_dot_type == first_vdt;
    };
    if (!fits(0)) {
        return 1;
    }
    int len = 1;
    while (len < n && len < kMaxRun && fits(len)) {
        // A product that reads an earlier one of the run must wait for it.
        const void * src0_id = products(len).src0_id;
        bool reads_run = false;
        for (int j = 0; j < len; ++j) reads_run = reads_run || src0_id == products(j).id;
        if (reads_run) {
            break;
        }
        ++len;
    }
    return len;
}

// The phase of a run of n products (mul_mat_run_length): one conversion of the shared input at
// INIT, and at COMPUTE the rows of all n products taken in chunks from the counter, so the tasks
// do not stop between them. Every result is the one dot product of its row and column.
// ranges: as for mul_mat.
template <typename P, typename Products>
void mul_mat_run(const task & t, const Products & products, int n, std::atomic<int64_t> * counter,
                 row_ranges * ranges = nullptr) {
    using namespace mul_mat_detail;
    if (t.is_init()) {
        // One input, converted once for all of them (or by each task, as for one product).
        const product first = products(0);
        mul_mat<P>(t, first.src0, first.src1, first.dst, counter);
        return;
    }
    if (!t.is_compute()) {
        return;
    }
    LECTERN_KASSERT(P, n >= 1 && n <= kMaxRun);
    product ps[kMaxRun];
    for (int k = 0; k < n; ++k) ps[k] = products(k);
    mm_node mms[kMaxRun];
    for (int k = 0; k < n; ++k) mms[k] = make_node<P>(ps[k].src0, ps[k].src1, ps[k].dst, nullptr);
    int64_t total = 0;
    for (int k = 0; k < n; ++k) total += mms[k].nr0;
    // The rows of all the products one after another; a chunk that crosses from one product into
    // the next is two runs, one in each.
    auto rows = [&mms](int k) { return mms[k].nr0; };
    const int vdt = mms[0].dot.vec_dot_type;
    const void * input = src1_for_dot<P>(t, ps[0].src1, vdt);
    for (int k = 0; k < n; ++k) mms[k].wbase = static_cast<const char *>(input);
    // The cap of the first product's rows: a run's products read one input, so their rows are
    // mostly of one size.
    const int64_t cap = product_cap_rows(mms[0].dot, ps[0].src0.nb[1], mms[0].nr1);
    if (takes_ranges(ranges, total, mms[0].nr1, t.nth)) {
        int64_t bases[kMaxRun];
        bases[0] = 0;
        for (int k = 1; k < n; ++k) bases[k] = bases[k - 1] + mms[k - 1].nr0;
        // The products read one input: one column made ready for all of them that make it alike.
        mms[0].make_ready();
        for (int k = 1; k < n; ++k) {
            if (mms[k].dot.ready_column == mms[0].dot.ready_column) mms[k].ready = mms[0].ready;
        }
        take_ranges(ranges, total, t.ith, t.nth, cap, [&](int64_t start, int64_t end, int64_t read_on) {
            for_run_rows(rows, n, start, end, [&](int k, int64_t a, int64_t b) {
                // Reading on past a product's last row would fetch whatever lies beyond it.
                mm_share s{a, b, 0, mms[k].nr1};
                s.fetch_end = std::min(read_on - bases[k], mms[k].nr0);
                mms[k].run(s);
                return true;
            });
        });
        return;
    }
    // One rearrangement of the shared input's columns for all the products' panels.
    mms[0].share_cols(t, counter, converted_bytes<P>(ps[0].src1, vdt));
    for (int k = 1; k < n; ++k) mms[k].share_cols_of(mms[0]);
    take_chunks(counter, total, t.ith, t.nth, cap, [&](int64_t start, int64_t end) {
        for_run_rows(rows, n, start, end, [&](int k, int64_t a, int64_t b) {
            mms[k].run(mm_share{a, b, 0, mms[k].nr1});
            return true;
        });
    });
}

// The weight rows task ith of nth starts on in the run of n products (a run of one is a single
// product), at most budget bytes of them in at most max_spans spans of type Span ({data, size});
// returns the number of spans (0 when the product does not start from rows known in advance).
// owned: the run's rows are taken from owned ranges (take_ranges) rather than from the counter;
// otherwise at most kUnownedFetchBytes of them.
constexpr size_t kUnownedFetchBytes = 32 << 10;

template <typename P, typename Products, typename Span>
int mul_mat_first_rows(const Products & products, int n, int ith, int nth, size_t budget, Span * spans,
                       int max_spans, bool owned = false) {
    using namespace mul_mat_detail;
    int64_t total = 0;
    int64_t cap = 0;
    int64_t columns = 0;
    for (int k = 0; k < n; ++k) {
        const product p = products(k);
        columns = std::max(columns, p.dst.ne[1] * p.dst.ne[2] * p.dst.ne[3]);
        // The weight alone is handed on, so the rest of the product need not be read.
        const view src0 = p.src0;
        const int64_t nr1 = p.dst.ne[1] * p.dst.ne[2] * p.dst.ne[3];
        // Only products split along contiguous weight rows: their first chunks are known.
        if (src0.ne[1] <= nr1 || !is_contiguous<P>(src0)) {
            return 0;
        }
        if (k == 0) {
            // The cap take_chunks gets in mul_mat_run (the kernels matter only past a few columns).
            cap = nr1 < kPanelMinCols ? cap_rows(src0.nb[1]) : product_cap_rows(weight_dot<P>(src0.type), src0.nb[1], nr1);
        }
        total += src0.ne[1];
    }
    int64_t a, b;
    if (owned && columns <= kOwnedMaxColumns && row_ranges::fits(total, nth)) {
        const int64_t grain = chunk_grain(total, nth);
        a = range_start(total, grain, ith, nth);
        b = range_start(total, grain, ith + 1, nth);
    } else {
        const int64_t c0 = first_chunk(total, nth, cap);
        a = std::min(total, c0 * ith);
        b = std::min(total, a + c0);
        // Rows another task may well take, of a product that reads them many times over: no more
        // than the first-level cache holds.
        budget = std::min(budget, kUnownedFetchBytes);
    }
    int count = 0;
    auto rows = [&products](int k) { return products(k).src0.ne[1]; };
    for_run_rows(rows, n, a, b, [&](int k, int64_t lo, int64_t hi) {
        const product p = products(k);
        const char * data = static_cast<const char *>(p.src0.data);
        const size_t nb01 = p.src0.nb[1];
        const size_t bytes = std::min(budget, size_t(hi - lo) * nb01);
        spans[count++] = {data + lo * nb01, bytes};
        budget -= bytes;
        return budget > 0 && count < max_spans;
    });
    return count;
}

}  // namespace lectern::kernels
