// The v3 CUDA code's start-up, switches, pools and error report on emulated machines. Start-up runs
// once per process, so every case runs in a child that configures its own devices.
#include <cinttypes>
#include <functional>

#include "../backend/child.h"
#include "ggml-cuda/mul_mat_engine.h"
#include "otherarch/ggml_v3-cuda/mul_mat.h"
#include "otherarch/ggml_v3-cuda/runtime.h"

using cuda_emu_test::device;
using cuda_emu_test::pattern;

namespace {

// Has to run before ggml_v3_init_cublas, since start-up enumerates the devices set here. Passing
// an empty list is valid and gives a machine whose device count is zero.
void configure(const std::vector<lectern_emu_device> & devices) {
    lectern_emu_configure(devices, lectern_emu_streams::eager);
}

// What start-up left, one line.
void print_state() {
    // The count is -1 after a failed device query and 0 on a machine with none; either way the
    // loop below prints no device and the line ends after main.
    fprintf(stderr, "loaded=%d count=%d main=%d", ggml_v3_cublas_loaded(), g_device_count_v3, g_main_device_v3);
    for (int i = 0; i < g_device_count_v3; ++i) {
        int streams = 0;
        for (int j = 0; j < GGML_CUDA_MAX_STREAMS; ++j) {
            // The null test comes first so that an empty slot is never asked for its device. A
            // stream created on the wrong device is not counted, so it shows up as a total below
            // the expected 8.
            streams += g_cudaStreams_v3[i][j] != nullptr && lectern_emu_stream_device(g_cudaStreams_v3[i][j]) == i;
        }
        // Folds three conditions into one flag: the handle exists, belongs to device i and uses
        // the TF32 tensor math mode. The null test guards the two queries after it.
        const bool blas = g_cublas_handles_v3[i] != nullptr && lectern_emu_cublas_device(g_cublas_handles_v3[i]) == i &&
                          lectern_emu_cublas_math(g_cublas_handles_v3[i]) == CUBLAS_TF32_TENSOR_OP_MATH;
        // The split printed here is the point where a device's share begins, not the size of the
        // share, so device 0 shows 0.0000. Compute capability is major * 100 + minor * 10, so 8.6
        // prints as 860.
        fprintf(stderr, " [%d: split=%.4f cc=%d vmm=%d streams=%d tf32=%d]", i, g_tensor_split_v3[i],
                g_device_caps_v3[i].compute_capability, g_device_caps_v3[i].vmm_supported, streams, blas);
    }
    fprintf(stderr, "\n");
}

// Prints the split starts alone, so that a case can print them several times and compare them
// before and after a setter call.
void print_split() {
    fprintf(stderr, "split");
    for (int i = 0; i < g_device_count_v3; ++i) fprintf(stderr, " %.4f", g_tensor_split_v3[i]);
    fprintf(stderr, "\n");
}

// One scenario: run is executed in the child process, never in the test process, so the global
// state it changes cannot reach the next case.
struct Case {
    const char * name;
    std::function<void()> run;
    // Covers the messages of the code under test as well as the lines printed by the case, in the
    // order they appear.
    std::string expected;
};

void run_cases(const std::vector<Case> & cases) {
    for (const Case & c : cases) {
        // All cases share the one expectation below, so a failure there would not tell them apart;
        // the trace adds the case's name to the failure message.
        SCOPED_TRACE(c.name);
        EXPECT_CHILD_PRINTS(c.run(), c.expected);
    }
}

// Being a std::string, it lets a case write kHeader + "..."; the adjacent literals after the plus
// are joined by the compiler first.
const std::string kHeader = "ggml_v3_init_cublas: found ";

}  // namespace

