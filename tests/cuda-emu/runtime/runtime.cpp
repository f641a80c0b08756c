// The runtime calls of the emulation: devices, memory, copies, streams and events.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emu_state.h"

using namespace lectern_emu;

namespace {

// Plays the part of the CUDA runtime in ordinary process memory, with queued operations standing
// in for a device's asynchronous work. The calls share one state object behind a mutex; they
// validate their handles and ranges against its regions, streams and events, and report misuse
// through fault and an error code. A copy goes through check_copy, stream_or_fail and queue_copy
// in that order, since the queue step depends on the memory classes found by the first. Queued
// work runs when something drains it: a synchronize call, a free, a blocking copy, or the
// enqueuing call itself in eager mode.
const char * kind_name(cudaMemcpyKind k) {
    switch (k) {
        case cudaMemcpyHostToHost: return "host-to-host";
        case cudaMemcpyHostToDevice: return "host-to-device";
        case cudaMemcpyDeviceToHost: return "device-to-host";
        case cudaMemcpyDeviceToDevice: return "device-to-device";
        default: return "default";
    }
}

// Turns a classification into words for the fault messages. Pageable and pinned memory are worded
// apart, although is_host treats them alike, and the reason in why is used just for memory that is
// neither host, pinned nor device.
std::string describe(const mem_class & c) {
    switch (c.kind) {
        case mem_kind::host: return "host memory";
        case mem_kind::pinned: return "pinned host memory";
        case mem_kind::device: return "device memory of device " + std::to_string(c.device);
        default: return "not valid memory (" + c.why + ")";
    }
}

// Pinned memory counts as host memory when the direction of a copy is judged. queue_copy still
// tells the two apart, because they differ in when the bytes are taken or written.
bool is_host(const mem_class & c) { return c.kind == mem_kind::host || c.kind == mem_kind::pinned; }

// Checks one copy of count bytes (rows of width bytes, height of them, at the two pitches) against
// its kind; records the misuse and returns the error when it does not hold.
cudaError_t check_copy(state & s, const char * call, void * dst, size_t dpitch, const void * src, size_t spitch,
                       size_t width, size_t height, cudaMemcpyKind kind, mem_class * dc, mem_class * sc) {
    // An empty copy succeeds whatever its pointers or kind, so null is accepted here. Both classes
    // are still filled in, from a one-byte probe, because the callers pass them on to queue_copy.
    if (width == 0 || height == 0) {
        *dc = classify(s, dst, 1);
        *sc = classify(s, src, 1);
        return cudaSuccess;
    }
    if (dst == nullptr || src == nullptr) {
        fault(s, std::string(call) + ": a null pointer");
        return fail(cudaErrorInvalidValue);
    }
    // The last row needs its width and not its whole pitch, so a buffer that ends right after the
    // final row is accepted. With a pitch of 16, a width of 10 and 3 rows the span is 16 * 2 + 10
    // = 42 bytes, not 48. The early return above keeps height - 1 from wrapping at zero.
    const size_t dspan = dpitch * (height - 1) + width;
    const size_t sspan = spitch * (height - 1) + width;
    *dc = classify(s, dst, dspan);
    *sc = classify(s, src, sspan);
    // When both ends are invalid the message names the destination; the source is described just
    // when the destination holds.
    if (dc->kind == mem_kind::invalid || sc->kind == mem_kind::invalid) {
        fault(s, std::string(call) + ": the " + (dc->kind == mem_kind::invalid ? "destination" : "source") + " is " +
                     describe(dc->kind == mem_kind::invalid ? *dc : *sc));
        return fail(cudaErrorInvalidValue);
    }
    bool ok = true;
    // The kind the caller named must match where the memory really is. The default kind leaves the
    // direction to the pointers and accepts any two valid ranges, while a value outside the
    // enumeration is refused as a wrong direction.
    switch (kind) {
        case cudaMemcpyHostToHost: ok = is_host(*dc) && is_host(*sc); break;
        case cudaMemcpyHostToDevice: ok = dc->kind == mem_kind::device && is_host(*sc); break;
        case cudaMemcpyDeviceToHost: ok = is_host(*dc) && sc->kind == mem_kind::device; break;
        case cudaMemcpyDeviceToDevice: ok = dc->kind == mem_kind::device && sc->kind == mem_kind::device; break;
        case cudaMemcpyDefault: ok = true; break;
        default: ok = false;
    }
    if (!ok) {
        fault(s, std::string(call) + ": a " + kind_name(kind) + " copy from " + describe(*sc) + " to " + describe(*dc));
        return fail(cudaErrorInvalidMemcpyDirection);
    }
    return cudaSuccess;
}

// Copies row by row and leaves the bytes between width and pitch untouched in the destination.
// With a width of 10 and pitches of 16 and 10, row 2 goes from source offset 20 to destination
// offset 32. A flat copy is the case of one row, where the pitches do not matter.
void copy_rows(void * dst, size_t dpitch, const void * src, size_t spitch, size_t width, size_t height) {
    for (size_t r = 0; r < height; ++r) {
        memmove(static_cast<char *>(dst) + r * dpitch, static_cast<const char *>(src) + r * spitch, width);
    }
}

// Queues a copy on a stream with the semantics of pageable host memory: a source in pageable
// memory is taken at the call, a pageable destination is written before the call returns.
cudaError_t queue_copy(state & s, std::unique_lock<std::mutex> & lock, lectern_emu_stream * x, void * dst,
                       size_t dpitch, const void * src, size_t spitch, size_t width, size_t height,
                       const mem_class & dc, const mem_class & sc, bool sync) {
    // Nothing is queued for an empty copy, so even a synchronous one returns without waiting for
    // earlier work on the stream.
    if (width == 0 || height == 0) return cudaSuccess;
    op o;
    // The caller may reuse pageable memory as soon as the call returns, so the bytes are taken now
    // into a buffer packed without gaps: 3 rows of 10 bytes at a pitch of 16 become 30 bytes with
    // rows at 0, 10 and 20. Its pitch is therefore width when the queued operation reads it back.
    if (sc.kind == mem_kind::host && dc.kind == mem_kind::device) {
        auto staged = std::make_shared<std::vector<char>>(width * height);
        copy_rows(staged->data(), width, src, spitch, width, height);
        // The capture by value holds a share of the staging buffer, which keeps it alive until the
        // operation is destroyed, long after this function has returned.
        o.fn = [=] { copy_rows(dst, dpitch, staged->data(), width, width, height); };
    } else {
        o.fn = [=] { copy_rows(dst, dpitch, src, spitch, width, height); };
    }
    const uint64_t n = enqueue(s, x, std::move(o));
    // These cases have to finish before returning. A pageable destination is one; a pageable
    // source going to pinned memory is another, as it was not staged above and would otherwise be
    // read after the caller may have changed it. Outside eager mode an asynchronous copy from
    // pinned or pageable memory to a device, from a device to pinned memory, or between devices
    // stays queued.
    if (sync || s.mode == lectern_emu_streams::eager || dc.kind == mem_kind::host ||
        (sc.kind == mem_kind::host && dc.kind != mem_kind::device)) {
        drain_stream(s, lock, x, n);
    }
    return cudaSuccess;
}

// Looks up a stream handle, null included, and leaves *x null when it returns the error. The
// callers test the result directly in an if, which works because cudaSuccess is zero.
cudaError_t stream_or_fail(state & s, cudaStream_t stream, lectern_emu_stream ** x) {
    *x = resolve(s, stream);
    if (*x == nullptr) {
        fault(s, "an unknown stream");
        return fail(cudaErrorInvalidResourceHandle);
    }
    return cudaSuccess;
}

// Rounds up to whole pages and gives at least one, so that mmap is not asked for zero bytes. With
// 4096-byte pages, 0 and 4096 both give 4096, and 5000 gives 8192.
size_t page_round(size_t n) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    return (std::max<size_t>(n, 1) + page - 1) / page * page;
}

}  // namespace

