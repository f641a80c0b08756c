// Record sizes and offsets that files, callers and the pool accounting rely on.
#include <cstddef>

#include "ggml.h"

// A changed record size, field offset or enum count stops the build here, before it can make
// stored or shared data be misread. Offsets 280 for data and 288 for name leave eight bytes for
// the pointer, so the numbers assume 64-bit pointers.
static_assert(sizeof(struct ggml_object) == 32, "ggml_object is 32 bytes");
static_assert(sizeof(struct ggml_tensor) == 368, "ggml_tensor is 368 bytes");
static_assert(offsetof(struct ggml_tensor, ne) == 16, "ne offset");
static_assert(offsetof(struct ggml_tensor, op_params) == 84, "op_params offset");
static_assert(offsetof(struct ggml_tensor, src) == 160, "src offset");
static_assert(offsetof(struct ggml_tensor, data) == 280, "data offset");
static_assert(offsetof(struct ggml_tensor, name) == 288, "name offset");
static_assert(sizeof(struct ggml_cgraph) == 80, "ggml_cgraph header is 80 bytes");
static_assert(GGML_OP_COUNT == 72, "72 operations");
static_assert(GGML_UNARY_OP_COUNT == 12, "12 unary kinds");
