// The library's clocks: wall time from the monotonic clock, and processor time as "cycles".
#include <cstdint>

#include "core/process/clock.h"
#include "ggml.h"

void ggml_time_init(void) {}

int64_t ggml_time_ms(void) { return lectern::core::time_ms(); }
int64_t ggml_time_us(void) { return lectern::core::time_us(); }
int64_t ggml_cycles(void) { return lectern::core::cycles(); }
int64_t ggml_cycles_per_ms(void) { return lectern::core::cycles_per_ms(); }
