// The driver calls of the emulation, handed out by cudaGetDriverEntryPointByVersion: device
// attributes and virtual memory management (physical allocations as memory files mapped into
// reserved address ranges).
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "emu_state.h"

using namespace lectern_emu;

namespace {

// Callers hold s.mu, since the device list can be replaced by a reconfigure. Both ends are tested
// because ordinals arrive as signed ints: with two devices, 0 and 1 pass while -1 and 2 fail.
bool valid_device(state & s, int d) { return d >= 0 && d < int(s.devices.size()); }

}  // namespace

extern "C" {

// Needs neither the lock nor the state, and hands out string literals, so the caller has nothing
// to free. An unlisted code sets *text to null as well as returning an error, so a caller that
// ignores the result must still test the pointer.
CUresult cuGetErrorString(CUresult error, const char ** text) {
    switch (error) {
        case CUDA_SUCCESS: *text = "no error"; break;
        case CUDA_ERROR_INVALID_VALUE: *text = "invalid argument"; break;
        case CUDA_ERROR_OUT_OF_MEMORY: *text = "out of memory"; break;
        case CUDA_ERROR_NOT_INITIALIZED: *text = "initialization error"; break;
        case CUDA_ERROR_INVALID_DEVICE: *text = "invalid device ordinal"; break;
        case CUDA_ERROR_INVALID_HANDLE: *text = "invalid resource handle"; break;
        case CUDA_ERROR_NOT_SUPPORTED: *text = "operation not supported"; break;
        default: *text = nullptr; return CUDA_ERROR_INVALID_VALUE;
    }
    return CUDA_SUCCESS;
}

CUresult cuDeviceGet(CUdevice * device, int ordinal) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    int code;
    // The injection check comes before validation here and in the other calls that have one, so a
    // call with bad arguments still counts and an injected code wins over the error the arguments
    // would give. Outputs are left unwritten on that path.
    if (injected(s, "cuDeviceGet", &code)) return CUresult(code);
    if (!valid_device(s, ordinal)) return CUDA_ERROR_INVALID_DEVICE;
    *device = ordinal;
    return CUDA_SUCCESS;
}

// A CUdevice here is simply the ordinal that cuDeviceGet stored, which is why it can be
// range-checked and used directly as an index.
CUresult cuDeviceGetAttribute(int * value, CUdevice_attribute attrib, CUdevice device) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    int code;
    if (injected(s, "cuDeviceGetAttribute", &code)) return CUresult(code);
    if (!valid_device(s, device)) return CUDA_ERROR_INVALID_DEVICE;
    if (attrib != CU_DEVICE_ATTRIBUTE_VIRTUAL_MEMORY_MANAGEMENT_SUPPORTED) return CUDA_ERROR_INVALID_VALUE;
    *value = s.devices[device].vmm ? 1 : 0;
    return CUDA_SUCCESS;
}

CUresult cuMemGetAllocationGranularity(size_t * granularity, const CUmemAllocationProp * prop,
                                       CUmemAllocationGranularity_flags option) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    int code;
    if (injected(s, "cuMemGetAllocationGranularity", &code)) return CUresult(code);
    // The null test must stay first, as the remaining conditions read through prop. Passing this
    // check is also what makes location.id usable as an index below.
    if (prop == nullptr || prop->type != CU_MEM_ALLOCATION_TYPE_PINNED ||
        prop->location.type != CU_MEM_LOCATION_TYPE_DEVICE || !valid_device(s, prop->location.id)) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    const lectern_emu_device & d = s.devices[prop->location.id];
    // Past this point the minimum is a fixed 2 MiB (2 << 20 = 2097152 bytes), while the
    // recommended value is the device's configured one. cuMemCreate checks sizes against the
    // recommended value.
    if (!d.vmm) return CUDA_ERROR_NOT_SUPPORTED;
    *granularity = option == CU_MEM_ALLOC_GRANULARITY_RECOMMENDED ? d.vmm_granularity : size_t(2) << 20;
    return CUDA_SUCCESS;
}

