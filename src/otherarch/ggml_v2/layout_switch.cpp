// The process-wide choice between the two 4-bit block layouts of this generation's model files.
// A plain byte: the loading thread writes it while no graph runs; every reader reads it afresh.
#include "ggml_v2.h"

extern "C" {

GGML_V2_API bool quants_unshuffled = false;

GGML_V2_API void SetQuantsUnshuffled(bool unshuffled) { quants_unshuffled = unshuffled; }

GGML_V2_API bool GetQuantsUnshuffled(void) { return quants_unshuffled; }

}
