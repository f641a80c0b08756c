// Kernel launches of the emulated backend go through the emulated runtime: a grid runs as work of
// the stream it names, a refused launch becomes the launching thread's last error, and every
// pointer a kernel is handed must be memory the current device may access.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>

#include "cuda-emu/launch/launch.h"
#include "cuda-emu/runtime.h"

namespace {

void run_on_stream(void * stream, std::function<void()> work) {
    lectern_emu_stream_enqueue(static_cast<cudaStream_t>(stream), std::move(work));
}

void refuse(cuda_emu::launch_refusal why, const char * message) {
    (void) message;
    lectern_emu_set_last_error(why == cuda_emu::launch_refusal::out_of_resources ? cudaErrorLaunchOutOfResources
                                                                                 : cudaErrorInvalidConfiguration);
}

void check_pointer(const char * kernel, int index, const void * pointer) {
    if (pointer == nullptr) {
        return;
    }
    int device = -1;
    cudaGetDevice(&device);
    if (!lectern_emu_device_accessible(pointer, 1, device)) {
        fprintf(stderr, "cuda-emu: kernel %s: argument %d (%p) is not memory that device %d may access\n", kernel,
                index, pointer, device);
        abort();
    }
}

struct install {
    install() {
        cuda_emu::set_stream_runner(&run_on_stream);
        cuda_emu::set_refusal_sink(&refuse);
        cuda_emu::set_pointer_check(&check_pointer);
        cuda_emu::set_address_describer(&lectern_emu_describe_address);
    }
} g_install;

}  // namespace
