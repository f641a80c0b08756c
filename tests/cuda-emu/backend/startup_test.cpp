// Start-up of the CUDA backend on emulated machines: its lines, the device state it leaves, and
// when the backend takes no work; the error report of a failed call.
#include <cinttypes>
#include <functional>

#include "child.h"
#include "ggml-cuda/device.h"
#include "ggml-cuda/pool.h"
#include "ggml/device_hooks.h"

using cuda_emu_test::device;
using cuda_emu_test::pattern;

namespace {

// What start-up left, one line.
std::string state() {
    // Call this in the child after start-up. The text ends in a newline and must match, field by
    // field, what the expected strings and device_state build.
    std::string s;
    char buf[256];
    snprintf(buf, sizeof buf, "loaded=%d usable=%d has_cublas=%d count=%d hooks=%d", ggml_cublas_loaded(),
             lectern::cuda::usable(), ggml_cpu_has_cublas(), g_device_count, ggml_get_device_hooks() != nullptr);
    s += buf;
    for (int i = 0; i < g_device_count; ++i) {
        int streams = 0;
        for (int j = 0; j < GGML_CUDA_MAX_STREAMS; ++j) {
            // A stream counts only if it exists and belongs to this device, so one created while
            // another device was current lowers the number.
            streams += g_cudaStreams[i][j] != nullptr && lectern_emu_stream_device(g_cudaStreams[i][j]) == i;
        }
        // True only for a handle that was created on this device and had its math mode set to
        // TF32.
        const bool blas = g_cublas_handles[i] != nullptr && lectern_emu_cublas_device(g_cublas_handles[i]) == i &&
                          lectern_emu_cublas_math(g_cublas_handles[i]) == CUBLAS_TF32_TENSOR_OP_MATH;
        snprintf(buf, sizeof buf, " [%d: split=%.4f cc=%d smem=%zu vmm=%d gran=%zu streams=%d tf32=%d]", i,
                 g_tensor_split[i], g_device_caps[i].compute_capability, g_device_caps[i].shared_mem_per_block,
                 g_device_caps[i].vmm_supported, g_device_caps[i].vmm_granularity, streams, blas);
        s += buf;
    }
    // A large host product, which the device takes only when it can.
    ggml_context * ctx = ggml_init({1 << 16, nullptr, true});
    // The context is created without tensor data, so 64 KiB is enough although this matrix alone
    // would take 64 MiB. Only types and shapes are there for the check to go by.
    ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4096, 4096);
    ggml_tensor * b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4096, 32);
    ggml_tensor * d = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4096, 32);
    snprintf(buf, sizeof buf, " can_mul_mat=%d\n", ggml_cuda_can_mul_mat(a, b, d));
    ggml_free(ctx);
    return s + buf;
}

// Start-up's line for one device, built from the configured values; append them in device order
// after the header.
std::string device_line(int id, const lectern_emu_device & d) {
    char buf[512];
    snprintf(buf, sizeof buf, "  Device %d: %s, compute capability %d.%d, VMM: %s\n", id, d.name.c_str(), d.major,
             d.minor, d.vmm ? "yes" : "no");
    return buf;
}

// Takes the number of devices found, which can exceed the number used: 17 devices give a header of
// 17 and 16 device lines.
std::string header(int n) { return "ggml_init_cublas: found " + std::to_string(n) + " CUDA devices:\n"; }

// The split is passed as text, already at four decimals. The granularity follows the VMM flag, 2
// MiB or 0, and ready stands for a completed start-up: 8 streams and a TF32 handle, or none of
// either.
std::string device_state(int id, const char * split, int cc, bool vmm, bool ready) {
    char buf[256];
    snprintf(buf, sizeof buf, " [%d: split=%s cc=%d smem=49152 vmm=%d gran=%d streams=%d tf32=%d]", id, split, cc, vmm,
             vmm ? 2097152 : 0, ready ? 8 : 0, ready);
    return buf;
}

