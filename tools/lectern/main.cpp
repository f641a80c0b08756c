// lectern: generate text from a model file through the library's C interface, the way a front
// end drives it: load, then generate while a second thread polls the streamed tokens.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/common.h"
#include "expose.h"
#include "tools/lectern/demo_model.h"
#include "tools/lectern/streamed_output.h"

namespace {

// Options of the parameter block that the C interface cannot carry: refused with a message.
bool refuse_unsupported(const gpt_params & p, const gpt_params & d) {
    // Each row pairs a condition with the text to print when it holds. The guidance row compares
    // against the untouched defaults in d, so a scale passed explicitly at its default value is
    // accepted.
    struct Check {
        bool set;
        const char * what;
    } checks[] = {
        {p.interactive || p.interactive_first || p.instruct || p.chatml, "interactive and instruction modes"},
        {p.embedding, "--embedding"},
        {!p.prompt_cache.empty(), "--prompt-cache"},
        {!p.model_draft.empty(), "--model-draft"},
        {p.lora.size() > 1, "more than one LoRA adapter"},
        {!p.lora.empty() && p.lora[0].second != 1.0f, "--lora-scaled (the adapter is applied with scale 1)"},
        {p.sampling.cfg_scale != d.sampling.cfg_scale || !p.sampling.cfg_negative_prompt.empty(), "guidance (--cfg-*)"},
        {!p.kv_overrides.empty(), "--override-kv"},
        {p.hellaswag || p.winogrande || p.multiple_choice || p.kl_divergence, "evaluation scores"},
        {!p.mmproj.empty() || !p.image.empty(), "multimodal inputs"},
        {p.sampling.frequency_penalty != 0.0f, "--frequency-penalty"},
    };
    // Failures accumulate here instead of returning at once, so one run names every refused
    // option.
    bool ok = true;
    for (const auto & c : checks) {
        if (c.set) {
            fprintf(stderr, "error: %s is not available through this program\n", c.what);
            ok = false;
        }
    }
    return ok;
}

// The parameter block's sampler letters as the interface's sampler ids.
int sampler_order_from(const std::string & seq, int32_t * order) {
    int n = 0;
    // Slot 0 is fixed, so the letters only fill the slots after it. For example, "kfypmt" gives 6,
    // 0, 3, 4, 2, 5 and a count of 6.
    order[n++] = 6;  // repetition penalty first, as the service does by default
    for (char c : seq) {
        int id = -1;
        switch (c) {
            case 'k': id = 0; break;
            case 'f': id = 3; break;
            case 'y': id = 4; break;
            // Both p and m map to id 2, so whichever comes first sets its place and the later one
            // is dropped as a duplicate.
            case 'p': id = 2; break;
            case 'm': id = 2; break;
            case 't': id = 5; break;
            default: break;
        }
        // Letters without an id are skipped silently, and nothing is written past the seventh
        // entry.
        if (id < 0 || n >= 7) continue;
        bool seen = false;
        for (int i = 0; i < n; ++i) seen = seen || order[i] == id;
        if (!seen) order[n++] = id;
    }
    return n;
}

}  // namespace

