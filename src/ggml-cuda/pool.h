// Device scratch memory: per device either the virtual-memory pool (one reserved address range,
// mapped on demand, used as a stack) or the legacy pool (a cache of earlier allocations). One lock
// guards the pools of all devices.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ggml-cuda/device.h"
#include "ggml-cuda/errors.h"

#define MAX_CUDA_BUFFERS 256

// The address range reserved per device by the virtual-memory pool, and the most it ever maps.
static constexpr size_t CUDA_POOL_VMM_MAX_SIZE = size_t(1) << 35;  // 32 GiB

struct ggml_cuda_pool_slot {
    void * ptr;
    size_t size;
};

// Pool state per device (read by the tests).
extern CUdeviceptr g_cuda_pool_addr[GGML_CUDA_MAX_DEVICES];
extern size_t g_cuda_pool_used[GGML_CUDA_MAX_DEVICES];
extern size_t g_cuda_pool_size[GGML_CUDA_MAX_DEVICES];
extern ggml_cuda_pool_slot g_cuda_pool_slots[GGML_CUDA_MAX_DEVICES][MAX_CUDA_BUFFERS];

namespace lectern::cuda {

// How a generation's pools report: its error reporter, its fatal assertion, its device switch, and
// the texts its messages use (function names and assertion conditions in its own spelling).
// report and assert_fail never return.
struct pool_voice {
    void (*report)(const char * call_text, const char * function_name, int line, const char * error_text);
    void (*assert_fail)(int line, const char * cond);
    void (*set_device)(int device);
    const char * fn_vmm;          // names the virtual pool's function in reports
    const char * fn_leg;          // names the legacy pool's function in reports
    const char * fn_free_leg;     // names the legacy pool's release in reports
    const char * cond_vmm_max;    // the mapped range would pass CUDA_POOL_VMM_MAX_SIZE
    const char * cond_vmm_base;   // no range reserved
    const char * cond_vmm_order;  // a virtual block came back out of order
    const char * full_warning;    // the legacy cache has no free slot
};

// One generation's pools: its per-device tables, its device records, its quantized-kernel switch
// (which stops the legacy pool from evicting) and its lock. The pool logic is the same for every
// generation; each keeps its own state.
struct pool_set {
    CUdeviceptr * addr;
    size_t * used;
    size_t * size;
    ggml_cuda_pool_slot (*slots)[MAX_CUDA_BUFFERS];
    const ggml_cuda_device_caps * caps;
    const bool * use_mul_mat_q;
    std::atomic<bool> * busy;
    const pool_voice * voice;
};

void * pool_malloc_vmm(const pool_set & p, int device, size_t size, size_t * actual_size);
void pool_free_vmm(const pool_set & p, int device, void * ptr, size_t actual_size);
void * pool_malloc_leg(const pool_set & p, int device, size_t size, size_t * actual_size);
void pool_free_leg(const pool_set & p, int device, void * ptr, size_t actual_size);
// Dispatch by the device's VMM support.
void * pool_acquire(const pool_set & p, int device, size_t size, size_t * actual_size);
void pool_release(const pool_set & p, int device, void * ptr, size_t actual_size);

}  // namespace lectern::cuda

// At least size bytes of the device's memory; the bytes handed out go to *actual_size. Never null:
// a failure ends the process.
void * ggml_cuda_pool_acquire(int device, size_t size, size_t * actual_size);
// Gives back a block; actual_size as acquire reported it. Virtual-pool blocks of one device come
// back in the reverse order of their acquisition.
void ggml_cuda_pool_release(int device, void * ptr, size_t actual_size);

// The two pools (acquire dispatches by the device's VMM support).
void * ggml_cuda_pool_malloc_vmm(int device, size_t size, size_t * actual_size);
void ggml_cuda_pool_free_vmm(int device, void * ptr, size_t actual_size);
void * ggml_cuda_pool_malloc_leg(int device, size_t size, size_t * actual_size);
void ggml_cuda_pool_free_leg(int device, void * ptr, size_t actual_size);

// Scratch memory of the current device for one scope: allocated once, returned when the block goes
// out of scope. Blocks declared one after another return in reverse order, as the virtual pool needs.
template <typename T>
struct ggml_cuda_pool_block {
    int device = -1;
    T * ptr = nullptr;
    size_t actual_size = 0;

    ggml_cuda_pool_block() = default;
    ggml_cuda_pool_block(const ggml_cuda_pool_block &) = delete;
    ggml_cuda_pool_block & operator=(const ggml_cuda_pool_block &) = delete;

    ~ggml_cuda_pool_block() {
        if (ptr != nullptr) {
            ggml_cuda_pool_release(device, ptr, actual_size);
        }
    }

    T * alloc(size_t count) {
        GGML_ASSERT(ptr == nullptr);
        CUDA_CHECK(cudaGetDevice(&device));
        ptr = static_cast<T *>(ggml_cuda_pool_acquire(device, count * sizeof(T), &actual_size));
        return ptr;
    }

    T * get() const { return ptr; }
};
