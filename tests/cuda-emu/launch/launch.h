// Kernel launches on the CPU. A launch checks its geometry as the device does (a refused launch
// runs nothing and reports the device's error), then hands the grid to the stream it names; when
// the stream runs it, the blocks are spread over the emulator's OS threads and the threads of a
// block run as fibers, in a seeded order between barriers, with the block's shared memory
// poisoned with NaN bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "cuda-emu/launch/device.h"

namespace cuda_emu {

// The device's limits on one launch.
constexpr unsigned max_threads_per_block = 1024;
constexpr unsigned max_block_dim_xy = 1024;
constexpr unsigned max_block_dim_z = 64;
constexpr unsigned max_grid_dim_x = 2147483647u;
constexpr unsigned max_grid_dim_yz = 65535;
constexpr size_t max_shared_per_block = 48 * 1024;

// Why the device refuses a launch: a geometry outside the device's limits (an invalid
// configuration), a block larger than the kernel's declared launch bounds (too many resources), or
// a device the build carries no code for (no kernel image).
enum class launch_refusal : int { none = 0, invalid_configuration = 1, out_of_resources = 2, no_image = 3 };

// The architecture of the code a launch runs, as device code sees it in __CUDA_ARCH__ (100 x major
// + 10 x minor of the image the device takes from the build), from the launching thread's current
// device; 0 for a device the build has no image for. The emulated runtime installs its own query;
// without one every launch runs code of architecture 7.5.
using arch_query = int (*)(char * device_text, size_t size);
arch_query set_arch_query(arch_query query);
// Inside a kernel: the architecture of the code it runs; outside any kernel 0, as in nvcc's host
// pass.
int running_arch();

// How launched work reaches a stream. The emulated runtime installs its own runner, which runs
// the work in stream order; without one the work runs at once, on the launching thread.
using stream_runner = void (*)(void * stream, std::function<void()> work);
stream_runner set_stream_runner(stream_runner runner);

// How a refused launch is reported. The emulated runtime installs its own sink, which becomes its
// last error; without one the refusal is kept per thread for take_launch_refusal().
using refusal_sink = void (*)(launch_refusal why, const char * message);
refusal_sink set_refusal_sink(refusal_sink sink);
launch_refusal take_launch_refusal();

// What a launch checks of each pointer argument before it queues the grid (the emulated runtime
// installs a check that the pointer is memory of the current device); none by default. index
// counts the kernel's parameters from 0.
using pointer_check = void (*)(const char * kernel_name, int index, const void * pointer);
pointer_check set_pointer_check(pointer_check check);
pointer_check get_pointer_check();

// How the threads of a block take turns between two barriers. interleaved: every thread that can
// go on runs once per round, in a seeded order, and warps keep pace with each other. warp_ahead:
// the warps run one after another in a seeded order, each to its barrier or its end before the
// next starts, and the lanes of a completed warp collective resume together. mixed: each barrier
// interval of each block takes one of the two, seeded.
enum class schedule : int { mixed = 0, interleaved = 1, warp_ahead = 2 };

struct settings {
    uint64_t seed = 1;        // the fiber order between barriers; 0 keeps thread order
    int os_threads = 4;       // OS threads that run blocks, the launching thread included
    int64_t spread_from = 2;  // grids of fewer blocks run on the thread that runs the stream
    schedule order = schedule::mixed;  // with seed 0 every schedule keeps thread order
    bool fast_math = true;    // kernels evaluate the plain maths functions in their fast forms
};
// The settings in force: from LECTERN_CUDA_EMU_SEED, LECTERN_CUDA_EMU_THREADS and
// LECTERN_CUDA_EMU_SCHEDULE ("interleaved", "warp_ahead"; else mixed) and
// LECTERN_CUDA_EMU_FAST_MATH ("0" turns it off) at first use,
// changed by set_settings (between launches).
settings get_settings();
void set_settings(const settings & s);

// One launch as the scheduler sees it.
struct grid_job {
    const char * kernel_name;
    dim3 grid;
    dim3 block;
    size_t dynamic_shared;
    int arch;                              // of the code the launch runs
    void (*invoke)(const void * closure);  // runs the kernel body for the current thread
    const void * closure;
};

// Checks a launch's geometry, and its block against the kernel's launch bounds (0: none declared);
// refused: reports it and answers false. *arch receives the architecture of the code it runs.
bool admit(const char * kernel_name, dim3 grid, dim3 block, size_t dynamic_shared, unsigned launch_bound = 0,
           int * arch = nullptr);
// The launch bounds a kernel declared with __launch_bounds__, 0 when it declared none.
unsigned launch_bound_of(const void * kernel);

// How the emulator names a faulting address of a kernel (the emulated runtime installs one that
// places it against the device allocations): writes a description into out, or answers false.
using address_describer = bool (*)(const void * address, char * out, size_t size);
address_describer set_address_describer(address_describer describe);
// Runs every block of the grid and returns when all have finished.
void run_grid(const grid_job & job);
// Hands work to a stream through the installed runner.
void enqueue(void * stream, std::function<void()> work);

template <typename... P>
class launcher {
  public:
    using kernel_fn = void (*)(P...);

    launcher(const char * name, kernel_fn kernel, dim3 grid, dim3 block, size_t dynamic_shared, void * stream)
        : name_(name), kernel_(kernel), grid_(grid), block_(block), shared_(dynamic_shared), stream_(stream) {}

    // Kernel parameters travel by value, converted to the kernel's own parameter types at the
    // launch, as the device's launch does.
    template <typename... A>
    void operator()(A &&... args) const {
        static_assert(sizeof...(A) == sizeof...(P), "a kernel launch passes every parameter");
        int arch = 0;
        if (!admit(name_, grid_, block_, shared_, launch_bound_of(reinterpret_cast<const void *>(kernel_)), &arch)) {
            return;
        }
        closure c{kernel_, std::tuple<std::decay_t<P>...>(std::forward<A>(args)...)};
        if (pointer_check check = get_pointer_check()) {
            check_pointers(check, c.args, std::index_sequence_for<P...>{});
        }
        const char * name = name_;
        const dim3 grid = grid_, block = block_;
        const size_t shared = shared_;
        enqueue(stream_, [name, grid, block, shared, arch, c]() {
            run_grid(grid_job{name, grid, block, shared, arch, &closure::invoke, &c});
        });
    }

  private:
    template <typename Tuple, size_t... I>
    void check_pointers(pointer_check check, const Tuple & args, std::index_sequence<I...>) const {
        (check_one(check, (int) I, std::get<I>(args)), ...);
    }
    template <typename T>
    void check_one(pointer_check check, int index, const T & arg) const {
        if constexpr (std::is_pointer<T>::value) {
            check(name_, index, static_cast<const void *>(arg));
        }
    }

    struct closure {
        kernel_fn kernel;
        std::tuple<std::decay_t<P>...> args;
        static void invoke(const void * p) {
            const closure & c = *static_cast<const closure *>(p);
            std::apply(c.kernel, c.args);
        }
    };

    const char * name_;
    kernel_fn kernel_;
    dim3 grid_, block_;
    size_t shared_;
    void * stream_;
};

template <typename... P, typename S>
launcher<P...> make_launcher(const char * name, void (*kernel)(P...), dim3 grid, dim3 block, size_t dynamic_shared,
                             S stream) {
    return launcher<P...>(name, kernel, grid, block, dynamic_shared, (void *) stream);
}

}  // namespace cuda_emu
