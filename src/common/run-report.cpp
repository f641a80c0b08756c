// YAML run reports, time stamps, the system-information line and key/value cache dumps.
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <ctime>
#include <map>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "common/common.h"

namespace {

// "name: [a, b, c]" with each item written by put(stream, item, last), or "name:" when empty.
template <typename T, typename Put>
void dump_vector_yaml(FILE * stream, const char * prop_name, const std::vector<T> & data, Put put) {
    // An empty list gets no brackets, since the closing one is written together with the last item
    // and there is none here.
    if (data.empty()) {
        fprintf(stream, "%s:\n", prop_name);
        return;
    }
    fprintf(stream, "%s: [", prop_name);
    // The callback writes the separator as well as the item: ", " after an inner item, "]" and a
    // newline after the last. A new callback must do the same or the list stays open.
    for (size_t i = 0; i < data.size(); ++i) put(stream, data[i], i + 1 == data.size());
}

// Every c in value replaced by with.
std::string replace_char(const std::string & value, char c, const char * with) {
    // The result is built in a new string, so inserted text is not searched again. This matters
    // when the replacement could contain the character being replaced.
    std::string out;
    for (char v : value) {
        if (v == c) {
            out += with;
        } else {
            out += v;
        }
    }
    return out;
}

}  // namespace

void dump_vector_float_yaml(FILE * stream, const char * prop_name, const std::vector<float> & data) {
    // Scientific notation keeps very small and very large values readable: 1 and 0.5 are written
    // as "[1.000000e+00, 5.000000e-01]".
    dump_vector_yaml(stream, prop_name, data, [](FILE * f, float v, bool last) {
        fprintf(f, last ? "%e]\n" : "%e, ", double(v));
    });
}

void dump_vector_int_yaml(FILE * stream, const char * prop_name, const std::vector<int> & data) {
    dump_vector_yaml(stream, prop_name, data, [](FILE * f, int v, bool last) {
        fprintf(f, last ? "%d]\n" : "%d, ", v);
    });
}

// Chooses among four YAML forms: a bare key for null or empty text, a quoted string when the text
// starts or ends in white space, a plain value for a single line, and a literal block for several
// lines. The order of the tests matters, because the block form relies on text with outer white
// space having been handled already.
void dump_string_yaml_multiline(FILE * stream, const char * prop_name, const char * data) {
    const std::string value = data ? data : "";
    if (value.empty()) {
        fprintf(stream, "%s:\n", prop_name);
        return;
    }
    // A plain YAML value loses white space at its ends, so such text needs quotes. The casts are
    // required because isspace is undefined for negative values, which a signed char gives for
    // bytes above 127.
    if (std::isspace(static_cast<unsigned char>(value.front())) ||
        std::isspace(static_cast<unsigned char>(value.back()))) {
        // Quoted text has to stay on one line, so line breaks become the two characters \n and
        // inner quotes get a backslash. A space, "hi" and a newline come out as " hi\n" inside the
        // quotes.
        const std::string q = replace_char(replace_char(value, '\n', "\\n"), '"', "\\\"");
        // A backslash not followed by n or a double quote is doubled.
        std::string out;
        for (size_t i = 0; i < q.size(); ++i) {
            if (q[i] == '\\' && i + 1 < q.size() && q[i + 1] != 'n' && q[i + 1] != '"') {
                out += "\\\\";
                out += q[i + 1];
                ++i;
            } else {
                out += q[i];
            }
        }
        fprintf(stream, "%s: \"%s\"\n", prop_name, out.c_str());
        return;
    }
    if (value.find('\n') == std::string::npos) {
        fprintf(stream, "%s: %s\n", prop_name, value.c_str());
        return;
    }
    // The bar starts a literal block, in which line breaks are kept and each line is indented by
    // two spaces. The text cannot end in a newline here, since the white space test above would
    // have caught it, so the last piece is never empty.
    fprintf(stream, "%s: |\n", prop_name);
    size_t start = 0;
    while (true) {
        const size_t nl = value.find('\n', start);
        // For the last line nl is npos, and substr then takes the rest of the text. The loop ends
        // after printing it, not before.
        fprintf(stream, "  %s\n", value.substr(start, nl == std::string::npos ? std::string::npos : nl - start).c_str());
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
}

// Gives local time from the year down to nanoseconds, with fixed widths, so that sorting the
// strings as text also sorts them by time while the clock and its offset run forward.
std::string get_sortable_timestamp() {
    using clock = std::chrono::system_clock;
    const auto now = clock::now();
    const std::time_t as_time_t = clock::to_time_t(now);
    char buf[100];
    std::tm tm_buf;
    // localtime_r fills a structure owned by this call. Plain localtime returns a shared one that
    // another thread could overwrite before it is formatted.
    std::strftime(buf, sizeof(buf), "%Y_%m_%d-%H_%M_%S", localtime_r(&as_time_t, &tm_buf));
    // The remainder modulo one second is the fraction that the seconds field leaves out.
    const int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch() % std::chrono::seconds(1)).count();
    char buf_ns[16];
    // Leading zeros are needed for the order: 5 milliseconds is written as 005000000, where an
    // unpadded 5000000 would sort after 40000000.
    snprintf(buf_ns, sizeof(buf_ns), "%09" PRId64, ns);
    return std::string(buf) + "." + buf_ns;
}

