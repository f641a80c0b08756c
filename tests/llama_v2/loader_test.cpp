// Reading older llama files of every era, whole and in parts: header and version, vocabulary,
// the tensor index, merging the shards and filling tensors by reading or mapping.
#include "fixtures/llama_v2_model_writer.h"
#include "otherarch/llama_v2/llama_v2-impl.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

using namespace lectern_fixture;

namespace {

// Returns the path of the first part. When the spec asks for two parts, the second one lies at the
// same path with ".1" added, which PartAndTensorRefusals relies on when it removes that file.
std::string write_model(const llama_v2_fixture_spec & spec, const std::string & name) {
    return write_llama_v2_model(spec, lectern_test::temp_dir(), name);
}

// The message of whatever the loader threw (a format text or a file error).
template <typename F> std::string failure_of(F && f) {
    // The loader throws more than one kind of exception, so the catch takes everything and leaves
    // it to llama_v2_error_text to get the words out. The current exception exists only inside the
    // handler, so the text has to be built there.
    try {
        f();
    } catch (...) {
        return llama_v2_error_text(std::current_exception());
    }
    // This text stands for success. A test that expects a refusal then fails with a readable
    // difference, and the vocabulary-only case compares against it on purpose.
    return "(no failure)";
}

struct free_ctx {
    void operator()(ggml_v2_context * c) const { ggml_v2_free(c); }
};

// A loader with every tensor handed out under its own shape and its data loaded.
struct loaded_model {
    // Members are destroyed in reverse order, so ctx is freed before ml. ml->ggml_ctx is a plain
    // pointer to the same context, and after a mapped load the tensor data points into
    // ml->mapping, so both must stay alive while tensor() and bytes() are in use.
    std::unique_ptr<llama_v2_model_loader> ml;
    std::unique_ptr<ggml_v2_context, free_ctx> ctx;
    std::vector<float> progress;

    // The order matters: the constructor builds the tensor index, calc_sizes adds up the memory
    // from it, get_tensor creates each tensor in the context, and load_all_data fills the tensors
    // that were created. The context therefore has to be set before the first get_tensor.
    loaded_model(const std::string & path, bool use_mmap, bool with_lock = false) {
        ml.reset(new llama_v2_model_loader(path, use_mmap, false));
        size_t ctx_size = 0, mmapped = 0;
        ml->calc_sizes(&ctx_size, &mmapped);
        // The last field tells ggml not to allocate tensor data. It follows ml->use_mmap and not
        // the argument, because the loader may have turned mapping down, and the tensors then need
        // memory of their own. The 4096 bytes are slack above the computed size.
        ctx.reset(ggml_v2_init({ctx_size + 4096, nullptr, ml->use_mmap}));
        ml->ggml_ctx = ctx.get();
        for (const auto & lt : ml->tensors_map.tensors) ml->get_tensor(lt.name, lt.ne);
        // The lock lives only until the constructor returns, so it covers the loading and not the
        // later comparisons.
        llama_v2_mlock lock;
        // The lambda captures nothing so that it converts to a plain function pointer. The
        // progress vector travels through the user data argument instead and collects the values
        // in the order of the calls.
        ml->load_all_data([](float p, void * u) { ((std::vector<float> *) u)->push_back(p); }, &progress,
                          with_lock ? &lock : nullptr);
    }
    // Goes from name to index to entry. Both lookups use at(), so a misspelt name throws instead
    // of adding an empty entry or reading past the vector.
    const llama_v2_load_tensor & tensor(const std::string & name) const {
        return ml->tensors_map.tensors.at(ml->tensors_map.name_to_idx.at(name));
    }
    // Copies the stored bytes from wherever the tensor's data lies, its own buffer or the file
    // mapping. Comparing these copies asks for bit equality, for quantized types as well, with no
    // decoding in between.
    std::vector<uint8_t> bytes(const std::string & name) const {
        const auto & lt = tensor(name);
        const uint8_t * p = (const uint8_t *) lt.ggml_v2_tensor->data;
        return std::vector<uint8_t>(p, p + lt.size);
    }
};

// The names are picked by the numeric value of the era, so their order must match the order of the
// enumerators. The tests also depend on that order when they compare eras with >=.
const char * era_name(llama_v2_era e) {
    static const char * names[] = {"ggml", "ggmf", "ggjt1", "ggjt2", "ggjt3"};
    return names[(int) e];
}

}  // namespace

