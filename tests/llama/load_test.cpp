// Loading models of every architecture end to end, their variants, and hostile files.
#include "llama/llama-load.h"
#include "llama/llama-loader.h"
#include "llama/llama-model.h"
#include "load_test_util.h"

#include "ggml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

// Writes fixture GGUF files, loads them and compares the result with what the fixture put in. Most
// tests follow one path: build_model or write_model makes the file, load returns a model or null,
// the test inspects the model and the captured log, and llama_free_model releases it. Files that
// must fail are edited fixtures, and the log text shows which check stopped them. log_capture has
// to exist before the load, because the log is what explains a null result. The metadata-print
// test instead drives llm_read_hparams and llm_load_print_meta by hand.
void llm_read_hparams(llama_model_loader & ml, llama_model & model);

using namespace lectern_fixture;
using namespace lectern_test;

namespace {

// Every tensor of the model holds exactly the bytes the fixture wrote, in the fixture's order.
void expect_tensors_match(llama_model * model, const GGUFBuilder & b, const std::vector<std::string> & order) {
    // The counts must agree before the loop, which indexes both lists with the same i. A failed
    // ASSERT leaves only this helper, so the caller still reaches its llama_free_model.
    ASSERT_EQ(model->tensors_by_name.size(), order.size());
    for (size_t i = 0; i < order.size(); i++) {
        EXPECT_EQ(model->tensors_by_name[i].first, order[i]) << i;
        ggml_tensor * t = llama_get_model_tensor(model, order[i].c_str());
        ASSERT_NE(t, nullptr) << order[i];
        const std::vector<uint8_t> & want = b.tensor_data(order[i]);
        // Equal sizes are required before memcmp, which reads want.size() bytes from both sides
        // and would otherwise run past a shorter tensor.
        ASSERT_EQ(ggml_nbytes(t), want.size()) << order[i];
        ASSERT_NE(t->data, nullptr) << order[i];
        EXPECT_EQ(std::memcmp(t->data, want.data(), want.size()), 0) << order[i];
    }
}


struct ArchLoad : ::testing::TestWithParam<std::tuple<std::string, uint32_t>> {};

}  // namespace

TEST_P(ArchLoad, LoadsWithExactTensorSet) {
    const auto & [arch, type] = GetParam();
    model_spec s;
    s.arch = arch;
    s.weight_type = type;
    const std::string dir = temp_dir();
    const std::string path = write_model(s, dir);
    // The file is already written at this point; b is a second build from the same spec and serves
    // as the expected content. This works only while build_model gives the same bytes for equal
    // specs.
    const GGUFBuilder b = build_model(s);
    const std::vector<std::string> order = model_tensor_names(s);

    for (bool mmap : {true, false}) {
        log_capture cap;
        llama_model * model = load(path, mmap);
        ASSERT_NE(model, nullptr) << arch << "\n" << cap.log.all();
        char desc[128];
        llama_model_desc(model, desc, sizeof desc);
        const char * ft = type == FT_F32 ? "all F32" : type == FT_F16 ? "F16" : type == FT_Q4_0 ? "Q4_0" : "Q8_0";
        // The tiny fixtures match no known size, which prints as ?B. baichuan is the exception:
        // its loader refuses an unlisted layer count, so its fixture has one that stands for 7B.
        const std::string size_class = arch == "baichuan" ? "7B" : "?B";
        EXPECT_EQ(std::string(desc), arch + " " + size_class + " " + ft);
        expect_tensors_match(model, b, order);

        // Bytes are summed from the fixture's data and not worked out from element counts, because
        // a quantized tensor packs its elements in blocks: 32 Q4_0 values take 18 bytes, which is
        // no whole number per element.
        uint64_t n_params = 0, n_bytes = 0;
        for (const auto & name : order) {
            ggml_tensor * t = llama_get_model_tensor(model, name.c_str());
            n_params += (uint64_t) ggml_nelements(t);
            n_bytes += b.tensor_data(name).size();
        }
        EXPECT_EQ(llama_model_n_params(model), n_params);
        EXPECT_EQ(llama_model_size(model), n_bytes);
        EXPECT_EQ(llama_n_vocab(model), (int) model->vocab.id_to_token.size());
        EXPECT_EQ(llama_n_embd(model), (int) model->hparams.n_embd);
        EXPECT_TRUE(cap.log.has("llm_load_print_meta: arch             = " + arch + "\n"));
        llama_free_model(model);
    }
}

