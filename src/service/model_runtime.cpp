#include "service/model_runtime.h"

namespace lectern::service {

std::optional<ModelRuntime> runtime_for(FileFormat format) {
    switch (family_of(format)) {
        case ModelFamily::gguf:
            return gguf_runtime(format);
        default:
            // The older families' runtimes are not part of this build: their files never load.
            return std::nullopt;
    }
}

}  // namespace lectern::service
