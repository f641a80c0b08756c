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
    switch (why) {
        case cuda_emu::launch_refusal::out_of_resources: lectern_emu_set_last_error(cudaErrorLaunchOutOfResources); break;
        case cuda_emu::launch_refusal::no_image:
            // The device names only the error; the emulator also names the kernel and the device.
            fprintf(stderr, "cuda-emu: %s\n", message);
            lectern_emu_set_last_error(cudaErrorNoKernelImageForDevice);
            break;
        default: lectern_emu_set_last_error(cudaErrorInvalidConfiguration); break;
    }
}

// The code a launch runs: the image the current device takes from the build.
int code_arch(char * device_text, size_t size) {
    int device = -1;
    cudaGetDevice(&device);
    const int arch = lectern_emu_code_arch(device);
    if (arch == 0) {
        const std::vector<lectern_emu_device> & devices = lectern_emu_devices();
        if (device >= 0 && device < (int) devices.size()) {
            snprintf(device_text, size, "device %d, of architecture sm_%d%d", device, devices[device].major,
                     devices[device].minor);
        }
    }
    return arch;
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
        cuda_emu::set_arch_query(&code_arch);
        cuda_emu::set_pointer_check(&check_pointer);
        cuda_emu::set_address_describer(&lectern_emu_describe_address);
    }
} g_install;

}  // namespace
