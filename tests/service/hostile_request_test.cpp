// Requests and loads through the C interface that once stopped or exhausted the process: an
// explosively ambiguous grammar, a damaged GGJT header, and a LoRA whose base is a quantized copy
// of an f32 model. Each ends with a status, and the process goes on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "c_interface_inputs.h"
#include "expose.h"
#include "fixtures/ggjt_model_writer.h"
#include "fixtures/lora_adapter_writer.h"
#include "support/test_paths.h"

namespace {

using lectern_test::greedy;
using lectern_test::load_inputs;

bool load_quietly(const load_model_inputs & in, std::string * err = nullptr) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = load_model(in);
    testing::internal::GetCapturedStdout();
    const std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return ok;
}

long peak_rss_kb() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

lectern_fixture::ggjt_spec v3_spec(uint32_t n_vocab = 0) {
    lectern_fixture::ggjt_spec spec;
    spec.model.seed = 41;
    spec.model.n_vocab = n_vocab;
    spec.model.n_ctx_train = 512;
    spec.plain_text_vocab = true;
    return spec;
}

// Twelve sampled tokens under a grammar whose ways to go on multiply with every character: the
// request ends with its status (the grammar's bounds refuse what they cannot check), no line
// break gets out, and the memory of the run stays small.
TEST(HostileRequest, AnExplodingGrammarEndsTheRequestWithItsStatus) {
    // Vocabularies of a few thousand pieces, most of them several characters long, as a
    // model's are: long pieces are what multiply the ways.
    const std::string dir = lectern_test::temp_dir();
    lectern_fixture::model_spec gguf;
    gguf.seed = 43;
    gguf.n_ctx_train = 512;
    gguf.n_vocab = 4000;
    const std::string paths[] = {lectern_fixture::write_model(gguf, dir),
                                 lectern_fixture::write_ggjt_model(v3_spec(4000), dir)};
    for (const std::string & path : paths) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(load_quietly(load_inputs(path)));
        generation_inputs g = greedy("once", 12);
        g.temperature = 1.0f;
        g.grammar_text = "root ::= \"\" | [^\\n] root root root";
        const long before = peak_rss_kb();
        generation_outputs out;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        generate(g, &out);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(out.status, 1);
        EXPECT_EQ(std::string(out.text).find('\n'), std::string::npos) << out.text;
        EXPECT_LT(peak_rss_kb() - before, 512L * 1024) << "kB of peak memory for the request";
        EXPECT_LE(get_last_token_count(), 12);
    }
}

// A GGJT header whose width is not a multiple of its heads is refused by the load, which
// reports it; nothing is left loaded.
TEST(HostileRequest, ADamagedGgjtHeaderFailsTheLoad) {
    const std::string dir = lectern_test::temp_dir();
    std::vector<uint8_t> bytes = lectern_fixture::serialize_ggjt(v3_spec());
    const uint32_t n_head = 3, n_rot = 10;  // n_embd 32
    memcpy(bytes.data() + 20, &n_head, 4);
    memcpy(bytes.data() + 28, &n_rot, 4);
    const std::string path = dir + "/heads.bin";
    lectern_fixture::write_bytes(path, bytes);
    std::string err;
    EXPECT_FALSE(load_quietly(load_inputs(path), &err));
    EXPECT_NE(err.find("n_embd 32 is not a multiple of n_head 3"), std::string::npos) << err;
    EXPECT_EQ(token_count("x").count, 0);
}

// An adapter over an f32 model with a q4_0 copy of it as the base is refused by the load.
TEST(HostileRequest, ALoraBaseOfAnotherTypeFailsTheLoad) {
    const std::string dir_f32 = lectern_test::temp_dir(), dir_q = lectern_test::temp_dir();
    lectern_fixture::ggjt_spec spec = v3_spec();
    const std::string model = lectern_fixture::write_ggjt_model(spec, dir_f32);
    spec.model.weight_type = lectern_fixture::FT_Q4_0;
    const std::string base = lectern_fixture::write_ggjt_model(spec, dir_q);
    lectern_fixture::lora_adapter a;
    const auto pair = lectern_fixture::lora_pair_for("layers.0.attention.wq.weight", 32, 32, 4, 9);
    a.recs = {pair.first, pair.second};
    const std::string lora = dir_f32 + "/adapter.bin";
    lectern_fixture::write_bytes(lora, a.bytes());
    load_model_inputs in = load_inputs(model);
    in.lora_path = lora.c_str();
    in.lora_base_path = base.c_str();
    std::string err;
    EXPECT_FALSE(load_quietly(in, &err));
    EXPECT_NE(err.find("failed to apply lora adapter"), std::string::npos) << err;
    EXPECT_EQ(token_count("x").count, 0);
}

}  // namespace