INSTANTIATE_TEST_SUITE_P(AllArchitectures, ArchLoad,
                         ::testing::Combine(::testing::ValuesIn(fixture_architectures()), ::testing::Values(FT_F32)),
                         [](const auto & info) { return std::get<0>(info.param); });
INSTANTIATE_TEST_SUITE_P(Quantized, ArchLoad,
                         ::testing::Combine(::testing::Values("llama", "gpt2", "falcon"),
                                            ::testing::Values(FT_F16, FT_Q4_0, FT_Q8_0)),
                         [](const auto & info) {
                             // googletest needs unique names made of letters, digits and
                             // underscores, so the type number is added to tell the three runs of
                             // one architecture apart.
                             return std::get<0>(info.param) + "_t" + std::to_string(std::get<1>(info.param));
                         });

TEST(ModelVariants, FieldsFollowTheFile) {
    const std::string dir = temp_dir();
    // Each row pairs a fixture spec with a check on the loaded model. check is a plain function
    // pointer, so only lambdas without captures fit.
    struct variant {
        const char * what;
        model_spec spec;
        void (*check)(llama_model *);
    };
    auto with = [](const char * arch, auto f) {
        model_spec s;
        s.arch = arch;
        f(s);
        return s;
    };
    const variant variants[] = {
        {"grouped-query attention", with("llama", [](model_spec & s) { s.n_head = 4; s.n_head_kv = 2; }),
         [](llama_model * m) {
             // 4 heads over 2 key/value heads give groups of 2, so the key matrix shrinks from 32
             // rows to 32 / 2 = 16.
             EXPECT_EQ(m->hparams.n_gqa(), 2u);
             EXPECT_EQ(m->layers[0].wk->ne[1], 16);
         }},
        {"experts", with("llama", [](model_spec & s) { s.n_expert = 4; s.n_expert_used = 2; }),
         [](llama_model * m) {
             // An expert layer has a router, ffn_gate_inp, and per-expert matrices in place of the
             // single gate. With 4 experts slots 0 to 3 are filled and slot 4 must stay null.
             for (const auto & l : m->layers) {
                 EXPECT_NE(l.ffn_gate_inp, nullptr);
                 EXPECT_EQ(l.ffn_gate, nullptr);
                 for (int x = 0; x < 4; x++) EXPECT_NE(l.ffn_up_exp[x], nullptr);
                 EXPECT_EQ(l.ffn_up_exp[4], nullptr);
             }
         }},
        {"optional biases", with("llama", [](model_spec & s) { s.attn_biases = true; }),
         [](llama_model * m) {
             EXPECT_NE(m->layers[1].bq, nullptr);
             EXPECT_NE(m->layers[1].bo, nullptr);
         }},
        {"no biases", with("llama", [](model_spec &) {}),
         [](llama_model * m) {
             EXPECT_EQ(m->layers[0].bq, nullptr);
             EXPECT_EQ(m->layers[0].ffn_gate_inp, nullptr);
         }},
        {"falcon without output", with("falcon", [](model_spec & s) { s.no_output = true; }),
         [](llama_model * m) {
             // Without an output matrix the embedding data is loaded a second time: output is a
             // tensor of its own that carries the name and bytes of token_embd.weight. Comparing
             // the two pointers therefore does not reveal the sharing.
             ASSERT_NE(m->output, nullptr);
             EXPECT_NE(m->output, m->tok_embd);
             EXPECT_STREQ(ggml_get_name(m->output), "token_embd.weight");
             EXPECT_EQ(std::memcmp(m->output->data, m->tok_embd->data, ggml_nbytes(m->tok_embd)), 0);
         }},
        {"falcon second norm", with("falcon", [](model_spec & s) { s.attn_norm_2 = true; }),
         [](llama_model * m) {
             EXPECT_NE(m->layers[0].attn_norm_2, nullptr);
             EXPECT_NE(m->layers[1].attn_norm_2_b, nullptr);
         }},
        {"phi2 separate q, k, v", with("phi2", [](model_spec & s) { s.separate_qkv = true; }),
         [](llama_model * m) {
             // Given separate matrices, the combined wqkv and bqkv stay null, so a null wqkv is
             // what tells the two layouts apart.
             EXPECT_EQ(m->layers[0].wqkv, nullptr);
             EXPECT_EQ(m->layers[0].bqkv, nullptr);
             EXPECT_NE(m->layers[0].wq, nullptr);
             EXPECT_NE(m->layers[0].bv, nullptr);
             EXPECT_EQ(m->hparams.n_rot, 4u);
         }},
        {"mpt with ALiBi, clamp and act scales", with("mpt", [](model_spec & s) { s.ffn_act = true; s.clamp_kqv = 8.0f; }),
         [](llama_model * m) {
             EXPECT_NE(m->layers[0].ffn_act, nullptr);
             EXPECT_FLOAT_EQ(m->hparams.f_clamp_kqv, 8.0f);
             EXPECT_FLOAT_EQ(m->hparams.f_max_alibi_bias, 8.0f);
         }},
        {"mpt without act scales", with("mpt", [](model_spec &) {}),
         [](llama_model * m) { EXPECT_EQ(m->layers[0].ffn_act, nullptr); }},
        {"persimmon partial rope", with("persimmon", [](model_spec &) {}),
         [](llama_model * m) {
             // The query norm spans 64 values and the rotary count is half of that, so n_rot
             // cannot stand in for the norm's width.
             EXPECT_EQ(m->hparams.n_rot, 32u);
             EXPECT_EQ(m->layers[0].attn_q_norm->ne[0], 64);
         }},
        {"refact dense", with("refact", [](model_spec &) {}),
         [](llama_model * m) { EXPECT_EQ(m->layers[0].ffn_gate_inp, nullptr); }},
    };
    for (const auto & v : variants) {
        SCOPED_TRACE(v.what);
        log_capture cap;
        const std::string path = write_model(v.spec, dir);
        llama_model * model = load(path);
        ASSERT_NE(model, nullptr) << cap.log.all();
        expect_tensors_match(model, build_model(v.spec), model_tensor_names(v.spec));
        v.check(model);
        llama_free_model(model);
    }
}

