// Copies out of a block-quantized tensor into F32: each row is dequantized through the type's
// converter. Used where a quantized cache must pass through float arithmetic (the key shift).
#include "ggml/cpu/kernel.h"
#include "ggml/ggml-impl.h"

void ggml_cpu_dup_dequantize(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    if (params->type != GGML_TASK_COMPUTE) return;
    const ggml_tensor * src0 = dst->src[0];
    GGML_ASSERT(ggml_nelements(dst) == ggml_nelements(src0));
    GGML_ASSERT(dst->type == GGML_TYPE_F32 && ggml_is_contiguous(dst));
    GGML_ASSERT(src0->ne[0] % ggml_blck_size(src0->type) == 0);
    GGML_ASSERT(src0->nb[0] == ggml_type_size(src0->type));
    const auto traits = ggml_internal_get_type_traits(src0->type);
    GGML_ASSERT(traits.to_float != nullptr);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t nrows = ggml_nrows(src0);
    const auto range = lectern::cpu::block_split(nrows, params->ith, params->nth);
    for (int64_t ir = range.ir0; ir < range.ir1; ++ir) {
        const int64_t i3 = ir / (ne02 * ne01);
        const int64_t i2 = (ir - i3 * ne02 * ne01) / ne01;
        const int64_t i1 = ir - i3 * ne02 * ne01 - i2 * ne01;
        const char * src = static_cast<const char *>(src0->data) + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3];
        float * out = static_cast<float *>(dst->data) + ir * ne00;
        traits.to_float(src, out, int(ne00));
    }
}
