// State blobs and session files of the legacy llama runtime: a restored context continues exactly
// as the one it was saved from, and blobs or files that do not fit are refused with the context
// unchanged.
#include "fixtures/ggjt_model_writer.h"
#include "fixtures/lora_adapter_writer.h"
#include "support/test_paths.h"
#include "v3_test_support.h"

#include "llama_v3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace lectern_fixture;

namespace {

// A tie goes to the lowest id, so equal logits lead to equal tokens.
int argmax(const float * v, int n) { return int(std::max_element(v, v + n) - v); }

// Six tokens, fewer than the 16 slots the tests offer when loading a session, and few enough to
// leave most of the 64 positions free for continuations.
const std::vector<llama_v3_token> kPrompt = {1, 5, 9, 40, 77, 3};

// One model serves the whole suite, and each test gets its own contexts from it. Blobs can move
// between these contexts because they share the model and the parameters.
class V3State : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new std::string(lectern_test::temp_dir());
        model_ = llama_v3_load_model_from_file(write_ggjt_model(ggjt_spec{}, *dir_).c_str(), params());
        ASSERT_NE(model_, nullptr);
    }
    static void TearDownTestSuite() {
        // TearDown has freed the contexts of each test by now, so no context outlives the model it
        // was made from.
        llama_v3_free_model(model_);
        delete dir_;
    }
    // Used for loading the model and for every context. The malformed cases and the fuzz bounds
    // count on n_ctx being 64, and the layout test counts n_embd embedding values in the blob.
    static llama_v3_context_params params() {
        llama_v3_context_params p = llama_v3_context_default_params();
        p.n_ctx = 64;
        p.seed = 1;
        p.rms_norm_eps = 1e-5f;
        p.embedding = true;
        return p;
    }
    // The fixture owns the context and frees it in TearDown, also when an assertion ends the test
    // early. Tests must not free it themselves.
    llama_v3_context * fresh() {
        llama_v3_context * ctx = llama_v3_new_context_with_model(model_, params());
        EXPECT_NE(ctx, nullptr);
        contexts_.push_back(ctx);
        return ctx;
    }
    void TearDown() override {
        for (llama_v3_context * c : contexts_) llama_v3_free(c);
    }
    static std::vector<uint8_t> blob(llama_v3_context * ctx) {
        // The state size is an upper bound, and the copy returns the bytes it wrote. Trimming to
        // that count keeps unused tail bytes out of blob comparisons.
        std::vector<uint8_t> b(llama_v3_get_state_size(ctx));
        b.resize(llama_v3_copy_state_data(ctx, b.data()));
        return b;
    }
    // Greedy continuation of n tokens after n_past evaluated ones, with the logits of each step.
    static std::vector<int> greedy(llama_v3_context * ctx, int n_past, int n, std::vector<float> * logits = nullptr) {
        std::vector<int> out;
        const int n_vocab = llama_v3_n_vocab(ctx);
        for (int i = 0; i < n; i++) {
            // The first turn reads the logits left by the last evaluation or by a restore, so a
            // restored context passes only if its blob brought the logits along.
            const float * l = llama_v3_get_logits(ctx);
            // Stored before the evaluation below replaces them.
            if (logits) logits->insert(logits->end(), l, l + n_vocab);
            const llama_v3_token t = argmax(l, n_vocab);
            out.push_back(t);
            // The last token is evaluated too. After six prompt tokens, five steps fill positions
            // 6 to 10, and a further call would have to start at 11.
            EXPECT_EQ(llama_v3_eval(ctx, &t, 1, n_past + i, 2), 0);
        }
        return out;
    }
    // Leaves positions 0 to 5 filled and the logits for the next token ready for greedy().
    llama_v3_context * prompted() {
        llama_v3_context * ctx = fresh();
        EXPECT_EQ(llama_v3_eval(ctx, kPrompt.data(), int(kPrompt.size()), 0, 2), 0);
        return ctx;
    }

    static std::string * dir_;
    static llama_v3_model * model_;
    std::vector<llama_v3_context *> contexts_;
};

std::string * V3State::dir_ = nullptr;
llama_v3_model * V3State::model_ = nullptr;

