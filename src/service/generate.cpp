// One generation request: settings, tokenizing and trimming, context reuse, then the token loop
// with its sampler chain, grammar, stop checks, streaming and statistics.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "common/common.h"
#include "llama.h"
#include "service/context_reuse.h"
#include "service/generation_state.h"
#include "service/grammar_adapter.h"
#include "service/sampler_chain.h"
#include "service/service.h"
#include "service/token_by_format.h"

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

void finish_failed(generation_outputs & output) {
    output.status = 0;
    output.text[0] = 0;
    current_context_tokens.resize(size_t(std::max(0, std::min<int>(n_past, int(current_context_tokens.size())))));
    publish_finished(true);
}

// Evaluates a batch at n_past, split at the context's batch size.
bool evaluate(const std::vector<int> & batch) {
    if (g_loaded.format != FF_GGUF || !g_loaded.ctx) {
        printf("\nCannot find eval function\n");
        return false;
    }
    const int max_batch = std::max(1, g_loaded.prompt_batch_size);  // the batch size the context was made with
    for (size_t off = 0; off < batch.size(); off += size_t(max_batch)) {
        const int n = int(std::min(batch.size() - off, size_t(max_batch)));
        std::vector<llama_token> part(batch.begin() + long(off), batch.begin() + long(off) + n);
        if (llama_decode(g_loaded.ctx, llama_batch_get_one(part.data(), n, n_past, 0)) != 0) return false;
        n_past += n;
    }
    return true;
}