// Physical memory is a memory file rather than anonymous pages, so it exists without an address
// and cuMemMap can attach it to reserved addresses later. The handle is a plain counter value that
// keys s.handles.
CUresult cuMemCreate(CUmemGenericAllocationHandle * handle, size_t size, const CUmemAllocationProp * prop,
                     unsigned long long flags) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    int code;
    if (injected(s, "cuMemCreate", &code)) return CUresult(code);
    if (prop == nullptr || prop->type != CU_MEM_ALLOCATION_TYPE_PINNED ||
        prop->location.type != CU_MEM_LOCATION_TYPE_DEVICE || !valid_device(s, prop->location.id) || flags != 0) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    const int d = prop->location.id;
    if (!s.devices[d].vmm) return CUDA_ERROR_NOT_SUPPORTED;
    // With a granularity of 2 MiB, 4 MiB passes and 3 MiB leaves a remainder of 1 MiB and is
    // refused. A zero size would pass the modulo test, hence its own condition. Both cases also
    // enter the fault list, because they are caller misuse rather than a device running short.
    if (size == 0 || size % s.devices[d].vmm_granularity != 0) {
        fault(s, "cuMemCreate: " + std::to_string(size) + " bytes, not a multiple of the granularity");
        return CUDA_ERROR_INVALID_VALUE;
    }
    // Written as a subtraction from the total so that a huge size cannot wrap around, as used +
    // size could.
    if (size > s.devices[d].total_memory - s.used[d]) return CUDA_ERROR_OUT_OF_MEMORY;
    const int fd = memfd_create("cuda-emu", MFD_CLOEXEC);
    // The file starts empty and ftruncate gives it its length; its pages take up memory once
    // touched. If only the resize fails, the descriptor is open and has to be closed here, as no
    // handle owns it yet.
    if (fd < 0 || ftruncate(fd, off_t(size)) != 0) {
        if (fd >= 0) close(fd);
        return CUDA_ERROR_OUT_OF_MEMORY;
    }
    phys_handle h;
    h.device = d;
    h.size = size;
    h.fd = fd;
    // Memory is charged only after the file exists, so the failure returns above leave the
    // accounting untouched. drop_if_unused gives the same amount back.
    s.used[d] += size;
    *handle = s.next_handle++;
    s.handles[*handle] = h;
    return CUDA_SUCCESS;
}

namespace {

// Frees the physical memory once two conditions hold, in whichever order they come about: the
// handle was released and no mapping remains. Create, map, release leaves maps at 1, so the memory
// stays charged; the later unmap brings it to 0 and the file is closed. Call it with s.mu held,
// after changing either condition. An unknown handle is ignored.
void drop_if_unused(state & s, CUmemGenericAllocationHandle handle) {
    auto it = s.handles.find(handle);
    if (it != s.handles.end() && it->second.released && it->second.maps == 0) {
        close(it->second.fd);
        s.used[it->second.device] -= it->second.size;
        s.handles.erase(it);
    }
}

}  // namespace

CUresult cuMemRelease(CUmemGenericAllocationHandle handle) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    int code;
    if (injected(s, "cuMemRelease", &code)) return CUresult(code);
    auto it = s.handles.find(handle);
    // A released handle can still be in the table while mappings keep it alive, so the flag is
    // tested too; otherwise a second release would succeed.
    if (it == s.handles.end() || it->second.released) return CUDA_ERROR_INVALID_HANDLE;
    it->second.released = true;
    drop_if_unused(s, handle);
    return CUDA_SUCCESS;
}

CUresult cuMemAddressReserve(CUdeviceptr * ptr, size_t size, size_t alignment, CUdeviceptr addr,
                             unsigned long long flags) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    int code;
    if (injected(s, "cuMemAddressReserve", &code)) return CUresult(code);
    // A power of two shares no bit with its predecessor: 4096 & 4095 is 0, while 6144 & 6143 is
    // 4096 and is refused. Zero passes as well. A requested address is refused, so the kernel
    // picks the place.
    if (size == 0 || addr != 0 || flags != 0 || (alignment & (alignment - 1)) != 0) return CUDA_ERROR_INVALID_VALUE;
    // PROT_NONE with MAP_NORESERVE claims addresses without memory behind them, so a touch before
    // cuMemMap faults and large ranges cost little.
    void * p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return CUDA_ERROR_OUT_OF_MEMORY;
    s.reservations[reinterpret_cast<uintptr_t>(p)] = size;
    *ptr = reinterpret_cast<CUdeviceptr>(p);
    return CUDA_SUCCESS;
}

CUresult cuMemAddressFree(CUdeviceptr ptr, size_t size) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.reservations.find(uintptr_t(ptr));
    // A reservation is freed whole: ptr must be its start and size its full length.
    if (it == s.reservations.end() || it->second != size) return CUDA_ERROR_INVALID_VALUE;
    // cuMemMap keeps mappings inside one reservation, so the first region at or after ptr is
    // enough to tell whether something is still mapped here.
    auto m = s.regions.lower_bound(uintptr_t(ptr));
    if (m != s.regions.end() && m->second.base < ptr + size) return CUDA_ERROR_INVALID_VALUE;  // still mapped
    munmap(reinterpret_cast<void *>(ptr), size);
    s.reservations.erase(it);
    return CUDA_SUCCESS;
}