TEST_F(V3State, RestoredStateContinuesAsTheSavedContext) {
    llama_v3_context * ref = prompted();
    // The blob and the session file are both taken before greedy() runs on ref, since that call
    // moves the context on.
    const std::vector<uint8_t> saved = blob(ref);
    ASSERT_LE(saved.size(), llama_v3_get_state_size(ref));
    const std::string session = *dir_ + "/prompt.session";
    ASSERT_TRUE(llama_v3_save_session_file(ref, session.c_str(), kPrompt.data(), kPrompt.size()));
    std::vector<float> ref_logits;
    const std::vector<int> want = greedy(ref, int(kPrompt.size()), 5, &ref_logits);

    // From the blob in memory.
    llama_v3_context * a = fresh();
    // The return value is the number of bytes read, so equality means the whole blob was used.
    EXPECT_EQ(llama_v3_set_state_data(a, saved.data()), saved.size());
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(a), int(kPrompt.size()));
    // Saving again right after the restore has to give the same bytes, which covers the generator,
    // logits, embedding and cache before anything is evaluated.
    EXPECT_EQ(blob(a), saved);
    std::vector<float> a_logits;
    EXPECT_EQ(greedy(a, int(kPrompt.size()), 5, &a_logits), want);
    // The floats are compared exactly: a restored cache should lead to the same results, not to
    // close ones.
    EXPECT_EQ(a_logits, ref_logits);

    // From the session file, with its tokens.
    llama_v3_context * b = fresh();
    // Offers 16 slots for six tokens; n_toks has to report how many were filled.
    std::vector<llama_v3_token> toks(16, -7);
    size_t n_toks = 0;
    ASSERT_TRUE(llama_v3_load_session_file(b, session.c_str(), toks.data(), toks.size(), &n_toks));
    ASSERT_EQ(n_toks, kPrompt.size());
    EXPECT_TRUE(std::equal(kPrompt.begin(), kPrompt.end(), toks.begin()));
    std::vector<float> b_logits;
    EXPECT_EQ(greedy(b, int(kPrompt.size()), 5, &b_logits), want);
    EXPECT_EQ(b_logits, ref_logits);
}

// The fixed part is 8 bytes of text length, 65536 for the generator text, 8 each for logits
// capacity, logits count, embedding size and cache size, and 4 for the filled positions: 65580 in
// all. The logits and the embedding add 4 bytes per value.
TEST_F(V3State, BlobLayoutOfAFreshlySeededContext) {
    llama_v3_context * ctx = fresh();
    llama_v3_set_rng_seed(ctx, 42);
    const std::vector<uint8_t> b = blob(ctx);
    const size_t n_vocab = size_t(llama_v3_n_vocab(ctx)), n_embd = size_t(llama_v3_n_embd(ctx));
    // Empty cache: no key or value bytes, but the cache size and T are there; logits by capacity.
    EXPECT_EQ(b.size(), 65580 + 4 * n_vocab + 4 * n_embd);
    uint64_t len = 0;
    memcpy(&len, b.data(), 8);
    // The length in front tells where the text ends inside its fixed field.
    const std::string text(reinterpret_cast<const char *>(b.data()) + 8, len);
    // The text ends with the generator's position. 624 is the number of state words in mt19937,
    // the position of a generator that has been seeded but has not drawn yet.
    EXPECT_EQ(text.substr(text.rfind(' ')), " 624");
    EXPECT_EQ(text.substr(0, 3), "42 ");  // state word 0 is the seed itself
    std::mt19937 expect(42);
    std::ostringstream expect_text;
    expect_text << expect;
    EXPECT_EQ(text, expect_text.str());
    // The rest of the text field has to be zero; leftover bytes there would make blobs of equal
    // states differ.
    EXPECT_TRUE(std::all_of(b.begin() + 8 + long(len), b.begin() + 8 + 65536, [](uint8_t c) { return c == 0; }));
    uint64_t cap = 0, size = 0;
    memcpy(&cap, b.data() + 65544, 8);
    memcpy(&size, b.data() + 65552, 8);
    EXPECT_EQ(cap, n_vocab);
    // Nothing has been evaluated, so the count is 0, yet the space for n_vocab values is still
    // part of the blob.
    EXPECT_EQ(size, 0u);
    int32_t t = -1;
    // The filled position count is last only because the cache is empty; otherwise the keys and
    // values come after it.
    memcpy(&t, b.data() + b.size() - 4, 4);
    EXPECT_EQ(t, 0);

    // A session with no tokens has its blob at offset 64.
    const std::string session = *dir_ + "/empty.session";
    ASSERT_TRUE(llama_v3_save_session_file(ctx, session.c_str(), nullptr, 0));
    const std::vector<uint8_t> file = read_file(session);
    // The 64 bytes run from the magic to the token count, which sits at byte 60.
    ASSERT_EQ(file.size(), 64 + b.size());
    EXPECT_TRUE(std::equal(b.begin(), b.end(), file.begin() + 64));
    // The magic 0x6767736e in little-endian order.
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 4), (std::vector<uint8_t>{0x6E, 0x73, 0x67, 0x67}));

    // A file that cannot be opened is a logged failure, not an exception through the C interface.
    log_capture log;
    EXPECT_FALSE(llama_v3_save_session_file(ctx, (*dir_ + "/no/such/dir/x.session").c_str(), nullptr, 0));
    EXPECT_NE(g_log.find("error saving session file: failed to open "), std::string::npos) << g_log;
}