TEST(LlamaV2File, MagicAndVersionMapToFileVersions) {
    struct row {
        llama_v2_era era;
        llama_v2_fault fault;
        int version;          // expected file version, or -1 for a refusal
        const char * refusal;
    };
    // The refusals print magic and version as eight hex digits each. A bad version is one above
    // the newest accepted for its magic: 2 for ggmf, which ends at 1, and 4 for ggjt, which ends
    // at 3. The bad magic row keeps version 1, so the magic alone causes the refusal.
    const row rows[] = {
        {llama_v2_era::ggml, llama_v2_fault::none, LLAMA_V2_FILE_VERSION_GGML, nullptr},
        {llama_v2_era::ggmf, llama_v2_fault::none, LLAMA_V2_FILE_VERSION_GGMF_V1, nullptr},
        {llama_v2_era::ggjt1, llama_v2_fault::none, LLAMA_V2_FILE_VERSION_GGJT_V1, nullptr},
        {llama_v2_era::ggjt2, llama_v2_fault::none, LLAMA_V2_FILE_VERSION_GGJT_V2, nullptr},
        {llama_v2_era::ggjt3, llama_v2_fault::none, LLAMA_V2_FILE_VERSION_GGJT_V3, nullptr},
        {llama_v2_era::ggmf, llama_v2_fault::bad_version, -1,
         "unknown (magic, version) combination: 67676d66, 00000002; is this really a GGML file?"},
        {llama_v2_era::ggjt3, llama_v2_fault::bad_version, -1,
         "unknown (magic, version) combination: 67676a74, 00000004; is this really a GGML file?"},
        {llama_v2_era::ggjt1, llama_v2_fault::bad_magic, -1,
         "unknown (magic, version) combination: 12345678, 00000001; is this really a GGML file?"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(era_name(r.era));
        llama_v2_fixture_spec spec;
        spec.era = r.era;
        spec.fault = r.fault;
        const std::string path = write_model(spec, "m.bin");
        // The file loader adds its tensors to this map, so each row needs a fresh one; otherwise
        // the count checked below would include the tensors of earlier rows.
        llama_v2_load_tensors_map map;
        // A negative version marks a row that must be refused. The loader throws while it is being
        // constructed, so there is no object left to examine and the row ends here.
        if (r.version < 0) {
            EXPECT_EQ(failure_of([&] { llama_v2_file_loader(path.c_str(), 0, map); }), r.refusal);
            continue;
        }
        llama_v2_file_loader fl(path.c_str(), 0, map);
        EXPECT_EQ((int) fl.file_version, r.version);
        EXPECT_EQ(fl.hparams.n_vocab, 64u);
        EXPECT_EQ(fl.hparams.n_embd, 64u);
        EXPECT_EQ(fl.hparams.n_ctx, 512u);
        EXPECT_EQ(fl.hparams.n_layer, 2u);
        ASSERT_EQ(fl.vocab.id_to_token.size(), 64u);
        // Scores exist from the versioned files on; a repeated text keeps its later id.
        const float want = r.era == llama_v2_era::ggml ? 0.0f : llama_v2_fixture_score(9);
        EXPECT_EQ(fl.vocab.id_to_token[9].tok, "t9");
        EXPECT_EQ(fl.vocab.id_to_token[9].score, want);
        EXPECT_EQ(fl.vocab.token_to_id.at("dup"), 6);
        // Tensors keep their file order; data of the mappable eras starts on 32-byte boundaries.
        ASSERT_EQ(map.tensors.size(), 3u + 9u * 2u);
        // The 21 entries counted above are three tensors of the whole model plus nine for each of
        // the two layers. The position in the map is the position in the file.
        EXPECT_EQ(map.tensors[0].name, "tok_embeddings.weight");
        EXPECT_EQ(map.tensors[2].name, "output.weight");
        // The flag is compared for equality, so the test works both ways: the newer eras must have
        // every offset divisible by 32, and the two older ones must have at least one that is not.
        // MappedAndReadLoadsAgree needs such an offset for its fallback case.
        bool all_aligned = true;
        for (const auto & t : map.tensors) all_aligned = all_aligned && t.shards.at(0).file_off % 32 == 0;
        EXPECT_EQ(all_aligned, r.era >= llama_v2_era::ggjt1);
    }
}

TEST(LlamaV2File, Gpt4allVocabularyOfUnversionedFiles) {
    for (llama_v2_era era : {llama_v2_era::ggml, llama_v2_era::ggmf, llama_v2_era::ggjt1}) {
        SCOPED_TRACE(era_name(era));
        llama_v2_fixture_spec spec;
        spec.era = era;
        // A count of 32001 is what sets off the compatibility path, and only for the oldest era;
        // the other two must read the same count as ordinary tokens. With width 32 and f16 the
        // embedding takes 32001 * 32 * 2 = 2048064 bytes.
        spec.n_vocab = 32001;
        spec.n_embd = 32;
        spec.n_head = 2;
        spec.n_layer = 1;
        spec.weight_type = GGML_V2_TYPE_F16;
        const std::string path = write_model(spec, "gpt4all.bin");
        // The warning goes to standard output, so that is the stream captured. failure_of keeps an
        // exception from leaving the block, so the capture is ended before the assertion below can
        // return from the test.
        testing::internal::CaptureStdout();
        std::unique_ptr<llama_v2_model_loader> ml;
        const std::string err = failure_of([&] { ml.reset(new llama_v2_model_loader(path, false, false)); });
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ml) << err;
        const auto & fl = *ml->file_loaders.at(0);
        EXPECT_EQ(fl.hparams.n_vocab, 32001u);
        ASSERT_EQ(fl.vocab.id_to_token.size(), 32001u);
        // The embedding keeps its 32001 rows in every era. The compatibility path blanks the text
        // and score of the last token but does not shrink the tensor.
        EXPECT_EQ(ml->tensors_map.tensors.at(0).ne, (std::vector<uint32_t>{32, 32001}));
        if (era == llama_v2_era::ggml) {
            EXPECT_EQ(out, "---\n!! WARNING: Model appears to be GPT4ALL v1 model, triggering compatibility fix !!\n---\n");
            EXPECT_EQ(fl.vocab.id_to_token[32000].tok, "");
            EXPECT_EQ(fl.vocab.id_to_token[32000].score, 0.0f);
            EXPECT_EQ(fl.vocab.token_to_id.count("t32000"), 0u);
            // Ids 0 to 31999 bring 32000 texts, and one of them repeats, which leaves 31999 keys.
            // The blank token 32000 must not be entered under its empty text, or the size would be
            // 32000.
            EXPECT_EQ(fl.vocab.token_to_id.size(), 31999u);  // "dup" twice
        } else {
            EXPECT_EQ(out, "");
            EXPECT_EQ(fl.vocab.id_to_token[32000].tok, "t32000");
            EXPECT_EQ(fl.vocab.token_to_id.at("t32000"), 32000);
        }
    }
}