namespace {
// Describes one load that must fail: edit damages an otherwise valid fixture of arch, and message
// pins the check that has to catch it, since a null model alone would also pass for an unrelated
// failure.
struct refusal {
    const char * what;
    std::string arch;
    void (*edit)(GGUFBuilder &);
    const char * message;  // start of the error text
};
}  // namespace

TEST(ModelRefusals, HostileFilesFailWithAMessage) {
    // Several messages follow from the fixture's numbers. The llama file has 21 tensors, so one
    // extra makes 22 in the file against 21 claimed. With 32 embedding values and 4 heads the
    // rotary count is 8, so 4 is refused. A router in a file without experts is measured against
    // n_expert = 0, hence the expected shape 32 by 0.
    const refusal cases[] = {
        {"missing tensor", "llama", [](GGUFBuilder & b) { b.remove_tensor("blk.1.ffn_up.weight"); },
         "create_tensor: tensor 'blk.1.ffn_up.weight' not found"},
        {"wrong shape", "llama", [](GGUFBuilder & b) { b.reshape_tensor("blk.0.attn_q.weight", {32, 31}); },
         "create_tensor: tensor 'blk.0.attn_q.weight' has wrong shape; expected    32,    32, got    32,    31,     1,     1"},
        {"extra extent", "llama", [](GGUFBuilder & b) { b.reshape_tensor("output_norm.weight", {32, 2}); },
         "create_tensor: tensor 'output_norm.weight' has wrong shape"},
        {"persimmon norm width", "persimmon", [](GGUFBuilder & b) { b.reshape_tensor("blk.0.attn_q_norm.weight", {128}); },
         "create_tensor: tensor 'blk.0.attn_q_norm.weight' has wrong shape"},
        {"unclaimed tensor", "llama", [](GGUFBuilder & b) { b.add_tensor("extra.weight", FT_F32, {4}, std::vector<uint8_t>(16)); },
         "done_getting_tensors: wrong number of tensors; expected 22, got 21"},
        {"zero heads", "llama", [](GGUFBuilder & b) { b.set_u32("llama.attention.head_count", 0); }, "invalid n_head: 0"},
        {"zero kv heads", "llama", [](GGUFBuilder & b) { b.set_u32("llama.attention.head_count_kv", 0); }, "invalid n_head_kv: 0"},
        {"kv heads not dividing", "llama", [](GGUFBuilder & b) { b.set_u32("llama.attention.head_count_kv", 3); },
         "n_head = 4 is not a multiple of n_head_kv = 3"},
        {"too many experts", "llama",
         [](GGUFBuilder & b) { b.set_u32("llama.expert_count", 9); b.set_u32("llama.expert_used_count", 2); },
         "n_expert = 9 exceeds the maximum of 8 experts"},
        {"more used than experts", "llama",
         [](GGUFBuilder & b) { b.set_u32("llama.expert_count", 2); b.set_u32("llama.expert_used_count", 3); },
         "n_expert_used = 3 exceeds n_expert = 2"},
        {"experts without used count", "llama", [](GGUFBuilder & b) { b.set_u32("llama.expert_count", 2); },
         "n_expert = 2 but n_expert_used = 0"},
        {"router without experts", "llama",
         [](GGUFBuilder & b) { b.add_tensor("blk.0.ffn_gate_inp.weight", FT_F32, {32, 4}, std::vector<uint8_t>(512)); },
         "create_tensor: tensor 'blk.0.ffn_gate_inp.weight' has wrong shape; expected    32,     0"},
        {"scaling text", "llama", [](GGUFBuilder & b) { b.set_str("llama.rope.scaling.type", "YaRN"); },
         "unknown rope scaling type: 'YaRN'"},
        {"rotary count", "llama", [](GGUFBuilder & b) { b.set_u32("llama.rope.dimension_count", 4); },
         "invalid n_rot: 4, expected 8"},
        {"baichuan size class", "baichuan", [](GGUFBuilder & b) { b.set_u32("baichuan.block_count", 2); },
         "unsupported baichuan model of 2 layers"},
        {"short score array", "llama",
         [](GGUFBuilder & b) { b.set_arr_f32("tokenizer.ggml.scores", std::vector<float>(10, 0.0f)); },
         "array tokenizer.ggml.scores has 10 elements"},
        {"token types of another type", "llama",
         [](GGUFBuilder & b) {
             // The array is as long as the token list, so its length is in order and the element
             // type is left as the one thing to refuse.
             b.set_arr_f32("tokenizer.ggml.token_type", std::vector<float>(make_tiny_vocab(vocab_kind::spm).tokens.size(), 1.0f));
         },
         "array tokenizer.ggml.token_type has element type f32 but expected type i32"},
        {"tokens not strings", "llama", [](GGUFBuilder & b) { b.set_arr_i32("tokenizer.ggml.tokens", {1, 2, 3}); },
         "array tokenizer.ggml.tokens has element type i32 but expected type str"},
        {"no token list", "llama", [](GGUFBuilder & b) { b.remove_key("tokenizer.ggml.tokens"); }, "key not found in model: tokenizer.ggml.tokens"},
        {"no merges", "gpt2", [](GGUFBuilder & b) { b.remove_key("tokenizer.ggml.merges"); },
         "cannot find tokenizer merges in model file\n"},
        {"unknown architecture", "llama", [](GGUFBuilder & b) { b.set_str("general.architecture", "gptj"); },
         "key not found in model: gptj.context_length"},
    };
    const std::string dir = temp_dir();
    int k = 0;
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        model_spec s;
        s.arch = c.arch;
        GGUFBuilder b = build_model(s);
        c.edit(b);
        const std::string path = dir + "/refused" + std::to_string(k++) + ".gguf";
        ASSERT_TRUE(b.write(path));
        log_capture cap;
        llama_model * model = load(path);
        EXPECT_EQ(model, nullptr);
        llama_free_model(model);
        const std::string want = std::string("llama_model_load: error loading model: ") + c.message;
        EXPECT_TRUE(cap.log.has(want)) << cap.log.all();
        EXPECT_TRUE(cap.log.has("llama_load_model_from_file: failed to load model\n"));
    }
}

