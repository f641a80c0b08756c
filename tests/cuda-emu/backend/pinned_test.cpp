// Pinned host memory on the suite's emulated devices: given, refused by GGML_CUDA_NO_PINNED, or
// failing with one warning line and null.
#include <cstdlib>

#include "child.h"
#include "ggml-cuda.h"

// Each case sets the variable, may arm a failure, and then checks the warning text, the pointer
// and how many runtime calls were made.
TEST(CudaPinned, AllocatesRefusesAndWarns) {
    struct Case {
        const char * name;
        const char * no_pinned;  // GGML_CUDA_NO_PINNED, null: unset
        bool fail;
        size_t size;
        bool want_memory;
        std::string warning;
    };
    // The plain case depends on the suite's device set: with no devices it expects null and a
    // warning, where 4096 bytes print as 0.00 MB.
    const bool devices = !lectern_emu_devices().empty();
    const Case cases[] = {
        {"given", nullptr, false, 4096, devices,
         devices ? "" : "WARNING: failed to allocate 0.00 MB of pinned memory: no CUDA-capable device is detected\n"},
        {"set to an empty string still refuses", "", false, 4096, false, ""},
        {"set to 0 still refuses", "0", false, 4096, false, ""},
        {"a failed allocation", nullptr, true, 1610612736, false,
         "WARNING: failed to allocate 1536.00 MB of pinned memory: out of memory\n"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        if (c.no_pinned) {
            setenv("GGML_CUDA_NO_PINNED", c.no_pinned, 1);
        } else {
            unsetenv("GGML_CUDA_NO_PINNED");
        }
        if (c.fail) lectern_emu_fail("cudaMallocHost", cudaErrorMemoryAllocation);
        // Compared as a difference, since earlier cases have already raised the counter. A refusal
        // must add 0, so the variable has to be checked before the runtime is called; a failed
        // call still adds 1.
        const int calls = lectern_emu_calls("cudaMallocHost");
        testing::internal::CaptureStderr();
        void * p = ggml_cuda_host_malloc(c.size);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
        EXPECT_EQ(p != nullptr, c.want_memory);
        EXPECT_EQ(lectern_emu_calls("cudaMallocHost") - calls, c.no_pinned ? 0 : 1);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // a failure does not linger
        if (p != nullptr) {
            static_cast<char *>(p)[c.size - 1] = 1;  // host memory
            EXPECT_EQ(lectern_emu_device_of(p), -1);
        }
        // Also reached with a null pointer, in the refused and failed cases, and must record no
        // fault there.
        ggml_cuda_host_free(p);
        EXPECT_TRUE(lectern_emu_faults().empty());
    }
    unsetenv("GGML_CUDA_NO_PINNED");
}