TEST(LlamaV2File, TensorSizeUsesTheV2BlocksAndChecksOverflow) {
    // 4096 * 4096 elements make 524288 blocks of 32, and at 20 bytes a block that is 10485760. The
    // next two lines use 36 bytes for 32 elements and 10 bytes for 16, so 64 * 3 elements of q4_2
    // take 12 blocks, or 120 bytes.
    EXPECT_EQ(llama_v2_calc_tensor_size({4096, 4096}, GGML_V2_TYPE_Q4_0), 10485760u);
    EXPECT_EQ(llama_v2_calc_tensor_size({4096, 4096}, GGML_V2_TYPE_Q8_0), 4096u * 4096u / 32u * 36u);
    EXPECT_EQ(llama_v2_calc_tensor_size({64, 3}, GGML_V2_TYPE_Q4_2), 64u * 3u / 16u * 10u);
    EXPECT_EQ(llama_v2_calc_tensor_size({7}, GGML_V2_TYPE_F16), 14u);
    // The product starts from the element size: 4 * 4294967295 = 17179869180 still fits in 64
    // bits, and multiplying that by the second extent does not. The message names the two factors
    // of the step that failed, and the third extent is never reached.
    EXPECT_EQ(failure_of([] { llama_v2_calc_tensor_size({UINT32_MAX, UINT32_MAX, UINT32_MAX}, GGML_V2_TYPE_F32); }),
              "overflow multiplying 17179869180 * 4294967295");
}

