// Start-up of the two offload variants through the installed device interface.
#include "otherarch/ggml_v2/offload.h"

#include <cstring>

#include "ggml_v2.h"

namespace lectern::v2 {

namespace {

// Reports success with a count of zero, so try_start stops at its count check and the refusing
// create entries of kNoDevice are not reached.
bool no_device_count(int * count) {
    *count = 0;
    return true;
}
bool no_object(void **) { return false; }
void no_release(void *) {}

constexpr offload_device kNoDevice = {no_device_count, no_object, no_object, no_object,
                                      no_release,      no_release, no_release};

// Never null, so callers need no check. The table is held by pointer, not copied, and must stay
// valid as long as it is installed.
const offload_device * g_device = &kNoDevice;
offload_record g_records[2];

offload_record & record_of(offload_variant v) { return g_records[static_cast<int>(v)]; }

// Gives back everything a failed start-up had made, so the record reads as never started.
void release(offload_record & r) {
    // Slots still null were never created and are skipped. The BLAS handle needs no call here:
    // try_start stores it as its last step, so a failed run never holds one.
    for (int i = 0; i < kOffloadStreams; ++i) {
        if (r.main_streams[i]) g_device->destroy_stream(r.main_streams[i]);
        if (r.copy_streams[i]) g_device->destroy_stream(r.copy_streams[i]);
    }
    for (int i = 0; i < kOffloadEvents; ++i) {
        if (r.events[i]) g_device->destroy_event(r.events[i]);
    }
    memset(static_cast<void *>(&r), 0, sizeof r);
}

bool try_start(offload_record & r) {
    int count = 0;
    if (!g_device->device_count(&count) || count <= 0) return false;
    for (int i = 0; i < kOffloadStreams; ++i) {
        if (!g_device->create_stream(&r.main_streams[i])) return false;
        if (!g_device->create_stream(&r.copy_streams[i])) return false;
    }
    for (int i = 0; i < kOffloadEvents; ++i) {
        if (!g_device->create_event(&r.events[i])) return false;
    }
    void * handle = nullptr;
    // The handle comes last because started() tests it: a record with some streams or events
    // missing must not count as started.
    if (!g_device->create_blas(&handle)) return false;
    r.blas = handle;
    return true;
}

}  // namespace

void set_offload_device(const offload_device * device) {
    g_device = device != nullptr ? device : &kNoDevice;
    // Clearing the unavailable marks too lets a variant that failed under the previous interface
    // be tried again under the new one.
    memset(static_cast<void *>(g_records), 0, sizeof g_records);
}

void start_offload(offload_variant v) {
    offload_record & r = record_of(v);
    if (r.started() || r.unavailable) return;
    if (!try_start(r)) {
        // The order matters: release zeroes the whole record, so a mark set before it would be
        // lost and the start-up would be tried again.
        release(r);
        r.unavailable = true;
    }
}

const offload_record & offload(offload_variant v) { return record_of(v); }

offload_variant selected_offload() { return GetQuantsUnshuffled() ? offload_variant::current : offload_variant::legacy; }

}  // namespace lectern::v2

extern "C" {

GGML_V2_API void ggml_v2_init_cublas(void) { lectern::v2::start_offload(lectern::v2::offload_variant::current); }

GGML_V2_API void ggml_v2_init_cublas_legacy(void) { lectern::v2::start_offload(lectern::v2::offload_variant::legacy); }

}