extern "C" {

// Needs neither the state nor its lock, and returns string literals, so the caller must not free
// the result.
const char * cudaGetErrorString(cudaError_t error) {
    switch (error) {
        case cudaSuccess: return "no error";
        case cudaErrorInvalidValue: return "invalid argument";
        case cudaErrorMemoryAllocation: return "out of memory";
        case cudaErrorInitializationError: return "initialization error";
        case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
        case cudaErrorInvalidConfiguration: return "invalid configuration argument";
        case cudaErrorInvalidDevicePointer: return "invalid device pointer";
        case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
        case cudaErrorInsufficientDriver: return "CUDA driver version is insufficient for CUDA runtime version";
        case cudaErrorNoDevice: return "no CUDA-capable device is detected";
        case cudaErrorInvalidDevice: return "invalid device ordinal";
        case cudaErrorNoKernelImageForDevice: return "no kernel image is available for execution on the device";
        case cudaErrorInvalidResourceHandle: return "invalid resource handle";
        case cudaErrorNotReady: return "device not ready";
        case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
        case cudaErrorPeerAccessAlreadyEnabled: return "peer access is already enabled";
        case cudaErrorPeerAccessNotEnabled: return "peer access has not been enabled";
        case cudaErrorNotSupported: return "operation not supported";
        default: return "unknown error";
    }
}

// Names a smaller set of codes than cudaGetErrorString describes: cudaErrorNotReady, for one, has
// a text there but comes back from here as cudaErrorUnknown.
const char * cudaGetErrorName(cudaError_t error) {
    switch (error) {
        case cudaSuccess: return "cudaSuccess";
        case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
        case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
        case cudaErrorInsufficientDriver: return "cudaErrorInsufficientDriver";
        case cudaErrorNoDevice: return "cudaErrorNoDevice";
        case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
        default: return "cudaErrorUnknown";
    }
}

// An emulation without devices is a success with a count of zero, not an error. An injected
// failure also sets the count to zero, so a caller that ignores the code still reads a defined
// value.
cudaError_t cudaGetDeviceCount(int * count) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    int code;
    if (injected(s, "cudaGetDeviceCount", &code)) {
        *count = 0;
        return fail(cudaError_t(code));
    }
    *count = int(s.devices.size());
    return cudaSuccess;
}