TEST(ModelLoad, GptjHasNoTensorSet) {
    model_spec s;
    GGUFBuilder b = build_model(s);
    // A gptj file with the hyper-parameters it needs still has no tensor set here.
    for (const char * k : {"context_length", "embedding_length", "feed_forward_length", "attention.head_count",
                           "attention.head_count_kv", "block_count"}) {
        // Both head counts are 4 and the other sizes 32, so the head checks pass (4 is a multiple
        // of 4) and loading gets as far as choosing tensors. The comparison goes through
        // std::string because == on two char pointers would compare addresses.
        b.set_u32(std::string("gptj.") + k, k == std::string("attention.head_count") || k == std::string("attention.head_count_kv") ? 4 : 32);
    }
    b.set_str("general.architecture", "gptj");
    const std::string path = temp_dir() + "/gptj.gguf";
    ASSERT_TRUE(b.write(path));
    log_capture cap;
    EXPECT_EQ(load(path), nullptr);
    EXPECT_TRUE(cap.log.has("error loading model: unknown architecture\n")) << cap.log.all();
}

TEST(ModelLoad, VocabOnlyLoad) {
    log_capture cap;
    const std::string path = write_model(model_spec{}, temp_dir());
    // The third argument asks for the vocabulary alone. Hyper-parameters and vocabulary are still
    // read and printed, but loading stops before any tensor is created, so size and parameter
    // count are 0 and a lookup by name gives null.
    llama_model * model = load(path, true, true);
    ASSERT_NE(model, nullptr) << cap.log.all();
    EXPECT_TRUE(cap.log.has("llama_model_load: vocab only - skipping tensors\n"));
    EXPECT_TRUE(cap.log.has("llm_load_print_meta: LF token         = "));
    EXPECT_EQ(llama_n_vocab(model), (int) make_tiny_vocab(vocab_kind::spm).tokens.size());
    EXPECT_EQ(llama_model_size(model), 0u);
    EXPECT_EQ(llama_model_n_params(model), 0u);
    EXPECT_EQ(llama_get_model_tensor(model, "output.weight"), nullptr);
    EXPECT_TRUE(model->tensors_by_name.empty());
    llama_free_model(model);
    // Freeing null must be harmless, which lets failure paths call it without a check.
    llama_free_model(nullptr);
}

