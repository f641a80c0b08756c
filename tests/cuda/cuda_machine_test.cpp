// The library on this machine, which has no GPU and no driver: it loads without either, says
// nothing about CUDA, and computes on the CPU.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "ggml_v3-cuda.h"
#include "ggml_v3.h"

namespace {

std::string run(const std::string & command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), pipe.get())) > 0) out.append(buf.data(), n);
    return out;
}

bool machine_has_driver() { return run("ldconfig -p 2>/dev/null").find("libcuda.so.1") != std::string::npos; }

}  // namespace

TEST(CudaOnThisMachine, LibraryNeedsNoDriverNorCublas) {
    const std::string needed = run(std::string("readelf -d ") + LECTERN_LIBRARY_PATH + " 2>&1");
    ASSERT_NE(needed.find("NEEDED"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("libcuda"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("libcublas"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("libcudart"), std::string::npos) << needed;
    // The static runtime stays inside.
    const std::string symbols = run(std::string("nm -D --defined-only ") + LECTERN_LIBRARY_PATH + " 2>&1");
    EXPECT_EQ(symbols.find(" cudaMalloc"), std::string::npos);
    EXPECT_EQ(symbols.find(" cudaGetDeviceCount"), std::string::npos);
}

TEST(CudaOnThisMachine, ALoadedLibraryRunsOnTheCpu) {
    if (machine_has_driver()) GTEST_SKIP() << "this machine has a CUDA driver";
    const std::string out =
        run(std::string("env -u GGML_CUDA_NO_PINNED ") + LECTERN_DLOPEN_PROBE + " " + LECTERN_LIBRARY_PATH + " 2>&1");
    // ggml_init prints nothing from CUDA; pinned memory is refused with its one warning line (a
    // CPU-only build has no runtime to ask and stays silent).
    const std::string warning = LECTERN_CUDA_BUILD
                                    ? "WARNING: failed to allocate 1.00 MB of pinned memory: CUDA driver version is "
                                      "insufficient for CUDA runtime version\n"
                                    : "";
    EXPECT_EQ(out, "[init]\n[after init]\n[pinned]\n" + warning +
                       "[end]\nresult=7.00 loaded=0 has_cublas=0 devices=0 pinned=null\n");
}

TEST(CudaOnThisMachine, V3StartsSilentlyAndComputesOnTheCpu) {
    if (machine_has_driver()) GTEST_SKIP() << "this machine has a CUDA driver";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ggml_v3_context * ctx = ggml_v3_init({size_t(1) << 20, nullptr, false});
            ggml_v3_tensor * a = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 64);
            ggml_v3_tensor * b = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 64);
            ggml_v3_set_f32(a, 3.0f);
            ggml_v3_set_f32(b, 4.0f);
            ggml_v3_tensor * c = ggml_v3_add(ctx, a, b);
            ggml_v3_cgraph * gf = ggml_v3_new_graph(ctx);
            ggml_v3_build_forward_expand(gf, c);
            ggml_v3_graph_compute_with_ctx(ctx, gf, 2);
            const bool ok = !ggml_v3_cublas_loaded() && ggml_v3_get_f32_1d(c, 63) == 7.0f &&
                            !ggml_v3_cuda_can_mul_mat(a, b, c) && ggml_v3_cuda_get_device_count() == 0;
            ggml_v3_free(ctx);
            fflush(stderr);
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), ::testing::StrEq(""));
}
