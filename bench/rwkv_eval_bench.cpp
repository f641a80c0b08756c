// Speed of the RWKV runtime on the v3 tensor library: one-token steps (serial graph) and a
// 16-token sequence graph, and one-token steps of the runtime on the v2 tensor library over the
// same file, beside a reference measured in the same run: the model's matrix-vector
// products alone, as one v3 graph over the same weights and threads. The gap between the two is
// what the rest of the recurrence (norms, mixes, the average, the copies) costs.
//
// The model (random FP16 weights, 768 wide, 6 blocks, 3072 feed-forward, 8192 tokens) is written
// with the runtime's own record writer.
//
// Environment:
//   LECTERN_BENCH_THREADS  threads (default 4)
//   LECTERN_RWKV_STEPS     steps measured (default 64)
#include "ggml_v3.h"
#include "otherarch/rwkv/rwkv-impl.h"
#include "rwkv_v2.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "timing_main.h"

namespace {

using lectern_bench::env_int;
using lectern_bench::load_avg;
using lectern_bench::median;
using lectern_bench::now_s;

// These sizes shape both the file write_model produces and the input vectors of products_only, so
// changing one here keeps the two in step.
constexpr uint32_t E = 768, F = 3072, V = 8192, NL = 6;

// Records go out one after another behind the header. The generator has a fixed seed and is shared
// by all of them, so adding or reordering a put call changes the weights drawn after it.
bool write_model(const std::string & path) {
    FILE * f = fopen(path.c_str(), "wb");
    if (!f) return false;
    rwkv_file_header h = {RWKV_FILE_MAGIC, 100, V, E, NL, 1};
    bool ok = rwkv_fwrite_file_header(f, h);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-0.05f, 0.05f);
    // A height of 1 marks a vector, stored as 4-byte floats drawn from lo to hi. Anything taller
    // is a matrix of 2-byte halves drawn from u, which ignores lo and hi; that is why matrix calls
    // pass 0, 0.
    auto put = [&](const std::string & name, uint32_t w, uint32_t ht, float lo, float hi) {
        const bool vec = ht == 1;
        // For example, a time_mix vector takes 768 * 4 = 3072 bytes, and ffn.key.weight takes 768
        // * 3072 * 2 = 4718592.
        std::vector<uint8_t> data(vec ? w * 4 : (size_t) w * ht * 2);
        std::uniform_real_distribution<float> r(lo, hi);
        for (size_t i = 0; i < (size_t) w * ht; i++) {
            const float v = vec ? r(rng) : u(rng);
            if (vec) {
                memcpy(&data[4 * i], &v, 4);
            } else {
                const ggml_v3_fp16_t x = ggml_v3_fp32_to_fp16(v);
                memcpy(&data[2 * i], &x, 2);
            }
        }
        rwkv_tensor t{{vec ? 1u : 2u, (uint32_t) name.size(), vec ? 0u : 1u, w, ht}, name, data.data()};
        // After the first failed write the short circuit skips all later records, and the failure
        // reaches the caller through ok.
        ok = ok && rwkv_fwrite_tensor(f, t);
    };
    put("emb.weight", E, V, 0, 0);
    put("blocks.0.ln0.weight", E, 1, 0.9f, 1.1f);
    put("blocks.0.ln0.bias", E, 1, -0.1f, 0.1f);
    for (uint32_t i = 0; i < NL; i++) {
        const std::string p = "blocks." + std::to_string(i) + ".";
        for (const char * n : {"ln1.weight", "ln2.weight"}) put(p + n, E, 1, 0.9f, 1.1f);
        for (const char * n : {"ln1.bias", "ln2.bias"}) put(p + n, E, 1, -0.1f, 0.1f);
        for (const char * n : {"att.time_mix_k", "att.time_mix_v", "att.time_mix_r", "ffn.time_mix_k", "ffn.time_mix_r"})
            put(p + n, E, 1, 0, 1);
        put(p + "att.time_first", E, 1, -1, 1);
        put(p + "att.time_decay", E, 1, -2, -0.1f);
        for (const char * n : {"att.key.weight", "att.value.weight", "att.receptance.weight", "att.output.weight",
                               "ffn.receptance.weight"})
            put(p + n, E, E, 0, 0);
        // Width comes first and is the length of the input vector: the key matrix takes E values
        // to F, and the value matrix takes F back to E.
        put(p + "ffn.key.weight", E, F, 0, 0);
        put(p + "ffn.value.weight", F, E, 0, 0);
    }
    put("ln_out.weight", E, 1, 0.9f, 1.1f);
    put("ln_out.bias", E, 1, -0.1f, 0.1f);
    put("head.weight", E, V, 0, 0);
    // Closing flushes the buffered records, which main depends on because it loads the same path
    // next.
    fclose(f);
    return ok;
}

