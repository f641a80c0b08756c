// The v2 library's matrix-product offload: a 4096 x 4096 q4_0 weight times one column (weight on
// the device, the dequantize-and-multiply kernel) and times 512 columns (weight from host memory,
// dequantized on the device, then Sgemm), beside the same products on the CPU in the same run
// (the library's row dequantizer and a plain float dot per result), in products per second.
//
// Without a usable CUDA device it prints "no CUDA device" and measures nothing.
//
// Environment:
//   LECTERN_BENCH_ROWS     rows and columns of the square weight (default 4096, a multiple of 32)
//   LECTERN_BENCH_REPEATS  products timed per figure (default 20)
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "ggml_v2-cuda.h"
#include "ggml_v2.h"
#include "timing_main.h"

namespace {

using lectern_bench::env_int;
using lectern_bench::load_avg;
using lectern_bench::median;
using lectern_bench::now_s;

// The CPU's product: each weight row to floats, then a plain dot with every column.
void cpu_product(const ggml_v2_tensor * w, const float * rowsf, const ggml_v2_tensor * a, ggml_v2_tensor * d) {
    const int64_t k = w->ne[0], rows = w->ne[1], cols = a->ne[1];
    for (int64_t c = 0; c < cols; ++c) {
        const float * y = static_cast<const float *>(a->data) + c * k;
        for (int64_t r = 0; r < rows; ++r) {
            const float * x = rowsf + r * k;
            float s = 0.0f;
            for (int64_t i = 0; i < k; ++i) s += x[i] * y[i];
            static_cast<float *>(d->data)[c * rows + r] = s;
        }
    }
}

template <typename F>
double rate(int repeats, F && f) {
    f();  // warm-up: pools grow, first launches
    std::vector<double> t;
    for (int i = 0; i < repeats; ++i) {
        const double t0 = now_s();
        f();
        t.push_back(now_s() - t0);
    }
    return 1.0 / median(t);
}

}  // namespace

int main() {
    const int n = env_int("LECTERN_BENCH_ROWS", 4096) / 32 * 32;
    const int repeats = env_int("LECTERN_BENCH_REPEATS", 20);
    SetQuantsUnshuffled(true);
    ggml_v2_context * ctx = ggml_v2_init({size_t(n) * n * 12 + (size_t(64) << 20), nullptr, false});
    if (ctx == nullptr) return 1;
    ggml_v2_tensor * probe = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 64, 64);
    if (!ggml_v2_cuda_can_mul_mat(probe, probe, probe)) {
        printf("no CUDA device\n");
        ggml_v2_free(ctx);
        return 0;
    }
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(size_t(n) * n);
    for (float & x : v) x = u(rng);
    ggml_v2_tensor * w = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_0, n, n);
    ggml_v2_quantize_q4_0(v.data(), w->data, n * n, n, nullptr);
    std::vector<float> rowsf(size_t(n) * n);
    ggml_v2_internal_get_quantize_fn(GGML_V2_TYPE_Q4_0).dequantize_row(w->data, rowsf.data(), n * n);

    for (int cols : {512, 1}) {
        ggml_v2_tensor * a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, n, cols);
        for (int64_t i = 0; i < int64_t(n) * cols; ++i) static_cast<float *>(a->data)[i] = u(rng);
        ggml_v2_tensor * d = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, n, cols);
        ggml_v2_tensor * dev_w = w;
        ggml_v2_tensor uploaded;
        if (cols == 1) {
            uploaded = *w;
            ggml_v2_cuda_transform_tensor(&uploaded);
            dev_w = &uploaded;
        }
        std::vector<char> work(ggml_v2_cuda_mul_mat_get_wsize(dev_w, a, d) + 1);
        const double gpu = rate(repeats, [&] { ggml_v2_cuda_mul_mat(dev_w, a, d, work.data(), work.size()); });
        const double cpu = rate(cols == 1 ? repeats : 2, [&] { cpu_product(w, rowsf.data(), a, d); });
        printf("q4_0 %d x %d times %d column%s: device %.1f products/s, CPU reference %.2f products/s (%.1fx) [%s]\n", n,
               n, cols, cols == 1 ? "" : "s", gpu, cpu, gpu / cpu, load_avg().c_str());
    }
    ggml_v2_free(ctx);
    return 0;
}
