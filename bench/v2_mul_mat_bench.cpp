// The v2 library's matrix-vector product through its graph executor: one activation row against a
// weight matrix far larger than the caches, the token-generation step of that era's models. The
// figure is the weight bytes read per second, printed beside a plain streaming read of the same
// buffer on the same threads, measured in the same run. Each node also pays the executor's thread
// start and join, as every evaluation of an older model does.
//
// Environment:
//   LECTERN_BENCH_THREADS  threads (default: all hardware threads)
//   LECTERN_BENCH_MB       weight matrix in MiB (default 128)
//   LECTERN_BENCH_REPEATS  repeats per figure, the median is printed (default 7)
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "ggml_v2.h"
#include "otherarch/ggml_v2/quants.h"
#include "stream_reference.h"
#include "timing_main.h"

using namespace lectern_bench;

namespace {

struct Case {
    const char * name;
    ggml_v2_type type;
    bool unshuffled;
};

const Case kCases[] = {
    {"f16", GGML_V2_TYPE_F16, true},
    {"q4_0 legacy", GGML_V2_TYPE_Q4_0, false},
    {"q4_0 unshuffled", GGML_V2_TYPE_Q4_0, true},
    {"q4_1 unshuffled", GGML_V2_TYPE_Q4_1, true},
    {"q5_0 unshuffled", GGML_V2_TYPE_Q5_0, true},
    {"q5_1 legacy", GGML_V2_TYPE_Q5_1, false},
    {"q8_0 unshuffled", GGML_V2_TYPE_Q8_0, true},
};

}  // namespace

int main() {
    const int nt = env_int("LECTERN_BENCH_THREADS", int(std::max(1u, std::thread::hardware_concurrency())));
    const size_t big = size_t(env_int("LECTERN_BENCH_MB", 128)) << 20;
    const int reps = env_int("LECTERN_BENCH_REPEATS", 7);
    const int K = 4096;
    printf("v2 mat-vec through ggml_v2_graph_compute, K = %d, %d threads, ~%zu MiB of weights; %s\n", K, nt,
           big >> 20, load_avg().c_str());
    printf("%-18s %10s %12s %8s\n", "weights", "GB/s", "stream GB/s", "ratio");
    stream_reader reader(nt);
    for (const Case & c : kCases) {
        SetQuantsUnshuffled(c.unshuffled);
        const size_t row = ggml_v2_type_size(c.type) * K / ggml_v2_blck_size(c.type);
        const int rows = int(big / row);
        ggml_v2_init_params ip = {big + (size_t(64) << 20), nullptr, false};
        ggml_v2_context * ctx = ggml_v2_init(ip);
        ggml_v2_tensor * w = ggml_v2_new_tensor_2d(ctx, c.type, K, rows);
        // Seeded rows: one quantized row repeated (the rate does not depend on the values).
        std::vector<float> src(K);
        for (int i = 0; i < K; ++i) src[i] = float((i * 7919) % 255) / 127.0f - 1.0f;
        std::vector<uint8_t> one(row);
        if (c.type == GGML_V2_TYPE_F16) {
            ggml_v2_fp32_to_fp16_row(src.data(), reinterpret_cast<ggml_v2_fp16_t *>(one.data()), K);
        } else {
            ggml_v2_active_quantize_fns(c.type).quantize_row(src.data(), one.data(), K);
        }
        for (int r = 0; r < rows; ++r) memcpy(static_cast<char *>(w->data) + size_t(r) * row, one.data(), row);
        ggml_v2_tensor * x = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, K);
        memcpy(x->data, src.data(), K * sizeof(float));
        auto g = std::make_unique<ggml_v2_cgraph>(ggml_v2_build_forward(ggml_v2_mul_mat(ctx, w, x)));
        g->n_threads = nt;
        ggml_v2_graph_compute(ctx, g.get());  // warm-up; allocates the work buffer
        std::vector<double> t_mm, t_read;
        for (int i = 0; i < reps; ++i) {
            t_read.push_back(reader.read(static_cast<const uint8_t *>(w->data), ggml_v2_nbytes(w)));
            const double t0 = now_s();
            ggml_v2_graph_compute(ctx, g.get());
            t_mm.push_back(now_s() - t0);
        }
        const double bytes = double(ggml_v2_nbytes(w));
        const double gbs = bytes / median(t_mm) / 1e9, ref = bytes / median(t_read) / 1e9;
        printf("%-18s %10.1f %12.1f %8.2f\n", c.name, gbs, ref, gbs / ref);
        ggml_v2_free(ctx);
    }
    return 0;
}
