// Process-wide state of the generation service and its entry points behind the C interface.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "expose.h"
#include "service/file_format.h"

#define LECTERN_SERVICE_API __attribute__((visibility("default")))

// Exported result and path texts (data symbols of the library).
LECTERN_SERVICE_API extern std::deque<std::string> generated_tokens;  // entries never move once appended
LECTERN_SERVICE_API extern std::string executable_path;
LECTERN_SERVICE_API extern std::string lora_filename;
LECTERN_SERVICE_API extern std::string lora_base;
LECTERN_SERVICE_API extern std::string platformenv;
LECTERN_SERVICE_API extern std::string deviceenv;
LECTERN_SERVICE_API extern std::string vulkandeviceenv;

namespace lectern::service {

// Guards the output text and the streamed token list. Never held while a model evaluates.
extern std::mutex output_mutex;
extern std::string output_text;  // text generated so far by the running request

extern std::atomic<bool> loaded;
extern std::atomic<int> remaining_tokens;  // tokens the running request may still generate
extern std::atomic<int> leftover_tokens;   // remaining tokens when a request was stopped early

extern FileFormatExtraMeta file_format_meta;

// Ends the running request: the remaining-token counter becomes 0 and, when the request had not
// ended yet, the leftover count records what was left. Any thread may call it, any number of
// times; the counter can dip below 0 when the token loop counts a token after an abort, and such
// a value is not recorded.
void stop_generation();

// Statistics shared with polling threads: published before the finished flag.
void publish_finished(bool finished);
bool read_finished();

// The load request: detection, environment, retry chain. True when a model was loaded.
bool load_request(const load_model_inputs & inputs);

// Frees every model and context and resets the generation state before a new model loads.
void reset_loaded_model();

const char * not_loaded_warning();

}  // namespace lectern::service

LECTERN_SERVICE_API ModelLoadStatus gpttype_load_model(const load_model_inputs inputs, FileFormat in_file_format,
                                                       FileFormatExtraMeta file_format_meta);
LECTERN_SERVICE_API generation_outputs gpttype_generate(const generation_inputs inputs, generation_outputs * output);
LECTERN_SERVICE_API std::vector<int> gpttype_get_token_arr(const std::string & input);
LECTERN_SERVICE_API const std::string & gpttype_get_pending_output();
LECTERN_SERVICE_API bool gpttype_generate_abort();