TEST(ModelLoad, ProgressAndCancel) {
    const std::string path = write_model(model_spec{}, temp_dir());
    // Shared with the callback through progress_callback_user_data as a bare pointer, so it must
    // outlive the load call. The callback itself cannot capture, as it converts to a C function
    // pointer.
    struct run {
        std::vector<float> seen;
        bool stop_first = false;
        bool stop_last = false;
    };
    for (int mode = 0; mode < 3; mode++) {
        run r;
        r.stop_first = mode == 1;
        r.stop_last = mode == 2;
        llama_model_params p = llama_model_default_params();
        p.progress_callback_user_data = &r;
        p.progress_callback = [](float progress, void * ud) {
            run * rr = static_cast<run *>(ud);
            rr->seen.push_back(progress);
            if (rr->stop_first) return false;
            if (rr->stop_last && progress >= 1.0f) return false;
            return true;
        };
        log_capture cap;
        llama_model * model = llama_load_model_from_file(path.c_str(), p);
        ASSERT_FALSE(r.seen.empty());
        EXPECT_FLOAT_EQ(r.seen.front(), 0.0f);
        if (mode == 0) {
            ASSERT_NE(model, nullptr);
            EXPECT_FLOAT_EQ(r.seen.back(), 1.0f);
            for (size_t i = 1; i < r.seen.size(); i++) EXPECT_GE(r.seen[i], r.seen[i - 1]);
            llama_free_model(model);
        } else {
            EXPECT_EQ(model, nullptr);
            // Stopping at once leaves one call. Stopping at 1.0 leaves one call for each of the 21
            // tensors plus the final one, 22 in all. Since the callback returns false at the first
            // value of 1.0 or more, the earlier 21 were all below it.
            EXPECT_EQ(r.seen.size(), mode == 1 ? 1u : model_tensor_names(model_spec{}).size() + 1);
            EXPECT_TRUE(cap.log.has("llama_load_model_from_file: cancelled model load\n"));
            // Cancelling is not reported as an error: the result is null just as for a bad file,
            // and the log is what tells them apart.
            EXPECT_FALSE(cap.log.has("error loading model"));
        }
    }
}

TEST(ModelLoad, DefaultProgressWritesDots) {
    log_capture cap;
    unsigned counter = 0;
    // The counter carries the last whole percentage between calls. 0.004 rounds down to 0 percent
    // and prints nothing, the first 0.5 is above 0 and adds one dot, the second repeats 50 and is
    // silent, and 1.0 adds the last dot with its newline.
    const std::pair<float, const char *> steps[] = {{0.004f, ""}, {0.5f, "."}, {0.5f, ""}, {1.0f, ".\n"}};
    for (const auto & [p, out] : steps) {
        cap.log.lines.clear();
        EXPECT_TRUE(llama_default_progress_callback(p, &counter));
        EXPECT_EQ(cap.log.all(), out) << p;
    }
}

