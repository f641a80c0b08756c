// What the service keeps between calls: the loaded model and the generation state.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/common.h"
#include "expose.h"
#include "llama.h"
#include "service/file_format.h"
#include "service/model_runtime.h"

namespace lectern::service {

struct FamilyRow;

struct RopeChoice {
    bool custom = false;
    float base = 10000.0f;
    float scale = 1.0f;
};

// Settings and handles made by the last successful load step.
struct LoadedModel {
    std::unique_ptr<gpt_params> params;
    FileFormat format = FF_UNKNOWN;
    const FamilyRow * family = nullptr;  // the format's row of the family table
    int n_threads = 4;
    int n_threads_batch = 4;
    int token_batch_size = 8;
    int prompt_batch_size = 512;
    int n_ctx = 0;  // context length chosen at load (without the shifting margin)
    std::string model_path;
    int debug_level = 0;
    bool smart_context = false;
    bool context_shifting = false;
    std::vector<std::string> banned_strings;
    int main_device = 0;
    RopeChoice rope;

    ModelRuntime runtime;  // the loaded family's record; every hook null while nothing is loaded
    int n_vocab = 0;
};

extern LoadedModel g_loaded;

float automatic_rope_base(int x);
RopeChoice choose_rope(const load_model_inputs & inputs, int format, int n_ctx, const FileFormatExtraMeta & meta);

// Clears the context token list, caches and per-request state kept between requests.
void reset_generation_state();

}  // namespace lectern::service
