// LoRA adapters of the legacy llama runtime: a merged pair changes its weight by exactly
// scale·B·A, and an adapter that fails any check changes no weight at all.
#include "fixtures/ggjt_model_writer.h"
#include "fixtures/lora_adapter_writer.h"
#include "support/test_paths.h"
#include "v3_test_support.h"

#include "otherarch/llama_v3/llama_v3-impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace lectern_fixture;

namespace {

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count_of(const std::string & text, const std::string & part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// Gives nullptr for a name the model does not have. Callers use the result at once, so they must
// pass names that exist in the loaded model.
ggml_v3_tensor * weight(llama_v3_model * m, const std::string & name) {
    for (auto & kv : m->tensors_by_name) {
        if (kv.first == name) return kv.second;
    }
    return nullptr;
}

// Returns a copy, so values taken before a merge stay as they were while the merge rewrites the
// tensor in place.
std::vector<float> as_f32(const ggml_v3_tensor * t) {
    const size_t n = size_t(ggml_v3_nelements(t));
    std::vector<float> out(n);
    if (t->type == GGML_V3_TYPE_F32) {
        memcpy(out.data(), t->data, n * 4);
    } else {
        // Other types go through the library's own decoder, so a quantized weight is compared by
        // the values it stands for.
        ggml_v3_internal_get_type_traits(t->type).to_float(t->data, out.data(), int(n));
    }
    return out;
}

// Every weight's bytes, to show that nothing changed.
std::map<std::string, std::vector<uint8_t>> snapshot(llama_v3_model * m) {
    std::map<std::string, std::vector<uint8_t>> s;
    for (auto & kv : m->tensors_by_name) {
        const uint8_t * p = static_cast<const uint8_t *>(kv.second->data);
        // The length comes from ggml_v3_nbytes, not from the element count, because quantized
        // tensors pack several values into one block.
        s[kv.first].assign(p, p + ggml_v3_nbytes(kv.second));
    }
    return s;
}

// W + scale · sum_k A(k, i) B(k, j), in double.
std::vector<double> merged_reference(const std::vector<float> & w, const lora_record & a, const lora_record & b,
                                     double scale) {
    // The rank comes from A alone, so B must have the same ne0. A has one row of k values per
    // input, B one per output. With k = 4 and n_in = 32, the element j = 1, i = 2 is out[34],
    // built from A's values 8 to 11 and B's values 4 to 7.
    const int k = a.ne0, n_in = a.ne1, n_out = b.ne1;
    std::vector<double> out(w.begin(), w.end());
    for (int j = 0; j < n_out; j++) {
        for (int i = 0; i < n_in; i++) {
            double s = 0;
            for (int r = 0; r < k; r++) s += double(a.data[size_t(i) * k + r]) * double(b.data[size_t(j) * k + r]);
            out[size_t(j) * n_in + i] += scale * s;
        }
    }
    return out;
}

// One weight is square and the other is n_ff by 32. The second shows up a swap of inputs and
// outputs that the square one's dimensions would let through.
const char * const kWq0 = "layers.0.attention.wq.weight";
const char * const kW21 = "layers.1.feed_forward.w2.weight";

// Each test works in a directory from temp_dir and gets its models through load, which also
// records them for TearDown. Tests therefore don't free models themselves, even when an ASSERT
// returns early.
class V3Lora : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = lectern_test::temp_dir();
        // The arguments have to match the width and multiple of the default ggjt_spec that load
        // writes, or the w2 pairs would not fit the model.
        n_ff_ = int(ggjt_n_ff(32, 32));
    }
    // Mapping is off by default because a merge writes into the weights, which a mapped model
    // refuses. Each call replaces path_, so a test that needs an earlier model's path has to copy
    // it first.
    llama_v3_model * load(uint32_t weight_type = FT_F32, bool mmap = false) {
        ggjt_spec s;
        s.model.weight_type = weight_type;
        path_ = write_ggjt_model(s, dir_);
        llama_v3_context_params p = llama_v3_context_default_params();
        p.use_mmap = mmap;
        llama_v3_model * m = llama_v3_load_model_from_file(path_.c_str(), p);
        EXPECT_NE(m, nullptr);
        models_.push_back(m);
        return m;
    }
    void TearDown() override {
        for (llama_v3_model * m : models_) llama_v3_free_model(m);
    }
    // Calls with the default name overwrite the same file, so an adapter must be applied before
    // the next one is written.
    std::string write(const lora_adapter & a, const std::string & name = "adapter.bin") {
        const std::string p = dir_ + "/" + name;
        write_bytes(p, a.bytes());
        return p;
    }
    std::string dir_, path_;
    int n_ff_ = 0;
    std::vector<llama_v3_model *> models_;
};