TEST(ModelLoad, PlacementArithmetic) {
    // Two devices weighted 3:1, 32 layers offloaded of 32.
    const float ts[16] = {3, 1};
    // The weights are added up in order and divided by their total: 3 / 4 = 0.75 and 4 / 4 = 1.
    std::vector<float> sp = llama_layer_split_points(ts, 2, {});
    ASSERT_EQ(sp.size(), 2u);
    EXPECT_FLOAT_EQ(sp[0], 0.75f);
    EXPECT_FLOAT_EQ(sp[1], 1.0f);
    // A device owns the range below its split point. Layer 23 of 32 lies at 0.719, under 0.75, and
    // goes to device 0; layer 24 lies exactly on 0.75 and belongs to the next device.
    EXPECT_EQ(llama_split_device_of(sp, 23.0f / 32), 0);
    EXPECT_EQ(llama_split_device_of(sp, 24.0f / 32), 1);
    // No weights: the devices' memory decides; equal memory splits in half.
    sp = llama_layer_split_points(nullptr, 2, {8e9f, 8e9f});
    EXPECT_FLOAT_EQ(sp[0], 0.5f);
    // With 33 steps no layer falls on the split point itself: 16 / 33 is 0.485 and 17 / 33 is
    // 0.515, on either side of the half.
    EXPECT_EQ(llama_split_device_of(sp, 16.0f / 33), 0);
    EXPECT_EQ(llama_split_device_of(sp, 17.0f / 33), 1);
    EXPECT_EQ(llama_split_device_of(sp, 32.0f / 33), 1);
    const float zeros[16] = {};
    // Weights that are all zero count as not given, so there is no division by a zero total;
    // memory decides, 1 / 4 = 0.25.
    sp = llama_layer_split_points(zeros, 2, {1.0f, 3.0f});
    EXPECT_FLOAT_EQ(sp[0], 0.25f);
    EXPECT_TRUE(llama_layer_split_points(ts, 0, {}).empty());
    EXPECT_EQ(llama_split_device_of({}, 0.5f), 0);
}

TEST(ModelLoad, OffloadRequestsWithoutDeviceStayOnTheHost) {
    const std::string path = write_model(model_spec{}, temp_dir());
    for (int split : {0, 1, 2}) {
        for (int main_gpu : {-1, 0, 5}) {
            llama_model_params p = llama_model_default_params();
            // 99 is more than the model has, so the count is capped at 3: two repeating layers and
            // one for the non-repeating part.
            p.n_gpu_layers = 99;
            p.split_mode = (llama_split_mode) split;
            p.main_gpu = main_gpu;
            p.progress_callback = [](float, void *) { return true; };
            log_capture cap;
            llama_model * model = llama_load_model_from_file(path.c_str(), p);
            ASSERT_NE(model, nullptr) << cap.log.all();
            EXPECT_EQ(model->bufs.size(), 1u);
            EXPECT_TRUE(cap.log.has("llm_load_tensors: offloaded 3/3 layers to GPU\n"));
            EXPECT_TRUE(cap.log.has("llm_load_tensors: offloading non-repeating layers to GPU\n"));
            llama_free_model(model);
        }
    }
}

TEST(ModelLoad, RealStoriesModel) {
    LECTERN_BUNDLED_MODEL(path, "stories260K.gguf");
    for (bool mmap : {true, false}) {
        log_capture cap;
        llama_model * model = load(path, mmap);
        ASSERT_NE(model, nullptr) << cap.log.all();
        EXPECT_EQ(llama_n_vocab(model), 512);
        EXPECT_EQ(llama_n_embd(model), 64);
        EXPECT_EQ(llama_n_ctx_train(model), 512);
        EXPECT_EQ(model->hparams.n_layer, 5u);
        EXPECT_EQ(model->hparams.n_head_kv, 4u);
        EXPECT_EQ(model->vocab.type, LLAMA_VOCAB_TYPE_SPM);
        EXPECT_EQ(model->vocab.linefeed_id, 13);
        char buf[64];
        EXPECT_GT(llama_model_meta_val_str(model, "general.architecture", buf, sizeof buf), 0);
        EXPECT_STREQ(buf, "llama");
        ggml_tensor * out = llama_get_model_tensor(model, "output.weight");
        ggml_tensor * emb = llama_get_model_tensor(model, "token_embd.weight");
        ASSERT_NE(out, nullptr);
        ASSERT_NE(emb, nullptr);
        // This file's output matrix and embedding hold the same bytes, so the comparison must
        // succeed whether the data is mapped or read.
        EXPECT_EQ(std::memcmp(out->data, emb->data, ggml_nbytes(emb)), 0);
        llama_free_model(model);
    }
}

