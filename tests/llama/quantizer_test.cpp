// The GGUF model quantizer: per-tensor type choice, round trips, threads, copies and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>
#include <sys/resource.h>
#include <unistd.h>

#include "ggml.h"
#include "llama.h"
#include "load_test_util.h"

using namespace lectern_fixture;
using namespace lectern_test;

namespace {

// A file that cannot be opened gives an empty vector, so two missing files would compare equal.
// Callers have to make sure by other means that the file was written.
std::vector<uint8_t> read_file(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Opens a GGUF file for its metadata and lists the type of each tensor by name. gguf is null when
// the file cannot be read, and callers check that before using u32(), which also expects the key
// to be present. The object owns the context and frees it.
struct out_file {
    gguf_context * gguf = nullptr;
    std::map<std::string, ggml_type> types;
    explicit out_file(const std::string & path) {
        // The first field asks for no tensor data, and the null context means that only the file's
        // own header and metadata are kept.
        gguf_init_params p = {true, nullptr};
        gguf = gguf_init_from_file(path.c_str(), p);
        if (!gguf) return;
        for (int i = 0; i < gguf_get_n_tensors(gguf); ++i) {
            types[gguf_get_tensor_name(gguf, i)] = gguf_get_tensor_type(gguf, i);
        }
    }
    ~out_file() {
        if (gguf) gguf_free(gguf);
    }
    uint32_t u32(const char * key) const { return gguf_get_val_u32(gguf, gguf_find_key(gguf, key)); }
};

llama_model_quantize_params params_for(llama_ftype ftype, int threads = 4) {
    llama_model_quantize_params p = llama_model_quantize_default_params();
    p.ftype = ftype;
    p.thread_count = threads;
    return p;
}

// 256 columns make a row exactly one k-quant block, so k-quants apply without fallback. The
// default spec has rows of 32 and is used where the fallback is wanted.
model_spec wide_spec(uint32_t n_layer = 2) {
    model_spec s;
    s.n_embd = 256;
    s.n_head = 4;
    s.n_ff = 512;
    s.n_layer = n_layer;
    return s;
}

// Turns n values of any tensor type into floats. f32 is copied directly, and the other types go
// through the conversion of their type traits, for which n has to cover whole blocks.
std::vector<float> as_floats(ggml_type type, const void * data, int64_t n) {
    std::vector<float> y((size_t) n);
    if (type == GGML_TYPE_F32) {
        std::memcpy(y.data(), data, (size_t) n * 4);
    } else {
        ggml_internal_get_type_traits(type).to_float(data, y.data(), (int) n);
    }
    return y;
}

// Logits of the last of a few tokens decoded from the start.
std::vector<float> last_logits(llama_model * model) {
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 32;
    cp.n_batch = 32;
    cp.seed = 1;
    cp.n_threads = 2;
    cp.n_threads_batch = 2;
    llama_context * ctx = llama_new_context_with_model(model, cp);
    if (!ctx) return {};
    std::vector<llama_token> toks = {1, 40, 7, 99, 3};
    std::vector<float> out;
    if (llama_decode(ctx, llama_batch_get_one(toks.data(), int32_t(toks.size()), 0, 0)) == 0) {
        const float * l = llama_get_logits(ctx);
        // The logits belong to the context, so they are copied out before it is freed.
        out.assign(l, l + llama_n_vocab(model));
    }
    llama_free(ctx);
    return out;
}

// b must be at least as long as a. If either vector is all zeros the result is 0 / 0, not a
// number, and the caller's lower bound then fails.
double cosine(const std::vector<float> & a, const std::vector<float> & b) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        ab += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    return ab / std::sqrt(aa * bb);
}

}  // namespace

TEST(Quantizer, DefaultParams) {
    const llama_model_quantize_params p = llama_model_quantize_default_params();
    EXPECT_EQ(p.thread_count, 0);
    EXPECT_EQ(p.ftype, LLAMA_FTYPE_MOSTLY_Q5_1);
    EXPECT_FALSE(p.requantize);
    EXPECT_TRUE(p.quantize_output);
    EXPECT_FALSE(p.copy_only);
    EXPECT_FALSE(p.single_type);
    EXPECT_EQ(p.imatrix, nullptr);
}

