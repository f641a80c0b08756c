// Labels and symbols of the 50 v2 operations, indexed by the operation id: the graph listing and
// the Graphviz dump print them.
#pragma once

#include "ggml_v2.h"

namespace lectern::v2 {

extern const char * const op_label[GGML_V2_OP_COUNT];
extern const char * const op_symbol[GGML_V2_OP_COUNT];

}  // namespace lectern::v2