cudaError_t cudaGetDevice(int * device) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    int code;
    if (injected(s, "cudaGetDevice", &code)) return fail(cudaError_t(code));
    // With no devices there is no current one to report, so this fails where cudaGetDeviceCount
    // succeeds with zero.
    if (s.devices.empty()) return fail(cudaErrorNoDevice);
    *device = current_device();
    return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp * prop, int device) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    int code;
    if (injected(s, "cudaGetDeviceProperties", &code)) return fail(cudaError_t(code));
    if (device < 0 || device >= int(s.devices.size())) return fail(cudaErrorInvalidDevice);
    const lectern_emu_device & d = s.devices[device];
    // Clears the structure first, so that a property not set below reads as zero instead of
    // whatever the caller's memory held.
    memset(prop, 0, sizeof *prop);
    // A name too long for the fixed array is cut short, but still ends in a null byte.
    snprintf(prop->name, sizeof prop->name, "%s", d.name.c_str());
    prop->totalGlobalMem = d.total_memory;
    prop->sharedMemPerBlock = d.shared_mem_per_block;
    prop->sharedMemPerBlockOptin = d.shared_mem_per_block_optin;
    // The limits from here to maxGridSize are the same for every emulated device; the memory
    // sizes, version and processor count come from the device's own record.
    prop->warpSize = 32;
    prop->maxThreadsPerBlock = 1024;
    prop->maxThreadsDim[0] = prop->maxThreadsDim[1] = 1024;
    prop->maxThreadsDim[2] = 64;
    prop->maxGridSize[0] = 2147483647;
    prop->maxGridSize[1] = prop->maxGridSize[2] = 65535;
    prop->major = d.major;
    prop->minor = d.minor;
    prop->multiProcessorCount = d.multiprocessors;
    return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize(void) {
    state & s = st();
    // A unique_lock rather than a lock_guard, because the drain functions take the lock object
    // itself. The other calls that may drain do the same.
    std::unique_lock<std::mutex> lock(s.mu);
    int code;
    if (injected(s, "cudaDeviceSynchronize", &code)) return fail(cudaError_t(code));
    drain_all(s, lock, current_device());
    return cudaSuccess;
}

// Any two different devices count as possible peers, and a device is not a peer of itself. This
// tells what could be enabled; the pairs that have been enabled are kept in s.peers.
cudaError_t cudaDeviceCanAccessPeer(int * can_access, int device, int peer_device) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    const int n = int(s.devices.size());
    if (device < 0 || device >= n || peer_device < 0 || peer_device >= n) return fail(cudaErrorInvalidDevice);
    *can_access = device != peer_device;
    return cudaSuccess;
}

cudaError_t cudaDeviceEnablePeerAccess(int peer_device, unsigned int flags) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    int code;
    if (injected(s, "cudaDeviceEnablePeerAccess", &code)) return fail(cudaError_t(code));
    const int d = current_device();
    if (peer_device < 0 || peer_device >= int(s.devices.size()) || peer_device == d || flags != 0) {
        return fail(cudaErrorInvalidDevice);
    }
    // The pair is ordered: with device 0 current, enabling peer 1 stores {0, 1} and says nothing
    // about {1, 0}. The insert fails on a pair that is already there, which gives the error for
    // enabling twice.
    if (!s.peers.insert({d, peer_device}).second) return fail(cudaErrorPeerAccessAlreadyEnabled);
    return cudaSuccess;
}

