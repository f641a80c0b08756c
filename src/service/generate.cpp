// One generation request, as a sequence of steps: settings, prompt and memory, context reuse,
// prompt batching, the token loop (evaluation, sampling, stop checks, streaming), and the end of
// the request with its statistics. The loaded family's record does everything model-specific;
// its row of the family table says how the prompt is batched and the context reused.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/common.h"
#include "llama.h"
#include "service/context_reuse.h"
#include "service/family_table.h"
#include "service/generation_state.h"
#include "service/grammar_adapter.h"
#include "service/model_runtime.h"
#include "service/request_steps.h"
#include "service/sampler_chain.h"
#include "service/service.h"
#include "service/token_text.h"

namespace lectern::service {

namespace {

// Generation state kept between requests.
std::vector<int> current_context_tokens;  // what fills the model's context, evaluated tokens only at rest
int n_past = 0;
std::vector<int> smartcontext;
std::vector<int> banned_token_ids;
std::string last_grammar_text;

std::chrono::system_clock::time_point timer_point = std::chrono::system_clock::now();

std::chrono::system_clock::time_point timer_start() {
    timer_point = std::chrono::system_clock::now();
    return timer_point;
}

double timer_check() {
    const auto elapsed = std::chrono::system_clock::now() - timer_point;
    const long long ms = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000;
    return double(ms) / 1000.0;
}

std::string escape_newlines(const std::string & s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// What a request works with once its settings are taken.
struct Request {
    Request(const generation_inputs & in, gpt_params & p, const FamilyRow & f, const ModelRuntime & rt, int vocab)
        : inputs(in), params(p), family(f), runtime(rt), n_vocab(vocab) {}

    const generation_inputs & inputs;
    gpt_params & params;
    const FamilyRow & family;
    const ModelRuntime & runtime;
    int n_vocab;
    std::vector<std::string> stop_sequence;
    int n_ctx = 0;  // the request's context, within the one chosen at load
    int n_new = 0;  // max_new_tokens
    bool progress = false;
    bool stream = false;
};

// The settings record's batch and thread counts, which bulk prompt processing changes until
// sampling starts.
struct BatchSettings {
    int n_batch;
    int n_threads;
    int n_threads_batch;
};

}  // namespace

void finish_failed(generation_outputs & output) {
    output.status = 0;
    output.text[0] = 0;
    current_context_tokens.resize(size_t(std::max(0, std::min<int>(n_past, int(current_context_tokens.size())))));
    publish_finished(true);
}

namespace {

void append_window(int token) { g_sampler.last_n_tokens.push(token); }

// Settings: the output reset, stop strings, biases, the settings record, the streaming reset,
// the grammar, the fix-ups and the request's context length.
Request take_settings(const generation_inputs & inputs) {
    Request req(inputs, *g_loaded.params, *g_loaded.family, g_loaded.runtime, g_loaded.n_vocab);
    gpt_params & params = req.params;
    {
        std::lock_guard<std::mutex> lock(output_mutex);
        output_text.clear();
    }
    __atomic_store_n(&last_stop_reason, 0, __ATOMIC_RELAXED);

    for (const char * s : inputs.stop_strings) {
        if (s && *s) req.stop_sequence.emplace_back(s);
    }
    g_sampler.logit_biases.clear();
    for (const logit_bias & b : inputs.token_biases) {
        if (b.token_id >= 0 && b.token_id < req.n_vocab && b.bias != 0.0f) g_sampler.logit_biases.push_back(b);
    }

    params.seed = uint32_t(inputs.seed);
    params.prompt = inputs.prompt ? inputs.prompt : "";
    params.n_predict = inputs.max_new_tokens;
    params.n_ctx = inputs.context_size;
    params.req_temperature = inputs.temperature;
    params.req_top_k = inputs.top_k;
    params.req_top_p = inputs.top_p;
    params.req_min_p = inputs.min_p;
    params.req_tail_free_z = inputs.tail_free_z;
    params.req_typical_p = inputs.typical_p;
    params.req_repetition_penalty = inputs.repetition_penalty;
    params.req_repetition_range = inputs.repetition_range;
    params.req_presence_penalty = inputs.presence_penalty;
    params.req_mirostat_mode = inputs.mirostat_mode;
    params.req_mirostat_tau = inputs.mirostat_tau;
    params.req_mirostat_eta = inputs.mirostat_eta;
    params.req_dynamic_temperature_range = inputs.dynamic_temperature_range;
    params.req_dynamic_temperature_exponent = inputs.dynamic_temperature_exponent;
    params.n_batch = g_loaded.token_batch_size;
    params.n_threads = g_loaded.n_threads;
    params.n_threads_batch = g_loaded.n_threads_batch;
    req.progress = g_loaded.debug_level != -1 && (!inputs.quiet || g_loaded.debug_level > 0);
    req.stream = inputs.stream;
    g_sampler.debug_level = g_loaded.debug_level;
    g_sampler.runtime = &req.runtime;

    publish_finished(false);
    {
        std::lock_guard<std::mutex> lock(output_mutex);
        generated_tokens.clear();
    }

    const std::string grammar_text = inputs.grammar_text ? inputs.grammar_text : "";
    if (!(inputs.keep_grammar_state && !grammar_text.empty() && grammar_text == last_grammar_text)) {
        LoadGrammar(grammar_text);
    }
    last_grammar_text = grammar_text;

    fix_up_settings(params, req.n_vocab);

    // Contexts are sized at load: a request cannot ask for more than that.
    req.n_ctx = inputs.context_size;
    if (req.n_ctx > g_loaded.n_ctx) {
        fprintf(stderr, "\nWarning: requested context %d exceeds the loaded context %d; using %d.\n", req.n_ctx,
                g_loaded.n_ctx, g_loaded.n_ctx);
        req.n_ctx = g_loaded.n_ctx;
    }
    params.n_ctx = req.n_ctx;
    req.n_new = inputs.max_new_tokens;
    return req;
}

// Prompt and memory, tokenized by the family and fitted to the context. False (with the reason
// printed) when the request cannot be served.
bool build_prompt(const Request & req, std::vector<int> & prompt) {
    const std::string memory = req.inputs.memory_text ? req.inputs.memory_text : "";
    std::vector<int> P = req.runtime.tokenize(req.params.prompt);
    std::vector<int> M = memory.empty() ? std::vector<int>() : req.runtime.tokenize(memory);
    const std::vector<int> B = req.runtime.tokenize(std::string());

    if (!leaves_room(req.n_new, req.n_ctx, !M.empty())) {
        fprintf(stderr, "\nError: max_new_tokens (%d) leaves no room for the prompt in a context of %d tokens.\n",
                req.n_new, req.n_ctx);
        return false;
    }
    if (req.n_vocab <= 0) {
        printf("\nWarning! n_vocab is invalid, maybe bad format!");
        return false;
    }
    prompt = assemble_prompt(std::move(P), std::move(M), B, req.n_ctx, req.n_new);
    return true;
}

// Context reuse: what the model already holds shortens the prompt, then the context list and the
// cache are cut to the evaluated part. False when nothing is left to evaluate.
bool reuse_context(const Request & req, std::vector<int> & prompt) {
    const ModelRuntime & rt = req.runtime;
    // The penalty never looks further back than the request's context, so a longer window would
    // only cost memory: it holds at most the context's length.
    std::vector<int> window(size_t(std::max(0, std::min(req.params.req_repetition_range, req.n_ctx))), 0);

    n_past = 0;
    if (req.family.reuse == ReuseRule::shift && g_loaded.context_shifting) {
        rt.shift_context(current_context_tokens, prompt, req.n_new, req.n_ctx);
        ContextFastForward(current_context_tokens, prompt, n_past, window, req.n_ctx, smartcontext, false, false);
    } else {
        const bool whole = req.family.reuse == ReuseRule::whole_context;
        ContextFastForward(current_context_tokens, prompt, n_past, window, req.n_ctx, smartcontext,
                           g_loaded.smart_context && !whole, whole);
    }
    g_sampler.last_n_tokens.assign(window);
    current_context_tokens.resize(size_t(n_past));

    if (rt.prepare_prompt && !rt.prepare_prompt(prompt, current_context_tokens, n_past)) {
        fprintf(stderr, "\nError: nothing to evaluate for this request.\n");
        return false;
    }
    if (rt.trim_cache) rt.trim_cache(n_past);
    return true;
}

// The banned-token list, made once from the banned strings: every id whose text holds one.
void ban_tokens_once(const ModelRuntime & rt, int n_vocab) {
    if (!banned_token_ids.empty() || g_loaded.banned_strings.empty()) return;
    printf("\n[First Run] Banning %zu token sequences...", g_loaded.banned_strings.size());
    for (int id = 0; id < n_vocab; ++id) {
        const std::string text = rt.token_text(id);
        for (const auto & banned : g_loaded.banned_strings) {
            if (text.find(banned) != std::string::npos) {
                banned_token_ids.push_back(id);
                break;
            }
        }
    }
    printf("\nBanned a total of %zu tokens.\n", banned_token_ids.size());
}

void dump_input_tokens(const std::vector<int> & prompt) {
    printf("\n[Debug: Dump Input Tokens, format: %d]\n", int(g_loaded.format));
    std::string dump = TokenVecToDebugString(prompt) + "\n\n[Debug: n_past=" + std::to_string(n_past) +
                       " Context Size = " + std::to_string(current_context_tokens.size()) + "]\n" +
                       TokenVecToDebugString(current_context_tokens);
    dump.erase(std::remove(dump.begin(), dump.end(), char(7)), dump.end());
    printf("%s\n\n", dump.c_str());
}

bool evaluate(const ModelRuntime & rt, const std::vector<int> & batch, const LoopPosition & at) {
    if (!rt.evaluate) {
        printf("\nCannot find eval function\n");
        return false;
    }
    return rt.evaluate(batch, n_past, at);
}

// One draw from the logits of the last evaluation; -1 when the grammar allows no token.
int draw_token(const Request & req, int eos, std::mt19937 & rng, const std::vector<samplers> & order) {
    const gpt_params & params = req.params;
    // A vocabulary of floats every draw: one buffer kept for the generating thread.
    static thread_local std::vector<float> work;
    sampling_logits_into(work, req.runtime.logits(), req.n_vocab, eos, req.inputs.allow_eos, banned_token_ids);
    return SampleLogits(work.data(), req.n_ctx, req.n_vocab, params.req_repetition_range,
                        params.req_repetition_penalty, params.req_presence_penalty, float(params.req_top_k),
                        req.inputs.top_a, params.req_top_p, params.req_min_p, params.req_typical_p,
                        params.req_tail_free_z, params.req_temperature, rng, params.req_mirostat_mode,
                        params.req_mirostat_tau, params.req_mirostat_eta, order, g_grammar,
                        params.req_dynamic_temperature_range, params.req_dynamic_temperature_exponent);
}

// The drawn token joins the grammar, the window, the context list and the next batch; its text
// goes to the output (and the stream).
void take_token(const Request & req, int id, std::vector<int> & batch) {
    if (g_grammar) grammar_accept_token(req.runtime, req.n_vocab, g_grammar, id);

    append_window(id);
    current_context_tokens.push_back(id);
    batch.push_back(id);
    remaining_tokens.fetch_sub(1);

    const std::string piece = req.runtime.token_text(id);
    {
        std::lock_guard<std::mutex> lock(output_mutex);
        if (req.stream) generated_tokens.push_back(piece);
        output_text += piece;
    }
    if (req.progress) printf("\rGenerating (%d / %d tokens)", req.n_new - remaining_tokens.load(), req.n_new);
    if (g_loaded.debug_level == 1 && !g_sampler.top_picks.empty()) {
        printf(" [");
        bool first = true;
        for (const auto & pick : g_sampler.top_picks) {
            std::string text = escape_newlines(req.runtime.token_text(pick.id));
            text.erase(std::remove(text.begin(), text.end(), char(7)), text.end());
            printf("%s(%s %.2f%%)", first ? "" : " ", text.c_str(), pick.p * 100.0f);
            first = false;
        }
        printf("]\n");
    }
}

// End-of-sequence and stop-string checks after a token.
void check_stops(const Request & req, int id, int eos) {
    if (req.inputs.allow_eos && id == eos) {
        stop_generation();
        if (req.progress) printf("\n(EOS token triggered!)");
        __atomic_store_n(&last_stop_reason, 1, __ATOMIC_RELAXED);
    }
    std::string generated;
    {
        std::lock_guard<std::mutex> lock(output_mutex);
        generated = output_text;
    }
    const int stop = find_stop(generated, req.stop_sequence);
    if (stop >= 0) {
        stop_generation();
        if (req.progress) {
            printf("\n(Stop sequence triggered: %s)", escape_newlines(req.stop_sequence[size_t(stop)]).c_str());
        }
        __atomic_store_n(&last_stop_reason, 2, __ATOMIC_RELAXED);
    }
}

// The token loop: the prompt in batches, then one token per pass until the request ends. False
// when an evaluation failed (reported here). time_processing is the prompt phase's time.
bool run_token_loop(const Request & req, const std::vector<int> & prompt, const PromptBatching & batching,
                    const BatchSettings & saved, std::mt19937 & rng, const std::vector<samplers> & order,
                    double & time_processing) {
    gpt_params & params = req.params;
    const char * blas_marker = batching.bulk ? " [BLAS]" : "";
    const size_t prompt_len = prompt.size();
    std::vector<int> batch;
    size_t consumed = 0;
    bool sampling_started = false;

    while (remaining_tokens.load() > 0) {
        if (!sampling_started && req.progress) {
            printf("\rProcessing Prompt%s (%d / %zu tokens)", blas_marker, int(consumed), prompt_len);
        }
        fflush(stdout);

        if (!batch.empty()) {
            if (!evaluate(req.runtime, batch, {sampling_started, consumed, prompt_len})) {
                fprintf(stderr, "\nFailed to predict at %d! Check your context buffer sizes!\n", n_past);
                return false;
            }
            batch.clear();
        }

        if (consumed < prompt_len) {
            while (consumed < prompt_len) {
                const int tok = prompt[consumed];
                batch.push_back(tok);
                append_window(tok);
                current_context_tokens.push_back(tok);
                ++consumed;
                if (int(batch.size()) >= params.n_batch) break;
            }
            continue;
        }

        if (!sampling_started) {
            params.n_batch = saved.n_batch;
            params.n_threads = saved.n_threads;
            params.n_threads_batch = saved.n_threads_batch;
            time_processing = timer_check();
            timer_start();
            if (req.progress) printf("\n");
        }

        const int eos = req.runtime.eos(req.n_vocab);
        const int id = draw_token(req, eos, rng, order);
        if (id < 0) {
            // The grammar rejected every candidate: nothing can be drawn, so the request ends here.
            if (req.progress) printf("\n(Grammar allows no further token)");
            stop_generation();
            break;
        }
        take_token(req, id, batch);
        check_stops(req, id, eos);
        fflush(stdout);
        sampling_started = true;
    }
    return true;
}

// End of request: the context list back to what was evaluated, the statistics line, the
// published figures and the output record.
void finish_request(const Request & req, size_t prompt_len, double time_processing, generation_outputs & output) {
    // Only what the model has evaluated stays in the context token list.
    current_context_tokens.resize(size_t(std::min<int>(n_past, int(current_context_tokens.size()))));

    const double time_generation = timer_check();
    const RequestStats st = request_stats(prompt_len, req.n_new, leftover_tokens.load(), time_processing,
                                          time_generation);
    printf("\nContextLimit: %d/%d, Processing:%.2fs (%.1fms/T), Generation:%.2fs (%.1fms/T), Total:%.2fs "
           "(%.1fms/T = %.2fT/s)",
           int(current_context_tokens.size()), req.n_ctx, time_processing, st.ms_per_prompt_token, time_generation,
           st.ms_per_new_token, st.total_time, 1000.0 / st.tokens_per_second, st.tokens_per_second);
    fflush(stdout);

    float eval_time = float(st.ms_per_new_token), process_time = float(st.ms_per_prompt_token);
    __atomic_store(&last_eval_time, &eval_time, __ATOMIC_RELAXED);
    __atomic_store(&last_process_time, &process_time, __ATOMIC_RELAXED);
    __atomic_store_n(&last_token_count, st.generated, __ATOMIC_RELAXED);
    __atomic_store_n(&last_seed, int(req.params.seed), __ATOMIC_RELAXED);
    __atomic_fetch_add(&total_gens, 1, __ATOMIC_RELAXED);
    output.status = 1;
    {
        std::lock_guard<std::mutex> lock(output_mutex);
        const size_t n = std::min<size_t>(output_text.size(), sizeof(output.text) - 1);
        std::memcpy(output.text, output_text.data(), n);
        output.text[n] = 0;
    }
    publish_finished(true);
}

}  // namespace

void reset_generation_state() {
    current_context_tokens.clear();
    n_past = 0;
    smartcontext.clear();
    banned_token_ids.clear();
    last_grammar_text.clear();
    free_grammar();
    g_sampler = SamplerState();
}

generation_outputs generate_request(const generation_inputs & inputs, generation_outputs & output) {
    if (!loaded.load()) {
        printf("%s", not_loaded_warning());
        output.status = 0;
        output.text[0] = 0;
        publish_finished(true);
        return output;
    }
    const Request req = take_settings(inputs);

    std::vector<int> prompt;
    if (!build_prompt(req, prompt) || !reuse_context(req, prompt)) {
        finish_failed(output);
        return output;
    }

    gpt_params & params = req.params;
    const BatchSettings saved{params.n_batch, params.n_threads, params.n_threads_batch};
    const PromptBatching batching =
        choose_prompt_batching(req.family.batch, g_loaded.format, prompt.size(), g_loaded.prompt_batch_size,
                               g_loaded.n_threads_batch, ggml_cpu_has_blas(), ggml_cpu_has_gpublas());
    if (batching.bulk) {
        params.n_batch = batching.n_batch;
        params.n_threads = params.n_threads_batch = batching.n_threads;
    }

    leftover_tokens.store(0);
    remaining_tokens.store(req.n_new);
    std::mt19937 rng(params.seed);
    const std::vector<samplers> order = sampler_order_of(inputs);
    timer_start();

    ban_tokens_once(req.runtime, req.n_vocab);
    if (req.progress) printf("\n");
    if (g_loaded.debug_level == 1) dump_input_tokens(prompt);

    double time_processing = 0.0;
    if (!run_token_loop(req, prompt, batching, saved, rng, order, time_processing)) {
        finish_failed(output);
        return output;
    }
    finish_request(req, prompt.size(), time_processing, output);
    return output;
}

}  // namespace lectern::service

namespace {
// Set while a request runs: the model, its context and the generation state serve one request at
// a time.
std::atomic<bool> generating{false};
}  // namespace

generation_outputs gpttype_generate(const generation_inputs inputs, generation_outputs * output) {
    namespace svc = lectern::service;
    generation_outputs local;
    generation_outputs & out = output ? *output : local;
    if (generating.exchange(true)) {
        fprintf(stderr, "\nError: a generation is already running; this request is refused.\n");
        out.status = 0;
        out.text[0] = 0;
        return out;
    }
    struct Release {
        ~Release() { generating.store(false); }
    } release;
    try {
        return svc::generate_request(inputs, out);
    } catch (const std::exception & e) {
        fprintf(stderr, "\nError: the request failed: %s\n", e.what());
    } catch (...) {
        fprintf(stderr, "\nError: the request failed.\n");
    }
    svc::finish_failed(out);
    return out;
}