// The type each tensor gets, by file type, role and layer position.
TEST(Quantizer, PerTensorTypeChoice) {
    const std::string dir = temp_dir();
    struct Case {
        const char * what;
        model_spec spec;
        llama_ftype ftype;
        bool single_type;
        // A tensor named here must have exactly this type; other weight matrices must have
        // default_2d, and the rest keep the type of the input.
        std::map<std::string, ggml_type> want;  // tensors not listed: checked by the default below
        ggml_type default_2d;
    };
    model_spec narrow;  // rows of 32 values: no k-quant fits
    model_spec falcon = wide_spec();
    falcon.arch = "falcon";
    model_spec gqa = wide_spec();
    // 64 heads over 8 key/value heads give groups of 8, the grouping for which this case expects
    // the value matrices at Q4_K while the default is Q2_K.
    gqa.n_head = 64;
    gqa.n_head_kv = 8;
    // With 8 layers, Q4_K_M expects Q6_K value and ffn_down matrices in layers 0, 3, 6 and 7: the
    // first and last eighth and every third one between. The listed neighbours, such as 1 and 4,
    // check that the others stay at Q4_K. For rows of 32 the k-quants are replaced by block types:
    // Q4_K by Q5_0, the higher type of the value matrices by Q5_1, and that of the output by Q8_0.
    const Case cases[] = {
        {"q4_0 narrow", narrow, LLAMA_FTYPE_MOSTLY_Q4_0, false,
         {{"output.weight", GGML_TYPE_Q8_0}, {"output_norm.weight", GGML_TYPE_F32}}, GGML_TYPE_Q4_0},
        {"q4_K_M wide, 8 layers", wide_spec(8), LLAMA_FTYPE_MOSTLY_Q4_K_M, false,
         {{"output.weight", GGML_TYPE_Q6_K},
          {"blk.0.attn_v.weight", GGML_TYPE_Q6_K}, {"blk.1.attn_v.weight", GGML_TYPE_Q4_K},
          {"blk.3.attn_v.weight", GGML_TYPE_Q6_K}, {"blk.4.attn_v.weight", GGML_TYPE_Q4_K},
          {"blk.6.attn_v.weight", GGML_TYPE_Q6_K}, {"blk.7.attn_v.weight", GGML_TYPE_Q6_K},
          {"blk.0.ffn_down.weight", GGML_TYPE_Q6_K}, {"blk.2.ffn_down.weight", GGML_TYPE_Q4_K},
          {"blk.3.ffn_down.weight", GGML_TYPE_Q6_K}, {"blk.6.ffn_down.weight", GGML_TYPE_Q6_K},
          {"blk.7.ffn_down.weight", GGML_TYPE_Q6_K}},
         GGML_TYPE_Q4_K},
        {"q4_K_S narrow: fallbacks", narrow, LLAMA_FTYPE_MOSTLY_Q4_K_S, false,
         {{"output.weight", GGML_TYPE_Q8_0}, {"blk.0.attn_v.weight", GGML_TYPE_Q5_1},
          {"blk.1.attn_v.weight", GGML_TYPE_Q5_1}},
         GGML_TYPE_Q5_0},
        {"q2_K grouped heads", gqa, LLAMA_FTYPE_MOSTLY_Q2_K, false,
         {{"blk.0.attn_v.weight", GGML_TYPE_Q4_K}, {"blk.1.attn_v.weight", GGML_TYPE_Q4_K},
          {"blk.0.ffn_down.weight", GGML_TYPE_Q3_K}, {"blk.1.ffn_down.weight", GGML_TYPE_Q3_K},
          {"blk.0.attn_output.weight", GGML_TYPE_Q3_K}, {"blk.1.attn_output.weight", GGML_TYPE_Q3_K},
          {"output.weight", GGML_TYPE_Q6_K}},
         GGML_TYPE_Q2_K},
        {"q4_K_M falcon", falcon, LLAMA_FTYPE_MOSTLY_Q4_K_M, false,
         {{"output.weight", GGML_TYPE_Q8_0}, {"blk.0.attn_qkv.weight", GGML_TYPE_Q5_K},
          {"blk.1.attn_qkv.weight", GGML_TYPE_Q5_K}, {"blk.0.ffn_down.weight", GGML_TYPE_Q4_K},
          {"blk.1.ffn_down.weight", GGML_TYPE_Q5_K}},
         GGML_TYPE_Q4_K},
        {"all f32 still quantizes the output", wide_spec(), LLAMA_FTYPE_ALL_F32, false,
         {{"output.weight", GGML_TYPE_Q6_K}}, GGML_TYPE_F32},
        {"all f32, single type", wide_spec(), LLAMA_FTYPE_ALL_F32, true, {{"output.weight", GGML_TYPE_F32}},
         GGML_TYPE_F32},
        {"q4_K single type narrow: fallback too", narrow, LLAMA_FTYPE_MOSTLY_Q4_K_M, true,
         {{"output.weight", GGML_TYPE_Q5_0}}, GGML_TYPE_Q5_0},
    };
    int n = 0;
    for (const Case & c : cases) {
        const std::string in = write_model(c.spec, dir);
        // A number per case keeps the outputs apart, so no case can read the file of an earlier
        // one.
        const std::string out = dir + "/out" + std::to_string(n++) + ".gguf";
        llama_model_quantize_params p = params_for(c.ftype);
        p.single_type = c.single_type;
        log_capture cap;
        ASSERT_EQ(llama_model_quantize(in.c_str(), out.c_str(), &p), 0u) << c.what << cap.log.all();
        out_file f(out);
        ASSERT_NE(f.gguf, nullptr) << c.what;
        // The file records the type that was asked for, even when some or all tensors fell back to
        // another one.
        EXPECT_EQ(f.u32("general.file_type"), (uint32_t) c.ftype) << c.what;
        EXPECT_EQ(f.u32("general.quantization_version"), 2u) << c.what;
        gguf_init_params gp = {true, nullptr};
        gguf_context * src = gguf_init_from_file(in.c_str(), gp);
        for (const auto & [name, type] : f.types) {
            const int si = gguf_find_tensor(src, name.c_str());
            // A matrix here is a name that ends in "weight" without "norm" in it. The length test
            // comes first because size() - 6 is unsigned and would wrap for shorter names.
            const bool matrix = name.size() > 6 && name.compare(name.size() - 6, 6, "weight") == 0 &&
                                name.find("norm") == std::string::npos;
            // Vectors and norms are expected to keep the type they have in the source file, so it
            // is looked up by name there.
            ggml_type want = matrix ? c.default_2d : gguf_get_tensor_type(src, si);
            if (c.want.count(name)) want = c.want.at(name);
            EXPECT_EQ(type, want) << c.what << ": " << name;
        }
        gguf_free(src);
        // Falling back must not be silent: one line names the tensor's columns and the
        // replacement, and a summary follows at the end.
        if (c.ftype == LLAMA_FTYPE_MOSTLY_Q4_K_S && !c.single_type) {
            EXPECT_TRUE(cap.log.has("get_k_quant_type : tensor cols 32 x 32 are not divisible by 256, required for q4_K"
                                    " - using fallback quantization q5_0\n"));
            EXPECT_TRUE(cap.log.has("required fallback quantization\n"));
        }
    }
}