cudaError_t cudaDeviceDisablePeerAccess(int peer_device) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    int code;
    if (injected(s, "cudaDeviceDisablePeerAccess", &code)) return fail(cudaError_t(code));
    // A peer number out of range needs no check of its own: cudaDeviceEnablePeerAccess does not
    // store such a pair, so nothing is erased and the result is the not-enabled error.
    if (s.peers.erase({current_device(), peer_device}) == 0) return fail(cudaErrorPeerAccessNotEnabled);
    return cudaSuccess;
}

// Reports the sizes that callers asked for, not the pages mapped for them, so rounding, slack and
// guard pages do not lower the free figure. The subtraction relies on cudaMalloc refusing a
// request larger than what is left.
cudaError_t cudaMemGetInfo(size_t * free, size_t * total) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    int code;
    if (injected(s, "cudaMemGetInfo", &code)) return fail(cudaError_t(code));
    const int d = current_device();
    if (d >= int(s.devices.size())) return fail(cudaErrorNoDevice);
    *total = s.devices[d].total_memory;
    *free = *total - s.used[d];
    return cudaSuccess;
}

// A device has an image when the build's architecture list (the shipped one) carries code it runs.
cudaError_t cudaFuncGetAttributes(cudaFuncAttributes * attr, const void * func) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    int code;
    if (injected(s, "cudaFuncGetAttributes", &code)) return fail(cudaError_t(code));
    // The function pointer is just tested for null. The answer depends on the current device and
    // not on which kernel is asked about.
    if (func == nullptr) return fail(cudaErrorInvalidValue);
    const int d = current_device();
    if (d >= int(s.devices.size())) return fail(cudaErrorNoDevice);
    const int arch = lectern_emu_image_arch(s.devices[d].major, s.devices[d].minor);
    if (arch == 0) return fail(cudaErrorNoKernelImageForDevice);
    memset(attr, 0, sizeof *attr);
    attr->maxThreadsPerBlock = 1024;
    // CUDA writes this version as major * 10 + minor, so the architecture number loses its last
    // digit: 900 becomes 90.
    attr->binaryVersion = arch / 10;
    attr->ptxVersion = 90;
    return cudaSuccess;
}

// Maps fresh pages for each allocation and records them as a region of the current device. A
// request for zero bytes still gets its own non-null address, which cudaFree accepts.
cudaError_t cudaMalloc(void ** ptr, size_t size) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    int code;
    const int d = current_device();
    if (injected(s, "cudaMalloc", &code)) return fail(cudaError_t(code));
    if (d >= int(s.devices.size())) return fail(cudaErrorNoDevice);
    // Compares with what is left instead of adding size to the used total, since a huge size could
    // wrap that sum and pass.
    if (size > s.devices[d].total_memory - s.used[d]) return fail(cudaErrorMemoryAllocation);
    // The allocation ends as close to a no-access guard page as the device's 256-byte alignment of
    // its start allows, so a kernel that reads past it faults at once; the slack before the guard
    // page is poisoned like the allocation.
    const size_t page = (size_t) sysconf(_SC_PAGESIZE);
    // One page beyond this size is mapped and then made inaccessible. As map is a whole number of
    // pages, the guard starts exactly at its end.
    const size_t map = page_round(std::max<size_t>(size, 1));
    void * m = mmap(nullptr, map + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) return fail(cudaErrorMemoryAllocation);
    mprotect(static_cast<char *>(m) + map, page, PROT_NONE);
    // Rounds the size up to a multiple of 256, then places the start that far before the guard
    // page. With 4096-byte pages, 1000 bytes give a span of 1024, a start at offset 3072 and 24
    // bytes of slack. Page sizes are multiples of 256, so the start is aligned and the span cannot
    // exceed map.
    const size_t span = (std::max<size_t>(size, 1) + 255) & ~size_t(255);
    void * p = static_cast<char *>(m) + (map - span);
    poison(p, size);
    memset(static_cast<char *>(p) + size, 0xff, span - size);
    region r;
    r.base = reinterpret_cast<uintptr_t>(p);
    r.map_base = reinterpret_cast<uintptr_t>(m);
    // A zero-byte allocation is recorded as one byte long so that its region is not empty, while
    // accounted keeps the requested zero. cudaFree must subtract accounted, not size, for the used
    // total to balance.
    r.size = std::max<size_t>(size, 1);
    r.map_size = map;
    r.kind = region_kind::device;
    r.device = d;
    r.accounted = size;
    // Comes after both fills, which need the mapping to be writable.
    protect(r, s.window > 0);
    // The key is the address given to the caller, not the start of the mapping. cudaFree looks up
    // that exact address, so a pointer into the middle of an allocation is refused.
    s.regions[r.base] = r;
    s.used[d] += size;
    *ptr = p;
    return cudaSuccess;
}