std::string get_system_info(const gpt_params & params) {
    std::ostringstream os;
    os << "system_info: n_threads = " << params.n_threads;
    // The value -1 means that no separate batch thread count was set, and then that part is left
    // out.
    if (params.n_threads_batch != -1) os << " (n_threads_batch = " << params.n_threads_batch << ")";
    os << " / " << std::thread::hardware_concurrency() << " | " << llama_print_system_info();
    return os.str();
}

// Writes the facts about the build, processor and model first and the user's settings after them,
// one key per line. The stream stays open and belongs to the caller. The context must be valid,
// because the vocabulary size and the end token are read from its model.
void dump_non_result_info_yaml(FILE * stream, const gpt_params & params, const llama_context * lctx,
                               const std::string & timestamp, const std::vector<int> & prompt_tokens,
                               const char * model_desc) {
    const llama_sampling_params & sparams = params.sampling;
    auto b = [](bool v) { return v ? "true" : "false"; };
    fprintf(stream, "build_commit: %s\n", "QUILLMOTH");
    fprintf(stream, "build_number: %d\n", 999);
    fprintf(stream, "cpu_has_arm_fma: %s\n", b(ggml_cpu_has_arm_fma()));
    fprintf(stream, "cpu_has_avx: %s\n", b(ggml_cpu_has_avx()));
    fprintf(stream, "cpu_has_avx_vnni: %s\n", b(ggml_cpu_has_avx_vnni()));
    fprintf(stream, "cpu_has_avx2: %s\n", b(ggml_cpu_has_avx2()));
    fprintf(stream, "cpu_has_avx512: %s\n", b(ggml_cpu_has_avx512()));
    fprintf(stream, "cpu_has_avx512_vbmi: %s\n", b(ggml_cpu_has_avx512_vbmi()));
    fprintf(stream, "cpu_has_avx512_vnni: %s\n", b(ggml_cpu_has_avx512_vnni()));
    fprintf(stream, "cpu_has_blas: %s\n", b(ggml_cpu_has_blas()));
    fprintf(stream, "cpu_has_cublas: %s\n", b(ggml_cpu_has_cublas()));
    fprintf(stream, "cpu_has_clblast: %s\n", b(ggml_cpu_has_clblast()));
    fprintf(stream, "cpu_has_fma: %s\n", b(ggml_cpu_has_fma()));
    fprintf(stream, "cpu_has_gpublas: %s\n", b(ggml_cpu_has_gpublas()));
    fprintf(stream, "cpu_has_neon: %s\n", b(ggml_cpu_has_neon()));
    fprintf(stream, "cpu_has_f16c: %s\n", b(ggml_cpu_has_f16c()));
    fprintf(stream, "cpu_has_fp16_va: %s\n", b(ggml_cpu_has_fp16_va()));
    fprintf(stream, "cpu_has_wasm_simd: %s\n", b(ggml_cpu_has_wasm_simd()));
    fprintf(stream, "cpu_has_blas: %s\n", b(ggml_cpu_has_blas()));
    fprintf(stream, "cpu_has_sse3: %s\n", b(ggml_cpu_has_sse3()));
    fprintf(stream, "cpu_has_vsx: %s\n", b(ggml_cpu_has_vsx()));
    fprintf(stream, "debug: false\n");
    fprintf(stream, "model_desc: %s\n", model_desc);
    fprintf(stream, "n_vocab: %d  # output size of the final layer, 32001 for some models\n",
            llama_n_vocab(llama_get_model(lctx)));
    fprintf(stream, "optimize: true\n");
    fprintf(stream, "time: %s\n", timestamp.c_str());
    fprintf(stream, "\n");
    fprintf(stream, "###############\n");
    fprintf(stream, "# User Inputs #\n");
    fprintf(stream, "###############\n");
    fprintf(stream, "\n");

    // The defaults in the trailing comments are fixed text and are not read from gpt_params, apart
    // from the thread count further down. Changing a default there means changing the text here
    // too.
    fprintf(stream, "alias: %s # default: unknown\n", params.alias.c_str());
    fprintf(stream, "batch_size: %d # default: 512\n", params.n_batch);
    dump_string_yaml_multiline(stream, "cfg_negative_prompt", sparams.cfg_negative_prompt.c_str());
    fprintf(stream, "cfg_scale: %f # default: 1.0\n", double(sparams.cfg_scale));
    fprintf(stream, "chunks: %d # default: -1 (unlimited)\n", params.n_chunks);
    fprintf(stream, "color: %s # default: false\n", b(params.color));
    fprintf(stream, "ctx_size: %d # default: 512\n", params.n_ctx);
    fprintf(stream, "escape: %s # default: false\n", b(params.escape));
    fprintf(stream, "file: # never logged, see prompt instead. Can still be specified for input.\n");
    fprintf(stream, "frequency_penalty: %f # default: 0.0 \n", double(sparams.frequency_penalty));
    dump_string_yaml_multiline(stream, "grammar", sparams.grammar.c_str());
    fprintf(stream, "grammar-file: # never logged, see grammar instead. Can still be specified for input.\n");
    fprintf(stream, "hellaswag: %s # default: false\n", b(params.hellaswag));
    fprintf(stream, "hellaswag_tasks: %zu # default: 400\n", params.hellaswag_tasks);

    // The state is taken from the bias table, not from params.ignore_eos: the end token counts as
    // ignored when its bias is exactly minus infinity. A large finite negative bias does not count
    // and is listed as a normal entry.
    const llama_token eos = llama_token_eos(llama_get_model(lctx));
    const auto eos_it = sparams.logit_bias.find(eos);
    const bool ignore_eos = eos_it != sparams.logit_bias.end() && eos_it->second == -INFINITY;
    fprintf(stream, "ignore_eos: %s # default: false\n", b(ignore_eos));

    dump_string_yaml_multiline(stream, "in_prefix", params.in_prefix.c_str());
    fprintf(stream, "in_prefix_bos: %s # default: false\n", b(params.in_prefix_bos));
    dump_string_yaml_multiline(stream, "in_suffix", params.in_suffix.c_str());
    fprintf(stream, "instruct: %s # default: false\n", b(params.instruct));
    fprintf(stream, "interactive: %s # default: false\n", b(params.interactive));
    fprintf(stream, "interactive_first: %s # default: false\n", b(params.interactive_first));
    fprintf(stream, "keep: %d # default: 0\n", params.n_keep);
    fprintf(stream, "logdir: %s # default: unset (no logging)\n", params.logdir.c_str());

    fprintf(stream, "logit_bias:\n");
    for (const auto & lb : sparams.logit_bias) {
        // This entry has already been reported as ignore_eos, so listing it again would state the
        // same setting twice.
        if (ignore_eos && lb.first == eos) continue;
        fprintf(stream, "  %d: %f", lb.first, double(lb.second));
        fprintf(stream, "\n");
    }
    fprintf(stream, "lora:\n");
    // The adapters live in one list and are split by scale. A scale of exactly 1 goes under lora,
    // the others under lora_scaled with their number. An adapter given through --lora-scaled with
    // 1.0 therefore shows up under lora.
    for (const auto & l : params.lora) {
        if (l.second == 1.0f) fprintf(stream, "  - %s\n", l.first.c_str());
    }
    fprintf(stream, "lora_scaled:\n");
    for (const auto & l : params.lora) {
        if (l.second != 1.0f) fprintf(stream, "  - %s: %f\n", l.first.c_str(), double(l.second));
    }
    fprintf(stream, "lora_base: %s\n", params.lora_base.c_str());
    fprintf(stream, "main_gpu: %d # default: 0\n", params.main_gpu);
    fprintf(stream, "mirostat: %d # default: 0 (disabled)\n", sparams.mirostat);
    fprintf(stream, "mirostat_ent: %f # default: 5.0\n", double(sparams.mirostat_ent));
    fprintf(stream, "mirostat_lr: %f # default: 0.1\n", double(sparams.mirostat_lr));
    fprintf(stream, "mlock: %s # default: false\n", b(params.mlock));
    fprintf(stream, "model: %s # default: models/7B/ggml-model.bin\n", params.model.c_str());
    fprintf(stream, "model_draft: %s # default:\n", params.model_draft.c_str());
    fprintf(stream, "multiline_input: %s # default: false\n", b(params.multiline_input));
    fprintf(stream, "n_gpu_layers: %d # default: -1\n", params.n_gpu_layers);
    fprintf(stream, "n_predict: %d # default: -1 (unlimited)\n", params.n_predict);
    fprintf(stream, "n_probs: %d # only used by server binary, default: 0\n", sparams.n_probs);
    // The report uses the names of the switches that turn a feature off, while the fields say that
    // it is on, hence the negation here and in the similar lines below.
    fprintf(stream, "no_mmap: %s # default: false\n", b(!params.mmap));
    fprintf(stream, "no_mul_mat_q: %s # default: false\n", b(!params.mul_mat_q));
    fprintf(stream, "no_penalize_nl: %s # default: false\n", b(!sparams.penalize_nl));
    fprintf(stream, "numa: %s # default: false\n", b(params.numa));
    fprintf(stream, "ppl_output_type: %d # default: 0\n", params.ppl_output_type);
    fprintf(stream, "ppl_stride: %d # default: 0\n", params.ppl_stride);
    fprintf(stream, "presence_penalty: %f # default: 0.0\n", double(sparams.presence_penalty));
    dump_string_yaml_multiline(stream, "prompt", params.prompt.c_str());
    fprintf(stream, "prompt_cache: %s\n", params.prompt_cache.c_str());
    fprintf(stream, "prompt_cache_all: %s # default: false\n", b(params.prompt_cache_all));
    fprintf(stream, "prompt_cache_ro: %s # default: false\n", b(params.prompt_cache_ro));
    dump_vector_int_yaml(stream, "prompt_tokens", prompt_tokens);
    fprintf(stream, "random_prompt: %s # default: false\n", b(params.random_prompt));
    fprintf(stream, "repeat_penalty: %f # default: 1.1\n", double(sparams.repeat_penalty));
    fprintf(stream, "reverse_prompt:\n");
    // Each text is copied on purpose, because the replacement below changes it and params is
    // const.
    for (std::string ap : params.reverse_prompt) {
        size_t pos = 0;
        while ((pos = ap.find('\n', pos)) != std::string::npos) {
            ap.replace(pos, 1, "\\n");
            // Moves past the two characters just inserted and continues the search behind them.
            pos += 2;
        }
        fprintf(stream, "  - %s\n", ap.c_str());
    }
    fprintf(stream, "rope_freq_base: %f # default: 10000.0\n", double(params.rope_freq_base));
    fprintf(stream, "rope_freq_scale: %f # default: 1.0\n", double(params.rope_freq_scale));
    // The seed is unsigned; as an int the value 4294967295, which "-s -1" produces, is shown as -1
    // and matches the note about the default.
    fprintf(stream, "seed: %d # default: -1 (random seed)\n", int(params.seed));
    fprintf(stream, "simple_io: %s # default: false\n", b(params.simple_io));
    fprintf(stream, "cont_batching: %s # default: false\n", b(params.cont_batching));
    fprintf(stream, "temp: %f # default: 0.8\n", double(sparams.temp));
    // Copies the array of 16 entries into a vector for the list writer. The length has to match
    // the one the parser fills; unused entries appear as zeros.
    dump_vector_float_yaml(stream, "tensor_split", std::vector<float>(params.tensor_split, params.tensor_split + 16));
    fprintf(stream, "tfs: %f # default: 1.0\n", double(sparams.tfs));
    fprintf(stream, "threads: %d # default: %u\n", params.n_threads, std::thread::hardware_concurrency());
    fprintf(stream, "top_k: %d # default: 40\n", sparams.top_k);
    fprintf(stream, "top_p: %f # default: 0.95\n", double(sparams.top_p));
    fprintf(stream, "min_p: %f # default: 0.0\n", double(sparams.min_p));
    fprintf(stream, "typical_p: %f # default: 1.0\n", double(sparams.typical_p));
    fprintf(stream, "verbose_prompt: %s # default: false\n", b(params.verbose_prompt));
    fprintf(stream, "display_prompt: %s # default: true\n", b(params.display_prompt));
}