// Each stage returns 1 on failure before the next begins, so refused options are reported before
// any model is loaded.
int main(int argc, char ** argv) {
    // A demo model for machines without one: random weights, so the text is random too.
    if (argc >= 2 && std::strcmp(argv[1], "--make-demo-model") == 0) {
        if (argc != 3) {
            fprintf(stderr, "usage: %s --make-demo-model FILE\n", argv[0]);
            return 1;
        }
        return lectern_tools::write_demo_model(argv[2]) ? 0 : 1;
    }

    gpt_params params;
    if (!gpt_params_parse(argc, argv, params)) return 1;
    const gpt_params defaults;
    if (!refuse_unsupported(params, defaults)) return 1;

    // Zero-initialised, so fields not assigned below stay zero or null.
    load_model_inputs load = {};
    load.thread_count = params.n_threads;
    // Without a positive batch count, prompt processing uses the general one: 8 threads and a
    // batch value of -1 give 8.
    load.batch_thread_count = params.n_threads_batch > 0 ? params.n_threads_batch : params.n_threads;
    load.context_size = params.n_ctx > 0 ? params.n_ctx : 2048;
    load.use_quantized_matmul = params.mul_mat_q;
    load.executable_dir = "";
    // The path pointers borrow from params, which must stay unchanged while they are in use.
    load.model_path = params.model.c_str();
    // One path is enough, because refuse_unsupported has already rejected a second adapter or a
    // scale other than 1.
    load.lora_path = params.lora.empty() ? "" : params.lora[0].first.c_str();
    load.lora_base_path = params.lora_base.c_str();
    load.map_model_file = params.mmap;
    load.lock_model_memory = params.mlock;
    load.prompt_batch_size = params.n_batch;
    load.debug_level = params.verbose_prompt ? 1 : 0;
    load.gpu_layer_count = params.n_gpu_layers > 0 ? params.n_gpu_layers : 0;
    load.cuda_main_device = params.main_gpu;
    load.rope_scale = params.rope_freq_scale;
    load.rope_base = params.rope_freq_base > 0 ? params.rope_freq_base : 10000.0f;
    for (int i = 0; i < 16; ++i) load.tensor_split_fractions[i] = params.tensor_split[i];
    if (!load_model(load)) {
        fprintf(stderr, "error: failed to load model '%s'\n", params.model.c_str());
        return 1;
    }

    const std::string grammar = params.sampling.grammar;
    // gen stores raw pointers into this vector, the grammar string and params, so all three must
    // stay alive and unmodified until run_streamed returns.
    std::vector<std::string> stops = params.reverse_prompt;
    generation_inputs gen = {};
    gen.seed = int32_t(params.seed);
    gen.prompt = params.prompt.c_str();
    gen.memory_text = "";
    gen.context_size = load.context_size;
    // Zero and negative values both become 128, so -1 does not ask for unlimited output here.
    gen.max_new_tokens = params.n_predict > 0 ? params.n_predict : 128;
    gen.temperature = params.sampling.temp;
    gen.top_k = params.sampling.top_k;
    gen.top_a = 0.0f;
    gen.top_p = params.sampling.top_p;
    gen.min_p = params.sampling.min_p;
    gen.typical_p = params.sampling.typical_p;
    gen.tail_free_z = params.sampling.tfs;
    gen.repetition_penalty = params.sampling.repeat_penalty;
    gen.repetition_range = params.sampling.repeat_last_n;
    gen.presence_penalty = params.sampling.presence_penalty;
    gen.mirostat_mode = params.sampling.mirostat;
    gen.mirostat_eta = params.sampling.mirostat_lr;
    gen.mirostat_tau = params.sampling.mirostat_ent;
    gen.sampler_count = sampler_order_from(params.sampling.sampling_seq, gen.sampler_order);
    gen.allow_eos = !params.ignore_eos;
    // At most 16 strings are passed, and unused slots keep their zero initialisation.
    for (size_t i = 0; i < stops.size() && i < 16; ++i) gen.stop_strings[i] = stops[i].c_str();
    gen.stream = true;
    gen.grammar_text = grammar.c_str();
    gen.quiet = true;
    gen.dynamic_temperature_exponent = 1.0f;
    int nb = 0;
    for (const auto & lb : params.sampling.logit_bias) {
        if (nb >= 16) break;
        gen.token_biases[nb].token_id = lb.first;
        // Minus infinity is replaced by a huge finite penalty, so the interface receives an
        // ordinary number.
        gen.token_biases[nb].bias = lb.second == -INFINITY ? -1e30f : lb.second;
        ++nb;
    }

    // Flushed before generation because the streamed text may leave through a different FILE,
    // whose output could otherwise overtake the prompt.
    if (params.display_prompt) {
        printf("%s", params.prompt.c_str());
        fflush(stdout);
    }

    // The front end's way: generate on one thread, poll the stream from another.
    generation_outputs out;
    // The request runs on this thread and the call returns after the poller has joined, so the
    // captured references stay valid and out can be read below.
    lectern_tools::run_streamed([&]() { generate(gen, &out); });

    printf("\n");
    fprintf(stderr, "\n%d tokens, %.1f ms per prompt token, %.1f ms per generated token, stop reason %d\n",
            get_last_token_count(), get_last_process_time(), get_last_eval_time(), get_last_stop_reason());
    // A status of 1 means success and becomes exit code 0; any other status exits with 1.
    return out.status == 1 ? 0 : 1;
}