cudaError_t cudaFree(void * ptr) {
    state & s = st();
    std::unique_lock<std::mutex> lock(s.mu);
    int code;
    if (injected(s, "cudaFree", &code)) return fail(cudaError_t(code));
    if (ptr == nullptr) return cudaSuccess;
    auto it = s.regions.find(reinterpret_cast<uintptr_t>(ptr));
    // Pinned memory lives in the same map, so the kind is tested too; it has to go back through
    // cudaFreeHost.
    if (it == s.regions.end() || it->second.kind != region_kind::device) {
        fault(s, "cudaFree: not the start of a device allocation");
        return fail(cudaErrorInvalidValue);
    }
    // Queued operations hold plain pointers into device memory, so they must run before the pages
    // go away; a later access would hit an unmapped address.
    drain_all(s, lock, -1);  // freeing waits for the device's work
    it = s.regions.find(reinterpret_cast<uintptr_t>(ptr));
    // Has to run while the range is still mapped and recorded. The region's fields are read up to
    // the munmap, so the erase comes last.
    keep_unpoisoned(s, it->second.base, it->second.base + it->second.size);
    s.used[it->second.device] -= it->second.accounted;
    // map_size does not include the guard page, so one page is added to release it as well.
    munmap(reinterpret_cast<void *>(it->second.map_base), it->second.map_size + (size_t) sysconf(_SC_PAGESIZE));
    s.regions.erase(it);
    return cudaSuccess;
}

// Pinned memory begins at the start of its mapping and has neither guard page nor poison. It is
// not charged to any device's used total, though at least one device must exist.
cudaError_t cudaMallocHost(void ** ptr, size_t size) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    int code;
    if (injected(s, "cudaMallocHost", &code)) return fail(cudaError_t(code));
    if (s.devices.empty()) return fail(cudaErrorNoDevice);
    const size_t map = page_round(size);
    void * p = mmap(nullptr, map, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return fail(cudaErrorMemoryAllocation);
    region r;
    r.base = reinterpret_cast<uintptr_t>(p);
    r.size = std::max<size_t>(size, 1);
    r.map_size = map;
    r.kind = region_kind::pinned;
    s.regions[r.base] = r;
    *ptr = p;
    return cudaSuccess;
}

cudaError_t cudaFreeHost(void * ptr) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    int code;
    if (injected(s, "cudaFreeHost", &code)) return fail(cudaError_t(code));
    if (ptr == nullptr) return cudaSuccess;
    auto it = s.regions.find(reinterpret_cast<uintptr_t>(ptr));
    if (it == s.regions.end() || it->second.kind != region_kind::pinned) {
        fault(s, "cudaFreeHost: not pinned memory from cudaMallocHost");
        return fail(cudaErrorInvalidValue);
    }
    // The address given out is the start of the mapping and there is no guard page, so map_size is
    // the whole length, unlike in cudaFree.
    munmap(ptr, it->second.map_size);
    s.regions.erase(it);
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void * dst, const void * src, size_t count, cudaMemcpyKind kind) {
    state & s = st();
    std::unique_lock<std::mutex> lock(s.mu);
    int code;
    if (injected(s, "cudaMemcpy", &code)) return fail(cudaError_t(code));
    mem_class dc, sc;
    // A flat copy is passed as one row of count bytes with both pitches equal to count, which
    // makes the checked span count * 0 + count.
    if (cudaError_t e = check_copy(s, "cudaMemcpy", dst, count, src, count, count, 1, kind, &dc, &sc)) return e;
    lectern_emu_stream * x;
    if (cudaError_t e = stream_or_fail(s, nullptr, &x)) return e;
    // The final true makes queue_copy drain the stream up to this copy, whatever the kinds of
    // memory.
    return queue_copy(s, lock, x, dst, count, src, count, count, 1, dc, sc, true);
}

