// Context state blobs and session files: restoring reproduces the next logits and samples bit for
// bit, and damaged or foreign blobs and files are refused without touching the context.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include <sys/resource.h>

#include "fixtures/gguf_model_writer.h"
#include "llama.h"
#include "llama/llama-context.h"
#include "support/test_paths.h"

namespace {

// Collects what the library logs, as one running string plus the level of each message. Nothing
// resets it automatically, so a test that searches the text or counts levels clears it just before
// the call it examines.
struct LogCapture {
    std::string text;
    std::vector<llama_log_level> levels;
};
LogCapture g_log;

void capture_logs() {
    // The callback has no captures so that it converts to the plain function pointer the library
    // takes, which is why the text goes to a global. The setting covers the whole process rather
    // than one context.
    llama_log_set(
        [](enum llama_log_level level, const char * text, void *) {
            g_log.text += text;
            g_log.levels.push_back(level);
        },
        nullptr);
}

// One small model with 32-wide heads, so a q8_0 key cache fits its rows.
const std::string & model_path() {
    static std::string path;
    // The first call writes the file and later calls return the same path, so the models of one
    // process share identical weights and hyper-parameters. That is what lets a blob from one
    // context be restored into another.
    if (path.empty()) {
        lectern_fixture::model_spec spec;
        spec.n_embd = 64;
        spec.n_head = 2;
        spec.n_ff = 96;
        spec.seed = 7;
        path = lectern_fixture::write_model(spec, lectern_test::temp_dir());
    }
    return path;
}

// Owns the loaded model. Declare it before any Ctx built on it: locals are destroyed in reverse
// order, so the contexts are then freed before the model they refer to. A failed load leaves model
// null, which callers check.
struct Model {
    llama_model * model = nullptr;
    explicit Model(bool vocab_only = false) {
        capture_logs();
        llama_model_params mp = llama_model_default_params();
        mp.vocab_only = vocab_only;
        model = llama_load_model_from_file(model_path().c_str(), mp);
    }
    ~Model() { llama_free_model(model); }
};

// The settings a saved state depends on, with the 64-cell f16 cache as the baseline. The
// foreign-setup table below fills the fields by position, so reordering them changes what those
// cases mean.
struct CtxSetup {
    uint32_t n_ctx = 64;
    ggml_type type_k = GGML_TYPE_F16;
    ggml_type type_v = GGML_TYPE_F16;
    bool embedding = false;
    bool offload_kqv = true;
};

struct Ctx {
    llama_context * ctx = nullptr;
    // The seed is a separate argument so that source and target can start with different
    // generators. Equal samples after a restore then have to come from the restored generator
    // state.
    Ctx(llama_model * model, const CtxSetup & s, uint32_t seed = 3) {
        llama_context_params cp = llama_context_default_params();
        cp.n_ctx = s.n_ctx;
        // Calls to decode() below submit one batch, so their token count must stay within 32.
        cp.n_batch = 32;
        cp.seed = seed;
        cp.n_threads = 2;
        cp.n_threads_batch = 2;
        cp.type_k = s.type_k;
        cp.type_v = s.type_v;
        cp.embedding = s.embedding;
        cp.offload_kqv = s.offload_kqv;
        ctx = llama_new_context_with_model(model, cp);
    }
    ~Ctx() { llama_free(ctx); }
    // Lets a Ctx be passed wherever the C API or a helper takes a llama_context pointer. Ownership
    // stays with the Ctx.
    operator llama_context *() const { return ctx; }
};

// Decodes tokens at consecutive positions from pos0 into one sequence, with logits for all.
int decode(llama_context * ctx, int n, llama_pos pos0, llama_seq_id seq, int salt = 0) {
    llama_batch batch = llama_batch_init(n, 0, 1);
    const int n_vocab = llama_n_vocab(llama_get_model(ctx));
    for (int i = 0; i < n; ++i) {
        // The salt gives different token runs at the same positions: salt 0 yields 5, 42, 79 and
        // so on, salt 1 yields 16, 53, 90, each reduced modulo the vocabulary size. The same
        // arguments give the same batch, so two contexts can be fed alike.
        batch.token[i] = llama_token((i * 37 + 11 * salt + 5) % n_vocab);
        batch.pos[i] = pos0 + i;
        batch.n_seq_id[i] = 1;
        batch.seq_id[i][0] = seq;
        // With every entry flagged, the context's logits hold n full rows in batch order, which
        // last_row() and the size checks rely on.
        batch.logits[i] = 1;
    }
    batch.n_tokens = n;
    const int ret = llama_decode(ctx, batch);
    llama_batch_free(batch);
    return ret;
}

// Every logit row of the last decode.
std::vector<float> logits_of(llama_context * ctx) { return ctx->logits; }

// Cuts the final n_vocab floats off the logits buffer. The buffer must hold at least one row, from
// a decode or from a restored state, since an empty one would put the start iterator before the
// beginning.
std::vector<float> last_row(llama_context * ctx) {
    const size_t n_vocab = size_t(llama_n_vocab(llama_get_model(ctx)));
    return std::vector<float>(ctx->logits.end() - std::ptrdiff_t(n_vocab), ctx->logits.end());
}

// Draws a token from the last row using the context's own random generator. Each call advances
// that generator, so successive calls on two contexts compare generator states as well as logits.
llama_token sample(llama_context * ctx) {
    std::vector<float> l = last_row(ctx);
    std::vector<llama_token_data> cand;
    for (size_t i = 0; i < l.size(); ++i) cand.push_back({llama_token(i), l[i], 0.0f});
    llama_token_data_array arr = {cand.data(), cand.size(), false};
    llama_sample_temp(ctx, &arr, 1.5f);
    return llama_sample_token(ctx, &arr);
}

// The size query gives an upper bound, with room for the largest generator text and the full
// cache, while the copy returns the bytes it really wrote. Trimming to that count makes two blobs
// comparable with ==.
std::vector<uint8_t> copy_state(llama_context * ctx) {
    std::vector<uint8_t> blob(llama_get_state_size(ctx));
    const size_t n = llama_copy_state_data(ctx, blob.data());
    EXPECT_LE(n, blob.size());
    blob.resize(n);
    return blob;
}

// Field offsets of a blob.
struct BlobLayout {
    size_t rng_size, logits_size, embedding_size, kv_buf_size, kv_head, kv_size, kv_used, data, cells;
};
// Walks the blob from the front, because the generator text, logits and embedding come with their
// own lengths and shift whatever follows. The key and value types must be those of the context
// that wrote the blob, as the blob is measured with them and not checked against them.
BlobLayout layout_of(const std::vector<uint8_t> & b, const llama_model * model, ggml_type type_k, ggml_type type_v) {
    auto u64 = [&](size_t off) {
        uint64_t v;
        // Fields follow variable-length text and so may be unaligned. Copying the bytes out avoids
        // an unaligned load.
        memcpy(&v, b.data() + off, 8);
        return v;
    };
    BlobLayout l{};
    l.rng_size = 0;
    l.logits_size = 8 + size_t(u64(0));
    // The logits count is in floats, hence the factor 4. With 2 floats stored, the embedding count
    // sits 8 + 8 = 16 bytes after the logits count.
    l.embedding_size = l.logits_size + 8 + 4 * size_t(u64(l.logits_size));
    l.kv_buf_size = l.embedding_size + 8 + 4 * size_t(u64(l.embedding_size));
    l.kv_head = l.kv_buf_size + 8;
    l.kv_size = l.kv_head + 4;
    l.kv_used = l.kv_size + 4;
    l.data = l.kv_used + 4;
    uint32_t head;
    memcpy(&head, b.data() + l.kv_head, 4);
    const llama_hparams & hp = model->hparams;
    // Only the cells below head are stored. For 64-wide f16 rows and head 10, keys take 64 * 2 *
    // 10 = 1280 bytes and values the same, so a layer takes 2560. Values are counted per element
    // because they are stored transposed.
    const size_t per_layer = ggml_row_size(type_k, hp.n_embd_k_gqa()) * head +
                             size_t(hp.n_embd_v_gqa()) * ggml_type_size(type_v) * head;
    // A zero cache size means no tensor bytes follow, so the cell records start right at data.
    l.cells = l.data + (u64(l.kv_buf_size) ? per_layer * hp.n_layer : 0);
    return l;
}

uint32_t u32_at(const std::vector<uint8_t> & b, size_t off) {
    uint32_t v;
    memcpy(&v, b.data() + off, 4);
    return v;
}
void put_u32(std::vector<uint8_t> & b, size_t off, uint32_t v) { memcpy(b.data() + off, &v, 4); }
void put_u64(std::vector<uint8_t> & b, size_t off, uint64_t v) { memcpy(b.data() + off, &v, 8); }

std::vector<uint8_t> read_file(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void write_file(const std::string & path, const std::vector<uint8_t> & bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace

TEST(State, FreshContextAndTenTokensHaveTheDocumentedLayout) {
    Model m;
    ASSERT_NE(m.model, nullptr);
    Ctx ctx(m.model, CtxSetup{});
    ASSERT_NE(ctx.ctx, nullptr);

    std::vector<uint8_t> blob = copy_state(ctx);
    BlobLayout l = layout_of(blob, m.model, GGML_TYPE_F16, GGML_TYPE_F16);
    uint64_t rng_size;
    memcpy(&rng_size, blob.data(), 8);
    // After the generator text come an empty logits count, an empty embedding count and the cache
    // size, 8 bytes each, then the three 4-byte cache counters. The 64 unused cells take 12 bytes
    // apiece: a 4-byte position and an 8-byte id count.
    EXPECT_EQ(blob.size(), 8 + rng_size + 8 + 8 + 8 + 12 + 64 * 12);
    EXPECT_EQ(u32_at(blob, l.kv_head), 0u);
    EXPECT_EQ(u32_at(blob, l.kv_size), 64u);
    // The reported size is the bound, not the blob's length: 65536 bytes for the generator text,
    // the logits' capacity instead of their size, and the whole cache buffer instead of the used
    // rows.
    EXPECT_EQ(llama_get_state_size(ctx), 8 + 65536 + 8 + 4 * ctx.ctx->logits.capacity() + 8 + 8 + 12 +
                                             ctx.ctx->kv_self.total_size() + 64 * 12);

    ASSERT_EQ(decode(ctx, 10, 0, 0), 0);
    blob = copy_state(ctx);
    l = layout_of(blob, m.model, GGML_TYPE_F16, GGML_TYPE_F16);
    EXPECT_EQ(u32_at(blob, l.kv_head), 10u);
    EXPECT_EQ(u32_at(blob, l.kv_used), 10u);
    // A used cell adds one 4-byte sequence id to its 12 bytes. Ten used and 54 empty cells come to
    // 160 + 648 = 808 bytes.
    EXPECT_EQ(blob.size(), l.cells + 10 * 16 + 54 * 12);
    int32_t pos9;
    // The tenth record starts 9 * 16 = 144 bytes into the cells, and its position comes first.
    memcpy(&pos9, blob.data() + l.cells + 9 * 16, 4);
    EXPECT_EQ(pos9, 9);

    // Each sequence id a copy adds costs one 4-byte record entry.
    const size_t before = llama_get_state_size(ctx);
    // The range excludes its end, so positions 0 to 3 gain sequence 1: four cells, 16 more bytes
    // in both the bound and the real blob.
    llama_kv_cache_seq_cp(ctx, 0, 1, 0, 4);
    EXPECT_EQ(llama_get_state_size(ctx), before + 4 * 4);
    EXPECT_EQ(copy_state(ctx).size(), blob.size() + 4 * 4);
}

// Save after the cache operations that leave used cells above the search start, restore into a
// fresh context, and continue both: outputs, next logits and sampled tokens agree bit for bit.
TEST(State, RestoreReproducesTheNextDecode) {
    // prepare runs on the source after ten tokens at positions 0 to 9. next_pos and next_seq say
    // where both contexts continue, so they must match what prepare leaves behind: removing the
    // tail from 7 on makes 7 the next position.
    struct Scenario {
        const char * name;
        std::function<void(llama_context *)> prepare;
        llama_pos next_pos;
        llama_seq_id next_seq;
    };
    const std::vector<Scenario> scenarios = {
        {"plain", [](llama_context *) {}, 10, 0},
        {"seq_cp", [](llama_context * c) { llama_kv_cache_seq_cp(c, 0, 1, -1, -1); }, 10, 1},
        {"seq_rm_middle", [](llama_context * c) { llama_kv_cache_seq_rm(c, 0, 3, 6); }, 10, 0},
        {"seq_rm_tail", [](llama_context * c) { llama_kv_cache_seq_rm(c, 0, 7, -1); }, 7, 0},
        {"shift",
         [](llama_context * c) {
             // Removing 1 to 3 and moving 4 to 9 down by 3 leaves positions 0 to 6. The extra
             // token then goes to 7, so the scenario continues at 8.
             llama_kv_cache_seq_rm(c, 0, 1, 4);
             llama_kv_cache_seq_shift(c, 0, 4, -1, -3);
             ASSERT_EQ(decode(c, 1, 7, 0, 9), 0);
         },
         8, 0},
    };
    // Block quantization is tried for keys only. A value cache of that kind cannot be saved, as a
    // later test shows.
    struct CacheType {
        ggml_type k, v;
        bool offload_kqv;  // false: the cache in host memory of the generic buffer type
    } types[] = {{GGML_TYPE_F32, GGML_TYPE_F32, true},
                 {GGML_TYPE_F16, GGML_TYPE_F16, true},
                 {GGML_TYPE_F16, GGML_TYPE_F16, false},
                 {GGML_TYPE_Q8_0, GGML_TYPE_F16, true}};

    Model m;
    ASSERT_NE(m.model, nullptr);
    for (const CacheType & t : types) {
        for (const Scenario & sc : scenarios) {
            SCOPED_TRACE(std::string(ggml_type_name(t.k)) + (t.offload_kqv ? " " : " host ") + sc.name);
            CtxSetup s;
            s.type_k = t.k;
            s.type_v = t.v;
            s.offload_kqv = t.offload_kqv;
            Ctx src(m.model, s, 11);
            ASSERT_NE(src.ctx, nullptr);
            ASSERT_EQ(decode(src, 10, 0, 0), 0);
            sc.prepare(src);
            const std::vector<uint8_t> blob = copy_state(src);
            ASSERT_FALSE(blob.empty());

            // The target has another seed and has decoded nothing, so anything it shares with the
            // source below came through the blob.
            Ctx dst(m.model, s, 99);
            ASSERT_NE(dst.ctx, nullptr);
            // The return value is the number of bytes consumed. Equality with the blob's length
            // shows that the reader and the writer agree on where the state ends.
            ASSERT_EQ(llama_set_state_data(dst, blob.data()), blob.size());
            EXPECT_EQ(logits_of(dst), logits_of(src));
            // Saving the target again compares generator, cache rows and cell records in one step,
            // including parts the next decode might not touch.
            EXPECT_EQ(copy_state(dst), copy_state(src));

            ASSERT_EQ(decode(src, 4, sc.next_pos, sc.next_seq, 1), 0);
            ASSERT_EQ(decode(dst, 4, sc.next_pos, sc.next_seq, 1), 0);
            const std::vector<float> a = logits_of(src), b = logits_of(dst);
            ASSERT_EQ(a.size(), 4u * size_t(llama_n_vocab(m.model)));
            // memcmp compares bit patterns, so it also tells 0.0 from -0.0, which a float
            // comparison would call equal.
            EXPECT_EQ(0, memcmp(a.data(), b.data(), a.size() * sizeof(float)));
            // Several draws show that the two generators stay in step, not just that one draw
            // happened to agree.
            for (int i = 0; i < 3; ++i) EXPECT_EQ(sample(src), sample(dst));
        }
    }
}

TEST(State, EmbeddingOutputsRoundTrip) {
    Model m;
    CtxSetup s;
    s.embedding = true;
    Ctx src(m.model, s), dst(m.model, s);
    ASSERT_NE(dst.ctx, nullptr);
    ASSERT_EQ(decode(src, 5, 0, 0), 0);
    const std::vector<uint8_t> blob = copy_state(src);
    // The target never decodes, so the embedding compared below can only be the restored one.
    ASSERT_EQ(llama_set_state_data(dst, blob.data()), blob.size());
    const int n_embd = llama_n_embd(m.model);
    EXPECT_EQ(0, memcmp(llama_get_embeddings(src), llama_get_embeddings(dst), size_t(n_embd) * sizeof(float)));
}

TEST(State, ContextsWithoutASavableCacheAreRefused) {
    {
        // A vocabulary-only model still gives a context, but one with no state to save. Size, copy
        // and restore report that as 0, and the session calls as false.
        Model m(/*vocab_only*/ true);
        ASSERT_NE(m.model, nullptr);
        Ctx ctx(m.model, CtxSetup{});
        ASSERT_NE(ctx.ctx, nullptr);
        uint8_t buf[64] = {};
        llama_token tok[4];
        size_t n = 0;
        EXPECT_EQ(llama_get_state_size(ctx), 0u);
        EXPECT_EQ(llama_copy_state_data(ctx, buf), 0u);
        EXPECT_EQ(llama_set_state_data(ctx, buf), 0u);
        const std::string path = lectern_test::temp_dir() + "/s.bin";
        EXPECT_FALSE(llama_save_session_file(ctx, path.c_str(), tok, 0));
        EXPECT_FALSE(llama_load_session_file(ctx, path.c_str(), tok, 4, &n));
    }
    {
        // Values live transposed, one element per cell: a block-quantized value cache has no
        // cells to cut. Such a context cannot decode here, so the cache type is swapped in.
        Model m;
        Ctx ctx(m.model, CtxSetup{});
        ASSERT_NE(ctx.ctx, nullptr);
        std::vector<uint8_t> buf(llama_get_state_size(ctx));
        // Saving works with the original type first, so the refusals that follow are due to the
        // swapped type alone.
        ASSERT_GT(llama_copy_state_data(ctx, buf.data()), 0u);
        ggml_tensor * v0 = ctx.ctx->kv_self.v_l[0];
        const ggml_type saved = v0->type;
        v0->type = GGML_TYPE_Q8_0;
        g_log.text.clear();
        EXPECT_EQ(llama_copy_state_data(ctx, buf.data()), 0u);
        EXPECT_NE(g_log.text.find("block-quantized"), std::string::npos);
        EXPECT_EQ(llama_set_state_data(ctx, buf.data()), 0u);
        EXPECT_FALSE(llama_save_session_file(ctx, (lectern_test::temp_dir() + "/q.bin").c_str(), nullptr, 0));
        // The original type goes back before the context is destroyed, so the swap does not
        // outlast these checks.
        v0->type = saved;
    }
}

TEST(StateDeathTest, BlobsThatDoNotFitAreFatal) {
    // In this style the child runs the test again from its start instead of carrying on from a
    // bare fork, which matters because decoding uses worker threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Model m;
    CtxSetup small;
    small.n_ctx = 32;
    Ctx src(m.model, small), dst(m.model, CtxSetup{});
    ASSERT_EQ(decode(src, 3, 0, 0), 0);
    std::vector<uint8_t> blob = copy_state(src);
    // The blob comes from a 32-cell cache and the target has 64 cells, so the buffer sizes differ.
    // The pattern is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(llama_set_state_data(dst, blob.data()), "kv_self.total_size\\(\\) == kv_buf_size");
    // 70000 exceeds the 65536 bytes allowed for the generator text. The blob still has the wrong
    // cache size too, so this also pins that the generator length is checked first.
    put_u64(blob, 0, 70000);
    EXPECT_DEATH(llama_set_state_data(dst, blob.data()), "rng_size <= LLAMA_MAX_RNG_STATE");
}

// Gives each test a valid session file together with its raw bytes, the state blob inside it and
// the logits expected after the next decode. Tests damage copies of the bytes and use the blob to
// find field offsets.
class Session : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so the tests can use the model
        // without checking it again.
        ASSERT_NE(m.model, nullptr);
        dir = lectern_test::temp_dir();
        good = dir + "/good.session";
        Ctx src(m.model, CtxSetup{});
        ASSERT_EQ(decode(src, 10, 0, 0), 0);
        // Repeats the formula of decode() with salt 0, so the saved token list is what the cache
        // really holds. The two have to be changed together.
        for (int i = 0; i < 10; ++i) tokens.push_back(llama_token((i * 37 + 5) % llama_n_vocab(m.model)));
        ASSERT_TRUE(llama_save_session_file(src, good.c_str(), tokens.data(), tokens.size()));
        // The blob has to be taken before the next decode: only then does it describe the same
        // state as the file. The four tokens after it exist to record the logits a restored
        // context must reproduce.
        blob = copy_state(src);
        ASSERT_EQ(decode(src, 4, 10, 0, 1), 0);
        next_logits = logits_of(src);
        bytes = read_file(good);
    }

    // Loads a file into a fresh context; a refused load must leave the context as it was.
    bool load(const std::vector<uint8_t> & file, size_t capacity = 16, const CtxSetup & s = CtxSetup{}) {
        const std::string path = dir + "/try.session";
        write_file(path, file);
        Ctx ctx(m.model, s);
        // One slot beyond the stated capacity holds a marker, so a write past the end shows up
        // when a load is refused.
        std::vector<llama_token> out(capacity + 1, -7);
        size_t n = 12345;
        // Cleared after the context is created, so the log holds only what the load itself
        // reported and callers can count its messages.
        g_log.text.clear();
        g_log.levels.clear();
        const bool ok = llama_load_session_file(ctx, path.c_str(), out.data(), capacity, &n);
        if (!ok) {
            EXPECT_EQ(llama_get_kv_cache_token_count(ctx), 0);
            EXPECT_EQ(ctx.ctx->kv_self.head, 0u);
            EXPECT_EQ(out[capacity], -7);
        }
        return ok;
    }

    // Turns a blob offset into a file offset. The header is 96 bytes: magic and version up to 8,
    // hyper-parameters up to 92, then the 4-byte token count. With ten 4-byte tokens the blob
    // starts at 136.
    size_t blob_off(size_t field) const { return 96 + 4 * tokens.size() + field; }

    Model m;
    std::string dir, good;
    std::vector<llama_token> tokens;
    std::vector<uint8_t> blob, bytes;
    std::vector<float> next_logits;
};

TEST_F(Session, RoundTripRestoresTokensAndTheNextLogits) {
    // The file is exactly header, tokens and blob, which is what blob_off() depends on.
    ASSERT_EQ(bytes.size(), 96 + 4 * tokens.size() + blob.size());
    EXPECT_EQ(u32_at(bytes, 0), 0x6767736eu);
    EXPECT_EQ(u32_at(bytes, 4), 4u);
    EXPECT_EQ(u32_at(bytes, 8 + 4), m.model->hparams.n_vocab);
    EXPECT_EQ(u32_at(bytes, 8 + 24), m.model->hparams.n_layer);
    EXPECT_EQ(u32_at(bytes, 92), tokens.size());

    Ctx ctx(m.model, CtxSetup{});
    std::vector<llama_token> out(16);
    size_t n = 0;
    ASSERT_TRUE(llama_load_session_file(ctx, good.c_str(), out.data(), out.size(), &n));
    ASSERT_EQ(n, tokens.size());
    EXPECT_TRUE(std::equal(tokens.begin(), tokens.end(), out.begin()));
    // The same four tokens at the same positions as in SetUp, so the logits must equal the ones
    // recorded there.
    ASSERT_EQ(decode(ctx, 4, 10, 0, 1), 0);
    EXPECT_EQ(logits_of(ctx), next_logits);

    // An empty token list round trips as well.
    const std::string empty = dir + "/empty.session";
    ASSERT_TRUE(llama_save_session_file(ctx, empty.c_str(), nullptr, 0));
    // A null list goes with a count of 0, and a capacity of 0 is enough to read it back. n still
    // holds 10 from the load above, so the 0 below shows that it was written.
    ASSERT_TRUE(llama_load_session_file(ctx, empty.c_str(), out.data(), 0, &n));
    EXPECT_EQ(n, 0u);
}

TEST_F(Session, ForeignAndDamagedFilesAreRefused) {
    const BlobLayout l = layout_of(blob, m.model, GGML_TYPE_F16, GGML_TYPE_F16);
    struct Case {
        const char * name;
        std::function<void(std::vector<uint8_t> &)> damage;
        const char * message;
    };
    // Each case breaks one field or cuts at one place and names the message expected for it.
    // Limits are passed narrowly where possible: 17 tokens against a capacity of 16, a head of 65
    // in a 64-cell cache. The 200000 trailing bytes must exceed the slack in the state size bound,
    // which reserves 65536 bytes for the generator and the whole cache.
    const std::vector<Case> cases = {
        {"magic", [](std::vector<uint8_t> & b) { put_u32(b, 0, 0x12345678); },
         "unknown (magic, version) for session file: 12345678, 00000004"},
        {"version 3", [](std::vector<uint8_t> & b) { put_u32(b, 4, 3); },
         "unknown (magic, version) for session file: 6767736e, 00000003"},
        {"n_layer", [](std::vector<uint8_t> & b) { put_u32(b, 8 + 24, 3); }, "model hparams didn't match"},
        {"norm eps", [](std::vector<uint8_t> & b) { float f = 0.5f; memcpy(b.data() + 8 + 56, &f, 4); },
         "model hparams didn't match"},
        {"empty file", [](std::vector<uint8_t> & b) { b.clear(); }, "unexpectedly reached end of file"},
        {"cut in tokens", [](std::vector<uint8_t> & b) { b.resize(96 + 6); }, "unexpectedly reached end of file"},
        {"token count", [](std::vector<uint8_t> & b) { put_u32(b, 92, 17); },
         "token count in session file exceeded capacity! 17 > 16"},
        {"cut in rng", [&](std::vector<uint8_t> & b) { b.resize(blob_off(100)); }, "does not fit"},
        {"cut in cache data", [&](std::vector<uint8_t> & b) { b.resize(blob_off(l.data + 100)); }, "does not fit"},
        {"cut in cells", [&](std::vector<uint8_t> & b) { b.resize(b.size() - 5); }, "does not fit"},
        {"rng size", [&](std::vector<uint8_t> & b) { put_u64(b, blob_off(0), 1u << 20); }, "does not fit"},
        {"rng text", [&](std::vector<uint8_t> & b) { b[blob_off(8)] = 'x'; }, "does not fit"},
        {"rng word too wide", [&](std::vector<uint8_t> & b) { memcpy(b.data() + blob_off(8), "99999999999", 11); },
         "does not fit"},
        {"logits size", [&](std::vector<uint8_t> & b) { put_u64(b, blob_off(l.logits_size), uint64_t(1) << 40); },
         "does not fit"},
        {"embedding size", [&](std::vector<uint8_t> & b) { put_u64(b, blob_off(l.embedding_size), 1); }, "does not fit"},
        {"kv buf size", [&](std::vector<uint8_t> & b) { put_u64(b, blob_off(l.kv_buf_size), 12345); }, "does not fit"},
        {"kv size", [&](std::vector<uint8_t> & b) { put_u32(b, blob_off(l.kv_size), 1000); }, "does not fit"},
        {"kv head", [&](std::vector<uint8_t> & b) { put_u32(b, blob_off(l.kv_head), 65); }, "does not fit"},
        {"kv used", [&](std::vector<uint8_t> & b) { put_u32(b, blob_off(l.kv_used), 65); }, "does not fit"},
        {"id count", [&](std::vector<uint8_t> & b) { put_u64(b, blob_off(l.cells + 4), uint64_t(1) << 62); },
         "does not fit"},
        {"trailing bytes", [](std::vector<uint8_t> & b) { b.resize(b.size() + 200000, 0); }, "state size in session file is too big"},
    };
    // The untouched file loads, so each refusal below is caused by its damage.
    ASSERT_TRUE(load(bytes));
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> b = bytes;
        c.damage(b);
        EXPECT_FALSE(load(b));
        EXPECT_NE(g_log.text.find(c.message), std::string::npos) << g_log.text;
    }
    // The hyper-parameter refusal is informational; the others are errors.
    std::vector<uint8_t> b = bytes;
    put_u32(b, 8 + 24, 3);
    EXPECT_FALSE(load(b));
    // Exactly one message is expected, so an extra error logged beside the informational one would
    // fail here.
    ASSERT_EQ(g_log.levels.size(), 1u);
    EXPECT_EQ(g_log.levels[0], LLAMA_LOG_LEVEL_INFO);