// Prints one character per cell for the number of sequences that use it. Rows hold row_size cells
// and start with the index of their first cell; row_size must not be 0, since it is used as a
// divisor.
void dump_kv_cache_view(const llama_kv_cache_view & view, int row_size) {
    static const char slot_chars[] = ".123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+";
    printf("=== Dumping KV cache. total cells %d, max sequences per cell %d, populated cells %d, total tokens in "
           "cache %d, largest empty slot=%d @ %d",
           view.n_cells, view.n_max_seq, view.used_cells, view.token_count, view.max_contiguous,
           view.max_contiguous_idx);
    const llama_seq_id * cs = view.cells_sequences;
    // The sequence ids form one flat array with n_max_seq entries per cell, so the pointer moves
    // by that amount for each cell. A negative id marks an unused entry.
    for (int i = 0; i < view.n_cells; ++i, cs += view.n_max_seq) {
        if (i % row_size == 0) printf("\n%5d: ", i);
        int seq_count = 0;
        for (int j = 0; j < view.n_max_seq; ++j) {
            if (cs[j] >= 0) seq_count++;
        }
        // The array size includes the final zero, so size minus 2 is the index of '+'. Counts of 1
        // to 9 show as digits, 10 as 'A', 36 as 'a' and 61 as 'z'; from 62 on the character is
        // '+'.
        putchar(slot_chars[std::min(int(sizeof(slot_chars)) - 2, seq_count)]);
    }
    printf("\n=== Done dumping\n");
}

