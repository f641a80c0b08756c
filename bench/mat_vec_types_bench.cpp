// One matrix-vector product over about 511 MiB of weights of each block format that model files
// mostly use (q4_0, q4_K, q6_K, q8_0), 4096-value rows, beside the plain read of as many bytes:
// the product streams its weights once, so the read is its bound. The two are measured in turn,
// repeat after repeat, so that both see the same state of the machine; each figure is a median.
// A run on the AVX2 kernels alone (core::cpu::force_avx2) follows where the processor has
// AVX-512.
//
// Environment: LECTERN_BENCH_THREADS (default all), LECTERN_BENCH_REPEATS (default 9),
// LECTERN_BENCH_MIB (weight bytes, default 511).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "core/process/cpu_features.h"
#include "ggml.h"
#include "stream_reference.h"
#include "timing_main.h"

namespace {

using lectern_bench::env_int;
using lectern_bench::median;
using lectern_bench::now_s;

constexpr double kTarget = 0.85;

}  // namespace

int main() {
    const unsigned hw = std::thread::hardware_concurrency();
    const int nt = env_int("LECTERN_BENCH_THREADS", hw ? int(hw) : 4);
    const int repeats = env_int("LECTERN_BENCH_REPEATS", 9);
    const size_t want = size_t(env_int("LECTERN_BENCH_MIB", 511)) << 20;
    const int64_t k = 4096;
    const ggml_type types[] = {GGML_TYPE_Q4_0, GGML_TYPE_Q4_K, GGML_TYPE_Q6_K, GGML_TYPE_Q8_0};
    lectern_bench::stream_reader reader(nt);
    std::vector<uint8_t> buf(want, 1);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    printf("threads %d, one product of 4096-value rows per type; ratio = plain read time / product time "
           "(target >= %.2f)\n", nt, kTarget);
    for (const ggml_type type : types) {
        const size_t rs = ggml_row_size(type, k);
        const int64_t rows = int64_t(want / rs);
        ggml_init_params p = {size_t(rows) * rs + (size_t(16) << 20), nullptr, false};
        ggml_context * ctx = ggml_init(p);
        ggml_tensor * w = ggml_new_tensor_2d(ctx, type, k, rows);
        // 64 quantized rows of random values, repeated: the bytes, not their values, set the time.
        const ggml_type_traits_t tt = ggml_internal_get_type_traits(type);
        std::vector<float> row(static_cast<size_t>(k));
        char * data = static_cast<char *>(w->data);
        for (int64_t r = 0; r < 64 && r < rows; ++r) {
            for (float & f : row) f = d(rng);
            tt.from_float(row.data(), data + r * rs, int(k));
        }
        for (int64_t r = 64; r < rows; ++r) memcpy(data + r * rs, data + (r % 64) * rs, rs);
        ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, k);
        for (int64_t i = 0; i < k; ++i) ggml_set_f32_1d(x, int(i), d(rng));
        ggml_cgraph * g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, ggml_mul_mat(ctx, w, x));
        ggml_cplan plan = ggml_graph_plan(g, nt);
        std::vector<uint8_t> work(plan.work_size);
        plan.work_data = work.data();
        const int paths = lectern::core::cpu::use_avx512() ? 2 : 1;
        for (int path = 0; path < paths; ++path) {
            lectern::core::cpu::force_avx2(path == 1 || paths == 1);
            ggml_graph_compute(g, &plan);  // warm-up
            std::vector<double> t_mv, t_rd;
            for (int r = 0; r < repeats; ++r) {
                t_rd.push_back(reader.read(buf.data(), size_t(rows) * rs));
                const double t0 = now_s();
                ggml_graph_compute(g, &plan);
                t_mv.push_back(now_s() - t0);
            }
            lectern::core::cpu::force_avx2(false);
            const double mv = median(t_mv), rd = median(t_rd);
            const double gb = double(rows) * double(rs) / 1e9;
            printf("%-5s %-6s %.1f MiB: read %.2f ms (%.1f GB/s), product %.2f ms (%.1f GB/s), ratio %.2f  [target %.2f]\n",
                   ggml_type_name(type), path == 1 || paths == 1 ? "avx2" : "avx512", double(rows) * double(rs) / (1 << 20),
                   rd * 1e3, gb / rd, mv * 1e3, gb / mv, rd / mv, kTarget);
        }
        ggml_free(ctx);
    }
    return 0;
}
