// The second generation's quantized dot products over a weight matrix far larger than the caches
// against one activation row, on all threads: the token-generation inner loop of every model of
// that era. Each pairing's figure is the weight bytes it reads per second, printed beside a plain
// streaming read of the same buffer measured in the same run on the same threads. A second table
// runs one thread on weights that stay in the L2 cache, the kernels' own compute rate, beside the
// current library's q4_0 x q8_0 product on a matrix of the same bytes.
//
// Environment:
//   LECTERN_BENCH_THREADS  threads (default: all hardware threads)
//   LECTERN_BENCH_MB       weight matrix in MiB (default 256)
//   LECTERN_BENCH_REPEATS  repeats per figure, the median is printed (default 9)
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/process/cpu_features.h"
#include "ggml-quants.h"
#include "otherarch/ggml_v2/quants.h"
#include "stream_reference.h"
#include "timing_main.h"

// The seeded rows of the quantization tests.
#include "../tests/core/quants_reference.h"

namespace {

using namespace lectern_bench;

constexpr int kRowLen = 4096;

struct Pairing {
    const char * name;
    ggml_v2_type type;
    bool unshuffled;
};

const Pairing kPairings[] = {
    {"q4_0 x q8_0  legacy", GGML_V2_TYPE_Q4_0, false},    {"q4_0 x q8_0  unshuffled", GGML_V2_TYPE_Q4_0, true},
    {"q4_1 x q8_1b legacy", GGML_V2_TYPE_Q4_1, false},    {"q4_1 x q8_1  unshuffled", GGML_V2_TYPE_Q4_1, true},
    {"q4_2 x q8_0  legacy", GGML_V2_TYPE_Q4_2, false},    {"q4_3 x q8_1b legacy", GGML_V2_TYPE_Q4_3, false},
    {"q5_0 x q8_0  legacy", GGML_V2_TYPE_Q5_0, false},    {"q5_0 x q8_0  unshuffled", GGML_V2_TYPE_Q5_0, true},
    {"q5_1 x q8_1b legacy", GGML_V2_TYPE_Q5_1, false},    {"q5_1 x q8_1  unshuffled", GGML_V2_TYPE_Q5_1, true},
    {"q8_0 x q8_0", GGML_V2_TYPE_Q8_0, true},
};

size_t row_bytes(ggml_v2_type t) { return kRowLen / lectern::v2::block_values(t) * lectern::v2::block_bytes(t); }

std::vector<float> random_floats(size_t n, uint32_t seed) { return quants_ref::random_row(n, seed); }

// Threads kept across measurements; each takes runs of 16 rows from a shared counter, as the
// matrix product hands out its rows.
class row_pool {
public:
    explicit row_pool(int n) : n_(n) {
        for (int t = 1; t < n_; ++t) threads_.emplace_back([this] { worker(); });
    }
    ~row_pool() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            quit_ = true;
            ++round_;
        }
        cv_.notify_all();
        for (auto & th : threads_) th.join();
    }
    // Seconds to run body(r0, r1) over rows [0, rows) on all threads.
    double run(int rows, const std::function<void(int, int)> & body) {
        body_ = &body;
        rows_ = rows;
        next_.store(0);
        done_.store(0);
        const double t0 = now_s();
        {
            std::lock_guard<std::mutex> lk(mu_);
            ++round_;
        }
        cv_.notify_all();
        work();
        while (done_.load() < n_) std::this_thread::yield();
        return now_s() - t0;
    }

private:
    void worker() {
        int seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lk(mu_);
                cv_.wait(lk, [&] { return round_ != seen; });
                seen = round_;
                if (quit_) return;
            }
            work();
        }
    }
    void work() {
        for (;;) {
            const int r0 = next_.fetch_add(16);
            if (r0 >= rows_) break;
            (*body_)(r0, std::min(rows_, r0 + 16));
        }
        done_.fetch_add(1);
    }
    const int n_;
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::condition_variable cv_;
    int round_ = 0;
    bool quit_ = false;
    const std::function<void(int, int)> * body_ = nullptr;
    int rows_ = 0;
    std::atomic<int> next_{0};
    std::atomic<int> done_{0};
};

// A weight matrix of about `bytes` bytes of type t (16 distinct quantized rows repeated) and an
// activation row in its dot type.
struct Operands {
    std::vector<uint8_t> w, a;
    size_t rb = 0;
    int rows = 0;
};

Operands make(const ggml_v2_quantize_fns & f, ggml_v2_type t, size_t bytes) {
    Operands o;
    o.rb = row_bytes(t);
    o.rows = int(bytes / o.rb);
    o.w.resize(size_t(o.rows) * o.rb);
    const std::vector<float> x = random_floats(size_t(kRowLen) * 16, 1);
    std::vector<uint8_t> q(o.rb * 16);
    f.quantize_row(x.data(), q.data(), kRowLen * 16);
    for (int r = 0; r < o.rows; ++r) std::memcpy(o.w.data() + size_t(r) * o.rb, q.data() + (r % 16) * o.rb, o.rb);
    const std::vector<float> y = random_floats(kRowLen, 2);
    o.a.resize(row_bytes(f.vec_dot_type));
    f.quantize_row_dot(y.data(), o.a.data(), kRowLen);
    return o;
}

}  // namespace

