// Loading legacy llama files: size classes and their grouped-query patches, vocabulary-only loads,
// the graph export, the log channel, timings and the capability text.
#include "fixtures/ggjt_model_writer.h"
#include "otherarch/llama_v3/llama_v3-impl.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace lectern_fixture;

namespace {

struct log_line {
    llama_v3_log_level level;
    std::string text;
};
std::vector<log_line> g_lines;
void capture(llama_v3_log_level level, const char * text, void *) { g_lines.push_back({level, text}); }

std::string joined() {
    std::string s;
    for (const log_line & l : g_lines) s += l.text;
    return s;
}

void put_u32(std::vector<uint8_t> & bytes, size_t at, uint32_t v) { memcpy(&bytes[at], &v, 4); }

// A GGJT v3 file of the small fixture whose header claims other dimensions: a vocabulary-only
// load reads the header and the index but no weight, so the claim is all it sees.
std::string write_with_header(const std::string & dir, uint32_t n_embd, uint32_t n_mult, uint32_t n_head,
                              uint32_t n_layer) {
    std::vector<uint8_t> bytes = serialize_ggjt(ggjt_spec{});
    put_u32(bytes, 12, n_embd);
    put_u32(bytes, 16, n_mult);
    put_u32(bytes, 20, n_head);
    put_u32(bytes, 24, n_layer);
    const std::string path = dir + "/header.bin";
    std::ofstream(path, std::ios::binary).write((const char *) bytes.data(), (std::streamsize) bytes.size());
    return path;
}

struct class_case {
    uint32_t n_layer, n_mult, n_embd, n_head;
    int32_t n_gqa_param;
    const char * size;  // null: refused
    uint32_t n_gqa, n_ff;
};

TEST(V3Loading, SizeClassesPatchesAndFeedForwardWidth) {
    const class_case cases[] = {
        {80, 4096, 8192, 64, 1, "70B", 8, 28672},  // the 70B patch, f_ffn_mult 1.3
        {80, 256, 8192, 64, 1, "65B", 1, 22016},
        {80, 5504, 8192, 64, 1, "65B", 1, 22016},
        {80, 256, 8192, 64, 8, "70B", 8, 28416},   // grouping asked for: taken as 70B
        {48, 256, 8192, 64, 1, "34B", 8, 22016},   // always grouped by 8
        {48, 256, 8192, 64, 4, "34B", 8, 22016},
        {26, 256, 3200, 32, 1, "3B", 1, 8704},
        {20, 256, 4096, 32, 1, "7B", 1, 11008},
        {32, 256, 4096, 32, 1, "7B", 1, 11008},
        {40, 256, 5120, 40, 1, "13B", 1, 13824},
        {60, 256, 6656, 52, 1, "30B", 1, 17920},
        {33, 256, 4096, 32, 1, nullptr, 0, 0},
        {36, 256, 4096, 32, 1, nullptr, 0, 0},
        {48, 256, 8192, 12, 1, nullptr, 0, 0},     // 12 heads do not group by 8
        {32, 256, 4096, 0, 1, nullptr, 0, 0},
        {32, 0, 4096, 32, 1, nullptr, 0, 0},
        {32, 256, 4096, 32, 0, nullptr, 0, 0},
    };
    const std::string dir = lectern_test::temp_dir();
    llama_v3_log_set(capture, nullptr);
    for (const class_case & c : cases) {
        const std::string path = write_with_header(dir, c.n_embd, c.n_mult, c.n_head, c.n_layer);
        llama_v3_context_params p = llama_v3_context_default_params();
        p.vocab_only = true;
        p.n_gqa = c.n_gqa_param;
        g_lines.clear();
        testing::internal::CaptureStderr();
        llama_v3_model * m = llama_v3_load_model_from_file(path.c_str(), p);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string log = joined();
        const std::string what = std::to_string(c.n_layer) + " layers, n_mult " + std::to_string(c.n_mult);
        if (!c.size) {
            EXPECT_EQ(m, nullptr) << what;
            EXPECT_NE(log.find("llama_v3_load_model_from_file: failed to load model\n"), std::string::npos) << what;
            continue;
        }
        ASSERT_NE(m, nullptr) << what << "\n" << log;
        EXPECT_NE(log.find("model size = " + std::string(c.size) + "\n"), std::string::npos) << what << "\n" << log;
        EXPECT_NE(log.find("n_gqa      = " + std::to_string(c.n_gqa) + "\n"), std::string::npos) << what;
        EXPECT_NE(log.find("n_ff       = " + std::to_string(c.n_ff) + "\n"), std::string::npos) << what << "\n" << log;
        const bool patch70 = c.n_layer == 80 && c.n_mult >= 4096 && c.n_mult != 5504;
        EXPECT_EQ(err.find("Applying QMTH Patch for 70B model, setting GQA to 8\n") != std::string::npos, patch70)
            << what;
        EXPECT_EQ(err.find("Applying QMTH Patch for 34B model, setting GQA to 8\n") != std::string::npos,
                  c.n_layer == 48)
            << what;
        // Grouping by 8 on 80 layers, patched or asked for, is taken as 70B with a warning.
        EXPECT_EQ(log.find("warning: assuming 70B model based on GQA == 8\n") != std::string::npos,
                  std::string(c.size) == "70B")
            << what;
        char type[64];
        llama_v3_model_type(m, type, sizeof type);
        EXPECT_EQ(std::string(type), "LLaMA " + std::string(c.size) + " all F32") << what;
        llama_v3_free_model(m);
    }
    llama_v3_log_set(nullptr, nullptr);
    // The work buffers grow by 1, 2, then 4 (never 3) with the batch size.
    EXPECT_EQ(get_blas_batch_mul3(512), 1);
    EXPECT_EQ(get_blas_batch_mul3(513), 2);
    EXPECT_EQ(get_blas_batch_mul3(1024), 2);
    EXPECT_EQ(get_blas_batch_mul3(1025), 4);
}

// A vocabulary-only load keeps the vocabulary and the hyper-parameters and stops before any weight
// or memory estimate; its context has no cache and cannot evaluate.
TEST(V3Loading, VocabularyOnlyLoadsHaveNoWeightsAndNoCache) {
    const std::string dir = lectern_test::temp_dir();
    const std::string path = write_ggjt_model(ggjt_spec{}, dir);
    llama_v3_context_params p = llama_v3_context_default_params();
    p.vocab_only = true;
    llama_v3_log_set(capture, nullptr);
    g_lines.clear();
    llama_v3_context * ctx = llama_v3_init_from_file(path.c_str(), p);
    ASSERT_NE(ctx, nullptr);
    const std::string log = joined();
    EXPECT_EQ(log.find("mem required"), std::string::npos) << log;
    EXPECT_EQ(log.find("VRAM"), std::string::npos) << log;
    EXPECT_EQ(log.find("kv self size"), std::string::npos) << log;
    EXPECT_GT(llama_v3_n_vocab(ctx), 3);
    EXPECT_EQ(llama_v3_internal_get_tensor_map(ctx).size(), 0u);
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(ctx), 0);
    const llama_v3_token bos = llama_v3_token_bos();
    EXPECT_EQ(llama_v3_eval(ctx, &bos, 1, 0, 1), 1);
    llama_v3_log_set(nullptr, nullptr);
    llama_v3_free(ctx);
}