// The reference: every matrix-vector product of one token, one graph, same weights.
struct products_only {
    // This context owns the graph, inputs and results, but the weights belong to the loaded model,
    // so run must not be called once that model is freed.
    ggml_v3_context * ctx = nullptr;
    ggml_v3_cgraph * graph = nullptr;
    std::vector<uint8_t> work;
    explicit products_only(const rwkv_model & m) {
        // With the last field false, tensor data lives in this 64 MiB pool, so fill_inputs can
        // write through the data pointers at once.
        ggml_v3_init_params p = {(size_t) 64 << 20, nullptr, false};
        ctx = ggml_v3_init(p);
        graph = ggml_v3_new_graph(ctx);
        ggml_v3_tensor * x = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, E);
        ggml_v3_tensor * h = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, F);
        fill_inputs(x, h);
        for (uint32_t i = 0; i < NL; i++) {
            const rwkv_layer & l = m.layers[i];
            // The products are independent, none feeding another. Six here and one for ffn_value
            // give 7 per layer, so with the head the graph holds 6 * 7 + 1 = 43.
            for (ggml_v3_tensor * w : {l.att_key, l.att_value, l.att_receptance, l.att_output, l.ffn_receptance, l.ffn_key})
                ggml_v3_build_forward_expand(graph, ggml_v3_mul_mat(ctx, w, x));
            ggml_v3_build_forward_expand(graph, ggml_v3_mul_mat(ctx, l.ffn_value, h));
        }
        ggml_v3_build_forward_expand(graph, ggml_v3_mul_mat(ctx, m.head, x));
    }
    static void fill_inputs(ggml_v3_tensor * a, ggml_v3_tensor * b) {
        for (int64_t i = 0; i < a->ne[0]; i++) ((float *) a->data)[i] = 0.01f * (float) (i % 17);
        for (int64_t i = 0; i < b->ne[0]; i++) ((float *) b->data)[i] = 0.01f * (float) (i % 13);
    }
    // Planning and growing the scratch buffer stay outside the timed span. The buffer is kept
    // between calls because the plan only borrows it.
    double run(int nt) {
        ggml_v3_cplan plan = ggml_v3_graph_plan(graph, nt);
        if (work.size() < plan.work_size) work.resize(plan.work_size);
        plan.work_data = work.data();
        const double t0 = now_s();
        ggml_v3_graph_compute(graph, &plan);
        return now_s() - t0;
    }
    ~products_only() { ggml_v3_free(ctx); }
};

}  // namespace

int main() {
    const int nt = env_int("LECTERN_BENCH_THREADS", 4);
    const int steps = env_int("LECTERN_RWKV_STEPS", 64);
    char tmpl[] = "/tmp/lectern-bench-rwkv-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl, path = dir + "/model.bin";
    if (!write_model(path)) return 1;
    global_print_errors = true;
    rwkv_context * ctx = rwkv_init_from_file(path.c_str(), nt);
    if (!ctx) return 1;
    products_only ref(ctx->instance->model);

    std::vector<float> state(rwkv_get_state_len(ctx)), logits(rwkv_get_logits_len(ctx));
    rwkv_init_state(ctx, state.data());
    std::vector<double> serial, reference;
    // The first four rounds warm up and are dropped, so 64 steps means 68 rounds. Step and
    // reference alternate so that both meet the same machine load.
    for (int i = 0; i < steps + 4; i++) {
        const double t0 = now_s();
        // The same buffer is input and output, so each step continues the recurrence. Token ids
        // wrap at the vocabulary: i = 222 gives 8214 % 8192 = 22.
        rwkv_eval(ctx, nt, (uint32_t) (i * 37) % V, state.data(), state.data(), logits.data());
        const double t = now_s() - t0;
        const double r = ref.run(nt);
        if (i >= 4) {
            serial.push_back(t);
            reference.push_back(r);
        }
    }
    std::vector<uint32_t> tokens(16);
    for (size_t i = 0; i < tokens.size(); i++) tokens[i] = (uint32_t) (i * 101) % V;
    std::vector<double> sequence;
    for (int i = 0; i < 8; i++) {
        const double t0 = now_s();
        rwkv_eval_sequence(ctx, nt, tokens.data(), tokens.size(), nullptr, state.data(), logits.data());
        // The first pass is dropped, leaving seven samples, each divided by 16 to compare with a
        // single step.
        if (i > 0) sequence.push_back((now_s() - t0) / (double) tokens.size());
    }
    // The older runtime over the same version 100 file.
    std::vector<double> v2_serial;
    // A failed load here is not fatal: v2_serial stays empty and its row is left out of the
    // report.
    if (rwkv_v2_context * v2 = rwkv_v2_init_from_file(path.c_str(), nt)) {
        std::vector<float> s2(rwkv_v2_get_state_buffer_element_count(v2)), s2_out(s2.size());
        // This untimed step fills s2 before the loop reads it. The logits buffer sized for the v3
        // runtime is reused, as both runtimes load the same vocabulary.
        rwkv_v2_eval(v2, 0, nullptr, s2.data(), logits.data());
        for (int i = 0; i < steps + 4; i++) {
            const double t0 = now_s();
            rwkv_v2_eval(v2, (int32_t) ((i * 37) % V), s2.data(), s2_out.data(), logits.data());
            if (i >= 4) v2_serial.push_back(now_s() - t0);
            // Input and output are separate buffers here, so swapping them hands the new state to
            // the next step without a copy, after the clock has been read.
            s2.swap(s2_out);
        }
        rwkv_v2_free(v2);
    }
    printf("rwkv FP16 %u wide, %u blocks, %d threads (%s)\n", E, NL, nt, load_avg().c_str());
    printf("  serial step          %8.3f ms/token\n", 1e3 * median(serial));
    printf("  sequence of 16       %8.3f ms/token\n", 1e3 * median(sequence));
    if (!v2_serial.empty()) printf("  v2 runtime step      %8.3f ms/token\n", 1e3 * median(v2_serial));
    printf("  reference: products  %8.3f ms/token (the same weights' matrix-vector products alone)\n",
           1e3 * median(reference));
    rwkv_free(ctx);
    // The file has to go first, since rmdir removes only an empty directory.
    unlink(path.c_str());
    rmdir(dir.c_str());
    return 0;
}
