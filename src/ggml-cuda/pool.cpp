// The device memory pools and the spin lock that guards them.
#include "ggml-cuda/pool.h"

#include <atomic>
#include <cstdio>
#include <thread>

CUdeviceptr g_cuda_pool_addr[GGML_CUDA_MAX_DEVICES] = {};
size_t g_cuda_pool_used[GGML_CUDA_MAX_DEVICES] = {};
size_t g_cuda_pool_size[GGML_CUDA_MAX_DEVICES] = {};
ggml_cuda_pool_slot g_cuda_pool_slots[GGML_CUDA_MAX_DEVICES][MAX_CUDA_BUFFERS] = {};

namespace {

std::atomic<bool> g_cuda_pool_busy{false};

// Holds the pool lock for a scope, also when the scope is left by an exception. A waiting thread
// yields: the holder may sit in a driver call that maps or frees memory.
struct pool_lock {
    pool_lock() {
        while (g_cuda_pool_busy.exchange(true, std::memory_order_acquire)) {
            std::this_thread::yield();
        }
    }
    ~pool_lock() { g_cuda_pool_busy.store(false, std::memory_order_release); }
    pool_lock(const pool_lock &) = delete;
    pool_lock & operator=(const pool_lock &) = delete;
};

}  // namespace

void * ggml_cuda_pool_malloc_vmm(int device, size_t size, size_t * actual_size) {
    pool_lock lock;

    // Blocks are 128-byte aligned.
    const size_t alignment = 128;
    size = alignment * ((size + alignment - 1) / alignment);

    const size_t avail = g_cuda_pool_size[device] - g_cuda_pool_used[device];
    if (size > avail) {
        // Map more memory at the end of the range, in whole granularity steps.
        size_t reserve_size = size - avail;
        const size_t granularity = g_device_caps[device].vmm_granularity;
        reserve_size = granularity * ((reserve_size + granularity - 1) / granularity);

        GGML_ASSERT(g_cuda_pool_size[device] + reserve_size <= CUDA_POOL_VMM_MAX_SIZE);

        CUmemAllocationProp prop = {};
        prop.type = CU_MEM_ALLOCATION_TYPE_PINNED;
        prop.location.type = CU_MEM_LOCATION_TYPE_DEVICE;
        prop.location.id = device;
        CUmemGenericAllocationHandle handle;
        CU_CHECK(cuMemCreate(&handle, reserve_size, &prop, 0));

        if (g_cuda_pool_addr[device] == 0) {
            CU_CHECK(cuMemAddressReserve(&g_cuda_pool_addr[device], CUDA_POOL_VMM_MAX_SIZE, 0, 0, 0));
        }

        CU_CHECK(cuMemMap(g_cuda_pool_addr[device] + g_cuda_pool_size[device], reserve_size, 0, handle, 0));
        // The mapping keeps the memory: the handle is not needed any more.
        CU_CHECK(cuMemRelease(handle));

        CUmemAccessDesc access = {};
        access.location.type = CU_MEM_LOCATION_TYPE_DEVICE;
        access.location.id = device;
        access.flags = CU_MEM_ACCESS_FLAGS_PROT_READWRITE;
        CU_CHECK(cuMemSetAccess(g_cuda_pool_addr[device] + g_cuda_pool_size[device], reserve_size, &access, 1));

        g_cuda_pool_size[device] += reserve_size;
    }

    GGML_ASSERT(g_cuda_pool_addr[device] != 0);

    void * ptr = (void *) (g_cuda_pool_addr[device] + g_cuda_pool_used[device]);
    *actual_size = size;
    g_cuda_pool_used[device] += size;
    return ptr;
}

void ggml_cuda_pool_free_vmm(int device, void * ptr, size_t actual_size) {
    pool_lock lock;
    g_cuda_pool_used[device] -= actual_size;
    // Blocks come back in the reverse order of their acquisition.
    GGML_ASSERT(ptr == (void *) (g_cuda_pool_addr[device] + g_cuda_pool_used[device]));
}

void * ggml_cuda_pool_malloc_leg(int device, size_t size, size_t * actual_size) {
    pool_lock lock;

    // The smallest cached block that fits (the first on equal sizes), and the largest one.
    int best = -1;
    size_t best_size = 0;
    int largest = -1;
    size_t largest_size = 0;
    for (int i = 0; i < MAX_CUDA_BUFFERS; ++i) {
        const ggml_cuda_pool_slot & b = g_cuda_pool_slots[device][i];
        if (b.ptr == nullptr) {
            continue;
        }
        if (b.size > largest_size || largest < 0) {
            largest = i;
            largest_size = b.size;
        }
        if (b.size >= size && (best < 0 || b.size < best_size)) {
            best = i;
            best_size = b.size;
        }
    }
    if (best >= 0) {
        ggml_cuda_pool_slot & b = g_cuda_pool_slots[device][best];
        void * ptr = b.ptr;
        *actual_size = b.size;
        b.ptr = nullptr;
        b.size = 0;
        return ptr;
    }

    // Nothing fits. While the quantized kernels are off the working set may shrink: give the
    // largest cached block back to make room. With them on, the cache only grows.
    if (!g_use_mul_mat_q && largest >= 0) {
        ggml_cuda_pool_slot & b = g_cuda_pool_slots[device][largest];
        void * evicted = b.ptr;
        b.ptr = nullptr;
        b.size = 0;
        ggml_cuda_set_device(device);
        (void) cudaFree(evicted);  // a failure here leaves only memory unreturned
        (void) cudaGetLastError();
    }

    // 5 % look-ahead, so slightly larger later requests still fit this block.
    size_t look_ahead_size = (size_t) (1.05 * (double) size);
    look_ahead_size = 256 * ((look_ahead_size + 255) / 256);
    ggml_cuda_set_device(device);
    void * ptr;
    CUDA_CHECK(cudaMalloc((void **) &ptr, look_ahead_size));
    *actual_size = look_ahead_size;
    return ptr;
}

void ggml_cuda_pool_free_leg(int device, void * ptr, size_t actual_size) {
    pool_lock lock;
    for (int i = 0; i < MAX_CUDA_BUFFERS; ++i) {
        ggml_cuda_pool_slot & b = g_cuda_pool_slots[device][i];
        if (b.ptr == nullptr) {
            b.ptr = ptr;
            b.size = actual_size;
            return;
        }
    }
    fprintf(stderr, "WARNING: cuda buffer pool full, increase MAX_CUDA_BUFFERS\n");
    ggml_cuda_set_device(device);
    CUDA_CHECK(cudaFree(ptr));
}

void * ggml_cuda_pool_acquire(int device, size_t size, size_t * actual_size) {
    if (g_device_caps[device].vmm_supported) {
        return ggml_cuda_pool_malloc_vmm(device, size, actual_size);
    }
    return ggml_cuda_pool_malloc_leg(device, size, actual_size);
}

void ggml_cuda_pool_release(int device, void * ptr, size_t actual_size) {
    if (g_device_caps[device].vmm_supported) {
        ggml_cuda_pool_free_vmm(device, ptr, actual_size);
    } else {
        ggml_cuda_pool_free_leg(device, ptr, actual_size);
    }
}
