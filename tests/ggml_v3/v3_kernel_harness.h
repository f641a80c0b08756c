// Calling v3 CPU kernels directly: a v3 node built with the v3 constructors is run by nth real
// threads as the v3 worker runs it (INIT once on task 0, COMPUTE on every task, FINALIZE on task
// 0), and the same node can be mirrored into a current-library record, sharing the sources'
// data, so the current kernel computes it too and the two results are compared byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ggml.h"
#include "ggml/kernel_harness.h"
#include "ggml_v3.h"
#include "otherarch/ggml_v3/cpu/ops.h"
#include "otherarch/ggml_v3/ggml_v3-impl.h"

namespace v3k {

// Enough work buffer for every node the tests build.
constexpr size_t kWork = size_t(8) << 20;

inline void run(ggml_v3_kernel_fn k, ggml_v3_tensor * dst, int nth, size_t wsize = kWork) {
    std::vector<float> work(wsize / 4 + 16, 0.0f);
    auto call = [&](ggml_v3_task_type type, int ith) {
        ggml_v3_compute_params p{};
        p.type = type;
        p.ith = ith;
        p.nth = nth;
        p.wsize = wsize;
        p.wdata = wsize ? work.data() : nullptr;
        k(&p, dst);
    };
    call(GGML_V3_TASK_INIT, 0);
    std::vector<std::thread> ts;
    for (int ith = 0; ith < nth; ++ith) ts.emplace_back([&, ith] { call(GGML_V3_TASK_COMPUTE, ith); });
    for (auto & t : ts) t.join();
    call(GGML_V3_TASK_FINALIZE, 0);
}

// A v3 context for one test.
struct Ctx {
    ggml_v3_context * ctx;
    explicit Ctx(size_t mem = size_t(64) << 20) : ctx(ggml_v3_init({mem, nullptr, false})) {}
    ~Ctx() { ggml_v3_free(ctx); }
    Ctx(const Ctx &) = delete;
    Ctx & operator=(const Ctx &) = delete;
    operator ggml_v3_context *() const { return ctx; }
};

inline std::vector<uint8_t> bytes_of(const ggml_v3_tensor * t) {
    const uint8_t * b = static_cast<const uint8_t *>(t->data);
    return std::vector<uint8_t>(b, b + ggml_v3_nbytes(t));
}
inline std::vector<uint8_t> bytes_of(const ggml_tensor * t) {
    const uint8_t * b = static_cast<const uint8_t *>(t->data);
    return std::vector<uint8_t>(b, b + ggml_nbytes(t));
}

inline float * f32(ggml_v3_tensor * t) { return static_cast<float *>(t->data); }
inline uint16_t * f16(ggml_v3_tensor * t) { return static_cast<uint16_t *>(t->data); }
inline int32_t * i32(ggml_v3_tensor * t) { return static_cast<int32_t *>(t->data); }

// Random values in [lo, hi): f32 and f16 directly, block types through the current library's
// quantizer (the iq2 types with unit importance).
inline void fill(ggml_v3_tensor * t, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    const int64_t n = ggml_v3_nelements(t);
    if (t->type == GGML_V3_TYPE_F32) {
        for (int64_t i = 0; i < n; ++i) f32(t)[i] = d(rng);
        return;
    }
    if (t->type == GGML_V3_TYPE_F16) {
        for (int64_t i = 0; i < n; ++i) f16(t)[i] = ggml_v3_fp32_to_fp16(d(rng));
        return;
    }
    std::vector<float> v(n);
    for (auto & x : v) x = d(rng);
    const int n_per_row = (int)t->ne[0];
    std::vector<float> imatrix(n_per_row, 1.0f);
    ggml_quantize_chunk((ggml_type)t->type, v.data(), t->data, 0, (int)(n / n_per_row), n_per_row, nullptr,
                        imatrix.data());
}

// The same node in the current library's records: types, counts, strides and parameters copied,
// the sources sharing their data with the v3 ones, the result in a buffer of its own.
class Mirror {
  public:
    ggml_tensor * of(const ggml_v3_tensor * dst) {
        ggml_tensor * m = copy(dst);
        bufs_.emplace_back(ggml_v3_nbytes(dst) / 8 + 8, 0);
        m->data = bufs_.back().data();
        for (int i = 0; i < GGML_V3_MAX_SRC; ++i) {
            if (dst->src[i]) m->src[i] = copy(dst->src[i]);
        }
        return m;
    }

  private:
    ggml_tensor * copy(const ggml_v3_tensor * t) {
        ts_.emplace_back();
        ggml_tensor * m = &ts_.back();
        std::memset(m, 0, sizeof *m);
        m->type = (ggml_type)t->type;
        m->backend = GGML_BACKEND_CPU;
        for (int i = 0; i < 4; ++i) {
            m->ne[i] = t->ne[i];
            m->nb[i] = t->nb[i];
        }
        static_assert(sizeof m->op_params == sizeof t->op_params, "same parameter block");
        std::memcpy(m->op_params, t->op_params, sizeof m->op_params);
        m->data = t->data;
        return m;
    }
    std::deque<ggml_tensor> ts_;
    std::deque<std::vector<uint64_t>> bufs_;
};

// Runs the v3 kernel and the current one on the same node with nth threads and returns whether
// their results have the same bytes.
inline ::testing::AssertionResult same_as_current(ggml_v3_kernel_fn v3_kernel, kt::kernel_fn current_kernel,
                                                 ggml_v3_tensor * dst, int nth) {
    kt::Pool tables;  // the current library's half tables come with its first context
    Mirror mirror;
    ggml_tensor * cur = mirror.of(dst);
    kt::run_bytes(current_kernel, cur, nth, kWork);
    run(v3_kernel, dst, nth);
    const auto a = bytes_of(dst), b = bytes_of(cur);
    if (a == b) return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < a.size() && a[i] == b[i]) ++i;
    return ::testing::AssertionFailure() << "results differ from byte " << i << " of " << a.size();
}

// Pattern matched by a failed v3 assertion with the given condition text.
inline std::string assert_re(const std::string & text) {
    return "GGML_V3_ASSERT" + kt::assert_re(text).substr(std::strlen("GGML_ASSERT"));
}

// One row of a table of nodes both generations compute alike: its kernels and how to build it.
struct SameCase {
    const char * name;
    ggml_v3_kernel_fn v3;
    kt::kernel_fn current;
    std::function<ggml_v3_tensor *(ggml_v3_context *)> build;
};

// A table's rows, each on 1 and 4 threads.
class SameAsCurrent : public ::testing::TestWithParam<SameCase> {
  protected:
    void check() {
        const SameCase & sc = GetParam();
        for (int nth : {1, 4}) {
            Ctx ctx;
            EXPECT_TRUE(same_as_current(sc.v3, sc.current, sc.build(ctx), nth)) << sc.name << " threads " << nth;
        }
    }
};

inline std::string case_name(const ::testing::TestParamInfo<SameCase> & info) { return info.param.name; }

}  // namespace v3k
