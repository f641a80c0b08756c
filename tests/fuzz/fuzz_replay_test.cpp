// Every input kept beside the fuzz targets goes through its target's own entry, so the seeds
// and the inputs that once failed run with the ordinary suite (and under the sanitizers of the
// asan preset); the seeds must also be accepted by the reader they were written for.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

// The targets' entries, without their libFuzzer symbols.
#define LECTERN_FUZZ_REPLAY
#include "fuzz/graph_import_fuzz.cpp"
#include "fuzz/grammar_fuzz.cpp"
#include "fuzz/lora_fuzz.cpp"
#include "fuzz/model_load_fuzz.cpp"
#include "fuzz/session_fuzz.cpp"
#include "fuzz/v3_graph_import_fuzz.cpp"
#include "fuzz/v3_lora_fuzz.cpp"
#include "fuzz/v3_model_load_fuzz.cpp"
#include "fuzz/v3_session_fuzz.cpp"

namespace {

namespace fs = std::filesystem;

// The folder is taken from the path the compiler was given for this source, not from the working
// directory. Each kind maps to a sibling folder, so "lora" gives corpus-lora next to this test.
std::string corpus_dir(const std::string & kind) {
    const std::string file = __FILE__;
    return file.substr(0, file.rfind('/')) + "/corpus-" + kind;
}

// A missing folder sets the error code instead of throwing, which leaves the loop with nothing to
// visit and returns an empty list. Subfolders are not entered. The sort is needed because
// directory order is unspecified, and the replay should run in the same order everywhere.
std::vector<std::string> inputs(const std::string & kind) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto & e : fs::directory_iterator(corpus_dir(kind), ec)) {
        if (e.is_regular_file()) out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<uint8_t> bytes_of(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Searching backwards from position 0 can only match at the very start, so this is a prefix test
// on the file name. Files named "crash-..." are run but need not be accepted.
bool is_seed(const std::string & path) { return fs::path(path).filename().string().rfind("crash-", 0) != 0; }

struct Target {
    // Both the suffix of the corpus folder and the label shown when a check fails.
    const char * kind;
    std::function<int(const uint8_t *, size_t)> entry;
    std::function<bool(const std::string &)> accepts;  // what a seed must pass
};

// Returns null when the file is refused; otherwise the caller owns the model. The callback returns
// true, which tells the loader to carry on.
llama_model * load_quietly(const std::string & path, bool mmap) {
    lectern_fuzz::quiet_log();
    llama_model_params mp = llama_model_default_params();
    mp.use_mmap = mmap;
    mp.progress_callback = [](float, void *) { return true; };
    return llama_load_model_from_file(path.c_str(), mp);
}

// One row for each target replayed here. Building the table loads nothing: models and contexts are
// made inside the checks, afresh for each seed, so one seed cannot affect the verdict on the next.
const Target targets[] = {
    {"model", lectern_fuzz::model_load::one_input,
     [](const std::string & path) {
         llama_model * m = load_quietly(path, true);
         llama_free_model(m);
         return m != nullptr;
     }},
    {"session", lectern_fuzz::session::one_input,
     [](const std::string & path) {
         llama_model * m = load_quietly(lectern_fuzz::target_model_path(), true);
         llama_context * ctx = m ? llama_new_context_with_model(m, lectern_fuzz::target_context_params()) : nullptr;
         // Room for 32 tokens is twice the context of 16, and the written seeds hold at most 5.
         std::vector<llama_token> tokens(32);
         size_t n = 0;
         const bool ok = ctx && llama_load_session_file(ctx, path.c_str(), tokens.data(), tokens.size(), &n);
         llama_free(ctx);
         llama_free_model(m);
         return ok;
     }},
    {"lora", lectern_fuzz::lora::one_input,
     [](const std::string & path) {
         // Mapping is off because applying an adapter writes into the weights. No base is passed,
         // even for seeds with an odd alpha, since the f32 weights can be merged into directly.
         llama_model * m = load_quietly(lectern_fuzz::target_model_path(), false);
         const bool ok = m && llama_model_apply_lora_from_file(m, path.c_str(), 1.0f, nullptr, 1) == 0;
         llama_free_model(m);
         return ok;
     }},
    {"graph", lectern_fuzz::graph_import::one_input,
     [](const std::string & path) {
         ggml_context * data = nullptr;
         ggml_context * eval = nullptr;
         testing::internal::CaptureStderr();
         const bool ok = ggml_graph_import(path.c_str(), &data, &eval) != nullptr;
         testing::internal::GetCapturedStderr();
         // The contexts are released by their own pointers and not by the result, so one that was
         // filled before a refusal is still freed.
         if (eval) ggml_free(eval);
         if (data) ggml_free(data);
         return ok;
     }},
    {"v3-model", lectern_fuzz::v3_model_load::one_input,
     [](const std::string & path) {
         lectern_fuzz::quiet_v3_log();
         llama_v3_model * m = llama_v3_load_model_from_file(path.c_str(), lectern_fuzz::v3_target_context_params());
         llama_v3_free_model(m);
         return m != nullptr;
     }},
    {"v3-session", lectern_fuzz::v3_session::one_input,
     [](const std::string & path) {
         // A session file or a state blob, each restored into a fresh context.
         lectern_fuzz::quiet_v3_log();
         // The context is made straight from the model file, so there is no separate model to free
         // at the end.
         llama_v3_context * ctx = llama_v3_init_from_file(lectern_fuzz::v3_target_model_path().c_str(),
                                                          lectern_fuzz::v3_target_context_params());
         if (!ctx) return false;
         std::vector<llama_v3_token> tokens(32);
         size_t n = 0;
         bool ok = llama_v3_load_session_file(ctx, path.c_str(), tokens.data(), tokens.size(), &n);
         if (!ok) {
             std::vector<uint8_t> blob = bytes_of(path);
             // The state reader is given no length, so a short blob is padded with zeros up to the
             // largest state this context can have. Seeds need this because they were trimmed to
             // the bytes really written.
             blob.resize(std::max(blob.size(), llama_v3_get_state_size(ctx)));
             ok = llama_v3_set_state_data(ctx, blob.data()) > 0;
         }
         llama_v3_free(ctx);
         return ok;
     }},
    {"v3-lora", lectern_fuzz::v3_lora::one_input,
     [](const std::string & path) {
         lectern_fuzz::quiet_v3_log();
         llama_v3_context_params p = lectern_fuzz::v3_target_context_params();
         p.use_mmap = false;
         llama_v3_model * m = llama_v3_load_model_from_file(lectern_fuzz::v3_target_model_path().c_str(), p);
         const std::vector<uint8_t> b = bytes_of(path);
         // Byte 12 is the low byte of alpha, after three header words of four bytes. Alpha 8 gives
         // 0 and no base, 9 and 13 give 1 and the f32 model, 11 gives 3 and the q4_0 copy. The
         // paths are static strings, so the pointers stay valid.
         const int pick = b.size() > 12 ? b[12] % 4 : 0;
         const char * base = pick == 1   ? lectern_fuzz::v3_target_model_path().c_str()
                             : pick == 3 ? lectern_fuzz::v3_target_model_path(true).c_str()
                                         : nullptr;
         const bool ok = m && llama_v3_model_apply_lora_from_file(m, path.c_str(), base, 1) == 0;
         llama_v3_free_model(m);
         return ok;
     }},
    {"v3-graph", lectern_fuzz::v3_graph_import::one_input,
     [](const std::string & path) {
         ggml_v3_context * data = nullptr;
         ggml_v3_context * eval = nullptr;
         testing::internal::CaptureStderr();
         const bool ok = ggml_v3_graph_import(path.c_str(), &data, &eval) != nullptr;
         testing::internal::GetCapturedStderr();
         if (eval) ggml_v3_free(eval);
         if (data) ggml_v3_free(data);
         return ok;
     }},
    {"grammar", lectern_fuzz::grammar::one_input,
     [](const std::string & path) {
         const std::vector<uint8_t> b = bytes_of(path);
         const grammar_parser::parse_state state = grammar_parser::parse(std::string(b.begin(), b.end()).c_str());
         const auto root = state.name_ids.find("root");
         if (root == state.name_ids.end()) return false;
         // These are pointers into the rules held by the parse state, which therefore has to stay
         // alive while the grammar is built.
         std::vector<const llama_grammar_element *> rules = state.c_rules();
         llama_grammar * g = llama_grammar_init(rules.data(), rules.size(), root->second);
         llama_grammar_free(g);
         return g != nullptr;
     }},
};

}  // namespace

TEST(FuzzReplay, KeptInputsRunCleanlyAndSeedsAreAccepted) {
    int replayed = 0;
    for (const Target & t : targets) {
        SCOPED_TRACE(t.kind);
        for (const std::string & path : inputs(t.kind)) {
            SCOPED_TRACE(path);
            const std::vector<uint8_t> b = bytes_of(path);
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            // The returned value is not checked: the test is that the call comes back at all, as a
            // crash or a failed assertion would end the whole process.
            t.entry(b.data(), b.size());
            // The captures must end before the acceptance check, because googletest allows one
            // capture per stream at a time and the graph checks capture stderr themselves.
            testing::internal::GetCapturedStderr();
            testing::internal::GetCapturedStdout();
            if (is_seed(path)) {
                EXPECT_TRUE(t.accepts(path));
            }
            ++replayed;
        }
    }
    // Skips only when no target had any input. A single missing folder goes unreported as long as
    // another one has files.
    if (replayed == 0) GTEST_SKIP() << "no fuzz inputs beside the sources";
}
