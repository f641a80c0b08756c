/*
 * Checks that merging a LoRA adapter file changes a loaded model's weights by the expected amount,
 * and that unsuitable adapters or models are refused. A typical test writes a small model and
 * loads it, builds Records from seeded random values, serialises them with write_adapter, applies
 * that file and compares the weight with a reference product computed here in plain loops. The
 * refusal tests look for return value 1, and several also check the logged reason and that weights
 * kept their earlier values. The log callback is process-wide: load installs a silent one, so a
 * test that reads messages has to start capturing after loading.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fixtures/gguf_model_writer.h"
#include "llama.h"
#include "llama/llama-model.h"
#include "support/test_paths.h"

namespace {

// One low-rank factor as it goes into the adapter file. ne0 is the extent that varies fastest in
// data, which is the rank for well-formed factors, so data holds ne0 * ne1 values, for example 4 *
// 32 = 128. write_adapter does not check that product, so a mismatch would shift the records that
// follow.
struct Record {
    std::string name;
    int32_t ne0, ne1;
    std::vector<float> data;
    // Selects only the encoding in the file: data stays 32-bit in memory and write_adapter
    // converts it when this is 1. Being last with a default, it can be left out of the brace
    // lists.
    uint32_t type = 0;  // 0 f32, 1 f16
};

// Writes the four bytes in the host's own order, with no conversion. Negative values passed
// through uint32_t keep their bit pattern.
void put32(std::ofstream & f, uint32_t v) { f.write(reinterpret_cast<const char *>(&v), 4); }

// Serialises a header of four 32-bit fields and then the records in the order given, returning the
// path. The trailing parameters exist to produce damaged files: another magic or version, or a
// stated name length that disagrees with the name bytes actually written. A negative override
// means the true length is used.
std::string write_adapter(const std::string & dir, int32_t r, int32_t alpha, const std::vector<Record> & recs,
                          uint32_t magic = 0x67676c61, uint32_t version = 1, int32_t name_len_override = -1) {
    // The name is fixed, so each call on the same directory replaces the previous adapter. Apply a
    // file before writing the next one.
    const std::string path = dir + "/adapter.bin";
    std::ofstream f(path, std::ios::binary);
    put32(f, magic);
    put32(f, version);
    put32(f, uint32_t(r));
    put32(f, uint32_t(alpha));
    for (const auto & rec : recs) {
        // Five 32-bit fields come before the name, 20 bytes in all. Their order is part of the
        // format and has to agree with what the loader reads.
        put32(f, 2);
        put32(f, uint32_t(name_len_override >= 0 ? name_len_override : int32_t(rec.name.size())));
        put32(f, rec.type);
        put32(f, uint32_t(rec.ne0));
        put32(f, uint32_t(rec.ne1));
        f.write(rec.name.data(), std::streamsize(rec.name.size()));
        const std::streamoff pos = f.tellp();
        // Aligns the data to 32 bytes from the start of the file, not of the record. A first
        // record named blk.0.attn_q.weight.loraA ends its name at 16 + 20 + 25 = 61, so 32 - 29 =
        // 3 zero bytes put the data at 64. The outer remainder turns a pad of 32 into 0 when the
        // position is already aligned.
        const std::streamoff pad = (32 - pos % 32) % 32;
        for (std::streamoff i = 0; i < pad; ++i) f.put(0);
        if (rec.type == 1) {
            for (float x : rec.data) {
                const ggml_fp16_t h = ggml_fp32_to_fp16(x);
                f.write(reinterpret_cast<const char *>(&h), sizeof(h));
            }
        } else {
            f.write(reinterpret_cast<const char *>(rec.data.data()), std::streamsize(rec.data.size() * sizeof(float)));
        }
    }
    // The stream is flushed and closed as it goes out of scope here, so the caller can open the
    // finished file at once.
    return path;
}

// The same seed gives the same values on every run with a given standard library, so a failure can
// be repeated. Tests pass different seeds for A and B to keep the factors from being equal.
std::vector<float> random_values(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> v(n);
    for (auto & x : v) x = d(rng);
    return v;
}

llama_model * load(const std::string & path) {
    // Replaces whatever callback was set before, including a capture from an earlier test, which
    // would otherwise go on collecting this load's messages.
    llama_log_set([](enum llama_log_level, const char *, void *) {}, nullptr);
    llama_model_params mp = llama_model_default_params();
    // The merge writes into the weights in place, which a read-only file mapping would not allow.
    // Reading the file into memory also means that files written later cannot alter the loaded
    // model.
    mp.use_mmap = false;
    return llama_load_model_from_file(path.c_str(), mp);
}

// Linear search by exact name. The result still belongs to the model and becomes invalid once the
// model is freed; a name the model lacks gives nullptr.
ggml_tensor * tensor_named(const llama_model * m, const std::string & name) {
    for (const auto & it : m->tensors_by_name) {
        if (it.first == name) return it.second;
    }
    return nullptr;
}

}  // namespace

// Compares every element of one f32 weight with a product summed independently of ggml, so a
// swapped extent or a transposed factor shows up as a wrong element and not just as a wrong total.
TEST(Lora, MergeAddsTheScaledLowRankProduct) {
    const std::string dir = lectern_test::temp_dir();
    lectern_fixture::model_spec spec;
    const std::string model_path = lectern_fixture::write_model(spec, dir);
    llama_model * model = load(model_path);
    ASSERT_NE(model, nullptr);
    const std::string target = "blk.0.attn_q.weight";
    ggml_tensor * w = tensor_named(model, target);
    ASSERT_NE(w, nullptr);
    const int32_t n_in = int32_t(w->ne[0]), n_out = int32_t(w->ne[1]), rank = 4;
    // A copy, because the merge overwrites w->data and the old values are needed for the
    // comparison.
    const std::vector<float> before(static_cast<const float *>(w->data), static_cast<const float *>(w->data) + n_in * n_out);

    // A is [rank, n_in] and B is [rank, n_out] in file order (first extent first).
    const std::vector<float> A = random_values(size_t(rank * n_in), 1), B = random_values(size_t(rank * n_out), 2);
    // The third record names a tensor the model does not have and comes without a B partner. The
    // call is still expected to succeed, so such a record must not count as damage.
    const std::string adapter = write_adapter(dir, rank, 8, {{target + ".loraA", rank, n_in, A}, {target + ".loraB", rank, n_out, B},
                                                             {"not_in_model.loraA", rank, 3, random_values(size_t(rank * 3), 3)}});
    ASSERT_EQ(llama_model_apply_lora_from_file(model, adapter.c_str(), 1.0f, nullptr, 2), 0);
    // Alpha over rank, times the scale argument of 1.0: 8 / 4 = 2.
    const float scaling = 8.0f / 4.0f;
    const float * after = static_cast<const float *>(w->data);
    for (int i = 0; i < n_in; ++i) {
        for (int j = 0; j < n_out; ++j) {
            double ba = 0.0;
            // Both factors are stored with the rank extent first, so input i owns the run A[i *
            // rank] onward and output j the run B[j * rank] onward. With rank 4, i = 2 and k = 1
            // this reads A[9]. Summing in double keeps the reference's own rounding well below the
            // tolerance.
            for (int k = 0; k < rank; ++k) ba += double(A[size_t(i * rank + k)]) * B[size_t(j * rank + k)];
            EXPECT_NEAR(after[j * n_in + i], before[size_t(j * n_in + i)] + scaling * ba, 1e-4) << i << "," << j;
        }
    }
    llama_free_model(model);
}

// Each adapter differs from a loadable one in one respect, and the call must return 1 instead of
// crashing or reporting success. One model serves all the cases.
TEST(Lora, DamagedAdaptersAreRefused) {
    const std::string dir = lectern_test::temp_dir();
    lectern_fixture::model_spec spec;
    llama_model * model = load(lectern_fixture::write_model(spec, dir));
    ASSERT_NE(model, nullptr);
    const std::string target = "blk.0.attn_q.weight";
    const Record a{target + ".loraA", 4, 32, random_values(128, 1)};
    const Record b{target + ".loraB", 4, 32, random_values(128, 2)};
    // Rank 3 against A's 4, with 3 * 32 = 96 values, so the record is consistent in itself and
    // only the pairing is wrong. The next one likewise has a complete 4 * 7 record whose output
    // extent does not match the weight.
    const Record b_wrong_rank{target + ".loraB", 3, 32, random_values(96, 2)};
    const Record b_wrong_out{target + ".loraB", 4, 7, random_values(28, 2)};
    const Record not_lora{"blk.0.attn_q.weight", 4, 32, random_values(128, 1)};
    EXPECT_EQ(llama_model_apply_lora_from_file(model, write_adapter(dir, 4, 8, {a, b}, 0x12345678).c_str(), 1, nullptr, 1), 1);
    EXPECT_EQ(llama_model_apply_lora_from_file(model, write_adapter(dir, 4, 8, {a, b}, 0x67676c61, 2).c_str(), 1, nullptr, 1), 1);
    EXPECT_EQ(llama_model_apply_lora_from_file(model, write_adapter(dir, 0, 8, {a, b}).c_str(), 1, nullptr, 1), 1);
    EXPECT_EQ(llama_model_apply_lora_from_file(model, write_adapter(dir, 4, 8, {a, b_wrong_rank}).c_str(), 1, nullptr, 1), 1);
    EXPECT_EQ(llama_model_apply_lora_from_file(model, write_adapter(dir, 4, 8, {a, b_wrong_out}).c_str(), 1, nullptr, 1), 1);
    EXPECT_EQ(llama_model_apply_lora_from_file(model, write_adapter(dir, 4, 8, {not_lora}).c_str(), 1, nullptr, 1), 1);
    // The stated name length is 200 while 25 bytes were written, so a reader that believes it runs
    // on into the padding and the values.
    EXPECT_EQ(llama_model_apply_lora_from_file(model, write_adapter(dir, 4, 8, {a}, 0x67676c61, 1, 200).c_str(), 1, nullptr, 1), 1);
    EXPECT_EQ(llama_model_apply_lora_from_file(model, "/nonexistent/adapter.bin", 1, nullptr, 1), 1);

    // Truncated data: the record claims more bytes than the file holds.
    const std::string trunc = write_adapter(dir, 4, 8, {a, b});
    std::vector<char> bytes;
    {
        // The inner scope closes this reader before the same path is reopened for writing.
        std::ifstream in(trunc, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Two records of 512 data bytes make the file 1152 bytes long; 1112 remain, so the second
    // record's data stops 40 bytes short. The temporary stream is destroyed at the end of the
    // statement, which flushes the file before it is applied.
    std::ofstream(trunc, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size() - 40));
    EXPECT_EQ(llama_model_apply_lora_from_file(model, trunc.c_str(), 1, nullptr, 1), 1);

    // Only the header: nothing to apply, success.
    EXPECT_EQ(llama_model_apply_lora_from_file(model, write_adapter(dir, 4, 8, {}).c_str(), 1, nullptr, 1), 0);
    llama_free_model(model);
}

namespace {

// The values of a tensor's bytes of any type the fixtures write.
std::vector<float> to_floats(ggml_type type, const void * data, int64_t n) {
    // n counts elements, not bytes. For a block type it has to cover whole blocks, since the
    // type's own to_float decodes block by block.
    std::vector<float> out(static_cast<size_t>(n));
    if (type == GGML_TYPE_F32) {
        memcpy(out.data(), data, size_t(n) * sizeof(float));
    } else {
        ggml_internal_get_type_traits(type).to_float(data, out.data(), int(n));
    }
    return out;
}

// Returns a decoded copy, so a snapshot taken before a merge stays unchanged when the tensor is
// overwritten.
std::vector<float> values_of(const ggml_tensor * t) { return to_floats(t->type, t->data, ggml_nelements(t)); }

// Rebuilds the model in memory from its spec to get the stored bytes, without going through the
// loader under test. The spec must be the one the base file was written from, and type must be the
// type the tensor was written in, or the bytes are decoded wrongly.
std::vector<float> base_values(const lectern_fixture::model_spec & spec, const std::string & name, ggml_type type) {
    const lectern_fixture::GGUFBuilder b = lectern_fixture::build_model(spec);
    const std::vector<uint8_t> & bytes = b.tensor_data(name);
    // Bytes to blocks to elements: 2048 bytes of f16 are 2048 / 2 * 1 = 1024 values. For quantized
    // types the block size is the number of values per block.
    return to_floats(type, bytes.data(), int64_t(bytes.size() / ggml_type_size(type) * ggml_blck_size(type)));
}

// base + scaling * B·A for W of n_out rows of n_in, A [rank, n_in] and B [rank, n_out].
std::vector<float> merged(const std::vector<float> & base, const std::vector<float> & A, const std::vector<float> & B,
                          int n_in, int n_out, int rank, float scaling) {
    // Starts from a copy, so the base passed in can still be compared afterwards.
    std::vector<float> out(base);
    for (int j = 0; j < n_out; ++j) {
        for (int i = 0; i < n_in; ++i) {
            double ba = 0.0;
            for (int k = 0; k < rank; ++k) ba += double(A[size_t(i * rank + k)]) * B[size_t(j * rank + k)];
            out[size_t(j * n_in + i)] += float(scaling * ba);
        }
    }
    return out;
}

// Each element within the rounding step of its 32-value block (amax / levels).
void expect_within_blocks(const std::vector<float> & got, const std::vector<float> & want, float levels) {
    // ASSERT macros return only from this helper, so a failure here does not stop the calling
    // test; its later lines, such as freeing the model, still run.
    ASSERT_EQ(got.size(), want.size());
    for (size_t b0 = 0; b0 < want.size(); b0 += 32) {
        // The tolerance follows the largest wanted magnitude in the block, because that sets the
        // block's scale. With amax 0.5 it is 0.5 / 127 + 0.001, about 0.005, for q8_0 and 0.5 / 8
        // + 0.001 = 0.0635 for q4_0. A block of zeros leaves just the 0.001.
        float amax = 0.0f;
        for (size_t i = b0; i < b0 + 32 && i < want.size(); ++i) amax = std::max(amax, std::fabs(want[i]));
        for (size_t i = b0; i < b0 + 32 && i < want.size(); ++i) {
            // A whole step is allowed, not half: q4_0 reaches from -8 to 7 steps, so a value close
            // to amax but of the opposite sign can lose up to a full one.
            ASSERT_NEAR(got[i], want[i], amax / levels + 1e-3f) << i;
        }
    }
}

// Global because the callback is a lambda without captures, as a plain function pointer requires.
// Text is appended across calls, so a message delivered in several pieces can still be found as
// one string.
std::string g_lora_log;
std::vector<llama_log_level> g_lora_levels;
// Clears the earlier text and then takes over the callback. Calling it again inside a loop keeps
// one case from matching another case's message.
void capture_lora_logs() {
    g_lora_log.clear();
    g_lora_levels.clear();
    llama_log_set(
        [](enum llama_log_level level, const char * text, void *) {
            g_lora_log += text;
            g_lora_levels.push_back(level);
        },
        nullptr);
}

// Advances by one character after a hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t count_of(const std::string & hay, const std::string & needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

}  // namespace

// With a base model file the merge starts from the base file's tensor, not from the loaded weight.
TEST(Lora, SeparateBaseModelIsTheStartingPoint) {
    const std::string dir = lectern_test::temp_dir();
    lectern_fixture::model_spec spec, base_spec;
    // Another seed gives the base file other weights than the loaded model, so starting from the
    // wrong one cannot give the expected result.
    base_spec.seed = 2;
    llama_model * model = load(lectern_fixture::write_model(spec, dir));
    ASSERT_NE(model, nullptr);
    const std::string base_path = lectern_fixture::write_model(base_spec, dir);
    const std::string target = "blk.1.ffn_up.weight";
    ggml_tensor * w = tensor_named(model, target);
    // No record targets this tensor. It must keep the loaded values even though the base file
    // holds different ones under the same name.
    ggml_tensor * other = tensor_named(model, "blk.1.ffn_down.weight");
    const std::vector<float> other_before = values_of(other);
    const int n_in = int(w->ne[0]), n_out = int(w->ne[1]), rank = 3;
    const std::vector<float> A = random_values(size_t(rank * n_in), 5), B = random_values(size_t(rank * n_out), 6);
    const std::string adapter =
        write_adapter(dir, rank, 6, {{target + ".loraA", rank, n_in, A}, {target + ".loraB", rank, n_out, B}});
    ASSERT_EQ(llama_model_apply_lora_from_file(model, adapter.c_str(), 0.5f, base_path.c_str(), 2), 0);
    // The factor is alpha / rank times the scale argument: 6 / 3 * 0.5 = 1.0. This is the one test
    // here whose scale argument is not 1, so it also shows that the argument is multiplied in.
    const std::vector<float> want = merged(base_values(base_spec, target, GGML_TYPE_F32), A, B, n_in, n_out, rank, 1.0f);
    const std::vector<float> got = values_of(w);
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5) << i;
    EXPECT_EQ(values_of(other), other_before);
    llama_free_model(model);
}

// Without a base model a quantized weight is merged in its own type, with one quality warning per call.
TEST(Lora, QuantizedModelWarnsOnceAndStaysQuantized) {
    const std::string dir = lectern_test::temp_dir();
    lectern_fixture::model_spec spec;
    spec.weight_type = lectern_fixture::FT_Q8_0;
    llama_model * model = load(lectern_fixture::write_model(spec, dir));
    ASSERT_NE(model, nullptr);
    // Two targets in one call, so that a warning issued per tensor would be counted twice.
    const std::vector<std::string> targets = {"blk.0.attn_q.weight", "blk.0.attn_k.weight"};
    const int rank = 2;
    std::vector<Record> recs;
    std::vector<std::vector<float>> want;
    for (size_t t = 0; t < targets.size(); ++t) {
        ggml_tensor * w = tensor_named(model, targets[t]);
        ASSERT_EQ(w->type, GGML_TYPE_Q8_0);
        const int n_in = int(w->ne[0]), n_out = int(w->ne[1]);
        const std::vector<float> A = random_values(size_t(rank * n_in), uint32_t(10 + t));
        const std::vector<float> B = random_values(size_t(rank * n_out), uint32_t(20 + t));
        recs.push_back({targets[t] + ".loraA", rank, n_in, A});
        recs.push_back({targets[t] + ".loraB", rank, n_out, B});
        // Has to be computed before the merge, while w still holds the original weights. The base
        // is the decoded q8_0 data, not the values from before quantization, and the scaling is 4
        // / 2 = 2.
        want.push_back(merged(values_of(w), A, B, n_in, n_out, rank, 2.0f));
    }
    const std::string adapter = write_adapter(dir, rank, 4, recs);
    capture_lora_logs();
    ASSERT_EQ(llama_model_apply_lora_from_file(model, adapter.c_str(), 1.0f, nullptr, 2), 0);
    // An exact count: 0 would mean the warning was lost, 2 that it was repeated for each weight.
    EXPECT_EQ(count_of(g_lora_log, "using a lora adapter with a quantized model may result in poor quality"), 1u);
    for (size_t t = 0; t < targets.size(); ++t) {
        SCOPED_TRACE(targets[t]);
        ggml_tensor * w = tensor_named(model, targets[t]);
        EXPECT_EQ(w->type, GGML_TYPE_Q8_0);
        // Requantizing picks a new scale for each block from the merged values, so the bound is
        // taken from want and not from the old weights.
        expect_within_blocks(values_of(w), want[t], 127.0f);
    }
    llama_free_model(model);
}

// An f16 base model into a q4_0 model: the sum is taken in f16 and cast to q4_0, without the warning.
TEST(Lora, F16BaseIsCastIntoTheQuantizedWeight) {
    const std::string dir = lectern_test::temp_dir();
    lectern_fixture::model_spec spec, base_spec;
    spec.weight_type = lectern_fixture::FT_Q4_0;
    base_spec.weight_type = lectern_fixture::FT_F16;
    base_spec.seed = 3;
    llama_model * model = load(lectern_fixture::write_model(spec, dir));
    ASSERT_NE(model, nullptr);
    const std::string base_path = lectern_fixture::write_model(base_spec, dir);
    const std::string target = "blk.0.attn_v.weight";
    ggml_tensor * w = tensor_named(model, target);
    ASSERT_EQ(w->type, GGML_TYPE_Q4_0);
    const int n_in = int(w->ne[0]), n_out = int(w->ne[1]), rank = 4;
    const std::vector<float> A = random_values(size_t(rank * n_in), 7), B = random_values(size_t(rank * n_out), 8);
    const std::string adapter =
        write_adapter(dir, rank, 4, {{target + ".loraA", rank, n_in, A}, {target + ".loraB", rank, n_out, B}});
    capture_lora_logs();
    ASSERT_EQ(llama_model_apply_lora_from_file(model, adapter.c_str(), 1.0f, base_path.c_str(), 2), 0);
    EXPECT_EQ(count_of(g_lora_log, "poor quality"), 0u);
    EXPECT_EQ(w->type, GGML_TYPE_Q4_0);
    // The f16 sum rounds once more before the 4-bit step.
    const std::vector<float> want = merged(base_values(base_spec, target, GGML_TYPE_F16), A, B, n_in, n_out, rank, 1.0f);
    expect_within_blocks(values_of(w), want, 8.0f);
    llama_free_model(model);
}

// Checks that need only the records and the tensors' headers refuse the adapter before any weight
// changes, even when an earlier pair would have merged.
TEST(Lora, MalformedAdaptersChangeNoWeight) {
    const std::string dir = lectern_test::temp_dir();
    lectern_fixture::model_spec spec;
    llama_model * model = load(lectern_fixture::write_model(spec, dir));
    ASSERT_NE(model, nullptr);
    const std::string q = "blk.0.attn_q.weight", k = "blk.0.attn_k.weight";
    const std::vector<float> q_before = values_of(tensor_named(model, q));
    // A valid pair for attn_q stands first in each case. Merging pairs as they are read would
    // already have changed attn_q by the time the attn_k pair fails, which the q_before comparison
    // would reveal.
    const Record qa{q + ".loraA", 4, 32, random_values(128, 1)}, qb{q + ".loraB", 4, 32, random_values(128, 2)};
    const Record ka{k + ".loraA", 4, 32, random_values(128, 3)}, kb_rank{k + ".loraB", 3, 32, random_values(96, 4)};

    // The base model's copy of attn_k is missing, or shaped otherwise.
    lectern_fixture::GGUFBuilder missing = lectern_fixture::build_model(spec);
    missing.remove_tensor(k);
    const std::string missing_path = dir + "/missing_base.gguf";
    ASSERT_TRUE(missing.write(missing_path));
    lectern_fixture::GGUFBuilder reshaped = lectern_fixture::build_model(spec);
    // Still a two-dimensional tensor under the right name, but with 16 rows where the model has
    // 32, so looking up the name alone would not reveal the difference.
    reshaped.reshape_tensor(k, {32, 16});
    const std::string reshaped_path = dir + "/reshaped_base.gguf";
    ASSERT_TRUE(reshaped.write(reshaped_path));
    const Record kb{k + ".loraB", 4, 32, random_values(128, 5)};

    // base and message are borrowed pointers: the path strings they come from must outlive the
    // loop. A null base means the merge starts from the loaded weight.
    struct Case {
        const char * name;
        std::vector<Record> recs;
        const char * base;
        const char * message;
    } cases[] = {
        {"ranks differ", {qa, qb, ka, kb_rank}, nullptr, "have ranks 4 and 3"},
        {"missing in base", {qa, qb, ka, kb}, missing_path.c_str(), "not found in base model"},
        {"shaped otherwise in base", {qa, qb, ka, kb}, reshaped_path.c_str(), "of the base model has another shape"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        capture_lora_logs();
        EXPECT_EQ(llama_model_apply_lora_from_file(model, write_adapter(dir, 4, 8, c.recs).c_str(), 1, c.base, 1), 1);
        // Return value 1 is shared by all refusals; the message shows that the intended check
        // caused this one.
        EXPECT_NE(g_lora_log.find(c.message), std::string::npos) << g_lora_log;
        EXPECT_EQ(values_of(tensor_named(model, q)), q_before);
    }
    llama_free_model(model);
}

// Weights in a read-only mapping of the model file cannot take a merge: refused instead of a crash.
TEST(Lora, MemoryMappedWeightsAreRefused) {
    const std::string dir = lectern_test::temp_dir();
    lectern_fixture::model_spec spec;
    const std::string path = lectern_fixture::write_model(spec, dir);
    // Set before loading, as this test bypasses load, which would turn mapping off and silence the
    // log.
    capture_lora_logs();
    llama_model_params mp = llama_model_default_params();
    mp.use_mmap = true;
    llama_model * model = llama_load_model_from_file(path.c_str(), mp);
    ASSERT_NE(model, nullptr);
    // Mapping is a request the loader may not fulfil. Without it the weights are writable and a
    // refusal is not to be expected, so the test is skipped, freeing the model first because
    // GTEST_SKIP returns.
    if (!model->mapping) {
        llama_free_model(model);
        GTEST_SKIP() << "the loader did not map the file";
    }
    const std::string q = "blk.0.attn_q.weight";
    // A well-formed pair with fitting extents, which leaves the mapping as the reason for refusal.
    const std::string adapter = write_adapter(dir, 4, 8, {{q + ".loraA", 4, 32, random_values(128, 1)},
                                                          {q + ".loraB", 4, 32, random_values(128, 2)}});
    EXPECT_EQ(llama_model_apply_lora_from_file(model, adapter.c_str(), 1.0f, nullptr, 1), 1);
    EXPECT_NE(g_lora_log.find("mapped read-only"), std::string::npos) << g_lora_log;
    llama_free_model(model);
}

// Half-precision records: the product is taken from the f16 values.
TEST(Lora, HalfPrecisionRecordsMerge) {
    const std::string dir = lectern_test::temp_dir();
    lectern_fixture::model_spec spec;
    llama_model * model = load(lectern_fixture::write_model(spec, dir));
    ASSERT_NE(model, nullptr);
    const std::string target = "blk.1.attn_output.weight";
    ggml_tensor * w = tensor_named(model, target);
    const int n_in = int(w->ne[0]), n_out = int(w->ne[1]), rank = 4;
    // Applies the same f32 to f16 conversion as write_adapter and widens the result again, so the
    // reference uses the values the file really holds. For magnitudes just under 0.5 that rounding
    // can move a value by up to about 0.00012.
    auto rounded = [](std::vector<float> v) {
        for (float & x : v) x = ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
        return v;
    };
    const std::vector<float> A = rounded(random_values(size_t(rank * n_in), 31));
    const std::vector<float> B = rounded(random_values(size_t(rank * n_out), 32));
    // The scaling is 3 / 4 * 1.0 = 0.75.
    const std::vector<float> want = merged(values_of(w), A, B, n_in, n_out, rank, 0.75f);
    const std::string adapter =
        write_adapter(dir, rank, 3, {{target + ".loraA", rank, n_in, A, 1}, {target + ".loraB", rank, n_out, B, 1}});
    ASSERT_EQ(llama_model_apply_lora_from_file(model, adapter.c_str(), 1.0f, nullptr, 2), 0);
    const std::vector<float> got = values_of(w);
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-3) << i;
    llama_free_model(model);
}

// Extents that do not fit the model are found before the first merge, whichever tensor has them:
// a refused adapter changes no weight.
TEST(Lora, WrongExtentsOfAnyTensorChangeNoWeight) {
    const std::string dir = lectern_test::temp_dir();
    lectern_fixture::model_spec spec;
    llama_model * model = load(lectern_fixture::write_model(spec, dir));
    ASSERT_NE(model, nullptr);
    const std::string q = "blk.0.attn_q.weight", k = "blk.0.attn_k.weight", d = "blk.1.ffn_down.weight";
    // Snapshots of all three targets are compared in each case, so a change is noticed whether the
    // bad pair comes before, between or after the good ones.
    const std::vector<float> q_before = values_of(tensor_named(model, q));
    const std::vector<float> k_before = values_of(tensor_named(model, k));
    const std::vector<float> d_before = values_of(tensor_named(model, d));
    const Record qa{q + ".loraA", 4, 32, random_values(128, 1)}, qb{q + ".loraB", 4, 32, random_values(128, 2)};
    const Record ka{k + ".loraA", 4, 32, random_values(128, 3)}, kb{k + ".loraB", 4, 32, random_values(128, 4)};
    // A spans 48 inputs where attn_k has 32; the record below has a B for 16 outputs instead of
    // 32. Ranks and value counts (4 * 48 = 192, 4 * 16 = 64) are consistent, so only a comparison
    // with the model's tensor can find the mismatch.
    const Record ka_wide{k + ".loraA", 4, 48, random_values(192, 5)};
    const Record kb_short{k + ".loraB", 4, 16, random_values(64, 6)};
    // ffn_down is [n_ff, n_embd] = [64, 32]: A must span 64 inputs, B 32 outputs.
    const Record da{d + ".loraA", 4, 64, random_values(256, 7)}, db_long{d + ".loraB", 4, 64, random_values(256, 8)};
    // The order of the records matters: the wrong pair stands last, first, or after two good
    // pairs, so checking just the first pair, or checking each pair right before merging it, would
    // not pass.
    struct Case {
        const char * name;
        std::vector<Record> recs;
    } cases[] = {
        {"second tensor's B too short", {qa, qb, ka, kb_short}},
        {"second tensor's A too wide", {qa, qb, ka_wide, kb}},
        {"first tensor wrong, second right", {ka, kb_short, qa, qb}},
        {"a later layer's B too long", {qa, qb, ka, kb, da, db_long}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        capture_lora_logs();
        EXPECT_EQ(llama_model_apply_lora_from_file(model, write_adapter(dir, 4, 8, c.recs).c_str(), 1, nullptr, 1), 1);
        EXPECT_NE(g_lora_log.find("incompatible tensor dimensions"), std::string::npos) << g_lora_log;
        // The cases share one model, so these comparisons also confirm that the next case starts
        // from the original weights.
        EXPECT_EQ(values_of(tensor_named(model, q)), q_before);
        EXPECT_EQ(values_of(tensor_named(model, k)), k_before);
        EXPECT_EQ(values_of(tensor_named(model, d)), d_before);
    }
    llama_free_model(model);
}
