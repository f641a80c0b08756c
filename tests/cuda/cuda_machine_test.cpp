// The library on this machine, which has no GPU and no driver: it loads without either, says
// nothing about CUDA, and computes on the CPU.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <cstdio>
#include <memory>
#include <string>

#include "expose.h"
#include "ggml_v3-cuda.h"
#include "ggml_v3.h"
#include "fixtures/ggjt_model_writer.h"
#include "service/c_interface_inputs.h"
#include "support/cli_text.h"
#include "support/test_paths.h"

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

// Loads the model `write` puts into a fresh folder with 0 and then 99 GPU layers and generates
// from each, in a child process: the texts must agree and nothing may mention CUDA.
namespace {

template <class Write>
void expect_cpu_text_with_gpu_layers(const char * name, Write write) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    lectern_test::remove_child_temp_dir_at_exit(name);
    EXPECT_EXIT(
        {
            const std::string dir = lectern_test::child_temp_dir(name);
            const std::string path = write(dir);
            std::string texts[2];
            for (int k = 0; k < 2; k++) {
                load_model_inputs in = lectern_test::load_inputs(path);
                in.gpu_layer_count = k == 0 ? 0 : 99;
                in.use_quantized_matmul = true;
                if (!load_model(in)) break;
                generation_outputs out;
                generate(lectern_test::greedy("the cab", 16), &out);
                texts[k] = out.text;
            }
            std::filesystem::remove_all(dir);
            fprintf(stderr, "%s", !texts[0].empty() && texts[0] == texts[1] ? "[same text]" : "[texts differ]");
            fflush(stderr);
            _exit(0);
        },
        ::testing::ExitedWithCode(0),
        ::testing::AllOf(::testing::EndsWith("[same text]"), ::testing::Not(::testing::HasSubstr("CUDA"))));
}

}  // namespace

// Layers asked onto a GPU that is not there: the library loads and generates on the CPU, with the
// text of a CPU-only load and no word of CUDA.
TEST(CudaOnThisMachine, GpuLayersWithoutADriverGiveTheCpuText) {
    if (machine_has_driver()) GTEST_SKIP() << "this machine has a CUDA driver";
    expect_cpu_text_with_gpu_layers("gpu_layers", [](const std::string & dir) {
        lectern_fixture::model_spec spec;
        spec.seed = 41;
        spec.n_ctx_train = 512;
        spec.weight_type = lectern_fixture::FT_Q4_0;
        return lectern_fixture::write_model(spec, dir);
    });
}

// The same for a legacy llama file, whose runtime allocates its host buffers itself: no pinned
// memory is asked of a runtime without a device, so nothing is said about CUDA.
TEST(CudaOnThisMachine, LegacyFileWithGpuLayersWithoutADriverGiveTheCpuText) {
    if (machine_has_driver()) GTEST_SKIP() << "this machine has a CUDA driver";
    expect_cpu_text_with_gpu_layers("legacy_gpu_layers", [](const std::string & dir) {
        lectern_fixture::ggjt_spec spec;
        spec.model.seed = 43;
        spec.model.n_ctx_train = 512;
        spec.model.weight_type = lectern_fixture::FT_Q4_0;
        spec.plain_text_vocab = true;
        return lectern_fixture::write_ggjt_model(spec, dir);
    });
}

// The command-line program likewise: -ngl 99 gives the text of -ngl 0.
TEST(CudaOnThisMachine, CommandLineWithGpuLayersWithoutADriver) {
    if (machine_has_driver()) GTEST_SKIP() << "this machine has a CUDA driver";
    const std::string dir = lectern_test::temp_dir();
    const std::string cli = std::string(LECTERN_CLI_PATH);
    run(cli + " --make-demo-model " + dir + "/demo.gguf 2>&1");
    const std::string args = " -m " + dir + "/demo.gguf -p hello -n 12 -s 42 -t 2 --no-display-prompt";
    const std::string cpu = run(cli + args + " -ngl 0 2>/dev/null");
    const std::string gpu = run(cli + args + " -ngl 99 2>/dev/null");
    const std::string gpu_err = run(cli + args + " -ngl 99 2>&1 >/dev/null");
    ASSERT_NE(cpu.find("ContextLimit:"), std::string::npos) << cpu;
    EXPECT_EQ(lectern_test::without_statistics(gpu), lectern_test::without_statistics(cpu));
    EXPECT_EQ(gpu_err.find("CUDA"), std::string::npos) << gpu_err;
    // Only a build without the CUDA backend warns that GPU layers are ignored.
    EXPECT_EQ(gpu_err.find("not compiled with GPU offload support") == std::string::npos, bool(LECTERN_CUDA_BUILD))
        << gpu_err;
}
