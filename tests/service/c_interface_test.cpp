/*
 * Drives the C interface through states in which no model is usable: before any load, and after
 * loads that are expected to fail. Small helpers build the load request and write files of raw
 * header words, which the tests pass to load_model while capturing both output streams, to check
 * the messages or keep them out of the test output. The interface keeps its state for the whole
 * process, so the test that reads the initial values has to run before the others. Environment
 * variables set by a load also remain for later tests.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "expose.h"
#include "fixtures/gguf_model_writer.h"
#include "support/test_paths.h"

namespace {

// Only the pointer to the path is stored, so the caller's string must live until the load is over.
// Fields not set here are zero, and a null path is passed on as it is.
load_model_inputs base_load(const char * path) {
    load_model_inputs in = {};
    in.thread_count = 2;
    in.batch_thread_count = 2;
    in.context_size = 256;
    in.model_path = path;
    in.map_model_file = true;
    return in;
}

// Each word is written as four bytes in the machine's own order. All calls use the same file name
// and replace what was there, so a test must load one file before it writes the next. The stream
// closes on return, which puts the bytes on disk before the caller opens the path.
std::string write_header(const std::vector<uint32_t> & words) {
    const std::string path = lectern_test::temp_dir() + "/model.bin";
    std::ofstream f(path, std::ios::binary);
    for (uint32_t w : words) f.write(reinterpret_cast<const char *>(&w), 4);
    return path;
}

}  // namespace

// Runs first in the process: the result variables still hold their initial values.
TEST(CInterface, EverythingWorksBeforeAnyLoad) {
    // Before the first request the seed and stop reason read -1, the counters read 0, and a token
    // text at any index is null, including a negative one.
    EXPECT_EQ(get_last_seed(), -1);
    EXPECT_EQ(get_last_stop_reason(), -1);
    EXPECT_FALSE(has_finished());
    EXPECT_EQ(get_stream_count(), 0);
    EXPECT_EQ(new_token(0), nullptr);
    EXPECT_EQ(new_token(-1), nullptr);
    EXPECT_EQ(get_total_gens(), 0);

    testing::internal::CaptureStdout();
    generation_inputs gen = {};
    gen.prompt = "hello";
    generation_outputs out;
    // A value the call would not produce here, so that the 0 below shows the record was written.
    // The same result also comes back by value.
    out.status = 7;
    const generation_outputs ret = generate(gen, &out);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(ret.status, 0);
    EXPECT_STREQ(ret.text, "");
    // A refused request counts as finished, although the flag was still false before it.
    EXPECT_TRUE(has_finished());

    EXPECT_EQ(token_count("some text").count, 0);
    EXPECT_STREQ(get_pending_output(), "");
    // Aborting reports success even with nothing running.
    EXPECT_TRUE(abort_generate());
    const std::string printed = testing::internal::GetCapturedStdout();
    // Counts the warnings from all calls made since the capture began. The search resumes one
    // character past each hit, so every occurrence is counted once. The exact number catches a
    // call that stops warning as well as one that warns twice.
    size_t warnings = 0;
    for (size_t p = printed.find("Warning: QMTH not initialized!"); p != std::string::npos;
         p = printed.find("Warning: QMTH not initialized!", p + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 4u);
}

TEST(CInterface, GenerateWithoutOutputRecordStillAnswers) {
    // The request is all zeros, so its prompt is null too, and with no record to fill the returned
    // value is the only answer.
    generation_inputs gen = {};
    testing::internal::CaptureStdout();
    const generation_outputs ret = generate(gen, nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ret.status, 0);
}

TEST(CInterface, BadModelPathsFailCleanly) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Four kinds of bad path: null, missing, a directory, and a 16-byte file whose first word
    // matches no known format.
    EXPECT_FALSE(load_model(base_load(nullptr)));
    EXPECT_FALSE(load_model(base_load("/nonexistent/model.gguf")));
    EXPECT_FALSE(load_model(base_load("/")));
    const std::string garbage = write_header({0xdeadbeef, 1, 2, 3});
    EXPECT_FALSE(load_model(base_load(garbage.c_str())));
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(token_count("x").count, 0);  // still not loaded
}

TEST(CInterface, OlderFamiliesAreRecognisedAndBrokenFilesRefused) {
    struct Case {
        // The file's contents from its first byte. The GPT-J and MPT rows begin with the same
        // word, so the words after it must decide between them.
        std::vector<uint32_t> words;
        const char * announcement;
        // Text expected on stderr: the reason the loader gives for refusing, not the name of a
        // family.
        const char * family;
    } cases[] = {
        // Older llama files have a runtime: this one is refused for its empty header.
        {{0x67676a74, 2, 0, 0, 0, 0, 0, 0, 0}, "Unidentified Model Encountered: (ver 4)", "failed to load model"},
        // GPT-J files have a runtime: this one is refused for its missing vocabulary.
        {{0x67676d6c, 50400, 2048, 4096, 16, 28, 64, 1}, "Identified as GPT-J model: (ver 100)",
         "legacy_gptj_model_load: invalid model file"},
        // Version 100 RWKV files have a runtime: this one is refused for its cut-off header.
        {{0x67676d66, 100, 1, 2}, "Identified as RWKV model: (ver 300)", "Failed to read an int32 value from a file"},
        // MPT files have a runtime: this one is refused for its cut-off header.
        {{0x67676d6c, 7168, 1, 2}, "Identified as MPT model: (ver 500)", "truncated hyper-parameters"},
    };
    for (const auto & c : cases) {
        const std::string path = write_header(c.words);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(load_model(base_load(path.c_str())));
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        // The two streams prove two steps: stdout shows that the format was recognised, stderr
        // that loading then went on and failed for the expected reason. Without the second check,
        // a refusal at the detection step would pass as well.
        EXPECT_NE(out.find(c.announcement), std::string::npos) << out;
        EXPECT_NE(err.find(c.family), std::string::npos) << err;
    }
}

TEST(CInterface, ForcedFormatIsAnnounced) {
    const std::string path = write_header({0x67676a74, 3, 0, 0, 0, 0, 0, 0, 0});
    load_model_inputs in = base_load(path.c_str());
    // The forced number replaces the detected one. A file with the same first word was announced
    // as version 4 in the test above; here both messages must say 2, and the load still fails on
    // the contents.
    in.forced_format = 2;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load_model(in));
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("FILE FORMAT FORCED TO VER 2"), std::string::npos);
    EXPECT_NE(out.find("Unidentified Model Encountered: (ver 2)"), std::string::npos);
}

TEST(CInterface, LoadRequestSetsTheDeviceEnvironment) {
    // A single word is enough, as the variables must be set even when the file is of no use. The
    // result of the load is therefore not checked.
    const std::string path = write_header({0x12345678});
    load_model_inputs in = base_load(path.c_str());
    in.opencl_selector = 121;
    in.vulkan_device = -1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    load_model(in);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    // The selector 121 shows up as configured 1, platform 2 and device 1. The Vulkan number is
    // passed on as text, with -1 kept as it is.
    EXPECT_STREQ(getenv("GGML_OPENCL_CONFIGURED"), "1");
    EXPECT_STREQ(getenv("GGML_OPENCL_PLATFORM"), "2");
    EXPECT_STREQ(getenv("GGML_OPENCL_DEVICE"), "1");
    EXPECT_STREQ(getenv("GGML_VULKAN_DEVICE"), "-1");
}

TEST(CInterface, DamagedGgufFilesFailWithoutACrash) {
    lectern_fixture::model_spec spec;
    const std::string dir = lectern_test::temp_dir();
    const std::string good = lectern_fixture::write_model(spec, dir);
    std::vector<char> bytes;
    {
        // The inner block closes the stream once the whole file is in memory; the damaged copies
        // are all made from these bytes and the good file is left as it is.
        std::ifstream in(good, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The cuts range from the first four bytes, the GGUF magic, to a file short of its last byte
    // alone. From GGUF version 2 on, 24 bytes is the fixed header: magic, version and two 64-bit
    // counts, with nothing after them.
    const size_t cuts[] = {4, 24, 200, bytes.size() / 2, bytes.size() - 1};
    for (size_t cut : cuts) {
        const std::string path = dir + "/cut" + std::to_string(cut) + ".gguf";
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(cut));
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(load_model(base_load(path.c_str()))) << cut;
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
    }
    // A flipped count in the header.
    std::vector<char> bad = bytes;
    // Bytes 8 and 9 are the low end of the little-endian tensor count, so the header now claims at
    // least 65535 tensors while the file keeps its length.
    bad[8] = char(0xff);
    bad[9] = char(0xff);
    const std::string path = dir + "/badcount.gguf";
    std::ofstream(path, std::ios::binary).write(bad.data(), std::streamsize(bad.size()));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load_model(base_load(path.c_str())));
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
}