cudaError_t cudaMemcpyAsync(void * dst, const void * src, size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
    state & s = st();
    std::unique_lock<std::mutex> lock(s.mu);
    int code;
    if (injected(s, "cudaMemcpyAsync", &code)) return fail(cudaError_t(code));
    mem_class dc, sc;
    if (cudaError_t e = check_copy(s, "cudaMemcpyAsync", dst, count, src, count, count, 1, kind, &dc, &sc)) return e;
    lectern_emu_stream * x;
    if (cudaError_t e = stream_or_fail(s, stream, &x)) return e;
    return queue_copy(s, lock, x, dst, count, src, count, count, 1, dc, sc, false);
}

cudaError_t cudaMemcpy2DAsync(void * dst, size_t dpitch, const void * src, size_t spitch, size_t width, size_t height,
                              cudaMemcpyKind kind, cudaStream_t stream) {
    state & s = st();
    std::unique_lock<std::mutex> lock(s.mu);
    int code;
    if (injected(s, "cudaMemcpy2DAsync", &code)) return fail(cudaError_t(code));
    // Rows wider than a pitch would overlap. This is tested before the empty case in check_copy,
    // so a copy of zero rows with too small a pitch still fails.
    if (width > dpitch || width > spitch) return fail(cudaErrorInvalidValue);
    mem_class dc, sc;
    if (cudaError_t e = check_copy(s, "cudaMemcpy2DAsync", dst, dpitch, src, spitch, width, height, kind, &dc, &sc)) {
        return e;
    }
    lectern_emu_stream * x;
    if (cudaError_t e = stream_or_fail(s, stream, &x)) return e;
    return queue_copy(s, lock, x, dst, dpitch, src, spitch, width, height, dc, sc, false);
}

cudaError_t cudaMemcpyPeerAsync(void * dst, int dst_device, const void * src, int src_device, size_t count,
                                cudaStream_t stream) {
    state & s = st();
    std::unique_lock<std::mutex> lock(s.mu);
    int code;
    if (injected(s, "cudaMemcpyPeerAsync", &code)) return fail(cudaError_t(code));
    mem_class dc, sc;
    if (cudaError_t e = check_copy(s, "cudaMemcpyPeerAsync", dst, count, src, count, count, 1,
                                   cudaMemcpyDeviceToDevice, &dc, &sc)) {
        return e;
    }
    // The kind passed above ensures that both ends are device memory, so their device numbers can
    // be compared with the ones the caller named. An empty copy skips this, because check_copy
    // lets it through without requiring device memory.
    if (count > 0 && (dc.device != dst_device || sc.device != src_device)) {
        fault(s, "cudaMemcpyPeerAsync: memory of device " + std::to_string(sc.device) + " to " +
                     std::to_string(dc.device) + " named as " + std::to_string(src_device) + " to " +
                     std::to_string(dst_device));
        return fail(cudaErrorInvalidValue);
    }
    lectern_emu_stream * x;
    if (cudaError_t e = stream_or_fail(s, stream, &x)) return e;
    return queue_copy(s, lock, x, dst, count, src, count, count, 1, dc, sc, false);
}

cudaError_t cudaMemcpy3DPeerAsync(const cudaMemcpy3DPeerParms * p, cudaStream_t stream) {
    state & s = st();
    std::unique_lock<std::mutex> lock(s.mu);
    int code;
    if (injected(s, "cudaMemcpy3DPeerAsync", &code)) return fail(cudaError_t(code));
    // The null test must stay first, as the rest of the condition reads through p.
    if (p == nullptr || p->srcArray != nullptr || p->dstArray != nullptr || p->extent.depth > 1 ||
        p->srcPos.x != 0 || p->srcPos.y != 0 || p->srcPos.z != 0 || p->dstPos.x != 0 || p->dstPos.y != 0 ||
        p->dstPos.z != 0) {
        fault(s, "cudaMemcpy3DPeerAsync: only one layer of pitched memory, from its start, is emulated");
        return fail(cudaErrorInvalidValue);
    }
    // A depth of zero means an empty copy, so the height is forced to zero and the call succeeds
    // without queuing. A depth of one uses the height as given; greater depths were refused above.
    const size_t width = p->extent.width, height = p->extent.depth == 0 ? 0 : p->extent.height;
    if (width > p->dstPtr.pitch || width > p->srcPtr.pitch) return fail(cudaErrorInvalidValue);
    mem_class dc, sc;
    if (cudaError_t e = check_copy(s, "cudaMemcpy3DPeerAsync", p->dstPtr.ptr, p->dstPtr.pitch, p->srcPtr.ptr,
                                   p->srcPtr.pitch, width, height, cudaMemcpyDeviceToDevice, &dc, &sc)) {
        return e;
    }
    if (width > 0 && height > 0 && (dc.device != p->dstDevice || sc.device != p->srcDevice)) {
        fault(s, "cudaMemcpy3DPeerAsync: memory of device " + std::to_string(sc.device) + " to " +
                     std::to_string(dc.device) + " named as " + std::to_string(p->srcDevice) + " to " +
                     std::to_string(p->dstDevice));
        return fail(cudaErrorInvalidValue);
    }
    lectern_emu_stream * x;
    if (cudaError_t e = stream_or_fail(s, stream, &x)) return e;
    return queue_copy(s, lock, x, p->dstPtr.ptr, p->dstPtr.pitch, p->srcPtr.ptr, p->srcPtr.pitch, width, height, dc,
                      sc, false);
}

