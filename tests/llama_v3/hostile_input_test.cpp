// The legacy llama runtime handed what a careless or hostile caller hands it: headers it cannot
// evaluate, a LoRA base of another weight type, a quantizer output that is its input, and public
// calls with arguments outside their range. Each ends in a failure result with a message, and
// nothing the caller had is lost.
#include "fixtures/ggjt_model_writer.h"
#include "fixtures/lora_adapter_writer.h"
#include "support/test_paths.h"
#include "v3_test_support.h"

#include "otherarch/llama_v3/llama_v3-impl.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace lectern_fixture;

namespace {

llama_v3_context_params small_params() {
    llama_v3_context_params p = llama_v3_context_default_params();
    p.n_ctx = 32;
    p.n_batch = 32;
    p.seed = 1;
    p.rms_norm_eps = 1e-5f;
    return p;
}

// GGJT v3 header words after the magic and version: n_vocab, n_embd, n_mult, n_head, n_layer,
// n_rot, ftype.
enum header_word { W_VOCAB = 2, W_EMBD, W_MULT, W_HEAD, W_LAYER, W_ROT, W_FTYPE };

std::string write_patched(const std::string & dir, const std::string & name,
                          const std::vector<std::pair<header_word, uint32_t>> & words) {
    std::vector<uint8_t> bytes = serialize_ggjt(ggjt_spec{});
    for (const auto & w : words) memcpy(bytes.data() + 4 * size_t(w.first), &w.second, 4);
    const std::string path = dir + "/" + name;
    write_bytes(path, bytes);
    return path;
}

// The f32 fixture without its vocabulary: the tensor records rewritten after a header that
// counts no token (their data alignment follows the file offset).
std::vector<uint8_t> without_vocabulary() {
    const std::vector<uint8_t> in = serialize_ggjt(ggjt_spec{});
    uint32_t n_vocab;
    memcpy(&n_vocab, in.data() + 8, 4);
    size_t pos = 36;
    for (uint32_t i = 0; i < n_vocab; i++) {
        uint32_t len;
        memcpy(&len, in.data() + pos, 4);
        pos += 4 + len + 4;
    }
    std::vector<uint8_t> out(in.begin(), in.begin() + 36);
    const uint32_t zero = 0;
    memcpy(out.data() + 8, &zero, 4);
    while (pos < in.size()) {
        uint32_t n_dims, name_len, type;
        memcpy(&n_dims, in.data() + pos, 4);
        memcpy(&name_len, in.data() + pos + 4, 4);
        memcpy(&type, in.data() + pos + 8, 4);
        EXPECT_EQ(type, 0u);  // f32: four bytes per element
        size_t n = 1;
        for (uint32_t d = 0; d < n_dims; d++) {
            uint32_t ne;
            memcpy(&ne, in.data() + pos + 12 + 4 * d, 4);
            n *= ne;
        }
        const size_t head = 12 + 4 * size_t(n_dims) + name_len;
        out.insert(out.end(), in.begin() + long(pos), in.begin() + long(pos + head));
        pos += head;
        pos = (pos + 31) & ~size_t(31);
        out.resize((out.size() + 31) & ~size_t(31), 0);
        out.insert(out.end(), in.begin() + long(pos), in.begin() + long(pos + 4 * n));
        pos += 4 * n;
    }
    return out;
}

TEST(V3HostileHeaders, HyperParametersThatCannotBeEvaluatedAreRefused) {
    struct bad_case {
        const char * name;
        std::vector<std::pair<header_word, uint32_t>> words;
        const char * message;
    };
    // The fixture: n_embd 32, n_head 4 (head width 8), n_rot 8, two layers.
    const bad_case cases[] = {
        {"width-not-multiple-of-heads", {{W_HEAD, 3}, {W_ROT, 10}}, "n_embd 32 is not a multiple of n_head 3"},
        {"rotary-beyond-head", {{W_ROT, 16}}, "n_rot 16 is larger than the head width 8"},
        {"no-layers", {{W_LAYER, 0}}, "the model has no layers"},
        {"no-heads", {{W_HEAD, 0}}, "do not fit together"},
    };
    const std::string dir = lectern_test::temp_dir();
    for (const bad_case & c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write_patched(dir, c.name, c.words);
        for (bool vocab_only : {false, true}) {
            log_capture log;
            llama_v3_context_params p = small_params();
            p.vocab_only = vocab_only;
            EXPECT_EQ(llama_v3_load_model_from_file(path.c_str(), p), nullptr);
            EXPECT_NE(g_log.find("error loading model: "), std::string::npos) << g_log;
            EXPECT_NE(g_log.find(c.message), std::string::npos) << g_log;
        }
        log_capture log;
        EXPECT_EQ(llama_v3_init_from_file(path.c_str(), small_params()), nullptr);
    }
    const std::string empty = dir + "/empty-vocabulary";
    write_bytes(empty, without_vocabulary());
    for (bool vocab_only : {false, true}) {
        log_capture log;
        llama_v3_context_params p = small_params();
        p.vocab_only = vocab_only;
        EXPECT_EQ(llama_v3_load_model_from_file(empty.c_str(), p), nullptr);
        EXPECT_NE(g_log.find("error loading model: the model has an empty vocabulary"), std::string::npos) << g_log;
    }
}

// A file type outside the named ones is reported by its number and loads as before.
TEST(V3HostileHeaders, AnUnknownFileTypeIsReportedByItsNumber) {
    const std::string dir = lectern_test::temp_dir();
    const std::string path = write_patched(dir, "ftype", {{W_FTYPE, 12345}});
    log_capture log;
    llama_v3_model * m = llama_v3_load_model_from_file(path.c_str(), small_params());
    ASSERT_NE(m, nullptr) << g_log;
    EXPECT_NE(g_log.find("ftype      = 12345 (unknown, may not work)"), std::string::npos) << g_log;
    char desc[64];
    llama_v3_model_type(m, desc, sizeof desc);
    EXPECT_STREQ(desc, "LLaMA 7B unknown, may not work");
    llama_v3_free_model(m);
    int raw = 77;
    llama_v3_ftype as_enum;
    memcpy(&as_enum, &raw, sizeof raw);
    EXPECT_STREQ(llama_v3_ftype_name(as_enum), "unknown, may not work");
}

// Every weight's bytes, to show that nothing changed.
std::map<std::string, std::vector<uint8_t>> snapshot(llama_v3_model * m) {
    std::map<std::string, std::vector<uint8_t>> s;
    for (auto & kv : m->tensors_by_name) {
        const uint8_t * p = static_cast<const uint8_t *>(kv.second->data);
        s[kv.first].assign(p, p + ggml_v3_nbytes(kv.second));
    }
    return s;
}

// An f32 model whose base is a quantized copy of itself: the base cannot be turned back into the
// model's floats by the merge, so the adapter is refused before any weight changes. The reverse
// (a float base under a quantized model) merges.
TEST(V3HostileLora, ABaseOfAnotherQuantizedTypeIsRefusedUpFront) {
    const std::string dir_f32 = lectern_test::temp_dir(), dir_q = lectern_test::temp_dir();
    ggjt_spec s;
    const std::string f32_path = write_ggjt_model(s, dir_f32);
    s.model.weight_type = FT_Q4_0;
    const std::string q4_path = write_ggjt_model(s, dir_q);
    lora_adapter a;
    const auto pair = lora_pair_for("layers.0.attention.wq.weight", 32, 32, 4, 3);
    a.recs = {pair.first, pair.second};
    const std::string adapter = dir_f32 + "/adapter.bin";
    write_bytes(adapter, a.bytes());

    llama_v3_context_params p = small_params();
    p.use_mmap = false;
    llama_v3_model * m = llama_v3_load_model_from_file(f32_path.c_str(), p);
    ASSERT_NE(m, nullptr);
    const auto before = snapshot(m);
    {
        log_capture log;
        EXPECT_EQ(llama_v3_model_apply_lora_from_file(m, adapter.c_str(), q4_path.c_str(), 2), 1);
        EXPECT_NE(g_log.find("'layers.0.attention.wq.weight' of the base model is q4_0"), std::string::npos) << g_log;
    }
    EXPECT_EQ(snapshot(m), before);
    llama_v3_free_model(m);

    // Through a context, as the generation service applies it.
    llama_v3_context * ctx = llama_v3_init_from_file(f32_path.c_str(), p);
    ASSERT_NE(ctx, nullptr);
    {
        log_capture log;
        EXPECT_EQ(llama_v3_apply_lora_from_file(ctx, adapter.c_str(), q4_path.c_str(), 2), 1);
    }
    llama_v3_free(ctx);

    llama_v3_model * q = llama_v3_load_model_from_file(q4_path.c_str(), p);
    ASSERT_NE(q, nullptr);
    {
        log_capture log;
        EXPECT_EQ(llama_v3_model_apply_lora_from_file(q, adapter.c_str(), f32_path.c_str(), 2), 0) << g_log;
    }
    llama_v3_free_model(q);
}

std::vector<uint8_t> file_bytes(const std::string & path) { return read_file(path); }

// The output takes its name only when it is complete: an output that is the input (or a link to
// it) is read to the end, and a failed run leaves an existing output as it was.
TEST(V3HostileQuantize, TheOutputReplacesItsFileOnlyWhenComplete) {
    const std::string dir = lectern_test::temp_dir();
    ggjt_spec s;
    const std::string input = write_ggjt_model(s, dir);
    const std::vector<uint8_t> original = file_bytes(input);
    llama_v3_model_quantize_params qp = llama_v3_model_quantize_default_params();
    qp.ftype = LLAMA_V3_FTYPE_MOSTLY_Q8_0;
    qp.nthread = 2;

    const std::string reference = dir + "/reference.bin";
    {
        log_capture log;
        ASSERT_EQ(llama_v3_model_quantize(input.c_str(), reference.c_str(), &qp), 0) << g_log;
    }
    const std::vector<uint8_t> want = file_bytes(reference);
    ASSERT_FALSE(want.empty());

    // Into itself, and into a hard link to itself.
    const std::string copy = dir + "/self.bin", link_name = dir + "/hardlink.bin";
    write_bytes(copy, original);
    ASSERT_EQ(link(copy.c_str(), link_name.c_str()), 0);
    {
        log_capture log;
        ASSERT_EQ(llama_v3_model_quantize(copy.c_str(), copy.c_str(), &qp), 0) << g_log;
    }
    EXPECT_EQ(file_bytes(copy), want);
    EXPECT_EQ(file_bytes(link_name), original);  // the link keeps the old content
    const std::string copy2 = dir + "/self2.bin", link2 = dir + "/hardlink2.bin";
    write_bytes(copy2, original);
    ASSERT_EQ(link(copy2.c_str(), link2.c_str()), 0);
    {
        log_capture log;
        ASSERT_EQ(llama_v3_model_quantize(copy2.c_str(), link2.c_str(), &qp), 0) << g_log;
    }
    EXPECT_EQ(file_bytes(copy2), original);
    EXPECT_EQ(file_bytes(link2), want);

    // A run that fails part way (a quantized input with requantizing off fails at its first
    // weight, after the header and vocabulary went out) keeps the output that was there.
    ggjt_spec q8 = s;
    q8.model.weight_type = FT_Q8_0;
    const std::string cut = write_ggjt_model(q8, dir);
    llama_v3_model_quantize_params fail = qp;
    fail.ftype = LLAMA_V3_FTYPE_MOSTLY_Q4_0;
    fail.allow_requantize = false;
    const std::string existing = dir + "/existing.bin";
    write_bytes(existing, want);
    {
        log_capture log;
        EXPECT_EQ(llama_v3_model_quantize(cut.c_str(), existing.c_str(), &fail), 1);
        EXPECT_NE(g_log.find("requantizing from type q8_0 is disabled"), std::string::npos) << g_log;
    }
    EXPECT_EQ(file_bytes(existing), want);
    const std::string fresh = dir + "/fresh.bin";
    {
        log_capture log;
        EXPECT_EQ(llama_v3_model_quantize(cut.c_str(), fresh.c_str(), &fail), 1);
    }
    struct stat st;
    EXPECT_NE(stat(fresh.c_str(), &st), 0) << "a partial output was left behind";
}

// The public calls return their failure value, with a message, for arguments outside their range.
TEST(V3HostileCalls, EvaluationArgumentsOutsideTheirRangeFail) {
    const std::string dir = lectern_test::temp_dir();
    llama_v3_context * ctx = llama_v3_init_from_file(write_ggjt_model(ggjt_spec{}, dir).c_str(), small_params());
    ASSERT_NE(ctx, nullptr);
    const std::vector<llama_v3_token> toks(4, 3);
    const std::vector<float> embd(4 * 32, 0.25f);
    struct call {
        const char * what;
        int n_tokens, n_past, n_threads;
    };
    const call calls[] = {
        {"no tokens", 0, 0, 1},          {"negative count", -3, 0, 1},    {"negative n_past", 1, -1, 1},
        {"n_past near INT_MAX", 2, INT_MAX - 1, 1}, {"no threads", 1, 0, 0}, {"100000 threads", 1, 0, 100000},
    };
    log_capture log;
    for (const call & c : calls) {
        SCOPED_TRACE(c.what);
        g_log.clear();
        EXPECT_EQ(llama_v3_eval(ctx, c.n_tokens > 0 ? toks.data() : nullptr, c.n_tokens, c.n_past, c.n_threads), 1);
        EXPECT_NE(g_log.find("llama_v3_eval: failed to eval"), std::string::npos) << g_log;
        g_log.clear();
        EXPECT_EQ(llama_v3_eval_embd(ctx, c.n_tokens > 0 ? embd.data() : nullptr, c.n_tokens, c.n_past, c.n_threads), 1);
        EXPECT_NE(g_log.find("llama_v3_eval_embd: failed to eval"), std::string::npos) << g_log;
    }
    EXPECT_EQ(llama_v3_eval(ctx, nullptr, 2, 0, 1), 1);
    EXPECT_EQ(llama_v3_eval_embd(ctx, nullptr, 2, 0, 1), 1);
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(ctx), 0);
    // Nothing was half done: a good call still works.
    EXPECT_EQ(llama_v3_eval(ctx, toks.data(), 4, 0, 2), 0);
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(ctx), 4);

    // Null text: no tokens and a message, no exception out of the C function.
    llama_v3_token out[8];
    g_log.clear();
    EXPECT_EQ(llama_v3_tokenize(ctx, nullptr, out, 8, true), 0);
    EXPECT_EQ(llama_v3_tokenize_with_model(&ctx->model, nullptr, out, 8, false), 0);
    EXPECT_NE(g_log.find("no text"), std::string::npos) << g_log;
    llama_v3_free(ctx);
}

TEST(V3HostileCalls, ANormEpsilonThatIsNotPositiveFailsTheEvaluation) {
    const std::string dir = lectern_test::temp_dir();
    const std::string path = write_ggjt_model(ggjt_spec{}, dir);
    for (float eps : {0.0f, -1e-5f}) {
        llama_v3_context_params p = small_params();
        p.rms_norm_eps = eps;
        log_capture log;
        llama_v3_context * ctx = llama_v3_init_from_file(path.c_str(), p);
        ASSERT_NE(ctx, nullptr);
        const llama_v3_token t = 3;
        EXPECT_EQ(llama_v3_eval(ctx, &t, 1, 0, 1), 1);
        EXPECT_NE(g_log.find("rms_norm_eps"), std::string::npos) << g_log;
        llama_v3_free(ctx);
    }
}

}  // namespace