TEST_F(V3Lora, MergedWeightsAreTheScaledProductAboveTheOldOnes) {
    struct scale_case {
        int32_t r, alpha;
        const char * scaling_text;
    };
    // The expected scale is alpha / r: 8 / 4 = 2 and 4 / 4 = 1. Each case loads a new model, since
    // a merge on top of an earlier one would add both products.
    for (const scale_case sc : {scale_case{4, 8, "scaling = 2.00"}, scale_case{4, 4, "scaling = 1.00"}}) {
        llama_v3_model * m = load();
        const auto before = snapshot(m);
        const std::vector<float> wq = as_f32(weight(m, kWq0)), w2 = as_f32(weight(m, kW21));
        const auto p1 = lora_pair_for(kWq0, 32, 32, 4, 11);
        // This pair has rank 3 while the header says 4. The scale still comes from the header, so
        // with alpha 8 it is 2 for both pairs and not 8 / 3 for this one.
        const auto p2 = lora_pair_for(kW21, n_ff_, 32, 3, 21);
        lora_adapter a;
        a.r = sc.r;
        a.alpha = sc.alpha;
        // The second pair arrives B first; a lone A for another weight is left out.
        a.recs = {p1.first, p1.second, p2.second,
                  lora_pair_for("layers.1.attention.wk.weight", 32, 32, 2, 31).first, p2.first};
        log_capture log;
        ASSERT_EQ(llama_v3_model_apply_lora_from_file(m, write(a).c_str(), nullptr, 2), 0) << g_log;
        EXPECT_NE(g_log.find(sc.scaling_text), std::string::npos) << g_log;
        EXPECT_NE(g_log.find(" done ("), std::string::npos);
        const double scale = double(float(sc.alpha) / float(sc.r));
        // Rank-4 sums of products of values below 0.5 in f32: a few ulps of values below 2.
        for (const auto & c : {std::make_tuple(kWq0, &wq, &p1), std::make_tuple(kW21, &w2, &p2)}) {
            const std::vector<double> want = merged_reference(*std::get<1>(c), std::get<2>(c)->first,
                                                              std::get<2>(c)->second, scale);
            const std::vector<float> got = as_f32(weight(m, std::get<0>(c)));
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); i++) ASSERT_NEAR(got[i], want[i], 2e-6) << std::get<0>(c) << " " << i;
        }
        // The weights outside the two pairs must match byte for byte. That includes the wk weight,
        // whose lone half must have no effect.
        for (const auto & kv : snapshot(m)) {
            if (kv.first != kWq0 && kv.first != kW21) {
                EXPECT_EQ(kv.second, before.at(kv.first)) << kv.first;
            }
        }
    }
}

TEST_F(V3Lora, QuantizedModelsMergeFromTheBaseModelOrWarnOnce) {
    llama_v3_model * f32 = load(FT_F32);
    // Saved now because loading the Q8_0 model below points path_ at another file.
    const std::string base_path = path_;
    const std::vector<float> base_wq = as_f32(weight(f32, kWq0));
    const auto p1 = lora_pair_for(kWq0, 32, 32, 4, 5);
    const auto p2 = lora_pair_for(kW21, n_ff_, 32, 4, 6);
    lora_adapter a;
    a.recs = {p1.first, p1.second, p2.first, p2.second};
    const std::string file = write(a);

    // From the f32 base model: the sum is quantized into the loaded weight, within one Q8_0 step.
    llama_v3_model * q = load(FT_Q8_0);
    {
        log_capture log;
        ASSERT_EQ(llama_v3_model_apply_lora_from_file(q, file.c_str(), base_path.c_str(), 1), 0) << g_log;
        EXPECT_NE(g_log.find("loading base model from '" + base_path + "'"), std::string::npos);
        EXPECT_EQ(g_log.find("warning: using a lora adapter with a quantized model"), std::string::npos);
    }
    const ggml_v3_tensor * t = weight(q, kWq0);
    EXPECT_EQ(t->type, GGML_V3_TYPE_Q8_0);
    // The adapter keeps the writer's default r and alpha, so the 2.0 here has to equal their
    // ratio.
    const std::vector<double> want = merged_reference(base_wq, p1.first, p1.second, 2.0);
    const std::vector<float> got = as_f32(t);
    // Q8_0 stores 32 values per block with one step of amax / 127, and rounding to the nearest
    // step is off by at most half of it. For amax = 0.508 the step is 0.004 and the bound about
    // 0.00202; the extra 1% and 1e-6 cover float rounding.
    for (size_t b = 0; b < got.size(); b += 32) {
        double amax = 0;
        for (size_t i = b; i < b + 32; i++) amax = std::max(amax, std::fabs(want[i]));
        for (size_t i = b; i < b + 32; i++) ASSERT_NEAR(got[i], want[i], amax / 127 * 0.5 * 1.01 + 1e-6) << i;
    }

    // Without one: the quantized weights themselves, and the quality warning once for both pairs.
    llama_v3_model * q2 = load(FT_Q8_0);
    log_capture log;
    ASSERT_EQ(llama_v3_model_apply_lora_from_file(q2, file.c_str(), nullptr, 1), 0) << g_log;
    EXPECT_EQ(count_of(g_log, "warning: using a lora adapter with a quantized model may result in poor quality"), 1u);
}

