// Model load entry internals: placement arithmetic, the metadata print and the default progress.
#pragma once

#include <vector>

struct llama_model;
struct llama_model_loader;

// Cumulative split points of a layer split over n_dev devices: the caller's weights, or each
// device's total memory when they are null or all zero; the last point is 1.
std::vector<float> llama_layer_split_points(const float * tensor_split, int n_dev, const std::vector<float> & dev_memory);
// The device of relative position x: the first split point above x (n_dev when none is).
int llama_split_device_of(const std::vector<float> & splits, float x);

void llm_load_print_meta(llama_model_loader & ml, llama_model & model);

// The progress callback used when the caller gives none: one dot per whole percent gained, and a
// line end at 100. ctx points to an unsigned percentage counter.
bool llama_default_progress_callback(float progress, void * ctx);
