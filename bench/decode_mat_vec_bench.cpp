// The matrix-vector products of one decode step of a ~1B-parameter llama model in q4_0 (22
// layers of 2048 x 2048 twice, 2048 x 256 twice, 2048 x 5632 twice and 5632 x 2048, then the
// 32000-row output), as one graph on all threads, beside the plain read of as many bytes. The two
// are measured in turn, repeat after repeat, so that both see the same state of the machine.
// Beside them: one product of as many bytes, which streams without node boundaries, and as many
// products over one matrix that stays in the caches, what the kernel's arithmetic reaches on these
// threads with the memory out of the way. From the first two: what each product costs beyond its
// bytes (starting and ending it), beside the mean product's time at the plain read's rate, and the
// part of that one worker spends alone between two products.
//
// Environment: LECTERN_BENCH_THREADS (default all), LECTERN_BENCH_REPEATS (default 15),
// LECTERN_BENCH_VERBOSE (print every repeat with the process's context switches during it),
// LECTERN_BENCH_ONLY (one shape of the step alone, to see what each costs: "2048x2048", "2048x256",
// "2048x5632", "5632x2048" as k x m, or "output").
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "ggml.h"
#include "ggml/compute.h"
#include "stream_reference.h"

namespace {

int env_int(const char * name, int def) {
    const char * e = getenv(name);
    return e && atoi(e) > 0 ? atoi(e) : def;
}

// The products should stream their weights at this share of the plain read's rate, on any
// number of threads; one thread over the cached matrix should reach this many GB/s.
constexpr double kTargetRatio = 0.85;
constexpr double kTargetCachedGBs = 20.0;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    const unsigned hw = std::thread::hardware_concurrency();
    const int nt = env_int("LECTERN_BENCH_THREADS", hw ? int(hw) : 4);
    const int repeats = env_int("LECTERN_BENCH_REPEATS", 15);
    // k x m weights over input number `in` of the layer: Q, K and V read one input, as do gate
    // and up, so the executor runs each of these sets as one piece of work, as in the model.
    struct shape {
        int64_t k, m;
        int in;
    };
    const char * only = getenv("LECTERN_BENCH_ONLY");
    auto kept = [only](const shape & s, bool output) {
        if (only == nullptr || only[0] == 0) return true;
        if (strcmp(only, "output") == 0) return output;
        char name[32];
        snprintf(name, sizeof name, "%lldx%lld", static_cast<long long>(s.k), static_cast<long long>(s.m));
        return !output && strcmp(only, name) == 0;
    };
    std::vector<shape> shapes;
    for (int l = 0; l < 22; ++l) {
        for (shape s : {shape{2048, 2048, 0}, shape{2048, 256, 0}, shape{2048, 256, 0}, shape{2048, 2048, 1},
                        shape{2048, 5632, 2}, shape{2048, 5632, 2}, shape{5632, 2048, 3}}) {
            s.in += 4 * l;
            if (kept(s, false)) shapes.push_back(s);
        }
    }
    if (kept({2048, 32000, 4 * 22}, true)) shapes.push_back({2048, 32000, 4 * 22});
    if (shapes.empty()) {
        fprintf(stderr, "LECTERN_BENCH_ONLY=%s: no such shape\n", only);
        return 1;
    }