// The stream is resolved before the count is looked at, so an unknown stream is an error even when
// there is nothing to set.
cudaError_t cudaMemsetAsync(void * ptr, int value, size_t count, cudaStream_t stream) {
    state & s = st();
    std::unique_lock<std::mutex> lock(s.mu);
    int code;
    if (injected(s, "cudaMemsetAsync", &code)) return fail(cudaError_t(code));
    lectern_emu_stream * x;
    if (cudaError_t e = stream_or_fail(s, stream, &x)) return e;
    if (count == 0) return cudaSuccess;
    // The range is judged against the stream's device, which need not be the current one, and at
    // the time of the call rather than when the operation runs.
    if (!device_may_use(s, ptr, count, x->device)) {
        fault(s, "cudaMemsetAsync: " + describe(classify(s, ptr, count)) + " set on a stream of device " +
                     std::to_string(x->device));
        return fail(cudaErrorInvalidValue);
    }
    op o;
    o.fn = [=] { memset(ptr, value, count); };
    const uint64_t n = enqueue(s, x, std::move(o));
    if (s.mode == lectern_emu_streams::eager) drain_stream(s, lock, x, n);
    return cudaSuccess;
}

cudaError_t cudaMemset(void * ptr, int value, size_t count) {
    // The asynchronous call takes the mutex itself, and std::mutex is not recursive, so it has to
    // return before the lock is taken below. An injected failure is therefore looked up under the
    // name cudaMemsetAsync.
    if (cudaError_t e = cudaMemsetAsync(ptr, value, count, nullptr)) return e;
    state & s = st();
    std::unique_lock<std::mutex> lock(s.mu);
    lectern_emu_stream * x = resolve(s, nullptr);
    // Waits for everything queued on the stream by now, which includes the set just made.
    drain_stream(s, lock, x, x->enqueued);
    return cudaSuccess;
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t * stream, unsigned int flags) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    int code;
    if (injected(s, "cudaStreamCreateWithFlags", &code)) return fail(cudaError_t(code));
    if (current_device() >= int(s.devices.size())) return fail(cudaErrorNoDevice);
    auto * x = new lectern_emu_stream;
    x->id = s.next_stream++;
    // The stream belongs to the device that is current at creation; cudaMemsetAsync and
    // cudaEventRecord later check against this number.
    x->device = current_device();
    x->flags = flags;
    // Membership in this set is what makes a handle valid for cudaStreamDestroy, which also
    // deletes the object.
    s.streams.insert(x);
    *stream = x;
    return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    state & s = st();
    std::unique_lock<std::mutex> lock(s.mu);
    // Looks for the pointer in the set before reading through it, so a handle already destroyed is
    // refused without touching freed memory.
    if (!s.streams.count(stream)) return fail(cudaErrorInvalidResourceHandle);
    // Queued work on the stream has to finish before the object is deleted.
    drain_stream(s, lock, stream, stream->enqueued);
    s.streams.erase(stream);
    delete stream;
    return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    state & s = st();
    std::unique_lock<std::mutex> lock(s.mu);
    int code;
    if (injected(s, "cudaStreamSynchronize", &code)) return fail(cudaError_t(code));
    lectern_emu_stream * x;
    if (cudaError_t e = stream_or_fail(s, stream, &x)) return e;
    // The target is the count enqueued at the time of the call, so work queued later is not part
    // of what is waited for.
    drain_stream(s, lock, x, x->enqueued);
    return cudaSuccess;
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
    state & s = st();
    std::unique_lock<std::mutex> lock(s.mu);
    int code;
    if (injected(s, "cudaStreamWaitEvent", &code)) return fail(cudaError_t(code));
    lectern_emu_stream * x;
    if (cudaError_t e = stream_or_fail(s, stream, &x)) return e;
    if (!s.events.count(event)) return fail(cudaErrorInvalidResourceHandle);
    op o;
    o.wait = event;
    // Fixes the wait to the latest recording at this moment. If recorded is 3 now and the event is
    // recorded again afterwards, this operation still waits for 3 and not for 4.
    o.wait_seq = event->recorded;
    const uint64_t n = enqueue(s, x, std::move(o));
    if (s.mode == lectern_emu_streams::eager) drain_stream(s, lock, x, n);
    return cudaSuccess;
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t * event, unsigned int flags) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    int code;
    if (injected(s, "cudaEventCreateWithFlags", &code)) return fail(cudaError_t(code));
    if (current_device() >= int(s.devices.size())) return fail(cudaErrorNoDevice);
    auto * e = new lectern_emu_event;
    // The event is tied to the current device, and cudaEventRecord accepts it just on streams of
    // that device.
    e->device = current_device();
    s.events.insert(e);
    *event = e;
    return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t * event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

