// Computes a built v3 graph with the work memory taken from one process-wide buffer that only grows.
// Not reentrant: only one evaluation runs in the process at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml_v3.h"

#define LECTERN_GPT_API __attribute__((visibility("default")))

// The shared work memory; its length follows the latest plan that needed any.
extern std::vector<uint8_t> graph_work_buffer;

// Plans and computes graph with n_threads threads; returns the library's status. Exported under
// its plain name.
extern "C" LECTERN_GPT_API int qmth_graph_compute_helper(struct ggml_v3_cgraph * graph, int n_threads);