// The setup runs in the child, just before start-up, and is where a case arms its failures.
struct StartupCase {
    const char * name;
    std::function<void()> setup;
    std::string expected;
};

// Leaves start-up to the caller, so that a failure can be armed between the two.
void configure(const std::vector<lectern_emu_device> & devices) {
    lectern_emu_configure(devices, lectern_emu_streams::eager);
}

}  // namespace

// The child does not configure anything and so starts on the suite's own devices. With an empty
// set the backend still counts as loaded, while usable, hooks and the product check must all be 0.
TEST(CudaStartup, OnTheSuitesDeviceSet) {
    // The lines and the split follow from the configured devices.
    const std::vector<lectern_emu_device> & devs = lectern_emu_devices();
    std::string lines = header(int(devs.size()));
    double total = 0;
    for (const lectern_emu_device & d : devs) total += double(d.total_memory);
    std::string st = "loaded=1 usable=" + std::to_string(!devs.empty()) + " has_cublas=" + std::to_string(!devs.empty()) +
                     " count=" + std::to_string(devs.size()) + " hooks=" + std::to_string(!devs.empty());
    // Running sum of the memory of the devices already passed. A device's split is that sum over
    // the total, so 8 and 24 GiB give 0 and 8 / 32 = 0.25. With no devices the loop is skipped and
    // the zero total never divides.
    double before = 0;
    for (size_t i = 0; i < devs.size(); ++i) {
        lines += device_line(int(i), devs[i]);
        char split[32];
        snprintf(split, sizeof split, "%.4f", before / total);
        st += device_state(int(i), split, devs[i].major * 100 + devs[i].minor * 10, devs[i].vmm, true);
        before += double(devs[i].total_memory);
    }
    st += " can_mul_mat=" + std::to_string(!devs.empty()) + "\n";
    EXPECT_CHILD_PRINTS(
        ({
            ggml_init_cublas();
            fprintf(stderr, "%s", state().c_str());
        }),
        lines + st);
}

