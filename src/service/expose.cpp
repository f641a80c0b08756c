// The flat C interface: thin forwards to the service plus the polling functions, which other
// threads call while a request runs.
#include <cstdio>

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
std::string output_snapshot;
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
}

extern "C" {

bool load_model(const load_model_inputs inputs) {
    if (inputs.model_path == nullptr) return false;
    const bool ok = svc::load_request(inputs);
    if (ok) svc::loaded.store(true);
    return ok;
}

generation_outputs generate(const generation_inputs inputs, generation_outputs * output) {
    return gpttype_generate(inputs, output);
}

token_count_outputs token_count(const char * input) {
    token_count_ids = gpttype_get_token_arr(input ? input : "");
    token_count_outputs out;
    out.count = int32_t(token_count_ids.size());
    out.ids = token_count_ids.data();
    return out;
}

const char * new_token(int idx) {
    std::lock_guard<std::mutex> lock(svc::output_mutex);
    if (idx < 0 || size_t(idx) >= generated_tokens.size()) return nullptr;
    return generated_tokens[size_t(idx)].c_str();
}

int get_stream_count(void) {
    std::lock_guard<std::mutex> lock(svc::output_mutex);
    return int(generated_tokens.size());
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

const char * get_pending_output(void) { return gpttype_get_pending_output().c_str(); }

bool abort_generate(void) { return gpttype_generate_abort(); }

}  // extern "C"

const std::string & gpttype_get_pending_output() {
    if (!svc::loaded.load()) {
        printf("%s", svc::not_loaded_warning());
        return svc::output_snapshot;
    }
    std::lock_guard<std::mutex> lock(svc::output_mutex);
    svc::output_snapshot = svc::output_text;
    return svc::output_snapshot;
}

bool gpttype_generate_abort() {
    if (!svc::loaded.load()) printf("%s", svc::not_loaded_warning());
    // A front end may call this repeatedly: only the first call of a request records what was left.
    svc::stop_generation();
    return true;
}
