#include <gtest/gtest.h>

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

struct Record {
    std::string name;
    int32_t ne0, ne1;
    std::vector<float> data;
};

void put32(std::ofstream & f, uint32_t v) { f.write(reinterpret_cast<const char *>(&v), 4); }

std::string write_adapter(const std::string & dir, int32_t r, int32_t alpha, const std::vector<Record> & recs,
                          uint32_t magic = 0x67676c61, uint32_t version = 1, int32_t name_len_override = -1) {
    const std::string path = dir + "/adapter.bin";
    std::ofstream f(path, std::ios::binary);
    put32(f, magic);
    put32(f, version);
    put32(f, uint32_t(r));
    put32(f, uint32_t(alpha));
    for (const auto & rec : recs) {
        put32(f, 2);
        put32(f, uint32_t(name_len_override >= 0 ? name_len_override : int32_t(rec.name.size())));
        put32(f, 0);
        put32(f, uint32_t(rec.ne0));
        put32(f, uint32_t(rec.ne1));
        f.write(rec.name.data(), std::streamsize(rec.name.size()));
        const std::streamoff pos = f.tellp();
        const std::streamoff pad = (32 - pos % 32) % 32;
        for (std::streamoff i = 0; i < pad; ++i) f.put(0);
        f.write(reinterpret_cast<const char *>(rec.data.data()), std::streamsize(rec.data.size() * sizeof(float)));
    }
    return path;
}

std::vector<float> random_values(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> v(n);
    for (auto & x : v) x = d(rng);
    return v;
}

llama_model * load(const std::string & path) {
    llama_log_set([](enum llama_log_level, const char *, void *) {}, nullptr);
    llama_model_params mp = llama_model_default_params();
    mp.use_mmap = false;
    return llama_load_model_from_file(path.c_str(), mp);
}

ggml_tensor * tensor_named(const llama_model * m, const std::string & name) {
    for (const auto & it : m->tensors_by_name) {
        if (it.first == name) return it.second;
    }
    return nullptr;
}

}  // namespace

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
    const std::vector<float> before(static_cast<const float *>(w->data), static_cast<const float *>(w->data) + n_in * n_out);

    // A is [rank, n_in] and B is [rank, n_out] in file order (first extent first).
    const std::vector<float> A = random_values(size_t(rank * n_in), 1), B = random_values(size_t(rank * n_out), 2);
    const std::string adapter = write_adapter(dir, rank, 8, {{target + ".loraA", rank, n_in, A}, {target + ".loraB", rank, n_out, B},
                                                             {"not_in_model.loraA", rank, 3, random_values(size_t(rank * 3), 3)}});
    ASSERT_EQ(llama_model_apply_lora_from_file(model, adapter.c_str(), 1.0f, nullptr, 2), 0);
    const float scaling = 8.0f / 4.0f;
    const float * after = static_cast<const float *>(w->data);
    for (int i = 0; i < n_in; ++i) {
        for (int j = 0; j < n_out; ++j) {
            double ba = 0.0;
            for (int k = 0; k < rank; ++k) ba += double(A[size_t(i * rank + k)]) * B[size_t(j * rank + k)];
            EXPECT_NEAR(after[j * n_in + i], before[size_t(j * n_in + i)] + scaling * ba, 1e-4) << i << "," << j;
        }
    }
    llama_free_model(model);
}

TEST(Lora, DamagedAdaptersAreRefused) {
    const std::string dir = lectern_test::temp_dir();
    lectern_fixture::model_spec spec;
    llama_model * model = load(lectern_fixture::write_model(spec, dir));
    ASSERT_NE(model, nullptr);
    const std::string target = "blk.0.attn_q.weight";
    const Record a{target + ".loraA", 4, 32, random_values(128, 1)};
    const Record b{target + ".loraB", 4, 32, random_values(128, 2)};
    const Record b_wrong_rank{target + ".loraB", 3, 32, random_values(96, 2)};
    const Record b_wrong_out{target + ".loraB", 4, 7, random_values(28, 2)};
    const Record not_lora{"blk.0.attn_q.weight", 4, 32, random_values(128, 1)};
    EXPECT_EQ(llama_model_apply_lora_from_file(model, write_adapter(dir, 4, 8, {a, b}, 0x12345678).c_str(), 1, nullptr, 1), 1);
    EXPECT_EQ(llama_model_apply_lora_from_file(model, write_adapter(dir, 4, 8, {a, b}, 0x67676c61, 2).c_str(), 1, nullptr, 1), 1);
    EXPECT_EQ(llama_model_apply_lora_from_file(model, write_adapter(dir, 0, 8, {a, b}).c_str(), 1, nullptr, 1), 1);
    EXPECT_EQ(llama_model_apply_lora_from_file(model, write_adapter(dir, 4, 8, {a, b_wrong_rank}).c_str(), 1, nullptr, 1), 1);
    EXPECT_EQ(llama_model_apply_lora_from_file(model, write_adapter(dir, 4, 8, {a, b_wrong_out}).c_str(), 1, nullptr, 1), 1);
    EXPECT_EQ(llama_model_apply_lora_from_file(model, write_adapter(dir, 4, 8, {not_lora}).c_str(), 1, nullptr, 1), 1);
    EXPECT_EQ(llama_model_apply_lora_from_file(model, write_adapter(dir, 4, 8, {a}, 0x67676c61, 1, 200).c_str(), 1, nullptr, 1), 1);
    EXPECT_EQ(llama_model_apply_lora_from_file(model, "/nonexistent/adapter.bin", 1, nullptr, 1), 1);

    // Truncated data: the record claims more bytes than the file holds.
    const std::string trunc = write_adapter(dir, 4, 8, {a, b});
    std::vector<char> bytes;
    {
        std::ifstream in(trunc, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::ofstream(trunc, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size() - 40));
    EXPECT_EQ(llama_model_apply_lora_from_file(model, trunc.c_str(), 1, nullptr, 1), 1);

    // Only the header: nothing to apply, success.
    EXPECT_EQ(llama_model_apply_lora_from_file(model, write_adapter(dir, 4, 8, {}).c_str(), 1, nullptr, 1), 0);
    llama_free_model(model);
}
