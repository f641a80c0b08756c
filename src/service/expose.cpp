// The flat C interface: thin forwards to the service plus the polling functions, which other
// threads call while a request runs. No exception leaves an exported function: each one logs it
// and answers with its failure value, since the caller is C and cannot catch it.
#include <cstdio>
#include <exception>

#include "service/service.h"

std::deque<std::string> generated_tokens;
std::string executable_path;
std::string lora_filename;
std::string lora_base;
std::string platformenv;
std::string deviceenv;
std::string vulkandeviceenv;

extern "C" {
bool generation_finished = false;
float last_eval_time = 0.0f;
float last_process_time = 0.0f;
int last_token_count = 0;
int last_seed = -1;
int total_gens = 0;
int last_stop_reason = -1;
}

namespace lectern::service {

std::mutex output_mutex;
std::string output_text;
std::atomic<bool> loaded{false};
std::atomic<int> remaining_tokens{0};
std::atomic<int> leftover_tokens{0};
FileFormatExtraMeta file_format_meta;

const char * not_loaded_warning() { return "\nWarning: QMTH not initialized!\n"; }

void publish_finished(bool finished) {
    __atomic_store_n(&generation_finished, finished, __ATOMIC_RELEASE);
}

bool read_finished() { return __atomic_load_n(&generation_finished, __ATOMIC_ACQUIRE); }

void stop_generation() {
    const int left = remaining_tokens.exchange(0);
    if (left > 0) leftover_tokens.store(left);
}

}  // namespace lectern::service

namespace svc = lectern::service;

namespace {
std::vector<int> token_count_ids;  // the ids handed out by the last token_count

// Runs fn; an exception is logged with the function's name and turned into `failure`.
template <typename Fn, typename R>
R guarded(const char * name, R failure, Fn && fn) {
    try {
        return fn();
    } catch (const std::exception & e) {
        fprintf(stderr, "\n%s: error: %s\n", name, e.what());
    } catch (...) {
        fprintf(stderr, "\n%s: error: unknown exception\n", name);
    }
    return failure;
}

generation_outputs failed_generation(generation_outputs * output) {
    generation_outputs local;
    generation_outputs & out = output ? *output : local;
    out.status = 0;
    out.text[0] = 0;
    return out;
}
}  // namespace

extern "C" {

bool load_model(const load_model_inputs inputs) {
    return guarded("load_model", false, [&]() {
        if (inputs.model_path == nullptr) return false;
        const bool ok = svc::load_request(inputs);
        if (ok) svc::loaded.store(true);
        return ok;
    });
}

generation_outputs generate(const generation_inputs inputs, generation_outputs * output) {
    return guarded("generate", generation_outputs{}, [&]() { return gpttype_generate(inputs, output); });
}

token_count_outputs token_count(const char * input) {
    return guarded("token_count", token_count_outputs{0, nullptr}, [&]() {
        token_count_ids = gpttype_get_token_arr(input ? input : "");
        token_count_outputs out;
        out.count = int32_t(token_count_ids.size());
        out.ids = token_count_ids.data();
        return out;
    });
}

const char * new_token(int idx) {
    return guarded("new_token", static_cast<const char *>(nullptr), [&]() -> const char * {
        // A copy per thread: the stream entry may be freed by the next request while the caller
        // still reads the text.
        thread_local std::string token;
        std::lock_guard<std::mutex> lock(svc::output_mutex);
        if (idx < 0 || size_t(idx) >= generated_tokens.size()) return nullptr;
        token = generated_tokens[size_t(idx)];
        return token.c_str();
    });
}

int get_stream_count(void) {
    return guarded("get_stream_count", 0, []() {
        std::lock_guard<std::mutex> lock(svc::output_mutex);
        return int(generated_tokens.size());
    });
}

bool has_finished(void) { return svc::read_finished(); }

float get_last_eval_time(void) {
    float v;
    __atomic_load(&last_eval_time, &v, __ATOMIC_RELAXED);
    return v;
}
float get_last_process_time(void) {
    float v;
    __atomic_load(&last_process_time, &v, __ATOMIC_RELAXED);
    return v;
}
int get_last_token_count(void) { return __atomic_load_n(&last_token_count, __ATOMIC_RELAXED); }
int get_last_seed(void) { return __atomic_load_n(&last_seed, __ATOMIC_RELAXED); }
int get_total_gens(void) { return __atomic_load_n(&total_gens, __ATOMIC_RELAXED); }
int get_last_stop_reason(void) { return __atomic_load_n(&last_stop_reason, __ATOMIC_RELAXED); }

const char * get_pending_output(void) {
    return guarded("get_pending_output", "", []() { return gpttype_get_pending_output().c_str(); });
}

bool abort_generate(void) {
    return guarded("abort_generate", false, []() { return gpttype_generate_abort(); });
}

}  // extern "C"

const std::string & gpttype_get_pending_output() {
    // One snapshot per thread: a poller's copy is never reassigned by another thread's poll, nor
    // cleared by the next request.
    thread_local std::string snapshot;
    if (!svc::loaded.load()) {
        printf("%s", svc::not_loaded_warning());
        return snapshot;
    }
    std::lock_guard<std::mutex> lock(svc::output_mutex);
    snapshot = svc::output_text;
    return snapshot;
}

bool gpttype_generate_abort() {
    if (!svc::loaded.load()) printf("%s", svc::not_loaded_warning());
    // A front end may call this repeatedly: only the first call of a request records what was left.
    svc::stop_generation();
    return true;
}