TEST(LlamaV2File, DamagedFilesAreRefusedWithTheirMessage) {
    struct row {
        llama_v2_era era;
        llama_v2_fault fault;
        const char * message;
    };
    // These faults are found while the index is built, before a tensor is asked for. The
    // zero-width row matters because the number of parts comes from dividing n_embd by the columns
    // of the first embedding shard, which must not be a division by zero.
    const row rows[] = {
        {llama_v2_era::ggjt1, llama_v2_fault::dims0, "rivur.edi: tensor 'tok_embeddings.weight' should not be 0-dimensional"},
        {llama_v2_era::ggmf, llama_v2_fault::dims3, "rivur.edi: tensor 'tok_embeddings.weight' should not be 3-dimensional"},
        {llama_v2_era::ggjt2, llama_v2_fault::bad_type, "unrecognized tensor type 9\n"},
        {llama_v2_era::ggjt1, llama_v2_fault::truncated,
         "rivur.edi: data of tensor 'layers.1.ffn_norm.weight' runs past the end of the file"},
        {llama_v2_era::ggml, llama_v2_fault::truncated,
         "rivur.edi: data of tensor 'layers.1.ffn_norm.weight' runs past the end of the file"},
        {llama_v2_era::ggjt1, llama_v2_fault::huge_name, "rivur.edi: tensor record runs past the end of the file"},
        {llama_v2_era::ggmf, llama_v2_fault::huge_token, "rivur.edi: token 1 of the vocabulary runs past the end of the file"},
        {llama_v2_era::ggjt1, llama_v2_fault::zero_width,
         "rivur.edi: tok_embeddings.weight has 0 columns, which does not divide n_embd = 64"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.message);
        llama_v2_fixture_spec spec;
        spec.era = r.era;
        spec.fault = r.fault;
        const std::string path = write_model(spec, "bad.bin");
        EXPECT_EQ(failure_of([&] { llama_v2_model_loader(path, true, false); }), r.message);
    }
    // A vocabulary count the file cannot hold is refused before anything is sized by it.
    llama_v2_fixture_spec spec;
    const std::string path = write_model(spec, "count.bin");
    // Mode r+b changes the file in place, where wb would empty it. The count lies at offset 8,
    // behind two four-byte words, and closing the file flushes the change before the loader opens
    // it.
    std::FILE * f = std::fopen(path.c_str(), "r+b");
    const uint32_t huge = 0x40000000;
    std::fseek(f, 8, SEEK_SET);
    std::fwrite(&huge, 4, 1, f);
    std::fclose(f);
    EXPECT_EQ(failure_of([&] { llama_v2_model_loader(path, false, false); }),
              "rivur.edi: vocabulary of 1073741824 tokens runs past the end of the file");
    EXPECT_EQ(failure_of([&] { llama_v2_model_loader("/nonexistent/m.bin", false, false); }),
              "failed to open /nonexistent/m.bin: No such file or directory");
}