    // Files of the same model from another context setup.
    struct Foreign {
        const char * name;
        CtxSetup s;
    } foreign[] = {{"n_ctx", {32, GGML_TYPE_F16, GGML_TYPE_F16, false}},
                   {"key type", {64, GGML_TYPE_F32, GGML_TYPE_F16, false}},
                   {"embedding", {64, GGML_TYPE_F16, GGML_TYPE_F16, true}}};
    // Each setup differs from the saving context in one setting. The model is the same, so the
    // header matches and the refusal has to come from comparing the state with the context.
    for (const Foreign & f : foreign) {
        SCOPED_TRACE(f.name);
        EXPECT_FALSE(load(bytes, 16, f.s));
        EXPECT_NE(g_log.text.find("does not fit this context"), std::string::npos) << g_log.text;
    }

    Ctx ctx(m.model, CtxSetup{});
    llama_token tok[4];
    size_t n = 0;
    EXPECT_FALSE(llama_load_session_file(ctx, (dir + "/missing.session").c_str(), tok, 4, &n));
    EXPECT_NE(g_log.text.find("error loading session file: failed to open"), std::string::npos);
}

TEST_F(Session, SaveFailuresReturnFalse) {
    Ctx ctx(m.model, CtxSetup{});
    g_log.text.clear();
    // The parent directory does not exist, so the save fails on opening, before anything is
    // written.
    EXPECT_FALSE(llama_save_session_file(ctx, (dir + "/no/such/dir/s.bin").c_str(), tokens.data(), tokens.size()));
    EXPECT_NE(g_log.text.find("failed to open"), std::string::npos);
    // On Linux this device accepts opening but fails writes for lack of space, which reaches the
    // write error path. Where it cannot be opened, the check is skipped.
    if (FILE * f = fopen("/dev/full", "wb")) {
        fclose(f);
        g_log.text.clear();
        EXPECT_FALSE(llama_save_session_file(ctx, "/dev/full", tokens.data(), tokens.size()));
        EXPECT_NE(g_log.text.find("write error"), std::string::npos);
    }
}

