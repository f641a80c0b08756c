// A single-token decode step of the ~1B-parameter q4_0 llama of decode_1b_bench at a long context
// (4,064 tokens in the cache) beside one at a short context (300), same threads, same run. The
// longer step reads the cache's extra keys and values: the figure is the long step against the
// short step plus 1.5 times the time a plain read of those extra bytes takes on as many threads
// (measured in the same run), the target being at most 1.
//
// A timing main rather than Google Benchmark fixtures: every figure is a median of repeats taken
// in one process, printed next to its reference and the load average at the time.
//
// Environment:
//   LECTERN_BENCH_THREADS  threads (default: all hardware threads)
//   LECTERN_DECODE_LAYERS  layers (default 22)
//   LECTERN_DECODE_MODEL   path of the model file: reused when it exists, else written there and kept
//                          (default: written to a temporary directory and removed)
//   LECTERN_DECODE_STEPS   single-token steps measured at each context (default 16)
//   LECTERN_ATTN_ONLY      1: only the attention of a single token over the cache, every layer's in
//                          one graph (scores, soft-max, product with the values), at both contexts,
//                          against a plain read of the cache it reads; no model is written
//   LECTERN_ATTN_FUSION    0: the attention's nodes run as separate rounds (default 1: as the executor
//                          fuses them)
#include "ggml.h"
#include "ggml/fusion.h"
#include "llama.h"

// The seeded model writer of the tests; compiled in here so the benchmark needs no fixture library.
#include "../tests/fixtures/gguf_model_writer.cpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "model_file.h"
#include "stream_reference.h"
#include "timing_main.h"

namespace {

using lectern_bench::env_int;
using lectern_bench::load_avg;
using lectern_bench::median;
using lectern_bench::now_s;

void quiet(enum llama_log_level, const char *, void *) {}

// The attention of one token over n_kv cached positions in each of n_layer layers, built as the
// runtime builds it (keys row by row, values transposed, n_ctx positions per value row), one graph.
struct attention_graph {
    ggml_context * ctx = nullptr;
    ggml_cgraph * gf = nullptr;
    attention_graph(int n_layer, int n_ctx, int n_kv, int n_head, int n_head_kv, int head) {
        const size_t cache = size_t(n_ctx) * head * n_head_kv * 2;
        ggml_init_params ip = {size_t(n_layer) * (2 * cache + (size_t(n_head) * n_kv * 4 + (1 << 16)) * 2) + (64u << 20),
                               nullptr, false};
        ctx = ggml_init(ip);
        gf = ggml_new_graph_custom(ctx, 8 * size_t(n_layer) + 16, false);
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        ggml_tensor * mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_kv, 1);
        for (int i = 0; i < n_kv; ++i) ggml_set_f32_1d(mask, i, 0.0f);
        for (int il = 0; il < n_layer; ++il) {
            // The runtime's cache starts on a 64-byte boundary (its buffer's alignment), so that a
            // head's 128 bytes of a key row take two cache lines; a context's tensor data is only
            // 16-byte aligned, where they would take three. The caches here start as the runtime's
            // do: 32 halves more, their views from the first aligned byte.
            ggml_tensor * kc = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, int64_t(n_ctx) * head * n_head_kv + 32);
            ggml_tensor * vc = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, int64_t(n_ctx) * head * n_head_kv + 32);
            auto aligned = [](const ggml_tensor * t) { return (64 - reinterpret_cast<uintptr_t>(t->data) % 64) % 64; };
            uint16_t * kd = static_cast<uint16_t *>(kc->data);
            uint16_t * vd = static_cast<uint16_t *>(vc->data);
            for (int64_t i = 0; i < ggml_nelements(kc); ++i) {
                kd[i] = ggml_fp32_to_fp16(u(rng));
                vd[i] = ggml_fp32_to_fp16(u(rng));
            }
            ggml_tensor * q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, head, n_head, 1);
            for (int64_t i = 0; i < ggml_nelements(q); ++i) ggml_set_f32_1d(q, int(i), u(rng));
            ggml_tensor * qp = ggml_permute(ctx, q, 0, 2, 1, 3);
            ggml_tensor * k =
                ggml_view_3d(ctx, kc, head, n_kv, n_head_kv, 2 * size_t(head) * n_head_kv, 2 * size_t(head), aligned(kc));
            ggml_tensor * kq = ggml_mul_mat(ctx, k, qp);
            kq = ggml_soft_max_ext(ctx, kq, mask, 0.125f);
            ggml_tensor * v =
                ggml_view_3d(ctx, vc, n_kv, head, n_head_kv, 2 * size_t(n_ctx), 2 * size_t(n_ctx) * head, aligned(vc));
            ggml_build_forward_expand(gf, ggml_mul_mat(ctx, v, kq));
        }
    }
    ~attention_graph() { ggml_free(ctx); }
    double run(int nt, int reps) {
        ggml_cplan plan = ggml_graph_plan(gf, nt);
        std::vector<uint8_t> work(plan.work_size + 1);
        plan.work_data = work.data();
        std::vector<double> t;
        for (int r = 0; r < reps + 1; ++r) {
            const double t0 = now_s();
            ggml_graph_compute(gf, &plan);
            if (r > 0) t.push_back(now_s() - t0);
        }
        return median(t);
    }
};

