// The library on this machine, which has no GPU and no driver: it loads without either, says
// nothing about CUDA, and computes on the CPU.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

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