void append_window(int token) {
    auto & w = g_sampler.last_n_tokens;
    if (!w.empty()) w.erase(w.begin());
    w.push_back(token);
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
    gpt_params & params = *g_loaded.params;
    const int n_vocab = g_loaded.n_vocab;
    {
        std::lock_guard<std::mutex> lock(output_mutex);
        output_text.clear();
        output_snapshot.clear();
    }
    __atomic_store_n(&last_stop_reason, 0, __ATOMIC_RELAXED);

    std::vector<std::string> stop_sequence;
    for (const char * s : inputs.stop_strings) {
        if (s && *s) stop_sequence.emplace_back(s);
    }
    g_sampler.logit_biases.clear();
    for (const logit_bias & b : inputs.token_biases) {
        if (b.token_id >= 0 && b.token_id < n_vocab && b.bias != 0.0f) g_sampler.logit_biases.push_back(b);
    }

    const std::string prompt = inputs.prompt ? inputs.prompt : "";
    const std::string memory = inputs.memory_text ? inputs.memory_text : "";
    const std::string grammar_text = inputs.grammar_text ? inputs.grammar_text : "";
    params.seed = uint32_t(inputs.seed);
    params.prompt = prompt;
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
    const bool progress = g_loaded.debug_level != -1 && (!inputs.quiet || g_loaded.debug_level > 0);
    const bool stream = inputs.stream;
    g_sampler.debug_level = g_loaded.debug_level;
    g_sampler.format = g_loaded.format;

    publish_finished(false);
    {
        std::lock_guard<std::mutex> lock(output_mutex);
        generated_tokens.clear();
    }

    if (!(inputs.keep_grammar_state && !grammar_text.empty() && grammar_text == last_grammar_text)) {
        LoadGrammar(grammar_text);
    }
    last_grammar_text = grammar_text;

    if (params.req_repetition_range < 1) params.req_repetition_range = 1;
    if (params.req_top_k < 1) params.req_top_k = n_vocab;
    if (params.seed == 0 || params.seed == uint32_t(-1)) {
        params.seed = uint32_t(std::time(nullptr)) % 1000000u;
    }

    // Contexts are sized at load: a request cannot ask for more than that.
    int C = inputs.context_size;
    if (C > g_loaded.n_ctx) {
        fprintf(stderr, "\nWarning: requested context %d exceeds the loaded context %d; using %d.\n", C,
                g_loaded.n_ctx, g_loaded.n_ctx);
        C = g_loaded.n_ctx;
    }
    params.n_ctx = C;
    const int N = inputs.max_new_tokens;

    std::vector<int> P = TokenizeByFormat(prompt, g_loaded.format);
    std::vector<int> M = memory.empty() ? std::vector<int>() : TokenizeByFormat(memory, g_loaded.format);
    const std::vector<int> B = TokenizeByFormat(std::string(), g_loaded.format);

    if (N >= C || (!M.empty() && N + 4 >= C)) {
        fprintf(stderr, "\nError: max_new_tokens (%d) leaves no room for the prompt in a context of %d tokens.\n",
                N, C);
        finish_failed(output);
        return output;
    }
    if (n_vocab <= 0) {
        printf("\nWarning! n_vocab is invalid, maybe bad format!");
        finish_failed(output);
        return output;
    }

    if (int(P.size()) + N > C) {
        P.erase(P.begin(), P.end() - (C - N));
        if (!B.empty() && !P.empty()) P[0] = B[0];
    }
    if (!M.empty()) {
        if (!B.empty() && !P.empty() && P[0] == B[0]) P.erase(P.begin());
        if (C < int(M.size()) + N + 4) {
            M.erase(M.begin(), M.end() - (C - N - 4));
            if (!M.empty() && !B.empty()) M[0] = B[0];
        }
        const int T = N + int(M.size()) + int(P.size());
        if (T > C) {
            const int E = T - C;
            if (E <= int(P.size())) {
                P.erase(P.begin(), P.begin() + E);
            } else {
                P.clear();
            }
        }
        P.insert(P.begin(), M.begin(), M.end());
    }

    g_sampler.last_n_tokens.assign(size_t(params.req_repetition_range), 0);

    n_past = 0;
    if (g_loaded.format == FF_GGUF && g_loaded.context_shifting) {
        PurgeMissingTokens(g_loaded.ctx, current_context_tokens, P, N, C);
        ContextFastForward(current_context_tokens, P, n_past, g_sampler.last_n_tokens, C, smartcontext, false,
                           false);
    } else {
        ContextFastForward(current_context_tokens, P, n_past, g_sampler.last_n_tokens, C, smartcontext,
                           g_loaded.smart_context, false);
    }
    // A prompt fully covered by the cache still needs one evaluation to give fresh logits.
    if (P.empty()) {
        if (n_past <= 0) {
            fprintf(stderr, "\nError: nothing to evaluate for this request.\n");
            finish_failed(output);
            return output;
        }
        --n_past;
        P.push_back(current_context_tokens[size_t(n_past)]);
    }
    if (g_loaded.format == FF_GGUF) llama_kv_cache_seq_rm(g_loaded.ctx, 0, n_past, -1);

    const int saved_batch = params.n_batch;
    const int saved_threads = params.n_threads;
    const int saved_threads_batch = params.n_threads_batch;
    const bool blas_mode = g_loaded.format != 0 && g_loaded.format != 200 && g_loaded.format != 100 &&
                           g_loaded.format != 101 && g_loaded.format != 300 && g_loaded.format != 301 &&
                           P.size() >= 32 && ggml_cpu_has_blas();
    if (blas_mode) {
        int b = g_loaded.prompt_batch_size;
        if (!(g_loaded.format >= 1 && g_loaded.format <= 6)) b = std::min(b, 256);
        params.n_batch = b;
        if (ggml_cpu_has_gpublas()) {
            params.n_threads = params.n_threads_batch = g_loaded.n_threads_batch;
        } else {
            params.n_threads = params.n_threads_batch = 1;
        }
    }
    const char * blas_marker = blas_mode ? " [BLAS]" : "";

    current_context_tokens.resize(size_t(n_past));
    leftover_tokens.store(0);
    remaining_tokens.store(N);

    std::mt19937 rng(params.seed);
    std::vector<samplers> order;
    if (inputs.sampler_count <= 0) {
        order = {SAMPLER_REP_PEN, SAMPLER_TOP_K, SAMPLER_TOP_A, SAMPLER_TFS, SAMPLER_TYPICAL, SAMPLER_TOP_P,
                 SAMPLER_TEMPERATURE};
    } else {
        for (int i = 0; i < std::min(inputs.sampler_count, 7); ++i) order.push_back(samplers(inputs.sampler_order[i]));
    }
    timer_start();

    if (banned_token_ids.empty() && !g_loaded.banned_strings.empty()) {
        printf("\n[First Run] Banning %zu token sequences...", g_loaded.banned_strings.size());
        for (int id = 0; id < n_vocab; ++id) {
            const std::string text = TokenToTextByFormat(id, g_loaded.format);
            for (const auto & banned : g_loaded.banned_strings) {
                if (text.find(banned) != std::string::npos) {
                    banned_token_ids.push_back(id);
                    break;
                }
            }
        }
        printf("\nBanned a total of %zu tokens.\n", banned_token_ids.size());
    }
    if (progress) printf("\n");
    if (g_loaded.debug_level == 1) {
        printf("\n[Debug: Dump Input Tokens, format: %d]\n", int(g_loaded.format));
        std::string dump = TokenVecToDebugString(P) + "\n\n[Debug: n_past=" + std::to_string(n_past) +
                           " Context Size = " + std::to_string(current_context_tokens.size()) + "]\n" +
                           TokenVecToDebugString(current_context_tokens);
        dump.erase(std::remove(dump.begin(), dump.end(), char(7)), dump.end());
        printf("%s\n\n", dump.c_str());
    }

    double time_processing = 0.0, time_generation = 0.0;
    const size_t prompt_len = P.size();
    std::vector<int> batch;
    size_t consumed = 0;
    bool sampling_started = false;
    const float top_a = inputs.top_a;

    // Stops the request, remembering how many tokens were left.
    auto stop_request = [&]() {
        const int left = remaining_tokens.exchange(0);
        if (left != 0) leftover_tokens.store(left);
    };

    while (remaining_tokens.load() > 0) {
        if (!sampling_started && progress) {
            printf("\rProcessing Prompt%s (%d / %zu tokens)", blas_marker, int(consumed), prompt_len);
        }
        fflush(stdout);

        if (!batch.empty()) {
            if (!evaluate(batch)) {
                fprintf(stderr, "\nFailed to predict at %d! Check your context buffer sizes!\n", n_past);
                finish_failed(output);
                return output;
            }
            batch.clear();
        }

        if (consumed < prompt_len) {
            while (consumed < prompt_len) {
                const int tok = P[consumed];
                batch.push_back(tok);
                append_window(tok);
                current_context_tokens.push_back(tok);
                ++consumed;
                if (int(batch.size()) >= params.n_batch) break;
            }
            continue;
        }

        if (!sampling_started) {
            params.n_batch = saved_batch;
            params.n_threads = saved_threads;
            params.n_threads_batch = saved_threads_batch;
            time_processing = timer_check();
            timer_start();
            if (progress) printf("\n");
        }

        const llama_token eos = GetEosTokenId(g_loaded.format, n_vocab);
        float * logits = llama_get_logits(g_loaded.ctx);
        std::vector<float> work(logits, logits + n_vocab);
        float lowest = work.empty() ? 0.0f : *std::min_element(work.begin(), work.end());
        const float floor_value = lowest < 0 ? lowest - 8 : 0;
        if (!inputs.allow_eos && eos >= 0 && eos < n_vocab) work[size_t(eos)] = floor_value;
        for (int id : banned_token_ids) work[size_t(id)] = floor_value;

        const int id = SampleLogits(work.data(), C, n_vocab, params.req_repetition_range,
                                    params.req_repetition_penalty, params.req_presence_penalty,
                                    float(params.req_top_k), top_a, params.req_top_p, params.req_min_p,
                                    params.req_typical_p, params.req_tail_free_z, params.req_temperature, rng,
                                    params.req_mirostat_mode, params.req_mirostat_tau, params.req_mirostat_eta,
                                    order, g_grammar, params.req_dynamic_temperature_range,
                                    params.req_dynamic_temperature_exponent);
        if (id < 0) {
            // The grammar rejected every candidate: nothing can be drawn, so the request ends here.
            if (progress) printf("\n(Grammar allows no further token)");
            stop_request();
            sampling_started = true;
            break;
        }
        if (g_grammar) grammar_accept_token(g_loaded.format, n_vocab, g_grammar, id);

        append_window(id);
        current_context_tokens.push_back(id);
        batch.push_back(id);
        remaining_tokens.fetch_sub(1);

        const std::string piece = TokenToTextByFormat(id, g_loaded.format);
        {
            std::lock_guard<std::mutex> lock(output_mutex);
            if (stream) generated_tokens.push_back(piece);
            output_text += piece;
        }
        if (progress) printf("\rGenerating (%d / %d tokens)", N - remaining_tokens.load(), N);
        if (g_loaded.debug_level == 1 && !g_sampler.top_picks.empty()) {
            printf(" [");
            bool first = true;
            for (const auto & pick : g_sampler.top_picks) {
                std::string text = escape_newlines(TokenToTextByFormat(pick.id, g_loaded.format));
                text.erase(std::remove(text.begin(), text.end(), char(7)), text.end());
                printf("%s(%s %.2f%%)", first ? "" : " ", text.c_str(), pick.p * 100.0f);
                first = false;
            }
            printf("]\n");
        }
        if (inputs.allow_eos && id == eos) {
            stop_request();
            if (progress) printf("\n(EOS token triggered!)");
            __atomic_store_n(&last_stop_reason, 1, __ATOMIC_RELAXED);
        }
        std::string generated;
        {
            std::lock_guard<std::mutex> lock(output_mutex);
            generated = output_text;
        }
        for (const auto & stop : stop_sequence) {
            if (generated.find(stop) != std::string::npos) {
                stop_request();
                if (progress) printf("\n(Stop sequence triggered: %s)", escape_newlines(stop).c_str());
                __atomic_store_n(&last_stop_reason, 2, __ATOMIC_RELAXED);
                break;
            }
        }
        fflush(stdout);
        sampling_started = true;
    }

    // Only what the model has evaluated stays in the context token list.
    current_context_tokens.resize(size_t(std::min<int>(n_past, int(current_context_tokens.size()))));

    time_generation = timer_check();
    const double pt1 = prompt_len == 0 ? time_processing * 1000.0 : time_processing * 1000.0 / double(prompt_len);
    const int realnpredict = N - leftover_tokens.load();
    const double pt2 = realnpredict == 0 ? time_generation * 1000.0 : time_generation * 1000.0 / realnpredict;
    const double tt = time_processing + time_generation;
    const double ts = realnpredict == 0 ? 0.0 : realnpredict / tt;
    printf("\nContextLimit: %d/%d, Processing:%.2fs (%.1fms/T), Generation:%.2fs (%.1fms/T), Total:%.2fs "
           "(%.1fms/T = %.2fT/s)",
           int(current_context_tokens.size()), C, time_processing, pt1, time_generation, pt2, tt, 1000.0 / ts, ts);
    fflush(stdout);

    float eval_time = float(pt2), process_time = float(pt1);
    __atomic_store(&last_eval_time, &eval_time, __ATOMIC_RELAXED);
    __atomic_store(&last_process_time, &process_time, __ATOMIC_RELAXED);
    __atomic_store_n(&last_token_count, realnpredict, __ATOMIC_RELAXED);
    __atomic_store_n(&last_seed, int(params.seed), __ATOMIC_RELAXED);
    __atomic_fetch_add(&total_gens, 1, __ATOMIC_RELAXED);
    output.status = 1;
    {
        std::lock_guard<std::mutex> lock(output_mutex);
        const size_t n = std::min<size_t>(output_text.size(), sizeof(output.text) - 1);
        std::memcpy(output.text, output_text.data(), n);
        output.text[n] = 0;
    }
    publish_finished(true);
    return output;
}

}  // namespace lectern::service

generation_outputs gpttype_generate(const generation_inputs inputs, generation_outputs * output) {
    generation_outputs local;
    generation_outputs & out = output ? *output : local;
    return lectern::service::generate_request(inputs, out);
}
