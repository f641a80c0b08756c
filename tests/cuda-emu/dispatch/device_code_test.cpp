// What device code sees of the emulated device it runs on: the architecture of the code the
// device takes from the shipped architecture list, a refusal where the list has none for it, and
// the fast forms that a fast-maths build gives the plain maths functions.
#include <cmath>
#include <vector>

#include "cuda-emu/launch/launch.h"
#include "cuda_fixture.h"
#include "test_kernels.h"

TEST(CudaDeviceCode, ArchitectureOfTheImageADeviceRuns) {
    struct Case {
        int major, minor, arch;
    } cases[] = {
        {7, 5, 750}, {8, 0, 800}, {8, 6, 860}, {8, 7, 860}, {8, 9, 890},
        {9, 0, 900}, {12, 0, 900},  // portable code compiled for the device
        {7, 0, 0},   {6, 1, 0},     // nothing the list carries runs there
    };
    for (const Case & c : cases) {
        EXPECT_EQ(lectern_emu_image_arch(c.major, c.minor), c.arch) << c.major << "." << c.minor;
    }
}

TEST(CudaDeviceCode, KernelsSeeTheArchitectureOfTheirDevice) {
    const int n = cuda_test::start();
    if (n == 0) GTEST_SKIP() << "no device";
    for (int id = 0; id < n; ++id) {
        cudaSetDevice(id);
        int * out = nullptr;
        cudaMalloc(reinterpret_cast<void **>(&out), sizeof(int));
        test_launch_arch(out, nullptr);
        int arch = 0;
        cudaMemcpy(&arch, out, sizeof arch, cudaMemcpyDeviceToHost);
        cudaFree(out);
        const lectern_emu_device & d = lectern_emu_devices()[id];
        EXPECT_EQ(arch, 100 * d.major + 10 * d.minor) << d.name;
    }
}

// A device of compute capability 7.0 takes nothing from a list that starts at 7.5: the launch is
// refused with the device's error, and the emulator names the kernel and the architecture.
TEST(CudaDeviceCodeDeathTest, ALaunchOnADeviceTheBuildHasNoCodeForIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            lectern_emu_configure({lectern_emu_make_device("Old", 7, 0, 8, false)}, lectern_emu_streams::eager);
            cudaSetDevice(0);
            int * out = nullptr;
            cudaMalloc(reinterpret_cast<void **>(&out), sizeof(int));
            test_launch_arch(out, nullptr);
            const cudaError_t e = cudaGetLastError();
            fprintf(stderr, "error %d: %s\n", (int) e, cudaGetErrorString(e));
            _exit(0);
        },
        testing::ExitedWithCode(0),
        "cuda-emu: launch of k_arch: the build carries no code for device 0, of architecture sm_70\n"
        "error 209: no kernel image is available for execution on the device\n");
}

// Thousands of radians: the fast sine reduces its argument through a single-precision x / (2 pi),
// off by up to |x| 2^-23 radians, far more than the exact sine's half unit; host code of the same
// unit, and kernels with fast maths off, get the exact sine.
TEST(CudaDeviceCode, PlainSineTakesTheFastFormInsideKernels) {
    const int n = cuda_test::start();
    if (n == 0) GTEST_SKIP() << "no device";
    std::vector<float> x(512);
    for (size_t i = 0; i < x.size(); ++i) x[i] = 1000.0f + 7.37f * (float) i;
    float *dx = nullptr, *dy = nullptr;
    cudaMalloc(reinterpret_cast<void **>(&dx), x.size() * sizeof(float));
    cudaMalloc(reinterpret_cast<void **>(&dy), x.size() * sizeof(float));
    cudaMemcpy(dx, x.data(), x.size() * sizeof(float), cudaMemcpyHostToDevice);
    auto run = [&] {
        std::vector<float> y(x.size());
        test_launch_sin(dx, dy, (int) x.size(), nullptr);
        cudaMemcpy(y.data(), dy, y.size() * sizeof(float), cudaMemcpyDeviceToHost);
        return y;
    };
    const std::vector<float> fast = run();
    double worst = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double exact = std::sin((double) x[i]);
        const double err = std::fabs(fast[i] - exact);
        worst = std::max(worst, err);
        EXPECT_LE(err, std::ldexp(std::fabs(x[i]), -23) + 1e-7) << x[i];
        EXPECT_EQ(test_host_sin(x[i]), sinf(x[i]));
    }
    EXPECT_GT(worst, 1e-5);

    const cuda_emu::settings saved = cuda_emu::get_settings();
    cuda_emu::settings exact_maths = saved;
    exact_maths.fast_math = false;
    cuda_emu::set_settings(exact_maths);
    const std::vector<float> exact = run();
    cuda_emu::set_settings(saved);
    for (size_t i = 0; i < x.size(); ++i) EXPECT_EQ(exact[i], sinf(x[i])) << x[i];
    cudaFree(dx);
    cudaFree(dy);
}