// Quantized models load, and their weights come back within the type's error of the f32 model.
TEST(Quantizer, RoundTripLoadsAndStaysClose) {
    const std::string dir = temp_dir();
    const model_spec spec = wide_spec();
    const GGUFBuilder b = build_model(spec);
    const std::string in = write_model(spec, dir);
    // The f32 model is decoded once and its logits serve as the reference for the three types. It
    // is freed before the first quantization.
    std::vector<float> ref;
    {
        llama_model * f32 = load(in);
        ASSERT_NE(f32, nullptr);
        ref = last_logits(f32);
        llama_free_model(f32);
        ASSERT_FALSE(ref.empty());
    }
    // tol bounds the relative error of a single tensor, min_cosine the direction of the logits of
    // the whole model. Coarser types get wider limits.
    struct Case { llama_ftype ftype; double tol; double min_cosine; };
    for (const Case & c : {Case{LLAMA_FTYPE_MOSTLY_Q8_0, 0.01, 0.999}, Case{LLAMA_FTYPE_MOSTLY_Q4_0, 0.15, 0.95},
                           Case{LLAMA_FTYPE_MOSTLY_Q4_K_M, 0.12, 0.95}}) {
        const std::string out = dir + "/rt" + std::to_string((int) c.ftype) + ".gguf";
        const llama_model_quantize_params p = params_for(c.ftype);
        log_capture cap;
        ASSERT_EQ(llama_model_quantize(in.c_str(), out.c_str(), &p), 0u) << cap.log.all();
        EXPECT_TRUE(cap.log.has("llama_model_quantize_internal: meta size = "));
        // One progress line per tensor, numbered against the tensor count.
        const std::string count = std::to_string(b.tensor_names().size());
        EXPECT_TRUE(cap.log.has("[   1/  " + count + "] "));
        EXPECT_TRUE(cap.log.has("[  " + count + "/  " + count + "] "));
        EXPECT_TRUE(cap.log.has(" - [  256,   256,     1,     1], type =    f32, "));
        EXPECT_TRUE(cap.log.has("llama_model_quantize_internal: quant size  = "));
        llama_model * model = load(out);
        ASSERT_NE(model, nullptr) << cap.log.all();
        for (const std::string & name : b.tensor_names()) {
            ggml_tensor * t = llama_get_model_tensor(model, name.c_str());
            ASSERT_NE(t, nullptr) << name;
            const auto & orig_bytes = b.tensor_data(name);
            const int64_t n = ggml_nelements(t);
            std::vector<float> orig(n);
            // Four bytes are taken for each value, which holds because the source model is written
            // with f32 weights.
            std::memcpy(orig.data(), orig_bytes.data(), n * 4);
            const auto got = as_floats(t->type, t->data, n);
            // e sums the squared differences and s the squared originals; sqrt(e / s) is the error
            // relative to the tensor's own size, so one limit suits tensors of different scale.
            double e = 0, s = 0;
            for (int64_t i = 0; i < n; ++i) {
                e += double(got[i] - orig[i]) * (got[i] - orig[i]);
                s += double(orig[i]) * orig[i];
            }
            // The floor of 1e-30 keeps an all-zero tensor from dividing by zero; it then passes
            // only if it also came back as zeros.
            EXPECT_LE(std::sqrt(e / std::max(s, 1e-30)), c.tol) << name << " as " << ggml_type_name(t->type);
        }
        // The quantized model decodes to logits close to the f32 model's.
        const auto logits = last_logits(model);
        // The sizes are asserted first because cosine() indexes both vectors by the length of the
        // first.
        ASSERT_EQ(logits.size(), ref.size());
        const double cos = cosine(logits, ref);
        EXPECT_GE(cos, c.min_cosine) << (int) c.ftype;
        llama_free_model(model);
    }
}