struct bad_case {
    const char * what;
    const char * message;
};

// Each adapter starts with a good pair: a failure found later must still leave every weight as it was.
TEST_F(V3Lora, MalformedAdaptersChangeNothing) {
    llama_v3_model * m = load();
    const auto good = lora_pair_for(kWq0, 32, 32, 4, 1);
    const auto other = lora_pair_for(kW21, n_ff_, 32, 4, 2);
    // Puts the good pair ahead of the extra records. With an empty list the adapter is valid,
    // which lets the header cases break one field at a time.
    auto with = [&](std::vector<lora_record> extra) {
        lora_adapter a;
        a.recs = {good.first, good.second};
        a.recs.insert(a.recs.end(), extra.begin(), extra.end());
        return a;
    };
    struct built {
        bad_case c;
        std::vector<uint8_t> bytes;
    };
    std::vector<built> cases;
    // Serializes the adapter right away, so the same variable can be rebuilt for the next case
    // without touching the stored bytes.
    auto add = [&](const char * what, const char * msg, const lora_adapter & a) { cases.push_back({{what, msg}, a.bytes()}); };
    {
        lora_adapter a = with({});
        a.magic = 0x67676c62u;
        add("bad magic", "bad file magic", a);
        a = with({});
        a.version = 2;
        add("version 2", "unsupported file version", a);
        a = with({});
        a.r = 0;
        add("rank 0", "invalid lora rank 0", a);
    }
    {
        lora_record r3 = other.first;
        r3.n_dims = 3;
        add("three dimensions", "unsupported tensor dimension 3", with({r3}));
        lora_record t2 = other.first;
        t2.type = 2;
        add("data type 2", "invalid tensor data type '2'", with({t2}));
        lora_record notlora = other.first;
        notlora.name = "layers.1.feed_forward.w2.weight.A";
        add("not a lora name", "is not a lora tensor", with({notlora}));
        lora_record unknown = other.first;
        unknown.name = "layers.9.attention.wq.weight.loraA";
        add("unknown tensor", "unknown tensor 'layers.9.attention.wq.weight.loraA' in lora adapter", with({unknown}));
        lora_record longname = other.first;
        // The suffix adds 6 bytes to the 1500, which gives the 1506 in the message.
        longname.name = std::string(1500, 'x') + ".loraA";
        add("name above 1024 bytes", "invalid tensor name length 1506", with({longname}));
        lora_record f16a = other.first, f16b = other.second;
        f16a.type = f16b.type = 1;
        add("f16 pair", "is stored as f16; only f32 lora tensors can be applied", with({f16a, f16b}));
        // Only the rank is wrong here: the B half has the right output size, but 3 values per row
        // against A's 4.
        lora_record rank_b = lora_pair_for(kW21, n_ff_, 32, 3, 9).second;
        add("halves of different rank", "have ranks 4 and 3", with({other.first, rank_b}));
        const auto wrong = lora_pair_for(kW21, 32, 32, 4, 3);  // the weight's n_in is n_ff
        add("wrong shape", "incompatible tensor dimensions", with({wrong.first, wrong.second}));
    }
    {
        std::vector<uint8_t> b = with({other.first, other.second}).bytes();
        // Leaves the headers and names whole, so the fault lies only in the last record's data,
        // now 5 bytes short.
        b.resize(b.size() - 5);
        cases.push_back({{"data cut short", "runs past the end of the lora adapter"}, b});
        b = with({other.first}).bytes();
        // The size of the adapter with just the good pair is also the offset at which the third
        // record's header begins. Adding 8 keeps part of its 20-byte header; adding 20 + 10 keeps
        // the header and ten bytes of the name.
        const size_t rec_start = with({}).bytes().size();
        b.resize(rec_start + 8);
        cases.push_back({{"cut inside a record header", "ends inside a tensor record"}, b});
        b = with({other.first}).bytes();
        b.resize(rec_start + 20 + 10);  // inside the name
        cases.push_back({{"cut inside a name", "ends inside a tensor record"}, b});
    }

    // One snapshot serves all the cases because none may change the model. If one did, the cases
    // after it would fail as well.
    const auto before = snapshot(m);
    const std::string path = dir_ + "/bad.bin";
    for (const built & c : cases) {
        write_bytes(path, c.bytes);
        log_capture log;
        EXPECT_EQ(llama_v3_model_apply_lora_from_file(m, path.c_str(), nullptr, 1), 1) << c.c.what;
        EXPECT_NE(g_log.find(c.c.message), std::string::npos) << c.c.what << ": " << g_log;
        EXPECT_TRUE(snapshot(m) == before) << c.c.what;
    }
    {
        log_capture log;
        EXPECT_EQ(llama_v3_model_apply_lora_from_file(m, (dir_ + "/missing.bin").c_str(), nullptr, 1), 1);
        EXPECT_NE(g_log.find("failed to open '" + dir_ + "/missing.bin'"), std::string::npos);
        // The adapter itself is valid, so the missing base model is the one reason left to refuse
        // it.
        lora_adapter a = with({});
        EXPECT_EQ(llama_v3_model_apply_lora_from_file(m, write(a).c_str(), (dir_ + "/nobase.bin").c_str(), 1), 1);
        EXPECT_NE(g_log.find("llama_v3_model_apply_lora_from_file: failed to apply lora adapter: failed to open"),
                  std::string::npos) << g_log;
        EXPECT_TRUE(snapshot(m) == before);
    }

    // A memory-mapped model's weights are read-only: refused, not written.
    llama_v3_model * mapped = load(FT_F32, true);
    log_capture log;
    // The good pair alone would merge into an unmapped model, so this refusal comes from the
    // mapping.
    EXPECT_EQ(llama_v3_model_apply_lora_from_file(mapped, write(with({})).c_str(), nullptr, 1), 1);
    EXPECT_NE(g_log.find("is mapped read-only from the model file"), std::string::npos) << g_log;
}