// One field of a valid session file written over, or the file cut or grown.
struct session_case {
    const char * what;
    // The put kinds overwrite 4 or 8 bytes at the offset, cut_at shortens the file to end there,
    // and grow appends zeros.
    enum { put_u32, put_u64, cut_at, grow } kind;
    // The extra 1 keeps byte 0 of the file apart from the blob's start, which is plain 0. Byte 60
    // of the file, for example, is written as -61.
    long offset;  // from the blob's start (B) when >= 0, else from the file's start (-offset - 1)
    // The number to write, the count of zeros to append, or, for a cut with offset -1, the count
    // of bytes to drop from the end.
    uint64_t value;
    const char * message;
};

TEST_F(V3State, MalformedSessionFilesAreRefusedAndTheContextKeepsWorking) {
    llama_v3_context * src = prompted();
    const std::string session = *dir_ + "/good.session";
    ASSERT_TRUE(llama_v3_save_session_file(src, session.c_str(), kPrompt.data(), kPrompt.size()));
    const std::vector<uint8_t> good = read_file(session);
    const long n_vocab = llama_v3_n_vocab(src), n_embd = llama_v3_n_embd(src);
    // The header and six 4-byte tokens put the blob at byte 88 of the file.
    const long B = 64 + 4 * long(kPrompt.size());
    // Blob offsets of the logits capacity, the logits count, the embedding size, the cache size
    // and the filled positions. Each is worked out from the one before, so a layout change has to
    // be carried through the chain.
    const long C = 65544, S = 65552, E = 65560 + 4 * n_vocab, K = E + 8 + 4 * n_embd, T = K + 8;
    uint64_t kv_size = 0;
    // The true cache size is needed for a value that is off by 32 and for a file that outgrows the
    // state size.
    memcpy(&kv_size, good.data() + B + K, 8);
    const uint64_t n_ctx = 64;

    // Each message names the check meant to refuse the file, so an earlier refusal for another
    // reason does not count. For instance, 64 positions fit the context, but the data holds only
    // six, and reading ends inside the keys; 65 is turned down by the range check.
    const session_case cases[] = {
        {"version 2", session_case::put_u32, -4 - 1, 2, "unknown (magic, version) for session file: 6767736e, 00000002"},
        {"other n_ctx", session_case::put_u32, -12 - 1, n_ctx + 1, "model hparams didn't match from session file!"},
        {"more tokens than the capacity", session_case::put_u32, -60 - 1, 17,
         "token count in session file exceeded capacity! 17 > 16"},
        {"cut inside the tokens", session_case::cut_at, -70 - 1, 0, "unexpectedly reached end of file"},
        {"generator text longer than its field", session_case::put_u64, 0, 65537, "generator text of 65537 bytes"},
        {"generator text cut", session_case::put_u64, 0, 100, "the generator text does not parse"},
        {"other logits capacity", session_case::put_u64, C, uint64_t(n_vocab) + 1, "a logits capacity of"},
        {"more logits than capacity", session_case::put_u64, S, uint64_t(n_vocab) + 1, "logits beyond the capacity"},
        {"other embedding size", session_case::put_u64, E, uint64_t(n_embd) - 1, "an embedding of"},
        {"other cache size", session_case::put_u64, K, kv_size + 32, "a cache buffer of"},
        {"no cache", session_case::put_u64, K, 0, "a cache buffer of 0 bytes"},
        {"negative positions", session_case::put_u32, T, uint32_t(-1), "-1 filled cache positions"},
        {"positions past the context", session_case::put_u32, T, n_ctx + 1, "65 filled cache positions"},
        {"positions past the data", session_case::put_u32, T, n_ctx, "the state ends inside the keys"},
        {"cut inside the values", session_case::cut_at, -1, 1, "the state ends inside the values"},
        {"cut inside the logits", session_case::cut_at, S + 8 + 4, 0, "the state ends inside the logits"},
        {"longer than the state size", session_case::grow, 0, uint64_t(kv_size) + 65536 * 2,
         "the state size in session file is too big!"},
    };

    // One context goes through all the cases, so a change left behind by one refusal would also
    // show in the ones that follow.
    llama_v3_context * ctx = prompted();
    const std::vector<uint8_t> before = blob(ctx);
    const std::string bad = *dir_ + "/bad.session";
    for (const session_case & c : cases) {
        std::vector<uint8_t> f = good;
        // Undoes the encoding of file offsets: -5 gives byte 4, the version.
        const long at = c.offset >= 0 ? B + c.offset : -c.offset - 1;
        switch (c.kind) {
            case session_case::put_u32: { const uint32_t v = uint32_t(c.value); memcpy(&f[size_t(at)], &v, 4); break; }
            case session_case::put_u64: memcpy(&f[size_t(at)], &c.value, 8); break;
            // An offset of -1 drops bytes from the end, as the place of the cut inside the values
            // depends on the file's length. Other cuts use the decoded position.
            case session_case::cut_at: f.resize(c.offset == -1 ? f.size() - c.value : size_t(at)); break;
            case session_case::grow: f.resize(f.size() + size_t(c.value), 0); break;
        }
        write_bytes(bad, f);
        std::vector<llama_v3_token> toks(16, -7);
        // This value and the -7 tokens cannot pass for real results, so the check below can tell
        // whether the loader wrote to its outputs.
        size_t n = 12345;
        log_capture log;
        EXPECT_FALSE(llama_v3_load_session_file(ctx, bad.c_str(), toks.data(), toks.size(), &n)) << c.what;
        EXPECT_NE(g_log.find(c.message), std::string::npos) << c.what << ": " << g_log;
        // Seventeen tokens do not fit 16 slots. The refusal comes before anything is stored, so
        // both the array and the count keep their start values.
        if (std::string(c.what) == "more tokens than the capacity") {
            EXPECT_EQ(toks, std::vector<llama_v3_token>(16, -7));
            EXPECT_EQ(n, 12345u);
        }
        if (std::string(c.what) == "cut inside the tokens") {
            EXPECT_NE(g_log.find("error loading session file: unexpectedly reached end of file"), std::string::npos);
        }
        EXPECT_EQ(blob(ctx), before) << c.what;
    }

    // The same refusals from the blob alone.
    const std::vector<uint8_t> good_blob(good.begin() + B, good.end());
    for (const session_case & c : cases) {
        // Header cases have no counterpart in a bare blob, and cuts or growth cannot be expressed
        // because llama_v3_set_state_data takes no length. That leaves the 8-byte fields.
        if (c.offset < 0 || c.kind != session_case::put_u64) continue;
        std::vector<uint8_t> b = good_blob;
        // With no length to go by, the reader may use up to the full state size, so the buffer is
        // padded to that.
        b.resize(llama_v3_get_state_size(ctx), 0);
        memcpy(&b[size_t(c.offset)], &c.value, 8);
        log_capture log;
        // Zero bytes read is how a refusal is reported.
        EXPECT_EQ(llama_v3_set_state_data(ctx, b.data()), 0u) << c.what;
        EXPECT_EQ(blob(ctx), before) << c.what;
    }

    // Still working: it continues as an untouched context with the same prompt.
    llama_v3_context * ref = prompted();
    EXPECT_EQ(greedy(ctx, int(kPrompt.size()), 3), greedy(ref, int(kPrompt.size()), 3));
}

