// Device buffer types and buffers, the pinned host type, the backend object and the registry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "cuda_fixture.h"
#include "ggml-cuda/buffer.h"
#include "ggml-cuda/extra.h"
#include "ggml/backend/registry.h"

TEST(CudaBuffer, DeviceBufferTypesByNumber) {
    const int n = cuda_test::start();
    // Starts below the first valid number and runs to two past the last, so both ends of the range
    // are tested. With no device n is 0 and the loop still checks that the answer is null.
    for (int d = -1; d <= n + 1 && d < GGML_CUDA_MAX_DEVICES; ++d) {
        ggml_backend_buffer_type_t buft = ggml_backend_cuda_buffer_type(d);
        if (d < 0 || d >= n) {
            EXPECT_EQ(buft, nullptr) << "device " << d << " of " << n;
            continue;
        }
        ASSERT_NE(buft, nullptr);
        EXPECT_EQ(buft, ggml_backend_cuda_buffer_type(d));  // one record per device
        EXPECT_EQ(std::string(ggml_backend_buft_name(buft)), "CUDA" + std::to_string(d));
        EXPECT_EQ(ggml_backend_buft_get_alignment(buft), 128u);
        EXPECT_FALSE(ggml_backend_buft_is_host(buft));
    }
}

TEST(CudaBuffer, AllocationSizePadsQuantizedRowsTo512Values) {
    CUDA_TEST_NEEDS(1);
    ggml_backend_buffer_type_t buft = ggml_backend_cuda_buffer_type(0);
    struct Case {
        ggml_type type;
        int64_t ne0, ne1;
        // Bytes expected beyond ggml_nbytes. They are added once for the tensor and not per row:
        // ten rows of 4000 q4_0 values need the same 54 bytes as one row would.
        size_t extra;
    };
    // The last row is filled up to a multiple of 512 values. For q8_0, 32 values lack 480, which
    // is 15 blocks of 34 bytes; for Q4_K, 256 values lack 256, one block of 144 bytes. A row of
    // 4096 is already a multiple, and the float types get no padding whatever their length.
    const Case cases[] = {
        {GGML_TYPE_Q4_0, 4096, 10, 0},
        {GGML_TYPE_Q4_0, 4000, 10, 54},  // 96 more values: 3 blocks of 18 bytes
        {GGML_TYPE_Q8_0, 32, 3, 15 * 34},
        {GGML_TYPE_Q4_K, 256, 2, 144},
        {GGML_TYPE_F32, 4000, 10, 0},
        {GGML_TYPE_F16, 33, 1, 0},
    };
    for (const Case & c : cases) {
        cuda_test::records r;
        ggml_tensor * t = ggml_new_tensor_2d(r.ctx, c.type, c.ne0, c.ne1);
        EXPECT_EQ(ggml_backend_buft_get_alloc_size(buft, t), ggml_nbytes(t) + c.extra)
            << ggml_type_name(c.type) << " " << c.ne0;
    }
}

TEST(CudaBuffer, QuantizedPaddingIsZeroedAtInitialisation) {
    CUDA_TEST_NEEDS(1);
    cuda_test::records r;
    ggml_tensor * t = ggml_new_tensor_2d(r.ctx, GGML_TYPE_Q4_0, 4000, 10);
    cuda_test::placed p(r.ctx, ggml_backend_cuda_buffer_type(0));
    ASSERT_NE(p.buffer, nullptr);
    // Wait for queued device work first, so that the raw read below cannot overtake the zeroing.
    cuda_test::sync_all();
    // New device memory holds 0xff bytes; the 54 bytes after the tensor are zero now.
    std::vector<uint8_t> pad(54, 0xee);
    // Reads past the end of the tensor, which ggml_backend_tensor_get would refuse, so it calls
    // cudaMemcpy directly. The address still lies inside the buffer because the allocation size
    // includes the padding. The host bytes start as 0xee, so a copy that wrote nothing would fail
    // the comparison.
    ASSERT_EQ(cudaMemcpy(pad.data(), (const char *) t->data + ggml_nbytes(t), pad.size(), cudaMemcpyDeviceToHost),
              cudaSuccess);
    EXPECT_EQ(pad, std::vector<uint8_t>(54, 0));
    EXPECT_EQ(t->backend, GGML_BACKEND_GPU);
}

