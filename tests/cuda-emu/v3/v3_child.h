// Shared by the v3 CUDA suites: a child's start on its own emulated machine.
#pragma once

#include <string>
#include <vector>

#include "../backend/child.h"
#include "ggml_v3.h"
#include "otherarch/ggml_v3-cuda/runtime.h"

namespace v3_cuda_test {

// Configures the devices and starts the v3 code the way a program does: by its first context.
inline void start(const std::vector<lectern_emu_device> & devices) {
    lectern_emu_configure(devices, lectern_emu_streams::eager);
    ggml_v3_free(ggml_v3_init({1024, nullptr, true}));
}

// A context with host memory for the test's tensors.
inline ggml_v3_context * host_ctx() { return ggml_v3_init({size_t(16) << 20, nullptr, false}); }

inline std::vector<char> read_device(const void * ptr, size_t n) {
    std::vector<char> out(n);
    cudaMemcpy(out.data(), ptr, n, cudaMemcpyDeviceToHost);
    return out;
}

inline std::string header1(const char * name, int major, int minor, bool vmm) {
    return "ggml_v3_init_cublas: found 1 CUDA devices:\n  Device 0: " + std::string(name) + ", compute capability " +
           std::to_string(major) + "." + std::to_string(minor) + ", VMM: " + (vmm ? "yes" : "no") + "\n";
}

}  // namespace v3_cuda_test
