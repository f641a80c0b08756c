// State blobs and session files: a restore brings back logits, cache and generator exactly;
// blobs and files that do not fit the context are refused without touching it.
#include "fixtures/llama_v2_model_writer.h"
#include "otherarch/llama_v2/llama_v2-impl.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <memory>
#include <vector>

using namespace lectern_fixture;

namespace {

// Evaluates short prompts on contexts opened over one small shared model file, saves their state
// as a memory blob or a session file, and checks what loading it gives back. Whole-state tests
// copy the blob before drawing, because each draw moves the generator that the blob records.
// Refusal tests damage a good blob or file in one place, load it, and compare the context with a
// snapshot taken just before or with its freshly opened condition. Blob offsets are computed from
// a fixed prefix and the vocabulary size, so they depend on the layout that the state copy writes.
struct free_context {
    void operator()(llama_v2_context * c) const { llama_v2_free(c); }
};
using context_ptr = std::unique_ptr<llama_v2_context, free_context>;

// The static local writes the model on the first call only; later calls in the same process get
// the same path. Contexts opened through it therefore share vocabulary and embedding sizes, and
// differ in cache shape only through n_ctx.
const std::string & model_path() {
    static const std::string path = write_llama_v2_model(llama_v2_fixture_spec{}, lectern_test::temp_dir(), "m.bin");
    return path;
}

// The seed is fixed, so two contexts opened with the same arguments start alike. The result may be
// null when loading fails, which is why callers assert on it before use.
context_ptr open_context(int n_ctx, bool embedding = false) {
    auto params = llama_v2_context_default_params();
    params.n_ctx = n_ctx;
    params.seed = 3;
    params.embedding = embedding;
    params.progress_callback = [](float, void *) {};
    testing::internal::CaptureStderr();
    context_ptr ctx(llama_v2_init_from_file(model_path().c_str(), params));
    // Ends the capture and drops the loader's output. The capture has to be closed here because
    // googletest permits one stderr capture at a time and the tests start their own.
    testing::internal::GetCapturedStderr();
    return ctx;
}

// Draws one token from the current logits and advances the context's generator, so equal results
// need both equal logits and an equal generator state. The candidate list stops at the shorter of
// logits and vocabulary.
llama_v2_token draw(llama_v2_context * ctx) {
    std::vector<llama_v2_token_data> recs;
    for (size_t i = 0; i < ctx->logits.size() && i < ctx->vocab.id_to_token.size(); ++i) {
        recs.push_back({int32_t(i), ctx->logits[i], 0.0f});
    }
    llama_v2_token_data_array arr{recs.data(), recs.size(), false};
    // Dividing by 0.05 multiplies logit gaps by 20: a gap of 0.1 becomes 2, which favours the top
    // tokens strongly while still leaving the choice to the generator.
    llama_v2_sample_temperature(nullptr, &arr, 0.05f);
    return llama_v2_sample_token(ctx, &arr);
}

// Copies the whole cache buffer, used or not, so the snapshot stays fixed while the context goes
// on evaluating.
std::vector<uint8_t> cache_bytes(const llama_v2_context * ctx) {
    const uint8_t * p = static_cast<const uint8_t *>(ctx->model.kv_self.buf.addr);
    return std::vector<uint8_t>(p, p + ctx->model.kv_self.buf.size);
}

// The state size is an upper bound that counts the full cache buffer. The copy returns the bytes
// it really wrote, and the blob is shrunk to that.
std::vector<uint8_t> blob_of(llama_v2_context * ctx) {
    std::vector<uint8_t> blob(llama_v2_get_state_size(ctx), 0);
    blob.resize(llama_v2_copy_state_data(ctx, blob.data()));
    return blob;
}

// A file that cannot be opened yields an empty vector, so callers need their own size check.
std::vector<uint8_t> read_file(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Opening for output truncates, so a shorter file leaves no tail of a longer predecessor. The
// stream closes on return, before the path is loaded.
void write_file(const std::string & path, const std::vector<uint8_t> & bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// Offset of the logits capacity: 8 bytes of generator text length plus the 65536-byte text field.
constexpr size_t LOGITS_CAP_AT = 65544;

}  // namespace

TEST(LlamaV2State, FreshContextBlob) {
    context_ptr ctx = open_context(16, true);
    ASSERT_TRUE(ctx);
    const size_t n_vocab = ctx->vocab.id_to_token.size();
    const size_t n_embd = ctx->model.hparams.n_embd;
    // 65580 is the 65544-byte generator part, 16 bytes for logits capacity and count, 8 for the
    // embedding count, 8 for the cache size and 4 for the position count.
    EXPECT_EQ(llama_v2_get_state_size(ctx.get()), 65580 + 4 * n_vocab + 4 * n_embd + ctx->model.kv_self.buf.size);
    const std::vector<uint8_t> blob = blob_of(ctx.get());
    // With no position evaluated the blob carries no cache bytes, yet the logits still take their
    // full capacity.
    EXPECT_EQ(blob.size(), 65580 + 4 * n_vocab + 4 * n_embd);
    context_ptr other = open_context(16, true);
    ASSERT_TRUE(other);
    const llama_v2_token t[] = {1, 2};
    // Two evaluated positions make the zero count after the restore meaningful.
    ASSERT_EQ(llama_v2_eval(other.get(), t, 2, 0, 1), 0);
    EXPECT_EQ(llama_v2_set_state_data(other.get(), blob.data()), blob.size());
    EXPECT_EQ(other->model.kv_self.n, 0);
}

TEST(LlamaV2State, CopyEvaluateRestore) {
    context_ptr ctx = open_context(16, true);
    ASSERT_TRUE(ctx);
    const llama_v2_token prompt[] = {1, 7, 9, 4};
    ASSERT_EQ(llama_v2_eval(ctx.get(), prompt, 4, 0, 2), 0);
    const std::vector<uint8_t> blob = blob_of(ctx.get());
    const std::vector<float> logits = ctx->logits;
    const std::vector<float> embedding = ctx->embedding;
    const std::vector<uint8_t> cache = cache_bytes(ctx.get());
    // Bytes of four key positions in one layer, one for each prompt token.
    const size_t filled = 4 * ctx->model.hparams.n_embd * ggml_v2_element_size(ctx->model.kv_self.k);

    // Drawn after the blob was copied, so the blob holds the generator as it was before this draw
    // and a restored context must repeat it.
    const llama_v2_token first = draw(ctx.get());
    std::vector<llama_v2_token> after = {first};
    for (int i = 0; i < 3; ++i) {
        // Positions continue after the four prompt tokens: 4, 5, 6.
        ASSERT_EQ(llama_v2_eval(ctx.get(), &after.back(), 1, 4 + i, 2), 0);
        after.push_back(draw(ctx.get()));
    }
    // Guards the checks below: had the logits not changed, a restore that did nothing would pass.
    ASSERT_NE(ctx->logits, logits);

    EXPECT_EQ(llama_v2_set_state_data(ctx.get(), blob.data()), blob.size());
    EXPECT_EQ(ctx->logits, logits);
    EXPECT_EQ(ctx->embedding, embedding);
    EXPECT_EQ(ctx->model.kv_self.n, 4);
    // Keys: the first four positions of layer 0 (position-major) are those of the copy.
    const std::vector<uint8_t> now = cache_bytes(ctx.get());
    // The comparison stops at the copied positions, since the evaluations after the copy wrote
    // further ones.
    EXPECT_EQ(std::memcmp(now.data(), cache.data(), filled), 0);
    EXPECT_EQ(draw(ctx.get()), first);

    // The same blob into a second context of the same shape continues identically.
    context_ptr twin = open_context(16, true);
    ASSERT_TRUE(twin);
    EXPECT_EQ(llama_v2_set_state_data(twin.get(), blob.data()), blob.size());
    std::vector<llama_v2_token> again = {draw(twin.get())};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(llama_v2_eval(twin.get(), &again.back(), 1, 4 + i, 2), 0);
        again.push_back(draw(twin.get()));
    }
    EXPECT_EQ(again, after);
}

TEST(LlamaV2State, DamagedBlobsAreRefused) {
    context_ptr ctx = open_context(16);
    ASSERT_TRUE(ctx);
    const llama_v2_token prompt[] = {1, 7, 9};
    ASSERT_EQ(llama_v2_eval(ctx.get(), prompt, 3, 0, 1), 0);
    const std::vector<uint8_t> good = blob_of(ctx.get());
    const uint64_t cap = ctx->vocab.id_to_token.size();
    // Skips the logits capacity and count, 8 bytes each, and the full capacity of 4-byte logits.
    const size_t emb_at = LOGITS_CAP_AT + 16 + 4 * cap;
    const size_t kv_at = emb_at + 8;  // no embedding values in this context
    // memcpy writes at byte offsets without any alignment demand on them.
    auto put_u64 = [](std::vector<uint8_t> & b, size_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); };
    auto put_i32 = [](std::vector<uint8_t> & b, size_t at, int32_t v) { std::memcpy(&b[at], &v, 4); };
    struct Case {
        const char * name;
        std::function<void(std::vector<uint8_t> &)> damage;
    };
    // Several values sit just past a limit: 65537 for a 65536-byte field, cap + 1 logits, 17
    // positions in a context of 16.
    const std::vector<Case> cases = {
        {"generator text longer than its field", [&](auto & b) { put_u64(b, 0, 65537); }},
        {"generator text that does not parse", [&](auto & b) { std::memcpy(&b[8], "nonsense", 8); }},
        {"generator word of 33 bits", [&](auto & b) {
             // 8589934592 is 2^33, too large for a 32-bit generator word. With 623 ones and the
             // final 624 the text has 625 numbers, so only the first word's size is wrong.
             std::string text = "8589934592 ";
             for (int i = 1; i < 624; ++i) text += "1 ";
             text += "624";
             // Clears the old text, which would otherwise follow the shorter new one.
             std::memset(&b[8], 0, 65536);
             std::memcpy(&b[8], text.data(), text.size());
             put_u64(b, 0, text.size());
         }},
        {"other logits capacity", [&](auto & b) { put_u64(b, LOGITS_CAP_AT, cap * 2); }},
        {"logits count beyond the capacity", [&](auto & b) { put_u64(b, LOGITS_CAP_AT + 8, cap + 1); }},
        {"other embedding count", [&](auto & b) { put_u64(b, emb_at, 64); }},
        {"other cache size", [&](auto & b) { put_u64(b, kv_at, 1024); }},
        {"more positions than the context", [&](auto & b) { put_i32(b, kv_at + 8, 17); }},
        {"negative positions", [&](auto & b) { put_i32(b, kv_at + 8, -1); }},
    };
    for (const Case & c : cases) {
        // The blob sits in a buffer of the full state size, as the caller's contract has it.
        std::vector<uint8_t> bad(llama_v2_get_state_size(ctx.get()), 0);
        std::memcpy(bad.data(), good.data(), good.size());
        c.damage(bad);
        // Copied anew for each case, because the check below draws once from the context's own
        // generator and moves it on.
        std::mt19937 rng_before = ctx->rng;
        const std::vector<float> logits = ctx->logits;
        const std::vector<uint8_t> cache = cache_bytes(ctx.get());
        testing::internal::CaptureStderr();
        EXPECT_EQ(llama_v2_set_state_data(ctx.get(), bad.data()), 0u) << c.name;
        EXPECT_NE(testing::internal::GetCapturedStderr().find("does not fit"), std::string::npos) << c.name;
        // Equal next outputs stand for an untouched generator.
        EXPECT_EQ(ctx->rng(), rng_before()) << c.name;
        EXPECT_EQ(ctx->logits, logits) << c.name;
        EXPECT_EQ(ctx->model.kv_self.n, 3) << c.name;
        EXPECT_EQ(cache_bytes(ctx.get()), cache) << c.name;
    }
}