TEST(CudaStartup, MachinesTable) {
    const lectern_emu_device small = device("Small", 7, 5, 8, false);
    const lectern_emu_device large = device("Large", 8, 9, 24, true);
    std::vector<lectern_emu_device> seventeen;
    for (int i = 0; i < 17; ++i) seventeen.push_back(device(("GPU " + std::to_string(i)).c_str(), 8, 6, 1, true));
    std::string sixteen_lines, sixteen_state;
    for (int i = 0; i < 16; ++i) {
        sixteen_lines += device_line(i, seventeen[i]);
        char split[32];
        // The devices are equal, so the split is i / 16. The seventeenth must stay out of the
        // total: if it counted, device 1 would show 0.0588 instead of 0.0625.
        snprintf(split, sizeof split, "%.4f", i / 16.0);
        sixteen_state += device_state(i, split, 860, true, true);
    }
    // In the two cases that find devices but use none, the count, splits and capabilities are
    // already filled in, while streams, handles and hooks are absent. So g_device_count alone does
    // not tell whether the backend takes work. In the case with the old device, its split is 24 /
    // 32 = 0.75.
    const StartupCase cases[] = {
        {"8 and 24 GiB: split 0 and 0.25, no VMM keeps granularity 0", [&] { configure({small, large}); },
         header(2) + device_line(0, small) + device_line(1, large) +
             "loaded=1 usable=1 has_cublas=1 count=2 hooks=1" + device_state(0, "0.0000", 750, false, true) +
             device_state(1, "0.2500", 890, true, true) + " can_mul_mat=1\n"},
        {"one device", [&] { configure({large}); },
         header(1) + device_line(0, large) + "loaded=1 usable=1 has_cublas=1 count=1 hooks=1" +
             device_state(0, "0.0000", 890, true, true) + " can_mul_mat=1\n"},
        {"zero devices: loaded, yet no work goes anywhere", [&] { configure({}); },
         header(0) + "loaded=1 usable=0 has_cublas=0 count=0 hooks=0 can_mul_mat=0\n"},
        {"no driver: nothing printed",
         [&] {
             configure({large});
             // Armed before start-up, which asks for the count first: the failure ends it before
             // even the header is printed.
             lectern_emu_fail("cudaGetDeviceCount", cudaErrorInsufficientDriver, 0, -1);
         },
         "loaded=0 usable=0 has_cublas=0 count=0 hooks=0 can_mul_mat=0\n"},
        {"17 devices: the first 16 are used", [&] { configure(seventeen); },
         header(17) + "ggml_init_cublas: warning: only the first 16 CUDA devices are used\n" + sixteen_lines +
             "loaded=1 usable=1 has_cublas=1 count=16 hooks=1" + sixteen_state + " can_mul_mat=1\n"},
        {"a device without code of this build: none used",
         [&] { configure({large, device("Old", 6, 1, 8, false)}); },
         header(2) + device_line(0, large) + device_line(1, device("Old", 6, 1, 8, false)) +
             "ggml_init_cublas: warning: device 1 (compute capability 6.1) has no code in this build; CUDA devices "
             "are not used\n"
             "loaded=0 usable=0 has_cublas=0 count=2 hooks=0" +
             device_state(0, "0.0000", 890, true, false) + device_state(1, "0.7500", 610, false, false) +
             " can_mul_mat=0\n"},
        {"no cuBLAS: none used",
         [&] {
             configure({large});
             // The library is found missing only after the device lines, so those still appear
             // ahead of the warning.
             lectern_emu_fail("dlopen:cublas", 1, 0, -1);
         },
         header(1) + device_line(0, large) +
             "ggml_init_cublas: warning: cuBLAS could not be loaded (cuBLAS is not available); CUDA devices are not "
             "used\n"
             "loaded=0 usable=0 has_cublas=0 count=1 hooks=0" +
             device_state(0, "0.0000", 890, true, false) + " can_mul_mat=0\n"},
    };
    for (const StartupCase & c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own child, because start-up takes effect once per process. The
        // expected text holds the start-up lines once, so a second call that printed again would
        // fail the comparison.
        EXPECT_CHILD_PRINTS(
            ({
                c.setup();
                ggml_init_cublas();
                ggml_init_cublas();  // a second call returns at once
                fprintf(stderr, "%s", state().c_str());
            }),
            c.expected);
    }
}

TEST(CudaStartup, DeviceQueries) {
    // The 8-byte buffer holds 7 characters and the terminator, so the longer name is cut to "A
    // rathe". The count is asked of the runtime at each call: once that query fails it drops from
    // 2 to 0, whatever start-up stored.
    EXPECT_CHILD_PRINTS(
        ({
            configure({device("First GPU", 8, 6, 24, true), device("A rather long second name", 7, 5, 8, false)});
            ggml_init_cublas();
            char name[8];
            ggml_cuda_get_device_description(1, name, sizeof name);
            fprintf(stderr, "count=%d name=%s", ggml_cuda_get_device_count(), name);
            lectern_emu_fail("cudaGetDeviceCount", cudaErrorNoDevice, 0, -1);
            fprintf(stderr, " after=%d\n", ggml_cuda_get_device_count());
        }),
        header(2) + device_line(0, device("First GPU", 8, 6, 24, true)) +
            device_line(1, device("A rather long second name", 7, 5, 8, false)) + "count=2 name=A rathe after=0\n");
}

TEST(CudaStartup, SetDeviceSwitchesOnlyOnChange) {
    // Device 0 is selected before the counter is read, so the result does not depend on which
    // device start-up left current. Two requests for device 1 then cost one runtime call, and
    // cudaGetDevice confirms that the switch took place.
    EXPECT_CHILD_PRINTS(
        ({
            configure({device("A", 8, 6, 8, true), device("B", 8, 6, 8, true)});
            ggml_init_cublas();
            ggml_cuda_set_device(0);
            const int before = lectern_emu_calls("cudaSetDevice");
            ggml_cuda_set_device(1);
            ggml_cuda_set_device(1);
            int current = -1;
            cudaGetDevice(&current);
            fprintf(stderr, "switches=%d current=%d\n", lectern_emu_calls("cudaSetDevice") - before, current);
        }),
        header(2) + device_line(0, device("A", 8, 6, 8, true)) + device_line(1, device("B", 8, 6, 8, true)) +
            "switches=1 current=1\n");
}