CUresult cuMemMap(CUdeviceptr ptr, size_t size, size_t offset, CUmemGenericAllocationHandle handle,
                  unsigned long long flags) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    int code;
    if (injected(s, "cuMemMap", &code)) return CUresult(code);
    auto h = s.handles.find(handle);
    if (h == s.handles.end() || h->second.released) return CUDA_ERROR_INVALID_HANDLE;
    // A handle is mapped in full from its start; partial mappings are refused.
    if (offset != 0 || flags != 0 || size != h->second.size) return CUDA_ERROR_INVALID_VALUE;
    // Inside one reservation, over no other mapping.
    auto rv = s.reservations.upper_bound(uintptr_t(ptr));
    // upper_bound gives the first reservation starting after ptr, so the candidate is the one
    // before it. If ptr lies below them all there is no predecessor, and stepping back would be
    // invalid.
    if (rv == s.reservations.begin()) return CUDA_ERROR_INVALID_VALUE;
    --rv;
    // For a reservation of 8 MiB at 100 MiB, mapping 4 MiB at 104 ends at 108 and fits; at 106 it
    // would end at 110 and is refused.
    if (ptr < rv->first || ptr + size > rv->first + rv->second) {
        fault(s, "cuMemMap: a range outside every reserved address range");
        return CUDA_ERROR_INVALID_VALUE;
    }
    auto m = s.regions.upper_bound(uintptr_t(ptr));
    // Mappings do not overlap, so checking the neighbour on each side suffices. Ranges are
    // half-open: with 100 to 104 MiB mapped, a mapping at 104 is accepted and one at 102 is
    // refused.
    if ((m != s.regions.end() && m->second.base < ptr + size) ||
        (m != s.regions.begin() && std::prev(m)->second.base + std::prev(m)->second.size > ptr)) {
        fault(s, "cuMemMap: a range already mapped");
        return CUDA_ERROR_INVALID_VALUE;
    }
    // MAP_FIXED replaces the reserved pages in place, which is why the range checks must come
    // first: it would silently overwrite whatever else was there. MAP_SHARED makes writes reach
    // the file, so mappings of one handle see the same bytes.
    void * p = mmap(reinterpret_cast<void *>(ptr), size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, h->second.fd, 0);
    if (p == MAP_FAILED) return CUDA_ERROR_OUT_OF_MEMORY;
    // Must happen while the pages are still writable, before protect takes access away.
    poison(p, size);
    region r;
    r.base = uintptr_t(ptr);
    r.size = size;
    r.map_size = size;
    r.kind = region_kind::vmm;
    r.device = h->second.device;
    r.handle = handle;
    protect(r, false);  // no access until granted
    s.regions[r.base] = r;
    ++h->second.maps;
    return CUDA_SUCCESS;
}

CUresult cuMemUnmap(CUdeviceptr ptr, size_t size) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.regions.find(uintptr_t(ptr));
    if (it == s.regions.end() || it->second.kind != region_kind::vmm || it->second.size != size) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    // Copied out because erasing the region below invalidates the iterator, and the handle is
    // needed after that.
    const CUmemGenericAllocationHandle handle = it->second.handle;
    // Pending poison over this range has to be forgotten first; applied later, it would write to
    // addresses that no longer have memory.
    keep_unpoisoned(s, uintptr_t(ptr), uintptr_t(ptr) + size);
    // Back to reserved addresses without memory.
    mmap(reinterpret_cast<void *>(ptr), size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    s.regions.erase(it);
    // The region's entry in s.handles is still present, as a handle with mappings is not dropped.
    // This may be the last mapping of a released handle, so the drop check follows.
    --s.handles[handle].maps;
    drop_if_unused(s, handle);
    return CUDA_SUCCESS;
}