// Mutated adapters: applied or refused, never a crash or a read outside the file.
TEST_F(V3Lora, FuzzedAdapters) {
    llama_v3_model * m = load();
    const auto p1 = lora_pair_for(kWq0, 32, 32, 2, 1);
    const auto p2 = lora_pair_for(kW21, n_ff_, 32, 2, 2);
    lora_adapter a;
    // The halves are interleaved, so both pairs are still incomplete after two records and the
    // loader has to hold on to halves until their partners arrive.
    a.recs = {p1.first, p2.second, p1.second, p2.first};
    const std::vector<uint8_t> good = a.bytes();
    // Header words of the records (their offsets in the file), most likely to matter.
    std::vector<size_t> fields = {0, 4, 8, 12};
    // Records start after the 16-byte file header. The walk reads sizes from the unmutated bytes,
    // so it stays in step with the layout and ends when the last record's data ends.
    for (size_t off = 16; off + 12 < good.size();) {
        for (size_t i = 0; i < 20; i++) fields.push_back(off + i);
        // Skip to the next record: header, dims, name, padding, data.
        int32_t name_len = 0, ne0 = 0, ne1 = 0;
        memcpy(&name_len, &good[off + 4], 4);
        memcpy(&ne0, &good[off + 12], 4);
        memcpy(&ne1, &good[off + 16], 4);
        // The data starts at the next multiple of 32 after the name. For a record at 16 with a
        // 34-byte name, 70 rounds up to 96; 2 x 32 floats take 256 bytes, so the next record
        // starts at 352.
        off = ((off + 20 + size_t(name_len) + 31) & ~size_t(31)) + size_t(ne0) * size_t(ne1) * 4;
    }
    // The fixed seed, used with plain remainders, repeats the same mutations on each run, so a
    // failing iteration can be reproduced.
    std::mt19937 rng(77);
    const std::string path = dir_ + "/fuzz.bin";
    log_capture log;
    int applied = 0;
    for (int iter = 0; iter < 1500; iter++) {
        std::vector<uint8_t> b = good;
        const int n_mut = 1 + int(rng() % 3);
        for (int k = 0; k < n_mut; k++) {
            // Three picks in four land on the collected header bytes. The rest fall anywhere,
            // mostly in tensor data, where a change can leave the adapter valid.
            const size_t at = (rng() % 4 != 0) ? fields[rng() % fields.size()] : rng() % b.size();
            b[at] = uint8_t(rng());
        }
        // About one file in five is also cut, to a length from 0 up to one byte less than the
        // whole.
        if (rng() % 5 == 0) b.resize(rng() % b.size());
        write_bytes(path, b);
        // The same model takes all the adapters, so accepted ones pile up in its weights. Just the
        // return code is checked, as the values have no reference any more.
        const int rc = llama_v3_model_apply_lora_from_file(m, path.c_str(), nullptr, 1);
        ASSERT_TRUE(rc == 0 || rc == 1);
        applied += rc == 0;
    }
    // Some mutated adapters must get through; otherwise the loop would have exercised the refusals
    // and not the merge.
    EXPECT_GT(applied, 0);
}

}  // namespace