TEST(LlamaV2State, SessionFiles) {
    const std::string dir = lectern_test::temp_dir();
    const std::string path = dir + "/s.bin";
    context_ptr ctx = open_context(16);
    ASSERT_TRUE(ctx);
    const llama_v2_token prompt[] = {1, 7, 9};
    ASSERT_EQ(llama_v2_eval(ctx.get(), prompt, 3, 0, 1), 0);
    ASSERT_TRUE(llama_v2_save_session_file(ctx.get(), path.c_str(), prompt, 3));
    const std::vector<uint8_t> bytes = read_file(path);
    ASSERT_GE(bytes.size(), 56u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8),
              (std::vector<uint8_t>{0x6E, 0x73, 0x67, 0x67, 1, 0, 0, 0}));

    {  // same model and context length: the prompt comes back and the state is the saved one
        context_ptr fresh = open_context(16);
        ASSERT_TRUE(fresh);
        std::vector<llama_v2_token> tokens(8, 0);
        size_t n = 0;
        ASSERT_TRUE(llama_v2_load_session_file(fresh.get(), path.c_str(), tokens.data(), tokens.size(), &n));
        ASSERT_EQ(n, 3u);
        EXPECT_EQ(std::vector<llama_v2_token>(tokens.begin(), tokens.begin() + 3),
                  std::vector<llama_v2_token>(prompt, prompt + 3));
        EXPECT_EQ(fresh->logits, ctx->logits);
        EXPECT_EQ(fresh->model.kv_self.n, 3);
    }
    struct Case {
        const char * name;
        int n_ctx;
        size_t capacity;
        std::vector<uint8_t> file;
        const char * message;
    };
    std::vector<uint8_t> other_magic = bytes;
    other_magic[0] = 'x';
    // The state alone is far longer than 100 bytes, so the header and tokens stay whole and the
    // cut falls in the state.
    std::vector<uint8_t> cut_state(bytes.begin(), bytes.end() - 100);
    std::vector<uint8_t> long_state = bytes;
    // Appends 4 MiB of zeros, taking the state part past the size this context accepts.
    long_state.resize(bytes.size() + 65536 * 64, 0);
    const std::vector<Case> cases = {
        {"another context length", 8, 8, bytes, "model hparams didn't match from session file!"},
        {"too many tokens", 16, 2, bytes, "token count in session file exceeded capacity! 3 > 2"},
        {"foreign magic", 16, 8, other_magic, "unknown (magic, version) for session file"},
        {"cut header", 16, 8, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 20),
         "unexpectedly reached end of file"},
        {"cut state", 16, 8, cut_state, "does not fit this context"},
        {"state too long", 16, 8, long_state, "the state size in session file is too big!"},
    };
    for (const Case & c : cases) {
        const std::string p = dir + "/bad.bin";
        write_file(p, c.file);
        // A new context for each case starts with no positions, so the zero count below shows that
        // the refused load restored none.
        context_ptr target = open_context(c.n_ctx);
        ASSERT_TRUE(target) << c.name;
        std::vector<llama_v2_token> tokens(c.capacity, 0);
        size_t n = 0;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(llama_v2_load_session_file(target.get(), p.c_str(), tokens.data(), tokens.size(), &n)) << c.name;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
        EXPECT_EQ(target->model.kv_self.n, 0) << c.name;
    }
    testing::internal::CaptureStderr();
    EXPECT_FALSE(llama_v2_load_session_file(ctx.get(), (dir + "/missing.bin").c_str(), nullptr, 0, nullptr));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("failed to open"), std::string::npos);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(llama_v2_save_session_file(ctx.get(), (dir + "/no/such/dir.bin").c_str(), prompt, 3));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("failed to open"), std::string::npos);
}
