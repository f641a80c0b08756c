// The offload of a build without a device runtime: neither variant ever starts (the library's
// default device reports none), nothing is accepted, and every product runs on the CPU.
#include "ggml_v2-cuda.h"

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void no_device(const char * what) {
    fprintf(stderr, "GGML_V2_ASSERT: %s:%d: %s\n", "otherarch/ggml_v2-cuda", __LINE__, what);
    abort();
}

}  // namespace

extern "C" {

void * ggml_v2_cuda_host_malloc(size_t) { return nullptr; }
void ggml_v2_cuda_host_free(void *) {}
bool ggml_v2_cuda_can_mul_mat(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor *,
                              struct ggml_v2_tensor *) {
    if (src0->backend == GGML_V2_BACKEND_GPU) {
        no_device("a weight in device memory needs the offload variant of the layout switch, which has not started");
    }
    return false;
}
// The work-size rule is the same with a device or without one.
size_t ggml_v2_cuda_mul_mat_get_wsize(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                      struct ggml_v2_tensor * dst) {
    return ggml_v2_cuda_mul_mat_use_f16(src0, src1, dst) ? (size_t) ggml_v2_nelements(src1) * sizeof(uint16_t) : 0;
}
void ggml_v2_cuda_mul_mat(const struct ggml_v2_tensor *, const struct ggml_v2_tensor *, struct ggml_v2_tensor *,
                          void *, size_t) {
    no_device("ggml_v2_cuda_can_mul_mat(src0, src1, dst)");
}
void ggml_v2_cuda_mul_mat_legacy(const struct ggml_v2_tensor *, const struct ggml_v2_tensor *,
                                 struct ggml_v2_tensor *, void *, size_t) {
    no_device("ggml_v2_cuda_can_mul_mat(src0, src1, dst)");
}
void ggml_v2_cuda_transform_tensor(struct ggml_v2_tensor * tensor) {
    if (tensor->ne[2] != 1 || tensor->ne[3] != 1) no_device("tensor->ne[2] == 1 && tensor->ne[3] == 1");
    // No device: the weight stays in host memory, where the CPU kernels read it.
}

}  // extern "C"

bool ggml_v2_cuda_mul_mat_use_f16(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                  struct ggml_v2_tensor *) {
    const uint64_t src0_sz = ggml_v2_nbytes(src0);
    return src0_sz + 2 * (uint64_t) ggml_v2_nelements(src1) < src0_sz + ggml_v2_nbytes(src1);
}

// The q4_3 launcher keeps its C++ name; without a device there is no stream to launch on.
struct CUstream_st;
__attribute__((visibility("default"))) void dequantize_row_q4_3_cuda(const void *, float *, int, CUstream_st *) {
    no_device("dequantize_row_q4_3_cuda needs a CUDA device");
}
