// The operand rule for device matrix products, shared by the CPU-only build and the CUDA backend.
#include "ggml/ggml-cuda-decide.h"

namespace lectern::cuda {

bool can_mul_mat(bool loaded, const ggml_tensor * src0, const ggml_tensor * src1, const ggml_tensor * dst) {
    if (!loaded) {
        return false;
    }
    const int64_t ne10 = src1->ne[0];
    const int64_t ne0 = dst->ne[0];
    const int64_t ne1 = dst->ne[1];
    const bool src0_ok = src0->type == GGML_TYPE_F32 || src0->type == GGML_TYPE_F16 || ggml_is_quantized(src0->type);
    return src0_ok && src1->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32 && ne0 >= 32 && ne1 >= 32 &&
           ne10 >= 32;
}

}  // namespace lectern::cuda
