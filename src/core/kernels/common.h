// Helpers the bodies of several kernel families share (the layout queries that need the element
// type are in view.h).
#pragma once

#include <cstdint>

#include "core/kernels/view.h"

namespace lectern::kernels {

inline bool is_scalar(const view & v) { return v.ne[0] == 1 && v.ne[1] == 1 && v.ne[2] == 1 && v.ne[3] == 1; }

}  // namespace lectern::kernels