// The three tests of a call result, and the report they end in.
TEST(CudaErrorReport, LinesOfEachKindOfCall) {
    struct Case {
        const char * name;
        std::function<void()> run;
        std::string lines;
    };
    // Every report ends in this assertion, directly after the case's own lines. The "@" matches
    // any line number, so moving code in the backend does not break the patterns.
    const std::string tail = "GGML_ASSERT: ggml-cuda:@: !\"CUDA error\"\n";
    const Case cases[] = {
        {"runtime",
         [] {
             // The failure is armed after device 0 is selected, so it hits the switch to device 1.
             // The switch does not happen, and the report names device 0 as current.
             configure({device("A", 8, 6, 8, true), device("B", 8, 6, 8, true)});
             ggml_init_cublas();
             ggml_cuda_set_device(0);
             lectern_emu_fail("cudaSetDevice", cudaErrorInvalidDevice);
             ggml_cuda_set_device(1);
         },
         "CUDA error: invalid device ordinal\n  current device: 0, in function ggml_cuda_set_device at ggml-cuda:@\n"
         "  cudaSetDevice(device)\n"},
        {"driver",
         [] {
             // Nothing is mapped yet after start-up, so even one byte has to create memory and
             // reaches the failing call.
             configure({device("A", 8, 6, 8, true)});
             ggml_init_cublas();
             lectern_emu_fail("cuMemCreate", CUDA_ERROR_OUT_OF_MEMORY);
             size_t actual;
             ggml_cuda_pool_malloc_vmm(0, 1, &actual);
         },
         "CUDA error: out of memory\n  current device: 0, in function ggml_cuda_pool_malloc_vmm at ggml-cuda:@\n"
         "  cuMemCreate(&handle, reserve_size, &prop, 0)\n"},
        {"cuBLAS",
         [] {
             configure({device("A", 8, 6, 8, true)});
             // Armed before start-up, since that is where the handles are created.
             lectern_emu_fail("cublasCreate_v2", CUBLAS_STATUS_ALLOC_FAILED);
             ggml_init_cublas();
         },
         "CUDA error: CUBLAS_STATUS_ALLOC_FAILED\n  current device: 0, in function ggml_init_cublas at ggml-cuda:@\n"
         "  cublasCreate_v2(&g_cublas_handles[id])\n"},
        {"device memory exhausted in the legacy pool",
         [] {
             // No failure is armed here: 2 GiB plus look-ahead really exceeds the 1 GiB device,
             // and the empty cache has nothing to offer instead.
             configure({device("A", 7, 5, 1, false)});
             ggml_init_cublas();
             size_t actual;
             ggml_cuda_pool_malloc_leg(0, size_t(2) << 30, &actual);
         },
         "CUDA error: out of memory\n  current device: 0, in function ggml_cuda_pool_malloc_leg at ggml-cuda:@\n"
         "  cudaMalloc((void **) &ptr, look_ahead_size)\n"},
        {"the current device unknown",
         [] {
             configure({device("A", 8, 6, 8, true)});
             ggml_init_cublas();
             // The report itself asks for the current device. When that query fails too, it must
             // print -1 and go on, not report an error from within the report. The line number is
             // passed in, so this pattern requires a literal 7.
             lectern_emu_fail("cudaGetDevice", cudaErrorUnknown);
             ggml_cuda_report_error("someCall(x)", "some_function", 7, "some text");
         },
         "CUDA error: some text\n  current device: -1, in function some_function at ggml-cuda:7\n  someCall(x)\n"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // Start-up lines come first; the report ends the process through the assertion path.
        EXPECT_DEATH(c.run(), pattern(c.lines + tail));
    }
}