TEST(LlamaV2Loader, PartsMergeToTheWholeModel) {
    for (uint32_t type : {GGML_V2_TYPE_F32, GGML_V2_TYPE_F16, GGML_V2_TYPE_Q4_0, GGML_V2_TYPE_Q8_0}) {
        for (llama_v2_era era : {llama_v2_era::ggmf, llama_v2_era::ggjt2}) {
            SCOPED_TRACE(std::string(era_name(era)) + " type " + std::to_string(type));
            llama_v2_fixture_spec spec;
            spec.era = era;
            spec.weight_type = type;
            const std::string whole = write_model(spec, "whole.bin");
            // Only the number of parts changes between the two writes, so both files must load to
            // the same tensors.
            spec.n_parts = 2;
            const std::string split = write_model(spec, "split.bin");
            loaded_model a(whole, false);
            // A model of several parts is read even when a mapping is asked for.
            loaded_model b(split, true);
            EXPECT_EQ(b.ml->file_loaders.size(), 2u);
            EXPECT_FALSE(b.ml->use_mmap);
            // With two parts a 64-wide embedding is cut into shards of 32 columns, which have to
            // be interleaved row by row. A split by rows is joined by placing one shard after the
            // other. 32 columns are just one q4_0 or q8_0 block, so no block is cut.
            EXPECT_EQ(b.tensor("tok_embeddings.weight").split_type, SPLIT_BY_COLUMNS);
            EXPECT_EQ(b.tensor("layers.0.feed_forward.w2.weight").split_type, SPLIT_BY_COLUMNS);
            EXPECT_EQ(b.tensor("layers.0.attention.wq.weight").split_type, SPLIT_BY_ROWS);
            EXPECT_EQ(b.tensor("norm.weight").split_type, SPLIT_NONE);
            const auto want = llama_v2_fixture_tensors(spec);
            ASSERT_EQ(b.ml->tensors_map.tensors.size(), want.size());
            // The merged tensors are compared with the fixture's own data and the whole file with
            // the merged one, so a mistake shared by both loads would still show.
            for (const auto & t : want) {
                EXPECT_EQ(b.tensor(t.name).ne, t.ne) << t.name;
                EXPECT_EQ(b.bytes(t.name), t.data) << t.name;
                EXPECT_EQ(a.bytes(t.name), b.bytes(t.name)) << t.name;
            }
        }
    }
}

TEST(LlamaV2Loader, MappedAndReadLoadsAgree) {
    for (llama_v2_era era : {llama_v2_era::ggjt1, llama_v2_era::ggjt3, llama_v2_era::ggml}) {
        SCOPED_TRACE(era_name(era));
        llama_v2_fixture_spec spec;
        spec.era = era;
        spec.weight_type = era == llama_v2_era::ggml ? GGML_V2_TYPE_Q4_1 : GGML_V2_TYPE_Q5_0;
        const std::string path = write_model(spec, "m.bin");
        loaded_model read(path, false);
        // The capture starts after the plain read, so the text can only come from the mapped load.
        testing::internal::CaptureStderr();
        loaded_model mapped(path, true);
        const std::string err = testing::internal::GetCapturedStderr();
        const bool unaligned = era == llama_v2_era::ggml;
        EXPECT_EQ(mapped.ml->use_mmap, !unaligned);
        // Comparing the search result with the flag asks for the message in the unaligned file and
        // for its absence in the aligned ones.
        EXPECT_EQ(err.find("rivur.edi: can't use mmap because tensors are not aligned; convert to new format "
                           "to avoid this\n") != std::string::npos,
                  unaligned);
        if (!unaligned) {
            ASSERT_TRUE(mapped.ml->mapping);
            const auto & lt = mapped.tensor("output.weight");
            // Equal addresses show that the tensor points straight into the mapping and was not
            // copied. The file has one part, so its first shard is the whole tensor.
            EXPECT_EQ((uint8_t *) lt.ggml_v2_tensor->data,
                      (uint8_t *) mapped.ml->mapping->addr + lt.shards.at(0).file_off);
            // A mapped load without a lock reports no progress.
            EXPECT_TRUE(mapped.progress.empty());
        }
        for (const auto & t : llama_v2_fixture_tensors(spec)) EXPECT_EQ(read.bytes(t.name), mapped.bytes(t.name));
    }
}

