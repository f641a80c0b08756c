// A product's columns rearranged once for the AVX2 f32 / f16 panels of all its tasks: the tasks
// claim every group of columns exactly once, the row chunks they take from the same counter are
// not disturbed by the claims, and a panel reads the shared copy only of groups marked in place,
// rearranging the others itself (the task that claimed them may still be at work).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "core/fp16.h"
#include "core/kernels/mul_mat.h"
#include "core/process/cpu_features.h"
#include "core/vec.h"
#include "core/vec_panel.h"

namespace {

namespace lk = lectern::kernels;
namespace md = lectern::kernels::mul_mat_detail;

uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// The AVX2 panels whatever the processor, for the length of a test.
struct avx2_scope {
    avx2_scope() { lectern::core::cpu::force_avx2(true); }
    ~avx2_scope() { lectern::core::cpu::force_avx2(false); }
};

lk::view matrix(void * data, size_t elem, int64_t k, int64_t rows) {
    lk::view v{};
    v.data = data;
    v.type = 0;
    v.ne[0] = k;
    v.ne[1] = rows;
    v.ne[2] = v.ne[3] = 1;
    v.nb[0] = elem;
    v.nb[1] = elem * size_t(k);
    v.nb[2] = v.nb[3] = v.nb[1] * size_t(rows);
    return v;
}

// Weights k x m and columns k x n of f32 or f16, their product, and the row dot of every result.
struct product_case {
    bool half;
    int64_t k, m, n;
    std::vector<uint8_t> w, x;
    std::vector<float> d, want;
    lk::view src0, src1, dst;
    md::mm_node mm;

    product_case(bool half_, int64_t k_, int64_t m_, int64_t n_, uint32_t seed) : half(half_), k(k_), m(m_), n(n_) {
        const size_t es = half ? 2 : 4;
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        auto fill = [&](std::vector<uint8_t> & b, int64_t count) {
            b.resize(size_t(count) * es);
            for (int64_t i = 0; i < count; ++i) {
                const float f = u(rng);
                if (half) {
                    const uint16_t h = lectern::core::fp32_to_fp16(f);
                    std::memcpy(&b[size_t(i) * es], &h, es);
                } else {
                    std::memcpy(&b[size_t(i) * es], &f, es);
                }
            }
        };
        fill(w, k * m);
        fill(x, k * n);
        d.assign(size_t(m * n), -7.0f);
        src0 = matrix(w.data(), es, k, m);
        src1 = matrix(x.data(), es, k, n);
        dst = matrix(d.data(), 4, m, n);
        const auto dot = half ? lectern::vec::dot_f16 : lectern::vec::dot_f32;
        want.resize(size_t(m * n));
        for (int64_t c = 0; c < n; ++c) {
            for (int64_t r = 0; r < m; ++r) {
                dot(int(k), &want[size_t(c * m + r)], &w[size_t(r * k) * es], &x[size_t(c * k) * es]);
            }
        }
        mm.src0 = &src0;
        mm.src1 = &src1;
        mm.dst = &dst;
        mm.dot.vec_dot = dot;
        mm.dot.vec_dot_x2 = half ? lectern::vec::dot_f16_x2 : lectern::vec::dot_f32_x2;
        mm.dot.panel = half ? lectern::vec::dot_panel_f16_avx2 : lectern::vec::dot_panel_f32_avx2;
        md::avx2_panel_shape(mm.dot, half);
        mm.wbase = reinterpret_cast<const char *>(x.data());
        mm.row_size = es * size_t(k);
        mm.packed = true;
        mm.nr0 = m;
        mm.nr1 = n;
    }

