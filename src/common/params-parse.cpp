// Command-line parsing of the parameter block.
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/common.h"

namespace {

// Whether this library was built with a GPU backend; the GPU options only warn without one.
bool built_with_gpu() {
#if defined(LECTERN_CUDA)
    return true;
#else
    return false;
#endif
}

// The count becomes an int because it stands in for a signed option value that was zero or
// negative; see the threads helper in gpt_params_parse_ex.
int hardware_threads() {
    return int(std::thread::hardware_concurrency());
}

// The exception is returned, not thrown, so a caller writes the throw itself and the end of that
// path is visible where it happens. The type matters: std::invalid_argument derives from
// std::logic_error, which is what gpt_params_parse catches before it prints the usage and exits.
std::invalid_argument invalid_param(const std::string & arg) {
    return std::invalid_argument("error: invalid parameter for argument: " + arg);
}

// A number that does not fit its field ends parsing like any other bad parameter, naming the
// option and the value; a value without a number keeps the conversion's own failure.
template <typename F>
auto convert(const std::string & arg, const std::string & value, F fn) -> decltype(fn(value)) {
    // The standard conversions throw std::out_of_range for a number that is too large and
    // std::invalid_argument when there is no number at all. Just the first is rewritten here: "-n
    // 99999999999" reports the option and the value, while "-n abc" leaves with the text of
    // std::stoi.
    try {
        return fn(value);
    } catch (const std::out_of_range &) {
        throw std::invalid_argument("error: value out of range for argument: " + arg + " " + value);
    }
}

// The conversion reads a leading number in base 10, with an optional sign, so "-1" is a normal
// value here. Range checks beyond the limits of int are left to the option that uses the number.
int to_int(const std::string & arg, const std::string & value) {
    return convert(arg, value, [](const std::string & v) { return std::stoi(v); });
}

float to_float(const std::string & arg, const std::string & value) {
    return convert(arg, value, [](const std::string & v) { return std::stof(v); });
}

// Returns the whole content of the file, which may be empty. The path goes to stderr first,
// because the exception thrown afterwards names just the option and the user would not learn which
// file could not be opened.
std::string read_text_file(const std::string & path, const std::string & arg, bool binary) {
    std::ifstream file(path, binary ? std::ios::binary : std::ios::in);
    if (!file) {
        fprintf(stderr, "error: failed to open file '%s'\n", path.c_str());
        throw invalid_param(arg);
    }
    // Stream buffer iterators copy the raw characters. Formatted extraction would skip spaces and
    // line breaks, which belong to a prompt or a grammar.
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Removes one newline at most, so a text that ends in a blank line keeps the first of its two
// final newlines. An empty string is left alone, since back() needs at least one character.
void strip_final_newline(std::string & s) {
    if (!s.empty() && s.back() == '\n') s.pop_back();
}

// Reads "key=type:value" and appends one entry to params.kv_overrides. For example "a.b=int:7"
// gives the key "a.b", the integer tag and the value 7. A malformed text, an unknown type or a bad
// boolean throws before the entry is appended, so the list never holds a half-filled one.
void parse_kv_override(const std::string & value, const std::string & arg, gpt_params & params) {
    const size_t eq = value.find('=');
    // The key is everything before the first '=', so later '=' signs belong to the value. A key
    // may have up to 127 bytes; a longer one is refused before the copy below.
    if (eq == std::string::npos || eq > 127) {
        fprintf(stderr, "error: Malformed KV override: %s\n", value.c_str());
        throw invalid_param(arg);
    }
    llama_model_kv_override kvo;
    // Clearing the whole structure first matters for the key: memcpy copies the key bytes without
    // a terminator, and the zeros left behind them end the string.
    std::memset(&kvo, 0, sizeof(kvo));
    std::memcpy(kvo.key, value.data(), eq);
    const std::string rest = value.substr(eq + 1);
    // The type prefix is compared with its colon, and the offset that follows is the length of
    // that prefix: 4 for "int:", 6 for "float:", 5 for "bool:". A new type needs both numbers
    // changed together. The numeric conversions used here report no error, so a value without
    // digits is stored as 0.
    if (rest.compare(0, 4, "int:") == 0) {
        kvo.tag = LLAMA_KV_OVERRIDE_INT;
        kvo.int_value = std::atol(rest.c_str() + 4);
    } else if (rest.compare(0, 6, "float:") == 0) {
        kvo.tag = LLAMA_KV_OVERRIDE_FLOAT;
        kvo.float_value = std::atof(rest.c_str() + 6);
    } else if (rest.compare(0, 5, "bool:") == 0) {
        kvo.tag = LLAMA_KV_OVERRIDE_BOOL;
        const std::string b = rest.substr(5);
        // Booleans are matched exactly and in lower case; "1", "True" or an empty value is
        // refused.
        if (b == "true") {
            kvo.bool_value = true;
        } else if (b == "false") {
            kvo.bool_value = false;
        } else {
            fprintf(stderr, "error: Invalid boolean value for KV override: %s\n", value.c_str());
            throw invalid_param(arg);
        }
    } else {
        fprintf(stderr, "error: Invalid type for KV override: %s\n", value.c_str());
        throw invalid_param(arg);
    }
    params.kv_overrides.push_back(kvo);
}

// Reads a token id, a sign and a size, as in "15043+1" or "15043-1", which store 1 and -1 for
// token 15043. Spaces or tabs may stand before the sign. A second bias for the same token replaces
// the first.
void parse_logit_bias(const std::string & value, const std::string & arg, gpt_params & params) {
    const char * s = value.c_str();
    char * end = nullptr;
    // strtol reports overflow through errno and never resets it, so an old error from another call
    // would be taken for a failure of this one.
    errno = 0;
    const long id = std::strtol(s, &end, 10);
    // Three failures are told apart from a valid id: no digits were read, the number does not fit
    // a long, or it fits a long but not 32 bits. The last test has an effect where long is 64 bits
    // wide, and it must come before the cast to llama_token.
    if (end == s || errno != 0 || id < INT32_MIN || id > INT32_MAX) throw invalid_param(arg);
    while (*end == ' ' || *end == '\t') ++end;
    const char sign = *end;
    if (sign != '+' && sign != '-') throw invalid_param(arg);
    float bias;
    try {
        // The number is read from behind the sign, and the sign is applied when the value is
        // stored. "2-inf" therefore reads as infinity and is stored as minus infinity, the value
        // that dump_non_result_info_yaml reports as ignore_eos when token 2 is the end token.
        bias = std::stof(std::string(end + 1));
    } catch (const std::exception &) {
        throw invalid_param(arg);
    }
    params.sampling.logit_bias[llama_token(id)] = sign == '-' ? -bias : bias;
}

// Splits at every run of ',' or '/'; a leading separator gives an empty first piece, a trailing
// one gives none.
std::vector<std::string> split_tensor_split(const std::string & value) {
    // "3,1" and "3/1" both give "3" and "1", and so does "3,/1", because a run of separators
    // counts as one. An empty first piece is kept, and the conversion to float in the caller then
    // rejects it.
    std::vector<std::string> parts;
    std::string cur;
    size_t i = 0;
    while (i < value.size()) {
        if (value[i] == ',' || value[i] == '/') {
            parts.push_back(cur);
            cur.clear();
            while (i < value.size() && (value[i] == ',' || value[i] == '/')) ++i;
        } else {
            cur += value[i++];
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

}  // namespace

// Decodes backslash escapes in place. The write position never passes the read position, because
// each escape produces no more characters than it takes, so no unread character is overwritten.
// Decoding is not repeatable: two backslashes followed by n become one backslash and n, and a
// second pass would turn those into a newline.
void process_escapes(std::string & input) {
    const size_t input_len = input.length();
    size_t out = 0;
    for (size_t in = 0; in < input_len; ++in) {
        // A backslash that is the last character has nothing to escape and is copied as it is by
        // the else branch.
        if (input[in] == '\\' && in + 1 < input_len) {
            switch (input[++in]) {
                case 'n': input[out++] = '\n'; break;
                case 'r': input[out++] = '\r'; break;
                case 't': input[out++] = '\t'; break;
                case '\'': input[out++] = '\''; break;
                case '\"': input[out++] = '\"'; break;
                case '\\': input[out++] = '\\'; break;
                case 'x':
                    // Both hex digits must exist before they are read. For "\x41" the length is 4
                    // and in is 1 at the x, so 3 < 4 holds and the result is 'A'. A text that ends
                    // in "\x4" fails the test and stays unchanged.
                    if (in + 2 < input_len) {
                        const char hex[3] = {input[in + 1], input[in + 2], 0};
                        char * end = nullptr;
                        const long v = std::strtol(hex, &end, 16);
                        // The end pointer shows whether strtol used both characters. With "\x4g"
                        // it stops after the 4, and the text is kept as written instead of
                        // becoming the byte 4.
                        if (end == hex + 2) {
                            in += 2;
                            input[out++] = char(v);
                            break;
                        }
                    }
                    [[fallthrough]];
                default:
                    // An unknown escape keeps its backslash, so "\d" stays "\d". Two characters
                    // are read and two are written, which keeps the write position behind the read
                    // position.
                    input[out++] = '\\';
                    input[out++] = input[in];
                    break;
            }
        } else {
            input[out++] = input[in];
        }
    }
    // The decoded text can be shorter than the input; without the cut the old tail would remain
    // behind it.
    input.resize(out);
}

// Turns a list of sampler names separated by ';' into one letter per name, in the order given:
// "top_k;temp" becomes "kt". Repeated names repeat their letter. Names that match nothing,
// including empty ones, add no letter and raise no error. The --sampling-seq option writes the
// same field with the letters given directly.
std::string parse_samplers_input(std::string input) {
    std::string out;
    size_t start = 0;
    while (true) {
        const size_t end = input.find(';', start);
        // The last name has no separator behind it, so npos is passed on as the length and substr
        // takes the rest. Subtracting start from npos is avoided this way.
        const std::string name = input.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (name == "top_k" || name == "top-k") out += 'k';
        else if (name == "top_p" || name == "top-p" || name == "nucleus") out += 'p';
        else if (name == "typical_p" || name == "typical-p" || name == "typical") out += 'y';
        else if (name == "min_p" || name == "min-p") out += 'm';
        else if (name == "tfs_z" || name == "tfs-z" || name == "tfs") out += 'f';
        else if (name == "temp" || name == "temperature") out += 't';
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// Walks the arguments once and writes each option straight into params, so a later option
// overrides an earlier one that sets the same field. Checks and conversions that depend on several
// options wait until after the loop. Returns false for a help request; bad input throws and leaves
// params with whatever was set before it.
bool gpt_params_parse_ex(int argc, char ** argv, gpt_params & params) {
    const std::string arg_prefix = "--";
    auto & sparams = params.sampling;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Long options accept '_' in place of '-', so "--n_predict" matches "--n-predict". Option
        // values are fetched by next() and never pass through here, which keeps underscores in
        // paths and prompts. Error messages show the option with the dashes.
        if (arg.compare(0, arg_prefix.size(), arg_prefix) == 0) {
            std::replace(arg.begin(), arg.end(), '_', '-');
        }
        // Steps to the following argument and returns it, advancing the loop variable so the value
        // is not parsed as an option. It is not tested for a leading dash, since "-n -1" must
        // work. Each call consumes one argument, so an option must call it exactly once per value.
        auto next = [&]() -> std::string {
            if (++i >= argc) throw invalid_param(arg);
            return argv[i];
        };
        auto next_int = [&]() { return to_int(arg, next()); };
        auto next_float = [&]() { return to_float(arg, next()); };
        // Zero or a negative number asks for the hardware thread count: "-t 0" and "-t -1" do the
        // same.
        auto threads = [&]() {
            const int v = next_int();
            return v <= 0 ? hardware_threads() : v;
        };

        // Flags.
        if (arg == "-e" || arg == "--escape") params.escape = true;
        else if (arg == "--prompt-cache-all") params.prompt_cache_all = true;
        else if (arg == "--prompt-cache-ro") params.prompt_cache_ro = true;
        else if (arg == "-i" || arg == "--interactive") params.interactive = true;
        else if (arg == "--embedding") params.embedding = true;
        else if (arg == "--interactive-first") params.interactive_first = true;
        else if (arg == "-ins" || arg == "--instruct") params.instruct = true;
        else if (arg == "-cml" || arg == "--chatml") params.chatml = true;
        else if (arg == "--infill") params.infill = true;
        else if (arg == "-dkvc" || arg == "--dump-kv-cache") params.dump_kv_cache = true;
        else if (arg == "-nkvo" || arg == "--no-kv-offload") params.no_kv_offload = true;
        else if (arg == "--multiline-input") params.multiline_input = true;
        else if (arg == "--simple-io") params.simple_io = true;
        else if (arg == "-cb" || arg == "--cont-batching") params.cont_batching = true;
        else if (arg == "--color") params.color = true;
        else if (arg == "--mlock") params.mlock = true;
        else if (arg == "--numa") params.numa = true;
        else if (arg == "--verbose-prompt") params.verbose_prompt = true;
        else if (arg == "--perplexity" || arg == "--all-logits") params.logits_all = true;
        else if (arg == "--hellaswag") params.hellaswag = true;
        else if (arg == "--winogrande") params.winogrande = true;
        else if (arg == "--multiple-choice") params.multiple_choice = true;
        else if (arg == "--kl-divergence") params.kl_divergence = true;
        else if (arg == "--ignore-eos") params.ignore_eos = true;
        else if (arg == "--random-prompt") params.random_prompt = true;
        else if (arg == "--in-prefix-bos") params.in_prefix_bos = true;
        else if (arg == "--no-mmap") params.mmap = false;
        else if (arg == "--no-display-prompt") params.display_prompt = false;
        else if (arg == "--no-penalize-nl") sparams.penalize_nl = false;
        // Integers.
        else if (arg == "-n" || arg == "--n-predict") params.n_predict = next_int();
        else if (arg == "--top-k") sparams.top_k = next_int();
        else if (arg == "-c" || arg == "--ctx-size") params.n_ctx = next_int();
        else if (arg == "--grp-attn-n" || arg == "-gan") params.grp_attn_n = next_int();
        else if (arg == "--grp-attn-w" || arg == "-gaw") params.grp_attn_w = next_int();
        else if (arg == "--yarn-orig-ctx") params.yarn_orig_ctx = next_int();
        else if (arg == "--mirostat") sparams.mirostat = next_int();
        else if (arg == "-b" || arg == "--batch-size") params.n_batch = next_int();
        else if (arg == "--keep") params.n_keep = next_int();
        else if (arg == "--draft") params.n_draft = next_int();
        else if (arg == "--chunks") params.n_chunks = next_int();
        else if (arg == "-np" || arg == "--parallel") params.n_parallel = next_int();
        else if (arg == "-ns" || arg == "--sequences") params.n_sequences = next_int();
        else if (arg == "--ppl-stride") params.ppl_stride = next_int();
        else if (arg == "-ptc" || arg == "--print-token-count") params.print_token_count = next_int();
        else if (arg == "--ppl-output-type") params.ppl_output_type = next_int();
        else if (arg == "--hellaswag-tasks") params.hellaswag_tasks = size_t(next_int());
        else if (arg == "--winogrande-tasks") params.winogrande_tasks = size_t(next_int());
        else if (arg == "--multiple-choice-tasks") params.multiple_choice_tasks = size_t(next_int());
        // Floats.
        else if (arg == "--rope-freq-base") params.rope_freq_base = next_float();
        else if (arg == "--rope-freq-scale") params.rope_freq_scale = next_float();
        else if (arg == "--yarn-ext-factor") params.yarn_ext_factor = next_float();
        else if (arg == "--yarn-attn-factor") params.yarn_attn_factor = next_float();
        else if (arg == "--yarn-beta-fast") params.yarn_beta_fast = next_float();
        else if (arg == "--yarn-beta-slow") params.yarn_beta_slow = next_float();
        else if (arg == "--top-p") sparams.top_p = next_float();
        else if (arg == "--min-p") sparams.min_p = next_float();
        else if (arg == "--tfs") sparams.tfs = next_float();
        else if (arg == "--typical") sparams.typical_p = next_float();
        else if (arg == "--repeat-penalty") sparams.repeat_penalty = next_float();
        else if (arg == "--frequency-penalty") sparams.frequency_penalty = next_float();
        else if (arg == "--presence-penalty") sparams.presence_penalty = next_float();
        else if (arg == "--mirostat-lr") sparams.mirostat_lr = next_float();
        else if (arg == "--mirostat-ent") sparams.mirostat_ent = next_float();
        else if (arg == "--cfg-scale") sparams.cfg_scale = next_float();
        else if (arg == "--p-accept" || arg == "-pa") params.p_accept = next_float();
        else if (arg == "--p-split" || arg == "-ps") params.p_split = next_float();
        // Texts.
        else if (arg == "-p" || arg == "--prompt") params.prompt = next();
        else if (arg == "--prompt-cache") params.prompt_cache = next();
        else if (arg == "-m" || arg == "--model") params.model = next();
        else if (arg == "-md" || arg == "--model-draft") params.model_draft = next();
        else if (arg == "-a" || arg == "--alias") params.alias = next();
        else if (arg == "--lora-base") params.lora_base = next();
        else if (arg == "--mmproj") params.mmproj = next();
        else if (arg == "--image") params.image = next();
        else if (arg == "-ctk" || arg == "--cache-type-k") params.cache_type_k = next();
        else if (arg == "-ctv" || arg == "--cache-type-v") params.cache_type_v = next();
        else if (arg == "--in-prefix") params.in_prefix = next();
        else if (arg == "--in-suffix") params.in_suffix = next();
        else if (arg == "--grammar") sparams.grammar = next();
        else if (arg == "--cfg-negative-prompt") sparams.cfg_negative_prompt = next();
        else if (arg == "--sampling-seq") sparams.sampling_seq = next();
        else if (arg == "--save-all-logits" || arg == "--kl-divergence-base") params.logits_file = next();
        // Options with their own rules.
        else if (arg == "-s" || arg == "--seed") params.seed = uint32_t(convert(arg, next(), [](const std::string & v) { return std::stoul(v); }));
        else if (arg == "-t" || arg == "--threads") params.n_threads = threads();
        else if (arg == "-tb" || arg == "--threads-batch") params.n_threads_batch = threads();
        else if (arg == "-td" || arg == "--threads-draft") params.n_threads_draft = threads();
        else if (arg == "-tbd" || arg == "--threads-batch-draft") params.n_threads_batch_draft = threads();
        else if (arg == "--temp") {
            // Negative temperatures are stored as 0, so later code sees one value for them.
            sparams.temp = next_float();
            if (sparams.temp < 0.0f) sparams.temp = 0.0f;
        } else if (arg == "--repeat-last-n") {
            sparams.repeat_last_n = next_int();
            // The history must be at least as long as the window of tokens that the repeat penalty
            // looks back on. It grows here and never shrinks, so a smaller window leaves a longer
            // history in place.
            sparams.history_size = std::max(sparams.history_size, sparams.repeat_last_n);
        } else if (arg == "--rope-scale") {
            // The inverse form of --rope-freq-scale: a factor of 4 is stored as 0.25. Both options
            // write the same field, so the later one on the command line wins.
            params.rope_freq_scale = 1.0f / next_float();
        } else if (arg == "--rope-scaling") {
            const std::string v = next();
            if (v == "none") params.rope_scaling = 0;
            else if (v == "linear") params.rope_scaling = 1;
            else if (v == "yarn") params.rope_scaling = 2;
            else throw invalid_param(arg);
        } else if (arg == "--split-mode" || arg == "-sm") {
            const std::string v = next();
            if (v == "none") params.split_mode = 0;
            else if (v == "layer") params.split_mode = 1;
            else if (v == "row") params.split_mode = 2;
            else throw invalid_param(arg);
            // The setting is checked and stored even without a GPU backend, so a command line that
            // is wrong fails on either build, and a correct one just produces the warning.
            if (!built_with_gpu()) {
                fprintf(stderr, "warning: rivur.edi was compiled without cuBLAS. Setting the split mode has no effect.\n");
            }
        } else if (arg == "--gpu-layers" || arg == "-ngl" || arg == "--n-gpu-layers") {
            params.n_gpu_layers = next_int();
            if (!built_with_gpu()) {
                fprintf(stderr, "warning: not compiled with GPU offload support, --n-gpu-layers option will be ignored\n");
                fprintf(stderr, "warning: see main README.md for information on enabling GPU BLAS support\n");
            }
        } else if (arg == "--gpu-layers-draft" || arg == "-ngld" || arg == "--n-gpu-layers-draft") {
            params.n_gpu_layers_draft = next_int();
            if (!built_with_gpu()) {
                fprintf(stderr, "warning: not compiled with GPU offload support, --n-gpu-layers-draft option will be ignored\n");
                fprintf(stderr, "warning: see main README.md for information on enabling GPU BLAS support\n");
            }
        } else if (arg == "--main-gpu" || arg == "-mg") {
            params.main_gpu = next_int();
            if (!built_with_gpu()) {
                fprintf(stderr, "warning: rivur.edi was compiled without cuBLAS. Setting the main GPU has no effect.\n");
            }
        } else if (arg == "--tensor-split" || arg == "-ts") {
            const std::string value = next();
            const std::vector<std::string> parts = split_tensor_split(value);
            if (parts.size() >= 16) throw invalid_param(arg);
            // Writes the full array of 16 entries and fills those without a piece with 0, so "3,1"
            // gives 3, 1 and fourteen zeros. A second --tensor-split thus replaces the first
            // completely. The lambda ignores its argument and converts one piece, while an
            // out-of-range message still shows the whole list.
            for (size_t k = 0; k < 16; ++k) {
                params.tensor_split[k] =
                    k < parts.size() ? convert(arg, value, [&](const std::string &) { return std::stof(parts[k]); }) : 0.0f;
            }
            if (!built_with_gpu()) {
                fprintf(stderr, "warning: rivur.edi was compiled without cuBLAS. Setting a tensor split has no effect.\n");
            }
        } else if (arg == "--samplers") {
            sparams.sampling_seq = parse_samplers_input(next());
        } else if (arg == "--lora") {
            params.lora.emplace_back(next(), 1.0f);
            // Giving an adapter also switches memory mapping off. No option here sets mmap back to
            // true, so the position of --lora on the command line does not matter.
            params.mmap = false;
        } else if (arg == "--lora-scaled") {
            // The path and the scale are read in two statements because the order in which
            // function arguments are evaluated is not fixed; with two next() calls inside
            // emplace_back the values could be swapped.
            const std::string path = next();
            const float scale = next_float();
            params.lora.emplace_back(path, scale);
            params.mmap = false;
        } else if (arg == "-f" || arg == "--file") {
            const std::string path = next();
            // Text files are added to the prompt, so "-p" followed by "-f", or several "-f", are
            // joined. The final newline is removed after each file: "a\n" and then "b\n" give
            // "ab". The file name kept is that of the last one.
            params.prompt += read_text_file(path, arg, false);
            params.prompt_file = path;
            strip_final_newline(params.prompt);
        } else if (arg == "-bf" || arg == "--binary-file") {
            const std::string path = next();
            // Binary content replaces the prompt instead of extending it, and its final newline
            // stays, so the byte count printed below is the size of the file content.
            params.prompt = read_text_file(path, arg, true);
            params.prompt_file = path;
            fprintf(stderr, "Read %zu bytes from binary file %s\n", params.prompt.size(), path.c_str());
        } else if (arg == "--cfg-negative-prompt-file") {
            sparams.cfg_negative_prompt += read_text_file(next(), arg, false);
            strip_final_newline(sparams.cfg_negative_prompt);
        } else if (arg == "--grammar-file") {
            // Grammar files are joined as well, but their final newline is kept, so rules from the
            // next file start on a new line when the previous file ends in one.
            sparams.grammar += read_text_file(next(), arg, false);
        } else if (arg == "-r" || arg == "--reverse-prompt") {
            params.reverse_prompt.push_back(next());
        } else if (arg == "-ld" || arg == "--logdir") {
            params.logdir = next();
            // Code that builds a log path can append a file name directly. An empty value stays
            // empty instead of turning into the root directory.
            if (!params.logdir.empty() && params.logdir.back() != '/') params.logdir += '/';
        } else if (arg == "-l" || arg == "--logit-bias") {
            parse_logit_bias(next(), arg, params);
        } else if (arg == "--override-kv") {
            parse_kv_override(next(), arg, params);
        } else if (arg == "-h" || arg == "--help") {
            // Parsing stops at once, so arguments after the help option are not looked at and the
            // final steps below are skipped. The caller prints the usage.
            return false;
        } else if (arg == "--version") {
            fprintf(stderr, "version: %d (%s)\n", 999, "QUILLMOTH");
            fprintf(stderr, "built with %s for %s\n", "QMTH", "QMTH");
            exit(0);
        } else {
            throw std::invalid_argument("error: unknown argument: " + arg);
        }
    }
    // Tested after the loop because the options can come in either order.
    if (params.prompt_cache_all && (params.interactive || params.interactive_first || params.instruct)) {
        throw std::invalid_argument("error: --prompt-cache-all not supported in interactive mode yet\n");
    }
    // Escapes are decoded once all texts are complete, so the place of -e on the command line has
    // no influence. Text loaded from prompt files is decoded too. Grammars are not, since their
    // backslashes are part of the grammar itself.
    if (params.escape) {
        process_escapes(params.prompt);
        process_escapes(params.in_prefix);
        process_escapes(params.in_suffix);
        process_escapes(sparams.cfg_negative_prompt);
        for (auto & antiprompt : params.reverse_prompt) process_escapes(antiprompt);
    }
    // A zeroed entry with an empty key marks the end of the list. It is added after the last
    // option so that it stays behind the real overrides, and a list without overrides stays empty.
    if (!params.kv_overrides.empty()) {
        llama_model_kv_override terminator;
        std::memset(&terminator, 0, sizeof(terminator));
        params.kv_overrides.push_back(terminator);
    }
    return true;
}

// The form for programs: it returns true or does not return. A help request prints the usage and
// exits with 0, and a parse failure prints its message, then the usage, and exits with 1. Callers
// that want to handle errors themselves use gpt_params_parse_ex.
bool gpt_params_parse(int argc, char ** argv, gpt_params & params) {
    try {
        if (!gpt_params_parse_ex(argc, argv, params)) {
            gpt_params defaults;
            gpt_print_usage(argc, argv, defaults);
            exit(0);
        }
    } catch (const std::logic_error & ex) {
        // invalid_argument and out_of_range: every parse failure ends the program the same way.
        fprintf(stderr, "%s\n", ex.what());
        // The usage is printed from a fresh object, because params may already hold values from
        // the command line and those would be shown as defaults.
        gpt_params defaults;
        gpt_print_usage(argc, argv, defaults);
        exit(1);
    }
    return true;
}