CUresult cuMemSetAccess(CUdeviceptr ptr, size_t size, const CUmemAccessDesc * desc, size_t count) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    int code;
    if (injected(s, "cuMemSetAccess", &code)) return CUresult(code);
    if (desc == nullptr || count == 0) return CUDA_ERROR_INVALID_VALUE;
    // The range must be wholly mapped.
    std::vector<region *> covered;
    uintptr_t at = uintptr_t(ptr);
    // Walks adjoining regions from ptr, advancing at by each size; a gap or a region of another
    // kind stops it. Mappings of 2 MiB at 100 and 4 MiB at 102 cover a call for 6 MiB at 100
    // exactly.
    for (auto m = s.regions.find(at); m != s.regions.end() && at < ptr + size; ++m) {
        if (m->second.kind != region_kind::vmm || m->second.base != at) break;
        covered.push_back(&m->second);
        at += m->second.size;
    }
    // Short means a gap or an unmapped start; beyond means the range ends inside a mapping, as 4
    // MiB at 100 would in that example. Access is kept per region, so a part of one cannot be
    // granted.
    if (at < ptr + size || at > ptr + size) {
        fault(s, "cuMemSetAccess: a range that is not wholly made of mappings");
        return CUDA_ERROR_INVALID_VALUE;
    }
    // Every descriptor is validated before one is applied, so a refused call changes no access.
    for (size_t i = 0; i < count; ++i) {
        if (desc[i].location.type != CU_MEM_LOCATION_TYPE_DEVICE || !valid_device(s, desc[i].location.id)) {
            return CUDA_ERROR_INVALID_VALUE;
        }
    }
    for (region * r : covered) {
        for (size_t i = 0; i < count; ++i) {
            // Read and read-write grants are recorded alike; other flags revoke. Descriptors apply
            // in order, so the last one naming a device decides.
            if (desc[i].flags == CU_MEM_ACCESS_FLAGS_PROT_READWRITE || desc[i].flags == CU_MEM_ACCESS_FLAGS_PROT_READ) {
                r->access.insert(desc[i].location.id);
            } else {
                r->access.erase(desc[i].location.id);
            }
        }
        // Reapplied at once, with the current window state, so that a grant made while device
        // memory is open takes effect without waiting for the next opening.
        protect(*r, s.window > 0);
    }
    return CUDA_SUCCESS;
}

}  // extern "C"

namespace {

// The function pointer is stored untyped; a caller must cast it back to the exact signature of the
// named call.
struct entry {
    const char * name;
    void * fn;
};

// A driver call absent from this table is reported as not found even if it is defined above, so a
// new one needs an entry here.
const entry kEntries[] = {
    {"cuGetErrorString", reinterpret_cast<void *>(&cuGetErrorString)},
    {"cuDeviceGet", reinterpret_cast<void *>(&cuDeviceGet)},
    {"cuDeviceGetAttribute", reinterpret_cast<void *>(&cuDeviceGetAttribute)},
    {"cuMemGetAllocationGranularity", reinterpret_cast<void *>(&cuMemGetAllocationGranularity)},
    {"cuMemCreate", reinterpret_cast<void *>(&cuMemCreate)},
    {"cuMemRelease", reinterpret_cast<void *>(&cuMemRelease)},
    {"cuMemAddressReserve", reinterpret_cast<void *>(&cuMemAddressReserve)},
    {"cuMemAddressFree", reinterpret_cast<void *>(&cuMemAddressFree)},
    {"cuMemMap", reinterpret_cast<void *>(&cuMemMap)},
    {"cuMemUnmap", reinterpret_cast<void *>(&cuMemUnmap)},
    {"cuMemSetAccess", reinterpret_cast<void *>(&cuMemSetAccess)},
};

}  // namespace

// A failed lookup still returns cudaSuccess: the outcome is in *func, which is null, and in
// *status, which the caller may omit. Only an injected failure gives an error, and it leaves *func
// unwritten.
extern "C" cudaError_t cudaGetDriverEntryPointByVersion(const char * symbol, void ** func, unsigned int cuda_version,
                                                        unsigned long long flags,
                                                        cudaDriverEntryPointQueryResult * status) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    int code;
    if (injected(s, "cudaGetDriverEntryPointByVersion", &code)) return fail(cudaError_t(code));
    *func = nullptr;
    // Asking for a version newer than the emulated one, such as 13010 against 13000, is answered
    // before the name is looked at, so even a known symbol yields null.
    if (cuda_version > CUDA_VERSION) {
        if (status) *status = cudaDriverEntryPointVersionNotSufficent;
        return cudaSuccess;
    }
    for (const entry & e : kEntries) {
        if (strcmp(e.name, symbol) == 0) {
            *func = e.fn;
            if (status) *status = cudaDriverEntryPointSuccess;
            return cudaSuccess;
        }
    }
    if (status) *status = cudaDriverEntryPointSymbolNotFound;
    return cudaSuccess;
}