    void expect_row_dots(const char * what) const {
        for (int64_t c = 0; c < n; ++c) {
            for (int64_t r = 0; r < m; ++r) {
                ASSERT_EQ(bits(d[size_t(c * m + r)]), bits(want[size_t(c * m + r)]))
                    << what << (half ? " f16" : " f32") << " k=" << k << " m=" << m << " n=" << n << " r=" << r
                    << " c=" << c;
            }
        }
    }
};

TEST(MulMatSharedCols, TasksClaimEveryGroupOnceAndRowsStayWhole) {
    const avx2_scope avx2;
    // Three groups of one panel; eight of two panels (more panels than there are groups).
    struct shape {
        bool half;
        int64_t k, m, n;
        int64_t groups;
    };
    for (const shape & s : {shape{false, 300, 200, 130, 3}, shape{true, 160, 1040, 1000, 8}}) {
        SCOPED_TRACE(testing::Message() << "k=" << s.k << " m=" << s.m << " n=" << s.n);
        product_case p(s.half, s.k, s.m, s.n, 3);
        const int nth = 4;
        const size_t bytes = lk::shared_cols_bytes(true, s.k, 1, s.m, s.n, nth);
        ASSERT_GT(bytes, 0u);
        std::vector<uint8_t> work(bytes + 100);
        std::atomic<int64_t> counter{0};
        // The tasks one after another: the first claims every group, the others find none left
        // and read its copy. Then their row chunks: every row once, from the first on.
        std::vector<md::mm_node> tasks(nth, p.mm);
        for (int ith = 0; ith < nth; ++ith) {
            const lk::task t{ith, nth, lk::phase::compute, work.size() - 100, work.data() + 100};
            tasks[size_t(ith)].share_cols(t, &counter, 0);
            ASSERT_NE(tasks[size_t(ith)].cols.data, nullptr) << "task " << ith;
            const int64_t v = counter.load();
            EXPECT_EQ(v & md::kRowClaims, 0) << "task " << ith;
            EXPECT_EQ(v >> md::kDoneShift, (int64_t(1) << s.groups) - 1) << "task " << ith;
        }
        for (int ith = 0; ith < nth; ++ith) {
            const md::mm_node & mm = tasks[size_t(ith)];
            md::take_chunks(&counter, s.m, ith, nth, 256, [&](int64_t a, int64_t b) { mm.run(md::mm_share{a, b, 0, s.n}); });
        }
        EXPECT_EQ(counter.load() & md::kRowClaims, s.m - md::first_chunk(s.m, nth, 256) * nth);
        p.expect_row_dots("claimed by tasks in turn");
        // Less work buffer than the copy takes: none.
        md::mm_node mm = p.mm;
        std::atomic<int64_t> fresh{0};
        mm.share_cols(lk::task{0, nth, lk::phase::compute, bytes - 1, work.data()}, &fresh, 0);
        EXPECT_EQ(mm.cols.data, nullptr);
        EXPECT_EQ(fresh.load(), 0);
    }
}

// Groups claimed but not yet in place hold whatever the work buffer held (here NaN): a panel
// over them must not read them.
TEST(MulMatSharedCols, PanelsReadOnlyTheGroupsInPlace) {
    const avx2_scope avx2;
    for (const bool half : {false, true}) {
        product_case p(half, 1100, 300, 130, 4);
        const size_t floats = lectern::vec::ready_cols_floats_avx2(1100, 130);
        std::vector<float> layout(floats + 16, std::nanf(""));
        float * at = layout.data() + (16 - reinterpret_cast<uintptr_t>(layout.data()) / sizeof(float) % 16) % 16;
        constexpr int kCols = lectern::vec::kPanelColsAvx2;
        std::vector<const void *> y;
        for (int64_t c = 0; c < p.n; ++c) y.push_back(p.mm.src1_col(c));
        // Groups 0 and 2 in place, group 1 claimed and not.
        for (int g : {0, 2}) {
            const int c0 = g * kCols;
            lectern::vec::ready_cols_avx2(half, 1100, 130, c0, std::min<int>(kCols, 130 - c0), y.data() + c0, at);
        }
        std::atomic<int64_t> counter{(int64_t(3) << md::kClaimShift) | (int64_t(5) << md::kDoneShift)};
        md::mm_node mm = p.mm;
        mm.cols.data = at;
        mm.cols.n = p.n;
        mm.cols.group = kCols;
        mm.cols.counter = &counter;
        // Two shares of rows, the second over rows the thread has not copied yet.
        mm.run(md::mm_share{0, 256, 0, p.n});
        mm.run(md::mm_share{256, 300, 0, p.n});
        p.expect_row_dots("group 1 not in place");
    }
}

}  // namespace
