// The emulation itself: the memory registry's checks, device memory out of the host's reach,
// eager and seeded-deferred streams with events, injected failures, VMM and cuBLAS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "core/fp16.h"
#include "cuda-emu/runtime.h"

namespace {

// Set when the tests start: during static initialisation the test library's flags may not be
// constructed yet, and the assignment would be lost (and leak) when they are.
struct ThreadsafeDeathTests : ::testing::Environment {
    // The threadsafe style starts the test binary again for a death test instead of only forking,
    // so the child reaches the death statement through a fresh run of that test.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
::testing::Environment * const kThreadsafe = ::testing::AddGlobalTestEnvironment(new ThreadsafeDeathTests);

// Describes an 8.6 device with the given memory in GiB. With vmm false its mapping granularity is
// 0, which the virtual memory test uses for a device without that support.
lectern_emu_device dev(size_t gib, bool vmm = true) { return lectern_emu_make_device("Test", 8, 6, gib, vmm); }

// Configuring resets the whole emulation, so a test that starts here sees no memory, streams,
// faults or injected failures of an earlier one, and device 0 is current.
void two_devices(lectern_emu_streams mode = lectern_emu_streams::eager, uint64_t seed = 0) {
    lectern_emu_configure({dev(1), dev(1)}, mode, seed);
}

}  // namespace

// Runs one table of copies through the registry's checks, then memsets, peer access and frees.
// Device 1 stays current during the table, since d1 has to be allocated there.
TEST(CudaEmuMemory, CopiesCheckTheirKindAndRanges) {
    two_devices();
    void *d0 = nullptr, *d1 = nullptr, *pinned = nullptr;
    ASSERT_EQ(cudaMalloc(&d0, 256), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&d1, 256), cudaSuccess);
    ASSERT_EQ(cudaMallocHost(&pinned, 256), cudaSuccess);
    // Twice the size of the device blocks, so that the 257-byte case can only be refused for its
    // device side.
    std::vector<char> host(512);
    struct Case {
        const char * name;
        void * dst;
        const void * src;
        size_t n;
        cudaMemcpyKind kind;
        cudaError_t want;
    };
    // The sizes sit on the edges: the tail case covers bytes 200 to 255 of 256 and passes, while
    // 257 bytes from the start is one too many.
    const Case cases[] = {
        {"host to device", d0, host.data(), 256, cudaMemcpyHostToDevice, cudaSuccess},
        {"pinned to device", d1, pinned, 256, cudaMemcpyHostToDevice, cudaSuccess},
        {"device to host", host.data(), d0, 256, cudaMemcpyDeviceToHost, cudaSuccess},
        {"device to device across devices", d1, d0, 256, cudaMemcpyDeviceToDevice, cudaSuccess},
        {"inferred kind", d0, host.data(), 256, cudaMemcpyDefault, cudaSuccess},
        {"a tail inside the allocation", static_cast<char *>(d0) + 200, host.data(), 56, cudaMemcpyHostToDevice,
         cudaSuccess},
        {"host to device from device memory", d0, d1, 16, cudaMemcpyHostToDevice, cudaErrorInvalidMemcpyDirection},
        {"device to host into device memory", d1, d0, 16, cudaMemcpyDeviceToHost, cudaErrorInvalidMemcpyDirection},
        {"device to device from host memory", d0, host.data(), 16, cudaMemcpyDeviceToDevice,
         cudaErrorInvalidMemcpyDirection},
        {"host to host into device memory", d0, host.data(), 16, cudaMemcpyHostToHost, cudaErrorInvalidMemcpyDirection},
        {"past the end of the allocation", d0, host.data(), 257, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {"a null source", d0, nullptr, 16, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // The fault list keeps growing over the cases, so the check compares the growth: one entry
        // for a refused copy, none for a good one.
        const size_t faults = lectern_emu_faults().size();
        EXPECT_EQ(cudaMemcpyAsync(c.dst, c.src, c.n, c.kind, nullptr), c.want);
        // Reading the last error also clears it, so a failed case cannot leak its error into the
        // next one.
        EXPECT_EQ(cudaGetLastError(), c.want);
        EXPECT_EQ(lectern_emu_faults().size() - faults, c.want == cudaSuccess ? 0u : 1u);
    }
    // Memsets check the stream's device.
    EXPECT_EQ(cudaMemsetAsync(d1, 0, 256, nullptr), cudaSuccess);
    // The null stream means the legacy stream of the current device, here device 1, so a range
    // that is valid on device 0 is still refused.
    EXPECT_EQ(cudaMemsetAsync(d0, 0, 256, nullptr), cudaErrorInvalidValue);
    EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
    // Grants device 0, now current, the use of device 1's memory. The grant has a direction: d1
    // becomes accessible from device 0, but d0 does not from device 1.
    EXPECT_EQ(cudaDeviceEnablePeerAccess(1, 0), cudaSuccess);
    EXPECT_EQ(cudaDeviceEnablePeerAccess(1, 0), cudaErrorPeerAccessAlreadyEnabled);
    EXPECT_TRUE(lectern_emu_device_accessible(d1, 256, 0));
    EXPECT_FALSE(lectern_emu_device_accessible(d0, 256, 1));
    EXPECT_EQ(cudaFree(host.data()), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(d0), cudaSuccess);
    EXPECT_EQ(cudaFree(d1), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
    // Freed blocks must be taken off the count of the device that owned them, whichever device is
    // current at the time of the free.
    EXPECT_EQ(lectern_emu_memory_used(0) + lectern_emu_memory_used(1), 0u);
}

// Eager mode runs the enqueued write before the enqueue returns. The expected output holds the
// first message but not the second, which pins the crash to the plain host write and not to the
// setup or the stream work.
TEST(CudaEmuMemory, HostCodeCannotTouchDeviceMemory) {
    EXPECT_DEATH(
        {
            two_devices();
            void * p = nullptr;
            cudaMalloc(&p, 64);
            // Stream work may (the window is open while it runs).
            lectern_emu_stream_enqueue(nullptr, [p] { static_cast<volatile char *>(p)[0] = 1; });
            fprintf(stderr, "stream work wrote\n");
            static_cast<volatile char *>(p)[0] = 2;
            fprintf(stderr, "host code wrote\n");
        },
        testing::AllOf(testing::HasSubstr("stream work wrote\n"), testing::Not(testing::HasSubstr("host code wrote"))));
}

// The poison byte is 0xff, and a float with all bits set is a NaN, so a kernel that reads memory
// before writing it gives results that stand out.
TEST(CudaEmuMemory, FreshDeviceMemoryIsPoisoned) {
    two_devices();
    void * p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 64), cudaSuccess);
    float f[16];
    ASSERT_EQ(cudaMemcpy(f, p, sizeof f, cudaMemcpyDeviceToHost), cudaSuccess);
    for (float x : f) EXPECT_TRUE(std::isnan(x));
    cudaFree(p);
}

// Covers the two ways an allocation can fail, a full device and an injected error, and then a
// configuration without devices.
TEST(CudaEmuMemory, AllocationsAreBoundByTheDeviceAndInjectedFailures) {
    lectern_emu_configure({dev(1)}, lectern_emu_streams::eager);
    void *a = nullptr, *b = nullptr;
    EXPECT_EQ(cudaMalloc(&a, size_t(1) << 29), cudaSuccess);
    // Half of the 1 GiB is taken, so 2^29 + 1 bytes is one byte more than what is left. The free
    // size read below also shows that the refused call was not charged.
    EXPECT_EQ(cudaMalloc(&b, (size_t(1) << 29) + 1), cudaErrorMemoryAllocation);
    size_t free = 0, total = 0;
    EXPECT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
    EXPECT_EQ(total, size_t(1) << 30);
    EXPECT_EQ(free, size_t(1) << 29);
    lectern_emu_fail("cudaMalloc", cudaErrorMemoryAllocation, 1, 1);  // the second call fails, once
    EXPECT_EQ(cudaMalloc(&b, 16), cudaSuccess);
    cudaFree(b);
    EXPECT_EQ(cudaMalloc(&b, 16), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaMalloc(&b, 16), cudaSuccess);
    cudaFree(b);
    cudaFree(a);
    int n = -1;
    // A negative count does not run out: the call keeps failing until the next configuration
    // clears the injections.
    lectern_emu_fail("cudaGetDeviceCount", cudaErrorInsufficientDriver, 0, -1);
    EXPECT_EQ(cudaGetDeviceCount(&n), cudaErrorInsufficientDriver);
    EXPECT_EQ(cudaGetDeviceCount(&n), cudaErrorInsufficientDriver);
    // With no devices the count succeeds and writes 0 over the -1 that n started with, while an
    // allocation reports that there is no device.
    lectern_emu_configure({}, lectern_emu_streams::eager);
    EXPECT_EQ(cudaGetDeviceCount(&n), cudaSuccess);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(cudaMalloc(&a, 16), cudaErrorNoDevice);
}

// Deferred streams: work runs only when a synchronising call needs it, in an order that the seed
// chooses within stream order and event waits.
TEST(CudaEmuStreams, DeferredOrderKeepsStreamOrderAndEventWaits) {
    // Collects the distinct interleavings over 40 seeds, to show at the end that the seed really
    // has an effect.
    std::set<std::vector<int>> orders;
    for (uint64_t seed = 0; seed < 40; ++seed) {
        lectern_emu_configure({dev(1)}, lectern_emu_streams::deferred, seed);
        cudaStream_t s1, s2;
        cudaEvent_t e;
        ASSERT_EQ(cudaStreamCreateWithFlags(&s1, cudaStreamNonBlocking), cudaSuccess);
        ASSERT_EQ(cudaStreamCreateWithFlags(&s2, cudaStreamNonBlocking), cudaSuccess);
        ASSERT_EQ(cudaEventCreateWithFlags(&e, cudaEventDisableTiming), cudaSuccess);
        // The queued work holds a reference to this vector, so it must all have run before the
        // iteration ends; the device synchronise below sees to that.
        std::vector<int> order;
        for (int i = 0; i < 3; ++i) lectern_emu_stream_enqueue(s1, [&order, i] { order.push_back(i); });
        // Splits the work of s1: 0 to 2 come before the record and 10 to 12 after it, so a wait on
        // the event covers the first three and leaves the others free.
        cudaEventRecord(e, s1);
        for (int i = 10; i < 13; ++i) lectern_emu_stream_enqueue(s1, [&order, i] { order.push_back(i); });
        lectern_emu_stream_enqueue(s2, [&order] { order.push_back(100); });
        // Holds back what follows on s2. The 100 queued earlier may run at any point, but 200 has
        // to come after the record on s1 and so after 2.
        cudaStreamWaitEvent(s2, e, 0);
        lectern_emu_stream_enqueue(s2, [&order] { order.push_back(200); });
        EXPECT_TRUE(order.empty()) << "deferred work ran before anything waited for it";
        ASSERT_EQ(cudaStreamSynchronize(s2), cudaSuccess);
        // s2 is done; s1 at least up to its record.
        auto at = [&](int v) { return std::find(order.begin(), order.end(), v) - order.begin(); };
        // For a value that has not run, the lookup gives the size of the vector, so being below
        // the size means that 200 did run.
        ASSERT_LT(at(200), long(order.size()));
        EXPECT_LT(at(2), at(200));
        EXPECT_LT(at(0), at(1));
        EXPECT_LT(at(1), at(2));
        cudaDeviceSynchronize();
        // Three before the record, three after it and two on s2 make eight: nothing is lost or run
        // twice.
        ASSERT_EQ(order.size(), 8u);
        EXPECT_LT(at(10), at(11));
        EXPECT_LT(at(11), at(12));
        orders.insert(order);
        cudaEventDestroy(e);
        cudaStreamDestroy(s1);
        cudaStreamDestroy(s2);
    }
    EXPECT_GT(orders.size(), 3u) << "the seed should vary the interleaving";
}

// Seed 0 stands for eager mode and seeds 1 to 10 are deferred. Pageable host memory must behave
// the same in both: the source is read at the call, and a destination is filled by the time the
// call returns.
TEST(CudaEmuStreams, CopiesFollowTheirStreamsAndHostMemoryKind) {
    int stale = 0;
    for (uint64_t seed = 0; seed < 11; ++seed) {
        const lectern_emu_streams mode = seed == 0 ? lectern_emu_streams::eager : lectern_emu_streams::deferred;
        lectern_emu_configure({dev(1)}, mode, seed);
        cudaStream_t s;
        cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking);
        void * d = nullptr;
        cudaMalloc(&d, 64);
        std::vector<char> src(64, 5), dst(64, 0);
        cudaMemcpyAsync(d, src.data(), 64, cudaMemcpyHostToDevice, s);
        src.assign(64, 9);  // pageable source: taken at the call
        // A synchronous copy on the legacy stream does not wait for a non-blocking stream: deferred,
        // it may see the memory before the copy (still poisoned).
        std::vector<char> early(64, 0);
        cudaMemcpy(early.data(), d, 64, cudaMemcpyDeviceToHost);
        EXPECT_TRUE(early[0] == 5 || (mode == lectern_emu_streams::deferred && early[0] == char(0xff)));
        // Counts the runs in which the legacy stream got ahead of the queued copy. Eager runs add
        // nothing, as there the copy is finished before the next call.
        stale += early[0] != 5;
        // To pageable memory the copy is done when the call returns.
        cudaMemcpyAsync(dst.data(), d, 64, cudaMemcpyDeviceToHost, s);
        EXPECT_EQ(dst[63], 5);
        cudaStreamDestroy(s);
        cudaFree(d);
    }
    EXPECT_GT(stale, 0) << "some seed should run the legacy stream first";
}