TEST(Quantizer, ThreadCountDoesNotChangeTheFile) {
    const std::string dir = temp_dir();
    model_spec spec = wide_spec();
    spec.n_ff = 1024;  // rows enough for several chunks
    const std::string in = write_model(spec, dir);
    for (llama_ftype ftype : {LLAMA_FTYPE_MOSTLY_Q4_0, LLAMA_FTYPE_MOSTLY_Q4_K_M, LLAMA_FTYPE_MOSTLY_Q5_1}) {
        const std::string o1 = dir + "/t1.gguf", o8 = dir + "/t8.gguf";
        const auto p1 = params_for(ftype, 1), p8 = params_for(ftype, 8);
        // The one-thread file is the reference. However the rows are divided among eight workers,
        // the result has to be the same byte for byte, metadata included.
        ASSERT_EQ(llama_model_quantize(in.c_str(), o1.c_str(), &p1), 0u);
        ASSERT_EQ(llama_model_quantize(in.c_str(), o8.c_str(), &p8), 0u);
        EXPECT_EQ(read_file(o1), read_file(o8)) << (int) ftype;
    }
}

TEST(Quantizer, CopyOnlyKeepsEveryTensorByteExact) {
    const std::string dir = temp_dir();
    model_spec spec;
    spec.weight_type = FT_Q8_0;
    const std::string in = write_model(spec, dir);
    const std::string out = dir + "/copy.gguf";
    llama_model_quantize_params p = params_for(LLAMA_FTYPE_MOSTLY_Q4_K_M);
    // The requested type has no effect in this mode: the copy still declares Q8_0, the type of its
    // input.
    p.copy_only = true;
    ASSERT_EQ(llama_model_quantize(in.c_str(), out.c_str(), &p), 0u);
    gguf_init_params gp = {true, nullptr};
    gguf_context * a = gguf_init_from_file(in.c_str(), gp);
    gguf_context * c = gguf_init_from_file(out.c_str(), gp);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(gguf_get_val_u32(c, gguf_find_key(c, "general.file_type")), (uint32_t) LLAMA_FTYPE_MOSTLY_Q8_0);
    const auto ba = read_file(in), bc = read_file(out);
    ASSERT_EQ(gguf_get_n_tensors(a), gguf_get_n_tensors(c));
    // Same tensors, same offsets within the data section, and a byte-identical data section.
    for (int i = 0; i < gguf_get_n_tensors(a); ++i) {
        EXPECT_STREQ(gguf_get_tensor_name(a, i), gguf_get_tensor_name(c, i));
        EXPECT_EQ(gguf_get_tensor_type(a, i), gguf_get_tensor_type(c, i));
        EXPECT_EQ(gguf_get_tensor_offset(a, i), gguf_get_tensor_offset(c, i));
    }
    // Metadata may take a different number of bytes in the two files, so each data section is
    // located by its own offset.
    const size_t da = gguf_get_data_offset(a), dc = gguf_get_data_offset(c);
    // Equal lengths have to be established first, because std::equal reads as many bytes from the
    // second file as the first one has.
    ASSERT_EQ(ba.size() - da, bc.size() - dc);
    EXPECT_TRUE(std::equal(ba.begin() + da, ba.end(), bc.begin() + dc));
    gguf_free(a);
    gguf_free(c);
}