// Random damage to every part of a session file: each load either succeeds or is refused, and
// nothing reads or writes out of bounds (run under the address sanitizer).
TEST_F(Session, FuzzedFilesNeverCrash) {
    // The fixed seed makes each run produce the same damage, so a failing iteration can be
    // repeated.
    std::mt19937 rng(1234);
    const size_t n_blob = bytes.size() - blob_off(0);
    const BlobLayout l = layout_of(blob, m.model, GGML_TYPE_F16, GGML_TYPE_F16);
    // Offsets of the fields that steer parsing: magic, version, layer count, lengths, cache
    // counters and the first cell. The last entry is the final cell, which is unused and so 12
    // bytes long.
    const size_t hot[] = {0, 4, 8 + 24, 92, blob_off(0), blob_off(l.logits_size), blob_off(l.embedding_size),
                          blob_off(l.kv_buf_size), blob_off(l.kv_head), blob_off(l.kv_size), blob_off(l.kv_used),
                          blob_off(l.cells), blob_off(l.cells + 4), bytes.size() - 12};
    const std::string path = dir + "/fuzz.session";
    // One context serves all iterations, so a damaged file that is accepted leaves its state in
    // place for the loads that follow.
    Ctx ctx(m.model, CtxSetup{});
    std::vector<llama_token> out(16);
    int accepted = 0;
    for (int iter = 0; iter < 200; ++iter) {
        std::vector<uint8_t> b = bytes;
        // The four kinds of damage take turns, 50 iterations each: a cut at a random length, four
        // bit flips, a random word over a steering field, and one random byte inside the blob.
        switch (iter % 4) {
            case 0: b.resize(rng() % b.size()); break;
            case 1:
                for (int k = 0; k < 4; ++k) b[rng() % b.size()] ^= uint8_t(1u << (rng() % 8));
                break;
            case 2: {
                const size_t off = hot[rng() % (sizeof(hot) / sizeof(hot[0]))];
                const uint32_t v = rng();
                memcpy(b.data() + off, &v, std::min<size_t>(4, b.size() - off));
                break;
            }
            default: b[blob_off(rng() % n_blob)] = uint8_t(rng()); break;
        }
        write_file(path, b);
        size_t n = 0;
        if (llama_load_session_file(ctx, path.c_str(), out.data(), out.size(), &n)) {
            ++accepted;
            EXPECT_LE(n, out.size());
        }
    }
    // If every file were refused, the loop would not have exercised a completed restore of damaged
    // data.
    EXPECT_GT(accepted, 0);
}

