// LoRA adapters on the llama runtime of the GGJT era: a merged pair changes its weight by
// scale·B·A (from the base model's copy when one is named, stored in the weight's own type), and
// an adapter that fails any check leaves the model computing exactly what it did.
#include "fixtures/llama_v2_model_writer.h"
#include "fixtures/lora_adapter_writer.h"
#include "otherarch/llama_v2/llama_v2-impl.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace lectern_fixture;

// widen decodes quantized weights with the dequantize_row entry of the table returned here, so the
// tests read a block with the runtime's own routine and not with a second copy of the format.
extern "C" ggml_v2_quantize_fns ggml_v2_active_quantize_fns(enum ggml_v2_type type);

namespace {

struct free_context {
    void operator()(llama_v2_context * c) const { llama_v2_free(c); }
};
using context_ptr = std::unique_ptr<llama_v2_context, free_context>;

// The search goes on one character after each hit, so overlapping hits count separately: "aa"
// occurs twice in "aaa".
size_t count_of(const std::string & text, const std::string & part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// Returns the model's own tensor, not a copy, so a later merge shows through the pointer. An
// unknown name gives null, and the callers use the result unchecked, so they pass names taken from
// the model.
ggml_v2_tensor * weight(llama_v2_context * ctx, const std::string & name) {
    for (auto & kv : ctx->model.tensors_by_name) {
        if (kv.first == name) return kv.second;
    }
    return nullptr;
}

// Gives the weights as doubles so that the expected sums can be formed without rounding to f32 at
// each step. A quantized tensor is decoded in one call over all its elements, which works because
// its rows are whole blocks laid end to end.
std::vector<double> widen(const ggml_v2_tensor * t) {
    const int64_t n = ggml_v2_nelements(t);
    std::vector<float> f(static_cast<size_t>(n));
    if (t->type == GGML_V2_TYPE_F32) {
        std::memcpy(f.data(), t->data, size_t(n) * 4);
    } else if (t->type == GGML_V2_TYPE_F16) {
        for (int64_t i = 0; i < n; i++) f[i] = ggml_v2_fp16_to_fp32(((const ggml_v2_fp16_t *) t->data)[i]);
    } else {
        ggml_v2_active_quantize_fns(t->type).dequantize_row(t->data, f.data(), int(n));
    }
    return std::vector<double>(f.begin(), f.end());
}

// Keeps raw bytes, not floats, so comparing two snapshots asks for bit equality in every tensor of
// the model, whatever its type.
std::map<std::string, std::vector<uint8_t>> snapshot(llama_v2_context * ctx) {
    std::map<std::string, std::vector<uint8_t>> s;
    for (auto & kv : ctx->model.tensors_by_name) {
        const uint8_t * p = static_cast<const uint8_t *>(kv.second->data);
        s[kv.first].assign(p, p + ggml_v2_nbytes(kv.second));
    }
    return s;
}

const std::vector<llama_v2_token> prompt = {1, 5, 9, 3, 7};

// The last token's logits of a fresh pass over the prompt.
std::vector<float> logits_of(llama_v2_context * ctx) {
    // Evaluation starts at position 0, so a pass does not build on the cache entries of an earlier
    // one and two calls on unchanged weights can be compared exactly.
    EXPECT_EQ(llama_v2_eval(ctx, prompt.data(), int(prompt.size()), 0, 2), 0);
    const float * l = llama_v2_get_logits(ctx);
    return std::vector<float>(l, l + llama_v2_n_vocab(ctx));
}

// The weight matrices of the fixture with their extents (n_in, n_out).
struct weight_shape {
    std::string name;
    int n_in, n_out;
};

class V2Lora : public ::testing::Test {
protected:
    // load() changes the quantization switch, which lives outside the fixture. Its value is saved
    // before each test and put back in TearDown, which runs after a failed assertion too, so later
    // tests see the old setting.
    void SetUp() override {
        dir_ = lectern_test::temp_dir();
        saved_switch_ = GetQuantsUnshuffled();
    }
    void TearDown() override { SetQuantsUnshuffled(saved_switch_); }

    context_ptr load(uint32_t weight_type = GGML_V2_TYPE_F32, bool mmap = false,
                     llama_v2_era era = llama_v2_era::ggjt1, const std::string & name = "m.bin") {
        llama_v2_fixture_spec spec;
        spec.era = era;
        spec.weight_type = weight_type;
        // The switch is set before the model is loaded and stays for whatever follows. A test that
        // holds several quantized models must therefore load them from eras on the same side of
        // ggjt2.
        SetQuantsUnshuffled(era >= llama_v2_era::ggjt2);
        // path_ holds the path of the latest model only. A test that needs an earlier one, as the
        // base model case does, has to copy it before loading again.
        path_ = write_llama_v2_model(spec, dir_, name);
        auto p = llama_v2_context_default_params();
        p.n_ctx = 16;
        // Mapping is off unless asked for: the merge writes into the weights, and it refuses
        // weights that lie in the read-only mapping.
        p.use_mmap = mmap;
        p.progress_callback = [](float, void *) {};
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        context_ptr ctx(llama_v2_init_from_file(path_.c_str(), p));
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(ctx);
        return ctx;
    }
    // Selects the two-dimensional tensors whose name begins with "layers.", which leaves out the
    // norms, the embedding and the output matrix. They come in the model's own order, so an index
    // such as ws[5] means the same weight in models built alike.
    std::vector<weight_shape> matrices(llama_v2_context * ctx) const {
        std::vector<weight_shape> out;
        for (auto & kv : ctx->model.tensors_by_name) {
            if (kv.second->n_dims == 2 && kv.first.rfind("layers.", 0) == 0) {
                out.push_back({kv.first, int(kv.second->ne[0]), int(kv.second->ne[1])});
            }
        }
        return out;
    }
    // Calls without a name share adapter.bin, so a path returned earlier leads to whatever was
    // written there last.
    std::string write(const lora_adapter & a, const std::string & name = "adapter.bin") {
        const std::string p = dir_ + "/" + name;
        write_bytes(p, a.bytes());
        return p;
    }
    // Runs the call with standard error captured into err_.
    int apply(llama_v2_context * ctx, const std::string & adapter, const char * base = nullptr, int n_threads = 2) {
        // err_ is replaced on each call, so the checks on the messages must come before the next
        // apply.
        testing::internal::CaptureStderr();
        const int rc = llama_v2_apply_lora_from_file(ctx, adapter.c_str(), base, n_threads);
        err_ = testing::internal::GetCapturedStderr();
        return rc;
    }
    std::string dir_, path_, err_;
    bool saved_switch_ = false;
};

// Twelve pairs over every weight matrix kind; rank 4 sums of products of values below 0.5 in f32
// stay within a few ulps of values below 2.
TEST_F(V2Lora, MergedWeightsAreTheScaledProductAboveTheOldOnes) {
    struct scale_case {
        int32_t r, alpha;
        const char * scaling_text;
    };
    for (const scale_case sc : {scale_case{4, 8, "scaling = 2.00"}, scale_case{4, 4, "scaling = 1.00"}}) {
        SCOPED_TRACE(sc.scaling_text);
        context_ptr ctx = load();
        const auto before = snapshot(ctx.get());
        const std::vector<weight_shape> ws = matrices(ctx.get());
        ASSERT_GE(ws.size(), 12u);
        lora_adapter a;
        a.r = sc.r;
        a.alpha = sc.alpha;
        // Holds each pair as A then B, whatever order the file uses, because the expected product
        // further down needs to know which half is which.
        std::vector<std::pair<lora_record, lora_record>> pairs;
        for (size_t i = 0; i < 12; i++) {
            pairs.push_back(lora_pair_for(ws[i].name, ws[i].n_in, ws[i].n_out, 4, uint32_t(100 + 2 * i)));
            // Some pairs stored as f16, some arriving B first.
            if (i % 3 == 1) pairs.back().first.type = pairs.back().second.type = 1;
            // Pairs 2, 6 and 10 arrive B first, while 1, 4, 7 and 10 are stored as f16. Pair 10 is
            // in both groups, so the two variations are also tried together.
            if (i % 4 == 2) {
                a.recs.push_back(pairs.back().second);
                a.recs.push_back(pairs.back().first);
            } else {
                a.recs.push_back(pairs.back().first);
                a.recs.push_back(pairs.back().second);
            }
        }
        const std::string file = write(a);
        ASSERT_EQ(apply(ctx.get(), file), 0) << err_;
        EXPECT_NE(err_.find("llama_v2_apply_lora_from_file_internal: applying lora adapter from '" + file +
                            "' - please wait ..."), std::string::npos) << err_;
        EXPECT_NE(err_.find(std::string("llama_v2_apply_lora_from_file_internal: r = 4, alpha = ") +
                            std::to_string(sc.alpha) + ", " + sc.scaling_text), std::string::npos) << err_;
        EXPECT_NE(err_.find("... done ("), std::string::npos) << err_;

        // The division is done in f32 and widened afterwards. Both cases are exact: 8 / 4 = 2 and
        // 4 / 4 = 1.
        const double scale = double(float(sc.alpha) / float(sc.r));
        for (size_t i = 0; i < 12; i++) {
            std::vector<uint8_t> old = before.at(ws[i].name);
            std::vector<double> want(old.size() / 4);
            // The snapshot holds bytes of an f32 model, four to a value, so each weight is copied
            // out with memcpy before the product is added to it in double precision.
            for (size_t e = 0; e < want.size(); e++) {
                float f;
                std::memcpy(&f, &old[e * 4], 4);
                want[e] = f;
            }
            lora_add_product(want, pairs[i].first, pairs[i].second, scale);
            const std::vector<double> got = widen(weight(ctx.get(), ws[i].name));
            ASSERT_EQ(got.size(), want.size());
            // Between 1 and 2 neighbouring floats lie about 1.2e-7 apart, so 4e-6 allows some 33
            // such steps. A wrong scale or a swapped half would be off by far more.
            for (size_t e = 0; e < got.size(); e++) ASSERT_NEAR(got[e], want[e], 4e-6) << ws[i].name << " " << e;
        }
        // Weights the adapter does not name must keep their exact bytes. Taking the first twelve
        // entries here relies on the size assertion near the top of the loop.
        for (const auto & kv : snapshot(ctx.get())) {
            const bool adapted = std::any_of(ws.begin(), ws.begin() + 12, [&](const weight_shape & w) {
                return w.name == kv.first;
            });
            if (!adapted) {
                EXPECT_EQ(kv.second, before.at(kv.first)) << kv.first;
            }
        }

        // The thread count does not change a bit of the merged weights.
        context_ptr one = load();
        ASSERT_EQ(apply(one.get(), file, nullptr, 1), 0) << err_;
        EXPECT_TRUE(snapshot(one.get()) == snapshot(ctx.get()));
    }
}

// The dots: one after every fourth applied weight, before " done".
TEST_F(V2Lora, ProgressDotsCountTheAppliedWeights) {
    context_ptr ctx = load();
    const std::vector<weight_shape> ws = matrices(ctx.get());
    // Three weights give 3 / 4 = 0 dots and twelve give 3, so the test covers both an empty row
    // and a full one. Both adapters go onto the same model, which does no harm because only the
    // messages are examined.
    for (const size_t n : {size_t(3), size_t(12)}) {
        lora_adapter a;
        for (size_t i = 0; i < n; i++) {
            const auto p = lora_pair_for(ws[i].name, ws[i].n_in, ws[i].n_out, 2, uint32_t(7 + i));
            a.recs.push_back(p.first);
            a.recs.push_back(p.second);
        }
        ASSERT_EQ(apply(ctx.get(), write(a)), 0) << err_;
        const size_t done = err_.find(" done (");
        ASSERT_NE(done, std::string::npos);
        // The dots are the text between the last line break before " done (" and that text itself.
        // With no line break in front, rfind gives npos, npos + 1 wraps to 0, and the piece starts
        // at the beginning of the output.
        const size_t line = err_.rfind('\n', done);
        EXPECT_EQ(err_.substr(line + 1, done - line - 1), std::string(n / 4, '.')) << err_;
    }
}

// A quantized model takes the sum of the base model's weight and the product, quantized into its
// own type: within half a quantization step of the exact sum. Without a base model the quantized
// weights themselves are adapted, with the quality warning once.
TEST_F(V2Lora, QuantizedModelsMergeFromTheBaseModelOrWarnOnce) {
    for (const uint32_t type : {uint32_t(GGML_V2_TYPE_Q8_0), uint32_t(GGML_V2_TYPE_Q4_0)}) {
        SCOPED_TRACE(type);
        context_ptr f32 = load(GGML_V2_TYPE_F32, false, llama_v2_era::ggjt2, "base.bin");
        // Copied now because the next load overwrites path_ with the quantized model's path.
        const std::string base_path = path_;
        context_ptr q = load(type, false, llama_v2_era::ggjt2, "q.bin");
        const std::vector<weight_shape> ws = matrices(q.get());
        lora_adapter a;
        std::vector<std::pair<lora_record, lora_record>> pairs;
        for (size_t i : {size_t(0), size_t(5)}) {
            pairs.push_back(lora_pair_for(ws[i].name, ws[i].n_in, ws[i].n_out, 4, uint32_t(40 + i)));
            a.recs.push_back(pairs.back().first);
            a.recs.push_back(pairs.back().second);
        }
        const std::string file = write(a);

        ASSERT_EQ(apply(q.get(), file, base_path.c_str()), 0) << err_;
        EXPECT_NE(err_.find("loading base model from '" + base_path + "'"), std::string::npos) << err_;
        EXPECT_EQ(err_.find("warning: using a lora adapter with a quantized model"), std::string::npos) << err_;
        const int qk = 32;
        for (size_t p = 0; p < pairs.size(); p++) {
            // The suffix .loraA has six characters, and cutting it off leaves the name of the
            // weight.
            const std::string & name = pairs[p].first.name.substr(0, pairs[p].first.name.size() - 6);
            const ggml_v2_tensor * t = weight(q.get(), name);
            ASSERT_EQ(int(t->type), int(type));
            std::vector<double> want = widen(weight(f32.get(), name));
            // The expected value starts from the f32 weights, not from the quantized ones, since a
            // named base model is what the sum is built on. The factor 2.0 is the scale of an
            // adapter whose r and alpha are left at their defaults.
            lora_add_product(want, pairs[p].first, pairs[p].second, 2.0);
            const std::vector<double> got = widen(t);
            const double levels = type == GGML_V2_TYPE_Q8_0 ? 127 : 8;
            // Each block of 32 values has its own scale, so the tolerance has to be worked out per
            // block from the largest expected magnitude in it.
            for (size_t b = 0; b < got.size(); b += qk) {
                double amax = 0;
                for (size_t i = b; i < b + qk; i++) amax = std::max(amax, std::fabs(want[i]));
                // q4_0 maps the value of largest magnitude to -8, so its step is amax / 8 and a
                // value may land a whole step away at the clamped end.
                const double tol = (type == GGML_V2_TYPE_Q8_0 ? 0.5 : 1.0) * amax / levels * 1.01 + 1e-6;
                // For a block whose largest magnitude is 1, q8_0 may be off by 0.5 / 127 * 1.01,
                // about 0.004, and q4_0 by 1 / 8 * 1.01, about 0.126. The added 1e-6 keeps a block
                // of zeros from having a tolerance of zero.
                for (size_t i = b; i < b + qk; i++) ASSERT_NEAR(got[i], want[i], tol) << name << " " << i;
            }
        }

        // A fresh model is needed because q already carries the adapter. The adapter has two
        // pairs, so a count of one shows that the warning is not repeated for each weight.
        context_ptr q2 = load(type, false, llama_v2_era::ggjt2, "q2.bin");
        const auto before = widen(weight(q2.get(), ws[0].name));
        ASSERT_EQ(apply(q2.get(), file), 0) << err_;
        EXPECT_EQ(count_of(err_, "warning: using a lora adapter with a quantized model may result in poor quality, "
                                 "use a f16 or f32 base model with --lora-base"), 1u) << err_;
        EXPECT_NE(widen(weight(q2.get(), ws[0].name)), before);
    }
}

// Each broken adapter starts with a good pair: the refusal found later must leave every weight,
// and so the logits, as they were.
TEST_F(V2Lora, BrokenAdaptersAreRefusedAndChangeNothing) {
    context_ptr ctx = load();
    const std::vector<weight_shape> ws = matrices(ctx.get());
    const auto good = lora_pair_for(ws[0].name, ws[0].n_in, ws[0].n_out, 4, 1);
    const weight_shape & w2 = ws[5];
    const auto other = lora_pair_for(w2.name, w2.n_in, w2.n_out, 4, 2);
    // Puts the good pair in front of the given records. A loader that merged pairs as it read them
    // would already have changed ws[0] by the time it met the fault.
    auto with = [&](std::vector<lora_record> extra) {
        lora_adapter a;
        a.recs = {good.first, good.second};
        a.recs.insert(a.recs.end(), extra.begin(), extra.end());
        return a;
    };
    // Cases keep finished bytes and not adapters, because the files cut short at the end cannot be
    // described by a list of records.
    struct bad_case {
        const char * what;
        std::string message;
        std::vector<uint8_t> bytes;
    };
    std::vector<bad_case> cases;
    auto add = [&](const char * what, const std::string & msg, const lora_adapter & a) {
        cases.push_back({what, msg, a.bytes()});
    };
    const std::string fn = "llama_v2_apply_lora_from_file_internal: ";
    {
        lora_adapter a = with({});
        a.magic = 0x67676c62u;
        add("bad magic", fn + "bad file magic\n", a);
        a = with({});
        a.version = 2;
        add("version 2", fn + "unsupported file version\n", a);
        a = with({});
        a.r = 0;
        add("rank 0", fn + "invalid lora rank 0\n", a);
    }
    {
        lora_record r3 = other.first;
        r3.n_dims = 3;
        add("three dimensions", fn + "unsupported tensor dimension 3\n", with({r3}));
        lora_record t2 = other.first;
        t2.type = 2;
        add("data type 2", fn + "invalid tensor data type '2'\n", with({t2}));
        lora_record empty = other.first;
        empty.name = "";
        add("empty name", fn + "invalid tensor name length 0\n", with({empty}));
        lora_record longname = other.first;
        // 1019 characters plus the six of .loraA make 1025. The same message covers a name of
        // length 0.
        longname.name = std::string(1019, 'x') + ".loraA";
        add("1025-byte name", fn + "invalid tensor name length 1025\n", with({longname}));
        lora_record notlora = other.first;
        notlora.name = w2.name + ".A";
        add("not a lora name", fn + "error: '" + notlora.name + "' is not a lora tensor\n", with({notlora}));
        lora_record unknown = other.first;
        unknown.name = "layers.9.attention.wq.weight.loraA";
        add("unknown tensor", fn + "unknown tensor 'layers.9.attention.wq.weight.loraA' in lora adapter\n",
            with({unknown}));
        lora_record zero = other.first;
        // The data is cleared along with the extent, so the record agrees with itself and the
        // refusal is about the extent, not about missing or surplus bytes.
        zero.ne0 = 0;
        zero.data.clear();
        add("no extent", "invalid extents 0 x ", with({zero}));
        // Only the B half of a rank 3 pair is taken and joined with the rank 4 A half of the same
        // weight. Each half is sound by itself, so the fault can be seen only when the two are
        // matched.
        const lora_record rank_b = lora_pair_for(w2.name, w2.n_in, w2.n_out, 3, 9).second;
        add("A.ne0 differs from B.ne0", fn + "error: the two halves of '" + w2.name + "' have ranks 4 and 3\n",
            with({other.first, rank_b}));
        // Here the halves agree with each other but are 32 columns too wide for the weight. The
        // message gives the model's extent first and the adapter's second.
        const auto wrong = lora_pair_for(w2.name, w2.n_in + 32, w2.n_out, 4, 3);
        add("wrong shape",
            fn + "incompatible tensor dimensions (" + std::to_string(w2.n_in) + " and " +
                std::to_string(w2.n_in + 32) + "); are you sure that this adapter is for this model?\n",
            with({wrong.first, wrong.second}));
    }
    {
        // The size of a file with just the header and the good pair is the offset at which the
        // next record begins. The cuts below are measured from it: 8 bytes end inside the 20-byte
        // record header, and 20 + 10 bytes end ten characters into the name.
        const size_t rec_start = with({}).bytes().size();
        std::vector<uint8_t> b = with({other.first, other.second}).bytes();
        b.resize(b.size() - 5);
        cases.push_back({"data cut short", "runs past the end of the lora adapter", b});
        b = with({other.first}).bytes();
        b.resize(rec_start + 8);
        cases.push_back({"cut inside a record header", "ends inside a tensor record", b});
        b = with({other.first}).bytes();
        b.resize(rec_start + 20 + 10);
        cases.push_back({"cut inside a name", "ends inside a tensor record", b});
    }

    // Taken once, before the first case. One model serves all the cases, which works because each
    // case must leave it as it was, and a change made by one would show at once.
    const std::vector<float> logits = logits_of(ctx.get());
    const auto weights = snapshot(ctx.get());
    const std::string path = dir_ + "/bad.bin";
    for (const bad_case & c : cases) {
        SCOPED_TRACE(c.what);
        write_bytes(path, c.bytes);
        EXPECT_EQ(apply(ctx.get(), path), 1);
        EXPECT_NE(err_.find(c.message), std::string::npos) << err_;
        EXPECT_EQ(err_.find(" done ("), std::string::npos) << err_;
        // The bytes are compared to show that no weight was touched, and the logits to show that
        // the model still computes the same from whatever else it holds.
        EXPECT_TRUE(snapshot(ctx.get()) == weights);
        EXPECT_EQ(logits_of(ctx.get()), logits);
    }

    // Files that cannot be opened, and a base model without the weight.
    EXPECT_EQ(apply(ctx.get(), dir_ + "/missing.bin"), 1);
    EXPECT_NE(err_.find(fn + "failed to open '" + dir_ + "/missing.bin'\n"), std::string::npos) << err_;
    const std::string good_file = write(with({}));
    EXPECT_EQ(apply(ctx.get(), good_file, (dir_ + "/nobase.bin").c_str()), 1);
    // This message carries the name of the outer function, not the prefix in fn, and it wraps the
    // loader's own complaint about opening the base file.
    EXPECT_NE(err_.find("llama_v2_apply_lora_from_file: failed to apply lora adapter: failed to open"),
              std::string::npos) << err_;
    // The good pair has its weight in the base model and the output pair does not, so the refusal
    // comes from the second pair and must still leave the first one unmerged.
    lora_adapter extra = with({});
    extra.recs.push_back(lora_pair_for("output.weight", 64, 64, 2, 5).first);
    extra.recs.push_back(lora_pair_for("output.weight", 64, 64, 2, 5).second);
    {
        // The base model's output matrix is missing.
        llama_v2_fixture_spec s;
        s.fault = llama_v2_fault::missing_tensor;
        const std::string base = write_llama_v2_model(s, dir_, "nooutput.bin");
        testing::internal::CaptureStderr();
        const int rc = llama_v2_apply_lora_from_file(ctx.get(), write(extra).c_str(), base.c_str(), 1);
        err_ = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, 1);
        EXPECT_NE(err_.find(fn + "error: tensor 'output.weight' not found in base model\n"), std::string::npos)
            << err_;
    }
    EXPECT_EQ(llama_v2_apply_lora_from_file(nullptr, good_file.c_str(), nullptr, 1), 1);
    EXPECT_TRUE(snapshot(ctx.get()) == weights);
    EXPECT_EQ(logits_of(ctx.get()), logits);

    // Weights read through the model file's read-only mapping are refused, not written.
    context_ptr mapped = load(GGML_V2_TYPE_F32, true);
    // Without this check a loader that fell back to reading would give writable weights, and the
    // refusal expected next would have no cause.
    ASSERT_TRUE(mapped->model.mapping);
    EXPECT_EQ(apply(mapped.get(), good_file), 1);
    EXPECT_NE(err_.find("is mapped read-only from the model file"), std::string::npos) << err_;
}

// Mutated adapters: applied or refused, never a crash or a read outside the file.
TEST_F(V2Lora, FuzzedAdapters) {
    context_ptr ctx = load();
    const std::vector<weight_shape> ws = matrices(ctx.get());
    const auto p1 = lora_pair_for(ws[0].name, ws[0].n_in, ws[0].n_out, 2, 1);
    const auto p2 = lora_pair_for(ws[5].name, ws[5].n_in, ws[5].n_out, 2, 2);
    lora_adapter a;
    // The halves of the two pairs are interleaved, so they have to be matched by name and not by
    // standing next to each other.
    a.recs = {p1.first, p2.second, p1.second, p2.first};
    const std::vector<uint8_t> good = a.bytes();
    // A fixed seed gives the same sequence of files on each run, so a failing iteration can be
    // repeated.
    std::mt19937 rng(99);
    const std::string path = dir_ + "/fuzz.bin";
    int applied = 0;
    // One capture spans the whole loop, so the library is called directly: apply() would start a
    // second capture of the same stream, which the test framework does not allow.
    testing::internal::CaptureStderr();
    for (int iter = 0; iter < 300; iter++) {
        std::vector<uint8_t> b = good;
        const int n_mut = 1 + int(rng() % 3);
        for (int k = 0; k < n_mut; k++) {
            // Mostly the header and record fields at the front of each record.
            const size_t at = rng() % 2 ? rng() % 48 : rng() % b.size();
            b[at] = uint8_t(rng());
        }
        // About one file in five is also cut to a random length below its full size, and that
        // length may be zero.
        if (rng() % 5 == 0) b.resize(rng() % b.size());
        write_bytes(path, b);
        // Adapters that are accepted add up in the same model. That is harmless here, since only
        // the return code is checked and the weights are compared with nothing.
        const int rc = llama_v2_apply_lora_from_file(ctx.get(), path.c_str(), nullptr, 1);
        ASSERT_TRUE(rc == 0 || rc == 1);
        applied += rc == 0;
    }
    testing::internal::GetCapturedStderr();
    // If every file were refused early, the loop would never reach the merge. At least one success
    // shows that damaged files get that far as well.
    EXPECT_GT(applied, 0);
}

}  // namespace