// The data are padded to 32 bytes: an input declaring another alignment is written declaring 32.
TEST(Quantizer, OutputAlignmentMatchesItsMetadata) {
    const std::string dir = temp_dir();
    GGUFBuilder b = build_model(model_spec{});
    b.set_u32("general.alignment", 64);
    const std::string in = dir + "/a64.gguf";
    ASSERT_TRUE(b.write(in));
    const std::string out = dir + "/a.gguf";
    const auto p = params_for(LLAMA_FTYPE_MOSTLY_Q4_0);
    ASSERT_EQ(llama_model_quantize(in.c_str(), out.c_str(), &p), 0u);
    gguf_init_params gp = {true, nullptr};
    gguf_context * c = gguf_init_from_file(out.c_str(), gp);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(gguf_get_val_u32(c, gguf_find_key(c, "general.alignment")), 32u);
    // Both the start of the data section and the offsets within it have to be multiples of 32,
    // since a tensor's place in the file is the sum of the two.
    EXPECT_EQ(gguf_get_data_offset(c) % 32, 0u);
    for (int i = 0; i < gguf_get_n_tensors(c); ++i) EXPECT_EQ(gguf_get_tensor_offset(c, i) % 32, 0u);
    gguf_free(c);
    // Loading the result shows that a reader that follows the declared alignment finds the tensors
    // where they were written.
    llama_model * m = load(out);
    EXPECT_NE(m, nullptr);
    llama_free_model(m);
}

TEST(Quantizer, ImportanceMatrixRules) {
    const std::string dir = temp_dir();
    const model_spec spec = wide_spec();
    const GGUFBuilder b = build_model(spec);
    const std::string in = write_model(spec, dir);
    const std::string out = dir + "/iq.gguf";
    {
        // Without weights the lattice types refuse.
        const auto p = params_for(LLAMA_FTYPE_MOSTLY_IQ2_XS);
        log_capture cap;
        EXPECT_EQ(llama_model_quantize(in.c_str(), out.c_str(), &p), 1u);
        EXPECT_TRUE(cap.log.has("Missing importance matrix for tensor"));
        EXPECT_TRUE(cap.log.has("llama_model_quantize: failed to quantize: Missing importance matrix for tensor"));
    }
    // With a weight per column of every matrix the lattice file is written and loads; an entry of
    // the wrong length is reported and that tensor has no weights.
    std::unordered_map<std::string, std::vector<float>> imatrix;
    {
        llama_model * f32 = load(in);
        ASSERT_NE(f32, nullptr);
        for (const std::string & name : b.tensor_names()) {
            // ne[0] is the row length, and one weight is needed per column. All weights are 1, so
            // every column counts the same.
            imatrix[name] = std::vector<float>(llama_get_model_tensor(f32, name.c_str())->ne[0], 1.0f);
        }
        llama_free_model(f32);
    }
    // The norm has 256 values, so an entry of 3 has the wrong length. The runs below must still
    // succeed, as a vector needs no weights.
    imatrix["output_norm.weight"] = std::vector<float>(3, 1.0f);
    // Q4_0 can do without weights; it is included to show that a matrix may also be given for such
    // a type.
    for (llama_ftype ftype : {LLAMA_FTYPE_MOSTLY_IQ2_XXS, LLAMA_FTYPE_MOSTLY_IQ2_XS, LLAMA_FTYPE_MOSTLY_Q4_0}) {
        auto p = params_for(ftype);
        p.imatrix = &imatrix;
        log_capture cap;
        ASSERT_EQ(llama_model_quantize(in.c_str(), out.c_str(), &p), 0u) << cap.log.all();
        EXPECT_TRUE(cap.log.has("================================ Have weights data with "));
        llama_model * m = load(out);
        ASSERT_NE(m, nullptr);
        if (ftype != LLAMA_FTYPE_MOSTLY_Q4_0) {
            const ggml_type lattice = ftype == LLAMA_FTYPE_MOSTLY_IQ2_XXS ? GGML_TYPE_IQ2_XXS : GGML_TYPE_IQ2_XS;
            // An ordinary attention matrix is checked, since some tensors may get another type
            // than the file's main one.
            EXPECT_EQ(llama_get_model_tensor(m, "blk.0.attn_q.weight")->type, lattice);
        }
        llama_free_model(m);
    }
}