// A save that fails part way (here at a file-size limit) keeps the session file that was there,
// and a failed first save leaves no file.
TEST_F(Session, FailedSaveKeepsTheFileThatWasThere) {
    const std::string fresh = dir + "/fresh.session";
    // The file must be larger than the limit set below, or the saves would succeed.
    ASSERT_GT(bytes.size(), 4096u);
    Ctx ctx(m.model, CtxSetup{});
    // Twelve other tokens give a state unlike the saved one, so an overwritten file would differ
    // from the bytes read in SetUp.
    ASSERT_EQ(decode(ctx, 12, 0, 0, 2), 0);
    auto child = [&] {
        // By default this signal ends the process when a write passes the size limit. Ignored, it
        // lets the write return an error, which is the failure the save has to handle.
        signal(SIGXFSZ, SIG_IGN);
        // The limit applies to the child process only, so the parent can still write files
        // normally.
        rlimit lim = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &lim);
        const bool a = llama_save_session_file(ctx, good.c_str(), tokens.data(), tokens.size());
        const bool b = llama_save_session_file(ctx, fresh.c_str(), tokens.data(), tokens.size());
        // _exit: a forked child runs none of the parent's exit handlers (the leak checker's among
        // them, which would take the worker threads' storage it cannot see for leaks).
        _exit(!a && !b ? 3 : 4);
    };
    // Code 3 means that both saves reported failure. If either one claims success the child leaves
    // with 4.
    EXPECT_EXIT(child(), testing::ExitedWithCode(3), "");
    EXPECT_EQ(read_file(good), bytes);
    EXPECT_FALSE(std::filesystem::exists(fresh));
    // Looking through the whole directory also catches a partial file left under some other name.
    for (const auto & e : std::filesystem::directory_iterator(dir)) {
        EXPECT_EQ(e.path().filename().string(), "good.session");
    }
}