    size_t bytes = 0;
    for (const shape & s : shapes) bytes += ggml_row_size(GGML_TYPE_Q4_0, s.k) * size_t(s.m);
    ggml_init_params p = {2 * bytes + (size_t(64) << 20), nullptr, false};
    ggml_context * ctx = ggml_init(p);
    ggml_cgraph * g = ggml_new_graph_custom(ctx, 2048, false);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    auto input = [&](int64_t k) {
        ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, k);
        for (int64_t i = 0; i < k; ++i) ggml_set_f32_1d(x, int(i), d(rng));
        return x;
    };
    std::vector<ggml_tensor *> inputs(4 * 22 + 1, nullptr);
    for (const shape & s : shapes) {
        if (inputs[size_t(s.in)] == nullptr) inputs[size_t(s.in)] = input(s.k);
    }
    // One shape alone is set beside one product of rows as wide as its own.
    const int64_t k_one = only != nullptr && only[0] != 0 ? shapes[0].k : 2048;
    ggml_tensor * x_one = input(k_one);
    auto weights = [&](int64_t k, int64_t m) {
        ggml_tensor * w = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, k, m);
        // Random codes and small scales: the bytes, not their values, set the time.
        uint8_t * b = static_cast<uint8_t *>(w->data);
        const size_t nbytes = ggml_nbytes(w);
        for (size_t i = 0; i < nbytes; ++i) b[i] = uint8_t(rng());
        for (int64_t blk = 0; blk < ggml_nelements(w) / 32; ++blk) {
            const uint16_t h = 0x2000;  // a small half-precision scale
            memcpy(b + blk * 18, &h, 2);
        }
        return w;
    };
    for (const shape & s : shapes) ggml_build_forward_expand(g, ggml_mul_mat(ctx, weights(s.k, s.m), inputs[size_t(s.in)]));
    // The same number of products over one 2048 x 2048 matrix that stays in the caches: the
    // arithmetic rate of the kernel on these threads, with memory out of the way.
    ggml_cgraph * g_cached = ggml_new_graph_custom(ctx, 2048, false);
    ggml_tensor * w_cached = weights(2048, 2048);
    for (size_t i = 0; i < shapes.size(); ++i) ggml_build_forward_expand(g_cached, ggml_mul_mat(ctx, w_cached, input(2048)));
    // The same bytes as one product of 2048-wide rows: the kernel streaming without node boundaries.
    // What the step's products lose beside it goes to starting and ending 155 separate products.
    ggml_cgraph * g_one = ggml_new_graph_custom(ctx, 16, false);
    const int64_t rows_one = int64_t(bytes / ggml_row_size(GGML_TYPE_Q4_0, k_one));
    ggml_build_forward_expand(g_one, ggml_mul_mat(ctx, weights(k_one, rows_one), x_one));
    ggml_cplan plan = ggml_graph_plan(g, nt);
    ggml_cplan plan_one = ggml_graph_plan(g_one, nt);
    ggml_cplan plan_cached = ggml_graph_plan(g_cached, nt);
    std::vector<uint8_t> work(std::max({plan.work_size, plan_cached.work_size, plan_one.work_size}));
    plan.work_data = work.data();
    plan_one.work_data = work.data();
    plan_cached.work_data = work.data();

    std::vector<uint8_t> buf(bytes, 1);
    lectern_bench::stream_reader reader(nt);
    auto now = [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
    ggml_graph_compute(g, &plan);  // warm-up
    std::vector<double> t_mv, t_rd, t_cached, t_one;
    for (int r = 0; r < repeats; ++r) {
        t_rd.push_back(reader.read(buf.data(), bytes));
        ggml_graph_compute(g_cached, &plan_cached);  // brings its matrix into the caches
        const double tc = now();
        ggml_graph_compute(g_cached, &plan_cached);
        t_cached.push_back(now() - tc);
        const double to = now();
        ggml_graph_compute(g_one, &plan_one);
        t_one.push_back(now() - to);
        struct rusage u0, u1;
        getrusage(RUSAGE_SELF, &u0);
        const double t0 = now();
        ggml_graph_compute(g, &plan);
        t_mv.push_back(now() - t0);
        getrusage(RUSAGE_SELF, &u1);
        if (getenv("LECTERN_BENCH_VERBOSE")) {
            printf("  repeat %d: read %.2f ms, products %.2f ms; voluntary switches %ld, involuntary %ld\n", r,
                   t_rd.back() * 1e3, t_mv.back() * 1e3, u1.ru_nvcsw - u0.ru_nvcsw, u1.ru_nivcsw - u0.ru_nivcsw);
        }
    }
    // The products' graph again with the executor's timing on: how long one worker alone holds
    // the others between two product rounds or stages (finishing one node, preparing and
    // publishing the next), apart from the products themselves.
    ggml_compute_set_timing(true);
    ggml_compute_counters c0, c1;
    std::vector<double> t_between;
    for (int r = 0; r < std::max(3, repeats / 3); ++r) {
        ggml_compute_counters_get(&c0);
        ggml_graph_compute(g, &plan);
        ggml_compute_counters_get(&c1);
        // Chained rounds run their products as stages: each product round or stage is a hand-over.
        const int64_t rounds = c1.product_rounds - c0.product_rounds;
        if (getenv("LECTERN_BENCH_VERBOSE")) {
            printf("  timed run: %lld rounds, %lld product rounds or stages, %.2f ms, %.2f ms in them\n",
                   (long long)(c1.rounds - c0.rounds), (long long)rounds, (c1.run_ns - c0.run_ns) * 1e-6,
                   (c1.product_ns - c0.product_ns) * 1e-6);
        }
        if (rounds > 0) {
            t_between.push_back(double((c1.run_ns - c0.run_ns) - (c1.product_ns - c0.product_ns)) / double(rounds));
        }
    }
    ggml_compute_set_timing(false);
    const double mv = median(t_mv), rd = median(t_rd), mc = median(t_cached), mo = median(t_one);
    const double bytes_cached = double(ggml_nbytes(w_cached)) * double(shapes.size());
    // Ratios are read time over product time, the share of the plain read's rate the products reach.
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) != 3) load[0] = load[1] = load[2] = 0;
    printf("threads %d, %zu matrix-vector products, %.1f MiB of q4_0 weights; ratio = plain read time / product time "
           "(load %.1f %.1f %.1f)\n",
           nt, shapes.size(), double(bytes) / (1 << 20), load[0], load[1], load[2]);
    printf("plain read: %.2f ms (%.1f GB/s); products: %.2f ms (%.1f GB/s); ratio %.2f  [target %.2f]\n", rd * 1e3,
           double(bytes) / rd / 1e9, mv * 1e3, double(bytes) / mv / 1e9, rd / mv, kTargetRatio);
    printf("one product of the same bytes (%lld rows of %lld): %.2f ms; ratio %.2f  [target %.2f]\n",
           static_cast<long long>(rows_one), static_cast<long long>(k_one), mo * 1e3, rd / mo, kTargetRatio);
    // What a product costs beyond its bytes: the products' time less that of one product of the same
    // bytes, per product, beside the time the mean product's bytes take at the plain read's rate.
    const double n_products = double(shapes.size());
    printf("cost per product beyond its bytes: %.1f us, beside %.1f us of the mean product's read; between products "
           "(one worker alone): %.1f us\n",
           (mv - mo) / n_products * 1e6, rd / n_products * 1e6, t_between.empty() ? 0.0 : median(t_between) * 1e-3);
    printf("as many products over one cached 2048 x 2048 matrix: %.2f ms (%.1f GB/s of weights)", mc * 1e3,
           bytes_cached / mc / 1e9);
    if (nt == 1) printf("  [target %.0f GB/s]", kTargetCachedGBs);
    printf("\n");
    ggml_free(ctx);
    return 0;
}