TEST(CudaV3Startup, MessagesAndStateOnZeroOneTwoDevices) {
    run_cases({
        {"no device: silent, not loaded",
         [] {
             // Here the count query itself fails, unlike the next case, where it succeeds and
             // reports zero. That difference is why this one expects loaded=0 and no header, while
             // the other expects loaded=1 and a header.
             lectern_emu_fail("cudaGetDeviceCount", cudaErrorNoDevice, 0, -1);
             ggml_v3_init_cublas();
             ggml_v3_init_cublas();
             print_state();
         },
         "loaded=0 count=-1 main=0\n"},
        {"zero devices",
         [] {
             configure({});
             ggml_v3_init_cublas();
             print_state();
         },
         kHeader + "0 CUDA devices:\nloaded=1 count=0 main=0\n"},
        {"one device; a second start-up prints nothing",
         [] {
             configure({device("Alpha", 8, 6, 8, true)});
             ggml_v3_init_cublas();
             // The second call must neither repeat the device list nor disturb the state, so the
             // expected text holds the header once.
             ggml_v3_init_cublas();
             print_state();
         },
         kHeader + "1 CUDA devices:\n  Device 0: Alpha, compute capability 8.6, VMM: yes\n"
                   "loaded=1 count=1 main=0 [0: split=0.0000 cc=860 vmm=1 streams=8 tf32=1]\n"},
        {"two devices, split by memory",
         [] {
             // The default split follows memory: 24 of 32 units belong to the first device, so the
             // second one starts at 24 / 32 = 0.75.
             configure({device("Big", 8, 9, 24, true), device("Small", 7, 5, 8, false)});
             ggml_v3_init_cublas();
             print_state();
         },
         kHeader + "2 CUDA devices:\n  Device 0: Big, compute capability 8.9, VMM: yes\n"
                   "  Device 1: Small, compute capability 7.5, VMM: no\n"
                   "loaded=1 count=2 main=0 [0: split=0.0000 cc=890 vmm=1 streams=8 tf32=1]"
                   " [1: split=0.7500 cc=750 vmm=0 streams=8 tf32=1]\n"},
        {"a device below the lowest built architecture is not counted",
         [] {
             // Capability 6.1 is dropped from both the count and the listing. The device that
             // remains comes first, so it keeps index 0.
             configure({device("New", 8, 0, 8, true), device("Old", 6, 1, 8, false)});
             ggml_v3_init_cublas();
             print_state();
         },
         kHeader + "1 CUDA devices:\n  Device 0: New, compute capability 8.0, VMM: yes\n"
                   "loaded=1 count=1 main=0 [0: split=0.0000 cc=800 vmm=1 streams=8 tf32=1]\n"},
    });
}

TEST(CudaV3Startup, SeventeenDevicesEndTheProcess) {
    // EXPECT_DEATH runs the statement in a process of its own, so the abort and the configured
    // devices stay out of the test process. The case relies on 17 being above
    // GGML_V3_CUDA_MAX_DEVICES; raising that limit to 17 or more would stop it from dying here.
    EXPECT_DEATH(
        {
            std::vector<lectern_emu_device> devs;
            for (int i = 0; i < 17; ++i) devs.push_back(device("D", 8, 6, 1, false));
            configure(devs);
            ggml_v3_init_cublas();
        },
        pattern("GGML_V3_ASSERT: otherarch/ggml_v3-cuda:@: g_device_count_v3 <= GGML_V3_CUDA_MAX_DEVICES\n"));
}

