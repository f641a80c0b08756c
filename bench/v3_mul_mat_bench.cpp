// Matrix products through the v3 library beside the same products through the current one, on
// the same weights and threads, in the same run. Matrix-vector (token generation): weight bytes
// streamed per second, also as a fraction of a plain streaming read of a buffer as large; 512
// columns (prompt processing): GFLOP/s. The figure to read is the v3 / current ratio of each.
//
//   v3_mul_mat_bench [threads] [repeats]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "ggml.h"
#include "ggml_v3.h"
#include "stream_reference.h"

namespace {

// What the benchmark needs of one generation under one name.
struct CurOps {
    using context = ggml_context;
    using tensor = ggml_tensor;
    using graph = ggml_cgraph;
    static context * init(size_t mem) { return ggml_init({mem, nullptr, true}); }
    static tensor * new_2d(context * c, int type, int64_t a, int64_t b) {
        return ggml_new_tensor_2d(c, (ggml_type)type, a, b);
    }
    static constexpr int F32 = GGML_TYPE_F32;
#define W(fn)                \
    template <typename... A> \
    static auto fn(A... a) { return ggml_##fn(a...); }
    W(mul_mat) W(nbytes) W(new_graph) W(build_forward_expand) W(free)
#undef W
    static void compute(graph * gf, int n_threads, std::vector<uint8_t> & work) {
        ggml_cplan plan = ggml_graph_plan(gf, n_threads);
        work.resize(plan.work_size);
        plan.work_data = work.data();
        ggml_graph_compute(gf, &plan);
    }
};

struct V3Ops {
    using context = ggml_v3_context;
    using tensor = ggml_v3_tensor;
    using graph = ggml_v3_cgraph;
    static context * init(size_t mem) { return ggml_v3_init({mem, nullptr, true}); }
    static tensor * new_2d(context * c, int type, int64_t a, int64_t b) {
        return ggml_v3_new_tensor_2d(c, (ggml_v3_type)type, a, b);
    }
    static constexpr int F32 = GGML_V3_TYPE_F32;
#define W(fn)                \
    template <typename... A> \
    static auto fn(A... a) { return ggml_v3_##fn(a...); }
    W(mul_mat) W(nbytes) W(new_graph) W(build_forward_expand) W(free)
#undef W
    static void compute(graph * gf, int n_threads, std::vector<uint8_t> & work) {
        ggml_v3_cplan plan = ggml_v3_graph_plan(gf, n_threads);
        work.resize(plan.work_size);
        plan.work_data = work.data();
        ggml_v3_graph_compute(gf, &plan);
    }
};

// One MUL_MAT node of one generation over weights and activations it does not own (the context
// holds records only).
template <typename O>
struct Product {
    typename O::context * ctx;
    typename O::graph * gf;
    typename O::tensor * out;
    std::vector<uint8_t> work;

    Product(int type, int64_t k, int64_t m, int64_t n, void * w, void * x) {
        ctx = O::init(size_t(1) << 20);
        auto * tw = O::new_2d(ctx, type, k, m);
        auto * tx = O::new_2d(ctx, O::F32, k, n);
        tw->data = w;
        tx->data = x;
        out = O::mul_mat(ctx, tw, tx);
        out->data = std::malloc(O::nbytes(out));
        gf = O::new_graph(ctx);
        O::build_forward_expand(gf, out);
    }
    ~Product() {
        std::free(out->data);
        O::free(ctx);
    }
    void compute(int n_threads) { O::compute(gf, n_threads, work); }
};

double seconds_of(const std::function<void()> & fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The best of the runs: on a shared machine the others' load only ever slows a run down, so the
// fastest run is the one that shows what the code can do.
double best(const std::vector<double> & v) { return *std::min_element(v.begin(), v.end()); }

struct Weights {
    std::vector<uint8_t> bytes;
    std::vector<float> x;
};

// Random weights quantized by the current library (the formats are the same bytes in v3).
Weights make(int type, int64_t k, int64_t m, int64_t n) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> w(static_cast<size_t>(k * m));
    for (auto & v : w) v = d(rng);
    Weights out;
    out.bytes.resize(ggml_row_size((ggml_type)type, k) * m);
    ggml_quantize_chunk((ggml_type)type, w.data(), out.bytes.data(), 0, (int)m, (int)k, nullptr, nullptr);
    out.x.resize(static_cast<size_t>(k * n));
    for (auto & v : out.x) v = d(rng);
    return out;
}

}  // namespace

int main(int argc, char ** argv) {
    const int n_threads = argc > 1 ? std::atoi(argv[1]) : std::max(1u, std::thread::hardware_concurrency() / 2);
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 40;
    struct Type {
        int type;
        const char * name;
    };
    const Type types[] = {{GGML_TYPE_Q4_0, "q4_0"}, {GGML_TYPE_Q8_0, "q8_0"}, {GGML_TYPE_Q4_K, "q4_K"},
                          {GGML_TYPE_F16, "f16"}};
    lectern_bench::stream_reader reader(n_threads);
    bool all_equal = true;
    std::printf("matrix products, %d threads, best of %d interleaved runs\n", n_threads, repeats);
    for (int64_t n : {1, 512}) {
        // Matrix-vector: weights well beyond the caches. 512 columns: a prompt batch.
        const int64_t k = 4096, m = n == 1 ? 8192 : 1024;
        for (const Type & t : types) {
            Weights wts = make(t.type, k, m, n);
            Product<CurOps> cur(t.type, k, m, n, wts.bytes.data(), wts.x.data());
            Product<V3Ops> v3(t.type, k, m, n, wts.bytes.data(), wts.x.data());
            cur.compute(n_threads);
            v3.compute(n_threads);
            const bool equal = std::memcmp(cur.out->data, v3.out->data, ggml_nbytes(cur.out)) == 0;
            all_equal = all_equal && equal;
            std::vector<double> tc, tv, tr;
            for (int r = 0; r < repeats; ++r) {
                tc.push_back(seconds_of([&] { cur.compute(n_threads); }));
                tv.push_back(seconds_of([&] { v3.compute(n_threads); }));
                if (n == 1) tr.push_back(reader.read(wts.bytes.data(), wts.bytes.size()));
            }
            const double mc = best(tc), mv = best(tv);
            const double bytes = static_cast<double>(wts.bytes.size());
            if (n == 1) {
                const double read = bytes / best(tr) / 1e9;
                std::printf("  %-5s %5lld x %5lld x 1:   current %6.1f GB/s (%.2f of read %.1f)   v3 %6.1f GB/s (%.2f)"
                            "   v3/current %.3f   %s\n",
                            t.name, (long long)m, (long long)k, bytes / mc / 1e9, bytes / mc / 1e9 / read, read,
                            bytes / mv / 1e9, bytes / mv / 1e9 / read, mc / mv, equal ? "equal" : "DIFFER");
            } else {
                const double flop = 2.0 * k * m * n;
                std::printf("  %-5s %5lld x %5lld x %lld: current %6.1f GFLOP/s   v3 %6.1f GFLOP/s   v3/current %.3f   %s\n",
                            t.name, (long long)m, (long long)k, (long long)n, flop / mc / 1e9, flop / mv / 1e9, mc / mv,
                            equal ? "equal" : "DIFFER");
            }
        }
    }
    return all_equal ? 0 : 1;
}