TEST(CudaBuffer, ViewsShareTheRecordOnlyAtOffsetZero) {
    CUDA_TEST_NEEDS(1);
    cuda_test::records r;
    ggml_tensor * t = ggml_new_tensor_1d(r.ctx, GGML_TYPE_F32, 256);
    cuda_test::placed p(r.ctx, ggml_backend_cuda_buffer_type(0));
    ASSERT_NE(p.buffer, nullptr);
    ggml_tensor * v0 = ggml_view_1d(r.ctx, t, 16, 0);
    ggml_tensor * v64 = ggml_view_1d(r.ctx, t, 16, 64);
    // The views were made after the buffer was placed, so nothing has initialised them yet. They
    // need this call before their extra and backend fields can be used.
    ggml_backend_view_init(p.buffer, v0);
    ggml_backend_view_init(p.buffer, v64);
    EXPECT_EQ(v0->extra, t->extra);
    EXPECT_EQ(v0->backend, GGML_BACKEND_GPU);
    ASSERT_NE(v64->extra, nullptr);
    EXPECT_NE(v64->extra, t->extra);
    // The view offset is in bytes, so 64 means element 16 of the f32 tensor. A record shared with
    // t would give t's own address here, which is why a view at an offset needs a record of its
    // own.
    EXPECT_EQ(ggml_cuda_data_on(v64, 0), static_cast<char *>(t->data) + 64);
    EXPECT_EQ(ggml_cuda_data_on(t, 0), t->data);
    EXPECT_EQ(v64->backend, GGML_BACKEND_GPU);
}

TEST(CudaBuffer, EveryLiveTensorHasARecordOfItsOwn) {
    CUDA_TEST_NEEDS(1);
    // More tensors than the 8192 records a ring would hold.
    const int count = 9000;
    // A few records more than the tensors made below.
    cuda_test::records r(count + 8);
    std::vector<ggml_tensor *> ts;
    for (int i = 0; i < count; ++i) {
        ts.push_back(ggml_new_tensor_1d(r.ctx, GGML_TYPE_F32, 1));
    }
    cuda_test::placed p(r.ctx, ggml_backend_cuda_buffer_type(0));
    ASSERT_NE(p.buffer, nullptr);
    // A set drops duplicates, so its size equals count only if no two tensors share a record. In a
    // ring of 8192 the tensors from number 8192 on would reuse the first 808 records.
    std::set<const void *> records;
    for (ggml_tensor * t : ts) {
        records.insert(t->extra);
        // Catches a record that a later tensor has overwritten, as it would then hold that
        // tensor's address.
        ASSERT_EQ(ggml_cuda_data_on(t, 0), t->data);
    }
    EXPECT_EQ(records.size(), size_t(count));
}