TEST(ModelLoad, MetadataPrintFormatsSizesAndSkipsIdsOutsideTheVocabulary) {
    const std::string path = write_model(model_spec{}, temp_dir());
    llama_model_loader ml(path, false, nullptr);
    llama_model model;
    // llm_load_arch is bypassed here, so the architecture is set by hand before llm_read_hparams,
    // which needs it to build key names.
    model.arch = LLM_ARCH_LLAMA;
    llm_read_hparams(ml, model);
    // Three tokens: the default newline id 13 lies outside and is not shown.
    model.vocab.id_to_token = {{"<unk>", 0.0f, LLAMA_TOKEN_TYPE_UNKNOWN}, {"<s>", 0.0f, LLAMA_TOKEN_TYPE_CONTROL},
                               {"</s>", 0.0f, LLAMA_TOKEN_TYPE_CONTROL}};
    // One id is too high and one negative, so both ends of the range check are covered. BOS keeps
    // its default of 1, which names '<s>'.
    model.vocab.eos_id = 99;
    model.vocab.unk_id = -7;
    // Bits per weight are bytes times 8 over elements: 3825065984 * 8 / 6738415616 = 4.54. The
    // unit of the count follows the value before rounding, so 999999 stays in K and prints as
    // 1000.00 K.
    const struct {
        int64_t elements;
        uint64_t bytes;
        const char * params;
        const char * size;
    } cases[] = {
        {6738415616LL, 3825065984ULL, "model params     = 6.74 B\n", "model size       = 3.56 GiB (4.54 BPW) \n"},
        {999999, (uint64_t) 1 << 30, "model params     = 1000.00 K\n", "model size       = 1.00 GiB (8589.94 BPW) \n"},
        {2000000, 1048576, "model params     = 2.00 M\n", "model size       = 1.00 MiB (4.19 BPW) \n"},
        {1500000000000LL, 1048576, "model params     = 1.50 T\n", "model size       = 1.00 MiB (0.00 BPW) \n"},
    };
    for (const auto & c : cases) {
        // The printed totals come from these two loader fields, so models of billions of weights
        // are covered without such files.
        ml.n_elements = c.elements;
        ml.n_bytes = c.bytes;
        log_capture cap;
        llm_load_print_meta(ml, model);
        EXPECT_TRUE(cap.log.has(std::string("llm_load_print_meta: ") + c.params)) << cap.log.all();
        EXPECT_TRUE(cap.log.has(std::string("llm_load_print_meta: ") + c.size)) << cap.log.all();
        EXPECT_TRUE(cap.log.has("llm_load_print_meta: BOS token        = 1 '<s>'\n"));
        EXPECT_FALSE(cap.log.has("EOS token"));
        EXPECT_FALSE(cap.log.has("UNK token"));
        EXPECT_FALSE(cap.log.has("LF token"));
        EXPECT_TRUE(cap.log.has("llm_load_print_meta: format           = GGUF V3 (latest)\n"));
        EXPECT_TRUE(cap.log.has("llm_load_print_meta: vocab type       = SPM\n"));
    }
}

TEST(ModelLoad, LockedLoadsStillSucceed) {
    const std::string path = write_model(model_spec{}, temp_dir());
    for (bool mmap : {true, false}) {
        llama_model_params p = llama_model_default_params();
        p.use_mmap = mmap;
        p.use_mlock = true;
        p.progress_callback = [](float, void *) { return true; };
        log_capture cap;  // a refused lock is only a warning
        llama_model * model = llama_load_model_from_file(path.c_str(), p);
        ASSERT_NE(model, nullptr) << cap.log.all();
        // Locking must not change the load mode: the model holds a mapping only after a mapped
        // load.
        EXPECT_EQ(model->mapping != nullptr, mmap);
        llama_free_model(model);
    }
}

// A layer count the file's metadata could not describe (a record per tensor, a tensor or more
// per layer) is refused before anything is sized by it; a vocabulary-only load, which sizes
// nothing by it, still works.
TEST(ModelRefusals, LayerCountBeyondTheFileIsRefusedFirst) {
    const std::string dir = temp_dir();
    // 0xFFFFFFFF wraps to 0 when one is added in 32 bits, so a size computed from n_layer + 1
    // could look small; 100000 does not wrap but is far more than about 8 KB of metadata can
    // describe.
    for (const uint32_t n_layer : {0xFFFFFFFFu, 100000u}) {
        SCOPED_TRACE(n_layer);
        GGUFBuilder b = build_model(model_spec{});  // about 8 KB of metadata
        b.set_u32("llama.block_count", n_layer);
        const std::string path = dir + "/layers" + std::to_string(n_layer) + ".gguf";
        ASSERT_TRUE(b.write(path));
        {
            log_capture cap;
            EXPECT_EQ(load(path), nullptr);
            EXPECT_TRUE(cap.log.has("llama_model_load: error loading model: n_layer = " + std::to_string(n_layer) +
                                    " is more than "))
                << cap.log.all();
        }
        log_capture cap;
        llama_model * vocab = load(path, true, true);
        EXPECT_NE(vocab, nullptr) << cap.log.all();
        llama_free_model(vocab);
    }
}

