// Operand predicates and trainable parameters of the v3 library (bodies shared with the other
// generations in core/tensor/shape.h and ops_nn.h).
#include "core/tensor/ops_nn.h"
#include "core/tensor/shape.h"
#include "otherarch/ggml_v3/policy.h"

namespace shared = lectern::core::tensor;
using P = lectern::v3::policy;

bool ggml_v3_can_repeat(const ggml_v3_tensor * t0, const ggml_v3_tensor * t1) { return shared::can_repeat(t0, t1); }
bool ggml_v3_can_repeat_rows(const ggml_v3_tensor * t0, const ggml_v3_tensor * t1) {
    return shared::can_repeat_rows(t0, t1);
}
bool ggml_v3_is_padded_1d(const ggml_v3_tensor * t) { return shared::is_padded_1d<P>(t); }
bool ggml_v3_can_mul_mat(const ggml_v3_tensor * t0, const ggml_v3_tensor * t1) { return shared::can_mul_mat(t0, t1); }
bool ggml_v3_can_out_prod(const ggml_v3_tensor * t0, const ggml_v3_tensor * t1) { return shared::can_out_prod(t0, t1); }

void ggml_v3_set_param(ggml_v3_context * ctx, ggml_v3_tensor * tensor) { shared::ops::set_param<P>(ctx, tensor); }