TEST(CudaBuffer, AllocationEdges) {
    CUDA_TEST_NEEDS(1);
    ggml_backend_buffer_type_t buft = ggml_backend_cuda_buffer_type(0);
    // Usage is compared with this starting value and not with zero, since earlier tests may have
    // left memory in use.
    const size_t used = lectern_emu_memory_used(0);
    // A size of zero is not an error: the request is raised to one byte, and freeing the buffer
    // gives that byte back.
    ggml_backend_buffer_t empty = ggml_backend_buft_alloc_buffer(buft, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(lectern_emu_memory_used(0), used + 1);  // a buffer always has memory of its own
    EXPECT_EQ(std::string(ggml_backend_buffer_name(empty)), "CUDA0");
    ggml_backend_buffer_free(empty);
    EXPECT_EQ(lectern_emu_memory_used(0), used);

    // Makes the emulator fail cudaMalloc, so the error path runs without using up the memory.
    lectern_emu_fail("cudaMalloc", cudaErrorMemoryAllocation);
    testing::internal::CaptureStderr();
    // 3 << 20 bytes is the 3.00 MiB named in the message. The failure is reported by a null buffer
    // and a line on stderr, and the process goes on.
    ggml_backend_buffer_t none = ggml_backend_buft_alloc_buffer(buft, size_t(3) << 20);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(none, nullptr);
    EXPECT_NE(err.find("ggml_backend_cuda_buffer_type_alloc_buffer: allocating 3.00 MiB on device 0: cudaMalloc failed: "),
              std::string::npos)
        << err;
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // the failure does not linger
}

TEST(CudaBuffer, BlockingCopiesThroughADeviceBuffer) {
    CUDA_TEST_NEEDS(1);
    const int n = g_device_count;
    // Two contexts, because a context is placed as a whole in one buffer and the two tensors may
    // belong on different devices.
    cuda_test::records r0, r1;
    ggml_tensor * a = ggml_new_tensor_1d(r0.ctx, GGML_TYPE_F32, 300);
    ggml_tensor * b = ggml_new_tensor_1d(r1.ctx, GGML_TYPE_F32, 300);
    cuda_test::placed pa(r0.ctx, ggml_backend_cuda_buffer_type(0));
    cuda_test::placed pb(r1.ctx, ggml_backend_cuda_buffer_type(n - 1));  // another device where there is one
    const std::vector<float> x = cuda_test::random_floats(300, 3);
    cuda_test::put(a, x.data());
    std::vector<float> part(100);
    // Offset and size are in bytes: 400 and 400 select floats 100 to 199.
    ggml_backend_tensor_get(a, part.data(), 400, 400);
    EXPECT_EQ(part, std::vector<float>(x.begin() + 100, x.begin() + 200));

    EXPECT_TRUE(ggml_backend_buffer_copy_tensor(a, b));
    std::vector<float> got(300);
    ggml_backend_tensor_get(b, got.data(), 0, sizeof(float) * 300);
    EXPECT_EQ(got, x);

    // Clears the whole buffer through its own interface. got still holds x at this point, so the
    // zeros compared below must have come from the device.
    ggml_backend_buffer_clear(pb.buffer, 0);
    ggml_backend_tensor_get(b, got.data(), 0, sizeof(float) * 300);
    EXPECT_EQ(got, std::vector<float>(300, 0.0f));
}

TEST(CudaBufferDeathTest, CopiesOfDifferentSizesStop) {
    CUDA_TEST_NEEDS(1);
    cuda_test::records r;
    ggml_tensor * a = ggml_new_tensor_1d(r.ctx, GGML_TYPE_F32, 64);
    ggml_tensor * b = ggml_new_tensor_1d(r.ctx, GGML_TYPE_F32, 32);
    cuda_test::placed p(r.ctx, ggml_backend_cuda_buffer_type(0));
    // 64 floats against 32, so 256 bytes against 128. The sizes are compared before anything is
    // copied.
    EXPECT_DEATH(ggml_backend_buffer_copy_tensor(a, b), "ggml_nbytes\\(src\\) == ggml_nbytes\\(dst\\)");
}

TEST(CudaBuffer, HostBufferTypeFallsBackToCpuBuffers) {
    cuda_test::start();
    ggml_backend_buffer_type_t host = ggml_backend_cuda_host_buffer_type();
    ASSERT_EQ(host, ggml_backend_cuda_host_buffer_type());
    EXPECT_EQ(std::string(ggml_backend_buft_name(host)), "CUDA_Host");
    EXPECT_TRUE(ggml_backend_buft_is_host(host));
    EXPECT_EQ(ggml_backend_buft_get_alignment(host), ggml_backend_buft_get_alignment(ggml_backend_cpu_buffer_type()));

    // Set for this one allocation and removed right after, so the pinned case below runs without
    // it. The host type was obtained earlier, which shows that the variable is read at allocation
    // and not when the type is made.
    setenv("GGML_CUDA_NO_PINNED", "", 1);
    ggml_backend_buffer_t plain = ggml_backend_buft_alloc_buffer(host, 4096);
    unsetenv("GGML_CUDA_NO_PINNED");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(std::string(ggml_backend_buffer_name(plain)), "CPU");
    // The fallback buffer reports the CPU type and not the host type it was asked from, so a
    // caller must not assume that a buffer has the type it requested.
    EXPECT_EQ(ggml_backend_buffer_get_type(plain), ggml_backend_cpu_buffer_type());
    ggml_backend_buffer_free(plain);

    // Pinned memory comes from the CUDA runtime, so this half needs a device, while the fallback
    // above is tested without one.
    if (cuda_test::start() > 0) {
        ggml_backend_buffer_t pinned = ggml_backend_buft_alloc_buffer(host, 4096);
        ASSERT_NE(pinned, nullptr);
        EXPECT_EQ(std::string(ggml_backend_buffer_name(pinned)), "CUDA_Host");
        EXPECT_EQ(ggml_backend_buffer_get_type(pinned), host);
        memset(ggml_backend_buffer_get_base(pinned), 1, 4096);  // host memory
        ggml_backend_buffer_free(pinned);
    }
}

TEST(CudaBackend, InitChecksTheDeviceAndMakesItTheMainDevice) {
    const int n = cuda_test::start();
    testing::internal::CaptureStderr();
    // n is the first number past the end, so it is invalid even when there are no devices. Both
    // bad numbers return null and print a message.
    EXPECT_EQ(ggml_backend_cuda_init(n), nullptr);
    EXPECT_EQ(ggml_backend_cuda_init(-1), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ggml_backend_cuda_init: error: invalid device " + std::to_string(n) + "\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("ggml_backend_cuda_init: error: invalid device -1\n"), std::string::npos) << err;
    if (n == 0) {
        return;
    }
    // ggml_backend_cuda_init changes this global as a side effect, so the old value is kept for
    // the end of the test.
    const int main_before = g_main_device;
    ggml_backend_t last = ggml_backend_cuda_init(n - 1);
    ASSERT_NE(last, nullptr);
    EXPECT_TRUE(ggml_backend_is_cuda(last));
    EXPECT_FALSE(ggml_backend_is_cuda(nullptr));
    EXPECT_EQ(std::string(ggml_backend_name(last)), "CUDA" + std::to_string(n - 1));
    EXPECT_EQ(ggml_backend_get_default_buffer_type(last), ggml_backend_cuda_buffer_type(n - 1));
    EXPECT_EQ(g_main_device, n - 1);
    EXPECT_TRUE(ggml_backend_buft_supports_backend(ggml_backend_cuda_buffer_type(n - 1), last));
    // A buffer type serves the backend of its own device alone. Device 0's type therefore fits the
    // last device's backend just when there is a single device.
    EXPECT_EQ(ggml_backend_buft_supports_backend(ggml_backend_cuda_buffer_type(0), last), n == 1);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    EXPECT_FALSE(ggml_backend_is_cuda(cpu));
    EXPECT_FALSE(ggml_backend_buft_supports_backend(ggml_backend_cuda_buffer_type(0), cpu));
    ggml_backend_free(cpu);
    ggml_backend_free(last);
    // Freeing a backend does not put the main device back. Initialising the old one again does,
    // and that backend can be freed at once.
    ggml_backend_free(ggml_backend_cuda_init(main_before));
    EXPECT_EQ(g_main_device, main_before);
}

TEST(CudaBackend, AsynchronousCopiesRunOnStreamZero) {
    CUDA_TEST_NEEDS(1);
    const int n = g_device_count;
    ggml_backend_t backend = ggml_backend_cuda_init(0);
    cuda_test::records r0, r1, rh;
    ggml_tensor * a = ggml_new_tensor_1d(r0.ctx, GGML_TYPE_F32, 64);
    ggml_tensor * b = ggml_new_tensor_1d(r0.ctx, GGML_TYPE_F32, 64);
    ggml_tensor * far = ggml_new_tensor_1d(r1.ctx, GGML_TYPE_F32, 64);
    cuda_test::placed p0(r0.ctx, ggml_backend_cuda_buffer_type(0));
    cuda_test::placed p1(r1.ctx, ggml_backend_cuda_buffer_type(n - 1));
    const std::vector<float> x = cuda_test::random_floats(64, 5);
    // The upload, the copy and the download are queued with no wait between them, so the result is
    // right only if one stream keeps their order. x and got must stay alive, and got must not be
    // read, until the synchronize below.
    ggml_backend_tensor_set_async(backend, a, x.data(), 0, sizeof(float) * 64);
    EXPECT_TRUE(backend->iface.cpy_tensor_async(backend, a, b));
    std::vector<float> got(64, 0.0f);
    ggml_backend_tensor_get_async(backend, b, got.data(), 0, sizeof(float) * 64);
    ggml_backend_synchronize(backend);
    EXPECT_EQ(got, x);

    // From another device: the copy waits for that device's stream 0.
    cuda_test::put(far, x.data());
    // The emulator's counters run on across tests, so the checks below use differences.
    const int records = lectern_emu_calls("cudaEventRecord");
    const int peer_copies = lectern_emu_calls("cudaMemcpyPeerAsync");
    std::vector<float> zeros(64, 0.0f);
    // b already holds x from the first part. Without this reset a copy that did nothing would
    // pass.
    cuda_test::put(b, zeros.data());
    EXPECT_TRUE(backend->iface.cpy_tensor_async(backend, far, b));
    ggml_backend_synchronize(backend);
    // With one device, far lies on device 0 too, and the copy needs neither an event nor a peer
    // transfer. With more, one event makes stream 0 here wait for the source device, and one peer
    // copy moves the data.
    EXPECT_EQ(lectern_emu_calls("cudaEventRecord") - records, n > 1 ? 1 : 0);
    EXPECT_EQ(lectern_emu_calls("cudaMemcpyPeerAsync") - peer_copies, n > 1 ? 1 : 0);
    ggml_backend_tensor_get(b, got.data(), 0, sizeof(float) * 64);
    EXPECT_EQ(got, x);

    // A host source is not the backend's to copy.
    ggml_tensor * h = ggml_new_tensor_1d(rh.ctx, GGML_TYPE_F32, 64);
    std::vector<float> host(64, 9.0f);
    // h gets plain host memory and no buffer. The call has to answer false and leave b untouched,
    // so that the caller can copy another way; the 9s would show up in b if it did not.
    h->data = host.data();
    cuda_test::put(b, zeros.data());
    EXPECT_FALSE(backend->iface.cpy_tensor_async(backend, h, b));
    ggml_backend_tensor_get(b, got.data(), 0, sizeof(float) * 64);
    EXPECT_EQ(got, zeros);
    EXPECT_TRUE(lectern_emu_faults().empty());
    ggml_backend_free(backend);
}

TEST(CudaBackendDeathTest, GraphComputeStopsOnANodeTheDeviceDeclines) {
    CUDA_TEST_NEEDS(1);
    ggml_backend_t backend = ggml_backend_cuda_init(0);
    cuda_test::records r;
    ggml_tensor * a = ggml_new_tensor_1d(r.ctx, GGML_TYPE_F32, 64);
    cuda_test::placed p(r.ctx, ggml_backend_cuda_buffer_type(0));
    // Made after the placement, so the node itself has no device memory. The run must stop at the
    // support check, before it would need any.
    ggml_tensor * s = ggml_sqrt(r.ctx, a);
    ggml_set_name(s, "root");
    ggml_cgraph * gf = ggml_new_graph(r.ctx);
    ggml_build_forward_expand(gf, s);
    EXPECT_DEATH(ggml_backend_graph_compute(backend, gf),
                 "ggml_backend_cuda_graph_compute: error: op not supported root \\(SQRT\\)\n.*GGML_ASSERT: ggml-cuda:[0-9]+: ok");
    // EXPECT_DEATH runs its statement in a child process, so the backend is still alive here and
    // has to be freed.
    ggml_backend_free(backend);
}

TEST(CudaBackend, DevicesAreInTheRegistry) {
    const int n = cuda_test::start();
    const int main_before = g_main_device;
    EXPECT_EQ(ggml_backend_cuda_get_device_count(), n);
    // The start-up registers every device it takes; asking again registers nothing more.
    ASSERT_EQ(lectern_backend_dev_count(), size_t(n));
    EXPECT_EQ(ggml_backend_cuda_reg_devices(), n);
    ASSERT_EQ(lectern_backend_dev_count(), size_t(n));
    for (int i = 0; i < n; ++i) {
        const lectern_backend_device * d = lectern_backend_dev_get(size_t(i));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->number, i);
        EXPECT_EQ(std::string(ggml_backend_reg_get_name(d->reg_index)), "CUDA" + std::to_string(i));
        EXPECT_EQ(ggml_backend_reg_get_default_buffer_type(d->reg_index), ggml_backend_cuda_buffer_type(i));
        // Every initialisation in this loop makes its device the main one, which is why the old
        // main device is restored at the end.
        ggml_backend_t b = ggml_backend_reg_init_backend(d->reg_index, "");
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(std::string(ggml_backend_name(b)), "CUDA" + std::to_string(i));
        ggml_backend_free(b);
        size_t free = 0, total = 0;
        d->family->get_memory(i, &free, &total);
        EXPECT_EQ(total, lectern_emu_devices()[i].total_memory);
        EXPECT_LE(free, total);
        EXPECT_EQ(d->family->host_buffer_type(), ggml_backend_cuda_host_buffer_type());
        EXPECT_EQ(d->family->split_buffer_type(nullptr), ggml_backend_cuda_split_buffer_type(nullptr));
        // Shorter than a device name on purpose: seven characters and the terminator fit, so this
        // checks that the description is cut and still terminated.
        char description[8];
        ggml_backend_cuda_get_device_description(i, description, sizeof description);
        EXPECT_EQ(std::string(description), lectern_emu_devices()[i].name.substr(0, 7));
    }
    if (n > 0) {
        ggml_backend_free(ggml_backend_cuda_init(main_before));  // the main device as it was
    }
}
