// The device memory pools and the spin lock that guards them: one implementation over a
// generation's pool state; the current backend's tables and entry points are its first user.
#include "ggml-cuda/pool.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ggml.h"

CUdeviceptr g_cuda_pool_addr[GGML_CUDA_MAX_DEVICES] = {};
size_t g_cuda_pool_used[GGML_CUDA_MAX_DEVICES] = {};
size_t g_cuda_pool_size[GGML_CUDA_MAX_DEVICES] = {};
ggml_cuda_pool_slot g_cuda_pool_slots[GGML_CUDA_MAX_DEVICES][MAX_CUDA_BUFFERS] = {};

namespace lectern::cuda {

namespace {

// Holds a pool lock for a scope, also when the scope is left by an exception. A waiting thread
// yields: the holder may sit in a driver call that maps or frees memory.
struct pool_lock {
    std::atomic<bool> & busy;
    explicit pool_lock(std::atomic<bool> & b) : busy(b) {
        while (busy.exchange(true, std::memory_order_acquire)) {
            std::this_thread::yield();
        }
    }
    ~pool_lock() { busy.store(false, std::memory_order_release); }
    pool_lock(const pool_lock &) = delete;
    pool_lock & operator=(const pool_lock &) = delete;
};

void check_rt(const pool_voice & v, cudaError_t err, const char * text, const char * fn, int line) {
    if (err != cudaSuccess) v.report(text, fn, line, cudaGetErrorString(err));
}

void check_drv(const pool_voice & v, CUresult result, const char * text, const char * fn, int line) {
    if (result != CUDA_SUCCESS) {
        const char * message = nullptr;
        cuGetErrorString(result, &message);
        v.report(text, fn, line, message != nullptr ? message : "unknown driver error");
    }
}

#define POOL_CU(call) check_drv(v, (call), #call, v.fn_vmm, __LINE__)
#define POOL_ASSERT(cond, text) \
    do {                        \
        if (!(cond)) v.assert_fail(__LINE__, text); \
    } while (0)

}  // namespace

void * pool_malloc_vmm(const pool_set & p, int device, size_t size, size_t * actual_size) {
    const pool_voice & v = *p.voice;
    pool_lock lock(*p.busy);

    // Blocks are 128-byte aligned.
    const size_t alignment = 128;
    const size_t requested = size;
    size = alignment * ((size + alignment - 1) / alignment);

    const size_t avail = p.size[device] - p.used[device];
    if (size > avail) {
        // Map more memory at the end of the range, in whole granularity steps.
        size_t reserve_size = size - avail;
        const size_t granularity = p.caps[device].vmm_granularity;
        reserve_size = granularity * ((reserve_size + granularity - 1) / granularity);

        POOL_ASSERT(p.size[device] + reserve_size <= CUDA_POOL_VMM_MAX_SIZE, v.cond_vmm_max);

        CUmemAllocationProp prop = {};
        prop.type = CU_MEM_ALLOCATION_TYPE_PINNED;
        prop.location.type = CU_MEM_LOCATION_TYPE_DEVICE;
        prop.location.id = device;
        CUmemGenericAllocationHandle handle;
        POOL_CU(cuMemCreate(&handle, reserve_size, &prop, 0));

        if (p.addr[device] == 0) {
            POOL_CU(cuMemAddressReserve(&p.addr[device], CUDA_POOL_VMM_MAX_SIZE, 0, 0, 0));
        }

        POOL_CU(cuMemMap(p.addr[device] + p.size[device], reserve_size, 0, handle, 0));
        // The mapping keeps the memory: the handle is not needed any more.
        POOL_CU(cuMemRelease(handle));

        CUmemAccessDesc access = {};
        access.location.type = CU_MEM_LOCATION_TYPE_DEVICE;
        access.location.id = device;
        access.flags = CU_MEM_ACCESS_FLAGS_PROT_READWRITE;
        POOL_CU(cuMemSetAccess(p.addr[device] + p.size[device], reserve_size, &access, 1));

        p.size[device] += reserve_size;
    }

    POOL_ASSERT(p.addr[device] != 0, v.cond_vmm_base);

    void * ptr = (void *) (p.addr[device] + p.used[device]);
    *actual_size = size;
    p.used[device] += size;
    pool_handed_out(ptr, requested, size);
    return ptr;
}

void pool_free_vmm(const pool_set & p, int device, void * ptr, size_t actual_size) {
    const pool_voice & v = *p.voice;
    pool_lock lock(*p.busy);
    pool_taken_back(ptr, actual_size);
    p.used[device] -= actual_size;
    // Blocks come back in the reverse order of their acquisition.
    POOL_ASSERT(ptr == (void *) (p.addr[device] + p.used[device]), v.cond_vmm_order);
}

void * pool_malloc_leg(const pool_set & p, int device, size_t size, size_t * actual_size) {
    const pool_voice & v = *p.voice;
    pool_lock lock(*p.busy);

    // The smallest cached block that fits (the first on equal sizes), and the largest one.
    int best = -1;
    size_t best_size = 0;
    int largest = -1;
    size_t largest_size = 0;
    for (int i = 0; i < MAX_CUDA_BUFFERS; ++i) {
        const ggml_cuda_pool_slot & b = p.slots[device][i];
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
        ggml_cuda_pool_slot & b = p.slots[device][best];
        void * ptr = b.ptr;
        *actual_size = b.size;
        b.ptr = nullptr;
        b.size = 0;
        pool_handed_out(ptr, size, *actual_size);
        return ptr;
    }

    // Nothing fits. While the quantized kernels are off the working set may shrink: give the
    // largest cached block back to make room. With them on, the cache only grows.
    if (!*p.use_mul_mat_q && largest >= 0) {
        ggml_cuda_pool_slot & b = p.slots[device][largest];
        void * evicted = b.ptr;
        b.ptr = nullptr;
        b.size = 0;
        v.set_device(device);
        (void) cudaFree(evicted);  // a failure here leaves only memory unreturned
        (void) cudaGetLastError();
    }

    // 5 % look-ahead, so slightly larger later requests still fit this block.
    size_t look_ahead_size = (size_t) (1.05 * (double) size);
    look_ahead_size = 256 * ((look_ahead_size + 255) / 256);
    v.set_device(device);
    void * ptr;
    check_rt(v, cudaMalloc((void **) &ptr, look_ahead_size), "cudaMalloc((void **) &ptr, look_ahead_size)", v.fn_leg,
             __LINE__);
    *actual_size = look_ahead_size;
    pool_handed_out(ptr, size, look_ahead_size);
    return ptr;
}

void pool_free_leg(const pool_set & p, int device, void * ptr, size_t actual_size) {
    const pool_voice & v = *p.voice;
    pool_lock lock(*p.busy);
    pool_taken_back(ptr, actual_size);
    for (int i = 0; i < MAX_CUDA_BUFFERS; ++i) {
        ggml_cuda_pool_slot & b = p.slots[device][i];
        if (b.ptr == nullptr) {
            b.ptr = ptr;
            b.size = actual_size;
            return;
        }
    }
    fprintf(stderr, "%s", v.full_warning);
    v.set_device(device);
    check_rt(v, cudaFree(ptr), "cudaFree(ptr)", v.fn_free_leg, __LINE__);
}

void * pool_acquire(const pool_set & p, int device, size_t size, size_t * actual_size) {
    if (p.caps[device].vmm_supported) {
        return pool_malloc_vmm(p, device, size, actual_size);
    }
    return pool_malloc_leg(p, device, size, actual_size);
}

void pool_release(const pool_set & p, int device, void * ptr, size_t actual_size) {
    if (p.caps[device].vmm_supported) {
        pool_free_vmm(p, device, ptr, actual_size);
    } else {
        pool_free_leg(p, device, ptr, actual_size);
    }
}

}  // namespace lectern::cuda