TEST(CudaV3Startup, MainDeviceAndSplitSetters) {
    const std::string three = kHeader + "3 CUDA devices:\n  Device 0: A, compute capability 8.6, VMM: no\n"
                                        "  Device 1: B, compute capability 8.6, VMM: no\n"
                                        "  Device 2: C, compute capability 8.6, VMM: no\n";
    // Three devices of equal memory make the default split even, with starts at 0, 1/3 and 2/3.
    auto start3 = [] {
        configure({device("A", 8, 6, 8, false), device("B", 8, 6, 8, false), device("C", 8, 6, 8, false)});
        ggml_v3_init_cublas();
    };
    run_cases({
        {"main device: past the end and negative are refused, the same one is quiet, another is announced",
         [start3] {
             start3();
             // Valid indices are 0 to 2, so 3 is the first one past the end.
             ggml_v3_cuda_set_main_device(3);
             ggml_v3_cuda_set_main_device(-1);
             // Quiet only because device 0 is still the main one. Placed after the two refused
             // calls, it also shows that they left the main device alone; otherwise this call
             // would print an announcement.
             ggml_v3_cuda_set_main_device(0);
             ggml_v3_cuda_set_main_device(2);
             print_state();
         },
         three +
             "warning: cannot set main_device=3 because there are only 3 devices. Using device 0 instead.\n"
             "warning: cannot set main_device=-1 because there are only 3 devices. Using device 0 instead.\n"
             "ggml_v3_cuda_set_main_device: using device 2 (C) as main device\n"
             "loaded=1 count=3 main=2 [0: split=0.0000 cc=860 vmm=0 streams=8 tf32=1]"
             " [1: split=0.3333 cc=860 vmm=0 streams=8 tf32=1] [2: split=0.6667 cc=860 vmm=0 streams=8 tf32=1]\n"},
        {"split: null and all zero keep the default, {1, 1, 2} gives quarters, a zero sum is refused",
         [start3] {
             start3();
             // The setter receives a bare pointer without a length, so the arrays in this case
             // have the full GGML_V3_CUDA_MAX_DEVICES entries, with those not listed set to zero.
             float zero[GGML_V3_CUDA_MAX_DEVICES] = {};
             ggml_v3_cuda_set_tensor_split(nullptr);
             ggml_v3_cuda_set_tensor_split(zero);
             print_split();
             // The weights add up to 4 and the starts are running sums: 0, 1/4 and (1 + 1)/4,
             // printed as 0.0000 0.2500 0.5000.
             float w[GGML_V3_CUDA_MAX_DEVICES] = {1, 1, 2};
             ggml_v3_cuda_set_tensor_split(w);
             print_split();
             // Sums to zero without being all zero, so it takes the warning path and not the quiet
             // return to the default. The quarters set before must survive.
             float bad[GGML_V3_CUDA_MAX_DEVICES] = {1, -1, 0};
             ggml_v3_cuda_set_tensor_split(bad);
             print_split();
         },
         three + "split 0.0000 0.3333 0.6667\nsplit 0.0000 0.2500 0.5000\n"
                 "warning: tensor split weights sum to zero; keeping the current split\n"
                 "split 0.0000 0.2500 0.5000\n"},
    });
}

TEST(CudaV3Startup, PinnedMemoryAndProductTest) {
    run_cases({
        {"GGML_V3_CUDA_NO_PINNED gives null quietly; otherwise memory",
         [] {
             configure({device("A", 8, 6, 8, false)});
             ggml_v3_init_cublas();
             void * p = ggml_v3_cuda_host_malloc(4096);
             fprintf(stderr, "pinned=%d\n", p != nullptr);
             ggml_v3_cuda_host_free(p);
             // Set after start-up and after a successful allocation, so the switch has to take
             // effect on a later call. The variable changes in the child only.
             setenv("GGML_V3_CUDA_NO_PINNED", "1", 1);
             fprintf(stderr, "off=%d\n", ggml_v3_cuda_host_malloc(4096) == nullptr);
         },
         kHeader + "1 CUDA devices:\n  Device 0: A, compute capability 8.6, VMM: no\npinned=1\noff=1\n"},
        {"a failed pinned allocation warns",
         [] {
             configure({device("A", 8, 6, 8, false)});
             ggml_v3_init_cublas();
             // Injected after start-up so that the failure meets the allocation below. That
             // request is 3 << 20 = 3145728 bytes, which the warning prints as 3.00 MB.
             lectern_emu_fail("cudaMallocHost", cudaErrorMemoryAllocation);
             fprintf(stderr, "null=%d\n", ggml_v3_cuda_host_malloc(size_t(3) << 20) == nullptr);
         },
         kHeader + "1 CUDA devices:\n  Device 0: A, compute capability 8.6, VMM: no\n"
                   "WARNING: failed to allocate 3.00 MB of pinned memory: out of memory\nnull=1\n"},
    });
}

