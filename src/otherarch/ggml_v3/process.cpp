// Process services of the v3 library: NUMA discovery into v3's own layout record, the clocks and
// the build-feature queries, over the generation-neutral implementations of core/process.
#include <cstring>

#include "core/process/clock.h"
#include "core/process/cpu_features.h"
#include "core/process/numa.h"
#include "ggml_v3-cuda.h"
#include "otherarch/ggml_v3/policy.h"

namespace core = lectern::core;
using P = lectern::v3::policy;

// ---- NUMA ----

void ggml_v3_numa_clear(void) { std::memset(&P::numa(), 0, sizeof P::numa()); }

void ggml_v3_numa_init_at(const char * sysfs_root, const char * balancing_path) {
    core::numa_discover(P::numa(), P::fn_prefix, sysfs_root, balancing_path);
}

void ggml_v3_numa_init(void) { ggml_v3_numa_init_at("/sys/devices/system", "/proc/sys/kernel/numa_balancing"); }

bool ggml_v3_is_numa(void) { return core::numa_is_numa(P::numa()); }

// ---- clocks ----

void ggml_v3_time_init(void) {}
int64_t ggml_v3_time_ms(void) { return core::time_ms(); }
int64_t ggml_v3_time_us(void) { return core::time_us(); }
int64_t ggml_v3_cycles(void) { return core::cycles(); }
int64_t ggml_v3_cycles_per_ms(void) { return core::cycles_per_ms(); }

// ---- build features: what this build and machine have ----

int ggml_v3_cpu_has_avx(void) { return core::cpu_has_avx(); }
int ggml_v3_cpu_has_avx_vnni(void) { return core::cpu_has_avx_vnni(); }
int ggml_v3_cpu_has_avx2(void) { return core::cpu_has_avx2(); }
int ggml_v3_cpu_has_avx512(void) { return core::cpu_has_avx512(); }
int ggml_v3_cpu_has_avx512_vbmi(void) { return core::cpu_has_avx512_vbmi(); }
int ggml_v3_cpu_has_avx512_vnni(void) { return core::cpu_has_avx512_vnni(); }
int ggml_v3_cpu_has_fma(void) { return core::cpu_has_fma(); }
int ggml_v3_cpu_has_neon(void) { return 0; }
int ggml_v3_cpu_has_arm_fma(void) { return 0; }
int ggml_v3_cpu_has_metal(void) { return 0; }
int ggml_v3_cpu_has_f16c(void) { return core::cpu_has_f16c(); }
int ggml_v3_cpu_has_fp16_va(void) { return 0; }
int ggml_v3_cpu_has_wasm_simd(void) { return 0; }
// The only matrix-product library the v3 code reaches is cuBLAS, and only once its CUDA code
// has found a device: rules keyed on "BLAS available" then see what actually takes the work.
int ggml_v3_cpu_has_blas(void) { return ggml_v3_cublas_loaded() ? 1 : 0; }
int ggml_v3_cpu_has_cublas(void) { return ggml_v3_cublas_loaded() ? 1 : 0; }
int ggml_v3_cpu_has_clblast(void) { return 0; }
int ggml_v3_cpu_has_gpublas(void) { return ggml_v3_cpu_has_cublas() || ggml_v3_cpu_has_clblast(); }
int ggml_v3_cpu_has_sse3(void) { return core::cpu_has_sse3(); }
int ggml_v3_cpu_has_ssse3(void) { return core::cpu_has_ssse3(); }
int ggml_v3_cpu_has_vsx(void) { return 0; }
