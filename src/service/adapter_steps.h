// The steps every runtime adapter takes the same way: the load settings read from the request,
// the LoRA merge, the warm-up evaluation, and evaluation split at the context's batch size. An
// adapter hands each step its runtime's call and frees what it made when a step fails.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "expose.h"

namespace lectern::service {

// Whether the model file may be read through a read-only mapping: a LoRA adapter is merged into
// the weights in place, which such a mapping cannot take.
bool maps_model_file(const load_model_inputs & inputs);

// The request's tensor split, or none when every fraction is 0.
const float * tensor_split_of(const load_model_inputs & inputs);

// Prints the failure to create a model or context from path.
void report_load_failure(const std::string & path);

// Merges the configured LoRA adapter, when there is one: apply(adapter, base or null) is the
// runtime's call, 0 on success. False, with the failure printed, when it did not apply.
bool apply_configured_lora(const std::function<int(const char * adapter, const char * base)> & apply);

// For a family that cannot merge an adapter: false, with the refusal printed, when one is
// configured (loading without it would give other weights than were asked for).
bool refuse_configured_lora();

// Warm-up ids kept inside a vocabulary of n_vocab entries (a tiny vocabulary takes its last id).
std::vector<int> clamped_to_vocabulary(std::vector<int> ids, int n_vocab);

// Warm-up: at most the batch size of the tokens 1 2 3 4, each kept inside the vocabulary, given
// to eval (true on success). False, with the failure printed, when the evaluation failed.
bool warm_up(int n_batch, int n_vocab, const std::function<bool(const std::vector<int> & tokens)> & eval);

// Evaluates batch at positions n_past onward in parts of at most max_batch tokens, each through
// eval(tokens, count, position) (true on success). n_past moves past each part that evaluated,
// so a failure leaves only what the cache holds counted as evaluated.
bool evaluate_in_parts(const std::vector<int> & batch, int max_batch, int & n_past,
                       const std::function<bool(const int * tokens, int n, int n_past)> & eval);

}  // namespace lectern::service