TEST(CudaV3Startup, CanMulMatTable) {
    // The extra parentheses and braces form a GNU statement expression, which keeps the commas
    // inside the block from being read as separators between macro arguments.
    EXPECT_CHILD_PRINTS(({
                            configure({device("A", 8, 6, 8, false)});
                            ggml_v3_context * ctx = ggml_v3_init({1 << 16, nullptr, true});
                            auto t = [ctx](ggml_v3_type type, int64_t a, int64_t b) {
                                // The context was opened with no_alloc set, so its 64 KiB hold
                                // tensor descriptions without data; the check is given types and
                                // shapes only.
                                return ggml_v3_new_tensor_2d(ctx, type, a, b);
                            };
                            struct Row {
                                ggml_v3_type t0, t1, td;
                                // k is the dimension both inputs share, n the second dimension of
                                // the first input and m that of the second; the result is n by m.
                                int64_t k, n, m;
                            } rows[] = {
                                {GGML_V3_TYPE_F32, GGML_V3_TYPE_F32, GGML_V3_TYPE_F32, 64, 64, 64},
                                {GGML_V3_TYPE_Q4_0, GGML_V3_TYPE_F32, GGML_V3_TYPE_F32, 64, 32, 32},
                                {GGML_V3_TYPE_F16, GGML_V3_TYPE_F32, GGML_V3_TYPE_F32, 32, 32, 32},
                                {GGML_V3_TYPE_F32, GGML_V3_TYPE_F32, GGML_V3_TYPE_F32, 16, 64, 64},
                                {GGML_V3_TYPE_F32, GGML_V3_TYPE_F32, GGML_V3_TYPE_F32, 64, 31, 64},
                                {GGML_V3_TYPE_F32, GGML_V3_TYPE_F16, GGML_V3_TYPE_F32, 64, 64, 64},
                                {GGML_V3_TYPE_I32, GGML_V3_TYPE_F32, GGML_V3_TYPE_F32, 64, 64, 64},
                            };
                            for (const Row & r : rows) {
                                ggml_v3_tensor * a = t(r.t0, r.k, r.n);
                                ggml_v3_tensor * b = t(r.t1, r.k, r.m);
                                ggml_v3_tensor * d = t(r.td, r.n, r.m);
                                // Prints one digit per row, 1110000. Sizes of 32 pass in rows two
                                // and three, while k = 16 and n = 31 are refused in rows four and
                                // five. The last two rows have large enough sizes and fail on
                                // type: an F16 second input and an I32 first input.
                                fprintf(stderr, "%d", ggml_v3_cuda_can_mul_mat(a, b, d));
                            }
                            fprintf(stderr, "\n");
                            ggml_v3_free(ctx);
                        }),
                        kHeader + "1 CUDA devices:\n  Device 0: A, compute capability 8.6, VMM: no\n1110000\n");
}

TEST(CudaV3Pools, LegacyAndVirtualPoliciesThroughTheFakeAllocator) {
    run_cases({
        {"legacy: 5 % look-ahead rounded to 256, best fit reuse, a miss evicts the largest",
         [] {
             configure({device("A", 7, 5, 8, false)});
             ggml_v3_init_cublas();
             size_t a1, a2, a3;
             // 1000 plus 5 % is 1050, which rounds up to 5 * 256 = 1280. The release that follows
             // is what leaves a cached block for the next request.
             void * p = ggml_v3_cuda_pool_acquire(0, 1000, &a1);
             ggml_v3_cuda_pool_release(0, p, a1);
             // The cached 1280 bytes cover 1200, so the same pointer comes back, and the size
             // reported is the block's and not the one requested. Callers must hand that actual
             // size back on release.
             void * q = ggml_v3_cuda_pool_acquire(0, 1200, &a2);
             fprintf(stderr, "first=%zu reuse=%d actual=%zu\n", a1, q == p, a2);
             ggml_v3_cuda_pool_release(0, q, a2);
             // 1300 does not fit in 1280, so the cached block is evicted and a new one made: 1300
             // plus 5 % is 1365, rounded up to 6 * 256 = 1536. With the old block freed, the
             // device's memory in use is 1536 and no slot is filled.
             void * r = ggml_v3_cuda_pool_acquire(0, 1300, &a3);
             int cached = 0;
             for (const ggml_cuda_pool_slot & s : g_cuda_pool_slots_v3[0]) cached += s.ptr != nullptr;
             fprintf(stderr, "anew=%zu cached=%d used=%zu\n", a3, cached, lectern_emu_memory_used(0));
             ggml_v3_cuda_pool_release(0, r, a3);
         },
         kHeader + "1 CUDA devices:\n  Device 0: A, compute capability 7.5, VMM: no\n"
                   "first=1280 reuse=1 actual=1280\nanew=1536 cached=0 used=1536\n"},
        {"virtual: a stack of 128-byte blocks in granularity steps",
         [] {
             configure({device("A", 8, 6, 8, true)});
             ggml_v3_init_cublas();
             {
                 // Declared before the blocks, so it is destroyed after them and is still in place
                 // when they give their memory back.
                 const lectern::cuda::engine_scope scope(ggml_v3_cuda_mul_mat_engine());
                 // Destruction runs in reverse, b before a, which matches the last-in, first-out
                 // order that the virtual pool asserts on release.
                 lectern::cuda::engine_block<char> a, b;
                 a.alloc(100);
                 b.alloc(1000);
                 // 100 rounds up to 128 and 1000 to 8 * 128 = 1024, so b starts 128 bytes after a
                 // and 1152 bytes are in use. Mapping goes in larger steps, and a single one of
                 // 2097152 bytes covers both.
                 fprintf(stderr, "a=%zu b=%zu off=%td used=%zu mapped=%zu\n", a.actual_size, b.actual_size,
                         b.get() - a.get(), g_cuda_pool_used_v3[0], g_cuda_pool_size_v3[0]);
             }
             fprintf(stderr, "after=%zu\n", g_cuda_pool_used_v3[0]);
         },
         kHeader + "1 CUDA devices:\n  Device 0: A, compute capability 8.6, VMM: yes\n"
                   "a=128 b=1024 off=128 used=1152 mapped=2097152\nafter=0\n"},
    });
}

