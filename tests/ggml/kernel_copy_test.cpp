// The copy kernel (DUP, CPY, CONT): element k of the source in row-major order lands on element
// k of the destination, across layouts and types, on any thread count.
#include <cmath>

#include "compute_util.h"

namespace {

using ct::Ctx;
using ct::get;
using ct::node;
using ct::t4;

// A view record over another tensor's data with its own counts and strides.
ggml_tensor * view(ggml_context * ctx, ggml_tensor * base, size_t offset, std::initializer_list<int64_t> ne,
                   std::initializer_list<size_t> nb) {
    ggml_tensor * v = t4(ctx, base->type, 1);
    v->data = static_cast<char *>(base->data) + offset;
    int i = 0;
    for (int64_t n : ne) v->ne[i++] = n;
    for (; i < 4; ++i) v->ne[i] = 1;
    i = 0;
    for (size_t b : nb) v->nb[i++] = b;
    for (; i < 4; ++i) v->nb[i] = v->nb[i - 1] * v->ne[i - 1];
    return v;
}

void unravel(const ggml_tensor * t, int64_t k, int64_t * i) {
    i[0] = k % t->ne[0];
    k /= t->ne[0];
    i[1] = k % t->ne[1];
    k /= t->ne[1];
    i[2] = k % t->ne[2];
    i[3] = k / t->ne[2];
}

// Checks element k of src against element k of dst, for F32/F16 on both sides.
void expect_copied(const ggml_tensor * src, const ggml_tensor * dst) {
    ASSERT_EQ(ggml_nelements(src), ggml_nelements(dst));
    for (int64_t k = 0; k < ggml_nelements(src); ++k) {
        int64_t s[4], d[4];
        unravel(src, k, s);
        unravel(dst, k, d);
        float want = get(src, s[0], s[1], s[2], s[3]);
        if (dst->type == GGML_TYPE_F16) want = ggml_fp16_to_fp32(ggml_fp32_to_fp16(want));
        ASSERT_EQ(ct::bits(get(dst, d[0], d[1], d[2], d[3])), ct::bits(want)) << "element " << k;
    }
}

void run_all_thread_counts(ggml_tensor * d) {
    ct::Graph g{d};
    std::vector<uint8_t> first;
    for (int nt : {1, 2, 5, 16}) {
        memset(d->data, 0, ggml_nbytes(d));
        ASSERT_EQ(ct::compute(g, nt), GGML_EXIT_SUCCESS);
        if (first.empty()) first = ct::bytes(d);
        ASSERT_EQ(first, ct::bytes(d)) << "threads " << nt;
    }
}

TEST(KernelCopy, ContOfTransposedView) {
    Ctx ctx;
    ggml_tensor * a = t4(ctx, GGML_TYPE_F32, 4, 3);
    for (int i = 0; i < 12; ++i) static_cast<float *>(a->data)[i] = static_cast<float>(i);
    ggml_tensor * at = view(ctx, a, 0, {3, 4}, {a->nb[1], a->nb[0]});
    ggml_tensor * d = node(ctx, GGML_OP_CONT, t4(ctx, GGML_TYPE_F32, 3, 4), at);
    run_all_thread_counts(d);
    const float want[12] = {0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(static_cast<float *>(d->data)[i], want[i]);
}

TEST(KernelCopy, LayoutsAndTypes) {
    struct Case {
        ggml_type src, dst;
        bool src_permuted, dst_view;
    } cases[] = {
        {GGML_TYPE_F32, GGML_TYPE_F32, true, false},  {GGML_TYPE_F32, GGML_TYPE_F32, false, true},
        {GGML_TYPE_F32, GGML_TYPE_F32, true, true},   {GGML_TYPE_F16, GGML_TYPE_F16, true, true},
        {GGML_TYPE_F32, GGML_TYPE_F16, false, false}, {GGML_TYPE_F32, GGML_TYPE_F16, true, false},
        {GGML_TYPE_F32, GGML_TYPE_F16, true, true},   {GGML_TYPE_F16, GGML_TYPE_F32, false, false},
        {GGML_TYPE_F16, GGML_TYPE_F32, true, false},  {GGML_TYPE_F16, GGML_TYPE_F32, false, true},
        {GGML_TYPE_I32, GGML_TYPE_I32, false, true},
    };
    for (const Case & c : cases) {
        Ctx ctx;
        // Source [6, 5, 4, 2] or a permuted view of a [5, 6, 2, 4] tensor; destination [10, 3, 8]
        // packed or a transposed view of a [3, 10, 8] tensor.
        ggml_tensor * base = t4(ctx, c.src == GGML_TYPE_I32 ? GGML_TYPE_F32 : c.src, 5, 6, 2, 4);
        ct::fill_uniform(base, 21, -100.0f, 100.0f);
        base->type = c.src;
        ggml_tensor * src = c.src_permuted ? view(ctx, base, 0, {6, 5, 4, 2}, {base->nb[1], base->nb[0], base->nb[3], base->nb[2]})
                                           : view(ctx, base, 0, {6, 5, 4, 2}, {base->nb[0]});
        ggml_tensor * dbase = t4(ctx, c.dst, 3, 10, 8);
        ggml_tensor * dst = c.dst_view ? view(ctx, dbase, 0, {10, 3, 8}, {dbase->nb[1], dbase->nb[0], dbase->nb[2]})
                                       : view(ctx, dbase, 0, {10, 3, 8}, {dbase->nb[0]});
        node(ctx, GGML_OP_CPY, dst, src);
        run_all_thread_counts(dst);
        if (c.src == GGML_TYPE_I32) {
            base->type = GGML_TYPE_F32;
            dst->type = dbase->type = GGML_TYPE_F32;
            src->type = GGML_TYPE_F32;
        }
        expect_copied(src, dst);
    }
}

TEST(KernelCopy, StridedSourceIntoPaddedViewOfAnotherShape) {
    Ctx ctx;
    // Source [8, 4, 2]: a view of a [8, 2, 4] tensor with dimensions 1 and 2 swapped.
    ggml_tensor * base = t4(ctx, GGML_TYPE_F32, 8, 2, 4);
    ct::fill_uniform(base, 25);
    ggml_tensor * src = view(ctx, base, 0, {8, 4, 2}, {base->nb[0], base->nb[2], base->nb[1]});
    // Destination [8, 8]: rows of 8 floats with a stride of 16, inside a [16, 8] tensor.
    ggml_tensor * dbase = t4(ctx, GGML_TYPE_F32, 16, 8);
    ggml_tensor * dst = view(ctx, dbase, 0, {8, 8}, {dbase->nb[0], dbase->nb[1]});
    node(ctx, GGML_OP_CPY, dst, src);
    for (int nt : {1, 3}) {
        for (int i = 0; i < 128; ++i) static_cast<float *>(dbase->data)[i] = -7.0f;
        ct::Graph g{dst};
        ASSERT_EQ(ct::compute(g, nt), GGML_EXIT_SUCCESS);
        expect_copied(src, dst);
        for (int r = 0; r < 8; ++r)
            for (int i = 8; i < 16; ++i) EXPECT_EQ(get(dbase, i, r), -7.0f) << "padding overwritten";
    }
}

TEST(KernelCopy, KeyRowIntoHalfCacheView) {
    Ctx ctx;
    ggml_tensor * k = t4(ctx, GGML_TYPE_F32, 128, 1);
    ct::fill_uniform(k, 22);
    static_cast<float *>(k->data)[0] = 1.0f + std::ldexp(1.0f, -11);  // a tie: rounds to 1
    ggml_tensor * cache = t4(ctx, GGML_TYPE_F16, 128, 4);
    memset(cache->data, 0, ggml_nbytes(cache));
    ggml_tensor * row2 = view(ctx, cache, 2 * cache->nb[1], {128, 1}, {cache->nb[0], cache->nb[1]});
    node(ctx, GGML_OP_CPY, row2, k);
    run_all_thread_counts(row2);
    expect_copied(k, row2);
    EXPECT_EQ(get(cache, 0, 2), 1.0f);
    for (int r : {0, 1, 3})
        for (int i = 0; i < 128; ++i) EXPECT_EQ(get(cache, i, r), 0.0f);
}

// The value-cache write of a decode step: the new tokens' values, transposed, go into columns of
// a half-precision cache whose rows are the context long. Only those columns change.
TEST(KernelCopy, TransposedValuesIntoHalfCacheColumns) {
    Ctx ctx;
    constexpr int64_t kEmbd = 24, kTokens = 3, kCtx = 16, kPos = 5;
    ggml_tensor * v = t4(ctx, GGML_TYPE_F32, kEmbd, kTokens);
    ct::fill_uniform(v, 9);
    ggml_tensor * vt = view(ctx, v, 0, {kTokens, kEmbd}, {v->nb[1], v->nb[0]});
    ggml_tensor * cache = t4(ctx, GGML_TYPE_F16, kCtx, kEmbd);
    memset(cache->data, 0, ggml_nbytes(cache));
    ggml_tensor * cols = view(ctx, cache, kPos * cache->nb[0], {kTokens, kEmbd}, {cache->nb[0], cache->nb[1]});
    node(ctx, GGML_OP_CPY, cols, vt);
    run_all_thread_counts(cols);
    expect_copied(vt, cols);
    for (int64_t e = 0; e < kEmbd; ++e) {
        for (int64_t p = 0; p < kCtx; ++p) {
            if (p >= kPos && p < kPos + kTokens) continue;
            EXPECT_EQ(get(cache, p, e), 0.0f) << "position " << p << " row " << e;
        }
    }
}

TEST(KernelCopy, QuantizedDestinations) {
    const ggml_type_traits_t t8 = ggml_internal_get_type_traits(GGML_TYPE_Q8_0);
    if (!t8.from_float) GTEST_SKIP() << "q8_0 quantizer not registered";
    Ctx ctx;
    // Each source row is quantized on its own.
    ggml_tensor * a = t4(ctx, GGML_TYPE_F32, 4096, 8);
    ct::fill_uniform(a, 23);
    ggml_tensor * q = node(ctx, GGML_OP_CPY, t4(ctx, GGML_TYPE_Q8_0, 4096, 8), a);
    run_all_thread_counts(q);
    std::vector<uint8_t> want(ggml_nbytes(q));
    for (int r = 0; r < 8; ++r) t8.from_float(static_cast<float *>(a->data) + 4096 * r, want.data() + r * q->nb[1], 4096);
    EXPECT_EQ(want, ct::bytes(q));

    // Half-precision rows longer than the destination's rows go through the work buffer whole.
    ggml_tensor * h = t4(ctx, GGML_TYPE_F16, 32768, 1);
    ct::fill_uniform(h, 24);
    ggml_tensor * qh = node(ctx, GGML_OP_CPY, t4(ctx, GGML_TYPE_Q8_0, 256, 128), h);
    run_all_thread_counts(qh);
    std::vector<float> wide(32768);
    for (int i = 0; i < 32768; ++i) wide[i] = get(h, i);
    std::vector<uint8_t> want_h(ggml_nbytes(qh));
    t8.from_float(wide.data(), want_h.data(), 32768);
    EXPECT_EQ(want_h, ct::bytes(qh));

    // A same-type copy of blocks.
    ggml_tensor * dup = node(ctx, GGML_OP_DUP, t4(ctx, GGML_TYPE_Q8_0, 4096, 8), q);
    run_all_thread_counts(dup);
    EXPECT_EQ(ct::bytes(q), ct::bytes(dup));
}

// Same-type copies unit by unit (an element, or a block of a quantized type) from a strided
// source into a padded view of another shape: every unit size lands whole, in row-major order,
// and the padding keeps its bytes.
TEST(KernelCopy, SameTypeUnitsIntoStridedViewOfAnotherShape) {
    for (ggml_type type : {GGML_TYPE_I8, GGML_TYPE_I16, GGML_TYPE_Q8_0}) {
        Ctx ctx;
        const int64_t blck = ggml_blck_size(type);
        const size_t ts = ggml_type_size(type);
        // Source: 2 units a row, [2, 4, 6] units, a view of a [2, 6, 4] tensor with dimensions 1
        // and 2 swapped.
        ggml_tensor * base = t4(ctx, type, 2 * blck, 6, 4);
        for (size_t b = 0; b < ggml_nbytes(base); ++b) static_cast<uint8_t *>(base->data)[b] = uint8_t(b * 7 + 3);
        ggml_tensor * src = view(ctx, base, 0, {2 * blck, 4, 6}, {base->nb[0], base->nb[2], base->nb[1], ggml_nbytes(base)});
        // Destination: 4 units a row, 12 rows, each row inside a row of 5 units.
        ggml_tensor * dbase = t4(ctx, type, 5 * blck, 12);
        ggml_tensor * dst = view(ctx, dbase, 0, {4 * blck, 12}, {dbase->nb[0], dbase->nb[1], ggml_nbytes(dbase), ggml_nbytes(dbase)});
        node(ctx, GGML_OP_CPY, dst, src);
        for (int nt : {1, 3, 16}) {
            memset(dbase->data, 0xA5, ggml_nbytes(dbase));
            ct::Graph g{dst};
            ASSERT_EQ(ct::compute(g, nt), GGML_EXIT_SUCCESS);
            for (int64_t k = 0; k < 48; ++k) {
                const int64_t s0 = k % 2, s1 = (k / 2) % 4, s2 = k / 8;
                const int64_t d0 = k % 4, d1 = k / 4;
                const uint8_t * from = static_cast<const uint8_t *>(src->data) + s0 * ts + s1 * src->nb[1] + s2 * src->nb[2];
                const uint8_t * to = static_cast<const uint8_t *>(dst->data) + d0 * ts + d1 * dst->nb[1];
                ASSERT_EQ(0, memcmp(from, to, ts)) << ggml_type_name(type) << " unit " << k << " threads " << nt;
            }
            for (int64_t r = 0; r < 12; ++r) {
                const uint8_t * pad = static_cast<const uint8_t *>(dbase->data) + r * dbase->nb[1] + 4 * ts;
                for (size_t b = 0; b < ts; ++b) ASSERT_EQ(pad[b], 0xA5) << "padding overwritten in row " << r;
            }
        }
    }
}

TEST(KernelCopyDeath, RefusedCopies) {
    Ctx ctx;
    ggml_tensor * a = t4(ctx, GGML_TYPE_F32, 8, 2);
    ggml_compute_params init = {GGML_TASK_INIT, 0, 1, 0, nullptr};
    ggml_tensor * wrong = node(ctx, GGML_OP_CPY, t4(ctx, GGML_TYPE_F16, 8, 3), a);
    EXPECT_DEATH(ggml_compute_node_cpu(&init, wrong), "ggml_nelements\\(dst\\) == ggml_nelements\\(src0\\)");
    ggml_tensor * wrong_same = node(ctx, GGML_OP_CPY, t4(ctx, GGML_TYPE_F32, 8, 3), a);
    EXPECT_DEATH(ggml_compute_node_cpu(&init, wrong_same), "ggml_nelements\\(dst\\) == ggml_nelements\\(src0\\)");

    ggml_compute_params comp = {GGML_TASK_COMPUTE, 0, 1, 1 << 16, nullptr};
    std::vector<float> work(1 << 14);
    comp.wdata = work.data();
    // Strided half-precision rows into a quantized type.
    ggml_tensor * hbase = t4(ctx, GGML_TYPE_F16, 64, 2);
    ggml_tensor * h = t4(ctx, GGML_TYPE_F16, 32, 2);
    h->data = hbase->data;
    h->nb[0] = 4;
    h->nb[1] = 128;
    h->nb[2] = h->nb[3] = 256;
    ggml_tensor * q = node(ctx, GGML_OP_CPY, t4(ctx, GGML_TYPE_Q4_0, 32, 2), h);
    EXPECT_DEATH(ggml_compute_node_cpu(&comp, q), "GGML_ASSERT: ggml:[0-9]+: false");
    // Integer types convert to nothing else.
    ggml_tensor * i = t4(ctx, GGML_TYPE_I32, 8, 2);
    ggml_tensor * ci = node(ctx, GGML_OP_CPY, t4(ctx, GGML_TYPE_F32, 8, 2), i);
    EXPECT_DEATH(ggml_compute_node_cpu(&comp, ci), "GGML_ASSERT: ggml:[0-9]+: false");
}

}  // namespace
