// Build-feature queries: what this build uses and this machine runs.
#include "core/process/cpu_features.h"
#include "ggml.h"
#include "ggml/ggml-cuda-decide.h"

namespace core = lectern::core;

int ggml_cpu_has_avx(void) { return core::cpu_has_avx(); }
int ggml_cpu_has_avx_vnni(void) { return core::cpu_has_avx_vnni(); }
int ggml_cpu_has_avx2(void) { return core::cpu_has_avx2(); }
int ggml_cpu_has_avx512(void) { return core::cpu_has_avx512(); }
int ggml_cpu_has_avx512_vbmi(void) { return core::cpu_has_avx512_vbmi(); }
int ggml_cpu_has_avx512_vnni(void) { return core::cpu_has_avx512_vnni(); }
int ggml_cpu_has_fma(void) { return core::cpu_has_fma(); }

int ggml_cpu_has_neon(void) { return 0; }
int ggml_cpu_has_arm_fma(void) { return 0; }
int ggml_cpu_has_metal(void) { return 0; }

int ggml_cpu_has_f16c(void) { return core::cpu_has_f16c(); }

int ggml_cpu_has_fp16_va(void) { return 0; }
int ggml_cpu_has_wasm_simd(void) { return 0; }

// No BLAS library is linked into this build.
int ggml_cpu_has_blas(void) { return 0; }

// A usable CUDA device, not merely a CUDA build: the rules that act on the answer (thread counts,
// GPU messages, run reports) are about where work can go.
int ggml_cpu_has_cublas(void) { return lectern::cuda::usable() ? 1 : 0; }

int ggml_cpu_has_clblast(void) { return 0; }
int ggml_cpu_has_vulkan(void) { return 0; }

int ggml_cpu_has_gpublas(void) {
    return ggml_cpu_has_cublas() || ggml_cpu_has_clblast() || ggml_cpu_has_vulkan();
}

int ggml_cpu_has_sse3(void) { return core::cpu_has_sse3(); }
int ggml_cpu_has_ssse3(void) { return core::cpu_has_ssse3(); }

int ggml_cpu_has_vsx(void) { return 0; }
