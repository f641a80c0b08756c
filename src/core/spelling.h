// Conditions of shared code in an older generation's words. Shared code states each condition
// once, in the current library's spelling; an older generation prints it with its own names:
// every identifier that starts "ggml_", "GGML_", "gguf_" or "GGUF_" takes the generation's tag
// ("v3" makes "ggml_nbytes" "ggml_v3_nbytes" and "GGML_MEM_ALIGN" "GGML_V3_MEM_ALIGN"); text
// already in the generation's spelling stays as it is.
#pragma once

#include <cstddef>

namespace lectern::core {

// Writes cond respelt for the generation `tag` (lower case, e.g. "v2") into buf and returns buf.
const char * respell(const char * cond, const char * tag, char * buf, size_t size);

}  // namespace lectern::core