int attention_only(int nt, int n_layer, int short_ctx, int long_ctx) {
    const int n_head = 32, n_head_kv = 4, head = 64, n_ctx = 4096;
    attention_graph a_short(n_layer, n_ctx, short_ctx, n_head, n_head_kv, head);
    attention_graph a_long(n_layer, n_ctx, long_ctx, n_head, n_head_kv, head);
    std::vector<double> ts, tl;
    for (int r = 0; r < 5; ++r) {
        ts.push_back(a_short.run(nt, 9));
        tl.push_back(a_long.run(nt, 9));
    }
    const double t_short = median(ts), t_long = median(tl);
    const double extra = double(long_ctx - short_ctx) * n_layer * 2.0 * n_head_kv * head * 2.0;
    std::vector<uint8_t> buf(size_t(extra), 1);
    lectern_bench::stream_reader reader(nt);
    std::vector<double> t_read;
    for (int r = 0; r < 9; ++r) t_read.push_back(reader.read(buf.data(), buf.size()));
    const double rd = median(t_read);
    printf("threads %d, %d layers, attention alone: at %d tokens %.2f ms, at %d tokens %.2f ms; the extra %.1f MB "
           "read in %.2f ms; (long - short) / that read = %.2f [target <= 1.50]   [%s]\n",
           nt, n_layer, short_ctx, t_short * 1e3, long_ctx, t_long * 1e3, extra / 1e6, rd * 1e3, (t_long - t_short) / rd,
           load_avg().c_str());
    return 0;
}

}  // namespace

int main() {
    const unsigned hw = std::thread::hardware_concurrency();
    const int nt = env_int("LECTERN_BENCH_THREADS", hw ? int(hw) : 4);
    const int n_layer = env_int("LECTERN_DECODE_LAYERS", 22);
    const int n_steps = env_int("LECTERN_DECODE_STEPS", 16);
    const int short_ctx = 300, long_ctx = 4064;
    if (env_int("LECTERN_ATTN_FUSION", 1) == 0) lectern::fusion::set_enabled(false);
    if (env_int("LECTERN_ATTN_ONLY", 0) != 0) return attention_only(nt, n_layer, short_ctx, long_ctx);

    // The model of decode_1b_bench (the same file, where LECTERN_DECODE_MODEL names one); its
    // rotary positions run past the trained context without complaint.
    const lectern_fixture::model_spec spec = lectern_bench::llama_1b_q4_0(uint32_t(n_layer));
    lectern_bench::model_file file;
    if (!file.prepare(spec)) return 1;
    const std::string & path = file.path();
    llama_log_set(quiet, nullptr);
    llama_backend_init(false);
    llama_model_params mp = llama_model_default_params();
    llama_model * model = llama_load_model_from_file(path.c_str(), mp);
    if (!model) {
        fprintf(stderr, "cannot load %s\n", path.c_str());
        return 1;
    }
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 4096;
    cp.n_batch = 512;
    cp.n_threads = uint32_t(nt);
    cp.n_threads_batch = uint32_t(nt);
    cp.seed = 1;
    llama_context * ctx = llama_new_context_with_model(model, cp);
    if (!ctx) {
        fprintf(stderr, "cannot make a context\n");
        return 1;
    }
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> tok(3, llama_n_vocab(model) - 1);
    // Fills the cache from `from` to `to` in prompt batches.
    auto fill = [&](int from, int to) {
        std::vector<llama_token> toks(512);
        for (int p = from; p < to; p += 512) {
            const int n = std::min(512, to - p);
            for (int i = 0; i < n; ++i) toks[size_t(i)] = tok(rng);
            if (llama_decode(ctx, llama_batch_get_one(toks.data(), n, p, 0)) != 0) {
                fprintf(stderr, "decode failed\n");
                exit(1);
            }
        }
    };
    // Steps at positions pos, pos + 1, ..., each removed again so that every step sees the same cache.
    auto steps = [&](int pos) {
        std::vector<double> t;
        for (int i = 0; i < n_steps; ++i) {
            llama_token x = tok(rng);
            const double t0 = now_s();
            if (llama_decode(ctx, llama_batch_get_one(&x, 1, pos, 0)) != 0) {
                fprintf(stderr, "decode failed\n");
                exit(1);
            }
            t.push_back(now_s() - t0);
            llama_kv_cache_seq_rm(ctx, 0, pos, -1);
        }
        return median(t);
    };
    fill(0, short_ctx);
    steps(short_ctx);  // warm-up
    const double t_short = steps(short_ctx);
    fill(short_ctx, long_ctx);
    const double t_long = steps(long_ctx);
    // The extra keys and values the long step reads: f16, n_head_kv x head width per layer, each.
    const double extra = double(long_ctx - short_ctx) * n_layer * 2.0 * spec.n_head_kv * (spec.n_embd / spec.n_head) * 2.0;
    std::vector<uint8_t> buf(size_t(extra), 1);
    lectern_bench::stream_reader reader(nt);
    std::vector<double> t_read;
    for (int r = 0; r < 9; ++r) t_read.push_back(reader.read(buf.data(), buf.size()));
    const double rd = median(t_read);
    const double bound = t_short + 1.5 * rd;
    printf("threads %d, %d layers: step at %d tokens %.2f ms, at %d tokens %.2f ms; the cache's extra %.1f MB "
           "read in %.2f ms; long step / (short step + 1.5 x that read) = %.2f [target <= 1.00]   [%s]\n",
           nt, n_layer, short_ctx, t_short * 1e3, long_ctx, t_long * 1e3, extra / 1e6, rd * 1e3, t_long / bound,
           load_avg().c_str());
    llama_free(ctx);
    llama_free_model(model);
    return 0;
}
