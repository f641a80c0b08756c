// The two matrix-product offload variants of the v2 library and their start-up. The current
// variant serves the unshuffled block layouts, the legacy variant the shuffled ones; the layout
// switch picks one at every context creation, and each starts at most once per process.
//
// Start-up goes through a small device interface: the CUDA code installs its own, and until one
// is installed the library has no device. Start-up first asks for the device count: with no
// device, or when any call fails, the variant is marked unavailable, quietly (what it had made is
// released), and it is never tried again.
#pragma once

namespace lectern::v2 {

constexpr int kOffloadStreams = 8;
constexpr int kOffloadEvents = 64;

// The device calls a start-up makes. Each returns true on success; a failing call leaves its
// output untouched.
struct offload_device {
    bool (*device_count)(int * count);
    bool (*create_stream)(void ** stream);  // non-blocking
    bool (*create_event)(void ** event);    // without timing
    bool (*create_blas)(void ** handle);    // in TF32 tensor-op math mode
    void (*destroy_stream)(void * stream);
    void (*destroy_event)(void * event);
    void (*destroy_blas)(void * handle);
};

enum class offload_variant { current = 0, legacy = 1 };

// One variant's device objects: 8 main and 8 copy streams, 64 events and the BLAS handle. It
// counts as started once its handle exists.
struct offload_record {
    void * main_streams[kOffloadStreams];
    void * copy_streams[kOffloadStreams];
    void * events[kOffloadEvents];
    void * blas;
    bool unavailable;

    bool started() const { return blas != nullptr; }
};

// The device interface start-ups use from now on (null: none, no device). Installing one forgets
// what any earlier start-up did, so it belongs before the first context.
void set_offload_device(const offload_device * device);

// Runs the variant's start-up unless it has started or was found unavailable.
void start_offload(offload_variant v);

const offload_record & offload(offload_variant v);

// The variant the layout switch selects now.
offload_variant selected_offload();

}  // namespace lectern::v2
