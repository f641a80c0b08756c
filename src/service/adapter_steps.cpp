/*
 * Carries out the load and evaluation steps around callbacks that hold the runtime's own calls, so
 * no runtime type appears here. The mapping choice and both LoRA functions read the same
 * lora_filename, which must therefore be set before any of them runs. Failures are printed here
 * and passed back as false, leaving cleanup to the caller.
 */
#include "service/adapter_steps.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "service/service.h"

namespace lectern::service {

bool maps_model_file(const load_model_inputs & inputs) { return inputs.map_model_file && lora_filename.empty(); }

// The result points into inputs and is valid only as long as that request is.
const float * tensor_split_of(const load_model_inputs & inputs) {
    const bool any_split = std::any_of(std::begin(inputs.tensor_split_fractions),
                                       std::end(inputs.tensor_split_fractions), [](float f) { return f != 0.0f; });
    return any_split ? inputs.tensor_split_fractions : nullptr;
}

void report_load_failure(const std::string & path) {
    fprintf(stderr, "%s: error: failed to load model '%s'\n", "gpttype_load_model", path.c_str());
}

bool apply_configured_lora(const std::function<int(const char * adapter, const char * base)> & apply) {
    if (lora_filename.empty()) return true;
    printf("\nAttempting to apply LORA adapter: %s\n", lora_filename.c_str());
    const char * base = nullptr;
    if (!lora_base.empty()) {
        printf("Using LORA base model: %s\n", lora_base.c_str());
        base = lora_base.c_str();
    }
    if (apply(lora_filename.c_str(), base) != 0) {
        fprintf(stderr, "%s: error: failed to apply lora adapter\n", "gpttype_load_model");
        return false;
    }
    return true;
}

// Passes a callback that reports failure, so the case without an adapter still gives true and the
// usual failure message follows the refusal.
bool refuse_configured_lora() {
    return apply_configured_lora([](const char *, const char *) {
        fprintf(stderr, "%s: error: LoRA adapters cannot be applied to this model format\n", "gpttype_load_model");
        return 1;
    });
}

std::vector<int> clamped_to_vocabulary(std::vector<int> ids, int n_vocab) {
    // The inner max keeps the limit at 0 for an empty vocabulary. With n_vocab 3, the ids 1 2 3 4
    // become 1 2 2 2.
    for (int & t : ids) t = std::min(t, std::max(0, n_vocab - 1));
    return ids;
}

bool warm_up(int n_batch, int n_vocab, const std::function<bool(const std::vector<int> & tokens)> & eval) {
    std::vector<int> tokens = {1, 2, 3, 4};
    // A batch size of 2 leaves 1 2; zero or less still leaves one token.
    tokens.resize(size_t(std::min(4, std::max(1, n_batch))));
    if (!eval(clamped_to_vocabulary(tokens, n_vocab))) {
        printf("\nLLAMA EVAL returned nonzero!\n");
        return false;
    }
    return true;
}

bool evaluate_in_parts(const std::vector<int> & batch, int max_batch, int & n_past,
                       const std::function<bool(const int * tokens, int n, int n_past)> & eval) {
    // At least 1, or the loop would never advance. Ten tokens with max_batch 4 go out as 4, 4 and
    // 2.
    const size_t part = size_t(std::max(1, max_batch));
    for (size_t off = 0; off < batch.size(); off += part) {
        const int n = int(std::min(batch.size() - off, part));
        if (!eval(batch.data() + off, n, n_past)) return false;
        n_past += n;
    }
    return true;
}

}  // namespace lectern::service