// ---- the current backend's pools ----

namespace {

std::atomic<bool> g_cuda_pool_busy{false};

[[noreturn]] void current_assert_fail(int line, const char * cond) {
    ggml_assert_fail(lectern::cuda::kSourceName, line, cond);
    abort();  // not reached: the assertion path aborts
}

const lectern::cuda::pool_voice kCurrentVoice = {
    ggml_cuda_report_error,
    current_assert_fail,
    ggml_cuda_set_device,
    "ggml_cuda_pool_malloc_vmm",
    "ggml_cuda_pool_malloc_leg",
    "ggml_cuda_pool_free_leg",
    "g_cuda_pool_size[device] + reserve_size <= CUDA_POOL_VMM_MAX_SIZE",
    "g_cuda_pool_addr[device] != 0",
    "ptr == (void *) (g_cuda_pool_addr[device] + g_cuda_pool_used[device])",
    "WARNING: cuda buffer pool full, increase MAX_CUDA_BUFFERS\n",
};

const lectern::cuda::pool_set kCurrentPools = {
    g_cuda_pool_addr, g_cuda_pool_used, g_cuda_pool_size, g_cuda_pool_slots, g_device_caps, &g_use_mul_mat_q,
    &g_cuda_pool_busy, &kCurrentVoice,
};

}  // namespace

void * ggml_cuda_pool_malloc_vmm(int device, size_t size, size_t * actual_size) {
    return lectern::cuda::pool_malloc_vmm(kCurrentPools, device, size, actual_size);
}
void ggml_cuda_pool_free_vmm(int device, void * ptr, size_t actual_size) {
    lectern::cuda::pool_free_vmm(kCurrentPools, device, ptr, actual_size);
}
void * ggml_cuda_pool_malloc_leg(int device, size_t size, size_t * actual_size) {
    return lectern::cuda::pool_malloc_leg(kCurrentPools, device, size, actual_size);
}
void ggml_cuda_pool_free_leg(int device, void * ptr, size_t actual_size) {
    lectern::cuda::pool_free_leg(kCurrentPools, device, ptr, actual_size);
}
void * ggml_cuda_pool_acquire(int device, size_t size, size_t * actual_size) {
    return lectern::cuda::pool_acquire(kCurrentPools, device, size, actual_size);
}
void ggml_cuda_pool_release(int device, void * ptr, size_t actual_size) {
    lectern::cuda::pool_release(kCurrentPools, device, ptr, actual_size);
}