int main() {
    const int nt = env_int("LECTERN_BENCH_THREADS", int(std::max(1u, std::thread::hardware_concurrency())));
    const size_t big = size_t(env_int("LECTERN_BENCH_MB", 256)) << 20;
    const int reps = env_int("LECTERN_BENCH_REPEATS", 9);
    const size_t cached = size_t(256) << 10;

    printf("v2 quantized dot products, rows of %d values, %d threads, %zu MiB of weights; %s; %s\n", kRowLen, nt,
           big >> 20, lectern::core::cpu::use_avx512() ? "AVX-512 available" : "AVX2", load_avg().c_str());
    row_pool pool(nt);
    stream_reader reader(nt);
    std::vector<float> sink(1 << 16);

    printf("\n%-26s %10s %12s %8s\n", "all threads, from memory", "GB/s", "stream GB/s", "ratio");
    for (const Pairing & p : kPairings) {
        const ggml_v2_quantize_fns & f =
            p.unshuffled ? ggml_v2_quantize_fns_unshuffled[p.type] : ggml_v2_quantize_fns_legacy[p.type];
        const Operands o = make(f, p.type, big);
        const auto body = [&](int r0, int r1) {
            for (int r = r0; r < r1; ++r) f.vec_dot(kRowLen, &sink[r & 0xFFFF], o.w.data() + size_t(r) * o.rb, o.a.data());
        };
        std::vector<double> t_dot, t_read;
        for (int i = 0; i < reps; ++i) {
            t_read.push_back(reader.read(o.w.data(), o.w.size()));
            t_dot.push_back(pool.run(o.rows, body));
        }
        const double gbs = double(o.w.size()) / median(t_dot) / 1e9, ref = double(o.w.size()) / median(t_read) / 1e9;
        printf("%-26s %10.1f %12.1f %8.2f\n", p.name, gbs, ref, gbs / ref);
    }

    {
        // The current library's q4_0 product on the same number of bytes, for comparison.
        const size_t rb = kRowLen / 32 * sizeof(block_q4_0);
        const int rows = int(big / rb);
        std::vector<uint8_t> w(size_t(rows) * rb);
        const std::vector<float> x = random_floats(size_t(kRowLen) * 16, 1), y = random_floats(kRowLen, 2);
        std::vector<uint8_t> q(rb * 16);
        quantize_row_q4_0_reference(x.data(), reinterpret_cast<block_q4_0 *>(q.data()), kRowLen * 16);
        for (int r = 0; r < rows; ++r) std::memcpy(w.data() + size_t(r) * rb, q.data() + (r % 16) * rb, rb);
        std::vector<block_q8_0> a(kRowLen / 32);
        quantize_row_q8_0(y.data(), a.data(), kRowLen);
        const auto body = [&](int r0, int r1) {
            for (int r = r0; r < r1; ++r) ggml_vec_dot_q4_0_q8_0(kRowLen, &sink[r & 0xFFFF], w.data() + size_t(r) * rb, a.data());
        };
        std::vector<double> t_dot, t_read;
        for (int i = 0; i < reps; ++i) {
            t_read.push_back(reader.read(w.data(), w.size()));
            t_dot.push_back(pool.run(rows, body));
        }
        const double gbs = double(w.size()) / median(t_dot) / 1e9, ref = double(w.size()) / median(t_read) / 1e9;
        printf("%-26s %10.1f %12.1f %8.2f\n", "(current q4_0 x q8_0)", gbs, ref, gbs / ref);
    }

    // One thread, weights in the L2 cache: the arithmetic rate, beside the current library's q4_0.
    std::vector<double> t_cur;
    {
        std::vector<block_q4_0> w(cached / sizeof(block_q4_0));
        const int rows = int(w.size() / (kRowLen / 32));
        const std::vector<float> x = random_floats(size_t(rows) * kRowLen, 3), y = random_floats(kRowLen, 4);
        quantize_row_q4_0_reference(x.data(), w.data(), rows * kRowLen);
        std::vector<block_q8_0> a(kRowLen / 32);
        quantize_row_q8_0(y.data(), a.data(), kRowLen);
        for (int i = 0; i < reps * 20; ++i) {
            const double t0 = now_s();
            for (int r = 0; r < rows; ++r) ggml_vec_dot_q4_0_q8_0(kRowLen, &sink[r], w.data() + size_t(r) * (kRowLen / 32), a.data());
            t_cur.push_back((now_s() - t0) / (double(rows) * (kRowLen / 32)));
        }
    }
    const double ns_cur = median(t_cur) * 1e9;
    printf("\n%-26s %10s %12s %8s\n", "one thread, L2-resident", "ns/32 val", "current q4_0", "ratio");
    for (const Pairing & p : kPairings) {
        const ggml_v2_quantize_fns & f =
            p.unshuffled ? ggml_v2_quantize_fns_unshuffled[p.type] : ggml_v2_quantize_fns_legacy[p.type];
        const Operands o = make(f, p.type, cached);
        std::vector<double> t;
        for (int i = 0; i < reps * 20; ++i) {
            const double t0 = now_s();
            for (int r = 0; r < o.rows; ++r) f.vec_dot(kRowLen, &sink[r], o.w.data() + size_t(r) * o.rb, o.a.data());
            t.push_back((now_s() - t0) / (double(o.rows) * (kRowLen / 32)));
        }
        const double ns = median(t) * 1e9;
        printf("%-26s %10.2f %12.2f %8.2f\n", p.name, ns, ns_cur, ns_cur / ns);
    }
    return 0;
}