TEST(LlamaV2Loader, ProgressRisesToOne) {
    llama_v2_fixture_spec spec;
    spec.era = llama_v2_era::ggjt1;
    const std::string path = write_model(spec, "m.bin");
    for (bool use_mmap : {false, true}) {
        loaded_model m(path, use_mmap, /*with_lock=*/true);
        // There is one call for each tensor and a closing one, so the 21 tensors of this model
        // give 22 values, from 0 to 1. The lock is passed because a mapped load is silent without
        // it.
        ASSERT_EQ(m.progress.size(), m.ml->tensors_map.tensors.size() + 1);
        EXPECT_EQ(m.progress.front(), 0.0f);
        EXPECT_EQ(m.progress.back(), 1.0f);
        for (size_t i = 1; i < m.progress.size(); i++) EXPECT_LE(m.progress[i - 1], m.progress[i]);
    }
}

TEST(LlamaV2Loader, PartAndTensorRefusals) {
    llama_v2_fixture_spec spec;
    spec.n_parts = 2;
    spec.fault = llama_v2_fault::part_hparams;
    std::string path = write_model(spec, "parts.bin");
    EXPECT_EQ(failure_of([&] { llama_v2_model_loader(path, false, false); }),
              "rivur.edi: hparams inconsistent between files");

    // A missing part fails on opening it, unless only the vocabulary is wanted.
    spec.fault = llama_v2_fault::none;
    path = write_model(spec, "gone.bin");
    std::remove((path + ".1").c_str());
    EXPECT_EQ(failure_of([&] { llama_v2_model_loader(path, false, false); }),
              "failed to open " + path + ".1: No such file or directory");
    llama_v2_model_loader vocab_only(path, false, true);
    EXPECT_EQ(vocab_only.file_loaders.size(), 1u);

    struct row {
        llama_v2_fault fault;
        const char * name;
        std::vector<uint32_t> ne;
        const char * message;
    };
    // Expected is the shape the caller asks for, got is the one in the file. The last row asks for
    // 64 x 1 where the file has 64: the number of elements agrees, but the number of dimensions
    // counts as part of the shape.
    const row rows[] = {
        {llama_v2_fault::missing_tensor, "output.weight", {64, 64}, "rivur.edi: tensor 'output.weight' is missing from model"},
        {llama_v2_fault::wrong_shape, "tok_embeddings.weight", {64, 64},
         "rivur.edi: tensor 'tok_embeddings.weight' has wrong shape; expected    64 x    64, got    64 x    65"},
        {llama_v2_fault::none, "norm.weight", {64, 1}, "rivur.edi: tensor 'norm.weight' has wrong shape; expected    64 x     1, got    64"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.message);
        llama_v2_fixture_spec s;
        s.fault = r.fault;
        llama_v2_model_loader ml(write_model(s, "t.bin"), false, false);
        // The context is set not to allocate data, so one mebibyte is enough for tensor headers.
        // Building the loader succeeds for these files; the refusal has to come from get_tensor.
        std::unique_ptr<ggml_v2_context, free_ctx> ctx(ggml_v2_init({1 << 20, nullptr, true}));
        ml.ggml_ctx = ctx.get();
        EXPECT_EQ(failure_of([&] { ml.get_tensor(r.name, r.ne); }), r.message);
    }
    // Without the embedding the part count cannot be known; the vocabulary alone still loads.
    llama_v2_fixture_spec s;
    s.fault = llama_v2_fault::no_embedding;
    const std::string no_embd = write_model(s, "e.bin");
    EXPECT_EQ(failure_of([&] { llama_v2_model_loader(no_embd, false, false); }), "missing tok_embeddings.weight");
    EXPECT_EQ(failure_of([&] { llama_v2_model_loader(no_embd, false, true); }), "(no failure)");
}
