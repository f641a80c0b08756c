// Row kernels of a decoder step: RMS norm over a 4096-wide activation, masked soft-max over
// attention scores and rotary embedding of query heads. Each kernel runs beside a plain scalar
// loop computing the same thing in the same run; throughput is in bytes of rows processed.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "ggml.h"
#include "ggml/cpu/ops.h"
#include "ggml/ggml-impl.h"

namespace {

// A hand-filled ggml_tensor header over a vector it owns, so no ggml context is needed. Since
// t.data points into buf and kernels keep pointers to t through src, a Tensor has to outlive the
// runs that use it, and a copy would still point at the first one's buffer.
struct Tensor {
    ggml_tensor t{};
    std::vector<float> buf;
    Tensor(ggml_type type, int64_t n0, int64_t n1, int64_t n2 = 1) {
        std::memset(&t, 0, sizeof t);
        t.type = type;
        t.backend = GGML_BACKEND_CPU;
        t.ne[0] = n0;
        t.ne[1] = n1;
        t.ne[2] = n2;
        t.ne[3] = 1;
        // Strides are in bytes, each the previous one times its extent, so rows lie back to back:
        // 4096 by 32 gives 4, 16384, 524288, 524288. The 4 ties this struct to four-byte elements
        // whatever type is passed.
        t.nb[0] = 4;
        t.nb[1] = 4 * n0;
        t.nb[2] = t.nb[1] * n1;
        t.nb[3] = t.nb[2] * n2;
        buf.assign(n0 * n1 * n2, 0.0f);
        // The seed is fixed, so two tensors of equal shape start with equal values, and x is the
        // same in a kernel's benchmark and in its scalar loop.
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        for (float & x : buf) x = d(rng);
        t.data = buf.data();
    }
    float * f() { return buf.data(); }
};

void init_tables() {
    // The initializer of a local static runs once, on the first call. The context is freed at once
    // because only the global tables that ggml_init fills are wanted; the kernels are called
    // directly, so no other code here would set them up.
    static bool done = [] {
        ggml_init_params ip{};
        ip.mem_size = 1024;
        ggml_free(ggml_init(ip));
        return true;
    }();
    (void)done;
}

// op_params holds 32-bit integers, so the float's bits are copied rather than converted: 1.0f is
// stored as 0x3F800000, not as 1.
void set_f32(ggml_tensor * t, int slot, float v) { std::memcpy(&t->op_params[slot], &v, 4); }

// Calls the kernel as thread 0 of 1, so a kernel that shares rows out by thread takes all of them.
// Only the compute phase is run. wsize is in bytes, and work is borrowed for the call.
void compute(void (*k)(const ggml_compute_params *, ggml_tensor *), ggml_tensor * dst, std::vector<float> & work) {
    ggml_compute_params p{};
    p.type = GGML_TASK_COMPUTE;
    p.ith = 0;
    p.nth = 1;
    p.wsize = work.size() * sizeof(float);
    p.wdata = work.data();
    k(&p, dst);
}

constexpr int kEmbd = 4096, kTokens = 32;
constexpr int kKv = 1024, kHeads = 32, kHeadDim = 128;

void BM_rms_norm(benchmark::State & st) {
    init_tables();
    Tensor x(GGML_TYPE_F32, kEmbd, kTokens), y(GGML_TYPE_F32, kEmbd, kTokens);
    y.t.src[0] = &x.t;
    y.t.op = GGML_OP_RMS_NORM;
    // The epsilon, which has to equal the one in the scalar loop for the two figures to be
    // comparable.
    set_f32(&y.t, 0, 1e-5f);
    std::vector<float> work(16);
    for (auto _ : st) {
        compute(ggml_cpu_rms_norm, &y.t, work);
        benchmark::DoNotOptimize(y.f()[0]);
    }
    // Counts the input rows once, not input plus output: 4096 * 32 * 4 = 524288 bytes per
    // iteration.
    st.SetBytesProcessed(int64_t(st.iterations()) * kEmbd * kTokens * 4);
}

void BM_rms_norm_scalar_reference(benchmark::State & st) {
    Tensor x(GGML_TYPE_F32, kEmbd, kTokens), y(GGML_TYPE_F32, kEmbd, kTokens);
    for (auto _ : st) {
        for (int r = 0; r < kTokens; ++r) {
            const float * a = x.f() + r * kEmbd;
            float * b = y.f() + r * kEmbd;
            double s = 0;
            // The sum is kept in double so that rounding does not build up over 4096 terms.
            for (int i = 0; i < kEmbd; ++i) s += (double)(a[i] * a[i]);
            // Epsilon is added to the mean under the root, so a row of zeros is scaled by about
            // 316 instead of dividing by zero.
            const float sc = 1.0f / std::sqrt((float)(s / kEmbd) + 1e-5f);
            for (int i = 0; i < kEmbd; ++i) b[i] = a[i] * sc;
        }
        benchmark::DoNotOptimize(y.f()[0]);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * kEmbd * kTokens * 4);
}

void BM_soft_max(benchmark::State & st) {
    init_tables();
    Tensor x(GGML_TYPE_F32, kKv, kTokens, kHeads), y(GGML_TYPE_F32, kKv, kTokens, kHeads);
    Tensor mask(GGML_TYPE_F32, kKv, kTokens);
    // Causal mask: row r may see keys 0 to 992 + r. Row 0 sees 993 keys and row 31 all 1024. The
    // mask has a single plane, which serves all 32 heads.
    for (int r = 0; r < kTokens; ++r)
        for (int k = 0; k < kKv; ++k) mask.f()[r * kKv + k] = k > kKv - kTokens + r ? -INFINITY : 0.0f;
    y.t.src[0] = &x.t;
    y.t.src[1] = &mask.t;
    y.t.op = GGML_OP_SOFT_MAX;
    set_f32(&y.t, 0, 0.088f);
    // Scratch for a single thread: one row of 1024 floats and 16 to spare.
    std::vector<float> work(kKv + 16);
    for (auto _ : st) {
        compute(ggml_cpu_soft_max, &y.t, work);
        benchmark::DoNotOptimize(y.f()[0]);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * kKv * kTokens * kHeads * 4);
}

void BM_soft_max_scalar_reference(benchmark::State & st) {
    Tensor x(GGML_TYPE_F32, kKv, kTokens, kHeads), y(GGML_TYPE_F32, kKv, kTokens, kHeads);
    Tensor mask(GGML_TYPE_F32, kKv, kTokens);
    for (auto _ : st) {
        for (int r = 0; r < kTokens * kHeads; ++r) {
            const float * a = x.f() + r * kKv;
            // Heads are flattened into r, so the remainder finds the mask row: r = 33 is row 1 of
            // head 1 and takes mask row 1.
            const float * m = mask.f() + (r % kTokens) * kKv;
            float * b = y.f() + r * kKv;
            float mx = -INFINITY;
            for (int i = 0; i < kKv; ++i) {
                b[i] = a[i] * 0.088f + m[i];
                mx = std::max(mx, b[i]);
            }
            double s = 0;
            // With the row's maximum subtracted, the largest exponent is 0: exp cannot overflow,
            // and the sum is at least 1, so its inverse is finite.
            for (int i = 0; i < kKv; ++i) s += (b[i] = std::exp(b[i] - mx));
            const float inv = (float)(1.0 / s);
            for (int i = 0; i < kKv; ++i) b[i] *= inv;
        }
        benchmark::DoNotOptimize(y.f()[0]);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * kKv * kTokens * kHeads * 4);
}

void BM_rope(benchmark::State & st) {
    init_tables();
    Tensor x(GGML_TYPE_F32, kHeadDim, kHeads, kTokens), y(GGML_TYPE_F32, kHeadDim, kHeads, kTokens);
    std::vector<int32_t> pos(kTokens);
    // One position per token, 100 to 131, matching the 100 + t of the scalar loop.
    for (int i = 0; i < kTokens; ++i) pos[i] = 100 + i;
    // Built by hand because Tensor stores floats and positions are 32-bit integers. It borrows
    // pos, which must stay unresized while the kernel runs.
    ggml_tensor p{};
    p.type = GGML_TYPE_I32;
    p.ne[0] = kTokens;
    p.ne[1] = p.ne[2] = p.ne[3] = 1;
    p.nb[0] = 4;
    p.data = pos.data();
    y.t.src[0] = &x.t;
    y.t.src[1] = &p;
    y.t.op = GGML_OP_ROPE;
    // Integer slots are assigned directly, float slots go through set_f32. Slots left out, such as
    // 2, 3 and 7, keep the zero from Tensor's memset.
    y.t.op_params[1] = kHeadDim;
    y.t.op_params[4] = 4096;
    set_f32(&y.t, 5, 10000.0f);
    set_f32(&y.t, 6, 1.0f);
    set_f32(&y.t, 8, 1.0f);
    set_f32(&y.t, 9, 32.0f);
    set_f32(&y.t, 10, 1.0f);
    std::vector<float> work(kHeadDim + 16);
    for (auto _ : st) {
        compute(ggml_cpu_rope, &y.t, work);
        benchmark::DoNotOptimize(y.f()[0]);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * kHeadDim * kHeads * kTokens * 4);
}

// Angles recomputed for every head, as a direct reading of the rotation would do.
void BM_rope_scalar_reference(benchmark::State & st) {
    Tensor x(GGML_TYPE_F32, kHeadDim, kHeads, kTokens), y(GGML_TYPE_F32, kHeadDim, kHeads, kTokens);
    for (auto _ : st) {
        for (int t = 0; t < kTokens; ++t)
            for (int h = 0; h < kHeads; ++h) {
                const float * a = x.f() + (t * kHeads + h) * kHeadDim;
                float * b = y.f() + (t * kHeads + h) * kHeadDim;
                for (int i = 0; i < kHeadDim; i += 2) {
                    // The angle is position times 10000^(-i/128): at position 100, pair i = 0
                    // turns by 100 radians and pair i = 64 by 1.
                    const float th = (100 + t) * std::pow(10000.0f, -(float)i / kHeadDim);
                    const float c = std::cos(th), s = std::sin(th);
                    // Both outputs need both inputs, which works without temporaries because b is
                    // a separate buffer from a.
                    b[i] = a[i] * c - a[i + 1] * s;
                    b[i + 1] = a[i] * s + a[i + 1] * c;
                }
            }
        benchmark::DoNotOptimize(y.f()[0]);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * kHeadDim * kHeads * kTokens * 4);
}

}  // namespace

BENCHMARK(BM_rms_norm);
BENCHMARK(BM_rms_norm_scalar_reference);
BENCHMARK(BM_soft_max);
BENCHMARK(BM_soft_max_scalar_reference);
BENCHMARK(BM_rope);
BENCHMARK(BM_rope_scalar_reference);
BENCHMARK_MAIN();
