// Page-locked host memory for every generation's CUDA code: each has its own switch to turn it off.
#pragma once

#include <cstddef>

namespace lectern::cuda {

// Page-locked memory, or null: at once and silently while the environment variable `no_pinned`
// is set (to any value), else with a warning on stderr when the runtime refuses.
void * pinned_malloc(size_t size, const char * no_pinned);

}  // namespace lectern::cuda
