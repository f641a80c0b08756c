/*
 * Checks how command-line words become gpt_params fields, and the texts that go with them: error
 * messages, usage, escapes, sampler letters and YAML reports. Accepted arguments go through parse,
 * which builds an argv around them; rejected ones go through parse_error, which hands back the
 * exception's message. Both start from a fresh parameter block in each case, so no option leaks
 * into the next. The wrapper that ends the program is run in a child process.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/common.h"
#include "support/test_paths.h"

namespace {

// Parses the given arguments into a fresh block; the program name comes first.
bool parse(std::vector<std::string> args, gpt_params & p) {
    // Must come before the pointers are collected: inserting at the front moves the strings and
    // would leave earlier pointers stale. args is a copy so that the parser gets writable text
    // that lives until the call returns.
    args.insert(args.begin(), "lectern");
    std::vector<char *> argv;
    for (auto & a : args) argv.push_back(a.data());
    return gpt_params_parse_ex(int(argv.size()), argv.data(), p);
}

// Returns an empty string when nothing was thrown, whether parse gave true or false. Only
// std::invalid_argument is caught; another exception type would fail the calling test.
std::string parse_error(std::vector<std::string> args) {
    gpt_params p;
    testing::internal::CaptureStderr();
    try {
        parse(std::move(args), p);
    } catch (const std::invalid_argument & e) {
        // The capture has to end on this path too, since GoogleTest allows one standard-error
        // capture at a time and the next case starts its own.
        testing::internal::GetCapturedStderr();
        return e.what();
    }
    testing::internal::GetCapturedStderr();
    return "";
}

}  // namespace

TEST(ParamsParse, EveryOptionClassSetsItsField) {
    gpt_params p;
    const std::string dir = lectern_test::temp_dir();
    std::ofstream(dir + "/prompt.txt") << "from a file\n";
    std::ofstream(dir + "/more.txt") << " and more\n";
    // Several values are chosen to be adjusted, not stored as given: the seed is 2^32 + 1 and
    // keeps 1, zero threads becomes at least one, a temperature of -1 becomes 0, and a rope scale
    // of 4 is stored as the frequency factor 1/4. Underscores in a long option stand for dashes.
    ASSERT_TRUE(parse({"--ctx_size", "1024", "-n", "77", "--top-p", "0.5", "-m", "model.gguf", "--escape",
                       "--no-mmap", "-s", "4294967297", "-t", "0", "--temp", "-1", "--repeat-last-n", "256",
                       "--rope-scale", "4", "--rope-scaling", "yarn", "-ts", "3,1", "--samplers", "top_k;temperature",
                       "-r", "User:", "-r", "Bot:", "-ld", "logs", "-l", "15043-1", "-l", "2-inf", "--override-kv",
                       "tokenizer.ggml.add_bos_token=bool:false", "-f", dir + "/prompt.txt", "-f", dir + "/more.txt",
                       "--lora", "a.bin", "--lora-scaled", "b.bin", "0.5"},
                      p));
    EXPECT_EQ(p.n_ctx, 1024);
    EXPECT_EQ(p.n_predict, 77);
    EXPECT_FLOAT_EQ(p.sampling.top_p, 0.5f);
    EXPECT_EQ(p.model, "model.gguf");
    EXPECT_TRUE(p.escape);
    EXPECT_FALSE(p.mmap);
    EXPECT_EQ(p.seed, 1u);  // kept to its low 32 bits
    EXPECT_GE(p.n_threads, 1);
    EXPECT_FLOAT_EQ(p.sampling.temp, 0.0f);
    EXPECT_EQ(p.sampling.repeat_last_n, 256);
    EXPECT_EQ(p.sampling.history_size, 256);
    EXPECT_FLOAT_EQ(p.rope_freq_scale, 0.25f);
    EXPECT_EQ(p.rope_scaling, 2);
    EXPECT_FLOAT_EQ(p.tensor_split[0], 3.0f);
    EXPECT_FLOAT_EQ(p.tensor_split[1], 1.0f);
    // Slots beyond the given values are 0.
    EXPECT_FLOAT_EQ(p.tensor_split[2], 0.0f);
    // One letter per sampler, in the order given: k for top_k, t for temperature.
    EXPECT_EQ(p.sampling.sampling_seq, "kt");
    EXPECT_EQ(p.reverse_prompt, (std::vector<std::string>{"User:", "Bot:"}));
    EXPECT_EQ(p.logdir, "logs/");
    // The argument reads as token id, sign, bias; "2-inf" bans token 2 with minus infinity.
    EXPECT_FLOAT_EQ(p.sampling.logit_bias.at(15043), -1.0f);
    EXPECT_TRUE(std::isinf(p.sampling.logit_bias.at(2)) && p.sampling.logit_bias.at(2) < 0);
    // One override was given; the second entry has an empty key and marks the end of the list.
    ASSERT_EQ(p.kv_overrides.size(), 2u);
    EXPECT_STREQ(p.kv_overrides[0].key, "tokenizer.ggml.add_bos_token");
    EXPECT_EQ(p.kv_overrides[0].tag, LLAMA_KV_OVERRIDE_BOOL);
    EXPECT_FALSE(p.kv_overrides[0].bool_value);
    EXPECT_EQ(p.kv_overrides[1].key[0], 0);
    // Each file loses its final line feed and is appended, so repeated -f options build one
    // prompt.
    EXPECT_EQ(p.prompt, "from a file and more");
    ASSERT_EQ(p.lora.size(), 2u);
    EXPECT_FLOAT_EQ(p.lora[1].second, 0.5f);

    gpt_params q;
    ASSERT_TRUE(parse({"--repeat-last-n", "10", "-ld", "logs/", "-ts", "1/1/1", "--samplers", ""}, q));
    // A window of 10 does not shrink the history below 64, while 256 above enlarged it. The other
    // options here show that an existing slash is not doubled, that split values may be separated
    // by slashes, and that an empty sampler list stays empty.
    EXPECT_EQ(q.sampling.history_size, 64);
    EXPECT_EQ(q.logdir, "logs/");
    EXPECT_FLOAT_EQ(q.tensor_split[2], 1.0f);
    EXPECT_EQ(q.sampling.sampling_seq, "");
    // False without an exception: the unknown option behind -h would have thrown had it been read.
    EXPECT_FALSE(parse({"-h", "--unknown-after-help"}, q));  // help stops at once
}

// The message is the whole contract, so it is compared exactly. A single-dash option keeps its
// underscore and is therefore unknown. An option without its value gets the same message as one
// with a bad value. Text that is no number at all surfaces as the bare "stoi" or "stof" of the
// standard library's exception.
TEST(ParamsParse, ErrorsCarryTheirMessages) {
    const std::string invalid = "error: invalid parameter for argument: ";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-ctx_size", "1"}, "error: unknown argument: -ctx_size"},
        {{"--bogus"}, "error: unknown argument: --bogus"},
        {{"-ctk"}, invalid + "-ctk"},
        {{"--lora-scaled", "a.bin"}, invalid + "--lora-scaled"},
        {{"--rope-scaling", "cubic"}, invalid + "--rope-scaling"},
        {{"-ts", "1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1"}, invalid + "-ts"},
        {{"-l", "15043*2"}, invalid + "-l"},
        {{"-l", "15043+x"}, invalid + "-l"},
        {{"--override-kv", "novalue"}, invalid + "--override-kv"},
        {{"--override-kv", "k=str:x"}, invalid + "--override-kv"},
        {{"--override-kv", "k=bool:maybe"}, invalid + "--override-kv"},
        {{"-f", "/nonexistent/prompt.txt"}, invalid + "-f"},
        {{"-c", "abc"}, "stoi"},
        {{"--top-p", "x"}, "stof"},
        {{"--prompt-cache-all", "-i"}, "error: --prompt-cache-all not supported in interactive mode yet\n"},
    };
    for (const auto & c : cases) EXPECT_EQ(parse_error(c.args), c.message) << c.args[0];
    // Fifteen split values are the most that fit.
    gpt_params p;
    EXPECT_TRUE(parse({"-ts", "1,1,1,1,1,1,1,1,1,1,1,1,1,1,1"}, p));
}

// Unknown or incomplete escapes stay as typed: \x needs two hex digits, so \x4 and \xzz are
// untouched, as is a lone backslash at the end. In sampler lists unknown and empty names are
// skipped, and aliases share a letter: nucleus gives the p of top_p.
TEST(ParamsParse, EscapesAndSamplerNames) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a\\nb", "a\nb"},      {"\\x41", "A"},       {"\\q", "\\q"},        {"tab\\there", "tab\there"},
        {"\\\\", "\\"},         {"\\'\\\"", "'\""},   {"end\\", "end\\"},    {"\\x4", "\\x4"},
        {"\\xzz", "\\xzz"},
    };
    for (const auto & c : cases) {
        std::string s = c.in;
        process_escapes(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
    EXPECT_EQ(parse_samplers_input("top_k;tfs;typical;top_p;min_p;temp"), "kfypmt");
    EXPECT_EQ(parse_samplers_input("temperature;foo;nucleus"), "tp");
    EXPECT_EQ(parse_samplers_input(";;"), "");
}

TEST(ParamsParse, UsageShowsTheDefaults) {
    gpt_params defaults;
    std::string name = "lectern";
    char * argv[] = {name.data()};
    testing::internal::CaptureStdout();
    gpt_print_usage(1, argv, defaults);
    const std::string text = testing::internal::GetCapturedStdout();
    // Searching with rfind from position 0 pins the header to the very start of the output; the
    // later finds accept their text anywhere.
    EXPECT_EQ(text.rfind("\nusage: lectern [options]\n\noptions:\n", 0), 0u);
    EXPECT_NE(text.find("  -c N, --ctx-size N    size of the prompt context (default: 512, 0 = loaded from model)\n"),
              std::string::npos);
    EXPECT_NE(text.find("(default: kfypmt)"), std::string::npos);
    EXPECT_NE(text.find("                        group-attention width (default: 512.0)\n"), std::string::npos);
    EXPECT_NE(text.find("model path (default: models/7B/ggml-model-f16.gguf)"), std::string::npos);
    EXPECT_NE(text.find("  -e, --escape          process prompt escapes sequences (\\n, \\r, \\t, \\', \\\", \\\\)\n"),
              std::string::npos);
    EXPECT_NE(text.find("--threads-batch-draft N\n"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

TEST(RunReports, YamlWritersAndUtilities) {
    const std::string dir = lectern_test::temp_dir();
    const std::string path = dir + "/out.yaml";
    FILE * f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Each call picks a different style: a leading space forces quotes, in which backslashes and
    // quote marks are escaped; a line feed gives an indented block; otherwise the text is written
    // bare, backslash included. A null text or an empty list leaves only the key.
    dump_string_yaml_multiline(f, "lead", " x");
    dump_string_yaml_multiline(f, "block", "a\nb");
    dump_string_yaml_multiline(f, "plain", "back\\tslash");
    dump_string_yaml_multiline(f, "quoted", " q\\t\"");
    dump_string_yaml_multiline(f, "empty", nullptr);
    dump_vector_int_yaml(f, "prompt_tokens", {});
    dump_vector_int_yaml(f, "ints", {1, 2, 3});
    // Closing flushes the buffered text; the file is read back by name right after.
    fclose(f);
    std::ifstream in(path);
    const std::string yaml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(yaml,
              "lead: \" x\"\n"
              "block: |\n  a\n  b\n"
              "plain: back\\tslash\n"
              "quoted: \" q\\\\t\\\"\"\n"
              "empty:\n"
              "prompt_tokens:\n"
              "ints: [1, 2, 3]\n");

    EXPECT_TRUE(create_directory_with_parents(dir + "/a/b/c/"));
    EXPECT_TRUE(create_directory_with_parents(dir + "/x/y/z"));
    std::ofstream(dir + "/file") << "x";
    // A regular file fails both as the last part of the path and as a parent of it.
    EXPECT_FALSE(create_directory_with_parents(dir + "/file"));
    EXPECT_FALSE(create_directory_with_parents(dir + "/file/sub/"));
    std::mt19937 r1(5), r2(5);
    EXPECT_EQ(gpt_random_prompt(r1), gpt_random_prompt(r2));
    const std::string stamp = get_sortable_timestamp();
    // The time itself changes from run to run, so only the length is compared, with nine digits
    // for the fraction.
    EXPECT_EQ(stamp.size(), std::string("2024_01_31-14_05_09.000123456").size());
}

// Numbers that do not fit their field are reported with the option and the value, as the other
// parse failures are, and the program ends with status 1.
TEST(ParamsParse, ValuesOutOfRangeAreReported) {
    // The option is named in its normalized form, so --ctx_size is reported as --ctx-size.
    // Underflow counts as well (1e-999), and a bad split value is reported with its whole list.
    // The seed fails only when it is too wide to be read at all; 4294967297 in the first test is
    // merely cut to 32 bits.
    const std::string range = "error: value out of range for argument: ";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-n", "99999999999"}, range + "-n 99999999999"},
        {{"-c", "99999999999"}, range + "-c 99999999999"},
        {{"--ctx_size", "-99999999999"}, range + "--ctx-size -99999999999"},
        {{"--temp", "1e999"}, range + "--temp 1e999"},
        {{"--top-p", "1e-999"}, range + "--top-p 1e-999"},
        {{"-t", "99999999999"}, range + "-t 99999999999"},
        {{"-s", "999999999999999999999999"}, range + "-s 999999999999999999999999"},
        {{"-ts", "1,1e999"}, range + "-ts 1,1e999"},
        {{"--lora-scaled", "a.bin", "1e999"}, range + "--lora-scaled 1e999"},
    };
    for (const auto & c : cases) EXPECT_EQ(parse_error(c.args), c.message) << c.args[0];

    for (const char * value : {"99999999999", "1e999"}) {
        // The second character tells the two values apart: "1e999" goes to --temp, the long
        // integer to -n.
        std::vector<std::string> args = {"lectern", value[1] == 'e' ? "--temp" : "-n", value};
        std::vector<char *> argv;
        for (auto & a : args) argv.push_back(a.data());
        // Runs in the child process of EXPECT_EXIT. gpt_params_parse should end it with status 1;
        // if it returned instead, exit(0) would make the expected status fail.
        auto child = [&] {
            gpt_params p;
            testing::internal::CaptureStdout();
            gpt_params_parse(int(argv.size()), argv.data(), p);
            exit(0);
        };
        EXPECT_EXIT(child(), testing::ExitedWithCode(1), std::string("out of range for argument: ") + args[1] + " " + value);
    }
}

// The GPU options set their fields in every build; they warn only where no GPU backend was built.
TEST(ParamsParse, GpuOptionsWarnOnlyWithoutAGpuBackend) {
    gpt_params p;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(parse({"-ngl", "7", "-ngld", "3", "-mg", "1", "-sm", "row", "-ts", "1,3"}, p));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(p.n_gpu_layers, 7);
    EXPECT_EQ(p.n_gpu_layers_draft, 3);
    EXPECT_EQ(p.main_gpu, 1);
    EXPECT_EQ(p.split_mode, 2);
    EXPECT_FLOAT_EQ(p.tensor_split[1], 3.0f);
#if LECTERN_CUDA_BUILD
    EXPECT_EQ(err, "");
#else
    // Warnings follow the order of the arguments. The two layer options print two lines each and
    // the other three one each, seven in all, yet the fields checked above are set regardless.
    EXPECT_EQ(err,
              "warning: not compiled with GPU offload support, --n-gpu-layers option will be ignored\n"
              "warning: see main README.md for information on enabling GPU BLAS support\n"
              "warning: not compiled with GPU offload support, --n-gpu-layers-draft option will be ignored\n"
              "warning: see main README.md for information on enabling GPU BLAS support\n"
              "warning: rivur.edi was compiled without cuBLAS. Setting the main GPU has no effect.\n"
              "warning: rivur.edi was compiled without cuBLAS. Setting the split mode has no effect.\n"
              "warning: rivur.edi was compiled without cuBLAS. Setting a tensor split has no effect.\n");
#endif
}