// The stated file type is read as a number and taken only when a file type can hold it; other
// values are treated as not stated, and the type is guessed from the tensors.
TEST(ModelLoad, FileTypeCodesOutsideTheTypeAreGuessed) {
    const std::string dir = temp_dir();
    // code is written as the stated file type and desc_end is how the description must end. 1026
    // is the 1024 mark for guessed plus code 2 and is accepted as Q4_0; 5 fits the type but has no
    // name; 15 is taken at its word although the tensors are F32.
    struct Case {
        uint32_t code;
        const char * desc_end;
    } cases[] = {
        {268435456u, "all F32 (guessed)"},
        {0xFFFFFFFFu, "all F32 (guessed)"},
        {2048u, "all F32 (guessed)"},
        {1024u + 2u, "Q4_0 (guessed)"},
        {5u, "unknown, may not work"},
        {15u, "Q4_K - Medium"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.code);
        GGUFBuilder b = build_model(model_spec{});
        b.set_u32("general.file_type", c.code);
        const std::string path = dir + "/ftype" + std::to_string(c.code) + ".gguf";
        ASSERT_TRUE(b.write(path));
        log_capture cap;
        llama_model * model = load(path);
        ASSERT_NE(model, nullptr) << cap.log.all();
        char desc[128];
        llama_model_desc(model, desc, sizeof desc);
        const std::string d = desc;
        // std::min keeps the start position from wrapping below 0 when the description is shorter
        // than the expected ending. substr would throw on such a position; this way the whole text
        // is compared and shown.
        EXPECT_EQ(d.substr(d.size() - std::min(d.size(), strlen(c.desc_end))), c.desc_end) << d;
        llama_free_model(model);
    }
}

// A tensor whose type its role cannot take (a norm or bias that is not f32, a matrix of integers
// or of a type without a dot product) is refused at load, not at the first decode.
TEST(ModelRefusals, TensorTypesTheirRoleCannotTakeAreRefused) {
    const std::string dir = temp_dir();
    // bytes must fit the type and shape, so that the type is what gets refused: 32 f16 values take
    // 64 bytes, 32 * 32 i32 values 4096, and 32 * 64 = 2048 q8_1 values make 64 blocks of 40
    // bytes, 2560.
    struct Case {
        const char * tensor;
        uint32_t type;
        std::vector<int64_t> ne;
        uint64_t bytes;
        const char * message;
    } cases[] = {
        {"blk.0.ffn_norm.weight", FT_F16, {32}, 64, "tensor 'blk.0.ffn_norm.weight' has type f16, which a tensor of 1 dimension cannot have"},
        {"output_norm.weight", 18 /* i8 */, {32}, 32, "tensor 'output_norm.weight' has type i8"},
        {"blk.1.attn_q.weight", 20 /* i32 */, {32, 32}, 4096, "tensor 'blk.1.attn_q.weight' has type i32, which a tensor of 2 dimensions cannot have"},
        {"blk.0.ffn_up.weight", 9 /* q8_1 */, {32, 64}, 2048 / 32 * 40, "tensor 'blk.0.ffn_up.weight' has type q8_1"},
    };
    int k = 0;
    for (const Case & c : cases) {
        SCOPED_TRACE(c.tensor);
        GGUFBuilder b = build_model(model_spec{});
        // Replacing the tensor under the same name and shape keeps the tensor count right, so
        // neither the missing-tensor check nor the count check can be what fails.
        b.remove_tensor(c.tensor);
        b.add_tensor(c.tensor, c.type, c.ne, std::vector<uint8_t>(c.bytes, 0));
        const std::string path = dir + "/types" + std::to_string(k++) + ".gguf";
        ASSERT_TRUE(b.write(path));
        log_capture cap;
        llama_model * model = load(path);
        EXPECT_EQ(model, nullptr);
        llama_free_model(model);
        EXPECT_TRUE(cap.log.has(std::string("error loading model: create_tensor: ") + c.message)) << cap.log.all();
    }
}