// Without a usable device an offload request is treated as none: one warning, every weight and
// cache on the host, and the model still evaluates.
TEST(V3Loading, OffloadWithoutADeviceCountsNoLayers) {
    const std::string dir = lectern_test::temp_dir();
    const std::string path = write_ggjt_model(ggjt_spec{}, dir);
    llama_v3_context_params p = llama_v3_context_default_params();
    p.n_ctx = 16;
    p.n_gpu_layers = 99;
    p.main_gpu = 3;
    llama_v3_log_set(capture, nullptr);
    g_lines.clear();
    testing::internal::CaptureStderr();
    llama_v3_context * ctx = llama_v3_init_from_file(path.c_str(), p);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(ctx, nullptr);
    const std::string log = joined();
    EXPECT_NE(log.find("no usable GPU: n_gpu_layers is treated as 0"), std::string::npos) << log;
    EXPECT_NE(log.find("offloaded 0/5 layers to GPU\n"), std::string::npos) << log;
    EXPECT_NE(log.find("total VRAM used: 0 MB\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("using CUDA"), std::string::npos) << log;
    EXPECT_EQ(err.find("main_device"), std::string::npos) << "no device setter was called: " << err;
    for (const auto & entry : llama_v3_internal_get_tensor_map(ctx)) {
        EXPECT_EQ(entry.second->backend, GGML_V3_BACKEND_CPU) << entry.first;
    }
    EXPECT_EQ(ctx->kv_self.k->backend, GGML_V3_BACKEND_CPU);
    EXPECT_EQ(ctx->kv_self.v->backend, GGML_V3_BACKEND_CPU);
    const llama_v3_token toks[2] = {1, 5};
    EXPECT_EQ(llama_v3_eval(ctx, toks, 2, 0, 1), 0);
    llama_v3_log_set(nullptr, nullptr);
    llama_v3_free(ctx);
}

// The export evaluates one BOS token at position 511 and writes a graph file whose last nodes are
// the final norm and the output head.
TEST(V3Loading, EvalExportWritesTheGraphOfOneToken) {
    const std::string dir = lectern_test::temp_dir();
    llama_v3_context_params p = llama_v3_context_default_params();
    p.seed = 1;
    llama_v3_context * ctx = llama_v3_init_from_file(write_ggjt_model(ggjt_spec{}, dir).c_str(), p);
    ASSERT_NE(ctx, nullptr);
    const std::string out = dir + "/llama.ggml";
    const llama_v3_timings before = llama_v3_get_timings(ctx);
    ASSERT_EQ(llama_v3_eval_export(ctx, out.c_str()), 0);
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(ctx), 512);
    EXPECT_EQ(llama_v3_get_timings(ctx).t_load_ms, before.t_load_ms) << "the export leaves the load time";

    ggml_v3_context * data = nullptr;
    ggml_v3_context * eval = nullptr;
    ggml_v3_cgraph * g = ggml_v3_graph_import(out.c_str(), &data, &eval);
    ASSERT_NE(g, nullptr);
    ASSERT_GE(g->n_nodes, 2);
    EXPECT_STREQ(g->nodes[g->n_nodes - 1]->name, "result_output");
    EXPECT_STREQ(g->nodes[g->n_nodes - 2]->name, "result_norm");
    const ggml_v3_tensor * tokens = ggml_v3_graph_get_tensor(g, "inp_tokens");
    ASSERT_NE(tokens, nullptr);
    EXPECT_EQ(tokens->ne[0], 1);
    EXPECT_EQ(((const int32_t *) tokens->data)[0], llama_v3_token_bos());
    // The weights come back byte for byte.
    const ggml_v3_tensor * output = ggml_v3_graph_get_tensor(g, "output.weight");
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(memcmp(output->data, ctx->model.output->data, ggml_v3_nbytes(output)), 0);
    ggml_v3_free(data);
    ggml_v3_free(eval);

    // A context too short for position 511 fails like an evaluation.
    p.n_ctx = 64;
    llama_v3_context * small = llama_v3_init_from_file(write_ggjt_model(ggjt_spec{}, dir).c_str(), p);
    ASSERT_NE(small, nullptr);
    llama_v3_log_set(capture, nullptr);
    g_lines.clear();
    EXPECT_EQ(llama_v3_eval_export(small, out.c_str()), 1);
    EXPECT_EQ(joined(), "llama_v3_eval_export: failed to eval\n");
    llama_v3_log_set(nullptr, nullptr);
    llama_v3_free(small);
    llama_v3_free(ctx);
    std::remove(out.c_str());
}

// Lines that fit the 128-byte stack buffer and lines that need the heap arrive whole, with their
// level; a null callback is the standard-error sink.
TEST(V3Log, LinesOfAnyLengthArriveWholeAndNullRestoresStandardError) {
    llama_v3_log_set(capture, nullptr);
    for (size_t n : {0, 1, 127, 128, 129, 4000}) {
        g_lines.clear();
        const std::string text(n, 'x');
        llama_v3_log_internal(LLAMA_V3_LOG_LEVEL_WARN, "%s", text.c_str());
        ASSERT_EQ(g_lines.size(), 1u);
        EXPECT_EQ(g_lines[0].text, text) << n;
        EXPECT_EQ(g_lines[0].level, LLAMA_V3_LOG_LEVEL_WARN);
    }
    int user = 0;
    llama_v3_log_set(nullptr, &user);
    testing::internal::CaptureStderr();
    llama_v3_log_internal(LLAMA_V3_LOG_LEVEL_ERROR, "to %s %d\n", "stderr", 7);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr 7\n");
}

TEST(V3Public, TimingsCountsAndSystemInfo) {
    const std::string dir = lectern_test::temp_dir();
    llama_v3_context_params p = llama_v3_context_default_params();
    p.n_ctx = 16;
    llama_v3_context * ctx = llama_v3_init_from_file(write_ggjt_model(ggjt_spec{}, dir).c_str(), p);
    ASSERT_NE(ctx, nullptr);
    // Fresh: counts of 1, no time spent; the load time is the model's.
    llama_v3_timings t = llama_v3_get_timings(ctx);
    EXPECT_EQ(t.n_sample, 1);
    EXPECT_EQ(t.n_p_eval, 1);
    EXPECT_EQ(t.n_eval, 1);
    EXPECT_EQ(t.t_sample_ms, 0.0);
    EXPECT_EQ(t.t_p_eval_ms, 0.0);
    EXPECT_EQ(t.t_eval_ms, 0.0);
    EXPECT_EQ(t.t_load_ms, 1e-3 * ctx->model.t_load_us);
    const llama_v3_token toks[3] = {1, 4, 5};
    ASSERT_EQ(llama_v3_eval(ctx, toks, 3, 0, 1), 0);
    const double load_after_first = llama_v3_get_timings(ctx).t_load_ms;
    EXPECT_GT(load_after_first, t.t_load_ms) << "the first evaluation ends the load time";
    ASSERT_EQ(llama_v3_eval(ctx, toks, 1, 3, 1), 0);
    ASSERT_EQ(llama_v3_eval(ctx, toks, 1, 4, 1), 0);
    t = llama_v3_get_timings(ctx);
    EXPECT_EQ(t.t_load_ms, load_after_first);
    EXPECT_EQ(t.n_p_eval, 3);
    EXPECT_EQ(t.n_eval, 2);
    EXPECT_GT(t.t_p_eval_ms, 0.0);
    llama_v3_log_set(capture, nullptr);
    g_lines.clear();
    llama_v3_print_timings(ctx);
    const std::string log = joined();
    EXPECT_EQ(log.rfind("\nllama_v3_print_timings:        load time = ", 0), 0u) << log;
    EXPECT_NE(log.find(" /     3 tokens ("), std::string::npos) << log;
    EXPECT_NE(log.find(" /     2 runs   ("), std::string::npos) << log;
    llama_v3_reset_timings(ctx);
    t = llama_v3_get_timings(ctx);
    EXPECT_EQ(t.n_p_eval, 1);
    EXPECT_EQ(t.t_eval_ms, 0.0);
    llama_v3_log_set(nullptr, nullptr);
    llama_v3_free(ctx);

    // This build's CPU kernels use AVX2, FMA and F16C; BLAS counts only with a usable device.
    EXPECT_STREQ(llama_v3_print_system_info(),
                 "AVX = 1 | AVX2 = 1 | AVX512 = 0 | AVX512_VBMI = 0 | AVX512_VNNI = 0 | FMA = 1 | NEON = 0 | "
                 "ARM_FMA = 0 | F16C = 1 | FP16_VA = 0 | WASM_SIMD = 0 | BLAS = 0 | SSE3 = 1 | VSX = 0 | ");
}

}  // namespace