TEST(Quantizer, ModelWithoutTensorsGivesMetadataOnly) {
    const std::string dir = temp_dir();
    GGUFBuilder b = build_model(model_spec{});
    for (const std::string & name : b.tensor_names()) b.remove_tensor(name);
    const std::string in = dir + "/empty.gguf", out = dir + "/empty-out.gguf";
    ASSERT_TRUE(b.write(in));
    const auto p = params_for(LLAMA_FTYPE_MOSTLY_Q4_0);
    ASSERT_EQ(llama_model_quantize(in.c_str(), out.c_str(), &p), 0u);
    gguf_init_params gp = {true, nullptr};
    gguf_context * c = gguf_init_from_file(out.c_str(), gp);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(gguf_get_n_tensors(c), 0);
    // The file ends where its metadata end, with no data or padding written after them.
    EXPECT_EQ(read_file(out).size(), gguf_get_meta_size(c));
    gguf_free(c);
}

TEST(Quantizer, FailuresAreReported) {
    const std::string dir = temp_dir();
    const std::string in = write_model(model_spec{}, dir);
    const std::string out = dir + "/f.gguf";
    // ftype is a plain int so that the table can hold codes that have no enumerator.
    struct Case { const char * what; int ftype; bool copy_only; const char * message; };
    const Case cases[] = {
        {"code 4", 4, false, "failed to quantize: invalid output file type 4\n"},
        {"code 6 with copy_only", 6, true, "invalid output file type 6\n"},
        {"code 23", 23, false, "invalid output file type 23\n"},
        {"negative code", -1, false, "invalid output file type -1\n"},
    };
    for (const Case & c : cases) {
        auto p = params_for(LLAMA_FTYPE_MOSTLY_Q4_0);
        p.ftype = (llama_ftype) c.ftype;
        // Copying would not need the type, yet code 6 is refused in this mode too, so the code is
        // checked before the mode matters.
        p.copy_only = c.copy_only;
        log_capture cap;
        EXPECT_EQ(llama_model_quantize(in.c_str(), out.c_str(), &p), 1u) << c.what;
        EXPECT_TRUE(cap.log.has(c.message)) << c.what << ": " << cap.log.all();
    }
    const auto p = params_for(LLAMA_FTYPE_MOSTLY_Q4_0);
    {
        log_capture cap;
        // The directory does not exist, so the output cannot be created, and the failure has to
        // come back as a return code with a logged reason.
        EXPECT_EQ(llama_model_quantize(in.c_str(), (dir + "/no/such/dir/out.gguf").c_str(), &p), 1u);
        EXPECT_TRUE(cap.log.has("failed to quantize: failed to open"));
    }
    {
        log_capture cap;
        EXPECT_EQ(llama_model_quantize((dir + "/missing.gguf").c_str(), out.c_str(), &p), 1u);
        // A null input path is reported as a failure like a missing file.
        EXPECT_EQ(llama_model_quantize(nullptr, out.c_str(), &p), 1u);
    }
    // On Linux this device accepts being opened but fails writes for lack of space. The check is
    // skipped on systems without it, and the message is matched only up to "failed to " because
    // the failing step may vary.
    if (std::ifstream("/dev/full")) {
        log_capture cap;
        EXPECT_EQ(llama_model_quantize(in.c_str(), "/dev/full", &p), 1u);
        EXPECT_TRUE(cap.log.has("failed to quantize: failed to "));
    }
    {
        // A quantized input is not quantized again unless asked.
        model_spec q;
        q.weight_type = FT_Q4_0;
        const std::string qin = write_model(q, dir);
        const auto p8 = params_for(LLAMA_FTYPE_MOSTLY_Q8_0);
        log_capture cap;
        EXPECT_EQ(llama_model_quantize(qin.c_str(), out.c_str(), &p8), 1u);
        EXPECT_TRUE(cap.log.has("requantizing from type q4_0 is disabled"));
        // Only the flag differs between the two runs, so the second result shows that the flag
        // alone lifts the refusal.
        auto pr = p8;
        pr.requantize = true;
        EXPECT_EQ(llama_model_quantize(qin.c_str(), out.c_str(), &pr), 0u);
    }
    {
        // Rows that hold no whole block of the chosen type are refused, naming the tensor.
        GGUFBuilder b = build_model(model_spec{});
        // A Q4_0 block holds 32 values, so a row of 48 is one and a half blocks. The name ends in
        // "weight" and the tensor has two dimensions, which makes it a candidate for quantization.
        b.add_tensor("extra.weight", FT_F32, {48, 2}, random_tensor_data(FT_F32, {48, 2}, 3, 1.0f));
        const std::string odd = dir + "/odd.gguf";
        ASSERT_TRUE(b.write(odd));
        log_capture cap;
        EXPECT_EQ(llama_model_quantize(odd.c_str(), out.c_str(), &p), 1u);
        EXPECT_TRUE(cap.log.has("extra.weight")) << cap.log.all();
    }
}

