// v3's matrix products: thin entries that hand the shared engine v3's device state and shadows of
// the v3 operands.
#include "otherarch/ggml_v3-cuda/mul_mat.h"

#include <climits>

#include "ggml-cuda/split.h"
#include "otherarch/ggml_v3-cuda/shadow.h"
#include "otherarch/ggml_v3/ggml_v3-impl.h"

namespace {

// One event slot per device, null at first. The table only lends storage: the shared engine
// reaches it through kEngineV3, and nothing else in v3's entries here touches it.
cudaEvent_t g_inputs_ready_v3[GGML_V3_CUDA_MAX_DEVICES] = {};

// Adapts v3's row split to the engine's callback signature. The engine passes a ggml_tensor, so
// the type is cast back to v3's enum, which relies on both enums giving a type the same number.
void v3_split_rows(const ggml_tensor * src0, int id, int64_t * row_low, int64_t * row_high) {
    ggml_v3_cuda_split_rows(src0->ne[1], static_cast<ggml_v3_type>(src0->type), id, row_low, row_high);
}

// Initialised by position, so the order must follow the fields of mul_mat_engine. The device count
// and main device go in by address, so the record can be constant and still show values set after
// it was built.
const lectern::cuda::mul_mat_engine kEngineV3 = {
    &g_device_count_v3,        g_device_caps_v3, &g_main_device_v3,       g_cudaStreams_v3,
    g_cublas_handles_v3,       g_inputs_ready_v3, ggml_v3_cuda_set_device, ggml_v3_cuda_pool_acquire,
    ggml_v3_cuda_pool_release, v3_split_rows,    ggml_v3_cuda_report_error, ggml_v3_cuda_assert_fail,
};

lectern::cuda::mul_mat_desc describe(const ggml_tensor * src0, const ggml_tensor * src1, const ggml_tensor * dst) {
    lectern::cuda::mul_mat_desc d = lectern::cuda::describe_mul_mat_operands(src0, src1, dst);
    // The devices that get rows under the split decide, also for weights that are not split.
    d.min_cc = INT_MAX;
    // With capabilities 750, 610 and 860 and rows only on devices 0 and 2, min_cc becomes 750;
    // device 1 is skipped. If no device has rows it stays INT_MAX.
    for (int id = 0; id < g_device_count_v3; ++id) {
        if (lectern::cuda::split_has_rows(g_tensor_split_v3, g_device_count_v3, id) &&
            g_device_caps_v3[id].compute_capability < d.min_cc) {
            d.min_cc = g_device_caps_v3[id].compute_capability;
        }
    }
    d.use_mul_mat_q = g_use_mul_mat_q_v3;
    d.batched_one_plane = true;
    return d;
}

// MUL_MAT over shadows, v3's engine already in force.
void dispatch(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    lectern::cuda::run_mul_mat_path(lectern::cuda::choose_mul_mat_path(describe(src0, src1, dst)), src0, src1, dst);
}

}  // namespace

const lectern::cuda::mul_mat_engine & ggml_v3_cuda_mul_mat_engine() { return kEngineV3; }

lectern::cuda::mul_mat_desc ggml_v3_cuda_describe_mul_mat(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1,
                                                          const ggml_v3_tensor * dst) {
    const ggml_v3_cuda_shadow s0(src0), s1(src1), sd(dst);
    return describe(&s0.t, &s1.t, &sd.t);
}

// The scope is declared before the shadows, so it is destroyed after them and v3's engine stays in
// force for the whole product.
void ggml_v3_cuda_mul_mat_dispatch(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    const lectern::cuda::engine_scope scope(kEngineV3);
    ggml_v3_cuda_shadow s0(src0), s1(src1), sd(dst);
    dispatch(&s0.t, &s1.t, &sd.t);
}

// Skips the path choice: the caller has already picked the slice operation and whether src1 is
// quantized.
void ggml_v3_cuda_op_mul_mat(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                             ggml_cuda_mul_mat_slice_op op, bool convert_src1_to_q8_1) {
    const lectern::cuda::engine_scope scope(kEngineV3);
    ggml_v3_cuda_shadow s0(src0), s1(src1), sd(dst);
    ggml_cuda_op_mul_mat(&s0.t, &s1.t, &sd.t, op, convert_src1_to_q8_1);
}

void ggml_v3_cuda_mul_mat_mat_batched_cublas(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1,
                                             ggml_v3_tensor * dst) {
    const lectern::cuda::engine_scope scope(kEngineV3);
    ggml_v3_cuda_shadow s0(src0), s1(src1), sd(dst);
    ggml_cuda_mul_mat_mat_batched_cublas(&s0.t, &s1.t, &sd.t);
}

void ggml_v3_cuda_mul_mat_id(const ggml_v3_tensor * ids, const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    const lectern::cuda::engine_scope scope(kEngineV3);
    ggml_v3_cuda_shadow si(ids), s1(src1), sd(dst);
    // Each callback describes its own row group afresh, so the path can differ between experts.
    // The outer scope covers these calls.
    lectern::cuda::mul_mat_id(&si.t, &s1.t, &sd.t,
                              [dst](int expert, const ggml_tensor * src1_rows, ggml_tensor * dst_rows) {
                                  // Experts start at source 2, so expert 3 is read from
                                  // dst->src[5]. They hang off the v3 node, hence the captured
                                  // dst; the row tensors already have the engine's type and need
                                  // no shadow.
                                  const ggml_v3_cuda_shadow s0(dst->src[expert + 2]);
                                  dispatch(&s0.t, src1_rows, dst_rows);
                              });
}