TEST(CudaV3Pools, MisuseEndsTheProcessWithV3Assertions) {
    // Releases the lower of two blocks while the upper one is still held. Taking 256 off the 512
    // bytes in use leaves the top at offset 256, but p lies at offset 0, so the stack check fails.
    EXPECT_DEATH(
        {
            configure({device("A", 8, 6, 8, true)});
            ggml_v3_init_cublas();
            size_t s1;
            size_t s2;
            void * p = ggml_v3_cuda_pool_acquire(0, 256, &s1);
            ggml_v3_cuda_pool_acquire(0, 256, &s2);
            ggml_v3_cuda_pool_release(0, p, s1);
        },
        pattern("GGML_V3_ASSERT: otherarch/ggml_v3-cuda:@: ptr == (void *) (g_cuda_pool_addr_v3[device] + "
                "g_cuda_pool_used_v3[device])\n"));
    // A block holds one allocation at a time, and a second alloc without giving up the first trips
    // the null check. The scope selects v3's engine, and the failure is reported as a v3
    // assertion.
    EXPECT_DEATH(
        {
            configure({device("A", 8, 6, 8, false)});
            ggml_v3_init_cublas();
            cudaSetDevice(0);
            const lectern::cuda::engine_scope scope(ggml_v3_cuda_mul_mat_engine());
            lectern::cuda::engine_block<float> block;
            block.alloc(16);
            block.alloc(16);
        },
        pattern("GGML_V3_ASSERT: otherarch/ggml_v3-cuda:@: ptr == nullptr\n"));
}

TEST(CudaV3Errors, ReportNamesTheCallTheFunctionAndV3sSource) {
    // Device 0 is selected before the failure is injected, which fixes the "current device" in the
    // report. Device 1 exists, so the error comes from the injection alone. The report quotes the
    // failing call as source text, hence cudaSetDevice(device) and not the index.
    EXPECT_DEATH(
        {
            configure({device("A", 8, 6, 8, true), device("B", 8, 6, 8, true)});
            ggml_v3_init_cublas();
            ggml_v3_cuda_set_device(0);
            lectern_emu_fail("cudaSetDevice", cudaErrorInvalidDevice);
            ggml_v3_cuda_set_device(1);
        },
        pattern("CUDA error: invalid device ordinal\n  current device: 0, in function ggml_v3_cuda_set_device at "
                "otherarch/ggml_v3-cuda:@\n  cudaSetDevice(device)\nGGML_V3_ASSERT: otherarch/ggml_v3-cuda:@: "
                "!\"CUDA error\"\n"));
    // The failure is injected before start-up because the cuBLAS handles are created inside it.
    // The expected text starts at the second line of the report, so the wording of the error
    // itself is left open.
    EXPECT_DEATH(
        {
            configure({device("A", 8, 6, 8, true)});
            lectern_emu_fail("cublasCreate_v2", CUBLAS_STATUS_ALLOC_FAILED);
            ggml_v3_init_cublas();
        },
        pattern("  current device: 0, in function ggml_v3_init_cublas at otherarch/ggml_v3-cuda:@\n"
                "  cublasCreate_v2(&g_cublas_handles_v3[id])\n"));
}
