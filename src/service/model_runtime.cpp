#include "service/model_runtime.h"

namespace lectern::service {

std::optional<ModelRuntime> runtime_for(FileFormat format) {
    switch (family_of(format)) {
        case ModelFamily::gguf:
            return gguf_runtime(format);
        case ModelFamily::llama_v3:
            return llama_v3_runtime(format);
        default:
            // The older families' runtimes are not part of this build: their files never load.
            return std::nullopt;
    }
}

bool reevaluate_last_when_covered(std::vector<int> & prompt, std::vector<int> & context, int & n_past) {
    if (!prompt.empty()) return true;
    if (n_past <= 0) return false;
    --n_past;
    prompt.push_back(context[size_t(n_past)]);
    context.resize(size_t(n_past));
    return true;
}

}  // namespace lectern::service
