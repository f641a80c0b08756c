/*
 * With an empty prompt and n_past 5, context[4] moves to the prompt and n_past and the context
 * shrink to 4.
 */
#include "service/model_runtime.h"

namespace lectern::service {

bool reevaluate_last_when_covered(std::vector<int> & prompt, std::vector<int> & context, int & n_past) {
    if (!prompt.empty()) return true;
    if (n_past <= 0) return false;
    --n_past;
    prompt.push_back(context[size_t(n_past)]);
    context.resize(size_t(n_past));
    return true;
}

}  // namespace lectern::service