namespace {

// Names in dir besides the ones listed: temporary files a run left behind.
std::vector<std::string> names_besides(const std::string & dir, const std::vector<std::string> & keep) {
    std::vector<std::string> out;
    for (const auto & e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (std::find(keep.begin(), keep.end(), name) == keep.end()) out.push_back(name);
    }
    return out;
}

// Without a slash rfind gives npos, and adding 1 wraps it to 0, so the whole path is returned.
std::string base_name(const std::string & path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

// The output may be the input itself (the same path, a hard link or a symbolic link to it): the
// memory-mapped input is read to the end, and the path then holds the same file a run into a
// separate output writes.
TEST(Quantizer, OutputThatIsItsOwnInputIsReplacedSafely) {
    const std::string dir = temp_dir();
    model_spec spec = wide_spec();
    // f16 weights make the input differ from its Q4_0 result, so a path left untouched cannot pass
    // for a converted one.
    spec.weight_type = FT_F16;
    const std::string in = write_model(spec, dir);
    const std::vector<uint8_t> original = read_file(in);
    const std::string ref = dir + "/ref.gguf";
    const auto p = params_for(LLAMA_FTYPE_MOSTLY_Q4_0, 2);
    ASSERT_EQ(llama_model_quantize(in.c_str(), ref.c_str(), &p), 0u);
    const std::vector<uint8_t> expected = read_file(ref);
    // read_file returns nothing for an unreadable file, so an empty reference would make the
    // comparisons below meaningless.
    ASSERT_FALSE(expected.empty());

    const std::string same = dir + "/same.gguf", hard = dir + "/hard.gguf", soft = dir + "/soft.gguf";
    {
        // The temporary stream is closed at the end of the statement, so the whole file is on disk
        // before the quantizer maps it.
        std::ofstream(same, std::ios::binary).write(reinterpret_cast<const char *>(original.data()), original.size());
        ASSERT_EQ(llama_model_quantize(same.c_str(), same.c_str(), &p), 0u);
        EXPECT_EQ(read_file(same), expected);
    }
    {
        const std::string target = dir + "/linked.gguf";
        std::ofstream(target, std::ios::binary).write(reinterpret_cast<const char *>(original.data()), original.size());
        // Both names now refer to one file. Afterwards the output name holds the new file and the
        // other still the old bytes, so the result must be put under the name and not written into
        // the shared file.
        ASSERT_EQ(link(target.c_str(), hard.c_str()), 0);
        ASSERT_EQ(llama_model_quantize(target.c_str(), hard.c_str(), &p), 0u);
        EXPECT_EQ(read_file(hard), expected);
        EXPECT_EQ(read_file(target), original);  // the other name keeps the input
        std::filesystem::remove(target);
    }
    {
        const std::string target = dir + "/pointed.gguf";
        std::ofstream(target, std::ios::binary).write(reinterpret_cast<const char *>(original.data()), original.size());
        // The link text is relative and is resolved from the directory of the link, where the
        // target lies.
        ASSERT_EQ(symlink("pointed.gguf", soft.c_str()), 0);
        ASSERT_EQ(llama_model_quantize(target.c_str(), soft.c_str(), &p), 0u);
        // Here the link itself has to survive: the new contents go to the file it points to,
        // unlike the hard link case, where the name is given a new file.
        EXPECT_TRUE(std::filesystem::is_symlink(soft));
        EXPECT_EQ(read_file(target), expected);
        std::filesystem::remove(soft);
        std::filesystem::remove(target);
    }
    // The blocks removed their helper files, so anything beyond these four names would be a
    // temporary file of one of the runs.
    EXPECT_TRUE(names_besides(dir, {base_name(in), "ref.gguf", "same.gguf", "hard.gguf"}).empty());
}

// A run that fails keeps the good file already at the output path, and leaves nothing behind
// when there was none.
TEST(Quantizer, FailedRunKeepsWhatWasAtTheOutput) {
    const std::string dir = temp_dir();
    const std::string in = write_model(wide_spec(), dir);
    const std::string out = dir + "/out.gguf", fresh = dir + "/fresh.gguf";
    const auto good = params_for(LLAMA_FTYPE_MOSTLY_Q8_0);
    ASSERT_EQ(llama_model_quantize(in.c_str(), out.c_str(), &good), 0u);
    // The bytes of a good Q8_0 file are kept for comparison, because a failed run could leave a
    // file of the right name with other contents.
    const std::vector<uint8_t> before = read_file(out);

    const auto lattice = params_for(LLAMA_FTYPE_MOSTLY_IQ2_XXS);  // refused without an importance matrix
    {
        log_capture cap;
        // The same failing run is made twice, once over an existing file and once to a path where
        // there is none.
        EXPECT_EQ(llama_model_quantize(in.c_str(), out.c_str(), &lattice), 1u);
        EXPECT_EQ(llama_model_quantize(in.c_str(), fresh.c_str(), &lattice), 1u);
        EXPECT_TRUE(cap.log.has("Missing importance matrix for tensor"));
    }
    EXPECT_EQ(read_file(out), before);
    EXPECT_FALSE(std::filesystem::exists(fresh));

    // A file-size limit stops the writes part way.
    const auto q4 = params_for(LLAMA_FTYPE_MOSTLY_Q4_0);
    // The limit, the ignored signal and the log callback apply to the whole process, so this runs
    // in the child process of the exit check and leaves the other tests alone.
    auto child = [&] {
        // Passing the limit raises this signal, which ends the process by default. Once it is
        // ignored, the write itself fails and the quantizer can report the error.
        signal(SIGXFSZ, SIG_IGN);
        // 16384 bytes are far too few: a single 256 x 256 matrix in Q4_0 has 2048 blocks of 18
        // bytes, 36864 in all.
        rlimit lim = {16384, 16384};
        setrlimit(RLIMIT_FSIZE, &lim);
        llama_log_set([](enum llama_log_level, const char *, void *) {}, nullptr);
        const uint32_t a = llama_model_quantize(in.c_str(), out.c_str(), &q4);
        const uint32_t b = llama_model_quantize(in.c_str(), fresh.c_str(), &q4);
        // 3 means that both runs returned 1. It differs from 4 and from the usual exit codes, so
        // an early exit is not taken for success.
        exit(a == 1 && b == 1 ? 3 : 4);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(3), "");
    // The child worked on the same directory, so the parent can check here what its failed runs
    // left on disk.
    EXPECT_EQ(read_file(out), before);
    EXPECT_FALSE(std::filesystem::exists(fresh));
    // A partly written temporary file would show up here under a name of its own, even with both
    // output paths in order.
    EXPECT_TRUE(names_besides(dir, {base_name(in), "out.gguf"}).empty());
}