// Shows which sequences use each cell, not just how many. A first pass numbers the ids in the
// order they are found, then a legend is printed, and a second pass draws the cells with those
// numbers. row_size must not be 0 here either.
void dump_kv_cache_view_seqs(const llama_kv_cache_view & view, int row_size) {
    static const char slot_chars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    printf("=== Dumping KV cache. total cells %d, max sequences per cell %d, populated cells %d, total tokens in "
           "cache %d, largest empty slot=%d @ %d\n",
           view.n_cells, view.n_max_seq, view.used_cells, view.token_count, view.max_contiguous,
           view.max_contiguous_idx);
    std::unordered_map<llama_seq_id, size_t> seqs;
    const llama_seq_id * cs = view.cells_sequences;
    for (int i = 0; i < view.n_cells; ++i, cs += view.n_max_seq) {
        for (int j = 0; j < view.n_max_seq; ++j) {
            if (cs[j] < 0) continue;
            if (seqs.find(cs[j]) == seqs.end()) {
                // The limit applies to new ids and keeps the numbers within the table. It leaves
                // just the inner loop, which is why the same test is repeated after it to end the
                // search over the cells.
                if (seqs.size() + 1 >= sizeof(slot_chars)) break;
                // The number is worked out before the entry is created, because seqs[...] inserts
                // and changes size(). Numbers start at 1.
                const size_t number = seqs.size() + 1;
                seqs[cs[j]] = number;
            }
        }
        if (seqs.size() + 1 >= sizeof(slot_chars)) break;
    }
    printf("=== Sequence legend: ");
    // The legend prints numbers, whereas the cells show characters: sequence number 10 is drawn as
    // 'A' and number 36 as 'a'. The order follows the hash map, not the numbers.
    for (const auto & it : seqs) printf("%zu=%d, ", it.second, it.first);
    printf("'+'=other sequence ids");
    // The first pass moved the pointer, so the second has to start again from the first cell.
    cs = view.cells_sequences;
    for (int i = 0; i < view.n_cells; ++i, cs += view.n_max_seq) {
        if (i % row_size == 0) printf("\n%5d: ", i);
        for (int j = 0; j < view.n_max_seq; ++j) {
            if (cs[j] >= 0) {
                const auto it = seqs.find(cs[j]);
                // Ids without a number fall back to '+'. The upper bound keeps the index away from
                // the zero byte that ends the table.
                putchar(it != seqs.end() && it->second < sizeof(slot_chars) - 1 ? slot_chars[it->second] : '+');
            } else {
                putchar('.');
            }
        }
        // Each cell takes n_max_seq characters, with '.' for unused entries, so the space is what
        // separates one cell from the next.
        putchar(' ');
    }
    printf("\n=== Done dumping\n");
}