// Mutated blobs and session files: the readers either take them (and report at most the state
// size) or refuse them; they never read outside what they were given.
TEST_F(V3State, FuzzedBlobsAndSessionFiles) {
    llama_v3_context * src = prompted();
    const std::string session = *dir_ + "/fuzz-src.session";
    ASSERT_TRUE(llama_v3_save_session_file(src, session.c_str(), kPrompt.data(), kPrompt.size()));
    const std::vector<uint8_t> good = read_file(session);
    const size_t B = 64 + 4 * kPrompt.size();
    const size_t n_vocab = size_t(llama_v3_n_vocab(src)), n_embd = size_t(llama_v3_n_embd(src));
    // The length fields of the blob and the first bytes of the generator text.
    const size_t fields[] = {0, 1, 2, 7, 8, 9, 65544, 65545, 65551, 65552, 65553, 65559, 65560 + 4 * n_vocab,
                             65560 + 4 * n_vocab + 3, 65568 + 4 * (n_vocab + n_embd),
                             65568 + 4 * (n_vocab + n_embd) + 5, 65576 + 4 * (n_vocab + n_embd),
                             65576 + 4 * (n_vocab + n_embd) + 3};
    // This context is used for every round. Blobs that are accepted change it, so later rounds
    // start from whatever state the earlier ones left.
    llama_v3_context * ctx = fresh();
    const size_t state_size = llama_v3_get_state_size(ctx);
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(1234);
    log_capture log;
    const std::vector<uint8_t> good_blob(good.begin() + long(B), good.end());
    for (int iter = 0; iter < 2000; iter++) {
        std::vector<uint8_t> b = good_blob;
        // Padding to the state size keeps lengths altered by the mutations inside the buffer, as
        // long as the reader keeps to that size.
        b.resize(state_size, 0);
        const int n_mut = 1 + int(rng() % 4);
        for (int m = 0; m < n_mut; m++) {
            // About half of the changes go to the listed field bytes. Picked evenly over more than
            // 64 KiB, these few bytes would hardly ever be hit.
            const size_t at = (rng() & 1) ? fields[rng() % (sizeof(fields) / sizeof(fields[0]))] : rng() % b.size();
            b[at] = uint8_t(rng());
        }
        const size_t n = llama_v3_set_state_data(ctx, b.data());
        // Holds for a refusal as well, which returns 0.
        ASSERT_LE(n, state_size);
        // The context has 64 positions, so even an accepted blob may not claim more.
        ASSERT_LE(llama_v3_get_kv_cache_token_count(ctx), 64);
    }
    const std::string bad = *dir_ + "/fuzz.session";
    for (int iter = 0; iter < 200; iter++) {
        std::vector<uint8_t> f = good;
        const int n_mut = 1 + int(rng() % 3);
        for (int m = 0; m < n_mut; m++) {
            // The other half falls in the first 80 bytes of the file: the 64-byte header and the
            // first four tokens.
            const size_t at = (rng() & 1) ? B + fields[rng() % (sizeof(fields) / sizeof(fields[0]))] : rng() % 80;
            f[at] = uint8_t(rng());
        }
        // About one file in four is also cut to a random length, which can be zero.
        if (rng() % 4 == 0) f.resize(rng() % f.size());
        write_bytes(bad, f);
        std::vector<llama_v3_token> toks(16);
        size_t n = 0;
        // The result is not checked, since taking and refusing are both allowed; the bounds below
        // have to hold either way.
        llama_v3_load_session_file(ctx, bad.c_str(), toks.data(), toks.size(), &n);
        ASSERT_LE(n, toks.size());
        ASSERT_LE(llama_v3_get_kv_cache_token_count(ctx), 64);
    }
    // After all that the context still restores and continues.
    EXPECT_EQ(llama_v3_set_state_data(ctx, good_blob.data()), good_blob.size());
    llama_v3_context * ref = prompted();
    EXPECT_EQ(greedy(ctx, int(kPrompt.size()), 2), greedy(ref, int(kPrompt.size()), 2));
}

}  // namespace
