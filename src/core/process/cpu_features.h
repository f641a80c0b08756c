// What this build uses and this machine runs, for the build-feature queries of every
// tensor-library generation: 1 when the instructions were compiled in and the processor (and
// operating system) supports them, else 0.
#pragma once

namespace lectern::core {

int cpu_has_avx();
int cpu_has_avx_vnni();
int cpu_has_avx2();
int cpu_has_avx512();
int cpu_has_avx512_vbmi();
int cpu_has_avx512_vnni();
int cpu_has_fma();
int cpu_has_f16c();
int cpu_has_sse3();
int cpu_has_ssse3();

}  // namespace lectern::core