cudaError_t cudaEventDestroy(cudaEvent_t event) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    // Once out of the set, the handle is refused by the other event calls and by a second destroy,
    // although the object itself lives on. Queued recordings hold the same pointer as queued waits
    // do.
    if (!s.events.erase(event)) return fail(cudaErrorInvalidResourceHandle);
    // Queued waits on it still hold the pointer: keep the record, completed, until the next reset.
    event->done = event->recorded;
    s.retired_events.push_back(event);
    return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
    state & s = st();
    std::unique_lock<std::mutex> lock(s.mu);
    int code;
    if (injected(s, "cudaEventRecord", &code)) return fail(cudaError_t(code));
    lectern_emu_stream * x;
    if (cudaError_t e = stream_or_fail(s, stream, &x)) return e;
    if (!s.events.count(event)) return fail(cudaErrorInvalidResourceHandle);
    // A recording must stay on the event's own device. cudaStreamWaitEvent has no such test, so a
    // stream of another device may wait on the event.
    if (event->device != x->device) {
        fault(s, "cudaEventRecord: an event of device " + std::to_string(event->device) + " on a stream of device " +
                     std::to_string(x->device));
        return fail(cudaErrorInvalidResourceHandle);
    }
    op o;
    o.record = event;
    // Each recording gets the next number, and the event counts as complete once done has caught
    // up with recorded. From 1 and 1, this call makes recorded 2, and the event is pending until
    // done reaches 2. The increment follows all the checks, since a number without a queued
    // operation behind it would leave the event pending.
    o.record_seq = ++event->recorded;
    const uint64_t n = enqueue(s, x, std::move(o));
    if (s.mode == lectern_emu_streams::eager) drain_stream(s, lock, x, n);
    return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
    state & s = st();
    std::unique_lock<std::mutex> lock(s.mu);
    if (!s.events.count(event)) return fail(cudaErrorInvalidResourceHandle);
    // The target is taken before draining, so a new recording made meanwhile does not lengthen the
    // wait.
    const uint64_t target = event->recorded;
    drain(s, lock, [&] { return event->done >= target; });
    return cudaSuccess;
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
    state & s = st();
    std::unique_lock<std::mutex> lock(s.mu);
    if (!s.events.count(event)) return fail(cudaErrorInvalidResourceHandle);
    if (event->done >= event->recorded) return cudaSuccess;
    // Not done yet: let the device make one step of progress, so a caller that polls finishes.
    bool stepped = false;
    // The condition answers false the first time, which lets drain make a step, and true the next
    // time, which stops it even if the event is still pending. The result is worked out before
    // stepped is set; the other way round the first test would already end the drain without
    // progress.
    drain(s, lock, [&] {
        const bool r = stepped || event->done >= event->recorded;
        stepped = true;
        return r;
    });
    // Checks again, as the one step may have completed the event. Not ready is an ordinary answer
    // to a poll, so it is returned directly and not through fail.
    return event->done >= event->recorded ? cudaSuccess : cudaErrorNotReady;
}

}  // extern "C"