// Streams and events belong to the device that was current when they were made. Work and records
// from another device are refused, but a wait on a foreign event is allowed.
TEST(CudaEmuStreams, WorkBelongsToTheCurrentDevicesStreams) {
    two_devices();
    cudaStream_t s0;
    cudaEvent_t e0;
    cudaStreamCreateWithFlags(&s0, cudaStreamNonBlocking);
    cudaEventCreate(&e0);
    cudaSetDevice(1);
    bool ran = false;
    // The refused work must be dropped and not queued for later, which the flag checks.
    EXPECT_EQ(lectern_emu_stream_enqueue(s0, [&] { ran = true; }), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
    EXPECT_FALSE(ran);
    cudaStream_t s1;
    cudaStreamCreateWithFlags(&s1, cudaStreamNonBlocking);
    EXPECT_EQ(cudaEventRecord(e0, s1), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamWaitEvent(s1, e0, 0), cudaSuccess);  // waits may cross devices
    EXPECT_EQ(lectern_emu_stream_device(s0), 0);
    // The null stream has no fixed device: it resolves to the legacy stream of whichever device is
    // current, now device 1.
    EXPECT_EQ(lectern_emu_stream_device(nullptr), 1);
    // The record above was refused, so the event was never recorded, and such an event counts as
    // complete.
    EXPECT_EQ(cudaEventQuery(e0), cudaSuccess);
}

// Walks through the order that mapped memory needs: create, reserve, map, grant access. Copies are
// tried between the steps and must fail until the last one is done. Device 0 lacks the support and
// device 1 has it.
TEST(CudaEmuDriver, VirtualMemoryNeedsMappingAndAccess) {
    lectern_emu_configure({dev(1, false), dev(1)}, lectern_emu_streams::eager);
    void * fn = nullptr;
    cudaDriverEntryPointQueryResult status;
    ASSERT_EQ(cudaGetDriverEntryPointByVersion("cuMemCreate", &fn, CUDA_VERSION, cudaEnableDefault, &status), cudaSuccess);
    EXPECT_EQ(status, cudaDriverEntryPointSuccess);
    // The lookup must hand out the emulation's own function, so that callers who load the driver
    // by name end up in the same registry as direct calls.
    EXPECT_EQ(fn, reinterpret_cast<void *>(&cuMemCreate));
    cudaGetDriverEntryPointByVersion("cuNothing", &fn, CUDA_VERSION, cudaEnableDefault, &status);
    EXPECT_EQ(status, cudaDriverEntryPointSymbolNotFound);

    CUmemAllocationProp prop = {};
    prop.type = CU_MEM_ALLOCATION_TYPE_PINNED;
    prop.location.type = CU_MEM_LOCATION_TYPE_DEVICE;
    size_t gran = 0;
    prop.location.id = 0;
    EXPECT_EQ(cuMemGetAllocationGranularity(&gran, &prop, CU_MEM_ALLOC_GRANULARITY_RECOMMENDED), CUDA_ERROR_NOT_SUPPORTED);
    prop.location.id = 1;
    ASSERT_EQ(cuMemGetAllocationGranularity(&gran, &prop, CU_MEM_ALLOC_GRANULARITY_RECOMMENDED), CUDA_SUCCESS);
    EXPECT_EQ(gran, size_t(2) << 20);
    CUmemGenericAllocationHandle h;
    // Sizes must be multiples of the granularity, here 2 MiB, so one byte more is refused.
    EXPECT_EQ(cuMemCreate(&h, gran + 1, &prop, 0), CUDA_ERROR_INVALID_VALUE);
    ASSERT_EQ(cuMemCreate(&h, 2 * gran, &prop, 0), CUDA_SUCCESS);
    CUdeviceptr base = 0;
    ASSERT_EQ(cuMemAddressReserve(&base, 8 * gran, 0, 0, 0), CUDA_SUCCESS);
    std::vector<char> host(2 * gran, 3);
    // The addresses are reserved but have no memory behind them yet.
    EXPECT_EQ(cudaMemcpy((void *) base, host.data(), 16, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    ASSERT_EQ(cuMemMap(base, 2 * gran, 0, h, 0), CUDA_SUCCESS);
    EXPECT_EQ(cuMemRelease(h), CUDA_SUCCESS);  // the mapping keeps it
    EXPECT_EQ(lectern_emu_memory_used(1), 2 * gran);
    // Mapped by now, but without access granted the range is still refused.
    EXPECT_EQ(cudaMemcpy((void *) base, host.data(), 16, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    CUmemAccessDesc access = {};
    access.location.type = CU_MEM_LOCATION_TYPE_DEVICE;
    access.location.id = 1;
    access.flags = CU_MEM_ACCESS_FLAGS_PROT_READWRITE;
    ASSERT_EQ(cuMemSetAccess(base, 2 * gran, &access, 1), CUDA_SUCCESS);
    EXPECT_EQ(cudaMemcpy((void *) (base + gran), host.data(), gran, cudaMemcpyHostToDevice), cudaSuccess);
    // The mapping is two granules long and the copy starts one granule in, so it would run one
    // byte past the mapped part. The host vector is long enough, so the device side is the reason.
    EXPECT_EQ(cudaMemcpy((void *) (base + gran), host.data(), gran + 1, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    EXPECT_TRUE(lectern_emu_device_accessible((void *) base, 2 * gran, 1));
    EXPECT_FALSE(lectern_emu_device_accessible((void *) base, 2 * gran, 0));
    // A second mapping right after the first: one range across both.
    CUmemGenericAllocationHandle h2;
    ASSERT_EQ(cuMemCreate(&h2, gran, &prop, 0), CUDA_SUCCESS);
    ASSERT_EQ(cuMemMap(base + 2 * gran, gran, 0, h2, 0), CUDA_SUCCESS);
    ASSERT_EQ(cuMemSetAccess(base + 2 * gran, gran, &access, 1), CUDA_SUCCESS);
    // Covers the second granule of the first mapping and the whole of the second one, so the check
    // has to walk from one mapping to the next.
    EXPECT_EQ(cudaMemcpy((void *) (base + gran), host.data(), 2 * gran, cudaMemcpyHostToDevice), cudaSuccess);
    const char * text = nullptr;
    EXPECT_EQ(cuGetErrorString(CUDA_ERROR_OUT_OF_MEMORY, &text), CUDA_SUCCESS);
    EXPECT_STREQ(text, "out of memory");
}

// The products against a plain double-precision loop: f32 within 1e-5 relative, f16 results within
// the rounding of one half-precision value.
TEST(CudaEmuCublas, ProductsMatchAPlainLoop) {
    // Deferred mode shows that the products are ordered with the copies on the handle's stream,
    // and not merely run at the call.
    for (lectern_emu_streams mode : {lectern_emu_streams::eager, lectern_emu_streams::deferred}) {
        lectern_emu_configure({dev(1)}, mode, 3);
        cublasHandle_t h;
        ASSERT_EQ(cublasCreate_v2(&h), CUBLAS_STATUS_SUCCESS);
        cudaStream_t s;
        cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking);
        ASSERT_EQ(cublasSetStream_v2(h, s), CUBLAS_STATUS_SUCCESS);
        const int m = 5, n = 3, k = 7;
        std::vector<float> A(k * m), B(k * n), C(m * n, 0.0f);  // A stored k x m (transposed), B k x n
        // Small quarters from -1.25 to 1.25, exact in binary. The thirds in B are not, so its
        // half-precision copy is really rounded.
        for (size_t i = 0; i < A.size(); ++i) A[i] = float(int(i % 11) - 5) / 4.0f;
        for (size_t i = 0; i < B.size(); ++i) B[i] = float(int(i % 7) - 3) / 3.0f;
        std::vector<uint16_t> Bh(B.size());
        for (size_t i = 0; i < B.size(); ++i) Bh[i] = lectern::core::fp32_to_fp16(B[i]);
        void *dA, *dB, *dBh, *dC, *dCh;
        cudaMalloc(&dA, A.size() * 4);
        cudaMalloc(&dB, B.size() * 4);
        cudaMalloc(&dBh, B.size() * 2);
        cudaMalloc(&dC, C.size() * 4);
        cudaMalloc(&dCh, C.size() * 2);
        cudaMemcpy(dA, A.data(), A.size() * 4, cudaMemcpyHostToDevice);
        cudaMemcpy(dB, B.data(), B.size() * 4, cudaMemcpyHostToDevice);
        cudaMemcpy(dBh, Bh.data(), Bh.size() * 2, cudaMemcpyHostToDevice);
        // With beta zero the old content of C must not be read. The output blocks are fresh and
        // hold NaN poison, so a product that did read them would fail the comparison.
        const float alpha = 1.0f, beta = 0.0f;
        // C = A^T B, with A as k x m column-major at lda k.
        ASSERT_EQ(cublasSgemm_v2(h, CUBLAS_OP_T, CUBLAS_OP_N, m, n, k, &alpha, (const float *) dA, k,
                                 (const float *) dB, k, &beta, (float *) dC, m),
                  CUBLAS_STATUS_SUCCESS);
        // Mixed types: A is f32 while B and the result are f16, with the arithmetic done in f32.
        ASSERT_EQ(cublasGemmEx(h, CUBLAS_OP_T, CUBLAS_OP_N, m, n, k, &alpha, dA, CUDA_R_32F, k, dBh, CUDA_R_16F, k,
                               &beta, dCh, CUDA_R_16F, m, CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT),
                  CUBLAS_STATUS_SUCCESS);
        std::vector<uint16_t> Ch(C.size());
        // Queued on the stream that the handle uses, so the copies come after both products; being
        // to pageable memory, they are complete on return.
        cudaMemcpyAsync(C.data(), dC, C.size() * 4, cudaMemcpyDeviceToHost, s);
        cudaMemcpyAsync(Ch.data(), dCh, Ch.size() * 2, cudaMemcpyDeviceToHost, s);
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < m; ++i) {
                double ref = 0;
                // Column i of the stored A is row i of its transpose: for i = 2 and l = 3 the
                // element is 3 + 2 * 7 = 17.
                for (int l = 0; l < k; ++l) ref += double(A[l + i * k]) * double(B[l + j * k]);
                EXPECT_NEAR(C[i + j * m], ref, 1e-5 * std::max(1.0, std::fabs(ref))) << i << "," << j;
                // Half precision stores 10 fraction bits, so 1/1024 is one step at 1.0. For
                // results below 1 the bound stays absolute, as in the f32 check.
                EXPECT_NEAR(lectern::core::fp16_to_fp32(Ch[i + j * m]), ref, std::max(1.0, std::fabs(ref)) / 1024)
                    << i << "," << j;
            }
        }
        // Operands must be the handle's device's memory.
        std::vector<float> host(64);
        // The first operand is ordinary host memory, which has to be refused although the sizes
        // fit.
        EXPECT_EQ(cublasSgemm_v2(h, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, &alpha, host.data(), 2, (const float *) dB, 2,
                                 &beta, (float *) dC, 2),
                  CUBLAS_STATUS_INVALID_VALUE);
        EXPECT_EQ(cublasSetMathMode(h, CUBLAS_TF32_TENSOR_OP_MATH), CUBLAS_STATUS_SUCCESS);
        EXPECT_EQ(lectern_emu_cublas_math(h), CUBLAS_TF32_TENSOR_OP_MATH);
        EXPECT_STREQ(cublasGetStatusString(CUBLAS_STATUS_NOT_SUPPORTED), "CUBLAS_STATUS_NOT_SUPPORTED");
        cublasDestroy_v2(h);
    }
}
